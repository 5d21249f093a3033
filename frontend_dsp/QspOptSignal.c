/* Signal-conditioning steps of the filter-bank front end. */
#include <math.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frontend_dsp/QspOptKernels.h"
#include "frontend_dsp/QspOptKernelsInternal.h"

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif

static inline uint32_t lcg(uint32_t x) { return x * 214013u + 2531011u; }

/* One Gaussian sample (in double, so a Python model with the same C library matches bit for bit). */
static inline double gauss(uint32_t* state) {
  uint32_t x = lcg(*state);
  const double u1 = (double)(((x >> 16) & 0x7fffu) + 1u) / 32769.0;
  x = lcg(x);
  const double u2 = (double)(((x >> 16) & 0x7fffu) + 1u) / 32769.0;
  *state = x;
  return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
}

uint32_t QspOpt_AddFixedDither_i16f32(float* out, const int16_t* in, int n, uint32_t state) {
  for (int i = 0; i < n; ++i) out[i] = (float)((double)in[i] + gauss(&state));
  return state;
}

uint32_t QspOpt_AddFixedDither_f32(float* out, const float* in, int n, uint32_t state) {
  for (int i = 0; i < n; ++i) out[i] = (float)((double)in[i] + gauss(&state));
  return state;
}

void QspOpt_DcNs_f32(float* out, const float* in, int n, float g) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += in[i];
  const float mean = (float)(g * sum);
  for (int i = 0; i < n; ++i) out[i] = in[i] - mean;
}

void QspOpt_DcNs_i16f32(float* out, const int16_t* in, int n, float g) {
  int64_t sum = 0; /* exact */
  for (int i = 0; i < n; ++i) sum += in[i];
  const float mean = (float)(g * (double)sum);
  for (int i = 0; i < n; ++i) out[i] = (float)in[i] - mean;
}

void QspOpt_PreEmpNs_f32(float* x, int n, float p) {
  for (int i = n - 1; i > 0; --i) x[i] -= p * x[i - 1];
  if (n > 0) x[0] -= p * x[0];
}

#if defined(__SSE2__)
/* ln of four positive normal floats: x = m 2^e with m in [sqrt(1/2), sqrt(2)), then ln(m) as
 * f - f^2/2 + f^3 P(f) with f = m - 1 (the minimax polynomial of the Cephes library's logf) and
 * e ln 2 added in two parts. Within 1 ulp of the exact logarithm (0.83 over every normal float). */
static inline __m128 log4_ps(__m128 x) {
  const __m128i bits = _mm_castps_si128(x);
  __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126));
  /* The mantissa in [0.5, 1). */
  __m128 m = _mm_or_ps(_mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x007fffff))),
                       _mm_set1_ps(0.5f));
  const __m128 small = _mm_cmplt_ps(m, _mm_set1_ps(0.707106781186547524f));
  e = _mm_add_epi32(e, _mm_castps_si128(small)); /* minus one where m < sqrt(1/2) */
  const __m128 one = _mm_set1_ps(1.0f);
  /* f = 2m - 1 where m < sqrt(1/2), else m - 1 (both exact). */
  const __m128 f = _mm_sub_ps(_mm_add_ps(m, _mm_and_ps(small, m)), one);
  const __m128 fe = _mm_cvtepi32_ps(e);
  const __m128 z = _mm_mul_ps(f, f);
  __m128 y = _mm_set1_ps(7.0376836292e-2f);
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-1.1514610310e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(1.1676998740e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-1.2420140846e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(1.4249322787e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-1.6668057665e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(2.0000714765e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(-2.4999993993e-1f));
  y = _mm_add_ps(_mm_mul_ps(y, f), _mm_set1_ps(3.3333331174e-1f));
  y = _mm_mul_ps(_mm_mul_ps(y, f), z);
  y = _mm_add_ps(y, _mm_mul_ps(fe, _mm_set1_ps(-2.12194440e-4f)));
  y = _mm_sub_ps(y, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
  return _mm_add_ps(_mm_add_ps(f, y), _mm_mul_ps(fe, _mm_set1_ps(0.693359375f)));
}

/* Whether all four are positive, normal and finite (the bit patterns 2^-126 .. FLT_MAX). */
static inline int normal4_ps(__m128 x) {
  const __m128i b = _mm_castps_si128(x);
  const __m128i lo = _mm_cmplt_epi32(b, _mm_set1_epi32(0x00800000));
  const __m128i hi = _mm_cmpgt_epi32(b, _mm_set1_epi32(0x7f7fffff));
  return _mm_movemask_epi8(_mm_or_si128(lo, hi)) == 0;
}
#endif

#if defined(__SSE2__)
static inline __m128 log4_or_libm(__m128 x) {
  if (normal4_ps(x)) return log4_ps(x);
  /* Zero, subnormal, negative, infinite or NaN values: the library's logf. */
  float v[4];
  _mm_storeu_ps(v, x);
  for (int k = 0; k < 4; ++k) v[k] = logf(v[k]);
  return _mm_loadu_ps(v);
}
#endif

void QspOpt_Log_f32(float* out, const float* in, int n) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, log4_or_libm(_mm_loadu_ps(in + i)));
  if (i < n) {
    float v[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    for (int k = 0; i + k < n; ++k) v[k] = in[i + k];
    _mm_storeu_ps(v, log4_or_libm(_mm_loadu_ps(v)));
    for (int k = 0; i + k < n; ++k) out[i + k] = v[k];
    return;
  }
#endif
  for (; i < n; ++i) out[i] = logf(in[i]);
}

/* The FMA clone inlines fmaf (exactly rounded either way, so the same bits). The logarithms
 * are taken four at a time afterwards. */
QSP_FMA_CLONES void QspOpt_MelFltLog_f32(float* out, const float* power, const uint32_t* bands,
                                         const float* weights, int M, float floor) {
  for (int j = 0; j < M; ++j) {
    const int first = (int)(bands[j] & 0xffffu);
    const int count = (int)(bands[j] >> 16) + 1;
    float e = 0.0f;
    for (int k = 0; k < count; ++k) e = fmaf(weights[k], power[first + k], e);
    weights += count;
    out[j] = e > floor ? e : floor;
  }
  QspOpt_Log_f32(out, out, M);
}
