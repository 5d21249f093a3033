/* Numeric kernels of the small network runtime and the NN-mask front end: matrix-vector
 * products in float, half float and 8-bit integer, conversions between the fixed-point formats,
 * vector operations and the signal-conditioning steps of a filter-bank front end.
 *
 * Number formats:
 *  - f32: float. f16: IEEE half float in a uint16_t.
 *  - i16dq: an int16 mantissa m with its own exponent byte q per element; value m / 2^q.
 *    Producing kernels normalise |m| into [2^14, 2^15).
 *  - i16q: int16 values sharing one exponent (one per frame for matrices).
 *  - i32q: int32 values sharing one Q (value v / 2^Q).
 *  - m8: int8 weight rows with one signed shift byte per row (row value w / 2^shift) and, for
 *    kernels with a bias, one int32 bias per row holding round(b * 2^(shift + 15)).
 *
 * Matrices are stored frame by frame (n frames of `din` values); weights row by row (dout rows
 * of din). Every function works on caller buffers, allocates nothing and keeps no state; the
 * results of the matrix kernels do not depend on how many frames one call covers. Float
 * kernels accumulate every output with fused multiply-adds in index order, starting from the
 * bias (or 0). Preconditions (valid pointers, sizes > 0) are the caller's. */
#ifndef FRONTEND_DSP_QSPOPTKERNELS_H_
#define FRONTEND_DSP_QSPOPTKERNELS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- matrix kernels: out[j][i] = sum_k W[i][k] * in[j][k] (+ b[i]), j < n, i < dout ---- */
void QspOpt_MatMulMatBias_f32(float* out, const float* in, const float* w, const float* b, int n,
                              int din, int dout);
void QspOpt_MatMulMatBiasReLU_f32(float* out, const float* in, const float* w, const float* b,
                                  int n, int din, int dout);
void QspOpt_MatMulMatBiasSigmoid_f32(float* out, const float* in, const float* w,
                                     const float* b, int n, int din, int dout);
void QspOpt_MatMulMat_f32(float* out, const float* in, const float* w, int n, int din, int dout);

/* Halves are widened exactly, then multiplied and accumulated in float. */
void QspOpt_MatMulMatBias_f16f32(float* out, const uint16_t* in, const uint16_t* w,
                                 const float* b, int n, int din, int dout);
void QspOpt_MatMulMatBiasReLU_f16f32(float* out, const uint16_t* in, const uint16_t* w,
                                     const float* b, int n, int din, int dout);
void QspOpt_MatMulMatBiasSigmoid_f16f32(float* out, const uint16_t* in, const uint16_t* w,
                                        const float* b, int n, int din, int dout);
void QspOpt_MatMulMat_f16f32(float* out, const uint16_t* in, const uint16_t* w, int n, int din,
                             int dout);

/* 8-bit weights on i16q frames (in: n x din mantissas, in_q: one exponent per frame) to i16dq
 * (out, out_q: n x dout). Per output i of frame j, with frame exponent qj, row shift ri and
 * bias bi: acc = sum_k W[i][k] * x[j][k] + floor(bi * 2^(qj - 15)) (exact, 64 bits); the ReLU
 * kernel clears acc <= 0; s = redundant sign bits of acc as a 64-bit value; mantissa = the top
 * 16 bits of acc << s; exponent = qj + ri + s - 48 (saturated to a byte). The sigmoid kernel
 * instead converts 1 / (1 + e^(-acc / 2^(qj + ri))) (in double) as QspOpt_VecNorm_f32i16dq. */
void QspOpt_MatMulMatBias_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                      const int8_t* in_q, const int8_t* w, const int8_t* w_shift,
                                      const int32_t* b, int n, int din, int dout);
void QspOpt_MatMulMatBiasReLU_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                          const int8_t* in_q, const int8_t* w,
                                          const int8_t* w_shift, const int32_t* b, int n, int din,
                                          int dout);
void QspOpt_MatMulMat_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                  const int8_t* in_q, const int8_t* w, const int8_t* w_shift,
                                  int n, int din, int dout);
void QspOpt_MatMulMatBiasSigmoid_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                             const int8_t* in_q, const int8_t* w,
                                             const int8_t* w_shift, const int32_t* b, int n,
                                             int din, int dout);

/* ---- conversions ---- */
/* f32 -> i16dq: for x != 0 with biased exponent E, q = 141 - E and |m| = 0x4000 | the top 14
 * fraction bits (truncated); when q > 30 the magnitude is shifted right by q - 30 (0 from
 * q >= 45) and q = 30. 0 gives (0, 30). */
void QspOpt_VecNorm_f32i16dq(int16_t* m, int8_t* q, const float* x, int n);
/* f32 -> i32q: Q = trunc(30 - log2(max |x|)) (30 for an all-zero vector; kept within
 * [-100, 100]); each value x * 2^Q rounded half away from zero, saturated to 32 bits (NaN
 * gives 0). Returns Q. */
int QspOpt_VecNorm_f32i32q(int32_t* out, const float* x, int n);
/* i32q -> i16dq: s = clz(|v|) - 1 (31 for 0, 0 for INT32_MIN); m = (v << s) >> 16;
 * exponent s + Q - 16 (saturated to a byte). */
void QspOpt_VecNorm_i32qi16dq(int16_t* m, int8_t* q, const int32_t* v, int n, int Q);
/* i16dq -> f16, rounding to 11 significant bits (half up on the magnitude); values beyond the
 * half range give infinity, tiny ones subnormals or 0. */
void QspOpt_VecNorm_i16dqf16(uint16_t* out, const int16_t* m, const int8_t* q, int n);
/* i16dq -> f32: m / 2^q. */
void QspOpt_VecNorm_i16dqf32(float* out, const int16_t* m, const int8_t* q, int n);
/* Per frame of d values: e = min(31, smallest exponent); out = m >> (q - e); out_q[frame] = e.
 * out may equal m. */
void QspOpt_MatNorm_i16dqi16q(int16_t* out, int8_t* out_q, const int16_t* m, const int8_t* q,
                              int frames, int d);
/* IEEE half to float, exactly (subnormals, infinities, NaN). */
float fp16Tofp32(uint16_t h);

/* ---- vector kernels ---- */
/* Two i32q vectors with Q a and b: the one with the larger Q is shifted right by the
 * difference; out = (x + y + 1) >> 1 in 64 bits. Returns min(a, b) - 1. */
int QspOpt_VecAddQ_i32(int32_t* out, const int32_t* x, int a, const int32_t* y, int b, int n);
/* out = (x * w + r) >> s in 64 bits, r = 2^(s-1) for s > 0; s in 0..62; saturated to 32 bits. */
void QspOpt_VecMulQ_i32(int32_t* out, const int32_t* x, const int32_t* w, int s, int n);
/* acc += (x * w + r) >> s (same rounding), s in 0..31. */
void QspOpt_VecMacQ_i16i32(int32_t* acc, const int16_t* x, const int16_t* w, int s, int n);
/* out = in << s (in >> -s for s < 0), s in -31..16. */
void QspOpt_VecShl_i16i32(int32_t* out, const int16_t* in, int s, int n);
/* i16dq -> i16q at target exponent t (t <= every q): out = m >> (q - t). */
void QspOpt_VecShr_i16dqi16q(int16_t* out, const int16_t* m, const int8_t* q, int t, int n);
/* The smallest of n signed bytes and 31. */
int QspOpt_VecMin_i8(const int8_t* x, int n);
/* Element-wise sum of two i16dq vectors, aligned to the smaller exponent; a sum whose magnitude
 * reaches 0x8000 is halved with the exponent lowered by 1. Outputs may alias inputs. */
void QspOpt_VecAdd_i16dq(int16_t* om, int8_t* oq, const int16_t* am, const int8_t* aq,
                         const int16_t* bm, const int8_t* bq, int n);
/* i16dq matrix (frames x d) minus an i16q vector with Q v, renormalised into 16 bits. */
void QspOpt_MatDqSubVecQ_i16dq(int16_t* om, int8_t* oq, const int16_t* m, const int8_t* q,
                               const int16_t* vec, int v, int frames, int d);
/* out = f * in. */
void QspOpt_VecMul_i16f32(float* out, float f, const int16_t* in, int n);
/* out = a * b; out = a + b * c (fused); out = value. */
void QspOpt_VecMul_f32(float* out, const float* a, const float* b, int n);
void QspOpt_VecMac_f32(float* out, const float* a, const float* b, const float* c, int n);
void QspOpt_VecSet_f32(float* out, float value, int n);
/* Power spectrum of an n-point packed real spectrum: n/2 + 1 values. */
void QspOpt_CmxVecMod2_f32(float* out, const float* packed, int n);

/* ---- signal kernels ---- */
/* out = in + sqrt(-2 ln u1) cos(2 pi u2) per sample; u1, u2 = (((x >> 16) & 0x7FFF) + 1) /
 * 32769 from two steps of x <- 214013 x + 2531011 (mod 2^32); computed in double, rounded to
 * float once. Returns the state after the last step. */
uint32_t QspOpt_AddFixedDither_i16f32(float* out, const int16_t* in, int n, uint32_t state);
/* Same on float input. */
uint32_t QspOpt_AddFixedDither_f32(float* out, const float* in, int n, uint32_t state);
/* out = in - g * sum(in) (g: the caller's 1 / n). out may equal in. */
void QspOpt_DcNs_f32(float* out, const float* in, int n, float g);
void QspOpt_DcNs_i16f32(float* out, const int16_t* in, int n, float g);
/* In place: x[i] -= p * x[i-1] for i = n-1 .. 1, then x[0] -= p * x[0]. */
void QspOpt_PreEmpNs_f32(float* x, int n, float p);
/* out[i] = ln(in[i]) within 1 ulp (four at a time with SSE2; the C library's logf for zero,
 * subnormal, negative or non-finite values). out may equal in. */
void QspOpt_Log_f32(float* out, const float* in, int n);
/* bands[j]: first bin in the low 16 bits, last - first in the high 16 bits; band j's weights
 * follow one another in `weights`. out[j] = ln(max(sum weight * P[k], floor)). */
void QspOpt_MelFltLog_f32(float* out, const float* power, const uint32_t* bands,
                          const float* weights, int M, float floor);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_QSPOPTKERNELS_H_ */
