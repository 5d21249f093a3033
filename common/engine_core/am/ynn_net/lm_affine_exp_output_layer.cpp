/*
 * Keeps the weights and bias of a language-model output layer so that they can be stored in and
 * restored from one binary record. Evaluation is refused with an Error, and both file entry points
 * hand the operation's name to YnnNoFileForm.
 */
#include "common/engine_core/am/ynn_net/lm_affine_exp_output_layer.h"

#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {
const char kSource[] = "common/engine_core/am/ynn_net/lm_affine_exp_output_layer";
}  // namespace

template <class In, class Out, class Weight, class Bias>
void YnnLmAffineExpOutputLayer<In, Out, Weight, Bias>::WriteLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "WriteLayer");
}

template <class In, class Out, class Weight, class Bias>
bool YnnLmAffineExpOutputLayer<In, Out, Weight, Bias>::ReadLayer(FILE*) {
  YnnNoFileForm(kSource, __LINE__, "ReadLayer");
  return false;
}

template <class In, class Out, class Weight, class Bias>
void YnnLmAffineExpOutputLayer<In, Out, Weight, Bias>::forwardProp(const In&, Out&,
                                                                   std::vector<void*>&) const {
  // The log is the only signal: the method returns nothing and leaves the output as the caller
  // passed it.
  YnnLayerError(kSource, __LINE__, "forwardProp",
                "rnnlm output layer not support normal forward prop");
}

template <class In, class Out, class Weight, class Bias>
void YnnLmAffineExpOutputLayer<In, Out, Weight, Bias>::Serialize(SerializeHelper& out) const {
  ynnLayerBase<In, Out>::Serialize(out);
  weights_.Serialize(out);
  bias_.Serialize(out);
}

template <class In, class Out, class Weight, class Bias>
bool YnnLmAffineExpOutputLayer<In, Out, Weight, Bias>::Deserialize(SerializeHelper& in) {
  // Reads in the order Serialize writes. The && chain stops at the first failed read, so a false
  // result can leave the layer partly filled.
  return ynnLayerBase<In, Out>::Deserialize(in) && weights_.Deserialize(in) &&
         bias_.Deserialize(in);
}

template class YnnLmAffineExpOutputLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                         ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
