/*
 * Widens splices of K blocks by borrowing context blocks from the frames on either side. Configure
 * comes first; Convert then copies when the widths match and otherwise hands over to AdjustDim2.
 * An empty prev_ marks the first push of an utterance, which yields fewer frames than it takes;
 * later pushes use prev_ and last_ to finish the frame held back.
 */
#include "common/engine_core/libvkkws/stage_two_frames.h"

#include <cassert>
#include <cstring>

namespace VekSpeech {

bool StageTwoFrames::Fits(int mel_bins, int d1, int d2) {
  if (d1 < 1 || d2 < 1) return false;
  if (d1 == d2) return true;
  if (mel_bins < 1 || d1 % mel_bins != 0) return false;
  const int k = d1 / mel_bins;
  // An even K leaves frame 0's replayed left context one block short of the frame.
  if (k % 2 == 0) return false;
  return d2 == (2 * (k / 2) + k) * mel_bins;
}

void StageTwoFrames::Configure(int mel_bins, int d1, int d2) {
  assert(Fits(mel_bins, d1, d2));
  b_ = mel_bins;
  d1_ = d1;
  d2_ = d2;
  k_ = mel_bins > 0 ? d1 / mel_bins : 0;
  g_ = k_ / 2;
  Reset();
}

void StageTwoFrames::Reset() {
  prev_.clear();
  last_.clear();
}

int StageTwoFrames::Convert(const float* in, int n, bool from_zero, std::vector<float>* out) {
  out->clear();
  if (in == nullptr || n < 1) return 0;
  if (d1_ == d2_) {
    out->assign(in, in + static_cast<long>(n) * d1_);
    return n;
  }
  return AdjustDim2(in, n, from_zero, out);
}

int StageTwoFrames::AdjustDim2(const float* in, int n, bool from_zero, std::vector<float>* out) {
  out->clear();
  if (in == nullptr || n < 1) return 0;
  if (!HasMemory()) {
    const int m = from_zero ? n - 1 : n - 2;
    if (m > 0) out->resize(static_cast<size_t>(m) * static_cast<size_t>(d2_));
    return AdjustDimFirst2(in, n, m, m > 0 ? out->data() : nullptr);
  }
  out->resize(static_cast<size_t>(n) * static_cast<size_t>(d2_));
  AdjustDimNext2(in, n, out->data());
  return n;
}

// Example: 5 frames from frame 0 give m = 4, centres 0 to 3; otherwise m = 3, centres 1 to 3.
// Either way prev_ ends as frame 3 and last_ as frame 4, the next centre.
int StageTwoFrames::AdjustDimFirst2(const float* in, int n, int m, float* out) {
  prev_.assign(Frame(in, 0), Frame(in, 1));
  if (m > 0 && m == n - 1) {
    AdjustDimFirst2Zero(in, m, out);
  } else {
    for (int j = 0; j < m; ++j) {
      Centred(Frame(in, j + 1), Frame(in, j + 2), out + static_cast<long>(j) * d2_);
      prev_.assign(Frame(in, j + 1), Frame(in, j + 2));
    }
  }
  last_.assign(Frame(in, n - 1), Frame(in, n));
  return m > 0 ? m : 0;
}

// Expects prev_ to hold frame 0 already, for the centre at j = 1. With K = 5, g = 2 and d2 is 9
// blocks: 4 copies of block 0, blocks 2 to 4 of frame 0, then blocks 2 and 3 of frame 1.
void StageTwoFrames::AdjustDimFirst2Zero(const float* in, int m, float* out) {
  const int g2 = (d2_ / b_) / 2;
  float* at = out;
  for (int i = 0; i < g2; ++i) Blocks(Frame(in, 0), 0, 0, &at);
  Blocks(Frame(in, 0), g_, 2 * g_, &at);
  Blocks(Frame(in, 1), g_, 2 * g_ - 1, &at);
  assert(at == out + d2_);
  for (int j = 1; j < m; ++j) {
    Centred(Frame(in, j), Frame(in, j + 1), out + static_cast<long>(j) * d2_);
    prev_.assign(Frame(in, j), Frame(in, j + 1));
  }
}

void StageTwoFrames::AdjustDimNext2(const float* in, int n, float* out) {
  Centred(last_.data(), Frame(in, 0), out);
  // Only after the first output may prev_ move on, because Centred reads its left context from it.
  prev_ = last_;
  for (int j = 1; j < n; ++j) {
    Centred(Frame(in, j - 1), Frame(in, j), out + static_cast<long>(j) * d2_);
    prev_.assign(Frame(in, j - 1), Frame(in, j));
  }
  last_.assign(Frame(in, n - 1), Frame(in, n));
}

void StageTwoFrames::Blocks(const float* frame, int first, int last, float** out) const {
  if (last < first) return;
  const size_t count = static_cast<size_t>(last - first + 1) * static_cast<size_t>(b_);
  std::memcpy(*out, frame + static_cast<long>(first) * b_, count * sizeof(float));
  *out += count;
}

void StageTwoFrames::Centred(const float* centre, const float* next, float* out) const {
  float* at = out;
  Blocks(prev_.data(), 1, g_, &at);
  Blocks(centre, 0, k_ - 1, &at);
  Blocks(next, g_, 2 * g_ - 1, &at);
  assert(at == out + d2_);
}

}  // namespace VekSpeech
