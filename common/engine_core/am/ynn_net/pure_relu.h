#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_PURE_RELU_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_PURE_RELU_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Plain rectifier without an affine step: out = max(in, 0), the input's shape. The two
// dimensions are stored and reported but not used by the forward pass. File form: "Layer",
// code 3, the two dimensions as i32 (ReadLayer starts after the code and refuses negatives).
template <class In, class Out>
class ynnPureReLULayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  ynnPureReLULayer() = default;
  ynnPureReLULayer(const ynnPureReLULayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return input_dim_; }
  size_t uDim() const override { return output_dim_; }
  int32_t getLayerType() const override { return kYnnPureReLULayer; }
  // Batch flag, u64 input_dim_, u64 output_dim_.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  uint64_t input_dim_ = 0;
  uint64_t output_dim_ = 0;
};

extern template class ynnPureReLULayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_PURE_RELU_H_
