/* Small helpers shared by the kernel sources; not part of the library's interface. */
#ifndef FRONTEND_DSP_QSPOPTKERNELSINTERNAL_H_
#define FRONTEND_DSP_QSPOPTKERNELSINTERNAL_H_

#include <stdint.h>

/* On x86-64 (GCC) the float kernels get an FMA clone picked at load time. fmaf is exactly
 * rounded in both clones, so the results are identical; only the speed differs. Clang builds
 * (the fuzzing build) and thread-sanitizer builds keep the plain version. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(QSP_NO_TARGET_CLONES)
#define QSP_FMA_CLONES __attribute__((target_clones("fma", "default")))
/* Integer kernels: exact sums, so any vector width gives the same bits. */
#define QSP_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QSP_FMA_CLONES
#define QSP_AVX2_CLONES
#endif

/* An exponent byte from a wider value. */
static inline int8_t qsp_sat8(int v) {
  return (int8_t)(v < -128 ? -128 : (v > 127 ? 127 : v));
}

/* Arithmetic right shift of a 32-bit value by 0..inf (large shifts give 0 or -1). */
static inline int32_t qsp_asr32(int32_t v, int s) { return s >= 31 ? (v < 0 ? -1 : 0) : v >> s; }

/* Arithmetic right shift of a 64-bit value by 0..inf. */
static inline int64_t qsp_asr64(int64_t v, int s) { return s >= 63 ? (v < 0 ? -1 : 0) : v >> s; }

static inline int32_t qsp_sat32(int64_t v) {
  return (int32_t)(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

/* Number of bits after the sign bit that equal it (63 for 0 and -1). */
static inline int qsp_cls64(int64_t v) {
  uint64_t u = (uint64_t)(v < 0 ? ~v : v);
  return u == 0 ? 63 : __builtin_clzll(u) - 1;
}

/* Normalised i16dq of an exact value acc / 2^e (64-bit accumulator). */
static inline void qsp_norm64(int64_t acc, int e, int16_t* m, int8_t* q) {
  const int s = qsp_cls64(acc);
  *m = (int16_t)((int64_t)((uint64_t)acc << s) >> 48);
  *q = qsp_sat8(e + s - 48);
}

/* f32 -> one i16dq element (see QspOpt_VecNorm_f32i16dq). */
static inline void qsp_f32_to_dq(float x, int16_t* m, int8_t* q) {
  union {
    float f;
    uint32_t u;
  } b = {x};
  if ((b.u & 0x7fffffffu) == 0) {
    *m = 0;
    *q = 30;
    return;
  }
  int e = 141 - (int)((b.u >> 23) & 0xff);
  int mag = 0x4000 | (int)((b.u >> 9) & 0x3fff);
  if (e > 30) {
    mag = e - 30 >= 15 ? 0 : mag >> (e - 30);
    e = 30;
  }
  *m = (int16_t)((b.u >> 31) ? -mag : mag);
  *q = (int8_t)e;
}

#endif /* FRONTEND_DSP_QSPOPTKERNELSINTERNAL_H_ */
