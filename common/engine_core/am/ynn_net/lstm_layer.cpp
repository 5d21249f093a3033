/*
 * Runs a one-directional LSTM over a block of frames and returns one hidden vector per frame. The
 * input's share of all gate sums is computed in one product for the whole block; the recurrent
 * share is then added frame by frame, because each frame needs the hidden output of the one
 * before. The output matrix doubles as that history, and the cell vector lives only for the call.
 * CheckShapes guards both evaluation and restoring, as the loop indexes the gate blocks by
 * cell_dim_.
 */
#include "common/engine_core/am/ynn_net/lstm_layer.h"

#include <string>

#include "common/engine_core/am/ynn_net/layer_math.h"
#include "common/engine_core/am/ynn_net/recurrent_common.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {

using ynn_layers::LayerError;
using F32 = ynnFloatRuntimeMatrix;

const char kSource[] = "common/engine_core/am/ynn_net/lstm_layer";

}  // namespace

// The input weights fix the gate count, and the other sizes must agree with it: 2048 columns mean
// 512 cells, a 512 x 2048 recurrent matrix and a 2048 x 1 bias. Requiring at least one cell also
// rejects a layer that was never filled.
template <class W, class B, class P, class In, class Out>
bool ynnLSTMLayer<W, B, P, In, Out>::CheckShapes(const char* function) const {
  const uint64_t gates = input_weights_.num_cols_;
  const uint64_t c = gates / 4;
  if (gates % 4 == 0 && c >= 1 && cell_dim_ == c && recurrent_weights_.num_rows_ == c &&
      recurrent_weights_.num_cols_ == gates && bias_.num_rows_ == gates && bias_.num_cols_ == 1) {
    return true;
  }
  using ynn_layers::ShapeOf;
  LayerError(kSource, __LINE__, function,
             ynn_layers::ShapePrefix(kYnnLSTMLayer, this->getMatrixType()) + "cell_dim " +
                 std::to_string(cell_dim_) + ", " +
                 ShapeOf("input", input_weights_.num_rows_, input_weights_.num_cols_) + ", " +
                 ShapeOf("recurrent", recurrent_weights_.num_rows_, recurrent_weights_.num_cols_) +
                 ", " + ShapeOf("bias", bias_.num_rows_, bias_.num_cols_) +
                 ": inconsistent shapes");
  return false;
}

template <class W, class B, class P, class In, class Out>
void ynnLSTMLayer<W, B, P, In, Out>::forwardProp(const In& in, Out& out,
                                                 std::vector<void*>&) const {
  const size_t frames = in.num_cols_;
  out.Resize(uDim(), frames);
  if (frames == 0) return;
  if (!CheckShapes("forwardProp") ||
      !ynn_layers::CheckInput(kSource, kYnnLSTMLayer, this->getMatrixType(), in.num_rows_, vDim(),
                              0, 0)) {
    // The output already has its final shape, so the caller gets zero frames of the expected size.
    out.SetZero();
    return;
  }
  const size_t c = cell_dim_;
  F32 gates(4 * c, frames);
  F32 cell(c, 1);
  // The factor 0 discards the old contents of the new matrix; the recurrent product below uses 1
  // to add to these sums.
  gates.ScalePlusMatTMat(0.0f, input_weights_, in);
  ynn_layers::AddBiasColumns(gates, bias_, frames);
  float* cs = cell.Col(0);
  for (size_t t = 0; t < frames; ++t) {
    ynnFloatRuntimeMatrixView a_view(gates);
    a_view.ColView(t, 1);
    // The first frame has a zero hidden vector before it, so its recurrent term is skipped.
    if (t > 0) {
      ynnFloatRuntimeMatrixView h_prev(out);
      h_prev.ColRowView(t - 1, 1, 0, c);
      a_view.ScalePlusMatTMat(1.0f, recurrent_weights_, h_prev);
    }
    float* a = a_view.Col(0);
    float* h = out.Col(t);
    // Each column holds four blocks of c rows in the order g, i, f, o. With c = 512, cell 3 uses
    // rows 3, 515, 1027 and 1539.
    for (size_t k = 0; k < c; ++k) {
      const float f = YnnHardSigmoid(a[2 * c + k]);
      a[2 * c + k] = f;
      const float i = YnnHardSigmoid(a[c + k]);
      a[c + k] = i;
      const float g = YnnTanh(a[k]);
      a[k] = g;
      // New cell = i * g + f * old cell: i 1, g 0.5, f 0.5 and old cell 2 give 1.5 before
      // clipping. Frame 0 does not read the old value, so the cell needs no zeroing. The clipped
      // value feeds both the output and the next frame.
      cs[k] = YnnClipCell(t > 0 ? std::fma(i, g, cs[k] * f) : i * g);
      const float s = YnnTanh(cs[k]);
      const float o = YnnHardSigmoid(a[3 * c + k]);
      a[3 * c + k] = o;
      h[k] = o * s;
    }
  }
}

template <class W, class B, class P, class In, class Out>
void ynnLSTMLayer<W, B, P, In, Out>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  input_weights_.Serialize(out);
  recurrent_weights_.Serialize(out);
  bias_.Serialize(out);
  out.Serialize(static_cast<unsigned long>(cell_dim_));
  out.Serialize(static_cast<unsigned long>(extra_dim_));
}

template <class W, class B, class P, class In, class Out>
bool ynnLSTMLayer<W, B, P, In, Out>::Deserialize(SerializeHelper& in) {
  unsigned long cells = 0, extra = 0;
  if (!Base::Deserialize(in) || !input_weights_.Deserialize(in) ||
      !recurrent_weights_.Deserialize(in) || !bias_.Deserialize(in) || !in.Deserialize(cells) ||
      !in.Deserialize(extra)) {
    return false;
  }
  // cell_dim_ must be set before CheckShapes, which compares it with the matrices just read.
  cell_dim_ = cells;
  extra_dim_ = extra;
  return CheckShapes("Deserialize");
}

template <class W, class B, class P, class In, class Out>
void ynnLSTMLayer<W, B, P, In, Out>::WriteLayer(FILE*) {
  LayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class W, class B, class P, class In, class Out>
bool ynnLSTMLayer<W, B, P, In, Out>::ReadLayer(FILE*) {
  LayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

template class ynnLSTMLayer<F32, F32, F32, F32, F32>;

}  // namespace quor
