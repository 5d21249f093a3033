#ifndef COMMON_ENGINE_CORE_KALDI_CONST_INTEGER_SET_H_
#define COMMON_ENGINE_CORE_KALDI_CONST_INTEGER_SET_H_

#include <algorithm>
#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "common/engine_core/kaldi/io_funcs.h"

namespace quor {
namespace kaldi {

// An immutable set of integers with a fast membership test: a range check, then a contiguous
// range, a bitmap (when the range is below the bits of the member list) or a binary search.
template <class I>
class ConstIntegerSet {
 public:
  ConstIntegerSet() { InitInternal(); }
  // Sorted and de-duplicated.
  explicit ConstIntegerSet(const std::vector<I>& input) : slow_(input) {
    SortAndUniq();
    InitInternal();
  }
  ConstIntegerSet(const ConstIntegerSet& other) : slow_(other.slow_) { InitInternal(); }
  ConstIntegerSet& operator=(const ConstIntegerSet& other) {
    slow_ = other.slow_;
    InitInternal();
    return *this;
  }

  int count(I i) const {
    if (i < lowest_member_ || i > highest_member_) return 0;
    if (contiguous_) return 1;
    if (quick_)
      return quick_set_[static_cast<size_t>(static_cast<int64_t>(i) - lowest_member_)] ? 1 : 0;
    return std::binary_search(slow_.begin(), slow_.end(), i) ? 1 : 0;
  }

  typedef typename std::vector<I>::const_iterator iterator;
  iterator begin() const { return slow_.begin(); }
  iterator end() const { return slow_.end(); }
  size_t size() const { return slow_.size(); }
  bool empty() const { return slow_.empty(); }
  // How membership is answered (see the class comment).
  bool IsContiguous() const { return contiguous_; }
  bool UsesBitmap() const { return quick_; }
  // The members, ascending, no duplicates.
  const std::vector<I>& Members() const { return slow_; }

  // The members as an integer vector.
  void Write(std::ostream& os, bool binary) const { WriteIntegerVector(os, binary, slow_); }
  // A stored list is sorted and de-duplicated too, so the bitmap is never indexed outside.
  void Read(std::istream& is, bool binary) {
    ReadIntegerVector(is, binary, &slow_);
    SortAndUniq();
    InitInternal();
  }

 private:
  void SortAndUniq() {
    std::sort(slow_.begin(), slow_.end());
    slow_.erase(std::unique(slow_.begin(), slow_.end()), slow_.end());
  }

  void InitInternal() {
    quick_set_.clear();
    if (slow_.empty()) {
      lowest_member_ = 1;
      highest_member_ = 0;
      contiguous_ = false;
      quick_ = false;
      return;
    }
    lowest_member_ = slow_.front();
    highest_member_ = slow_.back();
    const int64_t range = static_cast<int64_t>(highest_member_) - lowest_member_ + 1;
    if (range == static_cast<int64_t>(slow_.size())) {
      contiguous_ = true;
      quick_ = false;
      return;
    }
    contiguous_ = false;
    if (range < static_cast<int64_t>(slow_.size() * 8 * sizeof(I))) {
      quick_ = true;
      quick_set_.assign(static_cast<size_t>(range), false);
      for (I member : slow_) {
        quick_set_[static_cast<size_t>(static_cast<int64_t>(member) - lowest_member_)] = true;
      }
    } else {
      quick_ = false;
    }
  }

  I lowest_member_ = 1;
  I highest_member_ = 0;
  bool contiguous_ = false;
  bool quick_ = false;
  std::vector<bool> quick_set_;
  std::vector<I> slow_;
};

}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_CONST_INTEGER_SET_H_
