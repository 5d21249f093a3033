#ifndef COMMON_ENGINE_CORE_AM_YNN_NET_RECURRENT_COMMON_H_
#define COMMON_ENGINE_CORE_AM_YNN_NET_RECURRENT_COMMON_H_

// Helpers shared by the recurrent and FSMN layers (internal to the layer sources): weight
// conversion, products with a quantised operand, the peephole LSTM cell, Kaldi item reading
// and the shape-error line.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_kernels.h"
#include "common/engine_core/am/ynn_net/layer_math.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace quor {
namespace ynn_layers {

// Weight conversion from float: 16-bit with `shift16`, 8-bit with shift 0, float copied.
inline void ConvertWeights(ynnFloatRuntimeMatrix& dst, const ynnFloatRuntimeMatrix& src, int) {
  dst = src;
}
inline void ConvertWeights(ynnFloat16RuntimeMatrix& dst, const ynnFloatRuntimeMatrix& src,
                           int shift16) {
  dst.quantize(src, shift16);
}
inline void ConvertWeights(ynnFloat8RuntimeMatrix& dst, const ynnFloatRuntimeMatrix& src, int) {
  dst.quantize(src, 0, 0.0f);
}

// A float operand in the weight kind of the scratch: 16-bit with `shift16`, 8-bit with shift 0
// (into the scratch), float unchanged.
inline const ynnFloatRuntimeMatrix& QuantiseLike(const ynnFloatRuntimeMatrix& x,
                                                 ynnFloatRuntimeMatrix*, int) {
  return x;
}
inline const ynnFloat16RuntimeMatrix& QuantiseLike(const ynnFloatRuntimeMatrix& x,
                                                   ynnFloat16RuntimeMatrix* scratch, int shift16) {
  scratch->quantize(x, shift16);
  return *scratch;
}
inline const ynnFloat8RuntimeMatrix& QuantiseLike(const ynnFloatRuntimeMatrix& x,
                                                  ynnFloat8RuntimeMatrix* scratch, int) {
  scratch->quantize(x, 0, 0.0f);
  return *scratch;
}

// dst columns [0, n) += W^T * in columns [first, first + n); dst must have W.cols rows.
template <class W, class In>
void AddColumnsProduct(ynnFloatRuntimeMatrix& dst, size_t dst_first, const W& w, const In& in,
                       size_t first, size_t n) {
  if (n == 0) return;
  typename ynnViewOf<In>::type in_view(in);
  in_view.ColView(first, n);
  ynnFloatRuntimeMatrixView dst_view(dst);
  dst_view.ColView(dst_first, n);
  dst_view.PlusMatTMat(w, in_view);
}

// dst (one column) += W^T * x, x a float column quantised to W's kind (16-bit with shift 3).
template <class W>
void AddQuantisedColumnProduct(ynnFloatRuntimeMatrix& dst, const W& w,
                               const ynnFloatRuntimeMatrix& x, W* scratch) {
  dst.PlusMatTMat(w, QuantiseLike(x, scratch, 3));
}

// Adds the bias column to columns [0, n) of `gates`.
inline void AddBiasColumns(ynnFloatRuntimeMatrix& gates, const ynnFloatRuntimeMatrix& bias,
                           size_t n) {
  const float* b = bias.Col(0);
  for (size_t t = 0; t < n; ++t) {
    float* col = gates.Col(t);
    for (size_t r = 0; r < gates.num_rows_; ++r) col[r] += b[r];
  }
}

// One frame of the peephole LSTM cell on the gate column `a` (g, i, f, o blocks of C rows,
// holding the pre-activations): i = sigma(a_i + pi*c_prev), f = sigma(a_f + pf*c_prev),
// g = tanh(a_g), c = clip(f*c_prev + i*g), tc = tanh(c), o = sigma(a_o + po*c). The activated
// gates replace the pre-activations. A null c_prev is the backward direction's first frame: no
// input- or forget-gate peephole, c = clip(i*g). `c` may be `c_prev`.
inline void PeepholeCellStep(float* a, const ynnFloatRuntimeMatrix& peephole, const float* c_prev,
                             float* c, float* tc, size_t cells) {
  const float* pi = peephole.Col(0);
  const float* pf = peephole.Col(1);
  const float* po = peephole.Col(2);
  float* ag = a;
  float* ai = a + cells;
  float* af = a + 2 * cells;
  float* ao = a + 3 * cells;
  for (size_t k = 0; k < cells; ++k) {
    if (c_prev != nullptr) {
      ai[k] = YnnSigmoid(std::fma(pi[k], c_prev[k], ai[k]));
      af[k] = YnnSigmoid(std::fma(pf[k], c_prev[k], af[k]));
    } else {
      ai[k] = YnnSigmoid(ai[k]);
      af[k] = YnnSigmoid(af[k]);
    }
    ag[k] = YnnTanh(ag[k]);
    const float kept = c_prev != nullptr ? af[k] * c_prev[k] : 0.0f;
    c[k] = YnnClipCell(c_prev != nullptr ? std::fma(ai[k], ag[k], kept) : ai[k] * ag[k]);
    tc[k] = YnnTanh(c[k]);
    ao[k] = YnnSigmoid(std::fma(po[k], c[k], ao[k]));
  }
}

// ---- FSMN memory taps ---------------------------------------------------------------------

// out[r] = fma(x[r], f[r], out[r]): one float tap.
inline void TapF32(float* out, const float* x, const float* f, size_t n) {
  // The kernel table's vector form: a scalar std::fma is a library call on the baseline target.
  fmadd_neon(out, x, f, n);
}
// acc[r] += float(x[r] * f[r]) of the 16-bit codes (exact in 32 bits), no scales.
inline void TapCodes16(float* acc, const short* x, const short* f, size_t n) {
  for (size_t r = 0; r < n; ++r) {
    acc[r] = acc[r] + static_cast<float>(static_cast<int>(x[r]) * static_cast<int>(f[r]));
  }
}
// out[r] = fma(x_value, f_value, out[r]) with both 8-bit operands dequantised.
inline void TapCodes8(float* out, const unsigned char* x, const ynnFloat8RuntimeMatrix& xq,
                      const unsigned char* f, const ynnFloat8RuntimeMatrix& fq, size_t n) {
  for (size_t r = 0; r < n; ++r) {
    const float xv = std::fma(xq.step_, static_cast<float>(x[r]), xq.min_);
    const float fv = std::fma(fq.step_, static_cast<float>(f[r]), fq.min_);
    out[r] = std::fma(xv, fv, out[r]);
  }
}
// out[r] = fma(scale, acc[r], out[r]): one group of 16-bit taps joins the output.
inline void AddScaled(float* out, float scale, const float* acc, size_t n) {
  for (size_t r = 0; r < n; ++r) out[r] = std::fma(scale, acc[r], out[r]);
}
// The real values of column `col` of a matrix, `n` rows, into dst.
inline void ColumnValues(float* dst, const ynnFloatRuntimeMatrix& m, size_t col, size_t n) {
  const float* x = m.Col(col);
  for (size_t r = 0; r < n; ++r) dst[r] = x[r];
}
inline void ColumnValues(float* dst, const ynnFloat16RuntimeMatrix& m, size_t col, size_t n) {
  const short* x = m.Col(col);
  for (size_t r = 0; r < n; ++r) dst[r] = m.scale_ * static_cast<float>(x[r]);
}
inline void ColumnValues(float* dst, const ynnFloat8RuntimeMatrix& m, size_t col, size_t n) {
  const unsigned char* x = m.Col(col);
  for (size_t r = 0; r < n; ++r) dst[r] = std::fma(m.step_, static_cast<float>(x[r]), m.min_);
}
// Drops the oldest frame of a ring that holds one.
inline void DropOldest(ynnFloatRuntimeMatrixCircularBuffer& ring) {
  if (ring.count_ == 0 || ring.Capacity() == 0) return;
  ring.start_ = (ring.start_ + 1) % ring.Capacity();
  --ring.count_;
}
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t{0} : a + b; }

// Logs `text` at level Error for `function` of the layer source `source`.
void LayerError(const char* source, int line, const char* function, const std::string& text);

// "layer type L matrix type M: " + details, for shape refusals.
std::string ShapePrefix(int32_t layer_type, int32_t matrix_type);
std::string ShapeOf(const char* name, uint64_t rows, uint64_t cols);
// forwardProp's guard: the input has the layer's input rows and the state list the layer's
// layout; else one Error and false.
bool CheckInput(const char* source, int32_t layer_type, int32_t matrix_type, uint64_t in_rows,
                uint64_t v_dim, size_t states, size_t expected_states);

// Kaldi nnet1 items of the recurrent and FSMN readers (binary). Each reads through the Kaldi
// token and number readers (which may throw on a broken stream); a stream left failed is
// logged once with `error` and gives false.
bool ReadKaldiMatrixItem(std::istream& is, ynnFloatRuntimeMatrix* target, const char* source,
                         const char* function, const char* error);
bool ReadKaldiVectorItem(std::istream& is, ynnFloatRuntimeMatrix* target, const char* source,
                         const char* function, const char* error);
// A peephole vector into column `column` of `peephole` (grown one column at a time, earlier
// columns kept). A length that differs from column 0's is not stored (the matrix then keeps
// fewer than three columns and fails its shape check).
bool ReadKaldiPeepholeItem(std::istream& is, ynnFloatRuntimeMatrix* peephole, size_t column,
                           const char* source, const char* function, const char* error);

// A bidirectional LSTM layer's per-stream state: `count` - 1 float matrices, then the cache of
// output frames computed ahead.
void BlstmInitStates(std::vector<void*>& states, size_t count);
void BlstmDeleteStates(std::vector<void*>& states);

}  // namespace ynn_layers
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_NET_RECURRENT_COMMON_H_
