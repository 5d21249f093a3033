#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_FSMN_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_FSMN_LAYER_H_

#include <cstdint>
#include <cstdio>
#include <istream>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

// Limits of a loaded FSMN layer (beyond them a model is refused): a stride, the frames one
// side of the memory block spans (order x stride), and the layer's width (with both filters
// empty nothing else bounds it, and every evaluation allocates that many rows).
constexpr uint64_t kYnnFsmnMaxStride = 64;
constexpr uint64_t kYnnFsmnMaxSpan = 4096;
constexpr uint64_t kYnnFsmnMaxDim = 1u << 16;

template <class W, class B1, class B2, class In, class Out>
class ynnCFSMNLayer;
using ynnFloatCFSMNLayer =
    ynnCFSMNLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                  ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat16CFSMNLayer =
    ynnCFSMNLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                  ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat8CFSMNLayer =
    ynnCFSMNLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                  ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix>;

// FSMN memory block on the layer input (layer type 19): output = input + memory(input), where
// the memory of frame i adds l_filter_ column j (element-wise) times frame i - j*l_stride_ for
// j < l_order_ (j = 0 the frame itself) and r_filter_ column j-1 times frame i + j*r_stride_
// for 1 <= j <= r_order_. Filters have dim_ rows.
//
// Windowed evaluation: the evaluator passes windows of N frames that start window_shift_ (S)
// frames apart and carry the net's right context. With R = right_context_after_ the layer
// outputs min(N, R + S) columns; the first ones come from the output cache (state slot 1, the
// evaluator's ring of this layer's outputs), the rest are computed. Frames before the window
// come from the history ring (slot 0: the newest l_order_ x l_stride_ input frames before the
// window), so a stream evaluated window by window gives every frame the context it has in the
// whole stream; the float layer gives the same bits either way.
//
// 16-bit: the evaluator's 16-bit input codes; in-window left taps and right taps each sum
// their integer code products in one float accumulator, scaled once; history taps quantise
// their frame (shift 4) one by one. 8-bit: dequantised products. History and output are float.
template <class W, class B1, class B2, class In, class Out>
class ynnCFSMNLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  // Empty matrices, sizes 0, window size and shift 20, batch flag false.
  ynnCFSMNLayer() { this->batch_flag_ = false; }
  ynnCFSMNLayer(const ynnCFSMNLayer&) = default;
  ynnCFSMNLayer& operator=(const ynnCFSMNLayer&) = default;
  // From the float layer (16-bit and 8-bit instances): filters quantised (16-bit with shift
  // 3, 8-bit with shift 0), sizes, window values, batch flag and right context copied.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatCFSMNLayer>::value &&
                                                 !std::is_same<W, ynnFloatRuntimeMatrix>::value,
                                             int>::type = 0>
  explicit ynnCFSMNLayer(const S& source) {
    ConvertFrom(source);
  }
  ~ynnCFSMNLayer() override = default;

  // 16-bit: the "Layer" form with code 4. Float and 8-bit: Error "unsupport type".
  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;

  // Slot 0: history ring (dim_ rows, capacity l_order_ x l_stride_); slot 1: empty ring.
  void InitIntermediateStates(std::vector<void*>& states) override;
  void DeleteIntermediateStates(std::vector<void*>& states) override;
  // Empties the history; the output cache is the evaluator's to clear.
  void ResetIntermediateStates(std::vector<void*> states) override;
  // r_order_ x r_stride_.
  size_t GetRightContextSize() const override;
  // Frames the history ring holds: l_order_ x l_stride_ (0 beyond the limits).
  uint64_t HistoryCapacity() const;

  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;

  size_t vDim() const override { return dim_; }
  size_t uDim() const override { return dim_; }
  int32_t getLayerType() const override { return kYnnCFSMNLayer; }
  void SetWindowSizes(uint64_t window_size, uint64_t window_shift) const override {
    window_size_ = window_size;
    window_shift_ = window_shift;
  }

  // Batch flag, l_filter_ blob, r_filter_ blob, l_order_, r_order_, l_stride_, r_stride_,
  // dim_ (u64 each).
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  // Float instance: a Kaldi nnet1 "Fsmn"/"UniFsmn" body (options, left filter, right filter
  // when r_order_ != 0). dim_ becomes the filters' row count; the net loader then sets it from
  // the component header and calls CheckShapes again. False (after logging) on a failed
  // stream or inconsistent shapes.
  bool ReadKaldiLayerNnet1(std::istream& is);

  // dim_ >= 1; filters of dim_ rows with at least l_order_ / r_order_ columns (a side whose
  // order is 0 may be empty); strides and spans within the limits above.
  bool CheckShapes(const char* function) const;

  W l_filter_;
  W r_filter_;
  uint64_t l_order_ = 0;
  uint64_t r_order_ = 0;
  uint64_t l_stride_ = 0;
  uint64_t r_stride_ = 0;
  uint64_t dim_ = 0;
  // Written by the evaluator only (SetWindowSizes); window_size_ is not read.
  mutable uint64_t window_size_ = 20;
  mutable uint64_t window_shift_ = 20;

 private:
  void ConvertFrom(const ynnFloatCFSMNLayer& source);
};

extern template class ynnCFSMNLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix>;
extern template class ynnCFSMNLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix, ynnFloat16RuntimeMatrix,
                                    ynnFloatRuntimeMatrix>;
extern template class ynnCFSMNLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix, ynnFloat8RuntimeMatrix,
                                    ynnFloatRuntimeMatrix>;

namespace ynn_layers {
// Shared by the two FSMN layers: orders and strides within the limits, and filters of `rows`
// rows (at most kYnnFsmnMaxDim) with at least as many columns as their order (a side of order
// 0 may be empty).
template <class W>
bool FsmnFiltersFit(const W& l_filter, const W& r_filter, uint64_t l_order, uint64_t r_order,
                    uint64_t l_stride, uint64_t r_stride, uint64_t rows);
// l_order x l_stride, or 0 when either lies beyond the limits.
uint64_t FsmnHistoryCapacity(uint64_t l_order, uint64_t l_stride);
// The right context r_order x r_stride, computed on the low 32 bits of both.
size_t FsmnRightContext(uint64_t r_order, uint64_t r_stride);
}  // namespace ynn_layers

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_FSMN_LAYER_H_
