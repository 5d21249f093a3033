#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_SOFTMAX_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_SOFTMAX_LAYER_H_

#include <type_traits>

#include "common/engine_core/am/ynn_net/linear_layer.h"

namespace quor {

template <class In, class Out, class Weight, class Bias>
class YnnSoftmaxLayer;
using ynnFloatSoftmaxLayer = YnnSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;

// Affine step, then per column y = expf(x - s) with s the LogAdd sum of the column. Every
// output column is computed. No file form.
template <class In, class Out, class Weight, class Bias>
class YnnSoftmaxLayer : public YnnLinearLayer<In, Out, Weight, Bias> {
 public:
  using Linear = YnnLinearLayer<In, Out, Weight, Bias>;
  using Linear::forwardProp;
  using Linear::forwardPropRange;

  YnnSoftmaxLayer() = default;
  YnnSoftmaxLayer(const YnnSoftmaxLayer& other) = default;
  // From an affine layer of the same weight kind: base fields, weights, bias.
  explicit YnnSoftmaxLayer(const Linear& affine) : Linear(affine) {}
  // From a float softmax layer (16-bit and 8-bit instances): batch flag, weights quantised
  // (16-bit with shift 2, 8-bit with shift 0), bias.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatSoftmaxLayer>::value &&
                                                 !std::is_same<Weight, ynnF32>::value,
                                             int>::type = 0>
  explicit YnnSoftmaxLayer(const S& source) : Linear(source, 2, typename Linear::ConvertTag()) {}

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  int32_t getLayerType() const override { return kYnnSoftmaxLayer; }
};

extern template class YnnSoftmaxLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
extern template class YnnSoftmaxLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
extern template class YnnSoftmaxLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_SOFTMAX_LAYER_H_
