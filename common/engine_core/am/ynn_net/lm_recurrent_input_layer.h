#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LM_RECURRENT_INPUT_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LM_RECURRENT_INPUT_LAYER_H_

#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"

namespace quor {

// Parameter holder of a recurrent language model's input layer (filled by the nnet1 reader);
// this runtime does not evaluate it: forwardProp logs an Error. Its state is one float matrix
// (not a ring), reset to the bias. No file form; the binary net reader does not accept it.
template <class In, class Out, class Weight, class Bias>
class YnnLmRecurrentInputLayer : public ynnLayerBase<In, Out> {
 public:
  using ynnLayerBase<In, Out>::forwardProp;
  using ynnLayerBase<In, Out>::forwardPropRange;

  YnnLmRecurrentInputLayer() = default;
  YnnLmRecurrentInputLayer(const YnnLmRecurrentInputLayer& other) = default;

  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;
  // One new, empty float matrix.
  void InitIntermediateStates(std::vector<void*>& states) override;
  // Deletes it and empties the list.
  void DeleteIntermediateStates(std::vector<void*>& states) override;
  // The matrix takes the bias's shape, every column the bias.
  void ResetIntermediateStates(std::vector<void*> states) override;
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;
  size_t vDim() const override { return input_weights_.num_rows_; }
  size_t uDim() const override { return recurrent_weights_.num_cols_; }
  int32_t getLayerType() const override { return kYnnLmRecurrentInputLayer; }
  // Batch flag, input_weights_, recurrent_weights_, bias_ blobs.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  Weight input_weights_;
  Weight recurrent_weights_;
  Bias bias_;
};

extern template class YnnLmRecurrentInputLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                               ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LM_RECURRENT_INPUT_LAYER_H_
