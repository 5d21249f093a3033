/*
 * Scalar helpers for log-domain sums and for sigmoid and tanh with a bounded exponent.
 */
#include "common/engine_core/am/ynn_net/layer_math.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace quor {

float LogAdd(float a, float b) {
  static const float kMinLogDiffFloat = std::log(FLT_EPSILON);
  const float d = a < b ? a - b : b - a;
  const float m = std::fmax(a, b);
  // Two -inf operands make d NaN, which fails this test, so the sum stays -inf, as for a column of
  // -inf values.
  if (d >= kMinLogDiffFloat) return m + std::log1p(std::exp(d));
  return m;
}

float YnnSigmoid(float x) { return 1.0f / (1.0f + std::exp(std::fmin(-x, kYnnExpClamp))); }

float YnnTanh(float x) {
  return 2.0f / (1.0f + std::exp(std::fmin(-2.0f * x, kYnnExpClamp))) - 1.0f;
}

float ColumnLogSum(const float* x, size_t n) {
  float s = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) s = LogAdd(s, x[i]);
  return s;
}

}  // namespace quor
