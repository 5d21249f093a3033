/* SSE2 moves of complex values stored (re, im) interleaved: four values to a vector of real
 * parts and one of imaginary parts and back, two values' parts or order swapped, and sign masks
 * of the real or the imaginary lanes. Only moves and sign flips: the values are unchanged, so
 * vector code built on them keeps the scalar code's bits. */
#ifndef FRONTEND_DSP_SSECOMPLEX_H_
#define FRONTEND_DSP_SSECOMPLEX_H_

#if defined(__SSE2__)
#include <emmintrin.h>

/* p[0..7] (four values) to their real parts and their imaginary parts. */
static inline void sse_deal(const float* p, __m128* re, __m128* im) {
  const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
  *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

/* The inverse of sse_deal. */
static inline void sse_weave(float* p, __m128 re, __m128 im) {
  _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}

/* Two interleaved values with each one's parts swapped: (im, re) pairs. */
static inline __m128 sse_swap_parts(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}

/* Two interleaved values in the other order. */
static inline __m128 sse_swap_values(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2));
}

/* Masks that flip, by xor, the real parts or the imaginary parts of two interleaved values. */
static inline __m128 sse_sign_re(void) {
  return _mm_castsi128_ps(_mm_set_epi32(0, (int)0x80000000u, 0, (int)0x80000000u));
}

static inline __m128 sse_sign_im(void) {
  return _mm_castsi128_ps(_mm_set_epi32((int)0x80000000u, 0, (int)0x80000000u, 0));
}
#endif

/* 256-bit forms for loops that run where the processor has AVX, chosen at run time
 * (dsp_has_avx); GCC only, as the clang builds lack the target attribute's inlining. Each lane
 * does what the SSE2 loop's lane does, so the bits are the same. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define DSP_AVX_AT_RUN_TIME 1
#define DSP_AVX __attribute__((target("avx")))

static inline int dsp_has_avx(void) { return __builtin_cpu_supports("avx"); }

/* p[0..15] (eight values) to their real parts and their imaginary parts, bins in order. */
DSP_AVX static inline void avx_deal(const float* p, __m256* re, __m256* im) {
  const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8);
  const __m256 t0 = _mm256_permute2f128_ps(v0, v1, 0x20);
  const __m256 t1 = _mm256_permute2f128_ps(v0, v1, 0x31);
  *re = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));
  *im = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
}

/* The inverse of avx_deal. */
DSP_AVX static inline void avx_weave(float* p, __m256 re, __m256 im) {
  const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
  _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

/* sse_swap_parts and sse_sign_re on four interleaved values. */
DSP_AVX static inline __m256 avx_swap_parts(__m256 v) {
  return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}

DSP_AVX static inline __m256 avx_sign_re(void) {
  return _mm256_castsi256_ps(_mm256_set_epi32(0, (int)0x80000000u, 0, (int)0x80000000u, 0,
                                              (int)0x80000000u, 0, (int)0x80000000u));
}
#endif

#endif
