#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LM_AFFINE_EXP_OUTPUT_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LM_AFFINE_EXP_OUTPUT_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Parameter holder of a recurrent language model's exponentiated affine output (filled by the
// nnet1 reader); this runtime does not evaluate it: forwardProp logs an Error. No file form;
// the binary net reader does not accept it.
template <class In, class Out, class Weight, class Bias>
class YnnLmAffineExpOutputLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  YnnLmAffineExpOutputLayer() = default;
  YnnLmAffineExpOutputLayer(const YnnLmAffineExpOutputLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return weights_.num_rows_; }
  size_t uDim() const override { return 1; }
  int32_t getLayerType() const override { return kYnnLmAffineExpOutputLayer; }
  // Batch flag, weights_ and bias_ blobs.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  Weight weights_;
  Bias bias_;
};

extern template class YnnLmAffineExpOutputLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                                ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LM_AFFINE_EXP_OUTPUT_LAYER_H_
