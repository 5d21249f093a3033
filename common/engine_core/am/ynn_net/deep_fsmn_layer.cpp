/*
 * Runs the convolutional stage of a feed-forward network with memory over a window of frames, and
 * loads, converts and stores its weights. Each frame passes through a ReLU hidden layer and a
 * linear projection; the output adds filtered past and future projections and the input itself.
 * Four caller-held rings link successive windows: projection history, look-ahead inputs, their
 * projections, and finished outputs, so windows must arrive in stream order after
 * InitIntermediateStates. The loaders finish with CheckShapes, which forwardProp repeats before
 * touching data. Template branches on the weight kind pick float, 16-bit or 8-bit arithmetic.
 */
#include "common/engine_core/am/ynn_net/deep_fsmn_layer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/engine_core/am/ynn_kernels.h"
#include "common/engine_core/am/ynn_net/fsmn_common.h"
#include "common/engine_core/am/ynn_net/layer_file.h"
#include "common/engine_core/am/ynn_net/recurrent_common.h"
#include "common/engine_core/util/serialize_helper.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using ynn_layers::LayerError;
using F32 = ynnFloatRuntimeMatrix;
using F16 = ynnFloat16RuntimeMatrix;
using F8 = ynnFloat8RuntimeMatrix;
using Ring = ynnFloatRuntimeMatrixCircularBuffer;

const char kSource[] = "common/engine_core/am/ynn_net/deep_fsmn_layer";

}  // namespace

// Builds a quantised layer from a float one: the four weight matrices are converted with shift 3,
// while the bias is copied as float because it is added to the float hidden values. The window
// settings come along too, so the converted layer cuts its windows exactly as the source does.
template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::ConvertFrom(const ynnFloatDeepCFSMNLayer& source) {
  this->batch_flag_ = source.batch_flag_;
  this->right_context_after_ = source.right_context_after_;
  ynn_layers::ConvertWeights(l_filter_, source.l_filter_, 3);
  ynn_layers::ConvertWeights(r_filter_, source.r_filter_, 3);
  ynn_layers::ConvertWeights(linearity_, source.linearity_, 3);
  forward_bias_ = source.forward_bias_;
  ynn_layers::ConvertWeights(project_, source.project_, 3);
  l_order_ = source.l_order_;
  r_order_ = source.r_order_;
  l_stride_ = source.l_stride_;
  r_stride_ = source.r_stride_;
  hid_size_ = source.hid_size_;
  proj_size_ = source.proj_size_;
  window_size_ = source.window_size_;
  window_shift_ = source.window_shift_;
}

// Weights are stored with inputs as rows and outputs as columns. With 512 inputs, hid_size_ 1024
// and proj_size_ 400, project_ is 512 x 1024, the bias 1024 x 1 and linearity_ 1024 x 400.
// project_ may have more rows than proj_size_ but not fewer, since the skip connection adds the
// first proj_size_ input values to the output.
template <class W, class B1, class B2, class In, class Out>
bool ynnDeepCFSMNLayer<W, B1, B2, In, Out>::CheckShapes(const char* function) const {
  const bool ok = proj_size_ >= 1 && hid_size_ >= 1 && project_.num_rows_ >= proj_size_ &&
                  project_.num_cols_ == hid_size_ && forward_bias_.num_rows_ == hid_size_ &&
                  forward_bias_.num_cols_ == 1 && linearity_.num_rows_ == hid_size_ &&
                  linearity_.num_cols_ == proj_size_ &&
                  ynn_layers::FsmnFiltersFit(l_filter_, r_filter_, l_order_, r_order_, l_stride_,
                                             r_stride_, proj_size_);
  if (ok) return true;
  using ynn_layers::ShapeOf;
  LayerError(kSource, __LINE__, function,
             ynn_layers::ShapePrefix(kYnnDeepCFSMNLayer, this->getMatrixType()) +
                 ynn_layers::FsmnSizesText(proj_size_, hid_size_, l_order_, r_order_, l_stride_,
                                           r_stride_) +
                 ", " + ShapeOf("project", project_.num_rows_, project_.num_cols_) + ", " +
                 ShapeOf("bias", forward_bias_.num_rows_, forward_bias_.num_cols_) + ", " +
                 ShapeOf("linearity", linearity_.num_rows_, linearity_.num_cols_) + ", " +
                 ShapeOf("left filter", l_filter_.num_rows_, l_filter_.num_cols_) + ", " +
                 ShapeOf("right filter", r_filter_.num_rows_, r_filter_.num_cols_) +
                 ": inconsistent shapes");
  return false;
}

// The left taps j = 0 .. l_order_ - 1 reach back at most (l_order_ - 1) * l_stride_ positions, so
// with order 10 and stride 2 the first computed frame looks 18 frames into the past.
template <class W, class B1, class B2, class In, class Out>
uint64_t ynnDeepCFSMNLayer<W, B1, B2, In, Out>::HistoryCapacity() const {
  return ynn_layers::FsmnHistoryCapacity(l_order_, l_stride_);
}

// Right tap j reads j * r_stride_ positions ahead, for j = 1 .. r_order_; order 2 with stride 2
// therefore looks 4 frames ahead.
template <class W, class B1, class B2, class In, class Out>
size_t ynnDeepCFSMNLayer<W, B1, B2, In, Out>::GetRightContextSize() const {
  return ynn_layers::FsmnRightContext(r_order_, r_stride_);
}

// Leaves the order forwardProp casts by index: history, look-ahead inputs, look-ahead projections,
// output cache. The rings are held by raw pointers, so the vector has to go through
// DeleteIntermediateStates in the end.
template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::InitIntermediateStates(std::vector<void*>& states) {
  ynn_layers::FsmnInitStates(states, proj_size_, HistoryCapacity());
  // The look-ahead memo goes before the output cache, which stays last (OutputRing).
  states.insert(states.begin() + 1, {new Ring(), new Ring()});
}

template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::DeleteIntermediateStates(std::vector<void*>& states) {
  ynn_layers::FsmnDeleteStates(states);
}

// The vector is passed by value, but the copied pointers still lead to the caller's rings, so
// resetting through them changes the caller's stream.
template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::ResetIntermediateStates(std::vector<void*> states) {
  ynn_layers::FsmnResetStates(states);
}

// Below, S is window_shift_ and R is right_context_after_. The window yields its first S + R
// frames, or fewer if it is shorter; input beyond those serves only as look-ahead for the right
// taps. Consecutive windows are expected to start S frames apart, so positions S .. S + R - 1 of
// one are positions 0 .. R - 1 of the next.
template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::forwardProp(const In& in, Out& out,
                                                        std::vector<void*>& states) const {
  const size_t n_in = in.num_cols_;
  const uint64_t shift = window_shift_;
  const uint64_t right = this->right_context_after_;
  // The saturating sum keeps a very large shift from wrapping round to a small frame count.
  const size_t n_out =
      static_cast<size_t>(std::min<uint64_t>(n_in, ynn_layers::SaturatingAdd(right, shift)));
  out.Resize(proj_size_, n_out);
  // out already has its size here, so a refused call still returns n_out columns, all zero, and
  // leaves the rings as they were.
  if (!CheckShapes("forwardProp") ||
      !ynn_layers::CheckInput(kSource, kYnnDeepCFSMNLayer, this->getMatrixType(), in.num_rows_,
                              vDim(), states.size(), 4)) {
    out.SetZero();
    return;
  }
  const size_t p = proj_size_;
  Ring& history = *static_cast<Ring*>(states[0]);
  Ring& memo_in = *static_cast<Ring*>(states[1]);
  Ring& memo_proj = *static_cast<Ring*>(states[2]);
  const Ring& cache = *static_cast<const Ring*>(states[3]);
  // The first k output columns come finished from the cache, skip connection included, so every
  // later loop over outputs starts at k.
  const size_t k = ynn_layers::TakeCachedFrames(cache, out);
  const size_t n = n_out - k;
  if (n < 1) return;             // only cached frames: the history stays as it is
  const size_t cols = n_in - k;  // frames not cached, the look-ahead ones included

  // The previous call's look-ahead frames open this window: a float projection column depends
  // on its input column alone, so one whose input is bit for bit the one memorised is taken
  // as it was computed (the quantised forms scale by the whole window and always recompute).
  size_t reused = 0;
  if constexpr (std::is_same<W, F32>::value) {
    const size_t rows = in.num_rows_;
    // The row checks come before memcmp so that neither ring is read with a frame length it does
    // not hold. The loop stops at the first differing column, so only an unbroken run from the
    // front is reused.
    while (reused < cols && reused < memo_in.count_ && memo_in.Rows() == rows &&
           memo_proj.Rows() == p &&
           std::memcmp(in.Col(k + reused), memo_in.Frame(reused), rows * sizeof(float)) == 0) {
      ++reused;
    }
  }
  // With S = 4, R = 2 and 9 input frames, the first call yields 6 and memorises columns 6 .. 8. If
  // the next call finds 2 frames cached, its columns 2 .. 4 are those same frames: cols is 7,
  // reused 3 and fresh 4.
  const size_t fresh = cols - reused;

  // Hidden layer and projection for those frames; projection column c is position k + c.
  F32 hidden(hid_size_, fresh);
  // Each hidden column starts as the bias and the matrix product is added on top, so the copy has
  // to come before AddColumnsProduct.
  for (size_t c = 0; c < fresh; ++c) {
    std::memcpy(hidden.Col(c), forward_bias_.Col(0), hid_size_ * sizeof(float));
  }
  ynn_layers::AddColumnsProduct(hidden, 0, project_, in, k + reused, fresh);
  for (size_t c = 0; c < fresh; ++c) relu_neon(hidden.Col(c), hid_size_);
  F32 proj(p, cols);
  // Copied out now because the memo rings are reset further down.
  for (size_t c = 0; c < reused; ++c) {
    std::memcpy(proj.Col(c), memo_proj.Frame(c), p * sizeof(float));
  }
  if (fresh > 0) {
    W hidden_q;
    // The view limits the product to the fresh columns, leaving the reused ones in front
    // untouched.
    ynnFloatRuntimeMatrixView fresh_proj(proj);
    fresh_proj.ColView(reused, fresh);
    fresh_proj.PlusMatTMat(linearity_, ynn_layers::QuantiseLike(hidden, &hidden_q, 3));
  }
  // The output begins as the projection itself and the taps add to it, so the current frame counts
  // once directly and once more through left filter column 0.
  for (size_t c = 0; c < n; ++c) std::memcpy(out.Col(k + c), proj.Col(c), p * sizeof(float));
  if constexpr (std::is_same<W, F32>::value) {
    // The look-ahead frames, with their inputs, for the next call.
    memo_in.Reset();
    memo_proj.Reset();
    memo_in.Reserve(in.num_rows_, cols - n);
    memo_proj.Reserve(p, cols - n);
    // Column n of the projection is the first one past the outputs. Once the window moves on by S
    // it becomes the first uncached position, which is why the next call compares from its column
    // k.
    for (size_t c = n; c < cols; ++c) {
      memo_in.PushbackOneColumn(in.Col(k + c), in.num_rows_);
      memo_proj.PushbackOneColumn(proj.Col(c), p);
    }
  }

  // A history of another row count is treated as empty, and taps that reach before the known past
  // then add nothing.
  const size_t h = history.Rows() == p ? history.count_ : 0;
  auto in_window = [cols](int64_t m) { return m >= 0 && static_cast<size_t>(m) < cols; };
  if constexpr (std::is_same<W, F32>::value) {
    for (size_t i = k; i < n_out; ++i) {
      // Positions count from the first uncached output, so pos 0 is projection column 0 and
      // negative positions lie in the history.
      const int64_t pos = static_cast<int64_t>(i - k);
      float* o = out.Col(i);
      for (uint64_t j = 0; j < l_order_; ++j) {
        const int64_t m = pos - static_cast<int64_t>(j * l_stride_);
        if (in_window(m)) {
          // Filter column j holds p weights, one for each projected value, so a tap mixes frames
          // over time but never mixes the values within a frame.
          ynn_layers::TapF32(o, proj.Col(m), l_filter_.Col(j), p);
        } else if (m < 0 && static_cast<int64_t>(h) + m >= 0) {
          // The newest history frame has index h - 1 and stands for position -1. With h = 18, pos
          // = 0, j = 3 and stride 2, m is -6 and frame 12 is read.
          ynn_layers::TapF32(o, history.Frame(h + m), l_filter_.Col(j), p);
        }
      }
      for (uint64_t j = 1; j <= r_order_; ++j) {
        const int64_t m = pos + static_cast<int64_t>(j * r_stride_);
        // Look-ahead columns beyond the outputs count as inside the window here; taps past the
        // last input column are dropped, as if those frames were zero.
        if (in_window(m)) ynn_layers::TapF32(o, proj.Col(m), r_filter_.Col(j - 1), p);
      }
    }
  } else {
    // The projection and the history block quantised once per call.
    F32 block;
    // With no history the block has no columns, and none is read: h + m is then negative for every
    // m below 0.
    history.GetNFrames(h, block);
    W proj_q, block_q;
    ynn_layers::QuantiseLike(proj, &proj_q, 3);
    ynn_layers::QuantiseLike(block, &block_q, 3);
    // The 16-bit form sums code products first and scales once per output frame. It needs three
    // sums because the projection and the history block have separate scales, as do the left and
    // right filters. The 8-bit form adds each tap straight into the output and leaves these
    // unused.
    std::vector<float> acc_l(p), acc_h(p), acc_r(p);
    for (size_t i = k; i < n_out; ++i) {
      const int64_t pos = static_cast<int64_t>(i - k);
      float* o = out.Col(i);
      if constexpr (std::is_same<W, F16>::value) {
        std::fill(acc_l.begin(), acc_l.end(), 0.0f);
        std::fill(acc_h.begin(), acc_h.end(), 0.0f);
        std::fill(acc_r.begin(), acc_r.end(), 0.0f);
      }
      for (uint64_t j = 0; j < l_order_; ++j) {
        const int64_t m = pos - static_cast<int64_t>(j * l_stride_);
        if constexpr (std::is_same<W, F16>::value) {
          if (in_window(m)) {
            ynn_layers::TapCodes16(acc_l.data(), proj_q.Col(m), l_filter_.Col(j), p);
          } else if (m < 0 && static_cast<int64_t>(h) + m >= 0) {
            ynn_layers::TapCodes16(acc_h.data(), block_q.Col(h + m), l_filter_.Col(j), p);
          }
        } else {
          if (in_window(m)) {
            ynn_layers::TapCodes8(o, proj_q.Col(m), proj_q, l_filter_.Col(j), l_filter_, p);
          } else if (m < 0 && static_cast<int64_t>(h) + m >= 0) {
            ynn_layers::TapCodes8(o, block_q.Col(h + m), block_q, l_filter_.Col(j), l_filter_, p);
          }
        }
      }
      for (uint64_t j = 1; j <= r_order_; ++j) {
        const int64_t m = pos + static_cast<int64_t>(j * r_stride_);
        if (!in_window(m)) continue;
        if constexpr (std::is_same<W, F16>::value) {
          ynn_layers::TapCodes16(acc_r.data(), proj_q.Col(m), r_filter_.Col(j - 1), p);
        } else {
          ynn_layers::TapCodes8(o, proj_q.Col(m), proj_q, r_filter_.Col(j - 1), r_filter_, p);
        }
      }
      if constexpr (std::is_same<W, F16>::value) {
        // A code product becomes a real value through the product of its two scales, so each sum
        // is paired with the scales of the matrices that fed it.
        ynn_layers::AddScaled(o, proj_q.scale_ * l_filter_.scale_, acc_l.data(), p);
        ynn_layers::AddScaled(o, block_q.scale_ * l_filter_.scale_, acc_h.data(), p);
        ynn_layers::AddScaled(o, proj_q.scale_ * r_filter_.scale_, acc_r.data(), p);
      }
    }
  }

  // Skip connection.
  std::vector<float> x(vDim());
  for (size_t i = k; i < n_out; ++i) {
    ynn_layers::ColumnValues(x.data(), in, i, x.size());
    float* o = out.Col(i);
    for (size_t r = 0; r < p; ++r) o[r] = x[r] + o[r];
  }

  // History: it ends with the projected frame at position S + R - 1, the one before the first
  // position the next window computes.
  const uint64_t cap = HistoryCapacity();
  // Called before a push to make room. The count_ >= 1 test keeps DropOldest off an empty ring
  // when the capacity is 0.
  auto drop_if_full = [&history, cap] {
    if (history.count_ >= 1 && history.count_ >= cap) ynn_layers::DropOldest(history);
  };
  // A shift shorter than the filter's reach means older frames are still needed, so every newly
  // computed frame is appended and the oldest fall out. With S = 4 and R = 2 the first window
  // appends positions 0 .. 5, and a later one with 2 cached frames appends positions 2 .. 5.
  if (shift < cap) {
    for (size_t c = 0; c < n; ++c) {
      drop_if_full();
      history.PushbackOneColumn(proj.Col(c), p);
    }
  } else {
    // Only the last S frames can matter; on the first window after a reset the R look-ahead
    // positions are skipped, as the next window takes them from the cache.
    const uint64_t first = history.count_ == 0 ? right : 0;
    // The test against cols avoids an unsigned underflow when the window is shorter than the
    // skipped part.
    const uint64_t appended = first < cols ? std::min<uint64_t>(cols - first, shift) : 0;
    for (uint64_t c = 0; c < shift && c <= appended; ++c) {
      drop_if_full();
      if (c < appended) history.PushbackOneColumn(proj.Col(first + c), p);
    }
  }
}

template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::LogSizes(const char* function) const {
  convsdk::logsdk::LogMessage("Information", function, kSource, __LINE__)
      << function << ": l_order_=" << l_order_ << ", r_order_=" << r_order_
      << ", l_stride_=" << l_stride_ << ", r_stride_=" << r_stride_ << ", hid_size_=" << hid_size_
      << ", proj_size_=" << proj_size_ << "window_size_=" << window_size_ << ", window_shift_"
      << window_shift_;
}

// The order of matrices and sizes is the stored format and has to match Deserialize. window_size_
// and window_shift_ are not among the sizes written here.
template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::Serialize(SerializeHelper& out) const {
  Base::Serialize(out);
  l_filter_.Serialize(out);
  r_filter_.Serialize(out);
  linearity_.Serialize(out);
  forward_bias_.Serialize(out);
  project_.Serialize(out);
  for (uint64_t v : {l_order_, r_order_, l_stride_, r_stride_, hid_size_, proj_size_}) {
    // Deserialize reads into unsigned long as well; the two types must stay the same or the fields
    // would no longer line up.
    out.Serialize(static_cast<unsigned long>(v));
  }
  LogSizes("Serialize");
}

// Reads straight into the members, so after a false return the layer may be partly overwritten and
// should not be used, unlike ReadLayer, which leaves it unchanged.
template <class W, class B1, class B2, class In, class Out>
bool ynnDeepCFSMNLayer<W, B1, B2, In, Out>::Deserialize(SerializeHelper& in) {
  if (!Base::Deserialize(in) || !l_filter_.Deserialize(in) || !r_filter_.Deserialize(in) ||
      !linearity_.Deserialize(in) || !forward_bias_.Deserialize(in) || !project_.Deserialize(in)) {
    return false;
  }
  unsigned long v[6] = {};
  for (unsigned long& x : v) {
    if (!in.Deserialize(x)) return false;
  }
  l_order_ = v[0];
  r_order_ = v[1];
  l_stride_ = v[2];
  r_stride_ = v[3];
  hid_size_ = v[4];
  proj_size_ = v[5];
  LogSizes("Deserialize");
  return CheckShapes("Deserialize");
}

// Float only; quantised layers are obtained by converting a float one. The items come in a fixed
// order: options, left filter, right filter when r_order_ is not 0, linearity, project, bias.
template <class W, class B1, class B2, class In, class Out>
bool ynnDeepCFSMNLayer<W, B1, B2, In, Out>::ReadKaldiLayerNnet1(std::istream& is) {
  if constexpr (!std::is_same<W, F32>::value) {
    (void)is;
    LayerError(kSource, __LINE__, "ReadKaldiLayerNnet1", "unsupported layer type");
    return false;
  } else {
    const char* f = "ReadKaldiLayerNnet1";
    ynn_layers::FsmnOptions options;
    ynn_layers::ReadFsmnOptions(is, true, &options);
    l_order_ = options.l_order;
    r_order_ = options.r_order;
    l_stride_ = options.l_stride;
    r_stride_ = options.r_stride;
    hid_size_ = options.hid_size;
    bool ok = ynn_layers::ReadKaldiMatrixItem(is, &l_filter_, kSource, f,
                                              "read left filter matrix error");
    if (r_order_ != 0) {
      ok = ynn_layers::ReadKaldiMatrixItem(is, &r_filter_, kSource, f,
                                           "read right filter matrix error") &&
           ok;
    }
    // The read stands to the left of && ok, so it runs even after an earlier item failed; swapping
    // the operands would skip the remaining items.
    ok = ynn_layers::ReadKaldiMatrixItem(is, &linearity_, kSource, f,
                                         "read linearity matrix error") &&
         ok;
    ok = ynn_layers::ReadKaldiMatrixItem(is, &project_, kSource, f, "read project matrix error") &&
         ok;
    ok = ynn_layers::ReadKaldiVectorItem(is, &forward_bias_, kSource, f,
                                         "read forward bias error") &&
         ok;
    // The projection size is not taken from the options but from the columns of the linearity
    // matrix, so it has to be set before CheckShapes.
    proj_size_ = linearity_.num_cols_;
    // CheckShapes goes first so that it also runs, and logs the sizes, when a read has failed.
    return CheckShapes(f) && ok;
  }
}

// Only the 16-bit form can be written. A failure is logged but not returned, so the caller cannot
// tell from the call itself.
template <class W, class B1, class B2, class In, class Out>
void ynnDeepCFSMNLayer<W, B1, B2, In, Out>::WriteLayer(FILE* file) {
  if constexpr (std::is_same<W, F16>::value) {
    if (file == nullptr) {
      LayerError(kSource, __LINE__, "WriteLayer", "NULL Pointer\n");
      return;
    }
    bool ok = WriteLayerMarker(file, 5) && WriteI32(file, this->batch_flag_ ? 1 : 0);
    // The range and scale pairs are written for all four matrices, the right filter included even
    // when its matrix is left out below.
    for (const F16* m : {&l_filter_, &r_filter_, &linearity_, &project_}) {
      ok = ok && WriteF32(file, m->range_) && WriteF32(file, m->scale_);
    }
    for (uint64_t v : {hid_size_, l_order_, r_order_, l_stride_, r_stride_, proj_size_}) {
      ok = ok && WriteI32(file, static_cast<int32_t>(v));
    }
    ok = ok && WriteShortMatrix(file, l_filter_);
    // Left out when there are no right taps; ReadLayer makes the same choice from the stored
    // r_order_, so both conditions must change together.
    if (r_order_ != 0) ok = ok && WriteShortMatrix(file, r_filter_);
    ok = ok && WriteShortMatrix(file, linearity_) && WriteShortMatrix(file, project_) &&
         WriteFloatMatrix(file, forward_bias_);
    if (!ok) LayerError(kSource, __LINE__, "WriteLayer", "write failed");
  } else {
    (void)file;
    LayerError(kSource, __LINE__, "WriteLayer", "unsupport type\n");
  }
}

// Fills a temporary layer and assigns it only after all reads and the shape check succeed, so a
// bad file leaves this layer as it was. The 16-bit form takes the fields WriteLayer puts after the
// marker; the float form has its own layout.
template <class W, class B1, class B2, class In, class Out>
bool ynnDeepCFSMNLayer<W, B1, B2, In, Out>::ReadLayer(FILE* file) {
  if constexpr (std::is_same<W, ynnFloat8RuntimeMatrix>::value) {
    (void)file;
    LayerError(kSource, __LINE__, "ReadLayer", "unsupport type\n");
    return false;
  } else {
    if (file == nullptr) {
      LayerError(kSource, __LINE__, "ReadLayer", "NULL Pointer\n");
      return false;
    }
    ynnLayerFileReader reader(file);
    ynnDeepCFSMNLayer read;
    bool ok = true;
    if constexpr (std::is_same<W, F16>::value) {
      int32_t flag = 0;
      float q[8] = {};
      int32_t v[6] = {};
      ok = reader.ReadI32(&flag);
      for (float& x : q) ok = ok && reader.ReadF32(&x);
      // Negative sizes are refused here because the later cast to uint64_t would turn -1 into an
      // enormous count.
      for (int32_t& x : v) ok = ok && reader.ReadI32(&x) && x >= 0;
      ok = ok && reader.ReadMatrix<F16, short>(&read.l_filter_);
      // v[2] is r_order_, the third size in the file.
      if (ok && v[2] != 0) ok = reader.ReadMatrix<F16, short>(&read.r_filter_);
      ok = ok && reader.ReadMatrix<F16, short>(&read.linearity_) &&
           reader.ReadMatrix<F16, short>(&read.project_) &&
           reader.ReadMatrix<F32, float>(&read.forward_bias_);
      if (ok) {
        read.batch_flag_ = flag == 1;
        // The matrices are listed in file order, so matrix i takes q[2 * i] and q[2 * i + 1];
        // linearity, at i = 2, gets q[4] and q[5].
        F16* matrices[4] = {&read.l_filter_, &read.r_filter_, &read.linearity_, &read.project_};
        for (int i = 0; i < 4; ++i) {
          matrices[i]->range_ = q[2 * i];
          matrices[i]->scale_ = q[2 * i + 1];
        }
        read.hid_size_ = static_cast<uint64_t>(v[0]);
        read.l_order_ = static_cast<uint64_t>(v[1]);
        read.r_order_ = static_cast<uint64_t>(v[2]);
        read.l_stride_ = static_cast<uint64_t>(v[3]);
        read.r_stride_ = static_cast<uint64_t>(v[4]);
        read.proj_size_ = static_cast<uint64_t>(v[5]);
      }
    } else {
      // The TF form: four u32 sizes, five float matrices, the end tag.
      uint32_t v[4] = {};
      for (uint32_t& x : v) ok = ok && reader.ReadBytes(&x, 4);
      ok = ok && reader.ReadMatrix<F32, float>(&read.l_filter_) &&
           reader.ReadMatrix<F32, float>(&read.r_filter_) &&
           reader.ReadMatrix<F32, float>(&read.linearity_) &&
           reader.ReadMatrix<F32, float>(&read.project_) &&
           reader.ReadMatrix<F32, float>(&read.forward_bias_);
      if (ok) {
        char tag[10] = {};
        // Ten bytes are compared without a terminator, as the tag fills the array exactly.
        if (!reader.ReadBytes(tag, sizeof(tag)) || std::memcmp(tag, "TFLayerEnd", 10) != 0) {
          LayerError(kSource, __LINE__, "ReadLayer", "Unmatched Token\n");
          return false;
        }
        read.l_order_ = v[0];
        read.r_order_ = v[1];
        read.l_stride_ = v[2];
        read.r_stride_ = v[3];
        // This form stores no projection or hidden size, so both follow from the matrix columns,
        // and the batch flag is kept from the current layer.
        read.proj_size_ = read.linearity_.num_cols_;
        read.hid_size_ = read.project_.num_cols_;
        read.batch_flag_ = this->batch_flag_;
      }
    }
    if (!ok) {
      LayerError(kSource, __LINE__, "ReadLayer", "layer file truncated or malformed");
      return false;
    }
    if (!read.CheckShapes("ReadLayer")) return false;
    // The window settings are not in the file. They are carried over because the assignment below
    // replaces every member and would otherwise reset them.
    read.window_size_ = window_size_;
    read.window_shift_ = window_shift_;
    read.right_context_after_ = this->right_context_after_;
    *this = read;
    return true;
  }
}

// Arguments are the weight, two float kinds, the input and the output: quantised layers take input
// of their own kind but always give float output. Explicit instantiation compiles every member for
// each kind, which is why unsupported forms are rejected inside the methods.
template class ynnDeepCFSMNLayer<F32, F32, F32, F32, F32>;
template class ynnDeepCFSMNLayer<F16, F32, F32, F16, F32>;
template class ynnDeepCFSMNLayer<F8, F32, F32, F8, F32>;

}  // namespace quor
