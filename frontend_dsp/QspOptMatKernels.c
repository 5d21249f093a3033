/* Matrix-vector kernels in float, half float and 8-bit integer weights. Four frames share one
 * pass over the weights; every output is still one chain of fused multiply-adds in index
 * order (or an exact integer sum), so any blocking of frames gives the same bits. */
#include <math.h>
#include <stddef.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frontend_dsp/QspOptKernels.h"
#include "frontend_dsp/QspOptKernelsInternal.h"

enum { ACT_NONE = 0, ACT_RELU = 1, ACT_SIGMOID = 2 };

static inline float apply_act(float v, int act) {
  if (act == ACT_RELU) return v > 0.0f ? v : 0.0f;
  if (act == ACT_SIGMOID) return 1.0f / (1.0f + expf(-v));
  return v;
}

/* ---- float ---- */

/* The clones sit on the workers themselves: a wrapper's clone would call the default-target
 * worker, and fmaf there is a library call. */
QSP_FMA_CLONES static void mat_f32(float* out, const float* in, const float* w, const float* b,
                                   int n, int din, int dout, int act) {
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* x0 = in + (size_t)j * din;
    const float* x1 = x0 + din;
    const float* x2 = x1 + din;
    const float* x3 = x2 + din;
    float* o = out + (size_t)j * dout;
    for (int i = 0; i < dout; ++i) {
      const float* wr = w + (size_t)i * din;
      float a0 = b ? b[i] : 0.0f, a1 = a0, a2 = a0, a3 = a0;
      for (int k = 0; k < din; ++k) {
        const float wk = wr[k];
        a0 = fmaf(wk, x0[k], a0);
        a1 = fmaf(wk, x1[k], a1);
        a2 = fmaf(wk, x2[k], a2);
        a3 = fmaf(wk, x3[k], a3);
      }
      o[i] = apply_act(a0, act);
      o[dout + i] = apply_act(a1, act);
      o[2 * dout + i] = apply_act(a2, act);
      o[3 * dout + i] = apply_act(a3, act);
    }
  }
  for (; j < n; ++j) {
    const float* x = in + (size_t)j * din;
    float* o = out + (size_t)j * dout;
    int i = 0;
    /* Four rows at a time: independent chains keep the multiply-add unit busy. */
    for (; i + 4 <= dout; i += 4) {
      const float* w0 = w + (size_t)i * din;
      const float* w1 = w0 + din;
      const float* w2 = w1 + din;
      const float* w3 = w2 + din;
      float a0 = b ? b[i] : 0.0f, a1 = b ? b[i + 1] : 0.0f;
      float a2 = b ? b[i + 2] : 0.0f, a3 = b ? b[i + 3] : 0.0f;
      for (int k = 0; k < din; ++k) {
        const float xk = x[k];
        a0 = fmaf(w0[k], xk, a0);
        a1 = fmaf(w1[k], xk, a1);
        a2 = fmaf(w2[k], xk, a2);
        a3 = fmaf(w3[k], xk, a3);
      }
      o[i] = apply_act(a0, act);
      o[i + 1] = apply_act(a1, act);
      o[i + 2] = apply_act(a2, act);
      o[i + 3] = apply_act(a3, act);
    }
    for (; i < dout; ++i) {
      const float* wr = w + (size_t)i * din;
      float a = b ? b[i] : 0.0f;
      for (int k = 0; k < din; ++k) a = fmaf(wr[k], x[k], a);
      o[i] = apply_act(a, act);
    }
  }
}

void QspOpt_MatMulMatBias_f32(float* out, const float* in, const float* w,
                                             const float* b, int n, int din, int dout) {
  mat_f32(out, in, w, b, n, din, dout, ACT_NONE);
}

void QspOpt_MatMulMatBiasReLU_f32(float* out, const float* in, const float* w,
                                                 const float* b, int n, int din, int dout) {
  mat_f32(out, in, w, b, n, din, dout, ACT_RELU);
}

void QspOpt_MatMulMatBiasSigmoid_f32(float* out, const float* in, const float* w,
                                                    const float* b, int n, int din, int dout) {
  mat_f32(out, in, w, b, n, din, dout, ACT_SIGMOID);
}

void QspOpt_MatMulMat_f32(float* out, const float* in, const float* w, int n,
                                         int din, int dout) {
  mat_f32(out, in, w, NULL, n, din, dout, ACT_NONE);
}

/* ---- half float ---- */

/* Widening is exact; a private copy so the loop can inline it. The half's bits shifted into
 * float position and scaled by 2^112 give every finite value exactly (subnormals included);
 * exponent 31 lands at 2^16 and above and becomes infinity or NaN with its payload. */
static inline float half_to_float(uint16_t h) {
  union {
    uint32_t u;
    float f;
  } r;
  r.u = (uint32_t)(h & 0x7fffu) << 13;
  r.f *= 5.192296858534828e33f; /* 2^112 */
  if (r.f >= 65536.0f) r.u |= 0x7f800000u;
  r.u |= (uint32_t)(h & 0x8000u) << 16;
  return r.f;
}

QSP_FMA_CLONES static void mat_f16(float* out, const uint16_t* in, const uint16_t* w,
                                   const float* b, int n, int din, int dout, int act) {
  for (int j = 0; j < n; ++j) {
    const uint16_t* x = in + (size_t)j * din;
    float* o = out + (size_t)j * dout;
    int i = 0;
    for (; i + 4 <= dout; i += 4) {
      const uint16_t* w0 = w + (size_t)i * din;
      const uint16_t* w1 = w0 + din;
      const uint16_t* w2 = w1 + din;
      const uint16_t* w3 = w2 + din;
      float a0 = b ? b[i] : 0.0f, a1 = b ? b[i + 1] : 0.0f;
      float a2 = b ? b[i + 2] : 0.0f, a3 = b ? b[i + 3] : 0.0f;
      for (int k = 0; k < din; ++k) {
        const float xk = half_to_float(x[k]);
        a0 = fmaf(half_to_float(w0[k]), xk, a0);
        a1 = fmaf(half_to_float(w1[k]), xk, a1);
        a2 = fmaf(half_to_float(w2[k]), xk, a2);
        a3 = fmaf(half_to_float(w3[k]), xk, a3);
      }
      o[i] = apply_act(a0, act);
      o[i + 1] = apply_act(a1, act);
      o[i + 2] = apply_act(a2, act);
      o[i + 3] = apply_act(a3, act);
    }
    for (; i < dout; ++i) {
      const uint16_t* wr = w + (size_t)i * din;
      float a = b ? b[i] : 0.0f;
      for (int k = 0; k < din; ++k) a = fmaf(half_to_float(wr[k]), half_to_float(x[k]), a);
      o[i] = apply_act(a, act);
    }
  }
}

void QspOpt_MatMulMatBias_f16f32(float* out, const uint16_t* in,
                                                const uint16_t* w, const float* b, int n,
                                                int din, int dout) {
  mat_f16(out, in, w, b, n, din, dout, ACT_NONE);
}

void QspOpt_MatMulMatBiasReLU_f16f32(float* out, const uint16_t* in,
                                                    const uint16_t* w, const float* b, int n,
                                                    int din, int dout) {
  mat_f16(out, in, w, b, n, din, dout, ACT_RELU);
}

void QspOpt_MatMulMatBiasSigmoid_f16f32(float* out, const uint16_t* in,
                                                       const uint16_t* w, const float* b, int n,
                                                       int din, int dout) {
  mat_f16(out, in, w, b, n, din, dout, ACT_SIGMOID);
}

void QspOpt_MatMulMat_f16f32(float* out, const uint16_t* in, const uint16_t* w,
                                            int n, int din, int dout) {
  mat_f16(out, in, w, NULL, n, din, dout, ACT_NONE);
}

/* ---- 8-bit weights ---- */

/* Exact dot product of int8 weights and int16 values: 32-bit sums over blocks of up to 256
 * values (|w x| <= 2^22, so a block stays below 2^30). The weights widened to 16 bits make the
 * block a plain 16-bit multiply-add reduction, which the compiler turns into pair-wise
 * multiply-adds (pmaddwd); the sums are exact, so the order does not change the result. */
static inline __attribute__((always_inline)) int64_t dot_m8(const int8_t* w, const int16_t* x,
                                                            int din) {
  int64_t acc = 0;
  for (int k = 0; k < din; k += 256) {
    const int end = din - k > 256 ? k + 256 : din;
    int32_t s = 0;
    for (int i = k; i < end; ++i) s += (int16_t)w[i] * x[i];
    acc += s;
  }
  return acc;
}

/* dot_m8 of four weight rows (din apart) with the same values: x is read once for the four,
 * and the four sums run side by side. Exact sums, so the same results. */
static inline __attribute__((always_inline)) void dot4_m8(const int8_t* w, const int16_t* x,
                                                          int din, int64_t acc[4]) {
  const int8_t* w0 = w;
  const int8_t* w1 = w + din;
  const int8_t* w2 = w + 2 * (size_t)din;
  const int8_t* w3 = w + 3 * (size_t)din;
  acc[0] = acc[1] = acc[2] = acc[3] = 0;
  for (int k = 0; k < din; k += 256) {
    const int end = din - k > 256 ? k + 256 : din;
    int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = k; i < end; ++i) {
      const int32_t xi = x[i];
      s0 += (int16_t)w0[i] * xi;
      s1 += (int16_t)w1[i] * xi;
      s2 += (int16_t)w2[i] * xi;
      s3 += (int16_t)w3[i] * xi;
    }
    acc[0] += s0;
    acc[1] += s1;
    acc[2] += s2;
    acc[3] += s3;
  }
}

/* floor(bi * 2^(qj - 15)), exact in 64 bits (|bi| < 2^31, qj <= 31). */
static inline int64_t bias_term(int32_t bi, int qj) {
  const int s = qj - 15;
  return s >= 0 ? (int64_t)bi * ((int64_t)1 << s) : qsp_asr64(bi, -s);
}

/* 2^p as a double, built from its bits: multiplying by it is the same as ldexp, without the
 * call, while p stays in the normal range. */
static inline double pow2(int p) {
  if (p < -1022 || p > 1023) return ldexp(1.0, p);
  union {
    uint64_t u;
    double d;
  } b = {(uint64_t)(p + 1023) << 52};
  return b.d;
}

/* How far from either end of the 9 dropped bits a float logistic must lie to truncate to the
 * double path's bits. In float for |v| < 16 the result is within 21 ulp of the double path's
 * (v's rounding 2^-20 relative, expf, the sum and the quotient); when v is a float itself (the
 * layers' values nearly always are) there is no rounding of v, and over every float of
 * |v| < 16 the float logistic is within 2 ulp (with glibc's expf and with v_expf alike). */
static inline uint32_t sigmoid_margin(double v) { return (double)(float)v == v ? 4u : 40u; }

/* The logistic of v as the double path below rounds it to a float, for the i16dq conversion
 * that keeps the float's top 14 mantissa bits, given s, the float path's logistic of v (any
 * value for |v| >= 16). For |v| < 16 s is used
 * where its 9 dropped bits lie sigmoid_margin or more from either end (it truncates to the same
 * bits there); elsewhere (a few values in a hundred) and for larger |v| the double path runs.
 * The bits never differ. */
static inline float sigmoid_checked(double v, float s) {
  uint32_t u;
  memcpy(&u, &s, sizeof(u));
  const uint32_t low = u & 0x1ffu, margin = sigmoid_margin(v);
  if (fabs(v) < 16.0 && low >= margin && low <= 511u - margin) return s;
  return (float)(1.0 / (1.0 + exp(-v)));
}

static inline float sigmoid_for_dq(double v) {
  return sigmoid_checked(v, fabs(v) < 16.0 ? 1.0f / (1.0f + expf(-(float)v)) : 0.0f);
}

#if defined(__SSE2__)
/* e^x for |x| < 16, four lanes (Cephes' single-precision exponential: x = n ln2 + r with
 * |r| <= ln2 / 2, a degree-6 polynomial for e^r, 2^n put in the exponent bits). Over every float
 * in (-16, 16) it is within 1 ulp of e^x rounded from double, as glibc's expf, and the logistic
 * 1 / (1 + e^-x) built on it within 2 ulp as with expf: the margins of sigmoid_for_dq hold. */
static inline __m128 v_expf(__m128 x) {
  const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
  const __m128 fx = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)), half);
  __m128 nf = _mm_cvtepi32_ps(_mm_cvttps_epi32(fx));
  nf = _mm_sub_ps(nf, _mm_and_ps(_mm_cmpgt_ps(nf, fx), one)); /* floor */
  const __m128 r = _mm_sub_ps(_mm_sub_ps(x, _mm_mul_ps(nf, _mm_set1_ps(0.693359375f))),
                              _mm_mul_ps(nf, _mm_set1_ps(-2.12194440e-4f)));
  __m128 y = _mm_set1_ps(1.9875691500E-4f);
  y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(1.3981999507E-3f));
  y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(8.3334519073E-3f));
  y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(4.1665795894E-2f));
  y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(1.6666665459E-1f));
  y = _mm_add_ps(_mm_mul_ps(y, r), half);
  y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, _mm_mul_ps(r, r)), r), one);
  const __m128i e = _mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(nf), _mm_set1_epi32(127)), 23);
  return _mm_mul_ps(y, _mm_castsi128_ps(e));
}
#endif

#if defined(__SSE2__)
/* sigmoid_checked and qsp_f32_to_dq for four values at once when all four take the common
 * case: |v| < 16 (x = (float)v below 16 implies it), s's dropped bits inside the margin, and s
 * at least 2^-16 (no denormalising shift). Writes the outputs and returns 1 then; returns 0
 * (nothing written) when a lane needs the scalar path. */
static inline int sigmoid4_dq(const double* v, __m128 x, __m128 s, int16_t* om, int8_t* oq) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128i small = _mm_castps_si128(
      _mm_cmplt_ps(_mm_and_ps(x, abs_mask), _mm_set1_ps(16.0f)));
  /* Lanes whose v is a float itself take the narrow margin. */
  const __m128d e0 = _mm_cmpeq_pd(_mm_cvtps_pd(x), _mm_loadu_pd(v));
  const __m128d e1 = _mm_cmpeq_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), _mm_loadu_pd(v + 2));
  const __m128i exact = _mm_castps_si128(
      _mm_shuffle_ps(_mm_castpd_ps(e0), _mm_castpd_ps(e1), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i margin = _mm_or_si128(_mm_and_si128(exact, _mm_set1_epi32(4)),
                                      _mm_andnot_si128(exact, _mm_set1_epi32(40)));
  const __m128i u = _mm_castps_si128(s);
  const __m128i low = _mm_and_si128(u, _mm_set1_epi32(0x1ff));
  const __m128i ex = _mm_srli_epi32(u, 23); /* s > 0: the sign bit is clear */
  __m128i bad = _mm_cmplt_epi32(low, margin);
  bad = _mm_or_si128(bad, _mm_cmpgt_epi32(low, _mm_sub_epi32(_mm_set1_epi32(511), margin)));
  bad = _mm_or_si128(bad, _mm_cmplt_epi32(ex, _mm_set1_epi32(111)));
  bad = _mm_or_si128(bad, _mm_xor_si128(small, _mm_set1_epi32(-1)));
  if (_mm_movemask_epi8(bad) != 0) return 0;
  const __m128i top = _mm_and_si128(_mm_srli_epi32(u, 9), _mm_set1_epi32(0x3fff));
  const __m128i mag = _mm_or_si128(_mm_set1_epi32(0x4000), top);
  const __m128i q = _mm_sub_epi32(_mm_set1_epi32(141), ex);
  _mm_storel_epi64((__m128i*)om, _mm_packs_epi32(mag, mag));
  const __m128i q16 = _mm_packs_epi32(q, q);
  const int32_t q8 = _mm_cvtsi128_si32(_mm_packs_epi16(q16, q16));
  memcpy(oq, &q8, 4);
  return 1;
}
#endif

/* sigmoid_for_dq over a row's values into the i16dq outputs, four values per exponential. */
static void sigmoid_row(const double* v, int count, int16_t* om, int8_t* oq) {
  int i = 0;
#if defined(__SSE2__)
  const __m128 one = _mm_set1_ps(1.0f), sign = _mm_set1_ps(-0.0f);
  for (; i + 4 <= count; i += 4) {
    const __m128 x =
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(v + i)), _mm_cvtpd_ps(_mm_loadu_pd(v + i + 2)));
    const __m128 sv = _mm_div_ps(one, _mm_add_ps(one, v_expf(_mm_xor_ps(x, sign))));
    if (sigmoid4_dq(v + i, x, sv, om + i, oq + i)) continue;
    float s[4];
    _mm_storeu_ps(s, sv);
    for (int l = 0; l < 4; ++l) {
      qsp_f32_to_dq(sigmoid_checked(v[i + l], s[l]), &om[i + l], &oq[i + l]);
    }
  }
#endif
  for (; i < count; ++i) qsp_f32_to_dq(sigmoid_for_dq(v[i]), &om[i], &oq[i]);
}

/* The biased sums of outputs i0 .. i0+count-1 for frame x (values x, exponent qj), four weight
 * rows at a time. Forced inline, like the dot products, so that mat_m8's AVX2 clone holds its
 * own 256-bit copy: an out-of-line helper is compiled for the default target only. */
static inline __attribute__((always_inline)) void sums_m8(const int8_t* w, const int16_t* x,
                                                          const int32_t* b, int qj, int din,
                                                          int i0, int count, int64_t* acc) {
  int i = 0;
  for (; i + 4 <= count; i += 4) dot4_m8(w + (size_t)(i0 + i) * din, x, din, acc + i);
  for (; i < count; ++i) acc[i] = dot_m8(w + (size_t)(i0 + i) * din, x, din);
  if (b)
    for (i = 0; i < count; ++i) acc[i] += bias_term(b[i0 + i], qj);
}

QSP_AVX2_CLONES static void mat_m8(int16_t* out, int8_t* out_q, const int16_t* in,
                                   const int8_t* in_q, const int8_t* w, const int8_t* w_shift,
                                   const int32_t* b, int n, int din, int dout, int act) {
  for (int j = 0; j < n; ++j) {
    const int16_t* x = in + (size_t)j * din;
    const int qj = in_q[j];
    int16_t* om = out + (size_t)j * dout;
    int8_t* oq = out_q + (size_t)j * dout;
    /* Up to 64 outputs at a time: their sums, then their activations (logistics together). */
    for (int i0 = 0; i0 < dout; i0 += 64) {
      const int count = dout - i0 < 64 ? dout - i0 : 64;
      int64_t acc[64];
      sums_m8(w, x, b, qj, din, i0, count, acc);
      if (act == ACT_SIGMOID) {
        double v[64];
        for (int i = 0; i < count; ++i) v[i] = (double)acc[i] * pow2(-(qj + w_shift[i0 + i]));
        sigmoid_row(v, count, om + i0, oq + i0);
        continue;
      }
      for (int i = 0; i < count; ++i) {
        if (act == ACT_RELU && acc[i] <= 0) acc[i] = 0;
        qsp_norm64(acc[i], qj + w_shift[i0 + i], &om[i0 + i], &oq[i0 + i]);
      }
    }
  }
}

void QspOpt_MatMulMatBias_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                      const int8_t* in_q, const int8_t* w, const int8_t* w_shift,
                                      const int32_t* b, int n, int din, int dout) {
  mat_m8(out, out_q, in, in_q, w, w_shift, b, n, din, dout, ACT_NONE);
}

void QspOpt_MatMulMatBiasReLU_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                          const int8_t* in_q, const int8_t* w,
                                          const int8_t* w_shift, const int32_t* b, int n, int din,
                                          int dout) {
  mat_m8(out, out_q, in, in_q, w, w_shift, b, n, din, dout, ACT_RELU);
}

void QspOpt_MatMulMat_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                  const int8_t* in_q, const int8_t* w, const int8_t* w_shift,
                                  int n, int din, int dout) {
  mat_m8(out, out_q, in, in_q, w, w_shift, NULL, n, din, dout, ACT_NONE);
}

void QspOpt_MatMulMatBiasSigmoid_m8i16qi16dq(int16_t* out, int8_t* out_q, const int16_t* in,
                                             const int8_t* in_q, const int8_t* w,
                                             const int8_t* w_shift, const int32_t* b, int n,
                                             int din, int dout) {
  mat_m8(out, out_q, in, in_q, w, w_shift, b, n, din, dout, ACT_SIGMOID);
}
