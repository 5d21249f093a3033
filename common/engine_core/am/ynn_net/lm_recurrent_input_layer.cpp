/*
 * Holds the two weight matrices and the bias of a language-model input layer and manages the
 * single state matrix that goes with them. The caller keeps the state list: InitIntermediateStates
 * allocates the matrix, ResetIntermediateStates shapes it and fills it from the bias, and
 * DeleteIntermediateStates frees it, in that order. Evaluation is refused with an Error, while the
 * parameters travel through Serialize and Deserialize.
 */
#include "common/engine_core/am/ynn_net/lm_recurrent_input_layer.h"

#include <cstring>

#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/lm_recurrent_input_layer";
}  // namespace

template <class In, class Out, class Weight, class Bias>
void YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::WriteLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "WriteLayer");
}

template <class In, class Out, class Weight, class Bias>
bool YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::ReadLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "ReadLayer");
  return false;
}

template <class In, class Out, class Weight, class Bias>
void YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::InitIntermediateStates(
    std::vector<void*>& states) {
  // The slot is overwritten without freeing what it held, so the list must be empty or already
  // deleted here.
  states.resize(1);
  states[0] = new ynnFloatRuntimeMatrix();
}

template <class In, class Out, class Weight, class Bias>
void YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::DeleteIntermediateStates(
    std::vector<void*>& states) {
  // The cast back to the allocated type is required, because deleting through a void pointer is
  // undefined. A null entry does no harm.
  if (!states.empty()) delete static_cast<ynnFloatRuntimeMatrix*>(states[0]);
  states.clear();
}

template <class In, class Out, class Weight, class Bias>
void YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::ResetIntermediateStates(
    std::vector<void*> states) {
  // The list is a copy, but its pointer is the caller's, so the matrix changes in place.
  if (states.empty() || states[0] == nullptr) return;
  ynnFloatRuntimeMatrix& state = *static_cast<ynnFloatRuntimeMatrix*>(states[0]);
  state.Resize(bias_.num_rows_, bias_.num_cols_);
  for (size_t c = 0; c < state.num_cols_; ++c) {
    // The source is bias column 0 for every state column; a 200 x 1 bias gives one copy of 800
    // bytes.
    std::memcpy(state.Col(c), bias_.Col(0), state.num_rows_ * sizeof(float));
  }
}

template <class In, class Out, class Weight, class Bias>
void YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::forwardProp(const In&, Out&,
                                                                  std::vector<void*>&) const {
  YnnLayerError(kSource, __LINE__, "forwardProp",
                "rnnlm input layer not support normal forward prop");
}

template <class In, class Out, class Weight, class Bias>
void YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::Serialize(SerializeHelper& out) const {
  ynnLayerBase<In, Out>::Serialize(out);
  input_weights_.Serialize(out);
  recurrent_weights_.Serialize(out);
  bias_.Serialize(out);
}

template <class In, class Out, class Weight, class Bias>
bool YnnLmRecurrentInputLayer<In, Out, Weight, Bias>::Deserialize(SerializeHelper& in) {
  // Blobs come in the order Serialize writes them; the first failure skips the rest.
  return ynnLayerBase<In, Out>::Deserialize(in) && input_weights_.Deserialize(in) &&
         recurrent_weights_.Deserialize(in) && bias_.Deserialize(in);
}

template class YnnLmRecurrentInputLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                        ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
