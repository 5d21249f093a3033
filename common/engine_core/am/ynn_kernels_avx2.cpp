// AVX2 + FMA kernels, chosen at run time. This file is compiled for the baseline processor:
// only the functions marked with the target attribute use the extensions, and it includes no
// header whose inline functions could be emitted with AVX2 code and picked by the linker for
// callers on other processors. Each kernel gives the bits of the portable one.
#include "common/engine_core/am/ynn_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

// Turns the extensions on for one function. The small helpers carry it too, because GCC and Clang
// refuse to inline these intrinsics into a function without the matching target. Nothing marked
// with it may run before CpuHasAvx2Fma() has returned true.
#define YNN_AVX2 __attribute__((target("avx2,fma")))

namespace quor {
namespace ynn_kernels {

namespace {

// ---- float dot products ------------------------------------------------------------------
// One 4-lane accumulator per output, exactly the lanes of the contract.

YNN_AVX2 inline float ReduceLanes(__m128 v) {
  // _mm_store_ps needs a 16-byte boundary, hence the alignas.
  alignas(16) float l[4];
  _mm_store_ps(l, v);
  return (l[2] + l[3]) + (l[0] + l[1]);
}

// Four outputs' lane sets at once: transposed, each output still sums (l2 + l3) + (l0 + l1).
YNN_AVX2 inline __m128 ReduceLanes4(__m128 u0, __m128 u1, __m128 u2, __m128 u3) {
  // After the transpose u0 holds lane 0 of all four outputs, u1 lane 1, and so on. The vertical
  // additions then leave the sum of output k in element k.
  _MM_TRANSPOSE4_PS(u0, u1, u2, u3);
  return _mm_add_ps(_mm_add_ps(u2, u3), _mm_add_ps(u0, u1));
}

// Intrinsic counterpart of detail::DotTailF32. Both round once per product and go in index order
// from the same starting sum, so they end with the same bits.
YNN_AVX2 inline float FmaTail(const float* a, const float* b, unsigned long n, float sum) {
  __m128 s = _mm_set_ss(sum);
  for (unsigned long i = 0; i < n; ++i) {
    s = _mm_fmadd_ss(_mm_load_ss(a + i), _mm_load_ss(b + i), s);
  }
  return _mm_cvtss_f32(s);
}

YNN_AVX2 void DotF32(const float* a, const float* b, float* out, unsigned long n) {
  const unsigned long n4 = n & ~3ul;
  __m128 acc = _mm_setzero_ps();
  unsigned long i = 0;
  // Each step rounds once per lane, as the four std::fma calls of the portable loop do. A separate
  // multiply and add would break the match.
  for (; i < n4; i += 4) acc = _mm_fmadd_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i), acc);
  const float sum = FmaTail(a + n4, b + n4, n - n4, ReduceLanes(acc));
  *out = *out + sum;
}

YNN_AVX2 void Dot4F32(const float* a, const float* b, unsigned long ldb, float* out,
                      unsigned long ldo, unsigned long n) {
  const unsigned long n4 = n & ~3ul;
  const float* b0 = b;
  const float* b1 = b + ldb;
  const float* b2 = b + 2 * ldb;
  const float* b3 = b + 3 * ldb;
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  for (unsigned long i = 0; i < n4; i += 4) {
    // The four elements of a are loaded once and used for all four columns. Each column keeps its
    // own accumulator, so every output sees the operations of a single DotF32.
    const __m128 va = _mm_loadu_ps(a + i);
    s0 = _mm_fmadd_ps(va, _mm_loadu_ps(b0 + i), s0);
    s1 = _mm_fmadd_ps(va, _mm_loadu_ps(b1 + i), s1);
    s2 = _mm_fmadd_ps(va, _mm_loadu_ps(b2 + i), s2);
    s3 = _mm_fmadd_ps(va, _mm_loadu_ps(b3 + i), s3);
  }
  const unsigned long t = n - n4;
  alignas(16) float l[4];
  _mm_store_ps(l, ReduceLanes4(s0, s1, s2, s3));
  const float* bs[4] = {b0, b1, b2, b3};
  // l[k] is the reduced sum of output k and the starting value of its tail. With t = 0 FmaTail
  // returns it unchanged.
  for (int k = 0; k < 4; ++k) {
    out[k * ldo] = out[k * ldo] + FmaTail(a + n4, bs[k] + n4, t, l[k]);
  }
}

// Four units (a columns) against four frames (b columns). A 256-bit accumulator holds the
// four lanes of two units for one frame, so 8 registers carry the 16 independent lane sets.
YNN_AVX2 void Tile4x4F32(const float* a, unsigned long lda, const float* b, unsigned long ldb,
                         unsigned long n, float* acc, unsigned long ldacc) {
  const unsigned long n4 = n & ~3ul;
  const float* a0 = a;
  const float* a1 = a + lda;
  const float* a2 = a + 2 * lda;
  const float* a3 = a + 3 * lda;
  const float* b0 = b;
  const float* b1 = b + ldb;
  const float* b2 = b + 2 * ldb;
  const float* b3 = b + 3 * ldb;
  // The first digit is the frame and the second the unit pair: s10 holds frame 1 with unit 0 in
  // its low half and unit 1 in its high half, and s11 holds frame 1 with units 2 and 3.
  __m256 s00 = _mm256_setzero_ps(), s01 = _mm256_setzero_ps();
  __m256 s10 = _mm256_setzero_ps(), s11 = _mm256_setzero_ps();
  __m256 s20 = _mm256_setzero_ps(), s21 = _mm256_setzero_ps();
  __m256 s30 = _mm256_setzero_ps(), s31 = _mm256_setzero_ps();
  for (unsigned long i = 0; i < n4; i += 4) {
    const __m256 a01 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a0 + i)), _mm_loadu_ps(a1 + i), 1);
    const __m256 a23 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a2 + i)), _mm_loadu_ps(a3 + i), 1);
    // The same four frame elements go to both halves, so each half builds the four lanes of one
    // output. Loading eight consecutive elements instead would give eight lanes per output and
    // change the rounding.
    __m256 vb = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b0 + i));
    s00 = _mm256_fmadd_ps(a01, vb, s00);
    s01 = _mm256_fmadd_ps(a23, vb, s01);
    vb = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b1 + i));
    s10 = _mm256_fmadd_ps(a01, vb, s10);
    s11 = _mm256_fmadd_ps(a23, vb, s11);
    vb = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b2 + i));
    s20 = _mm256_fmadd_ps(a01, vb, s20);
    s21 = _mm256_fmadd_ps(a23, vb, s21);
    vb = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b3 + i));
    s30 = _mm256_fmadd_ps(a01, vb, s30);
    s31 = _mm256_fmadd_ps(a23, vb, s31);
  }
  const __m256 sums[4][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}};
  const float* as[4] = {a0, a1, a2, a3};
  const float* bs[4] = {b0, b1, b2, b3};
  const unsigned long t = n - n4;
  for (int j = 0; j < 4; ++j) {
    float* out = acc + j * ldacc;
    // The halves are passed in unit order 0, 1, 2, 3, so element c of the result belongs to unit
    // c.
    const __m128 lanes = ReduceLanes4(
        _mm256_castps256_ps128(sums[j][0]), _mm256_extractf128_ps(sums[j][0], 1),
        _mm256_castps256_ps128(sums[j][1]), _mm256_extractf128_ps(sums[j][1], 1));
    // The four units of a frame are adjacent in acc, so without a tail one vector addition updates
    // them all. The scalar path below would give the same values with t = 0.
    if (t == 0) {
      _mm_storeu_ps(out, _mm_add_ps(_mm_loadu_ps(out), lanes));
      continue;
    }
    alignas(16) float l[4];
    _mm_store_ps(l, lanes);
    for (int c = 0; c < 4; ++c) out[c] = out[c] + FmaTail(as[c] + n4, bs[j] + n4, t, l[c]);
  }
}

YNN_AVX2 void BlockF32(const float* a, unsigned long lda, unsigned long nc, const float* b,
                       unsigned long ldb, unsigned long nj, unsigned long n, float* acc,
                       unsigned long ldacc) {
  unsigned long c = 0;
  // With nc = 6 and nj = 5, units 0-3 take one tile for frames 0-3 and one swapped Dot4F32 for
  // frame 4. Units 4 and 5 each take a Dot4F32 and a DotF32. That makes 16 + 4 + 8 + 2 = 30
  // outputs, each updated once.
  for (; c + 4 <= nc; c += 4) {
    const float* ac = a + c * lda;
    unsigned long j = 0;
    for (; j + 4 <= nj; j += 4)
      Tile4x4F32(ac, lda, b + j * ldb, ldb, n, acc + j * ldacc + c, ldacc);
    // One frame against four units: the four-column form with the roles swapped (the
    // product is symmetric, so each output sees the same operations).
    for (; j < nj; ++j) Dot4F32(b + j * ldb, ac, lda, acc + j * ldacc + c, 1, n);
  }
  for (; c < nc; ++c) {
    const float* ac = a + c * lda;
    unsigned long j = 0;
    for (; j + 4 <= nj; j += 4) Dot4F32(ac, b + j * ldb, ldb, acc + j * ldacc + c, ldacc, n);
    for (; j < nj; ++j) DotF32(ac, b + j * ldb, acc + j * ldacc + c, n);
  }
}

// ---- integer dot products ----------------------------------------------------------------
// Exact (wrapping) sums: the lane layout is free. 16 elements per step through vpmaddwd; bytes
// are widened to 16 bits first, so a pair sum stays below 2^17.

YNN_AVX2 inline __m256i Load16(const short* p) {
  // The two Load16 overloads are what lets the templates below serve both element types: either
  // way they receive sixteen 16-bit values.
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
YNN_AVX2 inline __m256i Load16(const unsigned char* p) {
  // Zero extension keeps a byte of 200 at 200, where sign extension would make it -56. The result
  // is at most 255, so the signed multiply in vpmaddwd is exact.
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

YNN_AVX2 inline unsigned int HorizontalSum(__m256i v) {
  // Folds eight sums to four, then two, then one. The shuffle 0x4e swaps the 64-bit halves and
  // 0xb1 swaps neighbours, which leaves the total in element 0.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<unsigned int>(_mm_cvtsi128_si32(s));
}

// Handles up to 15 elements, not the 0-3 of the float tails. Wrapping sums do not depend on
// grouping, so the longer tail cannot change the result.
template <typename T>
YNN_AVX2 inline unsigned int IntTail(const T* a, const T* b, unsigned long n) {
  unsigned int sum = 0;
  for (unsigned long i = 0; i < n; ++i) {
    sum += static_cast<unsigned int>(static_cast<int>(a[i]) * static_cast<int>(b[i]));
  }
  return sum;
}

YNN_AVX2 inline void AddWrapping(int* out, unsigned int v) {
  *out = static_cast<int>(static_cast<unsigned int>(*out) + v);
}

template <typename T>
YNN_AVX2 void DotInt(const T* a, const T* b, int* out, unsigned long n) {
  // n = 37 gives n16 = 32: two vector steps, then 5 elements for IntTail.
  const unsigned long n16 = n & ~15ul;
  __m256i acc = _mm256_setzero_si256();
  for (unsigned long i = 0; i < n16; i += 16) {
    // vpmaddwd multiplies signed 16-bit pairs and adds neighbouring products into eight 32-bit
    // sums. With shorts, four factors of -32768 make 2^31, which wraps to -2^31; modulo 2^32 that
    // is still the portable result.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(Load16(a + i), Load16(b + i)));
  }
  AddWrapping(out, HorizontalSum(acc) + IntTail(a + n16, b + n16, n - n16));
}

template <typename T>
YNN_AVX2 void Dot4Int(const T* a, const T* b, unsigned long ldb, int* out, unsigned long ldo,
                      unsigned long n) {
  const unsigned long n16 = n & ~15ul;
  __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
  __m256i s2 = _mm256_setzero_si256(), s3 = _mm256_setzero_si256();
  for (unsigned long i = 0; i < n16; i += 16) {
    const __m256i va = Load16(a + i);
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(va, Load16(b + i)));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(va, Load16(b + ldb + i)));
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(va, Load16(b + 2 * ldb + i)));
    s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(va, Load16(b + 3 * ldb + i)));
  }
  const unsigned long t = n - n16;
  // The vector part and the tail are added as unsigned values before they reach the output, so a
  // sum that leaves the int range wraps here as it does in the portable kernel.
  AddWrapping(out, HorizontalSum(s0) + IntTail(a + n16, b + n16, t));
  AddWrapping(out + ldo, HorizontalSum(s1) + IntTail(a + n16, b + ldb + n16, t));
  AddWrapping(out + 2 * ldo, HorizontalSum(s2) + IntTail(a + n16, b + 2 * ldb + n16, t));
  AddWrapping(out + 3 * ldo, HorizontalSum(s3) + IntTail(a + n16, b + 3 * ldb + n16, t));
}

// Two units against four frames; the eight accumulators are named so they stay in registers.
template <typename T>
YNN_AVX2 void Tile2x4Int(const T* a, unsigned long lda, const T* b, unsigned long ldb,
                         unsigned long n, int* acc, unsigned long ldacc) {
  const unsigned long n16 = n & ~15ul;
  const T* a0 = a;
  const T* a1 = a + lda;
  const T* b0 = b;
  const T* b1 = b + ldb;
  const T* b2 = b + 2 * ldb;
  const T* b3 = b + 3 * ldb;
  // The first digit is the frame, the second the unit. Unlike in the float tile, a whole register
  // serves one output, because integer lanes may be regrouped freely.
  __m256i s00 = _mm256_setzero_si256(), s01 = _mm256_setzero_si256();
  __m256i s10 = _mm256_setzero_si256(), s11 = _mm256_setzero_si256();
  __m256i s20 = _mm256_setzero_si256(), s21 = _mm256_setzero_si256();
  __m256i s30 = _mm256_setzero_si256(), s31 = _mm256_setzero_si256();
  for (unsigned long i = 0; i < n16; i += 16) {
    const __m256i va0 = Load16(a0 + i);
    const __m256i va1 = Load16(a1 + i);
    __m256i vb = Load16(b0 + i);
    s00 = _mm256_add_epi32(s00, _mm256_madd_epi16(va0, vb));
    s01 = _mm256_add_epi32(s01, _mm256_madd_epi16(va1, vb));
    vb = Load16(b1 + i);
    s10 = _mm256_add_epi32(s10, _mm256_madd_epi16(va0, vb));
    s11 = _mm256_add_epi32(s11, _mm256_madd_epi16(va1, vb));
    vb = Load16(b2 + i);
    s20 = _mm256_add_epi32(s20, _mm256_madd_epi16(va0, vb));
    s21 = _mm256_add_epi32(s21, _mm256_madd_epi16(va1, vb));
    vb = Load16(b3 + i);
    s30 = _mm256_add_epi32(s30, _mm256_madd_epi16(va0, vb));
    s31 = _mm256_add_epi32(s31, _mm256_madd_epi16(va1, vb));
  }
  const unsigned long t = n - n16;
  const __m256i sums[4][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}};
  const T* bs[4] = {b0, b1, b2, b3};
  // Outputs of one frame lie side by side and frames lie ldacc apart, so unit 1 of frame j goes to
  // acc[j * ldacc + 1].
  for (int j = 0; j < 4; ++j) {
    AddWrapping(acc + j * ldacc, HorizontalSum(sums[j][0]) + IntTail(a0 + n16, bs[j] + n16, t));
    AddWrapping(acc + j * ldacc + 1, HorizontalSum(sums[j][1]) + IntTail(a1 + n16, bs[j] + n16, t));
  }
}

template <typename T>
YNN_AVX2 void BlockInt(const T* a, unsigned long lda, unsigned long nc, const T* b,
                       unsigned long ldb, unsigned long nj, unsigned long n, int* acc,
                       unsigned long ldacc) {
  unsigned long c = 0;
  // With nc = 3 and nj = 5, units 0 and 1 take one tile for frames 0-3 and two DotInt calls for
  // frame 4. Unit 2 then takes one Dot4Int and one DotInt: 8 + 2 + 4 + 1 = 15 outputs.
  for (; c + 2 <= nc; c += 2) {
    const T* ac = a + c * lda;
    unsigned long j = 0;
    for (; j + 4 <= nj; j += 4)
      Tile2x4Int(ac, lda, b + j * ldb, ldb, n, acc + j * ldacc + c, ldacc);
    for (; j < nj; ++j) {
      DotInt(ac, b + j * ldb, acc + j * ldacc + c, n);
      DotInt(ac + lda, b + j * ldb, acc + j * ldacc + c + 1, n);
    }
  }
  for (; c < nc; ++c) {
    const T* ac = a + c * lda;
    unsigned long j = 0;
    for (; j + 4 <= nj; j += 4) Dot4Int(ac, b + j * ldb, ldb, acc + j * ldacc + c, ldacc, n);
    for (; j < nj; ++j) DotInt(ac, b + j * ldb, acc + j * ldacc + c, n);
  }
}

// The wrappers from here to BlockU8 give the templates the exact signatures of the table members.
// The pointer type selects T and with it the Load16 overload.
YNN_AVX2 void DotS16(const short* a, const short* b, int* out, unsigned long n) {
  DotInt(a, b, out, n);
}
YNN_AVX2 void DotU8(const unsigned char* a, const unsigned char* b, int* out, unsigned long n) {
  DotInt(a, b, out, n);
}
YNN_AVX2 void Dot4S16(const short* a, const short* b, unsigned long ldb, int* out,
                      unsigned long ldo, unsigned long n) {
  Dot4Int(a, b, ldb, out, ldo, n);
}
YNN_AVX2 void Dot4U8(const unsigned char* a, const unsigned char* b, unsigned long ldb, int* out,
                     unsigned long ldo, unsigned long n) {
  Dot4Int(a, b, ldb, out, ldo, n);
}
YNN_AVX2 void BlockS16(const short* a, unsigned long lda, unsigned long nc, const short* b,
                       unsigned long ldb, unsigned long nj, unsigned long n, int* acc,
                       unsigned long ldacc) {
  BlockInt(a, lda, nc, b, ldb, nj, n, acc, ldacc);
}
YNN_AVX2 void BlockU8(const unsigned char* a, unsigned long lda, unsigned long nc,
                      const unsigned char* b, unsigned long ldb, unsigned long nj, unsigned long n,
                      int* acc, unsigned long ldacc) {
  BlockInt(a, lda, nc, b, ldb, nj, n, acc, ldacc);
}

// ---- element-wise kernels ----------------------------------------------------------------

YNN_AVX2 void AddF32(float* dst, const float* src, unsigned long n) {
  unsigned long i = 0;
  // Eight at a time is allowed here because an output depends on its own index alone, so there is
  // no summing order to keep.
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, _mm256_add_ps(_mm256_loadu_ps(dst + i), _mm256_loadu_ps(src + i)));
  }
  for (; i < n; ++i) dst[i] = dst[i] + src[i];
}

YNN_AVX2 void FmaddF32(float* dst, const float* x, const float* f, unsigned long n) {
  unsigned long i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(f + i),
                                              _mm256_loadu_ps(dst + i)));
  }
  for (; i < n; ++i) {
    // The leftover elements are fused as well. An element must give the same bits whether it falls
    // into the wide loop or here.
    dst[i] = _mm_cvtss_f32(
        _mm_fmadd_ss(_mm_set_ss(x[i]), _mm_set_ss(f[i]), _mm_set_ss(dst[i])));
  }
}

YNN_AVX2 void ScaleAdd(float scale, float* dst, const int* src, unsigned long n) {
  const __m256 vs = _mm256_set1_ps(scale);
  unsigned long i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v =
        _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    _mm256_storeu_ps(dst + i, _mm256_fmadd_ps(vs, v, _mm256_loadu_ps(dst + i)));
  }
  for (; i < n; ++i) {
    // Rounds the integer by the same rule as the vector conversion above, so 16777217 becomes
    // 16777216 on both paths.
    const __m128 r = _mm_fmadd_ss(_mm_set_ss(scale), _mm_cvtsi32_ss(_mm_setzero_ps(), src[i]),
                                  _mm_set_ss(dst[i]));
    dst[i] = _mm_cvtss_f32(r);
  }
}

// Lane maximum that turns the lane into the canonical quiet NaN once a NaN is met.
YNN_AVX2 inline __m256 NanMax(__m256 lane, __m256 v) {
  const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000));
  const __m256 unordered = _mm256_cmp_ps(v, lane, _CMP_UNORD_Q);
  // With a NaN operand vmaxps returns its second one, here the lane, so a NaN in v would vanish.
  // The unordered mask marks lanes where either side is NaN, and the blend puts the constant
  // there.
  return _mm256_blendv_ps(_mm256_max_ps(v, lane), nan, unordered);
}

YNN_AVX2 float MaxAbs(const float* x, unsigned long n) {
  // Clears only the sign bit, which gives the absolute value and leaves a NaN a NaN.
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const unsigned long n4 = n & ~3ul;
  const unsigned long n8 = n & ~7ul;
  __m256 lanes8 = _mm256_setzero_ps();
  for (unsigned long i = 0; i < n8; i += 8) {
    lanes8 = NanMax(lanes8, _mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask));
  }
  // Lanes j and j + 4 both hold the elements of index j mod 4.
  __m256 folded = NanMax(lanes8, _mm256_permute2f128_ps(lanes8, lanes8, 0x01));
  // n4 - n8 is 0 or 4, so at most one group of four is left. With n = 14 the wide loop takes
  // elements 0-7, this step 8-11, and the shared finish 12 and 13.
  if (n4 > n8) {
    const __m128 tail4 = _mm_and_ps(_mm_loadu_ps(x + n8), _mm256_castps256_ps128(abs_mask));
    // The cast leaves the upper half undefined. That does no harm, because only the lower four
    // lanes of folded are stored below.
    folded = NanMax(folded, _mm256_castps128_ps256(tail4));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm256_castps256_ps128(folded));
  return detail::MaxAbsFinish(lanes, x + n4, n - n4);
}

YNN_AVX2 inline __m256i Quantize8(__m256 v) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 half = _mm256_set1_ps(0.5f);
  // The operand order matters: with a NaN vmaxps and vminps return the second operand, so v has to
  // come first. A NaN then gives p = 0.5 and m = -0.5, which both truncate to 0.
  __m256 p = _mm256_add_ps(_mm256_max_ps(v, zero), half);
  // The clamp has to precede the conversion. An unclamped 1e10 would convert to the smallest int
  // and be packed as -32768 instead of 32767.
  p = _mm256_min_ps(p, _mm256_set1_ps(32767.0f));
  __m256 m = _mm256_sub_ps(_mm256_min_ps(v, zero), half);
  m = _mm256_max_ps(m, _mm256_set1_ps(-32768.0f));
  // For v = -3.7, p = 0.5 truncates to 0 and m = -4.2 truncates to -4, so the code is -4.
  return _mm256_add_epi32(_mm256_cvttps_epi32(p), _mm256_cvttps_epi32(m));
}

YNN_AVX2 void Quantize(const float* x, short* q, unsigned long n, float factor) {
  const __m256 vf = _mm256_set1_ps(factor);
  const unsigned long n4 = n & ~3ul;
  unsigned long i = 0;
  for (; i + 8 <= n4; i += 8) {
    const __m256i codes = Quantize8(_mm256_mul_ps(_mm256_loadu_ps(x + i), vf));
    // The halves are packed as two 128-bit operands to keep the codes in element order; a 256-bit
    // pack works within each half and would interleave them. Its saturation changes nothing, since
    // Quantize8 has already limited the range.
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), packed);
  }
  if (i < n4) {
    // The upper half of v is undefined after the cast, but only the lower four codes are packed.
    const __m256 v =
        _mm256_castps128_ps256(_mm_mul_ps(_mm_loadu_ps(x + i), _mm256_castps256_ps128(vf)));
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(Quantize8(v)), _mm_setzero_si128());
    // Writes 8 bytes, exactly four codes, so q is not touched beyond n4 here.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), packed);
  }
  // These last elements must not be taken into the vector steps, because QuantizeTail rounds the
  // product itself and differs from them just below one half.
  detail::QuantizeTail(x + n4, q + n4, n - n4, factor);
}

YNN_AVX2 void Relu(float* x, unsigned long n) {
  const __m256 zero = _mm256_setzero_ps();
  const unsigned long n4 = n & ~3ul;
  unsigned long i = 0;
  for (; i + 8 <= n4; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    // The predicate is "not less than or equal, or unordered", so the mask is all ones for
    // positive values and NaN, which keep their bits. Negative values and -0.0 are masked to +0.
    _mm256_storeu_ps(x + i, _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_NLE_UQ)));
  }
  if (i < n4) {
    const __m128 v = _mm_loadu_ps(x + i);
    _mm_storeu_ps(x + i, _mm_and_ps(v, _mm_cmp_ps(v, _mm_setzero_ps(), _CMP_NLE_UQ)));
  }
  detail::ReluTail(x + n4, n - n4);
}

// Filled by position, so the entries must follow the member order of KernelTable. Code elsewhere
// gets the address only through Avx2(), after the processor check.
const KernelTable kAvx2 = {
    "avx2",   DotF32,   DotS16, DotU8,    Dot4F32, Dot4S16,  Dot4U8,   AddF32,
    FmaddF32, ScaleAdd, MaxAbs, Quantize, Relu,    BlockF32, BlockS16, BlockU8,
};

bool CpuHasAvx2Fma() {
  // The feature data may not be set up yet when this runs from another static initialiser.
  __builtin_cpu_init();
  // AVX2 and FMA are separate processor features, and the kernels use both, so one alone is not
  // enough.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

const KernelTable* Avx2() {
  // The processor is asked once and the answer kept. A null result is what makes ActiveSlot()
  // start with the portable table.
  static const bool supported = CpuHasAvx2Fma();
  return supported ? &kAvx2 : nullptr;
}

}  // namespace ynn_kernels
}  // namespace quor

#else

namespace quor {
namespace ynn_kernels {
// Keeps the function defined on other targets, so ActiveSlot() needs no platform test of its own.
const KernelTable* Avx2() { return nullptr; }
}  // namespace ynn_kernels
}  // namespace quor

#endif
