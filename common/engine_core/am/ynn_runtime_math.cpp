// Quantisation, dequantisation and the matrix products of the runtime matrices.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/engine_core/am/ynn_kernels.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/am/ynn_runtime";

// One block holds 16 x 128 = 2048 accumulators, which is 8 KiB on the stack for float or int.
constexpr unsigned long kFrameBlock = 16;
constexpr unsigned long kUnitBlock = 128;
// Chunks count elements, not bytes: 512 floats take 2 KiB of a column, while 4096 codes take 8 KiB
// as shorts or 4 KiB as unsigned chars.
constexpr unsigned long kFloatChunk = 512;
constexpr unsigned long kIntChunk = 4096;

// The result is NaN only when both arguments are, so a running maximum that starts at 0 never
// turns into NaN.
inline float MaxIgnoringNan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// 2^shift as the 16-bit quantiser scales its range.
inline float PowerOfTwo(unsigned long shift) { return std::ldexp(1.0f, static_cast<int>(shift)); }

// C needs one row per column of A and one column per column of B. For example, A 40x300 and B
// 40x20 need C 300x20. Callers run this before the first write, so a mismatch leaves C as it was.
template <typename M>
bool ProductShapesAgree(const ynnFloatRuntimeMatrix& c, const M& a, const M& b,
                        const char* function) {
  if (a.num_rows_ == b.num_rows_ && c.num_rows_ == a.num_cols_ && c.num_cols_ == b.num_cols_) {
    return true;
  }
  LogMessage("Error", function, kSource, __LINE__)
      << "matrix shapes do not agree: C " << c.num_rows_ << "x" << c.num_cols_ << ", A "
      << a.num_rows_ << "x" << a.num_cols_ << ", B " << b.num_rows_ << "x" << b.num_cols_;
  return false;
}

// Larger operands are accepted, and only their top-left part of C's shape is then read.
template <typename M>
bool HadamardShapesFit(const ynnFloatRuntimeMatrix& c, const M& a, const M& b) {
  if (a.num_rows_ >= c.num_rows_ && a.num_cols_ >= c.num_cols_ && b.num_rows_ >= c.num_rows_ &&
      b.num_cols_ >= c.num_cols_) {
    return true;
  }
  LogMessage("Error", "HadamardProduct", kSource, __LINE__)
      << "operands smaller than the result: C " << c.num_rows_ << "x" << c.num_cols_ << ", A "
      << a.num_rows_ << "x" << a.num_cols_ << ", B " << b.num_rows_ << "x" << b.num_cols_;
  return false;
}

// Missing sums are tolerated only for an operand without columns, because EightBitOffsets then has
// no entry to read from it.
bool HasColSums(const ynnFloat8RuntimeMatrix& a, const ynnFloat8RuntimeMatrix& b,
                const char* function) {
  if ((a.col_sums_ != nullptr || a.num_cols_ == 0) &&
      (b.col_sums_ != nullptr || b.num_cols_ == 0)) {
    return true;
  }
  LogMessage("Error", function, kSource, __LINE__)
      << "8-bit operand without column sums (not made by quantize)";
  return false;
}

// The blocked loop nest shared by every blocked product: frames in blocks of 16, units in
// blocks of 128 around a cleared frame-major scratch block, the inner dimension in chunks;
// `add_back(j, c0, nc, acc)` then moves one frame's accumulators into the result.
template <typename T, typename Acc, typename BlockFn, typename AddBack>
void BlockedProduct(const ynnRuntimeColumnMatrix<T>& a, const ynnRuntimeColumnMatrix<T>& b,
                    unsigned long chunk, BlockFn block, AddBack add_back) {
  // Unit u of frame jj sits at acc[jj * 128 + u], so one frame's units are contiguous, just as
  // they are in a column of the result.
  alignas(32) Acc acc[kFrameBlock * kUnitBlock];
  const unsigned long inner = a.num_rows_;
  for (unsigned long j0 = 0; j0 < b.num_cols_; j0 += kFrameBlock) {
    // The last block of each dimension may be short: 20 columns in B give blocks of 16 and 4, and
    // 300 columns in A give 128, 128 and 44. The spacing in acc stays at 128 even then.
    const unsigned long nj = std::min(kFrameBlock, b.num_cols_ - j0);
    for (unsigned long c0 = 0; c0 < a.num_cols_; c0 += kUnitBlock) {
      const unsigned long nc = std::min(kUnitBlock, a.num_cols_ - c0);
      // Cleared once per block and not per chunk, because each chunk adds its part of the inner
      // sum to the same accumulators.
      std::memset(acc, 0, sizeof(acc));
      for (unsigned long k0 = 0; k0 < inner; k0 += chunk) {
        const unsigned long nk = std::min(chunk, inner - k0);
        // Both pointers start at row k0 of the block's first column, and the strides step to the
        // following columns in elements. The kernel has to add to acc, or earlier chunks would be
        // lost.
        block(a.data_ + c0 * a.stride_ + k0, a.stride_, nc, b.data_ + j0 * b.stride_ + k0,
              b.stride_, nj, nk, acc, kUnitBlock);
      }
      // Runs after the last chunk, so each result element is updated exactly once per product. The
      // callers rely on this to apply a scale or alpha a single time.
      for (unsigned long jj = 0; jj < nj; ++jj) add_back(j0 + jj, c0, nc, acc + jj * kUnitBlock);
    }
  }
}

// C[c, j] += (sA * sumA[c] + mA * K) * mB + mA * sB * sumB[j]: with the code products this
// makes the product of the dequantised values.
void EightBitOffsets(ynnFloatRuntimeMatrix& c, const ynnFloat8RuntimeMatrix& a,
                     const ynnFloat8RuntimeMatrix& b) {
  // Expanding the sum of (sA*a + mA) * (sB*b + mB) over K rows gives the scaled code products plus
  // the terms added here. Example with K = 2: A has step 1, min 1, codes 2 and 3 (values 3, 4); B
  // has step 2, min -1, codes 1 and 2 (values 1, 3). The code products give 2 * 8 = 16, unit_term
  // is (5 + 2) * -1 = -7 and frame_term is 1 * 2 * 3 = 6, so the total is 15 = 3*1 + 4*3.
  const float k = static_cast<float>(a.num_rows_);
  for (unsigned long j = 0; j < b.num_cols_; ++j) {
    // Depends only on the frame, so it is computed once for all units of the column.
    const float frame_term = a.min_ * b.step_ * static_cast<float>(b.col_sums_[j]);
    float* out = c.Col(j);
    for (unsigned long u = 0; u < a.num_cols_; ++u) {
      const float unit_term = (a.step_ * static_cast<float>(a.col_sums_[u]) + a.min_ * k) * b.min_;
      out[u] = out[u] + (unit_term + frame_term);
    }
  }
}

}  // namespace

// ---- quantisers ------------------------------------------------------------------------------

void Quantizer<short>::setQuantizer(const ynnFloatRuntimeMatrix& src, unsigned long shift) {
  // Goes column by column so that the stride gap, which may hold old bytes, never affects the
  // range.
  float m = 0.0f;
  for (unsigned long c = 0; c < src.num_cols_; ++c) {
    m = MaxIgnoringNan(m, max_abs_neon(src.Col(c), src.num_rows_));
  }
  // With shift 0 the largest magnitude maps to 32767.5, which rounds up and saturates at 32767.
  // Each further shift halves the codes: a maximum of 2 with shift 1 gives range 4, and the value
  // 2 gets 16383.75, rounded to 16384.
  range_ = m * PowerOfTwo(shift);
  scale_ = range_ / (static_cast<float>(max_code_) + 0.5f);
}

void Quantizer8bitUnsignedNonSymmetric<unsigned char>::setQuantizerNonSymmetric(
    const ynnFloatRuntimeMatrix& src, unsigned long shift, float) {
  // The limits start crossed over, so the first finite value sets both of them.
  float hi = -std::numeric_limits<float>::max();
  float lo = std::numeric_limits<float>::max();
  bool any = false;
  for (unsigned long c = 0; c < src.num_cols_; ++c) {
    const float* col = src.Col(c);
    for (unsigned long r = 0; r < src.num_rows_; ++r) {
      // NaN would fail both comparisons below anyway; the skip is needed so that `any` stays false
      // for input holding nothing but NaN.
      if (std::isnan(col[r])) continue;
      any = true;
      if (col[r] > hi) hi = col[r];
      if (col[r] < lo) lo = col[r];
    }
  }
  // Without this the crossed start values would remain and give a negative, infinite step.
  if (!any) hi = lo = 0.0f;
  max_ = hi;
  min_ = lo;
  // Example: extremes 0 and 510 with shift 0 give step 2, so 5 becomes 2.5, is coded as 3 and
  // reads back as 6. Constant input gives step 0; every code is then 0 and dequantises to min_.
  step_ = (max_ - min_) * PowerOfTwo(shift) / static_cast<float>(max_code_);
}

void Quantizer8bitUnsignedNonSymmetric<unsigned char>::quantizeNonSymmetric(
    unsigned char* dst, const float* src, unsigned long n, unsigned int& sum) const {
  const float inv = step_ != 0.0f ? 1.0f / step_ : 0.0f;
  const float top = static_cast<float>(max_code_);
  sum = 0;
  for (unsigned long i = 0; i < n; ++i) {
    const float r = std::round((src[i] - min_) * inv);
    unsigned char code = 0;
    // The range is tested as float before the cast, since converting a float that does not fit an
    // unsigned char is undefined.
    if (r > top) {
      code = max_code_;
    } else if (r > 0.0f) {  // NaN and r <= 0 give 0
      code = static_cast<unsigned char>(r);
    }
    dst[i] = code;
    // Adds the clamped code, not the value, because EightBitOffsets multiplies the sum by step_
    // itself. At 255 per code, 32 bits hold the sum of up to 16843009 rows.
    sum += code;
  }
}

void ynnFloat16RuntimeMatrix::quantize(const ynnFloatRuntimeMatrix& src, int shift) {
  // A negative shift counts as 0. The quantiser must be set first, as the factor below is derived
  // from scale_.
  setQuantizer(src, static_cast<unsigned long>(std::max(shift, 0)));
  Resize(src.num_rows_, src.num_cols_);
  // A zero scale (all-zero input) codes everything as 0 instead of dividing by it.
  const float factor = scale_ != 0.0f ? 1.0f / scale_ : 0.0f;
  // Columns are converted singly because the two strides can differ: 9 rows give a stride of 12
  // floats but 16 shorts.
  for (unsigned long c = 0; c < num_cols_; ++c)
    quantize_neon(src.Col(c), Col(c), num_rows_, factor);
}

void ynnFloat8RuntimeMatrix::quantize(const ynnFloatRuntimeMatrix& src, int shift, float f) {
  setQuantizerNonSymmetric(src, static_cast<unsigned long>(std::max(shift, 0)), f);
  const unsigned long cols = src.num_cols_;
  // The sums array is reused while it is large enough.
  if (col_sums_capacity_ < cols || col_sums_ == nullptr) {
    // The new array is allocated before the old one is released, so a throwing new leaves the old
    // sums in place. At least one entry is requested so that a capacity above 0 marks ownership
    // even with no columns.
    unsigned int* sums = new unsigned int[std::max(cols, 1ul)];
    // Capacity 0 means the pointer is borrowed or null, so it must not be deleted.
    if (col_sums_capacity_ > 0) delete[] col_sums_;
    col_sums_ = sums;
    col_sums_capacity_ = std::max(cols, 1ul);
  }
  Resize(src.num_rows_, src.num_cols_);
  for (unsigned long c = 0; c < num_cols_; ++c) {
    quantizeNonSymmetric(Col(c), src.Col(c), num_rows_, col_sums_[c]);
  }
}

void ynnFloatRuntimeMatrix::DeQuantize(const ynnFloat16RuntimeMatrix& src) {
  Resize(src.num_rows_, src.num_cols_);
  for (unsigned long c = 0; c < num_cols_; ++c) {
    const short* in = src.Col(c);
    float* out = Col(c);
    for (unsigned long r = 0; r < num_rows_; ++r) out[r] = src.scale_ * static_cast<float>(in[r]);
  }
}

void ynnFloatRuntimeMatrix::DeQuantize(const ynnFloat8RuntimeMatrix& src) {
  Resize(src.num_rows_, src.num_cols_);
  for (unsigned long c = 0; c < num_cols_; ++c) {
    const unsigned char* in = src.Col(c);
    float* out = Col(c);
    for (unsigned long r = 0; r < num_rows_; ++r) {
      // Code 0 gives exactly min_, and the fused form rounds only once.
      out[r] = std::fma(src.step_, static_cast<float>(in[r]), src.min_);
    }
  }
}

// ---- products --------------------------------------------------------------------------------

void ynnFloatRuntimeMatrix::PlusMatTMat(const ynnFloatRuntimeMatrix& A,
                                        const ynnFloatRuntimeMatrix& B) {
  if (!ProductShapesAgree(*this, A, B, "PlusMatTMat")) return;
  const ynn_kernels::KernelTable& k = ynn_kernels::Active();
  // Results are written back block by block while later blocks still read the operands, so this
  // matrix must not share storage with A or B.
  BlockedProduct<float, float>(A, B, kFloatChunk, k.block_f32,
                               [&](unsigned long j, unsigned long c0, unsigned long nc,
                                   const float* acc) { k.add_f32(Col(j) + c0, acc, nc); });
}

void ynnFloatRuntimeMatrix::ScalePlusMatTMat(float alpha, const ynnFloatRuntimeMatrix& A,
                                             const ynnFloatRuntimeMatrix& B) {
  if (!ProductShapesAgree(*this, A, B, "ScalePlusMatTMat")) return;
  const ynn_kernels::KernelTable& k = ynn_kernels::Active();
  BlockedProduct<float, float>(
      A, B, kFloatChunk, k.block_f32,
      [&](unsigned long j, unsigned long c0, unsigned long nc, const float* acc) {
        float* out = Col(j) + c0;
        // Copying is required here, because multiplying an old NaN or Inf by 0 would give NaN.
        if (alpha == 0.0f) {
          std::memcpy(out, acc, nc * sizeof(float));
          return;
        }
        for (unsigned long i = 0; i < nc; ++i) out[i] = out[i] * alpha + acc[i];
      });
}

void ynnFloatRuntimeMatrix::PlusMatTMat(const ynnFloat16RuntimeMatrix& A,
                                        const ynnFloat16RuntimeMatrix& B) {
  if (!ProductShapesAgree(*this, A, B, "PlusMatTMat")) return;
  const ynn_kernels::KernelTable& k = ynn_kernels::Active();
  // The accumulators hold sums of code products, so the product of both scales turns them into
  // real values.
  const float scale = A.scale_ * B.scale_;
  BlockedProduct<short, int>(A, B, kIntChunk, k.block_s16,
                             [&](unsigned long j, unsigned long c0, unsigned long nc,
                                 const int* acc) { k.scaleadd(scale, Col(j) + c0, acc, nc); });
}

void ynnFloatRuntimeMatrix::PlusMatTMat(const ynnFloat8RuntimeMatrix& A,
                                        const ynnFloat8RuntimeMatrix& B) {
  // Both checks come before any write, since the offsets at the end need the column sums of both
  // operands.
  if (!ProductShapesAgree(*this, A, B, "PlusMatTMat") || !HasColSums(A, B, "PlusMatTMat")) return;
  const ynn_kernels::KernelTable& k = ynn_kernels::Active();
  const float scale = A.step_ * B.step_;
  BlockedProduct<unsigned char, int>(
      A, B, kIntChunk, k.block_u8,
      [&](unsigned long j, unsigned long c0, unsigned long nc, const int* acc) {
        k.scaleadd(scale, Col(j) + c0, acc, nc);
      });
  // The offsets depend on whole-column sums and not on blocks, so they are added once, after the
  // blocked part.
  EightBitOffsets(*this, A, B);
}

void ynnFloatRuntimeMatrix::PlusSmallMatTSmallMat(const ynnFloat16RuntimeMatrix& A,
                                                  const ynnFloat16RuntimeMatrix& B) {
  if (!ProductShapesAgree(*this, A, B, "PlusSmallMatTSmallMat")) return;
  for (unsigned long c = 0; c < A.num_cols_; ++c) {
    for (unsigned long j = 0; j < B.num_cols_; ++j) {
      int v = 0;
      dotprod_neon(A.Col(c), B.Col(j), &v, A.num_rows_);
      float& out = (*this)(c, j);
      // Here A's scale is applied to the sum before B's, whereas PlusMatTMat multiplies the two
      // scales first, so the two can differ in the last bits.
      out = std::fma(A.scale_ * static_cast<float>(v), B.scale_, out);
    }
  }
}

void ynnFloatRuntimeMatrix::PlusSmallMatTSmallMat(const ynnFloat8RuntimeMatrix& A,
                                                  const ynnFloat8RuntimeMatrix& B) {
  if (!ProductShapesAgree(*this, A, B, "PlusSmallMatTSmallMat") ||
      !HasColSums(A, B, "PlusSmallMatTSmallMat")) {
    return;
  }
  for (unsigned long c = 0; c < A.num_cols_; ++c) {
    for (unsigned long j = 0; j < B.num_cols_; ++j) {
      int v = 0;
      dotprod_neon(A.Col(c), B.Col(j), &v, A.num_rows_);
      float& out = (*this)(c, j);
      out = std::fma(A.step_ * static_cast<float>(v), B.step_, out);
    }
  }
  // Up to here only the scaled code products have been added; this brings in the terms from both
  // min_ values.
  EightBitOffsets(*this, A, B);
}

void ynnFloatRuntimeMatrix::HadamardProduct(const ynnFloatRuntimeMatrix& A,
                                            const ynnFloatRuntimeMatrix& B) {
  if (!HadamardShapesFit(*this, A, B)) return;
  for (unsigned long c = 0; c < num_cols_; ++c) {
    const float* a = A.Col(c);
    const float* b = B.Col(c);
    float* out = Col(c);
    for (unsigned long r = 0; r < num_rows_; ++r) out[r] = std::fma(a[r], b[r], out[r]);
  }
}

void ynnFloatRuntimeMatrix::HadamardProduct(const ynnFloat16RuntimeMatrix& A,
                                            const ynnFloat16RuntimeMatrix& B) {
  if (!HadamardShapesFit(*this, A, B)) return;
  for (unsigned long c = 0; c < num_cols_; ++c) {
    const short* a = A.Col(c);
    const short* b = B.Col(c);
    float* out = Col(c);
    for (unsigned long r = 0; r < num_rows_; ++r) {
      // The product of two 16-bit codes is at most 2^30 and fits an int; the conversion to float
      // may round it above 2^24. The added amount is in units of A.scale_ * B.scale_.
      out[r] = out[r] + static_cast<float>(static_cast<int>(a[r]) * static_cast<int>(b[r]));
    }
  }
}

void ynnFloatRuntimeMatrix::HadamardProduct(const ynnFloat8RuntimeMatrix& A,
                                            const ynnFloat8RuntimeMatrix& B) {
  if (!HadamardShapesFit(*this, A, B)) return;
  for (unsigned long c = 0; c < num_cols_; ++c) {
    const unsigned char* a = A.Col(c);
    const unsigned char* b = B.Col(c);
    float* out = Col(c);
    for (unsigned long r = 0; r < num_rows_; ++r) {
      // Both operands are decoded element by element, so column sums are not needed.
      const float va = std::fma(A.step_, static_cast<float>(a[r]), A.min_);
      const float vb = std::fma(B.step_, static_cast<float>(b[r]), B.min_);
      out[r] = std::fma(va, vb, out[r]);
    }
  }
}

void ynnFloatRuntimeMatrix::Padding(const ynnFloatRuntimeMatrix& src, int left, int right) {
  // Tested before the casts below, which would turn a negative count into a huge unsigned one.
  if (left < 0 || right < 0) {
    LogMessage("Error", "Padding", kSource, __LINE__)
        << "Padding, left_col & right_col must be positive";
    return;
  }
  const uint64_t cols = src.num_cols_ + static_cast<uint64_t>(left) + static_cast<uint64_t>(right);
  if (cols != num_cols_) {
    LogMessage("Error", "Padding", kSource, __LINE__)
        << "dimension mismatch " << cols << " vs " << num_cols_;
    return;
  }
  if (src.num_rows_ != num_rows_) {
    LogMessage("Error", "Padding", kSource, __LINE__)
        << "dimension mismatch " << src.num_rows_ << " vs " << num_rows_;
    return;
  }
  const size_t bytes = num_rows_ * sizeof(float);
  for (uint64_t c = 0; c < num_cols_; ++c) {
    // Example: 3 source columns with left 2 and right 1 make 6 columns; columns 2, 3 and 4 take
    // source columns 0, 1 and 2, and columns 0, 1 and 5 become zero.
    const bool inside = c >= static_cast<uint64_t>(left) && c < left + src.num_cols_;
    if (inside) {
      if (bytes > 0) std::memcpy(Col(c), src.Col(c - left), bytes);
    } else if (bytes > 0) {
      std::memset(Col(c), 0, bytes);
    }
  }
}

void ynnFloatRuntimeMatrix::Convolution1d(const ynnFloatRuntimeMatrix& x,
                                          const ynnFloatRuntimeMatrix& kernel) {
  if (x.num_rows_ != kernel.num_rows_) {
    LogMessage("Error", "Convolution1d", kSource, __LINE__)
        << "dimension mismatch " << x.num_rows_ << " vs " << kernel.num_rows_;
    return;
  }
  // The first comparison guards the subtraction after it, which would wrap around if the kernel
  // had more columns than x.
  if (x.num_cols_ < kernel.num_cols_ || num_rows_ != x.num_cols_ - kernel.num_cols_ + 1 ||
      num_cols_ != 1) {
    LogMessage("Error", "Convolution1d", kSource, __LINE__)
        << "dimension wrong " << num_rows_ << " : " << num_cols_;
    return;
  }
  // The kernel is not reversed. With 5 columns in x and 2 in the kernel there are 4 results, and
  // the last, t = 3, uses x columns 3 and 4.
  for (uint64_t t = 0; t < num_rows_; ++t) {
    float sum = 0.0f;
    for (uint64_t j = 0; j < kernel.num_cols_; ++j) {
      // Relies on dotprod_neon adding to sum, so that the kernel columns accumulate into one
      // result.
      dotprod_neon(kernel.Col(j), x.Col(t + j), &sum, x.num_rows_);
    }
    (*this)(t, 0) = sum;
  }
}

}  // namespace quor
