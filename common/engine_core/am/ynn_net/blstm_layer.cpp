/*
 * Evaluates a peephole LSTM over a block of frames, forward and, when bidirectional_ is set,
 * backward in time, and also converts, checks, saves and loads its weights. The forward result
 * fills the first cell_dim_ rows of the output and the backward result the next cell_dim_ rows.
 * What must survive between calls lives in the caller's state list: slots 0 to 2 are forward work
 * space, 3 and 4 carry the forward output and cell into the next window, 5 to 7 serve the backward
 * pass. Each loader runs CheckShapes before it reports success, and forwardProp repeats it.
 */
#include "common/engine_core/am/ynn_net/blstm_layer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/engine_core/am/ynn_kaldi_utility.h"
#include "common/engine_core/am/ynn_net/layer_file.h"
#include "common/engine_core/am/ynn_net/recurrent_common.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {

using ynn_layers::LayerError;

const char kSource[] = "common/engine_core/am/ynn_net/blstm_layer";

using F32 = ynnFloatRuntimeMatrix;
using F16 = ynnFloat16RuntimeMatrix;

// The cast is unchecked, so callers compare the list size with StateCount before they index it.
F32* Slot(const std::vector<void*>& states, size_t i) { return static_cast<F32*>(states[i]); }

bool SameShape(const ynnRuntimeMatrixBase<float>& a, uint64_t rows, uint64_t cols) {
  return a.num_rows_ == rows && a.num_cols_ == cols;
}

template <class M>
bool IsEmpty(const M& m) {
  return m.num_rows_ == 0 && m.num_cols_ == 0;
}

// The optional training header: <LearnRateCoef> f [<ClipGradient> f], <ClipGradient> f, and
// <CellDim> n, in any order; the values are not used.
void ReadTrainingHeader(std::istream& is) {
  // Peeking leaves the first byte of the weight matrix unread, so the header may be missing
  // altogether. The values are read only to move the stream past them.
  while (is.peek() == '<') {
    std::string token;
    kaldi::utility::ReadToken(is, true, &token);
    if (token == "<LearnRateCoef>" || token == "<ClipGradient>") {
      float ignored = 0.0f;
      kaldi::ReadBasicType(is, true, &ignored);
    } else if (token == "<CellDim>") {
      int ignored = 0;
      kaldi::ReadBasicType(is, true, &ignored);
    } else {
      LayerError(kSource, __LINE__, "readKaldiLayerNnet1",
                 "expect <LearnRateCoef> or <ClipGradient> here");
      break;
    }
  }
}

}  // namespace

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::ConvertFrom(const ynnFloatBLSTMLayer& source) {
  // Only the matrices multiplied with the input or the previous output are quantised; bias and
  // peepholes stay float.
  this->batch_flag_ = source.batch_flag_;
  bidirectional_ = source.bidirectional_;
  latency_control_ = source.latency_control_;
  cell_dim_ = source.cell_dim_;
  window_size_ = source.window_size_;
  window_shift_ = source.window_shift_;
  ynn_layers::ConvertWeights(fw_input_weights_, source.fw_input_weights_, 0);
  ynn_layers::ConvertWeights(fw_recurrent_weights_, source.fw_recurrent_weights_, 0);
  fw_bias_ = source.fw_bias_;
  fw_peephole_ = source.fw_peephole_;
  // A forward-only source leaves the backward members of this layer untouched, so the target
  // should be a fresh layer: CheckShapes demands that they are empty.
  if (source.bidirectional_) {
    ynn_layers::ConvertWeights(bw_input_weights_, source.bw_input_weights_, 0);
    ynn_layers::ConvertWeights(bw_recurrent_weights_, source.bw_recurrent_weights_, 0);
    bw_bias_ = source.bw_bias_;
    bw_peephole_ = source.bw_peephole_;
  }
}

template <class W, class B, class P, class In, class Out>
bool ynnBLSTMLayer<W, B, P, In, Out>::CheckShapes(const char* function) const {
  // Each cell has four columns in the weights, so the other shapes follow from the column count.
  // 2048 columns mean 512 cells, a 2048 x 1 bias, a 512 x 3 peephole matrix and 512 x 2048
  // recurrent weights. Requiring c >= 1 rejects a layer without weights, since 0 is also divisible
  // by 4.
  const uint64_t gates = fw_input_weights_.num_cols_;
  const uint64_t c = gates / 4;
  bool ok = gates % 4 == 0 && c >= 1 && cell_dim_ == c && SameShape(fw_bias_, gates, 1) &&
            SameShape(fw_peephole_, c, 3) && fw_recurrent_weights_.num_rows_ == c &&
            fw_recurrent_weights_.num_cols_ == gates;
  if (bidirectional_) {
    ok = ok && bw_input_weights_.num_rows_ == fw_input_weights_.num_rows_ &&
         bw_input_weights_.num_cols_ == gates && bw_recurrent_weights_.num_rows_ == c &&
         bw_recurrent_weights_.num_cols_ == gates && SameShape(bw_bias_, gates, 1) &&
         SameShape(bw_peephole_, c, 3);
  } else {
    ok = ok && IsEmpty(bw_input_weights_) && IsEmpty(bw_recurrent_weights_) && IsEmpty(bw_bias_) &&
         IsEmpty(bw_peephole_);
  }
  if (ok) return true;
  using ynn_layers::ShapeOf;
  LayerError(
      kSource, __LINE__, function,
      ynn_layers::ShapePrefix(kYnnBLSTMLayer, this->getMatrixType()) + "cell_dim " +
          std::to_string(cell_dim_) + (bidirectional_ ? ", bidirectional" : ", forward") + ", " +
          ShapeOf("forward input", fw_input_weights_.num_rows_, fw_input_weights_.num_cols_) +
          ", " +
          ShapeOf("recurrent", fw_recurrent_weights_.num_rows_, fw_recurrent_weights_.num_cols_) +
          ", " + ShapeOf("bias", fw_bias_.num_rows_, fw_bias_.num_cols_) + ", " +
          ShapeOf("peephole", fw_peephole_.num_rows_, fw_peephole_.num_cols_) + ", " +
          ShapeOf("backward input", bw_input_weights_.num_rows_, bw_input_weights_.num_cols_) +
          ", " +
          ShapeOf("backward recurrent", bw_recurrent_weights_.num_rows_,
                  bw_recurrent_weights_.num_cols_) +
          ", " + ShapeOf("backward bias", bw_bias_.num_rows_, bw_bias_.num_cols_) + ", " +
          ShapeOf("backward peephole", bw_peephole_.num_rows_, bw_peephole_.num_cols_) +
          ": inconsistent shapes");
  return false;
}

// ---- states ----------------------------------------------------------------------------------

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::InitIntermediateStates(std::vector<void*>& states) {
  ynn_layers::BlstmInitStates(states, StateCount());
}

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::DeleteIntermediateStates(std::vector<void*>& states) {
  ynn_layers::BlstmDeleteStates(states);
}

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::ResetIntermediateStates(std::vector<void*> states) {
  if (states.size() != StateCount()) return;
  // Only the carried output and cell matter to a later call; forwardProp rebuilds the other slots
  // it uses. The list comes by value, but its pointers reach the caller's matrices.
  for (size_t i : {3, 4}) Slot(states, i)->SetZero();
}

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::CopyIntermediateStates(std::vector<void*> from,
                                                             std::vector<void*> to) {
  if (from.size() != StateCount() || to.size() != StateCount()) return;
  // Matrices are assigned, not pointers, so each list keeps its own. The bound leaves out the last
  // slot.
  for (size_t i = 0; i + 1 < from.size(); ++i) *Slot(to, i) = *Slot(from, i);
}

// ---- evaluation ------------------------------------------------------------------------------

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::forwardProp(const In& in, Out& out,
                                                  std::vector<void*>& states) const {
  const size_t frames = in.num_cols_;
  const size_t c = cell_dim_;
  // Sizing comes before the checks, so a refused call still hands back a matrix of the expected
  // shape, filled with zeros.
  out.Resize(uDim(), frames);
  if (frames == 0) return;
  if (!CheckShapes("forwardProp") ||
      !ynn_layers::CheckInput(kSource, kYnnBLSTMLayer, this->getMatrixType(), in.num_rows_, vDim(),
                              states.size(), StateCount())) {
    out.SetZero();
    return;
  }
  const size_t gates = 4 * c;
  // The 8-bit instance always runs the forward direction over the whole block.
  const bool lc = latency_control_ && !std::is_same<W, ynnFloat8RuntimeMatrix>::value;
  // tf is the number of forward frames. Under latency control with 40 frames and a shift of 30 it
  // is 30, since the next window computes the rest; with a shift of 50 it is 40.
  const size_t tf = lc ? static_cast<size_t>(std::min<uint64_t>(window_shift_, frames)) : frames;

  F32& fw_gates = *Slot(states, 0);
  F32& cell = *Slot(states, 1);
  F32& tanh_cell = *Slot(states, 2);
  F32& carried_h = *Slot(states, 3);
  F32& carried_c = *Slot(states, 4);
  fw_gates.Resize(gates, frames);
  cell.Resize(c, 1);
  tanh_cell.Resize(c, 1);
  carried_h.Resize(c, 1);
  carried_c.Resize(c, 1);
  W scratch;  // the per-frame quantised recurrent input, for this call only

  // Forward direction.
  fw_gates.SetZero();
  // The input part of the gates does not depend on earlier outputs, so it is computed for all
  // forward frames at once; only the recurrent and peephole parts have to go frame by frame.
  ynn_layers::AddColumnsProduct(fw_gates, 0, fw_input_weights_, in, 0, tf);
  ynn_layers::AddBiasColumns(fw_gates, fw_bias_, tf);
  for (size_t t = 0; t < tf; ++t) {
    ynnFloatRuntimeMatrixView a(fw_gates);
    a.ColView(t, 1);
    // The previous output is read back from out itself. At t 0 the view is left unnarrowed and
    // unused, and carried_h takes its place.
    ynnFloatRuntimeMatrixView h_prev(out);
    if (t > 0) h_prev.ColRowView(t - 1, 1, 0, c);
    ynn_layers::AddQuantisedColumnProduct(
        a, fw_recurrent_weights_, t > 0 ? static_cast<const F32&>(h_prev) : carried_h, &scratch);
    // From t 1 on, cell is both the previous and the new cell passed to PeepholeCellStep, so that
    // function must work with both pointers being equal.
    const float* c_prev = t > 0 ? cell.Col(0) : carried_c.Col(0);
    ynn_layers::PeepholeCellStep(a.Col(0), fw_peephole_, c_prev, cell.Col(0), tanh_cell.Col(0), c);
    float* h = out.Col(t);
    // The output gate is the last quarter of the gate column: rows 1536 to 2047 for 512 cells.
    const float* o = a.Col(0) + 3 * c;
    for (size_t k = 0; k < c; ++k) h[k] = o[k] * tanh_cell(k, 0);
    // The next window starts window_shift_ frames later, so its past ends at this frame. With a
    // shift of 30 the copy is taken at t 29, even when the loop runs on to 39. A window shorter
    // than the shift does not get here, and the carried values stay as they were.
    if (t + 1 == window_shift_) {
      std::memcpy(carried_h.Col(0), h, c * sizeof(float));
      std::memcpy(carried_c.Col(0), cell.Col(0), c * sizeof(float));
    }
  }
  // Look-ahead columns the forward direction skipped hold zeros, not stale values.
  for (size_t t = tf; t < frames; ++t) std::memset(out.Col(t), 0, c * sizeof(float));

  if (!bidirectional_) return;
  F32& bw_gates = *Slot(states, 5);
  F32& bw_cell = *Slot(states, 6);
  F32& bw_tanh = *Slot(states, 7);
  bw_gates.Resize(gates, frames);
  bw_cell.Resize(c, 1);
  bw_tanh.Resize(c, 1);
  bw_gates.SetZero();
  // The backward pass covers all frames even under latency control, because the look-ahead frames
  // are its only source of future context.
  ynn_layers::AddColumnsProduct(bw_gates, 0, bw_input_weights_, in, 0, frames);
  ynn_layers::AddBiasColumns(bw_gates, bw_bias_, frames);
  // Testing before decrementing lets the unsigned index run down to 0 without wrapping: 3 frames
  // give 2, 1, 0.
  for (size_t t = frames; t-- > 0;) {
    const bool first = t + 1 == frames;
    ynnFloatRuntimeMatrixView a(bw_gates);
    a.ColView(t, 1);
    // The last frame has no successor, and nothing is carried backward between calls, so its
    // recurrent term is left out.
    if (!first) {
      ynnFloatRuntimeMatrixView h_next(out);
      h_next.ColRowView(t + 1, 1, c, c);
      ynn_layers::AddQuantisedColumnProduct(a, bw_recurrent_weights_, h_next, &scratch);
    }
    // bw_cell may still hold the cell from the previous call, so null is passed for the first step
    // instead.
    ynn_layers::PeepholeCellStep(a.Col(0), bw_peephole_, first ? nullptr : bw_cell.Col(0),
                                 bw_cell.Col(0), bw_tanh.Col(0), c);
    float* h = out.Col(t) + c;
    const float* o = a.Col(0) + 3 * c;
    for (size_t k = 0; k < c; ++k) h[k] = o[k] * bw_tanh(k, 0);
  }
}

// ---- binary form -----------------------------------------------------------------------------

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  // Forward-only layers write their empty backward matrices too, which keeps one record layout for
  // both kinds. Window size, window shift and latency control are not written.
  fw_input_weights_.Serialize(out);
  bw_input_weights_.Serialize(out);
  fw_recurrent_weights_.Serialize(out);
  bw_recurrent_weights_.Serialize(out);
  fw_bias_.Serialize(out);
  bw_bias_.Serialize(out);
  fw_peephole_.Serialize(out);
  bw_peephole_.Serialize(out);
  out.Serialize(bidirectional_);
  out.Serialize(static_cast<unsigned long>(cell_dim_));
}

template <class W, class B, class P, class In, class Out>
bool ynnBLSTMLayer<W, B, P, In, Out>::Deserialize(SerializeHelper& in) {
  unsigned long cells = 0;
  // The order must match Serialize. The chain stops at the first failed read with some members
  // already replaced, so a layer that returns false should be discarded, as ynnNet::Deserialize
  // does.
  const bool ok = Base::Deserialize(in) && fw_input_weights_.Deserialize(in) &&
                  bw_input_weights_.Deserialize(in) && fw_recurrent_weights_.Deserialize(in) &&
                  bw_recurrent_weights_.Deserialize(in) && fw_bias_.Deserialize(in) &&
                  bw_bias_.Deserialize(in) && fw_peephole_.Deserialize(in) &&
                  bw_peephole_.Deserialize(in) && in.Deserialize(bidirectional_) &&
                  in.Deserialize(cells);
  if (!ok) return false;
  cell_dim_ = cells;
  return CheckShapes("Deserialize");
}

// ---- Kaldi nnet1 -----------------------------------------------------------------------------

template <class W, class B, class P, class In, class Out>
bool ynnBLSTMLayer<W, B, P, In, Out>::readKaldiLayerNnet1(std::istream& is) {
  if constexpr (!std::is_same<W, F32>::value) {
    (void)is;
    LayerError(kSource, __LINE__, "readKaldiLayerNnet1", "unsupported layer type");
    return false;
  } else {
    using ynn_layers::ReadKaldiMatrixItem;
    using ynn_layers::ReadKaldiPeepholeItem;
    using ynn_layers::ReadKaldiVectorItem;
    const char* f = "readKaldiLayerNnet1";
    ReadTrainingHeader(is);
    bool ok = ReadKaldiMatrixItem(is, &fw_input_weights_, kSource, f,
                                  "read forward weights applied to the input error");
    // The division may drop a remainder, and CheckShapes then refuses the layer: 2050 columns give
    // 512 cells, but 2050 is not divisible by 4.
    cell_dim_ = fw_input_weights_.num_cols_ / 4;
    // Each read stands to the left of the earlier result, so later items are still read after one
    // has failed and the stream keeps moving.
    ok = ReadKaldiMatrixItem(is, &fw_recurrent_weights_, kSource, f,
                             "read forward weights applied to the recurrent output error") &&
         ok;
    ok = ReadKaldiVectorItem(is, &fw_bias_, kSource, f, "read forward bias error") && ok;
    ok = ReadKaldiPeepholeItem(is, &fw_peephole_, 0, kSource, f,
                               "read forward peephole weights pi error") &&
         ok;
    ok = ReadKaldiPeepholeItem(is, &fw_peephole_, 1, kSource, f,
                               "read forward peephole weights pf error") &&
         ok;
    ok = ReadKaldiPeepholeItem(is, &fw_peephole_, 2, kSource, f,
                               "read forward peephole weights po error") &&
         ok;
    // Nothing read here sets bidirectional_, so it has to be right before the call.
    if (bidirectional_) {
      ok = ReadKaldiMatrixItem(is, &bw_input_weights_, kSource, f,
                               "read backward weights applied to the input error") &&
           ok;
      ok = ReadKaldiMatrixItem(is, &bw_recurrent_weights_, kSource, f,
                               "read backward weights applied to the recurrent output error") &&
           ok;
      ok = ReadKaldiVectorItem(is, &bw_bias_, kSource, f, "read backward bias error") && ok;
      ok = ReadKaldiPeepholeItem(is, &bw_peephole_, 0, kSource, f,
                                 "read backward peephole weights pi error") &&
           ok;
      ok = ReadKaldiPeepholeItem(is, &bw_peephole_, 1, kSource, f,
                                 "read backward peephole weights pf error") &&
           ok;
      ok = ReadKaldiPeepholeItem(is, &bw_peephole_, 2, kSource, f,
                                 "read backward peephole weights po error") &&
           ok;
    }
    // CheckShapes stands first so that a shape mismatch is logged even when an item failed.
    return CheckShapes(f) && ok;
  }
}

// ---- file form -------------------------------------------------------------------------------

template <class W, class B, class P, class In, class Out>
void ynnBLSTMLayer<W, B, P, In, Out>::WriteLayer(FILE* file) {
  if constexpr (std::is_same<W, F16>::value) {
    if (file == nullptr) {
      LayerError(kSource, __LINE__, "WriteLayer", "NULL Pointer\n");
      return;
    }
    // Range and scale go ahead of the weight codes. ReadLayer starts at the batch flag, so the
    // marker must be consumed before it is called.
    bool ok =
        WriteLayerMarker(file, 6) && WriteI32(file, this->batch_flag_ ? 1 : 0) &&
        WriteI32(file, static_cast<int32_t>(cell_dim_)) &&
        WriteF32(file, fw_input_weights_.range_) && WriteF32(file, fw_input_weights_.scale_) &&
        WriteF32(file, fw_recurrent_weights_.range_) &&
        WriteF32(file, fw_recurrent_weights_.scale_) && WriteShortMatrix(file, fw_input_weights_) &&
        WriteShortMatrix(file, fw_recurrent_weights_) && WriteFloatMatrix(file, fw_bias_) &&
        WriteFloatMatrix(file, fw_peephole_) && WriteI32(file, bidirectional_ ? 1 : 0);
    if (ok && bidirectional_) {
      ok = WriteF32(file, bw_input_weights_.range_) && WriteF32(file, bw_input_weights_.scale_) &&
           WriteF32(file, bw_recurrent_weights_.range_) &&
           WriteF32(file, bw_recurrent_weights_.scale_) &&
           WriteShortMatrix(file, bw_input_weights_) &&
           WriteShortMatrix(file, bw_recurrent_weights_) && WriteFloatMatrix(file, bw_bias_) &&
           WriteFloatMatrix(file, bw_peephole_);
    }
    if (!ok) LayerError(kSource, __LINE__, "WriteLayer", "write failed");
  } else {
    (void)file;
    LayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
  }
}

template <class W, class B, class P, class In, class Out>
bool ynnBLSTMLayer<W, B, P, In, Out>::ReadLayer(FILE* file) {
  if constexpr (std::is_same<W, F16>::value) {
    if (file == nullptr) {
      LayerError(kSource, __LINE__, "ReadLayer", "NULL Pointer\n");
      return false;
    }
    ynnLayerFileReader reader(file);
    // Everything goes into a separate layer first, so a failed read or check leaves this one
    // unchanged.
    ynnBLSTMLayer read;
    int32_t flag = 0, cells = 0, bidirectional = 0;
    // q holds range and scale pairs in file order: forward input, forward recurrent, then the
    // backward two. They wait here until the matrices that follow them in the file have been read.
    float q[8] = {};
    // A negative cell count is refused here, before the cast to unsigned below could turn it into
    // a huge one.
    bool ok = reader.ReadI32(&flag) && reader.ReadI32(&cells) && cells >= 0 &&
              reader.ReadF32(&q[0]) && reader.ReadF32(&q[1]) && reader.ReadF32(&q[2]) &&
              reader.ReadF32(&q[3]) && reader.ReadMatrix<F16, short>(&read.fw_input_weights_) &&
              reader.ReadMatrix<F16, short>(&read.fw_recurrent_weights_) &&
              reader.ReadMatrix<F32, float>(&read.fw_bias_) &&
              reader.ReadMatrix<F32, float>(&read.fw_peephole_) && reader.ReadI32(&bidirectional);
    read.bidirectional_ = bidirectional == 1;
    if (ok && read.bidirectional_) {
      ok = reader.ReadF32(&q[4]) && reader.ReadF32(&q[5]) && reader.ReadF32(&q[6]) &&
           reader.ReadF32(&q[7]) && reader.ReadMatrix<F16, short>(&read.bw_input_weights_) &&
           reader.ReadMatrix<F16, short>(&read.bw_recurrent_weights_) &&
           reader.ReadMatrix<F32, float>(&read.bw_bias_) &&
           reader.ReadMatrix<F32, float>(&read.bw_peephole_);
    }
    if (!ok) {
      LayerError(kSource, __LINE__, "ReadLayer", "layer file truncated or malformed");
      return false;
    }
    read.batch_flag_ = flag == 1;
    read.cell_dim_ = static_cast<uint64_t>(cells);
    read.fw_input_weights_.range_ = q[0];
    read.fw_input_weights_.scale_ = q[1];
    read.fw_recurrent_weights_.range_ = q[2];
    read.fw_recurrent_weights_.scale_ = q[3];
    if (read.bidirectional_) {
      read.bw_input_weights_.range_ = q[4];
      read.bw_input_weights_.scale_ = q[5];
      read.bw_recurrent_weights_.range_ = q[6];
      read.bw_recurrent_weights_.scale_ = q[7];
    }
    if (!read.CheckShapes("ReadLayer")) return false;
    // These settings are not in the file. They are taken over from this layer, or the assignment
    // below would reset what was set for evaluation.
    read.window_size_ = window_size_;
    read.window_shift_ = window_shift_;
    read.latency_control_ = latency_control_;
    read.right_context_after_ = this->right_context_after_;
    *this = read;
    return true;
  } else {
    (void)file;
    LayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
    return false;
  }
}

// Weight and input types change together; bias, peepholes and output stay float in all three
// instances. The template bodies live here, so another combination needs its own line.
template class ynnBLSTMLayer<F32, F32, F32, F32, F32>;
template class ynnBLSTMLayer<F16, F32, F32, F16, F32>;
template class ynnBLSTMLayer<ynnFloat8RuntimeMatrix, F32, F32, ynnFloat8RuntimeMatrix, F32>;

}  // namespace quor
