#ifndef COMMON_ENGINE_CORE_LIBVKKWS_STAGE_TWO_FRAMES_H_
#define COMMON_ENGINE_CORE_LIBVKKWS_STAGE_TWO_FRAMES_H_

#include <vector>

namespace VekSpeech {

// Turns the first recognizer's frames (K blocks of B floats, the splice of K base frames) into
// the second recognizer's wider frames. The frame for centre t is blocks 1 .. g of frame t-1,
// the whole frame t and blocks g .. 2g-1 of frame t+1 (g = K / 2), so output lags input by one
// frame; the previous and the last input frame are kept between pushes.
class StageTwoFrames {
 public:
  // Whether frames of `d1` floats with `mel_bins` per block can feed frames of `d2`: equal
  // widths pass through; otherwise K = d1 / mel_bins must be a whole odd number and
  // d2 = (2g + K) x mel_bins.
  static bool Fits(int mel_bins, int d1, int d2);

  // Sizes set and the boundary memory emptied. Call only with widths that fit.
  void Configure(int mel_bins, int d1, int d2);
  // Empties the boundary memory (a new utterance).
  void Reset();
  bool HasMemory() const { return !prev_.empty(); }

  // `n` input frames of d1 floats into `out` (replaced): a copy when d1 = d2, else
  // AdjustDim2. `from_zero`: the frames start at the utterance's frame 0. Returns the output
  // frames.
  int Convert(const float* in, int n, bool from_zero, std::vector<float>* out);

  // The conversion proper: on the first push (no memory) n - 1 frames from frame 0, else
  // n - 2; on later pushes n frames, the first centred on the last frame of the previous push.
  int AdjustDim2(const float* in, int n, bool from_zero, std::vector<float>* out);
  int AdjustDimFirst2(const float* in, int n, int m, float* out);
  // The replay from frame 0: frame 0 has no left neighbour, so its left context is block 0
  // of frame 0 repeated.
  void AdjustDimFirst2Zero(const float* in, int m, float* out);
  void AdjustDimNext2(const float* in, int n, float* out);

 private:
  // Appends blocks first .. last of `frame` at `*out` and advances it.
  void Blocks(const float* frame, int first, int last, float** out) const;
  // One output frame centred on `centre`: left context from prev_, right from `next`.
  void Centred(const float* centre, const float* next, float* out) const;
  const float* Frame(const float* in, int i) const { return in + static_cast<long>(i) * d1_; }

  int b_ = 0;
  int k_ = 0;
  int g_ = 0;
  int d1_ = 0;
  int d2_ = 0;
  std::vector<float> prev_;
  std::vector<float> last_;
};

}  // namespace VekSpeech

#endif  // COMMON_ENGINE_CORE_LIBVKKWS_STAGE_TWO_FRAMES_H_
