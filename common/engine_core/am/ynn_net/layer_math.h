#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_MATH_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_MATH_H_

#include <cstddef>

#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

// Bound of the exponent in the clamped activations, just below ln(FLT_MAX): expf stays finite.
constexpr float kYnnExpClamp = 88.7220078f;

// log(e^a + e^b) in single precision: m + log1pf(expf(-|a - b|)) with m = max(a, b) (a NaN
// operand yields the other), or m alone when the difference is below ln(FLT_EPSILON).
float LogAdd(float a, float b);

// 1 / (1 + expf(min(-x, K))); a NaN input gives the value at the clamp.
float YnnSigmoid(float x);
// 2 / (1 + expf(min(-2x, K))) - 1.
float YnnTanh(float x);

// -inf, then LogAdd of every element x[0..n) in order.
float ColumnLogSum(const float* x, size_t n);

// The view type of each runtime matrix type.
template <class M>
struct ynnViewOf;
template <>
struct ynnViewOf<ynnFloatRuntimeMatrix> {
  using type = ynnFloatRuntimeMatrixView;
};
template <>
struct ynnViewOf<ynnFloat16RuntimeMatrix> {
  using type = ynnFloat16RuntimeMatrixView;
};
template <>
struct ynnViewOf<ynnFloat8RuntimeMatrix> {
  using type = ynnFloat8RuntimeMatrixView;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_MATH_H_
