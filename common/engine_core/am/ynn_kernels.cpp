/*
 * Holds the portable loops for the kernels, scalar finishing steps shared with the AVX2 table, and
 * the global functions that callers use. Each global function fetches one process-wide table
 * pointer through Active() and forwards its arguments unchanged, so a switch made by UseKernels
 * takes effect at the next call. The pointer starts at the AVX2 table when Avx2() returns one and
 * at the portable table otherwise. Both tables must give the same bits, so a change to the
 * arithmetic or its order here needs the matching change in the AVX2 kernels.
 */
#include "common/engine_core/am/ynn_kernels.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quor {
namespace ynn_kernels {

namespace detail {

// Continues from the reduced lane sum, fusing the last products onto it one by one. Summing them
// separately first would round differently.
float DotTailF32(const float* a, const float* b, unsigned long n, float sum) {
  for (unsigned long i = 0; i < n; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

namespace {
// A maximum that ignores a NaN operand (both NaN: NaN).
inline float MaxIgnoringNan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
}  // namespace

// A poisoned lane drops out as long as another lane holds a number: {NaN, 2, 1, 3} gives 3. If all
// four are NaN, the first tail element that is a number replaces the NaN.
float MaxAbsFinish(const float lanes[4], const float* tail, unsigned long n) {
  float m = MaxIgnoringNan(MaxIgnoringNan(lanes[2], lanes[3]), MaxIgnoringNan(lanes[0], lanes[1]));
  for (unsigned long i = 0; i < n; ++i) m = MaxIgnoringNan(m, std::fabs(tail[i]));
  return m;
}

void QuantizeTail(const float* x, short* q, unsigned long n, float factor) {
  for (unsigned long i = 0; i < n; ++i) {
    // Halves go away from zero: a product of 2.5 gives 3 and -2.5 gives -3. The NaN and range
    // tests precede the cast because converting such values to short is undefined.
    const float r = std::round(x[i] * factor);
    if (std::isnan(r)) {
      q[i] = 0;
    } else if (r < -32768.0f) {
      q[i] = -32768;
    } else if (r > 32767.0f) {
      q[i] = 32767;
    } else {
      q[i] = static_cast<short>(r);
    }
  }
}

void ReluTail(float* x, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) {
    // NaN and -0.0 both fail this comparison and stay as they are, whereas the vector positions
    // turn -0.0 into +0.
    if (x[i] < 0.0f) x[i] = 0.0f;
  }
}

}  // namespace detail

namespace {

// ---- portable kernels: the lane loops of the contract, written out -------------------------

float DotLanes(const float* a, const float* b, unsigned long n) {
  float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
  const unsigned long n4 = n & ~3ul;
  for (unsigned long i = 0; i < n4; i += 4) {
    l0 = std::fma(a[i], b[i], l0);
    l1 = std::fma(a[i + 1], b[i + 1], l1);
    l2 = std::fma(a[i + 2], b[i + 2], l2);
    l3 = std::fma(a[i + 3], b[i + 3], l3);
  }
  // With n = 6 each lane holds one product here, and elements 4 and 5 are then fused onto this sum
  // by the tail.
  const float sum = (l2 + l3) + (l0 + l1);
  return detail::DotTailF32(a + n4, b + n4, n - n4, sum);
}

// Integer sums wrap: they are kept in unsigned 32-bit arithmetic.
template <typename T>
uint32_t DotInt(const T* a, const T* b, unsigned long n) {
  uint32_t sum = 0;
  for (unsigned long i = 0; i < n; ++i) {
    // A single product fits in 32 bits, the extreme being -32768 * -32768 = 2^30. The running sum
    // may not, and signed overflow would be undefined.
    sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]));
  }
  return sum;
}

inline void AddWrapping(int* out, uint32_t v) {
  *out = static_cast<int>(static_cast<uint32_t>(*out) + v);
}

// The old *out joins once, at the end. Splitting a range over two calls can therefore round
// differently from one call over the whole range.
void DotF32(const float* a, const float* b, float* out, unsigned long n) {
  *out = *out + DotLanes(a, b, n);
}
void DotS16(const short* a, const short* b, int* out, unsigned long n) {
  AddWrapping(out, DotInt(a, b, n));
}
void DotU8(const unsigned char* a, const unsigned char* b, int* out, unsigned long n) {
  AddWrapping(out, DotInt(a, b, n));
}

void Dot4F32(const float* a, const float* b, unsigned long ldb, float* out, unsigned long ldo,
             unsigned long n) {
  for (int k = 0; k < 4; ++k) DotF32(a, b + k * ldb, out + k * ldo, n);
}
void Dot4S16(const short* a, const short* b, unsigned long ldb, int* out, unsigned long ldo,
             unsigned long n) {
  for (int k = 0; k < 4; ++k) DotS16(a, b + k * ldb, out + k * ldo, n);
}
void Dot4U8(const unsigned char* a, const unsigned char* b, unsigned long ldb, int* out,
            unsigned long ldo, unsigned long n) {
  for (int k = 0; k < 4; ++k) DotU8(a, b + k * ldb, out + k * ldo, n);
}

void AddF32(float* dst, const float* src, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) dst[i] = dst[i] + src[i];
}

void FmaddF32(float* dst, const float* x, const float* f, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) dst[i] = std::fma(x[i], f[i], dst[i]);
}

// The integer becomes a float before the fused step, so magnitudes above 2^24 may already be
// rounded: 16777217 enters as 16777216.
void ScaleAdd(float scale, float* dst, const int* src, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i)
    dst[i] = std::fma(scale, static_cast<float>(src[i]), dst[i]);
}

float MaxAbs(const float* x, unsigned long n) {
  // A lane that meets a NaN stays the canonical quiet NaN, as a NaN-propagating lane maximum.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const unsigned long n4 = n & ~3ul;
  for (unsigned long i = 0; i < n4; i += 4) {
    for (int j = 0; j < 4; ++j) {
      const float v = std::fabs(x[i + j]);
      // For x = {NaN, 1, 2, 3, 9, 0, 0, 0} the result is 3: the 9 falls into lane 0, already
      // poisoned, and is lost.
      if (std::isnan(v) || std::isnan(lanes[j])) {
        lanes[j] = nan;
      } else if (v > lanes[j]) {
        lanes[j] = v;
      }
    }
  }
  return detail::MaxAbsFinish(lanes, x + n4, n - n4);
}

void Quantize(const float* x, short* q, unsigned long n, float factor) {
  const unsigned long n4 = n & ~3ul;
  for (unsigned long i = 0; i < n4; ++i) {
    const float v = x[i] * factor;
    // Comparisons written as the vector max/min give them: a NaN selects the constant.
    float p = (v > 0.0f ? v : 0.0f) + 0.5f;
    // Clamping while still in float keeps the int conversion defined for products such as 1e10.
    p = p < 32767.0f ? p : 32767.0f;
    float m = (v < 0.0f ? v : 0.0f) - 0.5f;
    m = m > -32768.0f ? m : -32768.0f;
    // One of the two terms truncates to 0. For v = 2.5, p = 3.0 and m = -0.5 give 3 + 0; for v =
    // -2.5, p = 0.5 and m = -3.0 give 0 - 3.
    q[i] = static_cast<short>(static_cast<int>(p) + static_cast<int>(m));
  }
  detail::QuantizeTail(x + n4, q + n4, n - n4, factor);
}

void Relu(float* x, unsigned long n) {
  const unsigned long n4 = n & ~3ul;
  for (unsigned long i = 0; i < n4; ++i) {
    if (!(x[i] > 0.0f) && !std::isnan(x[i])) x[i] = 0.0f;
  }
  detail::ReluTail(x + n4, n - n4);
}

// Dot and Dot4 must agree bit for bit, since the position of j decides which one computes an
// output: nj = 6 sends columns 0-3 through Dot4 and columns 4 and 5 through Dot.
template <typename T, typename Acc, void (*Dot)(const T*, const T*, Acc*, unsigned long),
          void (*Dot4)(const T*, const T*, unsigned long, Acc*, unsigned long, unsigned long)>
void Block(const T* a, unsigned long lda, unsigned long nc, const T* b, unsigned long ldb,
           unsigned long nj, unsigned long n, Acc* acc, unsigned long ldacc) {
  for (unsigned long c = 0; c < nc; ++c) {
    const T* ac = a + c * lda;
    unsigned long j = 0;
    for (; j + 4 <= nj; j += 4) Dot4(ac, b + j * ldb, ldb, acc + j * ldacc + c, ldacc, n);
    for (; j < nj; ++j) Dot(ac, b + j * ldb, acc + j * ldacc + c, n);
  }
}

const KernelTable kPortable = {
    "portable",
    DotF32,
    DotS16,
    DotU8,
    Dot4F32,
    Dot4S16,
    Dot4U8,
    AddF32,
    FmaddF32,
    ScaleAdd,
    MaxAbs,
    Quantize,
    Relu,
    Block<float, float, DotF32, Dot4F32>,
    Block<short, int, DotS16, Dot4S16>,
    Block<unsigned char, int, DotU8, Dot4U8>,
};

// The local static is initialised at first use, so a kernel called from another static initialiser
// still finds a valid pointer.
std::atomic<const KernelTable*>& ActiveSlot() {
  static std::atomic<const KernelTable*> slot(Avx2() != nullptr ? Avx2() : &kPortable);
  return slot;
}

}  // namespace

const KernelTable& Portable() { return kPortable; }

const KernelTable& Active() { return *ActiveSlot().load(std::memory_order_relaxed); }

// Keeps the address, not a copy, so `table` must outlive the kernel calls that follow. Relaxed
// ordering publishes the pointer alone, not the contents of a table that was just filled in.
void UseKernels(const KernelTable& table) { ActiveSlot().store(&table, std::memory_order_relaxed); }

}  // namespace ynn_kernels
}  // namespace quor

using quor::ynn_kernels::Active;

void dotprod_neon(const float* a, const float* b, float* out, unsigned long n) {
  Active().dot_f32(a, b, out, n);
}
void dotprod_neon(const short* a, const short* b, int* out, unsigned long n) {
  Active().dot_s16(a, b, out, n);
}
void dotprod_neon(const unsigned char* a, const unsigned char* b, int* out, unsigned long n) {
  Active().dot_u8(a, b, out, n);
}
void dotprod4_neon(const float* a, const float* b, unsigned long ldb, float* out, unsigned long ldo,
                   unsigned long n) {
  Active().dot4_f32(a, b, ldb, out, ldo, n);
}
void dotprod4_neon(const short* a, const short* b, unsigned long ldb, int* out, unsigned long ldo,
                   unsigned long n) {
  Active().dot4_s16(a, b, ldb, out, ldo, n);
}
void dotprod4_neon(const unsigned char* a, const unsigned char* b, unsigned long ldb, int* out,
                   unsigned long ldo, unsigned long n) {
  Active().dot4_u8(a, b, ldb, out, ldo, n);
}
void add_neon(float* dst, const float* src, unsigned long n) { Active().add_f32(dst, src, n); }
void fmadd_neon(float* dst, const float* x, const float* f, unsigned long n) {
  Active().fmadd_f32(dst, x, f, n);
}
void scaleadd_neon(float scale, float* dst, const int* src, unsigned long n) {
  Active().scaleadd(scale, dst, src, n);
}
float max_abs_neon(const float* x, unsigned long n) { return Active().max_abs(x, n); }
void quantize_neon(const float* x, short* q, unsigned long n, float factor) {
  Active().quantize(x, q, n, factor);
}
void relu_neon(float* x, unsigned long n) { Active().relu(x, n); }
