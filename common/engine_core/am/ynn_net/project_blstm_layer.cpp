/*
 * Runs a projected LSTM over a block of frames, forward and optionally backward, with both
 * directions writing separate row ranges of one output. The output matrix doubles as recurrent
 * memory: each frame reads the projection its neighbour has just written there. Only the forward
 * direction keeps r and c between calls, in slots 4 and 5 of a state list that
 * InitIntermediateStates must build first. Weights come from a Kaldi stream, a serialised record
 * or a float layer, and CheckShapes ties their sizes together after the first two and before each
 * non-empty forward pass.
 */
#include "common/engine_core/am/ynn_net/project_blstm_layer.h"

#include <cstring>
#include <string>

#include "common/engine_core/am/ynn_kaldi_utility.h"
#include "common/engine_core/am/ynn_net/recurrent_common.h"
#include "common/engine_core/kaldi/io_funcs.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {

using ynn_layers::LayerError;

const char kSource[] = "common/engine_core/am/ynn_net/project_blstm_layer";

using F32 = ynnFloatRuntimeMatrix;

// There is no bounds or type check here, so callers compare the list size with StateCount() first
// and ask only for slots that hold float matrices.
F32* Slot(const std::vector<void*>& states, size_t i) { return static_cast<F32*>(states[i]); }

template <class M>
bool Shaped(const M& m, uint64_t rows, uint64_t cols) {
  return m.num_rows_ == rows && m.num_cols_ == cols;
}

// Both dimensions must be 0; a 0 x n matrix does not count as empty.
template <class M>
bool IsEmpty(const M& m) {
  return m.num_rows_ == 0 && m.num_cols_ == 0;
}

// Optional <CellDim> n and <ClipGradient> f (also <LearnRateCoef> f); the values are unused.
void ReadOptions(std::istream& is) {
  // peek() leaves the character in the stream, so the loop ends without consuming anything of the
  // first weight item when that does not start with '<'.
  while (is.peek() == '<') {
    std::string token;
    kaldi::utility::ReadToken(is, true, &token);
    if (token == "<CellDim>") {
      int ignored = 0;
      kaldi::ReadBasicType(is, true, &ignored);
    } else if (token == "<ClipGradient>" || token == "<LearnRateCoef>") {
      float ignored = 0.0f;
      kaldi::ReadBasicType(is, true, &ignored);
    } else {
      LayerError(kSource, __LINE__, "readKaldiLayerNnet1",
                 "expect <CellDim> or <ClipGradient> here, got " + kaldi::TokenToString(token));
      break;
    }
  }
}

}  // namespace

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::ConvertFrom(
    const ynnFloatProjectedBLSTMLayer& source) {
  this->batch_flag_ = source.batch_flag_;
  ynn_layers::ConvertWeights(fw_input_weights_, source.fw_input_weights_, 0);
  ynn_layers::ConvertWeights(fw_recurrent_weights_, source.fw_recurrent_weights_, 0);
  ynn_layers::ConvertWeights(fw_projection_weights_, source.fw_projection_weights_, 0);
  fw_bias_ = source.fw_bias_;
  fw_peephole_ = source.fw_peephole_;
  bidirectional_ = source.bidirectional_;
  // For a unidirectional source the backward matrices of the new layer stay empty, which is what
  // CheckShapes demands in that case.
  if (bidirectional_) {
    ynn_layers::ConvertWeights(bw_input_weights_, source.bw_input_weights_, 0);
    ynn_layers::ConvertWeights(bw_recurrent_weights_, source.bw_recurrent_weights_, 0);
    ynn_layers::ConvertWeights(bw_projection_weights_, source.bw_projection_weights_, 0);
    bw_bias_ = source.bw_bias_;
    bw_peephole_ = source.bw_peephole_;
  }
  cell_dim_ = source.cell_dim_;
  window_size_ = source.window_size_;
  window_shift_ = source.window_shift_;
  proj_dim_ = source.proj_dim_;
}

template <class W, class B, class P, class In, class Out>
bool ynnProjectedBLSTMLayer<W, B, P, In, Out>::CheckShapes(const char* function) const {
  // All expected sizes derive from the forward input weights and proj_dim_. For input weights of
  // 40 x 2048 and P = 200, C is 512, so the projection must be 512 x 200, the recurrent weights
  // 200 x 2048, the bias 2048 x 1 and the peepholes 512 x 3. c >= 1 is needed because zero columns
  // also pass the test for a multiple of 4.
  const uint64_t gates = fw_input_weights_.num_cols_;
  const uint64_t c = gates / 4;
  const uint64_t p = proj_dim_;
  const uint64_t in_dim = fw_input_weights_.num_rows_;
  bool ok = gates % 4 == 0 && c >= 1 && p >= 1 && cell_dim_ == c &&
            Shaped(fw_projection_weights_, c, p) && Shaped(fw_recurrent_weights_, p, gates) &&
            Shaped(fw_bias_, gates, 1) && Shaped(fw_peephole_, c, 3);
  if (bidirectional_) {
    ok = ok && Shaped(bw_input_weights_, in_dim, gates) && Shaped(bw_projection_weights_, c, p) &&
         Shaped(bw_recurrent_weights_, p, gates) && Shaped(bw_bias_, gates, 1) &&
         Shaped(bw_peephole_, c, 3);
  } else {
    // uDim() adds the rows of the backward recurrent weights regardless of bidirectional_, so
    // leftover backward matrices would widen the output with rows that no direction fills.
    ok = ok && IsEmpty(bw_input_weights_) && IsEmpty(bw_projection_weights_) &&
         IsEmpty(bw_recurrent_weights_) && IsEmpty(bw_bias_) && IsEmpty(bw_peephole_);
  }
  if (ok) return true;
  using ynn_layers::ShapeOf;
  LayerError(
      kSource, __LINE__, function,
      ynn_layers::ShapePrefix(kYnnProjectedBLSTMLayer, this->getMatrixType()) + "cell_dim " +
          std::to_string(cell_dim_) + ", proj_dim " + std::to_string(proj_dim_) +
          (bidirectional_ ? ", bidirectional, " : ", forward, ") + ShapeOf("input", in_dim, gates) +
          ", " +
          ShapeOf("projection", fw_projection_weights_.num_rows_,
                  fw_projection_weights_.num_cols_) +
          ", " +
          ShapeOf("recurrent", fw_recurrent_weights_.num_rows_, fw_recurrent_weights_.num_cols_) +
          ", " + ShapeOf("bias", fw_bias_.num_rows_, fw_bias_.num_cols_) + ", " +
          ShapeOf("peephole", fw_peephole_.num_rows_, fw_peephole_.num_cols_) + ", " +
          ShapeOf("backward input", bw_input_weights_.num_rows_, bw_input_weights_.num_cols_) +
          ", " +
          ShapeOf("backward projection", bw_projection_weights_.num_rows_,
                  bw_projection_weights_.num_cols_) +
          ", " +
          ShapeOf("backward recurrent", bw_recurrent_weights_.num_rows_,
                  bw_recurrent_weights_.num_cols_) +
          ", " + ShapeOf("backward bias", bw_bias_.num_rows_, bw_bias_.num_cols_) + ", " +
          ShapeOf("backward peephole", bw_peephole_.num_rows_, bw_peephole_.num_cols_) +
          ": inconsistent shapes");
  return false;
}

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::InitIntermediateStates(std::vector<void*>& states) {
  // The slot count depends on bidirectional_, so a list built under one setting is rejected by the
  // size checks under the other.
  ynn_layers::BlstmInitStates(states, StateCount());
}

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::DeleteIntermediateStates(
    std::vector<void*>& states) {
  ynn_layers::BlstmDeleteStates(states);
}

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::ResetIntermediateStates(std::vector<void*> states) {
  if (states.size() != StateCount()) return;
  // The list is passed by value but holds pointers, so the caller's matrices are the ones cleared.
  // The other working slots need no reset, since the forward pass rewrites them in every block.
  for (size_t i : {4, 5}) Slot(states, i)->SetZero();
}

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::CopyIntermediateStates(std::vector<void*> from,
                                                                      std::vector<void*> to) {
  if (from.size() != StateCount() || to.size() != StateCount()) return;
  // The matrices are assigned rather than the pointers, so each list keeps its own objects. The
  // bound leaves out the last slot, the output-frame ring, which is not a float matrix: 10 of 11
  // slots are copied when bidirectional, 6 of 7 otherwise.
  for (size_t i = 0; i + 1 < from.size(); ++i) *Slot(to, i) = *Slot(from, i);
}

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::forwardProp(const In& in, Out& out,
                                                           std::vector<void*>& states) const {
  const size_t frames = in.num_cols_;
  out.Resize(uDim(), frames);
  // An empty block returns before the states are touched, so the carried r and c survive it.
  if (frames == 0) return;
  // The zeros serve twice: they are the result when a check below fails, and they are the start
  // value to which each frame's projection is added.
  out.SetZero();
  if (!CheckShapes("forwardProp") ||
      !ynn_layers::CheckInput(kSource, kYnnProjectedBLSTMLayer, this->getMatrixType(), in.num_rows_,
                              vDim(), states.size(), StateCount())) {
    return;
  }
  const size_t c = cell_dim_;
  const size_t p = proj_dim_;
  const size_t gates = 4 * c;
  W scratch;  // quantised recurrent input and cell output, for this call only

  // One direction: `base` is the first state slot, `row0` the first output row, `forward`
  // whether it walks forward (carrying its state) or backward (restarting at the end).
  auto run = [&](const W& input_w, const W& recurrent_w, const W& projection_w, const B& bias,
                 const P& peephole, size_t base, size_t row0, bool forward) {
    F32& gate_buf = *Slot(states, base);
    F32& cell = *Slot(states, base + 1);
    F32& tanh_cell = *Slot(states, base + 2);
    F32& m = *Slot(states, base + 3);
    gate_buf.Resize(gates, frames);
    cell.Resize(c, 1);
    tanh_cell.Resize(c, 1);
    m.Resize(c, 1);
    F32* carried_r = forward ? Slot(states, 4) : nullptr;
    F32* carried_c = forward ? Slot(states, 5) : nullptr;
    if (forward) {
      // The carried slots are sized but not cleared here. Step 0 reads them as the previous call's
      // r and c, so carrying relies on Resize keeping the contents when the size is unchanged.
      carried_r->Resize(p, 1);
      carried_c->Resize(c, 1);
    }
    gate_buf.SetZero();
    // The input and bias terms do not depend on earlier frames, so they are computed for the whole
    // block at once; only the recurrent term has to be added frame by frame below.
    ynn_layers::AddColumnsProduct(gate_buf, 0, input_w, in, 0, frames);
    ynn_layers::AddBiasColumns(gate_buf, bias, frames);
    m.SetZero();
    for (size_t step = 0; step < frames; ++step) {
      // With 5 frames the backward direction visits t = 4, 3, 2, 1, 0.
      const size_t t = forward ? step : frames - 1 - step;
      const bool first = step == 0;
      ynnFloatRuntimeMatrixView a(gate_buf);
      a.ColView(t, 1);
      // From the second step on, the previous and the new cell share this one buffer, so the cell
      // is updated in place and holds only the latest frame.
      const float* c_prev = cell.Col(0);
      if (forward && first) {
        // The first forward frame has no left neighbour in this block and takes r and c from the
        // carried slots instead.
        ynn_layers::AddQuantisedColumnProduct(a, recurrent_w, *carried_r, &scratch);
        c_prev = carried_c->Col(0);
      } else if (!first) {
        ynnFloatRuntimeMatrixView r_prev(out);
        // Selects this direction's P rows of the neighbouring output column. With P = 200 the
        // backward direction reads rows 200 to 399 of column t + 1, which the preceding step has
        // completed.
        r_prev.ColRowView(forward ? t - 1 : t + 1, 1, row0, p);
        ynn_layers::AddQuantisedColumnProduct(a, recurrent_w, r_prev, &scratch);
      } else {
        // No recurrent product is added either, which amounts to a previous r of zero.
        c_prev = nullptr;  // the backward direction's first frame
      }
      ynn_layers::PeepholeCellStep(a.Col(0), peephole, c_prev, cell.Col(0), tanh_cell.Col(0), c);
      // A gate column holds four stretches of C values, and the output gate is the last one. It is
      // read after the cell step, which works on the same column.
      const float* o = a.Col(0) + 3 * c;
      for (size_t k = 0; k < c; ++k) m(k, 0) = tanh_cell(k, 0) * o[k];
      ynnFloatRuntimeMatrixView r(out);
      r.ColRowView(t, 1, row0, p);
      // Column t of the output is still zero in these rows, so adding the product leaves exactly
      // the projection of m, ready for the next step to read.
      ynn_layers::AddQuantisedColumnProduct(r, projection_w, m, &scratch);
      // With 40 frames and a shift of 30, r and c are saved after t = 29, so a next block that
      // starts at frame 30 continues from there, and frames 30 to 39 leave no trace in the carried
      // state. The save must happen inside the loop because the next step overwrites cell. It
      // cannot disturb this block, which reads the carried slots only at step 0. If the shift is 0
      // or larger than the block, nothing is saved and the old state stays.
      if (forward && t + 1 == window_shift_) {
        std::memcpy(carried_r->Col(0), out.Col(t) + row0, p * sizeof(float));
        std::memcpy(carried_c->Col(0), cell.Col(0), c * sizeof(float));
      }
    }
  };
  run(fw_input_weights_, fw_recurrent_weights_, fw_projection_weights_, fw_bias_, fw_peephole_, 0,
      0, true);
  if (bidirectional_) {
    // The working slots start at 6 because 4 and 5 hold the carried state, and the rows start at
    // P, below the forward output. The directions share only scratch.
    run(bw_input_weights_, bw_recurrent_weights_, bw_projection_weights_, bw_bias_, bw_peephole_, 6,
        p, false);
  }
}

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::Serialize(SerializeHelper& out) const {
  // Forward and backward matrices alternate, and a unidirectional layer still writes its empty
  // backward ones, so the layout is the same in both cases. The window values are not stored; they
  // have to be set again through SetWindowSizes after loading.
  Base::Serialize(out);
  fw_input_weights_.Serialize(out);
  bw_input_weights_.Serialize(out);
  fw_projection_weights_.Serialize(out);
  bw_projection_weights_.Serialize(out);
  fw_recurrent_weights_.Serialize(out);
  bw_recurrent_weights_.Serialize(out);
  fw_bias_.Serialize(out);
  bw_bias_.Serialize(out);
  fw_peephole_.Serialize(out);
  bw_peephole_.Serialize(out);
  out.Serialize(bidirectional_);
  out.Serialize(static_cast<unsigned long>(cell_dim_));
  out.Serialize(static_cast<unsigned long>(proj_dim_));
}

template <class W, class B, class P, class In, class Out>
bool ynnProjectedBLSTMLayer<W, B, P, In, Out>::Deserialize(SerializeHelper& in) {
  unsigned long cells = 0, proj = 0;
  const bool ok = Base::Deserialize(in) && fw_input_weights_.Deserialize(in) &&
                  bw_input_weights_.Deserialize(in) && fw_projection_weights_.Deserialize(in) &&
                  bw_projection_weights_.Deserialize(in) && fw_recurrent_weights_.Deserialize(in) &&
                  bw_recurrent_weights_.Deserialize(in) && fw_bias_.Deserialize(in) &&
                  bw_bias_.Deserialize(in) && fw_peephole_.Deserialize(in) &&
                  bw_peephole_.Deserialize(in) && in.Deserialize(bidirectional_) &&
                  in.Deserialize(cells) && in.Deserialize(proj);
  if (!ok) return false;
  // Both sizes must be in place before CheckShapes, which compares them with the matrices just
  // read.
  cell_dim_ = cells;
  proj_dim_ = proj;
  return CheckShapes("Deserialize");
}

template <class W, class B, class P, class In, class Out>
bool ynnProjectedBLSTMLayer<W, B, P, In, Out>::readKaldiLayerNnet1(std::istream& is) {
  // In the quantised instances the other branch is discarded at compile time, so the item readers
  // never have to accept a quantised matrix. Such layers are made from a float layer instead.
  if constexpr (!std::is_same<W, F32>::value) {
    (void)is;
    LayerError(kSource, __LINE__, "readKaldiLayerNnet1", "unsupported layer type");
    return false;
  } else {
    const char* f = "readKaldiLayerNnet1";
    ReadOptions(is);
    struct Direction {
      W *input, *recurrent, *projection;
      B* bias;
      P* peephole;
      const char* texts[7];
    };
    const Direction directions[2] = {
        {&fw_input_weights_,
         &fw_recurrent_weights_,
         &fw_projection_weights_,
         &fw_bias_,
         &fw_peephole_,
         {"read forward weights applied to the input error",
          "read forward weights applied to the recurrent output error", "read forward bias error",
          "read forward peephole weights pi error", "read forward peephole weights pf error",
          "read forward peephole weights po error",
          // The projection item reports with the recurrent item's text.
          "read forward weights applied to the recurrent output error"}},
        {&bw_input_weights_,
         &bw_recurrent_weights_,
         &bw_projection_weights_,
         &bw_bias_,
         &bw_peephole_,
         {"read backward weights applied to the input error",
          "read backward weights applied to the recurrent output error", "read backward bias error",
          "read backward peephole weights pi error", "read backward peephole weights pf error",
          "read backward peephole weights po error",
          "read backward weights applied to the recurrent output error"}},
    };
    bool ok = true;
    // bidirectional_ is not taken from the stream; it must be set beforehand, as it decides
    // whether seven or fourteen items are read.
    for (size_t d = 0; d < (bidirectional_ ? 2u : 1u); ++d) {
      const Direction& dir = directions[d];
      // The read stands before && ok so that it runs even after an earlier failure; later items
      // are still attempted and can report their own errors.
      ok = ynn_layers::ReadKaldiMatrixItem(is, dir.input, kSource, f, dir.texts[0]) && ok;
      // The stream's own cell size is ignored, and C follows from the four gate blocks: 2048
      // columns give 512 cells.
      if (d == 0) cell_dim_ = fw_input_weights_.num_cols_ / 4;
      ok = ynn_layers::ReadKaldiMatrixItem(is, dir.recurrent, kSource, f, dir.texts[1]) && ok;
      ok = ynn_layers::ReadKaldiVectorItem(is, dir.bias, kSource, f, dir.texts[2]) && ok;
      for (size_t k = 0; k < 3; ++k) {
        ok = ynn_layers::ReadKaldiPeepholeItem(is, dir.peephole, k, kSource, f, dir.texts[3 + k]) &&
             ok;
      }
      // In the stream the projection is the last item of a direction, unlike in the serialised
      // record, where it comes before the recurrent weights.
      ok = ynn_layers::ReadKaldiMatrixItem(is, dir.projection, kSource, f, dir.texts[6]) && ok;
      if (d == 0) proj_dim_ = fw_projection_weights_.num_cols_;
    }
    // CheckShapes comes first so that a shape mismatch is logged even when a read has already
    // failed.
    return CheckShapes(f) && ok;
  }
}

template <class W, class B, class P, class In, class Out>
void ynnProjectedBLSTMLayer<W, B, P, In, Out>::WriteLayer(FILE*) {
  LayerError(kSource, __LINE__, "WriteLayer", "unsupported layer type");
}

template <class W, class B, class P, class In, class Out>
bool ynnProjectedBLSTMLayer<W, B, P, In, Out>::ReadLayer(FILE*) {
  LayerError(kSource, __LINE__, "ReadLayer", "unsupported layer type");
  return false;
}

// The member definitions live in this source file, so a further weight type needs its own
// instantiation here along with the extern declaration in the header.
template class ynnProjectedBLSTMLayer<F32, F32, F32, F32, F32>;
template class ynnProjectedBLSTMLayer<ynnFloat16RuntimeMatrix, F32, F32, ynnFloat16RuntimeMatrix,
                                      F32>;
template class ynnProjectedBLSTMLayer<ynnFloat8RuntimeMatrix, F32, F32, ynnFloat8RuntimeMatrix,
                                      F32>;

}  // namespace quor
