#ifndef COMMON_ENGINE_CORE_KWSR_CTC_BEAM_SEARCH_H_
#define COMMON_ENGINE_CORE_KWSR_CTC_BEAM_SEARCH_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quor {

class ynnFloatRuntimeMatrix;

// One emitted token of a prefix: its class and the frame and value of its peak posterior.
struct CtcNode {
  int32_t token = 0;
  int32_t frame = 0;
  float prob = 0.0f;
};

// A hypothesis of the CTC prefix beam search, in the probability domain.
struct CtcPrefix {
  int32_t last_token = 0;  // 0 after a blank step
  int32_t blank_run = 0;   // blank steps since the prefix last grew
  float pb = 0.0f;         // ending in blank
  float pnb = 0.0f;        // ending in a token
  std::vector<CtcNode> nodes;    // one per emitted token
  std::vector<int32_t> labels;   // the token sequence
  float Score() const { return pb + pnb; }
};

// a ranks before b when its score is greater.
struct CtcBeamComparer {
  bool operator()(const CtcPrefix& a, const CtcPrefix& b) const { return a.Score() > b.Score(); }
};

// The best `limit` items under `Better` (a strict weak order: Better(a, b) when a ranks
// before b). Items are kept unordered until the container is full; from then on they form a
// heap whose top is the worst kept item, so that an offered item is checked against it and
// replaces it in O(log n).
template <typename T, typename Better>
class TopN {
 public:
  explicit TopN(size_t limit, Better better = Better()) : limit_(limit), better_(better) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  size_t limit() const { return limit_; }

  // Keeps `item` while there is room; when full, it replaces the worst kept item only when
  // strictly better. True when it was kept.
  bool Push(T item) {
    if (limit_ == 0) return false;
    if (items_.size() < limit_) {
      items_.push_back(std::move(item));
      if (items_.size() == limit_) std::make_heap(items_.begin(), items_.end(), better_);
      return true;
    }
    if (!better_(item, items_.front())) return false;
    std::pop_heap(items_.begin(), items_.end(), better_);
    items_.back() = std::move(item);
    std::push_heap(items_.begin(), items_.end(), better_);
    return true;
  }

  // The worst kept item; the container must not be empty.
  const T& PeekBottom() const {
    if (items_.size() == limit_) return items_.front();
    return *std::min_element(items_.begin(), items_.end(),
                             [this](const T& a, const T& b) { return better_(b, a); });
  }

  // Copies of the kept items, best first (equal items keep their order of arrival only
  // before the container was full).
  std::vector<T> Sorted() const {
    std::vector<T> out = items_;
    std::stable_sort(out.begin(), out.end(), better_);
    return out;
  }

  // Takes every item out, best first.
  std::vector<T> Extract() {
    std::vector<T> out;
    out.swap(items_);
    std::stable_sort(out.begin(), out.end(), better_);
    return out;
  }

  void Reset() { items_.clear(); }

 private:
  size_t limit_;
  Better better_;
  std::vector<T> items_;
};

// Classes of one frame above this posterior are candidates of the search.
constexpr float kCtcMinClassProb = 0.05f;
// Prefixes whose score falls below this are dropped, as are the branches from such parts.
constexpr float kCtcMinPrefixProb = 1e-8f;
// A prefix that has not grown for more blank steps than this is dropped.
constexpr int32_t kCtcMaxBlankRun = 100;

// The k best classes of `probs` (n values) as nodes of frame `frame`, best first; among equal
// values the lower class ranks first. Only classes above kCtcMinClassProb are returned;
// values that are not finite are never candidates.
std::vector<CtcNode> GetTopK(const float* probs, int n, int k, int frame);

// The index of the first position where `pattern` occurs as a contiguous run in `sequence`;
// -1 when it does not, or when the sequence is shorter. An empty pattern occurs at 0.
int IsSubarray(const std::vector<int32_t>& sequence, const std::vector<int32_t>& pattern);

// CTC prefix beam search over frames of class posteriors (class 0 is the blank), keeping
// `path_beam` prefixes and extending them by the `score_beam` best classes of each frame.
class CtcBeamSearch {
 public:
  // Widths below 1 are clamped to 1 (the option reader refuses them before they get here).
  CtcBeamSearch(int score_beam, int path_beam);

  // The beam holds only the empty prefix (pb 1).
  void Reset();
  // Reset, and the next frame is frame 0.
  void Start();
  // One search step per column of `frames` (rows are classes).
  void Process(const ynnFloatRuntimeMatrix& frames);
  // One search step over the `n` class posteriors of the next frame.
  void ProcessFrame(const float* probs, int n);
  // The beam's prefixes, best first; the beam keeps them.
  std::vector<CtcPrefix> GetPrefix() const { return beam_.Sorted(); }

  int score_beam() const { return score_beam_; }
  int path_beam() const { return path_beam_; }
  // Frames processed since Start.
  int frame() const { return frame_; }

 private:
  int score_beam_;
  int path_beam_;
  TopN<CtcPrefix, CtcBeamComparer> beam_;
  int frame_ = 0;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_CTC_BEAM_SEARCH_H_
