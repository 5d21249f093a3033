#ifndef CONVSDK_UTILS_OPUS_LPC_H_
#define CONVSDK_UTILS_OPUS_LPC_H_

namespace convsdk {

// Linear prediction used to extend a stream's last samples instead of padding with
// silence (the end-of-stream padder). Pure functions; no allocation beyond the stack.

// Order of the predictor the padder fits.
inline constexpr int kLpcOrder = 32;

// Fits an order-`order` (1..kLpcOrder) predictor to `n` samples read from `data` every
// `stride` values (Levinson-Durbin on the autocorrelation, lags 0..order; the zero lag is
// scaled by 1 + 1e-10 and the recursion stops once the residual energy falls below
// 1e-9 * autocorrelation(0) + 1e-10, leaving the remaining coefficients 0). Coefficient k
// (from 1) is damped by 0.99^k and stored in lpc[k - 1]. Returns the residual energy.
double LpcFromData(const float* data, int n, int stride, int order, float* lpc);

// Runs the predictor forward: `prime` holds the last `order` samples (every `stride`
// values, oldest first); writes `n` predicted samples to `out` every `stride` values, each
// minus the sum of lpc[k - 1] times the sample k places before it.
void LpcPredict(const float* lpc, int order, const float* prime, int stride, float* out, int n);

}  // namespace convsdk

#endif  // CONVSDK_UTILS_OPUS_LPC_H_
