/*
 * Adds to each frame a weighted sum of earlier and later frames, with a separate weight for each
 * row and tap. Evaluation handles one window at a time: it takes finished output frames from the
 * cache, computes the rest from the input and the history ring, and then moves the frames that the
 * next window will not contain into that ring. Windows must therefore arrive in order, with states
 * created after the layer's sizes are known. Float, 16-bit and 8-bit weights share this path and
 * differ in how taps are multiplied and scaled. A loader succeeds only after the shape check,
 * which evaluation repeats before it uses the states.
 */
#include "common/engine_core/am/ynn_net/fsmn_layer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/engine_core/am/ynn_kaldi_utility.h"
#include "common/engine_core/am/ynn_net/fsmn_common.h"
#include "common/engine_core/am/ynn_net/layer_file.h"
#include "common/engine_core/am/ynn_net/recurrent_common.h"
#include "common/engine_core/util/serialize_helper.h"

namespace quor {

namespace {

using ynn_layers::LayerError;
using F32 = ynnFloatRuntimeMatrix;
using F16 = ynnFloat16RuntimeMatrix;
using F8 = ynnFloat8RuntimeMatrix;
using Ring = ynnFloatRuntimeMatrixCircularBuffer;

const char kSource[] = "common/engine_core/am/ynn_net/fsmn_layer";

}  // namespace

namespace ynn_layers {

template <class W>
bool FsmnFiltersFit(const W& l_filter, const W& r_filter, uint64_t l_order, uint64_t r_order,
                    uint64_t l_stride, uint64_t r_stride, uint64_t rows) {
  auto side_fits = [rows](const W& filter, uint64_t order) {
    // An absent filter is accepted only for order 0. Otherwise the rows must match exactly, while
    // extra columns are allowed: with 4 rows and order 3, a 4 x 5 filter fits and a 4 x 2 filter
    // does not.
    const bool empty = filter.num_rows_ == 0 && filter.num_cols_ == 0;
    return (order == 0 && empty) || (filter.num_rows_ == rows && filter.num_cols_ >= order);
  };
  // Orders and strides are bounded one by one before their products are tested, so the
  // multiplications see only values within the limits.
  return rows <= kYnnFsmnMaxDim && l_stride <= kYnnFsmnMaxStride && r_stride <= kYnnFsmnMaxStride &&
         l_order <= kYnnFsmnMaxSpan && r_order <= kYnnFsmnMaxSpan &&
         l_order * l_stride <= kYnnFsmnMaxSpan && r_order * r_stride <= kYnnFsmnMaxSpan &&
         side_fits(l_filter, l_order) && side_fits(r_filter, r_order);
}

template bool FsmnFiltersFit<F32>(const F32&, const F32&, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t);
template bool FsmnFiltersFit<F16>(const F16&, const F16&, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t);
template bool FsmnFiltersFit<F8>(const F8&, const F8&, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t);

// Repeats the limits because the states can be created without a preceding shape check; sizes
// beyond them give 0 instead of a huge allocation. For order 10 and stride 2 within the limits the
// result is 20, which covers the farthest tap, 18 frames before the window's first frame.
uint64_t FsmnHistoryCapacity(uint64_t l_order, uint64_t l_stride) {
  if (l_order > kYnnFsmnMaxSpan || l_stride > kYnnFsmnMaxStride) return 0;
  const uint64_t capacity = l_order * l_stride;
  return capacity <= kYnnFsmnMaxSpan ? capacity : 0;
}

size_t FsmnRightContext(uint64_t r_order, uint64_t r_stride) {
  // The product is taken modulo 2^32 and then read as signed. Order 2 and stride 3 give 6, while
  // 65536 times 32768 turns negative and is reported as 0.
  const int frames =
      static_cast<int>(static_cast<uint32_t>(r_order) * static_cast<uint32_t>(r_stride));
  return frames < 0 ? 0 : static_cast<size_t>(frames);
}

}  // namespace ynn_layers

// Window values and right context are copied along with the weights, so the quantised layer cuts
// its windows as the source does at the time of conversion; later changes to the source do not
// reach it.
template <class W, class B1, class B2, class In, class Out>
void ynnCFSMNLayer<W, B1, B2, In, Out>::ConvertFrom(const ynnFloatCFSMNLayer& source) {
  this->batch_flag_ = source.batch_flag_;
  this->right_context_after_ = source.right_context_after_;
  ynn_layers::ConvertWeights(l_filter_, source.l_filter_, 3);
  ynn_layers::ConvertWeights(r_filter_, source.r_filter_, 3);
  l_order_ = source.l_order_;
  r_order_ = source.r_order_;
  l_stride_ = source.l_stride_;
  r_stride_ = source.r_stride_;
  dim_ = source.dim_;
  window_size_ = source.window_size_;
  window_shift_ = source.window_shift_;
}

template <class W, class B1, class B2, class In, class Out>
bool ynnCFSMNLayer<W, B1, B2, In, Out>::CheckShapes(const char* function) const {
  // dim_ must be tested here because the filter check sets no lower bound on rows and would accept
  // 0.
  if (dim_ >= 1 && ynn_layers::FsmnFiltersFit(l_filter_, r_filter_, l_order_, r_order_, l_stride_,
                                              r_stride_, dim_)) {
    return true;
  }
  LayerError(
      kSource, __LINE__, function,
      ynn_layers::ShapePrefix(kYnnCFSMNLayer, this->getMatrixType()) +
          ynn_layers::FsmnSizesText(dim_, 0, l_order_, r_order_, l_stride_, r_stride_) + ", " +
          ynn_layers::ShapeOf("left filter", l_filter_.num_rows_, l_filter_.num_cols_) + ", " +
          ynn_layers::ShapeOf("right filter", r_filter_.num_rows_, r_filter_.num_cols_) +
          ": inconsistent shapes");
  return false;
}

template <class W, class B1, class B2, class In, class Out>
uint64_t ynnCFSMNLayer<W, B1, B2, In, Out>::HistoryCapacity() const {
  return ynn_layers::FsmnHistoryCapacity(l_order_, l_stride_);
}

template <class W, class B1, class B2, class In, class Out>
size_t ynnCFSMNLayer<W, B1, B2, In, Out>::GetRightContextSize() const {
  return ynn_layers::FsmnRightContext(r_order_, r_stride_);
}

template <class W, class B1, class B2, class In, class Out>
void ynnCFSMNLayer<W, B1, B2, In, Out>::InitIntermediateStates(std::vector<void*>& states) {
  // The ring is sized from dim_, l_order_ and l_stride_ as they are now, so states made before
  // loading or changing the layer do not fit it afterwards.
  ynn_layers::FsmnInitStates(states, dim_, HistoryCapacity());
}

template <class W, class B1, class B2, class In, class Out>
void ynnCFSMNLayer<W, B1, B2, In, Out>::DeleteIntermediateStates(std::vector<void*>& states) {
  ynn_layers::FsmnDeleteStates(states);
}

template <class W, class B1, class B2, class In, class Out>
void ynnCFSMNLayer<W, B1, B2, In, Out>::ResetIntermediateStates(std::vector<void*> states) {
  // The vector is a copy, but its pointers lead to the caller's rings, so the reset takes effect
  // there.
  ynn_layers::FsmnResetStates(states);
}

// Computes the frames of this window that the cache does not supply, then advances the history by
// the window shift. The history must be updated last, because the left taps need the frames from
// before this window.
template <class W, class B1, class B2, class In, class Out>
void ynnCFSMNLayer<W, B1, B2, In, Out>::forwardProp(const In& in, Out& out,
                                                    std::vector<void*>& states) const {
  const size_t n_in = in.num_cols_;
  const uint64_t shift = window_shift_;
  // Besides the shift, the output includes the frames that later layers look ahead to, as far as
  // the input reaches. With 30 input frames, a right context of 4 and a shift of 20, 24 frames
  // come out.
  const size_t n_out = static_cast<size_t>(
      std::min<uint64_t>(n_in, ynn_layers::SaturatingAdd(this->right_context_after_, shift)));
  out.Resize(dim_, n_out);
  // On a mismatch the output keeps its expected size but is zero, and the history is not advanced.
  // The check must precede the casts below, which index states 0 and 1.
  if (!CheckShapes("forwardProp") ||
      !ynn_layers::CheckInput(kSource, kYnnCFSMNLayer, this->getMatrixType(), in.num_rows_, dim_,
                              states.size(), 2)) {
    out.SetZero();
    return;
  }
  const size_t d = dim_;
  Ring& history = *static_cast<Ring*>(states[0]);
  const Ring& cache = *static_cast<const Ring*>(states[1]);
  const size_t k = ynn_layers::TakeCachedFrames(cache, out);
  // The frame itself is the starting value, and the taps are added on top of it.
  for (size_t i = k; i < n_out; ++i) ynn_layers::ColumnValues(out.Col(i), in, i, d);
  // A ring with a different row count is treated as empty, so its frames are never read with the
  // wrong length.
  const size_t h = history.Rows() == d ? history.count_ : 0;

  if constexpr (std::is_same<W, F32>::value) {
    for (size_t i = k; i < n_out; ++i) {
      float* o = out.Col(i);
      for (uint64_t j = 0; j < l_order_; ++j) {
        // Tap 0 is the current frame. A negative m counts back from the newest history frame at
        // index h - 1: for i = 1, stride 2 and j = 2, m is -3, and with h = 20 the tap reads
        // Frame(17). Taps older than the history are skipped and count as zero, as at the start of
        // a stream.
        const int64_t m = static_cast<int64_t>(i) - static_cast<int64_t>(j * l_stride_);
        if (m >= 0 && static_cast<size_t>(m) < n_in) {
          ynn_layers::TapF32(o, in.Col(m), l_filter_.Col(j), d);
        } else if (m < 0 && static_cast<int64_t>(h) + m >= 0) {
          ynn_layers::TapF32(o, history.Frame(h + m), l_filter_.Col(j), d);
        }
      }
      // Right taps start at 1, since the current frame belongs to the left filter, and tap j uses
      // column j - 1. Taps beyond the last input frame are skipped.
      for (uint64_t j = 1; j <= r_order_; ++j) {
        const uint64_t m = i + j * r_stride_;
        if (m < n_in) ynn_layers::TapF32(o, in.Col(m), r_filter_.Col(j - 1), d);
      }
    }
  } else if constexpr (std::is_same<W, F16>::value) {
    // Each history frame quantised on its own (shift 4), once per call.
    std::vector<F16> history_q(k < n_out ? h : 0);
    // Quantising before the frame loop pays off because one history frame can serve several output
    // frames. When the cache supplied the whole output, the vector is empty and nothing is
    // quantised.
    for (size_t c = 0; c < history_q.size(); ++c) {
      F32 frame(d, 1);
      std::memcpy(frame.Col(0), history.Frame(c), d * sizeof(float));
      history_q[c].quantize(frame, 4);
    }
    std::vector<float> acc(d), tap(d);
    for (size_t i = k; i < n_out; ++i) {
      float* o = out.Col(i);
      // In-window taps can be summed as raw code products because they share one input scale and
      // one filter scale, so a single scaling per output frame is enough.
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (uint64_t j = 0; j < l_order_; ++j) {
        const int64_t m = static_cast<int64_t>(i) - static_cast<int64_t>(j * l_stride_);
        if (m >= 0 && static_cast<size_t>(m) < n_in) {
          ynn_layers::TapCodes16(acc.data(), in.Col(m), l_filter_.Col(j), d);
        } else if (m < 0 && static_cast<int64_t>(h) + m >= 0) {
          const F16& frame = history_q[h + m];
          // Each history frame has its own scale, so its product cannot join acc and is scaled
          // separately.
          std::fill(tap.begin(), tap.end(), 0.0f);
          ynn_layers::TapCodes16(tap.data(), frame.Col(0), l_filter_.Col(j), d);
          ynn_layers::AddScaled(o, frame.scale_ * l_filter_.scale_, tap.data(), d);
        }
      }
      ynn_layers::AddScaled(o, in.scale_ * l_filter_.scale_, acc.data(), d);
      // The right filter has another scale, so the left sum must already be added to the output
      // before acc is reused.
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (uint64_t j = 1; j <= r_order_; ++j) {
        const uint64_t m = i + j * r_stride_;
        if (m < n_in) ynn_layers::TapCodes16(acc.data(), in.Col(m), r_filter_.Col(j - 1), d);
      }
      ynn_layers::AddScaled(o, in.scale_ * r_filter_.scale_, acc.data(), d);
    }
  } else {
    // Each history frame quantised on its own (shift 0), once per call.
    std::vector<F8> history_q(k < n_out ? h : 0);
    for (size_t c = 0; c < history_q.size(); ++c) {
      F32 frame(d, 1);
      std::memcpy(frame.Col(0), history.Frame(c), d * sizeof(float));
      history_q[c].quantize(frame, 0, 0.0f);
    }
    // No accumulator here: each tap is given both matrices along with the codes and adds directly
    // to the output column.
    for (size_t i = k; i < n_out; ++i) {
      float* o = out.Col(i);
      for (uint64_t j = 0; j < l_order_; ++j) {
        const int64_t m = static_cast<int64_t>(i) - static_cast<int64_t>(j * l_stride_);
        if (m >= 0 && static_cast<size_t>(m) < n_in) {
          ynn_layers::TapCodes8(o, in.Col(m), in, l_filter_.Col(j), l_filter_, d);
        } else if (m < 0 && static_cast<int64_t>(h) + m >= 0) {
          const F8& frame = history_q[h + m];
          ynn_layers::TapCodes8(o, frame.Col(0), frame, l_filter_.Col(j), l_filter_, d);
        }
      }
      for (uint64_t j = 1; j <= r_order_; ++j) {
        const uint64_t m = i + j * r_stride_;
        if (m < n_in) ynn_layers::TapCodes8(o, in.Col(m), in, r_filter_.Col(j - 1), r_filter_, d);
      }
    }
  }

  // The history ends with the frame at position S - 1, the one before the next window.
  const uint64_t cap = HistoryCapacity();
  // Only frames before the shift enter the history, because the next window starts at that
  // position and brings the later ones again. With 30 input frames and a shift of 20, frames 0 to
  // 19 are stored and 20 to 29 are left out.
  const uint64_t appended = std::min<uint64_t>(n_in, shift);
  std::vector<float> frame(d);
  // Past the appended frames only one more drop can happen, so the loop stops there.
  for (uint64_t j = 0; j < shift && j <= appended; ++j) {
    // Dropping before pushing keeps a full ring at its capacity, and the count test avoids
    // dropping from an empty ring when the capacity is 0. If a full ring of 20 gets 5 frames with
    // a shift of 20, the extra pass at j = 5 leaves 19 frames.
    if (history.count_ >= 1 && history.count_ >= cap) ynn_layers::DropOldest(history);
    if (j < appended) {
      ynn_layers::ColumnValues(frame.data(), in, j, d);
      history.PushbackOneColumn(frame.data(), d);
    }
  }
}

template <class W, class B1, class B2, class In, class Out>
void ynnCFSMNLayer<W, B1, B2, In, Out>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  l_filter_.Serialize(out);
  r_filter_.Serialize(out);
  // Deserialize assigns these five values by position, so the order must change in both places
  // together.
  for (uint64_t v : {l_order_, r_order_, l_stride_, r_stride_, dim_}) {
    out.Serialize(static_cast<unsigned long>(v));
  }
}

// Reads straight into the members, so after a false return the layer may hold a mix of old and new
// values and should not be used.
template <class W, class B1, class B2, class In, class Out>
bool ynnCFSMNLayer<W, B1, B2, In, Out>::Deserialize(SerializeHelper& in) {
  unsigned long v[5] = {};
  if (!Base::Deserialize(in) || !l_filter_.Deserialize(in) || !r_filter_.Deserialize(in)) {
    return false;
  }
  for (unsigned long& x : v) {
    if (!in.Deserialize(x)) return false;
  }
  l_order_ = v[0];
  r_order_ = v[1];
  l_stride_ = v[2];
  r_stride_ = v[3];
  dim_ = v[4];
  // The blobs and the sizes are stored independently, so their agreement is tested once everything
  // has been read.
  return CheckShapes("Deserialize");
}

template <class W, class B1, class B2, class In, class Out>
bool ynnCFSMNLayer<W, B1, B2, In, Out>::ReadKaldiLayerNnet1(std::istream& is) {
  if constexpr (!std::is_same<W, F32>::value) {
    (void)is;
    LayerError(kSource, __LINE__, "ReadKaldiLayerNnet1", "unsupported layer type");
    return false;
  } else {
    const char* f = "ReadKaldiLayerNnet1";
    ynn_layers::FsmnOptions options;
    ynn_layers::ReadFsmnOptions(is, false, &options);
    l_order_ = options.l_order;
    r_order_ = options.r_order;
    l_stride_ = options.l_stride;
    r_stride_ = options.r_stride;
    // A failed left filter does not stop the reading; the right filter is still tried, and the
    // failure is carried in ok to the return.
    bool ok = ynn_layers::ReadKaldiMatrixItem(is, &l_filter_, kSource, f,
                                              "read left filter matrix error");
    if (r_order_ != 0) {
      ok = ynn_layers::ReadKaldiMatrixItem(is, &r_filter_, kSource, f,
                                           "read right filter matrix error") &&
           ok;
    }
    // The body has no size option for this layer, so the dimension comes from the left filter.
    dim_ = l_filter_.num_rows_;
    // The shape check comes first so that it also logs its message when a read has failed.
    return CheckShapes(f) && ok;
  }
}

template <class W, class B1, class B2, class In, class Out>
void ynnCFSMNLayer<W, B1, B2, In, Out>::WriteLayer(FILE* file) {
  if constexpr (std::is_same<W, F16>::value) {
    if (file == nullptr) {
      LayerError(kSource, __LINE__, "WriteLayer", "NULL Pointer\n");
      return;
    }
    // After the first failed write, ok short-circuits the remaining ones. The order of the fields
    // must match ReadLayer.
    bool ok = WriteLayerMarker(file, 4) && WriteI32(file, this->batch_flag_ ? 1 : 0) &&
              WriteF32(file, l_filter_.range_) && WriteF32(file, l_filter_.scale_) &&
              WriteF32(file, r_filter_.range_) && WriteF32(file, r_filter_.scale_);
    for (uint64_t v : {l_order_, r_order_, l_stride_, r_stride_, dim_}) {
      ok = ok && WriteI32(file, static_cast<int32_t>(v));
    }
    ok = ok && WriteShortMatrix(file, l_filter_);
    // The right matrix is left out for order 0, and ReadLayer decides by the same value whether to
    // expect it.
    if (r_order_ != 0) ok = ok && WriteShortMatrix(file, r_filter_);
    if (!ok) LayerError(kSource, __LINE__, "WriteLayer", "write failed");
  } else {
    (void)file;
    LayerError(kSource, __LINE__, "WriteLayer", "unsupport type\n");
  }
}

template <class W, class B1, class B2, class In, class Out>
bool ynnCFSMNLayer<W, B1, B2, In, Out>::ReadLayer(FILE* file) {
  if constexpr (std::is_same<W, F16>::value) {
    if (file == nullptr) {
      LayerError(kSource, __LINE__, "ReadLayer", "NULL Pointer\n");
      return false;
    }
    ynnLayerFileReader reader(file);
    // Everything goes into a temporary, so a truncated or inconsistent file leaves this layer as
    // it was.
    ynnCFSMNLayer read;
    int32_t flag = 0;
    float q[4] = {};
    int32_t v[5] = {};
    // Reading begins at the batch flag, so the marker written first by WriteLayer must already
    // have been consumed.
    bool ok = reader.ReadI32(&flag);
    for (float& x : q) ok = ok && reader.ReadF32(&x);
    // Negative sizes are rejected here, before the casts below could turn them into huge unsigned
    // values.
    for (int32_t& x : v) ok = ok && reader.ReadI32(&x) && x >= 0;
    ok = ok && reader.ReadMatrix<F16, short>(&read.l_filter_);
    if (ok && v[1] != 0) ok = reader.ReadMatrix<F16, short>(&read.r_filter_);
    if (!ok) {
      LayerError(kSource, __LINE__, "ReadLayer", "layer file truncated or malformed");
      return false;
    }
    read.batch_flag_ = flag == 1;
    // Set after the matrices are read, so the range and scale stored in the file are the ones that
    // stay.
    read.l_filter_.range_ = q[0];
    read.l_filter_.scale_ = q[1];
    read.r_filter_.range_ = q[2];
    read.r_filter_.scale_ = q[3];
    read.l_order_ = static_cast<uint64_t>(v[0]);
    read.r_order_ = static_cast<uint64_t>(v[1]);
    read.l_stride_ = static_cast<uint64_t>(v[2]);
    read.r_stride_ = static_cast<uint64_t>(v[3]);
    read.dim_ = static_cast<uint64_t>(v[4]);
    if (!read.CheckShapes("ReadLayer")) return false;
    // The file does not hold the window values or the right context, so they are carried over
    // before the assignment replaces the whole object.
    read.window_size_ = window_size_;
    read.window_shift_ = window_shift_;
    read.right_context_after_ = this->right_context_after_;
    *this = read;
    return true;
  } else {
    (void)file;
    LayerError(kSource, __LINE__, "ReadLayer", "unsupport type\n");
    return false;
  }
}

// The template bodies are in this source file, so a new combination of matrix types needs its own
// instantiation here to link.
template class ynnCFSMNLayer<F32, F32, F32, F32, F32>;
template class ynnCFSMNLayer<F16, F32, F32, F16, F32>;
template class ynnCFSMNLayer<F8, F32, F32, F8, F32>;

}  // namespace quor
