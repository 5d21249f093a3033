/*
 * Synthesises room impulse responses, loudspeaker distortion, speech-like signals and noise, and
 * scores a processed signal against its input or a reference. The functions share no state, and
 * each generator seeds its own random engine, so equal arguments repeat the same signal. The
 * biquad section serves both as loudspeaker filter and as formant resonator; it keeps its history
 * inside, so each stage needs its own object and samples must arrive in time order.
 */
#include "tests/frontend_dsp/room_echo.h"

#include <algorithm>
#include <cmath>
#include <random>

extern "C" {
#include "frontend_dsp/FeKissFft.h"
}

namespace room_echo {

namespace {

// One biquad section (direct form I), coefficients normalised by a0.
struct Biquad {
  double b0, b1, b2, a1, a2;
  // The history stays in double, so the rounding of the returned float is not fed back into the
  // filter.
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  float Run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // The older sample moves first; the other order would lose x1 before it is saved.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return static_cast<float>(y);
  }
};

// Second-order section with Q = 1/sqrt(2); fc must lie between 0 and half of kRate. The high-pass
// coefficients b0 + b1 + b2 add up to 0, which blocks DC, while the low-pass passes DC with gain
// 1.
Biquad Butterworth(double fc, bool highpass) {
  const double w = 2 * M_PI * fc / kRate, c = std::cos(w), s = std::sin(w), q = M_SQRT1_2;
  const double alpha = s / (2 * q), a0 = 1 + alpha;
  Biquad b{};
  if (highpass) {
    b.b0 = (1 + c) / 2 / a0;
    b.b1 = -(1 + c) / a0;
  } else {
    b.b0 = (1 - c) / 2 / a0;
    b.b1 = (1 - c) / a0;
  }
  b.b2 = b.b0;
  b.a1 = -2 * c / a0;
  b.a2 = (1 - alpha) / a0;
  return b;
}

}  // namespace

std::vector<float> ImpulseResponse(const Room& room) {
  std::mt19937 rng(room.seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int tail = static_cast<int>(1.2 * room.rt60_s * kRate);
  std::vector<float> h(static_cast<size_t>(room.bulk_delay + tail + 1), 0.0f);
  // Tail: noise decaying by 60 dB per RT60, starting 1 ms after the direct path, coloured
  // darker as it decays (air and wall absorption) by a one-pole low-pass that closes slowly.
  const double decay = 6.9078 / (room.rt60_s * kRate);  // amplitude: ln(1000) / RT60
  std::vector<double> t(static_cast<size_t>(tail), 0.0);
  double lp = 0;
  for (int n = 16; n < tail; ++n) {
    // The pole moves from about 0.2 at the start to nearly 0.9 at the end of the tail.
    const double a = 0.2 + 0.7 * n / tail;  // low-pass pole grows with time
    lp = a * lp + (1 - a) * g(rng);
    t[static_cast<size_t>(n)] = lp * std::exp(-decay * n);
  }
  // Early reflections: a few sparse taps in the first 30 ms.
  for (int k = 0; k < 8; ++k) {
    // Lands between 16 and 495, so the tail needs at least 496 samples, an rt60_s of roughly 0.026
    // or more.
    const int at = 16 + static_cast<int>(u(rng) * 480);
    t[static_cast<size_t>(at)] += (u(rng) < 0.5 ? -1 : 1) * (0.3 + 0.4 * u(rng)) * std::exp(-decay * at) * 8;
  }
  double et = 0;
  for (double v : t) et += v * v;
  // Energy the tail must have for the wanted ratio: gain 0.5 and 3 dB give 0.25 / 1.995, about
  // 0.125. Amplitudes scale with the square root of the energy ratio.
  const double want = room.gain * room.gain / std::pow(10.0, room.drr_db / 10.0);
  const double scale = et > 0 ? std::sqrt(want / et) : 0.0;
  h[static_cast<size_t>(room.bulk_delay)] = static_cast<float>(room.gain);
  // Starts one sample after the direct path, so the tail scaling leaves the direct tap at exactly
  // room.gain.
  for (int n = 1; n < tail; ++n) h[static_cast<size_t>(room.bulk_delay + n)] += static_cast<float>(t[static_cast<size_t>(n)] * scale);
  return h;
}

// Overlap-add: each block of x is convolved through the FFT, and the results, longer than their
// blocks, are summed where they overlap.
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<float> y(x.size(), 0.0f);
  if (x.empty() || h.empty()) return y;
  size_t first = 0;  // skip the bulk delay's zeros
  while (first < h.size() && h[first] == 0.0f) ++first;
  if (first == h.size()) return y;
  const std::vector<float> hh(h.begin() + static_cast<long>(first), h.end());
  int nfft = 1024;
  while (static_cast<size_t>(nfft) < 2 * hh.size()) nfft *= 2;
  // A block and the response together give block + hh.size() - 1 = nfft samples, so the circular
  // convolution does not wrap. A response of 7681 taps gives nfft 16384 and blocks of 8704.
  const size_t block = static_cast<size_t>(nfft) - hh.size() + 1;
  fe_kiss_fftr_cfg fwd = fe_kiss_fftr_alloc(nfft, 0), inv = fe_kiss_fftr_alloc(nfft, 1);
  const size_t bins = static_cast<size_t>(nfft) / 2 + 1;
  std::vector<DspComplex> H(bins), X(bins);
  std::vector<float> buf(static_cast<size_t>(nfft));
  std::copy(hh.begin(), hh.end(), buf.begin());
  fe_kiss_fftr(fwd, buf.data(), H.data());
  for (size_t at = 0; at < x.size(); at += block) {
    // buf still holds the last inverse transform, and what is left behind a short block would be
    // convolved as signal.
    std::fill(buf.begin(), buf.end(), 0.0f);
    const size_t n = std::min(block, x.size() - at);
    std::copy(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + n), buf.begin());
    fe_kiss_fftr(fwd, buf.data(), X.data());
    for (size_t k = 0; k < bins; ++k) {
      const float re = X[k].re * H[k].re - X[k].im * H[k].im;
      const float im = X[k].re * H[k].im + X[k].im * H[k].re;
      // Dividing by nfft undoes the gain of a forward and inverse transform pair.
      X[k].re = re / static_cast<float>(nfft);
      X[k].im = im / static_cast<float>(nfft);
    }
    fe_kiss_fftri(inv, X.data(), buf.data());
    for (size_t i = 0; i < static_cast<size_t>(nfft); ++i) {
      // Adds back the skipped delay; samples past the end of x are dropped.
      const size_t o = at + first + i;
      if (o < y.size()) y[o] += buf[i];
    }
  }
  fe_kiss_free(fwd);
  fe_kiss_free(inv);
  return y;
}

std::vector<float> Loudspeaker(const std::vector<float>& x, double knee) {
  // Two sections in cascade double the slope of each band edge, and each needs its own object for
  // its own history.
  Biquad hp1 = Butterworth(150.0, true), hp2 = Butterworth(150.0, true);
  Biquad lp1 = Butterworth(6000.0, false), lp2 = Butterworth(6000.0, false);
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double v = lp2.Run(lp1.Run(hp2.Run(hp1.Run(x[i]))));
    const double a = std::fabs(v);
    if (a > knee) {
      // tanh above the knee: smooth, saturating at knee + 8000.
      const double over = (a - knee) / 8000.0;
      // The curve meets the straight part at the knee with the same slope. With a knee of 12000,
      // an input of 20000 gives 12000 + 8000 * tanh(1), about 18093.
      v = (v < 0 ? -1 : 1) * (knee + 8000.0 * std::tanh(over));
    }
    y[i] = static_cast<float>(v);
  }
  return y;
}

std::vector<float> SyllableSpeech(size_t samples, uint32_t seed, double level) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> y(samples, 0.0f);
  size_t at = 0;
  double phase = 0;
  while (at < samples) {
    // A phrase of 4-10 syllables, then a pause of 0.2-0.8 s.
    const int syllables = 4 + static_cast<int>(u(rng) * 7);
    const double f0 = 90 + 140 * u(rng);
    for (int s = 0; s < syllables && at < samples; ++s) {
      // Between 0.12 and 0.3 s, or 1920 to 4800 samples.
      const size_t len = static_cast<size_t>((0.12 + 0.18 * u(rng)) * kRate);
      const double f1 = 300 + 600 * u(rng), f2 = 900 + 1500 * u(rng);
      Biquad r1{}, r2{};
      for (auto* pr : {&r1, &r2}) {  // two formant resonators
        const double f = pr == &r1 ? f1 : f2, bw = 80 + 80 * u(rng);
        // Pole radius for the wanted bandwidth: a wider band gives a smaller radius and a faster
        // decay. The radius stays below 1, so the resonator is stable.
        const double rr = std::exp(-M_PI * bw / kRate);
        pr->b0 = 1 - rr;
        pr->b1 = 0;
        pr->b2 = 0;
        pr->a1 = -2 * rr * std::cos(2 * M_PI * f / kRate);
        pr->a2 = rr * rr;
      }
      const bool voiced = u(rng) < 0.8;
      for (size_t i = 0; i < len && at < samples; ++i, ++at) {
        const double tt = double(i) / len;
        // Rises from zero and falls back towards zero, which hides the restart of the resonators
        // with empty history at each syllable.
        const double env = std::sin(M_PI * tt);
        const double pitch = f0 * (1.0 + 0.1 * std::sin(2 * M_PI * 3 * double(at) / kRate));
        // Accumulating the phase keeps the waveform continuous while the pitch drifts; computing
        // it from time and the current pitch would make it jump.
        phase += 2 * M_PI * pitch / kRate;
        double src = 0;
        if (voiced) {
          // The pitch stays below 230 * 1.1 = 253 Hz, so the 20th harmonic lies below 5060 Hz and
          // does not alias at 16 kHz.
          for (int h = 1; h <= 20; ++h) src += std::sin(h * phase) / std::sqrt(double(h));
        } else {
          src = 2 * g(rng);
        }
        y[at] = static_cast<float>(env * (r1.Run(src) * 8 + r2.Run(src) * 5));
      }
    }
    // The pause is just a jump ahead, as y starts out as zeros. It may pass the end, which
    // finishes the outer loop.
    at += static_cast<size_t>((0.2 + 0.6 * u(rng)) * kRate);
  }
  // Starting at 1 avoids a division by zero for an empty signal.
  float peak = 1.0f;
  for (float v : y) peak = std::max(peak, std::fabs(v));
  for (auto& v : y) v *= static_cast<float>(level / peak);
  return y;
}

std::vector<float> Noise(size_t samples, uint32_t seed, double rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, rms);
  std::vector<float> y(samples);
  for (auto& v : y) v = static_cast<float>(g(rng));
  return y;
}

std::vector<int16_t> ToPcm(const std::vector<float>& x) {
  std::vector<int16_t> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Clamped before the cast, because converting an out-of-range float to int16_t is undefined.
    y[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, std::round(x[i]))));
  }
  return y;
}

std::vector<float> ToFloat(const std::vector<int16_t>& x) { return std::vector<float>(x.begin(), x.end()); }

double ErleDb(const std::vector<float>& mic, const std::vector<float>& out, size_t from, size_t to,
              size_t lag) {
  double em = 0, eo = 0;
  for (size_t i = from; i < to && i < mic.size() && i + lag < out.size(); ++i) {
    em += double(mic[i]) * mic[i];
    eo += double(out[i + lag]) * out[i + lag];
  }
  // The floors keep silence out of the logarithm and the division; an empty range gives 0 dB.
  return 10.0 * std::log10(std::max(em, 1e-9) / std::max(eo, 1e-9));
}

double SiSdrDb(const std::vector<float>& ref, const std::vector<float>& est, size_t from, size_t to,
               size_t lag) {
  double rr = 0, re = 0;
  for (size_t i = from; i < to && i < ref.size() && i + lag < est.size(); ++i) {
    rr += double(ref[i]) * ref[i];
    re += double(ref[i]) * est[i + lag];
  }
  // A silent reference or an empty range has no defined gain, so a fixed low score is returned.
  if (rr <= 0) return -100.0;
  // The least-squares gain of ref in est, which makes the score independent of level. The second
  // pass splits est into a * ref and the rest: ref {1, 1} and est {2, 1} give a = 1.5, energies
  // 4.5 and 0.5, and about 9.5 dB.
  const double a = re / rr;
  double es = 0, en = 0;
  for (size_t i = from; i < to && i < ref.size() && i + lag < est.size(); ++i) {
    const double s = a * ref[i];
    const double e = est[i + lag] - s;
    es += s * s;
    en += e * e;
  }
  return 10.0 * std::log10(std::max(es, 1e-9) / std::max(en, 1e-9));
}

}  // namespace room_echo
