#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_BASE_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_BASE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

class SerializeHelper;

// Layer kinds, as stored in binary nets and reported by getLayerType().
enum ynnLayerType : int32_t {
  kYnnNormalizationLayer = 0,
  kYnnLinearLayer = 1,
  kYnnSigmoidLayer = 2,
  kYnnReLULayer = 3,
  kYnnLogSoftmaxLayer = 4,
  kYnnPnormLayer = 5,
  kYnnNormLayer = 6,
  kYnnEmbeddingLayer = 7,
  kYnnBLSTMLayer = 8,
  kYnnProjectedBLSTMLayer = 9,
  kYnnLSTMLayer = 10,
  kYnnSoftmaxLayer = 11,
  kYnnBlockSoftmaxLayer = 12,
  kYnnConvolutionalLayer = 13,
  kYnnMaxpoolingLayer = 14,
  kYnnRescaleLayer = 15,
  kYnnAddShiftLayer = 16,
  kYnnPureReLULayer = 17,
  kYnnMultiConvolutional1DLayer = 18,
  kYnnCFSMNLayer = 19,
  kYnnDeepCFSMNLayer = 20,
  kYnnLmRecurrentInputLayer = 21,
  kYnnLmAffineExpOutputLayer = 22,
};

// The input form a layer expects, which is also its weight kind.
enum ynnMatrixType : int32_t {
  kYnnFloatMatrix = 0,
  kYnnFloat16Matrix = 1,
  kYnnFloat8Matrix = 2,
};

template <class In, class Out>
class ynnLayerBase;

// The root of every layer: the net holds its layers through this type and drives them through
// the matrix interface; each concrete layer takes its own matrix types (checked on entry).
//
// Per-stream state: a layer's state list is owned by its evaluator and filled and emptied by
// the layer (InitIntermediateStates / DeleteIntermediateStates). Its last entry is always the
// ring of the layer's recent output frames (a ynnFloatRuntimeMatrixCircularBuffer).
//
// A layer does not change while it evaluates (forwardProp is const); one evaluator thread at a
// time per state list.
template <>
class ynnLayerBase<ynnRuntimeMatrixItf, ynnRuntimeMatrixItf> {
 public:
  ynnLayerBase() = default;
  virtual ~ynnLayerBase() = default;

  // The single-layer file form of each layer kind; kinds without one log an Error.
  // ReadLayer starts after the "Layer" marker and form code; false on any failure.
  virtual void WriteLayer(FILE* file) = 0;
  virtual bool ReadLayer(FILE* file) = 0;

  // Default state: one empty frame ring (no rows, capacity 0).
  virtual void InitIntermediateStates(std::vector<void*>& states);
  // Default: deletes the ring in entry 0 and empties the list.
  virtual void DeleteIntermediateStates(std::vector<void*>& states);
  virtual void ResetIntermediateStates(std::vector<void*> states);
  virtual void CopyIntermediateStates(std::vector<void*> from, std::vector<void*> to);
  // Frames of future input the layer needs.
  virtual size_t GetRightContextSize() const { return 0; }

  // One block of frames (one column per frame). `in` and `out` must be the layer's own matrix
  // types (getMatrixType() names the input); another type logs an Error and does nothing.
  virtual void forwardProp(const ynnRuntimeMatrixItf& in, ynnRuntimeMatrixItf& out,
                           std::vector<void*>& states) const = 0;
  // Output units first .. first+count-1 only; layers without it log an Error.
  virtual void forwardPropRange(const ynnRuntimeMatrixItf& in, ynnRuntimeMatrixItf& out,
                                size_t first, size_t count, size_t extra) const = 0;

  virtual size_t vDim() const = 0;
  virtual size_t uDim() const = 0;
  virtual int32_t getLayerType() const = 0;
  virtual int32_t getMatrixType() const = 0;
  // The weight kind that selects the class of a binary net record: getMatrixType() except for
  // layers that quantise their float input themselves.
  virtual int32_t getWeightMatrixType() const { return getMatrixType(); }
  // The evaluator's window size and shift (frames), kept by the recurrent and FSMN layers and
  // ignored by the others. They belong to the layer, not to a stream: the last evaluator built
  // on a net decides them for every evaluator on it, so one net is evaluated by one thread at
  // a time.
  virtual void SetWindowSizes(uint64_t window_size, uint64_t window_shift) const {
    (void)window_size;
    (void)window_shift;
  }

  // The layer's record of the binary net; the base part is the batch flag (one byte).
  virtual void Serialize(SerializeHelper& out) const;
  // Reads the record and checks the layer's shapes; false (with one Error) when the record
  // is short or inconsistent.
  virtual bool Deserialize(SerializeHelper& in);

  // True: evaluated block by block; false: once over the whole input window.
  bool batch_flag_ = true;
  // Right context of all layers after this one in its net; written only by the evaluator
  // (ynnAmEvaluator::SetActivationBuffForFsmn), with the same caveat as SetWindowSizes.
  mutable uint64_t right_context_after_ = 0;

 protected:
  ynnLayerBase(const ynnLayerBase&) = default;
  ynnLayerBase& operator=(const ynnLayerBase&) = default;
};

using ynnLayerItf = ynnLayerBase<ynnRuntimeMatrixItf, ynnRuntimeMatrixItf>;

// The typed layer base: In is ynnFloatRuntimeMatrix, ynnFloat16RuntimeMatrix or
// ynnFloat8RuntimeMatrix; Out is ynnFloatRuntimeMatrix.
template <class In, class Out>
class ynnLayerBase : public ynnLayerItf {
  static_assert(std::is_same<Out, ynnFloatRuntimeMatrix>::value, "layer outputs are float");

 public:
  ynnLayerBase() = default;

  virtual void forwardProp(const In& in, Out& out, std::vector<void*>& states) const = 0;
  // Default: Error "not implemented yet for this type of layer", `out` unchanged.
  virtual void forwardPropRange(const In& in, Out& out, size_t first, size_t count,
                                size_t extra) const;

  void forwardProp(const ynnRuntimeMatrixItf& in, ynnRuntimeMatrixItf& out,
                   std::vector<void*>& states) const final;
  void forwardPropRange(const ynnRuntimeMatrixItf& in, ynnRuntimeMatrixItf& out, size_t first,
                        size_t count, size_t extra) const final;

  int32_t getMatrixType() const override;

 protected:
  ynnLayerBase(const ynnLayerBase&) = default;
  ynnLayerBase& operator=(const ynnLayerBase&) = default;
};

extern template class ynnLayerBase<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
extern template class ynnLayerBase<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix>;
extern template class ynnLayerBase<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix>;

// The output-frame ring in the last entry of a state list, or null when the list is empty.
ynnFloatRuntimeMatrixCircularBuffer* OutputRing(const std::vector<void*>& states);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_LAYER_BASE_H_
