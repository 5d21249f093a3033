#include "convsdk/utils/opus_lpc.h"

namespace convsdk {

double LpcFromData(const float* data, int n, int stride, int order, float* lpc) {
  if (order < 1 || order > kLpcOrder || lpc == nullptr) return 0.0;
  double aut[kLpcOrder + 1] = {0};
  double coeff[kLpcOrder] = {0};
  for (int lag = 0; lag <= order; ++lag) {
    double sum = 0.0;  // double: enough headroom for long windows
    for (int i = lag; i < n; ++i) {
      sum += static_cast<double>(data[i * stride]) * data[(i - lag) * stride];
    }
    aut[lag] = sum;
  }

  // A floor about 100 dB below the signal keeps silence and pure tones stable.
  double error = aut[0] * (1.0 + 1e-10);
  const double epsilon = 1e-9 * aut[0] + 1e-10;
  for (int i = 0; i < order; ++i) {
    if (error < epsilon) break;  // remaining coefficients stay 0
    double r = -aut[i + 1];
    for (int j = 0; j < i; ++j) r -= coeff[j] * aut[i - j];
    r /= error;
    coeff[i] = r;
    int j = 0;
    for (; j < i / 2; ++j) {
      const double tmp = coeff[j];
      coeff[j] += r * coeff[i - 1 - j];
      coeff[i - 1 - j] += r * tmp;
    }
    if (i & 1) coeff[j] += coeff[j] * r;
    error *= 1.0 - r * r;
  }

  // Slight damping keeps the extrapolation from ringing on.
  double damp = 0.99;
  for (int k = 0; k < order; ++k) {
    lpc[k] = static_cast<float>(coeff[k] * damp);
    damp *= 0.99;
  }
  return error;
}

void LpcPredict(const float* lpc, int order, const float* prime, int stride, float* out, int n) {
  if (order < 1 || order > kLpcOrder || n < 1) return;
  // Sliding window of the last `order` samples, oldest first.
  float window[kLpcOrder];
  for (int i = 0; i < order; ++i) window[i] = prime != nullptr ? prime[i * stride] : 0.0f;
  int head = 0;  // index of the oldest sample in the ring
  for (int i = 0; i < n; ++i) {
    float y = 0.0f;
    // Sample k places before the new one is window[(head + order - k) % order].
    for (int k = 1; k <= order; ++k) {
      y -= lpc[k - 1] * window[(head + order - k) % order];
    }
    out[i * stride] = y;
    window[head] = y;
    head = (head + 1) % order;
  }
}

}  // namespace convsdk
