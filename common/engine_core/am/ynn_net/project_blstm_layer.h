#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_PROJECT_BLSTM_LAYER_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_PROJECT_BLSTM_LAYER_H_

#include <cstdint>
#include <cstdio>
#include <istream>
#include <type_traits>
#include <vector>

#include "common/engine_core/am/ynn_net/layer_base.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace quor {

template <class W, class B, class P, class In, class Out>
class ynnProjectedBLSTMLayer;
using ynnFloatProjectedBLSTMLayer =
    ynnProjectedBLSTMLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                           ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat16ProjectedBLSTMLayer =
    ynnProjectedBLSTMLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                           ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix>;
using ynnFloat8ProjectedBLSTMLayer =
    ynnProjectedBLSTMLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                           ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix>;

// LSTM layer with peepholes and a recurrent projection in each direction (layer type 9): each
// direction runs the cell of the BLSTM layer on C cells and feeds back, and emits, the
// projection r = Wp^T m of the cell output m to P values. Output rows [0, P) carry the forward
// direction, [P, 2P) the backward one. The forward direction carries r and c of frame
// window_shift_ - 1 into the next call; the backward direction restarts at the end of every
// block. No latency control. Products with 16-bit weights quantise their float operands with
// shift 3, with 8-bit weights with shift 0.
//
// Shapes (rows x columns, I the input dimension): input weights I x 4C, projection C x P,
// recurrent P x 4C, bias 4C x 1, peepholes C x 3 (pi, pf, po); backward ones equal (empty when
// unidirectional).
//
// State list: 0 forward gates 4C x T, 1 forward cell, 2 tanh(cell), 3 cell output m, 4 carried
// r (P x 1), 5 carried c; when bidirectional 6 backward gates, 7 cell, 8 tanh(cell), 9 m; then
// the output-frame ring. 11 entries bidirectional, 7 otherwise.
template <class W, class B, class P, class In, class Out>
class ynnProjectedBLSTMLayer : public ynnLayerBase<In, Out> {
 public:
  using Base = ynnLayerBase<In, Out>;
  using Base::forwardProp;
  using Base::forwardPropRange;

  // Ten empty matrices, bidirectional, batch flag false, sizes and window values 0.
  ynnProjectedBLSTMLayer() { this->batch_flag_ = false; }
  ynnProjectedBLSTMLayer(const ynnProjectedBLSTMLayer&) = default;
  ynnProjectedBLSTMLayer& operator=(const ynnProjectedBLSTMLayer&) = default;
  // From the float layer (16-bit and 8-bit instances): the three weight matrices of each
  // direction quantised with shift 0, biases and peepholes copied (backward ones only when
  // bidirectional), flags, sizes and window values copied.
  template <class S, typename std::enable_if<std::is_same<S, ynnFloatProjectedBLSTMLayer>::value &&
                                                 !std::is_same<W, ynnFloatRuntimeMatrix>::value,
                                             int>::type = 0>
  explicit ynnProjectedBLSTMLayer(const S& source) {
    ConvertFrom(source);
  }
  ~ynnProjectedBLSTMLayer() override = default;

  // No file form: both log "unsupported layer type".
  void WriteLayer(FILE* file) override;
  bool ReadLayer(FILE* file) override;

  void InitIntermediateStates(std::vector<void*>& states) override;
  void DeleteIntermediateStates(std::vector<void*>& states) override;
  // Zeroes the carried r and c.
  void ResetIntermediateStates(std::vector<void*> states) override;
  void CopyIntermediateStates(std::vector<void*> from, std::vector<void*> to) override;

  // `in` has vDim() rows and T columns; `out` becomes uDim() x T. A wrong input or state list
  // logs an Error and gives a zero output.
  void forwardProp(const In& in, Out& out, std::vector<void*>& states) const override;

  size_t vDim() const override { return fw_input_weights_.num_rows_; }
  size_t uDim() const override {
    return fw_recurrent_weights_.num_rows_ + bw_recurrent_weights_.num_rows_;
  }
  int32_t getLayerType() const override { return kYnnProjectedBLSTMLayer; }
  void SetWindowSizes(uint64_t window_size, uint64_t window_shift) const override {
    window_size_ = window_size;
    window_shift_ = window_shift;
  }

  // Batch flag, the ten matrices in member order, bidirectional_, cell_dim_, proj_dim_.
  void Serialize(SerializeHelper& out) const override;
  bool Deserialize(SerializeHelper& in) override;

  // Float instance: the body of a Kaldi nnet1 projected BLSTM component (optional <CellDim>
  // and <ClipGradient>, then seven items per direction). False (after logging) when the
  // stream failed or the shapes are inconsistent.
  bool readKaldiLayerNnet1(std::istream& is);

  // The shapes above with C = cell_dim_ >= 1 and P = proj_dim_ >= 1; one Error when not.
  bool CheckShapes(const char* function) const;

  W fw_input_weights_;
  W bw_input_weights_;
  W fw_projection_weights_;
  W bw_projection_weights_;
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
  uint64_t proj_dim_ = 0;

 private:
  void ConvertFrom(const ynnFloatProjectedBLSTMLayer& source);
  size_t StateCount() const { return bidirectional_ ? 11 : 7; }
};

extern template class ynnProjectedBLSTMLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                             ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix,
                                             ynnFloatRuntimeMatrix>;
extern template class ynnProjectedBLSTMLayer<ynnFloat16RuntimeMatrix, ynnFloatRuntimeMatrix,
                                             ynnFloatRuntimeMatrix, ynnFloat16RuntimeMatrix,
                                             ynnFloatRuntimeMatrix>;
extern template class ynnProjectedBLSTMLayer<ynnFloat8RuntimeMatrix, ynnFloatRuntimeMatrix,
                                             ynnFloatRuntimeMatrix, ynnFloat8RuntimeMatrix,
                                             ynnFloatRuntimeMatrix>;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_PROJECT_BLSTM_LAYER_H_
