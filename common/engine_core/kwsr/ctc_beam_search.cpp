/*
 * Turns a stream of per-frame class posteriors into a small set of likely token sequences. GetTopK
 * picks the candidate classes of a frame, ProcessFrame crosses them with the prefixes taken out of
 * the beam, and a map keyed by label sequence adds up the alignments that give the same sequence.
 * Survivors go back into the bounded beam, which ranks them by pb + pnb. Start has to precede a
 * new utterance so that peak frames count from 0; a plain Reset forgets the prefixes but lets the
 * frame count run on.
 */
#include "common/engine_core/kwsr/ctc_beam_search.h"

#include <cmath>
#include <limits>
#include <map>

#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

namespace {

// The entry of `next` for `labels`; a new one takes the nodes and labels of `from`.
CtcPrefix& EntryOf(std::map<std::vector<int32_t>, CtcPrefix>* next,
                   const std::vector<int32_t>& labels, const CtcPrefix& from) {
  auto it = next->find(labels);
  if (it != next->end()) return it->second;
  CtcPrefix& entry = (*next)[labels];
  entry.nodes = from.nodes;
  entry.labels = from.labels;
  return entry;
}

// The peak of the entry's last token moves to this frame when its posterior is higher.
void UpdatePeak(CtcPrefix* entry, int frame, float prob) {
  if (entry->nodes.empty()) return;
  CtcNode& last = entry->nodes.back();
  if (prob > last.prob) {
    last.frame = frame;
    last.prob = prob;
  }
}

// The entry of `next` for `from` extended by `token`; a new one gets the token's node.
CtcPrefix& ExtendedEntry(std::map<std::vector<int32_t>, CtcPrefix>* next, const CtcPrefix& from,
                         int32_t token, int frame, float prob) {
  std::vector<int32_t> labels = from.labels;
  labels.push_back(token);
  auto it = next->find(labels);
  if (it != next->end()) {
    // Another alignment already gave this sequence, so only its peak can move here; the caller
    // adds the probability.
    UpdatePeak(&it->second, frame, prob);
    return it->second;
  }
  CtcPrefix& entry = (*next)[labels];
  entry.nodes = from.nodes;
  entry.nodes.push_back(CtcNode{token, frame, prob});
  entry.labels = std::move(labels);
  return entry;
}

}  // namespace

std::vector<CtcNode> GetTopK(const float* probs, int n, int k, int frame) {
  std::vector<CtcNode> out;
  if (probs == nullptr || n <= 0 || k <= 0) return out;
  const float kNegInf = -std::numeric_limits<float>::infinity();
  std::vector<std::pair<float, int>> slots(static_cast<size_t>(k), {kNegInf, -1});
  // With k = 2 and posteriors 0.1, 0.6, 0.6 the slots go from (0.1) to (0.6, 0.1) and end as
  // classes 1 and 2: class 0 is pushed out, and class 2 stays below its equal.
  for (int c = 0; c < n; ++c) {
    const float p = probs[c];
    if (!std::isfinite(p) || !(p > slots.back().first)) continue;
    // Insertion: the class goes below every slot it does not beat, so earlier (lower)
    // classes stay ahead of equal later ones.
    size_t at = slots.size() - 1;
    while (at > 0 && p > slots[at - 1].first) {
      slots[at] = slots[at - 1];
      --at;
    }
    slots[at] = {p, c};
  }
  for (const auto& slot : slots) {
    if (slot.second >= 0 && slot.first > kCtcMinClassProb) {
      out.push_back(CtcNode{slot.second, frame, slot.first});
    }
  }
  return out;
}

int IsSubarray(const std::vector<int32_t>& sequence, const std::vector<int32_t>& pattern) {
  // Must come before the subtraction below, which is unsigned and would wrap for a longer pattern.
  if (sequence.size() < pattern.size()) return -1;
  const size_t last = sequence.size() - pattern.size();
  for (size_t i = 0; i <= last; ++i) {
    if (std::equal(pattern.begin(), pattern.end(), sequence.begin() + i)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// beam_ is sized from the clamped path_beam_, so path_beam_ has to stay declared before it in the
// class.
CtcBeamSearch::CtcBeamSearch(int score_beam, int path_beam)
    : score_beam_(std::max(1, score_beam)),
      path_beam_(std::max(1, path_beam)),
      beam_(static_cast<size_t>(path_beam_)) {
  Reset();
}

void CtcBeamSearch::Reset() {
  beam_.Reset();
  CtcPrefix empty;
  empty.pb = 1.0f;
  beam_.Push(std::move(empty));
}

void CtcBeamSearch::Start() {
  Reset();
  frame_ = 0;
}

void CtcBeamSearch::Process(const ynnFloatRuntimeMatrix& frames) {
  for (unsigned long c = 0; c < frames.NumCols(); ++c) {
    ProcessFrame(frames.Col(c), static_cast<int>(frames.NumRows()));
  }
}

void CtcBeamSearch::ProcessFrame(const float* probs, int n) {
  // The number is used up even when the frame has no candidate, which keeps later peaks aligned
  // with the input.
  const int frame = frame_++;
  const std::vector<CtcNode> candidates = GetTopK(probs, n, score_beam_, frame);
  if (candidates.empty()) {
    Reset();
    return;
  }
  const std::vector<CtcPrefix> old = beam_.Extract();
  std::map<std::vector<int32_t>, CtcPrefix> next;
  for (const CtcNode& cand : candidates) {
    const int32_t c = cand.token;
    const float e = cand.prob;
    for (const CtcPrefix& p : old) {
      // Take labels {5} with pb 0.2 and pnb 0.3. A blank of 0.4 adds 0.5 * 0.4 = 0.2 to pb of {5}.
      // A repeated 5 of 0.5 adds 0.3 * 0.5 = 0.15 to pnb of {5}, and 0.2 * 0.5 = 0.1 to pnb of {5,
      // 5}.
      if (c == 0) {
        CtcPrefix& entry = EntryOf(&next, p.labels, p);
        entry.pb += (p.pb + p.pnb) * e;
        entry.last_token = 0;
        entry.blank_run = p.blank_run + 1;
      } else if (!p.nodes.empty() && c == p.nodes.back().token) {
        // A repeat continues the token unless a blank separated them.
        if (std::fabs(p.pnb) >= kCtcMinPrefixProb) {
          CtcPrefix& entry = EntryOf(&next, p.labels, p);
          entry.pnb += p.pnb * e;
          entry.last_token = c;
          UpdatePeak(&entry, frame, e);
        }
        if (std::fabs(p.pb) >= kCtcMinPrefixProb) {
          CtcPrefix& entry = ExtendedEntry(&next, p, c, frame, e);
          entry.pnb += p.pb * e;
          entry.last_token = c;
        }
      } else {
        CtcPrefix& entry = ExtendedEntry(&next, p, c, frame, e);
        entry.pnb += (p.pb + p.pnb) * e;
        entry.last_token = c;
      }
    }
  }
  for (auto& kv : next) {
    CtcPrefix& entry = kv.second;
    if (entry.blank_run > kCtcMaxBlankRun) continue;
    // Written as a negated >= so that a NaN score is dropped too.
    if (!(std::fabs(entry.pb + entry.pnb) >= kCtcMinPrefixProb)) continue;
    beam_.Push(std::move(entry));
  }
  if (beam_.empty()) Reset();
}

}  // namespace quor
