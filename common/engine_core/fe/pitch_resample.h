#ifndef COMMON_ENGINE_CORE_FE_PITCH_RESAMPLE_H_
#define COMMON_ENGINE_CORE_FE_PITCH_RESAMPLE_H_

#include <cstdint>
#include <vector>

#include "common/engine_core/fe/waveform2pitch.h"

namespace quor {

// Both resamplers use a Hann-windowed sinc low-pass: for a time offset t (seconds),
// h(t) = w(t) sin(2 pi c t) / (pi t) (2c at t = 0), w(t) = 0.5 (1 + cos(2 pi c t / z)) for
// |t| < z / (2c), else 0; c the cutoff, z the number of zeros. Each input sample contributes
// h(t_out - t_in) / rate_in. Bad parameters raise std::runtime_error("").

// Streaming resampler between two integer rates. Output sample n lies at n / rate_out; it is
// produced once every input it needs has arrived, or at a flush (inputs past the end read as
// zero; outputs up to the time of the last input).
class Waveform2Pitch::LinearResample {
 public:
  LinearResample(int samp_rate_in, int samp_rate_out, float filter_cutoff, int num_zeros);
  // Appends the outputs that `input` makes available to `output` (which is cleared first).
  // After a flush the resampler starts afresh.
  void Resample(const float* input, size_t n, bool flush, std::vector<float>* output);
  void Reset();

 private:
  double Filter(double t) const;
  // Input index range of output n.
  int64_t FirstInput(int64_t n) const;
  int64_t LastInput(int64_t n) const;

  int rate_in_, rate_out_;
  double cutoff_;
  int num_zeros_;
  double window_width_;  // seconds
  int64_t in_period_, out_period_;
  std::vector<int64_t> first_index_;           // per output index within a period
  std::vector<std::vector<float>> weights_;    // per output index within a period
  std::vector<float> history_;  // inputs from history_start_ on
  int64_t history_start_ = 0;
  int64_t input_count_ = 0;
  int64_t output_count_ = 0;
};

// Resampler of a fixed-length signal at arbitrary sample points (seconds from the first
// input sample); inputs outside the signal are left out.
class Waveform2Pitch::ArbitraryResample {
 public:
  ArbitraryResample(int num_samples_in, double samp_rate_in, double filter_cutoff,
                    const std::vector<double>& sample_points, int num_zeros);
  int NumSamplesIn() const { return num_in_; }
  int NumSamplesOut() const { return static_cast<int>(first_index_.size()); }
  // input: NumSamplesIn() values; output: NumSamplesOut() values.
  void Resample(const float* input, float* output) const;

 private:
  int num_in_;
  std::vector<int> first_index_;
  std::vector<std::vector<float>> weights_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_PITCH_RESAMPLE_H_
