#ifndef COMMON_ENGINE_CORE_AM_YNN_KERNELS_H_
#define COMMON_ENGINE_CORE_AM_YNN_KERNELS_H_

// Vector kernels of the network runtime. Every kernel walks its elements in the same phases:
// blocks of 4 ("vector positions", floor(n / 4) * 4 elements) and then the 0-3 remaining
// elements one at a time ("tail"). The float dot products keep four lanes per output, lane j
// summing the products of the elements whose index is j mod 4 with fused multiply-adds in
// index order; the lanes reduce as (l2 + l3) + (l0 + l1), the tail adds its products with
// scalar fused multiply-adds, and the output receives output + sum. That order is the contract:
// every implementation (portable, AVX2) gives the same bits. Integer sums are 32-bit two's
// complement and wrap.
//
// No kernel allocates, keeps state or needs aligned pointers. Lengths are element counts.

// *out += sum of a[i] * b[i], i < n.
void dotprod_neon(const float* a, const float* b, float* out, unsigned long n);
void dotprod_neon(const short* a, const short* b, int* out, unsigned long n);
// Bytes are unsigned.
void dotprod_neon(const unsigned char* a, const unsigned char* b, int* out, unsigned long n);
// For k = 0..3: out[k * ldo] += sum of a[i] * b[k * ldb + i] (strides in elements).
void dotprod4_neon(const float* a, const float* b, unsigned long ldb, float* out, unsigned long ldo,
                   unsigned long n);
void dotprod4_neon(const short* a, const short* b, unsigned long ldb, int* out, unsigned long ldo,
                   unsigned long n);
void dotprod4_neon(const unsigned char* a, const unsigned char* b, unsigned long ldb, int* out,
                   unsigned long ldo, unsigned long n);
// dst[i] += src[i].
void add_neon(float* dst, const float* src, unsigned long n);
// dst[i] = fma(x[i], f[i], dst[i]), one fused multiply-add per element (an FSMN memory tap).
void fmadd_neon(float* dst, const float* x, const float* f, unsigned long n);
// dst[i] = fma(scale, float(src[i]), dst[i]).
void scaleadd_neon(float scale, float* dst, const int* src, unsigned long n);
// max(0, max |x[i]|). Vector positions: four lanes, a NaN poisons its lane; the lanes then
// combine, and the tail joins, through a maximum that ignores NaN.
float max_abs_neon(const float* x, unsigned long n);
// q[i] = x[i] * factor rounded half away from zero, saturated to [-32768, 32767]; NaN gives 0.
// Vector positions add +-0.5 and truncate (0.49999997 gives 1), the tail rounds the product
// (0.49999997 gives 0).
void quantize_neon(const float* x, short* q, unsigned long n, float factor);
// Vector positions: x = x > 0 or NaN ? x : +0. Tail: x < 0 ? 0 : x.
void relu_neon(float* x, unsigned long n);

namespace quor {
namespace ynn_kernels {

// One implementation of every kernel, plus the inner block of the matrix products:
// acc[j * ldacc + c] += dot(column c of a, column j of b) over n elements, for c < nc and
// j < nj, each output computed exactly as the single dot product computes it.
struct KernelTable {
  const char* name;
  void (*dot_f32)(const float*, const float*, float*, unsigned long);
  void (*dot_s16)(const short*, const short*, int*, unsigned long);
  void (*dot_u8)(const unsigned char*, const unsigned char*, int*, unsigned long);
  void (*dot4_f32)(const float*, const float*, unsigned long, float*, unsigned long, unsigned long);
  void (*dot4_s16)(const short*, const short*, unsigned long, int*, unsigned long, unsigned long);
  void (*dot4_u8)(const unsigned char*, const unsigned char*, unsigned long, int*, unsigned long,
                  unsigned long);
  void (*add_f32)(float*, const float*, unsigned long);
  void (*fmadd_f32)(float*, const float*, const float*, unsigned long);
  void (*scaleadd)(float, float*, const int*, unsigned long);
  float (*max_abs)(const float*, unsigned long);
  void (*quantize)(const float*, short*, unsigned long, float);
  void (*relu)(float*, unsigned long);
  void (*block_f32)(const float* a, unsigned long lda, unsigned long nc, const float* b,
                    unsigned long ldb, unsigned long nj, unsigned long n, float* acc,
                    unsigned long ldacc);
  void (*block_s16)(const short* a, unsigned long lda, unsigned long nc, const short* b,
                    unsigned long ldb, unsigned long nj, unsigned long n, int* acc,
                    unsigned long ldacc);
  void (*block_u8)(const unsigned char* a, unsigned long lda, unsigned long nc,
                   const unsigned char* b, unsigned long ldb, unsigned long nj, unsigned long n,
                   int* acc, unsigned long ldacc);
};

// Plain C++ loops; runs everywhere.
const KernelTable& Portable();
// x86-64 AVX2 + FMA; null when the library was built for another processor or this one lacks
// either extension.
const KernelTable* Avx2();
// The table the kernels above and the matrix products use: the AVX2 one when available,
// chosen once at first use.
const KernelTable& Active();
// Makes `table` the active one (tests and benchmarks compare the implementations). Not for
// use while another thread runs kernels.
void UseKernels(const KernelTable& table);

namespace detail {
// Shared scalar pieces, so that every implementation finishes its tails identically.
float DotTailF32(const float* a, const float* b, unsigned long n, float sum);
float MaxAbsFinish(const float lanes[4], const float* tail, unsigned long n);
void QuantizeTail(const float* x, short* q, unsigned long n, float factor);
void ReluTail(float* x, unsigned long n);
}  // namespace detail

}  // namespace ynn_kernels
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_KERNELS_H_
