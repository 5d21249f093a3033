#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_NORM_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_NORM_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Frame normalisation: each column is divided by sqrt(max(mean square, floor_)).
//
// norms_ is scratch that the const forward pass writes: one norm layer serves one block at a
// time, so two evaluators must not run the same norm layer object concurrently.
// No file form; the binary net reader does not accept this layer, and its record carries no
// floor (a restored layer keeps the constructor's 2^-66).
template <class In, class Out>
class ynnNormLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  ynnNormLayer() = default;
  ynnNormLayer(const ynnNormLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return dim_; }
  size_t uDim() const override { return dim_; }
  int32_t getLayerType() const override { return kYnnNormLayer; }
  // u32 dim_, norms_ blob (no batch flag, no floor).
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  uint64_t dim_ = 0;
  mutable ynnFloatRuntimeMatrix norms_;           // C x 1, the norms of the last block
  float floor_ = 1.0f / 73786976294838206464.0f;  // 2^-66
};

extern template class ynnNormLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_NORM_LAYER_H_
