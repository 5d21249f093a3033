#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_RELU_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_RELU_LAYER_H_

#include "common/engine_core/am/ynn_net/linear_layer.h"

namespace quor {

// Affine step (with the ring frames standing in for the leading columns, as the affine
// layer does), then max(x, 0) on the computed columns. File form: 16-bit only, code 2.
template <class In, class Out, class Weight, class Bias>
class ynnReLULayer : public YnnLinearLayer<In, Out, Weight, Bias> {
 public:
  using Linear = YnnLinearLayer<In, Out, Weight, Bias>;
  using Linear::forwardProp;
  using Linear::forwardPropRange;

  ynnReLULayer() = default;
  // From an affine layer of the same weight kind: base fields, weights, bias.
  explicit ynnReLULayer(const Linear& affine) : Linear(affine) {}

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  int32_t getLayerType() const override { return kYnnReLULayer; }
};

extern template class ynnReLULayer<ynnF32, ynnF32, ynnF32, ynnF32>;
extern template class ynnReLULayer<ynnF16, ynnF32, ynnF16, ynnF32>;
extern template class ynnReLULayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_RELU_LAYER_H_
