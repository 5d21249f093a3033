#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_PNORM_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_PNORM_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Group norm: output row j is the p-norm of inputs j*g .. j*g+g-1 (g = group_size_). Only
// p = 2 is computed (sqrtf of the fused sum of squares, in order); another p logs "not
// implemented yet". An input with fewer than output_dim_ * group_size_ rows logs an Error and
// gives zeros. No file form; the binary net reader does not accept this layer.
template <class In, class Out>
class ynnPnormLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  ynnPnormLayer() = default;
  ynnPnormLayer(const ynnPnormLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return input_dim_; }
  size_t uDim() const override { return output_dim_; }
  int32_t getLayerType() const override { return kYnnPnormLayer; }
  // u64 input_dim_, u64 output_dim_, u64 group_size_, f32 p_ (no batch flag). The dimensions
  // must fit 32 bits and input_dim_ >= output_dim_ * group_size_.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  uint64_t input_dim_ = 0;
  uint64_t output_dim_ = 0;
  uint64_t group_size_ = 0;
  float p_ = 2.0f;
};

extern template class ynnPnormLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_PNORM_LAYER_H_
