#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_ADD_SHIFT_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_ADD_SHIFT_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Element-wise shift: out[j] = shift_[j] + in[j]. Input rows beyond the parameters pass through
// unchanged. No file form.
template <class In, class Out>
class ynnAddShiftLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  ynnAddShiftLayer() = default;
  ynnAddShiftLayer(const ynnAddShiftLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return shift_.num_rows_; }
  size_t uDim() const override { return shift_.num_rows_; }
  int32_t getLayerType() const override { return kYnnAddShiftLayer; }
  // Batch flag, shift_ blob.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  ynnFloatRuntimeMatrix shift_;  // d x 1
};

extern template class ynnAddShiftLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_ADD_SHIFT_LAYER_H_
