#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_SIGMOID_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_SIGMOID_LAYER_H_

#include "common/engine_core/am/ynn_net/linear_layer.h"

namespace quor {

// Affine step, then y = 1 / (1 + expf(min(-x, 88.7220078))) per element. Every output column
// is computed (the ring is not read). No file form.
template <class In, class Out, class Weight, class Bias>
class ynnSigmoidLayer : public YnnLinearLayer<In, Out, Weight, Bias> {
 public:
  using Linear = YnnLinearLayer<In, Out, Weight, Bias>;
  using Linear::forwardProp;
  using Linear::forwardPropRange;

  ynnSigmoidLayer() = default;
  // From an affine layer of the same weight kind: base fields, weights, bias.
  explicit ynnSigmoidLayer(const Linear& affine) : Linear(affine) {}

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  int32_t getLayerType() const override { return kYnnSigmoidLayer; }
};

extern template class ynnSigmoidLayer<ynnF32, ynnF32, ynnF32, ynnF32>;
extern template class ynnSigmoidLayer<ynnF16, ynnF32, ynnF16, ynnF32>;
extern template class ynnSigmoidLayer<ynnF8, ynnF32, ynnF8, ynnF32>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_SIGMOID_LAYER_H_
