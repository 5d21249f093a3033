#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_BLSTM_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_BLSTM_LAYER_H_

#include <cstdint>
#include <cstdio>
#include <istream>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

template <class W, class B, class P, class In, class Out>
class ynnBLSTMLayer;
using ynnFloatBLSTMLayer =
    ynnBLSTMLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                  ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat16BLSTMLayer =
    ynnBLSTMLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                  ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat8BLSTMLayer =
    ynnBLSTMLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                  ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix>;

// LSTM layer with peepholes and cell clipping, forward and (optionally) backward, evaluated
// one block of T frames per call (layer type 8). Gate blocks are stacked g, i, f, o (C rows
// each) in every weight matrix, bias and gate buffer. Weight matrices have the multiplied
// dimension as rows and 4C columns; biases are 4C x 1 and peepholes C x 3 (pi, pf, po), float
// in every instance. Output rows [0, C) carry the forward direction, [C, 2C) the backward one.
//
// The forward direction carries h and c of frame window_shift_ - 1 into the next call (the
// next block starts window_shift_ frames later); the backward direction restarts from zero at
// the last frame of every block. With latency_control_ (float and 16-bit instances) the
// forward direction computes only the first min(window_shift_, T) frames and the forward half
// of the other columns is 0. The 8-bit instance always runs the forward direction over all T.
//
// 16-bit and 8-bit instances take their input in their weight kind (the evaluator quantises
// it); the recurrent input is quantised per frame (16-bit with shift 3, 8-bit with shift 0).
//
// State list (InitIntermediateStates): 0 forward gates 4C x T, 1 forward cell, 2 tanh(cell),
// 3 carried h, 4 carried c; when bidirectional 5 backward gates, 6 backward cell, 7 tanh(cell);
// then the output-frame ring. 9 entries bidirectional, 6 otherwise.
template <class W, class B, class P, class In, class Out>
class ynnBLSTMLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  // Empty matrices, batch flag false, bidirectional, no latency control, cell_dim_ 0 and both
  // window values 0 (nothing carried) until the evaluator sets them.
  ynnBLSTMLayer() { this->batch_flag_ = false; }
  ynnBLSTMLayer(const ynnBLSTMLayer&) = default;
  ynnBLSTMLayer& operator=(const ynnBLSTMLayer&) = default;
  // From the float layer (16-bit and 8-bit instances): flags, sizes and window values copied,
  // the weight matrices quantised with shift 0, biases and peepholes copied; the backward
  // members only when the source is bidirectional.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatBLSTMLayer>::value &&
                                                 !std::is_same<W, ynnFloatRuntimeMatrix>::value,
                                             int>::type = 0>
  explicit ynnBLSTMLayer(const S& source) {
    ConvertFrom(source);
  }
  ~ynnBLSTMLayer() override = default;

  // The "Layer" form with code 6 (16-bit instance only; the others log and do nothing).
  // ReadLayer starts after the marker and code; a short, negative or inconsistent record is
  // refused (false, layer unchanged).
  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;

  void InitIntermediateStates(std::vector<void*>& states) override;
  void DeleteIntermediateStates(std::vector<void*>& states) override;
  // Zeroes the carried h and c.
  void ResetIntermediateStates(std::vector<void*> states) override;
  // Deep copy of the matrices (not the ring).
  void CopyIntermediateStates(std::vector<void*> from, std::vector<void*> to) override;

  // `in` has vDim() rows and T columns; `out` becomes uDim() x T. An input of the wrong row
  // count or a state list of another layout logs an Error and gives a zero output.
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;

  size_t vDim() const override { return fw_input_weights_.num_rows_; }
  size_t uDim() const override {
    return (fw_input_weights_.num_cols_ + bw_input_weights_.num_cols_) / 4;
  }
  int32_t getLayerType() const override { return kYnnBLSTMLayer; }
  void SetWindowSizes(uint64_t window_size, uint64_t window_shift) const override {
    window_size_ = window_size;
    window_shift_ = window_shift;
  }

  // Batch flag, the eight matrices in member order, bidirectional_, cell_dim_ (u64).
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  // Float instance: the body of a Kaldi nnet1 BLSTM component (after its token and the two
  // dimensions). Reads the optional training header, then items 1-6 (forward) and, when
  // bidirectional_, 7-12 (backward). Returns false (after logging) when the stream failed or
  // the shapes are inconsistent. Kaldi number reads on a broken stream throw.
  bool readKaldiLayerNnet1(std::istream& is);

  // Gate rows 4C with C = cell_dim_ >= 1, recurrent C x 4C, bias 4C x 1, peepholes C x 3;
  // backward shapes equal to the forward ones (or all empty when unidirectional). Logs one
  // Error naming the layer type and the sizes when not.
  bool CheckShapes(const char* function) const;

  W fw_input_weights_;
  W bw_input_weights_;
  W fw_recurrent_weights_;
  W bw_recurrent_weights_;
  B fw_bias_;
  B bw_bias_;
  P fw_peephole_;
  P bw_peephole_;
  bool bidirectional_ = true;
  uint64_t cell_dim_ = 0;
  // Written by the evaluator only (SetWindowSizes); window_size_ is not read.
  mutable uint64_t window_size_ = 0;
  mutable uint64_t window_shift_ = 0;
  bool latency_control_ = false;

 private:
  void ConvertFrom(const ynnFloatBLSTMLayer& source);
  size_t StateCount() const { return bidirectional_ ? 9 : 6; }
};

extern template class ynnBLSTMLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix>;
extern template class ynnBLSTMLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix, ynnFloat16RuntimeMatrix,
                                    ynnFloatRuntimeMatrix>;
extern template class ynnBLSTMLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix,
                                    ynnFloatRuntimeMatrix, ynnFloat8RuntimeMatrix,
                                    ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_BLSTM_LAYER_H_
