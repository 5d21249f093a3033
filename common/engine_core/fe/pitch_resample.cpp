/*
 * Resamples signals with a windowed sinc filter whose weights are computed once in the
 * constructors, so that resampling itself is just sums of products. LinearResample converts a
 * stream between two fixed rates: it keeps the input tail that later outputs need and carries
 * absolute sample counts from call to call, until a flush or Reset starts a new stream.
 * ArbitraryResample evaluates a block of fixed length at freely chosen times and keeps no state
 * between calls. Unusable constructor arguments raise an exception.
 */
#include "common/engine_core/fe/pitch_resample.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace quor {

namespace {

[[noreturn]] void Inconsistent() { throw std::runtime_error(""); }

// A low-pass sinc under a raised-cosine window that falls to zero at num_zeros / (2 * cutoff)
// seconds on either side. At t = 0 the quotient would be 0 / 0, so its limit 2 * cutoff is used.
double WindowedSinc(double t, double cutoff, int num_zeros) {
  const double width = num_zeros / (2.0 * cutoff);
  if (std::fabs(t) >= width) return 0.0;
  const double window = 0.5 * (1.0 + std::cos(2.0 * M_PI * cutoff / num_zeros * t));
  const double filter = t != 0.0 ? std::sin(2.0 * M_PI * cutoff * t) / (M_PI * t) : 2.0 * cutoff;
  return window * filter;
}

// Integer division in C++ rounds toward zero, while this rounds down: -7 by 4 gives -2 instead of
// -1. The remainder taken from it is then never negative for a positive divisor.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// ---- LinearResample ----

Waveform2Pitch::LinearResample::LinearResample(int samp_rate_in, int samp_rate_out,
                                               float filter_cutoff, int num_zeros)
    : rate_in_(samp_rate_in), rate_out_(samp_rate_out), cutoff_(filter_cutoff),
      num_zeros_(num_zeros) {
  // The cutoff may not exceed half of either rate, as frequencies above that would alias.
  if (rate_in_ < 1 || rate_out_ < 1 || !(cutoff_ > 0.0) || cutoff_ * 2.0 > rate_in_ ||
      cutoff_ * 2.0 > rate_out_ || num_zeros_ < 1) {
    Inconsistent();
  }
  window_width_ = num_zeros_ / (2.0 * cutoff_);
  // The position of outputs relative to the inputs repeats, so one period of weights is enough.
  // From 16000 to 6000 the divisor is 2000: every 3 outputs consume 8 inputs, and 3 weight sets
  // are stored.
  const int64_t base = std::gcd(static_cast<int64_t>(rate_in_), static_cast<int64_t>(rate_out_));
  in_period_ = rate_in_ / base;
  out_period_ = rate_out_ / base;
  first_index_.resize(static_cast<size_t>(out_period_));
  weights_.resize(static_cast<size_t>(out_period_));
  for (int64_t i = 0; i < out_period_; ++i) {
    const double t = static_cast<double>(i) / rate_out_;
    // Negative for the first outputs, whose window reaches back before the stream starts; Resample
    // skips those positions.
    const int64_t first = static_cast<int64_t>(std::ceil((t - window_width_) * rate_in_));
    const int64_t last = static_cast<int64_t>(std::floor((t + window_width_) * rate_in_));
    first_index_[i] = first;
    auto& w = weights_[i];
    w.resize(static_cast<size_t>(last - first + 1));
    for (int64_t j = first; j <= last; ++j) {
      const double dt = t - static_cast<double>(j) / rate_in_;
      // Dividing by the input rate, that is, multiplying by the sample spacing, makes the sum
      // approximate the filter integral and keeps the level of the signal.
      w[static_cast<size_t>(j - first)] = static_cast<float>(WindowedSinc(dt, cutoff_, num_zeros_) / rate_in_);
    }
  }
}

// Absolute index of the first input under the window of output n. With periods of 8 and 3, output
// 7 uses weight set 1 shifted by 2 * 8 = 16 inputs.
int64_t Waveform2Pitch::LinearResample::FirstInput(int64_t n) const {
  const int64_t period = FloorDiv(n, out_period_);
  const int64_t i = n - period * out_period_;
  return first_index_[static_cast<size_t>(i)] + period * in_period_;
}

int64_t Waveform2Pitch::LinearResample::LastInput(int64_t n) const {
  const int64_t i = n % out_period_;
  return FirstInput(n) + static_cast<int64_t>(weights_[static_cast<size_t>(i)].size()) - 1;
}

void Waveform2Pitch::LinearResample::Reset() {
  history_.clear();
  history_start_ = 0;
  input_count_ = 0;
  output_count_ = 0;
}

// Appends the chunk and emits each output that can be computed. Without flush, an output waits
// until its whole window has arrived, so how the stream is cut into chunks does not change the
// values. The output vector is replaced, not extended.
void Waveform2Pitch::LinearResample::Resample(const float* input, size_t n, bool flush,
                                              std::vector<float>* output) {
  output->clear();
  history_.insert(history_.end(), input, input + n);
  input_count_ += static_cast<int64_t>(n);
  for (;;) {
    const int64_t o = output_count_;
    if (flush) {
      // Outputs up to the time of the last input: o / rate_out < input_count / rate_in.
      if (o * rate_in_ >= input_count_ * rate_out_) break;
    } else if (LastInput(o) >= input_count_) {
      break;
    }
    const int64_t first = FirstInput(o);
    const auto& w = weights_[static_cast<size_t>(o % out_period_)];
    double sum = 0.0;
    for (size_t k = 0; k < w.size(); ++k) {
      const int64_t j = first + static_cast<int64_t>(k);
      if (j < history_start_ || j >= input_count_) continue;  // before the start, past the end
      sum += static_cast<double>(w[k]) * history_[static_cast<size_t>(j - history_start_)];
    }
    output->push_back(static_cast<float>(sum));
    ++output_count_;
  }
  if (flush) {
    // The next call starts a new stream at time zero, with no samples left over from this one.
    Reset();
    return;
  }
  // Inputs before the first one the next output needs are done with.
  const int64_t keep_from = std::max<int64_t>(history_start_, FirstInput(output_count_));
  if (keep_from > history_start_) {
    const int64_t drop = std::min<int64_t>(keep_from - history_start_,
                                           static_cast<int64_t>(history_.size()));
    history_.erase(history_.begin(), history_.begin() + drop);
    history_start_ += drop;
  }
}

// ---- ArbitraryResample ----

Waveform2Pitch::ArbitraryResample::ArbitraryResample(int num_samples_in, double samp_rate_in,
                                                     double filter_cutoff,
                                                     const std::vector<double>& sample_points,
                                                     int num_zeros)
    : num_in_(num_samples_in) {
  // The negated comparisons also reject NaN.
  if (num_in_ < 1 || !(samp_rate_in >= 1.0) || !(filter_cutoff > 0.0) ||
      filter_cutoff * 2.0 > samp_rate_in || num_zeros < 1) {
    Inconsistent();
  }
  const double width = num_zeros / (2.0 * filter_cutoff);
  first_index_.resize(sample_points.size());
  weights_.resize(sample_points.size());
  for (size_t i = 0; i < sample_points.size(); ++i) {
    const double t = sample_points[i];
    int first = static_cast<int>(std::ceil((t - width) * samp_rate_in));
    int last = static_cast<int>(std::floor((t + width) * samp_rate_in));
    // Windows are cut at the block's edges, so samples outside it count as zero and the remaining
    // weights are not scaled up.
    first = std::max(first, 0);
    last = std::min(last, num_in_ - 1);
    first_index_[i] = first;
    auto& w = weights_[i];
    // A time whose window misses the block keeps an empty weight set, and Resample writes 0 for
    // it.
    if (last < first) continue;
    w.resize(static_cast<size_t>(last - first + 1));
    for (int j = first; j <= last; ++j) {
      const double dt = t - j / samp_rate_in;
      w[static_cast<size_t>(j - first)] =
          static_cast<float>(WindowedSinc(dt, filter_cutoff, num_zeros) / samp_rate_in);
    }
  }
}

// The input must hold the num_samples_in samples given to the constructor, and the output needs
// room for one value per sample point.
void Waveform2Pitch::ArbitraryResample::Resample(const float* input, float* output) const {
  for (size_t i = 0; i < first_index_.size(); ++i) {
    const auto& w = weights_[i];
    const float* x = input + first_index_[i];
    float sum = 0.0f;
    for (size_t k = 0; k < w.size(); ++k) sum += w[k] * x[k];
    output[i] = sum;
  }
}

}  // namespace quor
