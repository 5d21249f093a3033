#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_DEEP_FSMN_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_DEEP_FSMN_LAYER_H_

#include <cstdint>
#include <cstdio>
#include <istream>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_net/fsmn_layer.h"

namespace quor {

template <class W, class B1, class B2, class In, class Out>
class ynnDeepCFSMNLayer;
using ynnFloatDeepCFSMNLayer =
    ynnDeepCFSMNLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                      ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat16DeepCFSMNLayer =
    ynnDeepCFSMNLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                      ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat8DeepCFSMNLayer =
    ynnDeepCFSMNLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                      ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix>;

// Deep FSMN layer (layer type 20): hidden = ReLU(project_^T x + forward_bias_) with hid_size_
// units, projection p = linearity_^T hidden with proj_size_ values, then the FSMN memory block
// of ynnCFSMNLayer on p, plus the layer input as a skip connection:
// output = p + memory(p) + x (the input has at least proj_size_ rows; rows beyond are not
// used). Shapes: project_ I x hid_size_, forward_bias_ hid_size_ x 1 (float in every
// instance), linearity_ hid_size_ x proj_size_, filters proj_size_ rows.
//
// Windowed evaluation as in ynnCFSMNLayer; the hidden and projection products run only for the
// frames the output cache does not hold, and the history ring holds projected frames. 16-bit:
// the hidden layer is quantised with shift 3 before the projection, and the projection and the
// history block are quantised once per call (shift 3), with one accumulator per output column
// for the in-window left taps, the history taps and the right taps. 8-bit: the same with
// shift 0 and dequantised tap products.
template <class W, class B1, class B2, class In, class Out>
class ynnDeepCFSMNLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  // Empty matrices, sizes 0, window size and shift 20, batch flag false.
  ynnDeepCFSMNLayer() { this->batch_flag_ = false; }
  ynnDeepCFSMNLayer(const ynnDeepCFSMNLayer&) = default;
  ynnDeepCFSMNLayer& operator=(const ynnDeepCFSMNLayer&) = default;
  // From the float layer (16-bit and 8-bit instances): weights quantised (16-bit with shift
  // 3, 8-bit with shift 0), forward_bias_ copied, sizes, window values, batch flag and right
  // context copied.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatDeepCFSMNLayer>::value &&
                                                 !std::is_same<W, ynnFloatRuntimeMatrix>::value,
                                             int>::type = 0>
  explicit ynnDeepCFSMNLayer(const S& source) {
    ConvertFrom(source);
  }
  ~ynnDeepCFSMNLayer() override = default;

  // 16-bit: the "Layer" form with code 5. Float: ReadLayer reads the TF form, WriteLayer logs
  // "unsupport type". 8-bit: neither.
  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;

  // Slot 0: history ring (proj_size_ rows, capacity l_order_ x l_stride_); slots 1 and 2: the
  // float layer's look-ahead memo (input columns, their projections); slot 3: empty ring, the
  // output cache.
  void InitIntermediateStates(std::vector<void*>& states) override;
  void DeleteIntermediateStates(std::vector<void*>& states) override;
  void ResetIntermediateStates(std::vector<void*> states) override;
  size_t GetRightContextSize() const override;
  uint64_t HistoryCapacity() const;

  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;

  // The input dimension is the rows of project_ (proj_size_ in a net with skip connections
  // of equal width).
  size_t vDim() const override { return project_.num_rows_; }
  size_t uDim() const override { return proj_size_; }
  int32_t getLayerType() const override { return kYnnDeepCFSMNLayer; }
  void SetWindowSizes(uint64_t window_size, uint64_t window_shift) const override {
    window_size_ = window_size;
    window_shift_ = window_shift;
  }

  // Batch flag; l_filter_, r_filter_, linearity_ blobs; forward_bias_ float blob; project_
  // blob; l_order_, r_order_, l_stride_, r_stride_, hid_size_, proj_size_ (u64 each). Logs one
  // Information line with the sizes after writing and after reading.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  // Float instance: a Kaldi nnet1 "DeepFsmn"/"UniDeepFsmn" body (options with <HidSize>, left
  // filter, right filter when r_order_ != 0, linearity, project, bias). proj_size_ becomes the
  // linearity's column count; the net loader then sets it from the component header and calls
  // CheckShapes again. False (after logging) on a failed stream or inconsistent shapes.
  bool ReadKaldiLayerNnet1(std::istream& is);

  // proj_size_ >= 1, hid_size_ >= 1, project_ at least proj_size_ rows and hid_size_ columns,
  // forward_bias_ hid_size_ x 1, linearity_ hid_size_ x proj_size_, filters as in ynnCFSMNLayer
  // with proj_size_ rows.
  bool CheckShapes(const char* function) const;

  W l_filter_;
  W r_filter_;
  W linearity_;
  ynnFloatRuntimeMatrix forward_bias_;
  W project_;
  uint64_t l_order_ = 0;
  uint64_t r_order_ = 0;
  uint64_t l_stride_ = 0;
  uint64_t r_stride_ = 0;
  uint64_t hid_size_ = 0;
  uint64_t proj_size_ = 0;
  // Written by the evaluator only (SetWindowSizes); window_size_ is not read.
  mutable uint64_t window_size_ = 20;
  mutable uint64_t window_shift_ = 20;

 private:
  void ConvertFrom(const ynnFloatDeepCFSMNLayer& source);
  void LogSizes(const char* function) const;
};

extern template class ynnDeepCFSMNLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                        ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                        ynnFloatRuntimeMatrix>;
extern template class ynnDeepCFSMNLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix,
                                        ynnFloatRuntimeMatrix, ynnFloat16RuntimeMatrix,
                                        ynnFloatRuntimeMatrix>;
extern template class ynnDeepCFSMNLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix,
                                        ynnFloatRuntimeMatrix, ynnFloat8RuntimeMatrix,
                                        ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_DEEP_FSMN_LAYER_H_
