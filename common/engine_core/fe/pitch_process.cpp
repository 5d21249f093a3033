/*
 * Turns a source of two-value frames, a correlation value and a pitch, into the output pitch
 * features. GetFrame computes each frame on request from a window of source frames, so the source
 * must still be able to deliver the frames around it. Callers ask NumFramesReady first, since a
 * request outside that range throws. The random noise added to the delta is drawn from one
 * generator shared by the process, but each object keeps its own draws.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/engine_core/fe/pitch_tracker.h"

namespace quor {

namespace {

[[noreturn]] void Inconsistent() { throw std::runtime_error(""); }

// The process-wide generator of the delta noise, under its own lock.
std::mutex& NoiseMutex() {
  static std::mutex m;
  return m;
}

std::mt19937& NoiseGenerator() {
  static std::mt19937 gen(20240613u);
  return gen;
}

// One standard normal draw (Box-Muller).
double RandGauss() {
  // Deferred locking lets the lock be taken inside the try block and still be held to the end of
  // the function, so both draws of a pair come from the generator without another thread in
  // between.
  std::unique_lock<std::mutex> lock(NoiseMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    Inconsistent();
  }
  std::mt19937& gen = NoiseGenerator();
  // Uniform in (0, 1]: never 0, so the logarithm is finite.
  const double u1 = (static_cast<double>(gen()) + 1.0) / 4294967296.0;
  const double u2 = (static_cast<double>(gen()) + 1.0) / 4294967296.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

}  // namespace

Waveform2Pitch::OnlineProcessPitch::OnlineProcessPitch(const ProcessPitchOptions& opts,
                                                       OnlineFeatureInterface* src)
    : opts_(opts), src_(src) {
  if (src_ == nullptr || src_->Dim() != 2) Inconsistent();
  dim_ = (opts_.add_pov_feature ? 1 : 0) + (opts_.add_normalized_log_pitch ? 1 : 0) +
         (opts_.add_delta_pitch ? 1 : 0) + (opts_.add_raw_log_pitch ? 1 : 0);
}

float Waveform2Pitch::OnlineProcessPitch::NccfToPovFeature(float n) {
  // The clamp together with 1.0001 keeps the base of the power positive; a negative base would
  // give NaN. An input of 1 gives about -0.749, and 0 gives nearly 0.
  n = std::min(1.0f, std::max(-1.0f, n));
  return static_cast<float>(std::pow(1.0001 - n, 0.15) - 1.0);
}

// Maps the magnitude of the correlation through a sigmoid to a weight between 0 and 1: about
// 0.00075 for 0 and 0.9999 for 1. GetFrame uses it to weight the mean.
float Waveform2Pitch::OnlineProcessPitch::NccfToPov(float n) {
  const double a = std::min(1.0, std::fabs(static_cast<double>(n)));
  const double r = -5.2 + 5.4 * std::exp(7.5 * (a - 1.0)) + 4.8 * a - 2.0 * std::exp(-10.0 * a) +
                   4.2 * std::exp(20.0 * (a - 1.0));
  return static_cast<float>(1.0 / (1.0 + std::exp(-r)));
}

// Holds back frames whose right context has not arrived, until the source reports its end. With
// 100 source frames, a right context of 75 and a delay of 5, 30 frames are ready; once the source
// has ended, 105 are.
int Waveform2Pitch::OnlineProcessPitch::NumFramesReady() const {
  const int n = src_->NumFramesReady();
  if (n <= 0) return 0;
  if (src_->IsLastFrame(n - 1)) return n + opts_.delay;
  return std::max(0, n - opts_.normalization_right_context + opts_.delay);
}

bool Waveform2Pitch::OnlineProcessPitch::IsLastFrame(int frame) const {
  if (frame < opts_.delay) return src_->IsLastFrame(-1);
  return src_->IsLastFrame(frame - opts_.delay);
}

// Draws are kept per source frame, so asking for the same frame again returns the same noise.
// Skipped frames are filled in order.
double Waveform2Pitch::OnlineProcessPitch::DeltaNoise(int frame) {
  while (delta_noise_.size() <= static_cast<size_t>(frame)) {
    delta_noise_.push_back(RandGauss() * opts_.delta_pitch_noise_stddev);
  }
  return delta_noise_[static_cast<size_t>(frame)];
}

void Waveform2Pitch::OnlineProcessPitch::GetFrame(int frame, std::vector<float>* feat) {
  if (frame < 0 || frame >= NumFramesReady()) Inconsistent();
  // The delay shifts the output: with a delay of 5, output frames 0 to 5 all describe source frame
  // 0, and frame 6 describes source frame 1.
  const int s = std::max(0, frame - opts_.delay);
  const int ready = src_->NumFramesReady();
  if (s >= ready) Inconsistent();
  // Each call overwrites src_frame_, which is why the correlation is copied out at once. The
  // negated comparison also rejects NaN, which the logarithm would pass on.
  auto log_pitch = [this](int t, float* nccf) {
    src_->GetFrame(t, &src_frame_);
    if (!(src_frame_[1] > 0.0f)) Inconsistent();
    if (nccf) *nccf = src_frame_[0];
    return std::log(static_cast<double>(src_frame_[1]));
  };
  float nccf = 0.0f;
  const double raw_log_pitch = log_pitch(s, &nccf);
  feat->resize(static_cast<size_t>(dim_));
  // The order of the blocks below is the layout of the output vector, and their conditions must
  // match the count made in the constructor.
  size_t k = 0;
  if (opts_.add_pov_feature) {
    (*feat)[k++] = opts_.pov_scale * NccfToPovFeature(nccf) + opts_.pov_offset;
  }
  // Subtracts a mean log pitch over the frames from b up to but not including e, weighted so that
  // frames with low correlation count little. For source frame 10 with contexts of 75 and 50
  // frames ready, the window is 0 to 49.
  if (opts_.add_normalized_log_pitch) {
    const int b = std::max(0, s - opts_.normalization_left_context);
    const int e = std::min(s + opts_.normalization_right_context + 1, ready);
    double sum = 0.0, weight = 0.0;
    for (int t = b; t < e; ++t) {
      float n = 0.0f;
      const double lp = log_pitch(t, &n);
      const double p = NccfToPov(n);
      sum += p * lp;
      weight += p;
    }
    const double mean = weight > 0.0 ? sum / weight : raw_log_pitch;
    (*feat)[k++] = static_cast<float>(opts_.pitch_scale * (raw_log_pitch - mean));
  }
  if (opts_.add_delta_pitch) {
    const int w = opts_.delta_window;
    const int b = std::max(0, s - w);
    const int e = std::min(s + w + 1, ready);
    const int row = s - b;  // min(s, w)
    // First-order regression with the window-2 weights, edge frames repeated.
    double delta = 0.0;
    for (int j = -2; j <= 2; ++j) {
      // Clamps to the window. At source frame 0 with delta_window 2 and enough frames, t runs 0,
      // 0, 0, 1, 2. The divisor 10 is the sum of the squared weights, so a steady rise of 0.01 per
      // frame yields 0.01.
      const int t = b + std::min(std::max(row + j, 0), e - b - 1);
      delta += j * log_pitch(t, nullptr) / 10.0;
    }
    (*feat)[k++] = static_cast<float>((delta + DeltaNoise(s)) * opts_.delta_pitch_scale);
  }
  if (opts_.add_raw_log_pitch) (*feat)[k++] = static_cast<float>(raw_log_pitch);
}

}  // namespace quor
