/*
 * Supplies the default behaviour behind the layer interface and the bridge from untyped matrices
 * to typed layers. A call through the root type arrives with matrix interface references; the
 * typed base casts both to its own matrix types and passes them to the overload that the concrete
 * layer implements. The state defaults create and free a single frame ring, which evaluation code
 * fetches through OutputRing.
 */
#include "common/engine_core/am/ynn_net/layer_base.h"

#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/am/ynn_net/layer_base";

// Declared without a body, so an input type that lacks a specialisation below fails to link
// instead of reporting a wrong kind.
template <class In>
int32_t MatrixTypeOf();
template <>
int32_t MatrixTypeOf<ynnFloatRuntimeMatrix>() {
  return kYnnFloatMatrix;
}
template <>
int32_t MatrixTypeOf<ynnFloat16RuntimeMatrix>() {
  return kYnnFloat16Matrix;
}
template <>
int32_t MatrixTypeOf<ynnFloat8RuntimeMatrix>() {
  return kYnnFloat8Matrix;
}

void WrongMatrixType(const char* function, int32_t layer_type) {
  LogMessage("Error", function, kSource, __LINE__)
      << "matrix of the wrong type for layer type " << layer_type;
}

}  // namespace

ynnFloatRuntimeMatrixCircularBuffer* OutputRing(const std::vector<void*>& states) {
  // Taking the back rather than entry 0 lets a layer keep other state in front, as the FSMN layer
  // does with its history in slot 0 and this ring in slot 1.
  return states.empty() ? nullptr
                        : static_cast<ynnFloatRuntimeMatrixCircularBuffer*>(states.back());
}

void ynnLayerItf::InitIntermediateStates(std::vector<void*>& states) {
  states.resize(1);
  // Entry 0 is overwritten without being freed, so the list must not still own a ring here.
  states[0] = new ynnFloatRuntimeMatrixCircularBuffer();
}

void ynnLayerItf::DeleteIntermediateStates(std::vector<void*>& states) {
  // Frees entry 0 alone; a layer that stores more entries must override this together with
  // InitIntermediateStates.
  if (!states.empty()) delete static_cast<ynnFloatRuntimeMatrixCircularBuffer*>(states[0]);
  states.clear();
}

void ynnLayerItf::ResetIntermediateStates(std::vector<void*>) {}

void ynnLayerItf::CopyIntermediateStates(std::vector<void*>, std::vector<void*>) {}

void ynnLayerItf::Serialize(SerializeHelper& out) const { out.Serialize(batch_flag_); }

bool ynnLayerItf::Deserialize(SerializeHelper& in) { return in.Deserialize(batch_flag_); }

template <class In, class Out>
void ynnLayerBase<In, Out>::forwardPropRange(const In&, Out&, size_t, size_t, size_t) const {
  LogMessage("Error", "forwardPropRange", kSource, __LINE__)
      << "not implemented yet for this type of layer";
}

template <class In, class Out>
void ynnLayerBase<In, Out>::forwardProp(const ynnRuntimeMatrixItf& in, ynnRuntimeMatrixItf& out,
                                        std::vector<void*>& states) const {
  const In* typed_in = dynamic_cast<const In*>(&in);
  Out* typed_out = dynamic_cast<Out*>(&out);
  if (typed_in == nullptr || typed_out == nullptr) {
    WrongMatrixType("forwardProp", getLayerType());
    return;
  }
  // The typed arguments select the In/Out virtual, so this does not call itself again.
  forwardProp(*typed_in, *typed_out, states);
}

template <class In, class Out>
void ynnLayerBase<In, Out>::forwardPropRange(const ynnRuntimeMatrixItf& in,
                                             ynnRuntimeMatrixItf& out, size_t first, size_t count,
                                             size_t extra) const {
  const In* typed_in = dynamic_cast<const In*>(&in);
  Out* typed_out = dynamic_cast<Out*>(&out);
  if (typed_in == nullptr || typed_out == nullptr) {
    WrongMatrixType("forwardPropRange", getLayerType());
    return;
  }
  forwardPropRange(*typed_in, *typed_out, first, count, extra);
}

template <class In, class Out>
int32_t ynnLayerBase<In, Out>::getMatrixType() const {
  return MatrixTypeOf<In>();
}

template class ynnLayerBase<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
template class ynnLayerBase<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix>;
template class ynnLayerBase<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix>;

}  // namespace quor
