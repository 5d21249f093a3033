#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_RESCALE_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_RESCALE_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Element-wise rescale: out[j] = scale_[j] * in[j]. Input rows beyond the parameters pass through
// unchanged. No file form.
template <class In, class Out>
class ynnRescaleLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  ynnRescaleLayer() = default;
  ynnRescaleLayer(const ynnRescaleLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return scale_.num_rows_; }
  size_t uDim() const override { return scale_.num_rows_; }
  int32_t getLayerType() const override { return kYnnRescaleLayer; }
  // Batch flag, scale_ blob.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  ynnFloatRuntimeMatrix scale_;  // d x 1
};

extern template class ynnRescaleLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_RESCALE_LAYER_H_
