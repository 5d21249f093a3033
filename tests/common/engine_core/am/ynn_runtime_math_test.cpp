/*
 * Checks how matrices are quantised to 16-bit and 8-bit codes and how products of float and
 * quantised matrices are computed. Most inputs are small literals or random matrices from fixed
 * seeds; results are compared with NumPy fixtures, with the product of the dequantised operands,
 * or with values worked out from the codes. Several tests repeat their work with each available
 * kernel table through OnEachPath, which switches a process-wide selection and puts it back, and
 * then demand identical bits. Products take the form A transposed times B, so the row counts of A
 * and B must agree and the column counts give the result's shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/engine_core/am/ynn_kernels.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "support/runtime_log_capture.h"
#include "ynn_test_util.h"

namespace {

using quor::ynnFloat16RuntimeMatrix;
using quor::ynnFloat16RuntimeMatrixView;
using quor::ynnFloat8RuntimeMatrix;
using quor::ynnFloatRuntimeMatrix;
using quor::ynnFloatRuntimeMatrixView;
using quor::ynn_kernels::KernelTable;
using testing_support::RuntimeLogCapture;

// This is the largest relative error of one rounded float operation. The product bounds are
// written as 150 * kUnit, about 8.9e-6, times the sum of the absolute terms.
constexpr double kUnit = 1.0 / 16777216.0;  // 2^-24

// The portable table comes first, so index 0 of collected results is the portable one. Where
// Avx2() returns null the list has one entry, and comparisons between paths have nothing further
// to compare.
std::vector<const KernelTable*> Tables() {
  std::vector<const KernelTable*> tables = {&quor::ynn_kernels::Portable()};
  if (quor::ynn_kernels::Avx2() != nullptr) tables.push_back(quor::ynn_kernels::Avx2());
  return tables;
}

// Runs `body` with each kernel implementation active, then restores the default.
template <typename Body>
void OnEachPath(Body body) {
  // The active table is shared state, so the one found here is put back after the loop; otherwise
  // later tests would run on whichever table came last. An ASSERT that fails inside body leaves
  // only body, so the restore still runs.
  const KernelTable& saved = quor::ynn_kernels::Active();
  for (const KernelTable* t : Tables()) {
    SCOPED_TRACE(t->name);
    quor::ynn_kernels::UseKernels(*t);
    body();
  }
  quor::ynn_kernels::UseKernels(saved);
}

// Values are drawn column by column from the caller's generator. The data of a test therefore
// depends on its seed and on the order of its Random calls; adding a call in between changes each
// matrix drawn after it.
ynnFloatRuntimeMatrix Random(std::mt19937& rng, size_t rows, size_t cols, float scale = 1.0f) {
  std::normal_distribution<float> d(0.0f, scale);
  ynnFloatRuntimeMatrix m(rows, cols);
  for (size_t c = 0; c < cols; ++c) {
    for (size_t r = 0; r < rows; ++r) m(r, c) = d(rng);
  }
  return m;
}

// Comparing bytes is stricter than comparing values: 0 and -0 differ, while equal NaN patterns
// match. The shapes are checked first so that the column loop stays inside both matrices.
bool SameBits(const ynnFloatRuntimeMatrix& a, const ynnFloatRuntimeMatrix& b) {
  if (a.num_rows_ != b.num_rows_ || a.num_cols_ != b.num_cols_) return false;
  for (size_t c = 0; c < a.num_cols_; ++c) {
    if (std::memcmp(a.Col(c), b.Col(c), a.num_rows_ * 4) != 0) return false;
  }
  return true;
}

// sum_k |A[k, u]| |B[k, t]|, the scale of the rounding error of one product element.
double AbsProduct(const ynnFloatRuntimeMatrix& a, const ynnFloatRuntimeMatrix& b, size_t u,
                  size_t t) {
  // The sum is kept in double so that its own rounding is negligible beside the float error it is
  // used to bound.
  double s = 0;
  for (size_t k = 0; k < a.num_rows_; ++k) s += std::fabs(static_cast<double>(a(k, u)) * b(k, t));
  return s;
}

// ---- quantisers -------------------------------------------------------------------------------

TEST(Quantise16, RangeScaleAndCodesAtShiftZeroAndFour) {
  const ynnFloatRuntimeMatrix src = ynn_test::FromColumns({{1.0f, -1.0f}});
  struct Case {
    int shift;
    float range;
    short hi, lo;
  };
  // The range is the largest magnitude times 2^shift and the scale is range / 32767.5. At shift 0,
  // 1.0 maps to 32767.5, which rounds to 32768 and is cut to 32767, while -1.0 reaches -32768. At
  // shift 4 the range is 16, and 32767.5 / 16 = 2047.97 rounds to 2048.
  for (const Case& c : {Case{0, 1.0f, 32767, -32768}, Case{4, 16.0f, 2048, -2048}}) {
    OnEachPath([&] {
      ynnFloat16RuntimeMatrix q;
      q.quantize(src, c.shift);
      EXPECT_EQ(q.range_, c.range);
      EXPECT_EQ(q.scale_, c.range / 32767.5f);
      EXPECT_EQ(q(0, 0), c.hi);
      EXPECT_EQ(q(1, 0), c.lo);
    });
  }
}

TEST(Quantise16, CodesRoundHalfAwayAndDequantiseToScaleTimesCode) {
  std::mt19937 rng(11);
  // 37 rows are not a multiple of 8 or 16, so a vectorised loop has leftover elements to handle.
  const ynnFloatRuntimeMatrix src = Random(rng, 37, 5, 3.0f);
  ynnFloat16RuntimeMatrix q;
  q.quantize(src, 3);
  // The target starts as 1 x 1 on purpose: DeQuantize has to give it the shape of its source.
  ynnFloatRuntimeMatrix back(1, 1);
  back.DeQuantize(q);
  ASSERT_EQ(back.num_rows_, 37u);
  ASSERT_EQ(back.num_cols_, 5u);
  // The expected codes multiply by the reciprocal instead of dividing by the scale. The two can
  // differ in the last bit, which would change a code lying close to a half.
  const float factor = 1.0f / q.scale_;
  for (size_t c = 0; c < 5; ++c) {
    for (size_t r = 0; r < 37; ++r) {
      EXPECT_EQ(back(r, c), q.scale_ * static_cast<float>(q(r, c)));
      EXPECT_LE(std::fabs(back(r, c) - src(r, c)), q.scale_ * 0.5f + 1e-6f);
      // 32767 / 8 + 1 is 4096: three bits of shift keep the codes to an eighth of the 16-bit
      // range.
      EXPECT_LE(std::abs(q(r, c)), 32767 / 8 + 1);  // shift 3 leaves headroom
      EXPECT_EQ(q(r, c), static_cast<short>(std::round(src(r, c) * factor))) << r << "," << c;
    }
  }
}

TEST(Quantise, AllZeroMatricesGiveZeroCodesAndNoNan) {
  // With nothing but zeros the scale is 0 and its reciprocal infinite, and 0 times infinity is
  // NaN. The codes, the dequantised values and the products built on them all have to be plain
  // zeros instead.
  ynnFloatRuntimeMatrix zero(6, 3);
  ynnFloat16RuntimeMatrix q16;
  q16.quantize(zero, 4);
  ynnFloat8RuntimeMatrix q8;
  q8.quantize(zero, 0, 0.0f);
  EXPECT_EQ(q16.scale_, 0.0f);
  EXPECT_EQ(q8.step_, 0.0f);
  ynnFloatRuntimeMatrix b16, b8;
  b16.DeQuantize(q16);
  b8.DeQuantize(q8);
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(q8.col_sums_[c], 0u);
    for (size_t r = 0; r < 6; ++r) {
      EXPECT_EQ(q16(r, c), 0);
      EXPECT_EQ(q8(r, c), 0);
      EXPECT_EQ(b16(r, c), 0.0f);
      EXPECT_EQ(b8(r, c), 0.0f);
    }
  }
  ynnFloatRuntimeMatrix c(3, 3);
  c.PlusMatTMat(q16, q16);
  c.PlusMatTMat(q8, q8);
  for (size_t j = 0; j < 3; ++j) {
    for (size_t u = 0; u < 3; ++u) EXPECT_EQ(c(u, j), 0.0f);
  }
}

TEST(Quantise8, TrueExtremesCodesAndColumnSums) {
  const ynnFloatRuntimeMatrix src =
      ynn_test::FromColumns({{-2.0f, 0.0f, 3.1f}, {1.0f, 6.5f, -1.0f}});
  ynnFloat8RuntimeMatrix q;
  // The third argument, 123, must not influence the result: minimum and maximum come from the
  // data, -2 and 6.5. The step is 8.5 / 255, or 1/30, so the element 0.0 becomes (0 + 2) * 30 = 60
  // and 3.1 becomes 153. The first column then sums to 0 + 60 + 153 = 213.
  q.quantize(src, 0, 123.0f);
  EXPECT_EQ(q.min_, -2.0f);
  EXPECT_EQ(q.max_, 6.5f);
  EXPECT_EQ(q.step_, 8.5f / 255.0f);
  EXPECT_EQ(q(0, 0), 0);
  EXPECT_EQ(q(1, 1), 255);
  for (size_t c = 0; c < 2; ++c) {
    unsigned sum = 0;
    for (size_t r = 0; r < 3; ++r) {
      const float expected = std::round((src(r, c) - q.min_) * (1.0f / q.step_));
      EXPECT_EQ(q(r, c), static_cast<unsigned char>(expected));
      sum += q(r, c);
    }
    EXPECT_EQ(q.col_sums_[c], sum);
  }
  ynnFloatRuntimeMatrix back;
  back.DeQuantize(q);
  for (size_t c = 0; c < 2; ++c) {
    for (size_t r = 0; r < 3; ++r)
      EXPECT_LE(std::fabs(back(r, c) - src(r, c)), q.step_ * 0.5f + 1e-6f);
  }
  // A constant matrix codes as 0 with step 0 and comes back exactly.
  const ynnFloatRuntimeMatrix flat = ynn_test::FromColumns({{2.5f, 2.5f}});
  q.quantize(flat, 0, 0.0f);
  back.DeQuantize(q);
  EXPECT_EQ(back(1, 0), 2.5f);
}

// ---- products ---------------------------------------------------------------------------------

TEST(Products, FloatProductAgainstNumpyOnBothPaths) {
  const ynnFloatRuntimeMatrix a = ynn_test::Input("product.a");
  const ynnFloatRuntimeMatrix b = ynn_test::Input("product.b");
  const ynn_test::Expected c = ynn_test::ExpectedOutputs("product.c")[0];
  // The sizes sit one past a round number: 4097 = 8 * 512 + 1 leaves a ninth chunk of one element,
  // and 129 and 17 leave a single column over after 128 and 16.
  ASSERT_EQ(a.num_rows_, 4097u);
  ASSERT_EQ(c.rows, 129u);
  ASSERT_EQ(c.cols, 17u);
  std::vector<ynnFloatRuntimeMatrix> results;
  OnEachPath([&] {
    ynnFloatRuntimeMatrix out(129, 17);
    out.PlusMatTMat(a, b);
    results.push_back(out);
  });
  // The kernels have to agree to the last bit, not just within a tolerance, so only results[0]
  // needs the comparison with NumPy.
  for (const ynnFloatRuntimeMatrix& out : results) EXPECT_TRUE(SameBits(out, results[0]));
  // Chunks of 512 summed by 4-lane chains of 128, then 9 chunk additions.
  const ynnFloatRuntimeMatrix& out = results[0];
  for (size_t t = 0; t < 17; ++t) {
    for (size_t u = 0; u < 129; ++u) {
      // A chain of 128 additions and 9 chunk additions make 137 roundings; 150 leaves some room
      // for the multiplications and the joining of the lanes.
      const double bound = 150.0 * kUnit * AbsProduct(a, b, u, t);
      EXPECT_NEAR(out(u, t), c(u, t), bound) << u << "," << t;
    }
  }
}

TEST(Products, ScalePlusKeepsScaledOldContentOrOverwritesAtZero) {
  std::mt19937 rng(5);
  const ynnFloatRuntimeMatrix a = Random(rng, 33, 130), b = Random(rng, 33, 18);
  ynnFloatRuntimeMatrix plain(130, 18);
  plain.PlusMatTMat(a, b);
  ynnFloatRuntimeMatrix old = Random(rng, 130, 18);
  ynnFloatRuntimeMatrix half = old;
  half.ScalePlusMatTMat(0.5f, a, b);
  ynnFloatRuntimeMatrix poisoned(130, 18);
  // NaN and infinity survive a multiplication by 0 as NaN, so a factor of 0 has to overwrite the
  // old content instead of scaling it. The two marks sit in the first and last element, which
  // covers both ends of the matrix.
  poisoned(0, 0) = std::numeric_limits<float>::quiet_NaN();
  poisoned(129, 17) = std::numeric_limits<float>::infinity();
  poisoned.ScalePlusMatTMat(0.0f, a, b);
  for (size_t t = 0; t < 18; ++t) {
    for (size_t u = 0; u < 130; ++u) {
      // The exact comparison requires the old value to be scaled once and the finished product
      // added once, not mixed in piece by piece.
      EXPECT_EQ(half(u, t), old(u, t) * 0.5f + plain(u, t));
      EXPECT_EQ(poisoned(u, t), plain(u, t));
    }
  }
  // An inner dimension of 0 (row views of no rows) only scales.
  ynnFloatRuntimeMatrixView a0(a), b0(b);
  a0.RowView(0, 0);
  b0.RowView(0, 0);
  ynnFloatRuntimeMatrix scaled = old;
  scaled.ScalePlusMatTMat(0.5f, a0, b0);
  EXPECT_EQ(scaled(7, 3), old(7, 3) * 0.5f);
}

TEST(Products, MismatchedShapesAreRefused) {
  std::mt19937 rng(6);
  // The inner sizes 4 and 5 disagree, while the 3 x 2 result would fit the outer ones. The value 9
  // shows that a refused product leaves the target untouched.
  const ynnFloatRuntimeMatrix a = Random(rng, 4, 3), b = Random(rng, 5, 2);
  ynnFloatRuntimeMatrix c(3, 2);
  c(1, 1) = 9.0f;
  RuntimeLogCapture log;
  c.PlusMatTMat(a, b);
  EXPECT_TRUE(log.Contains("matrix shapes do not agree"));
  EXPECT_EQ(c(1, 1), 9.0f);
  ynnFloat8RuntimeMatrix unquantised(2, 2);  // no column sums
  ynnFloatRuntimeMatrix d(2, 2);
  d.PlusMatTMat(unquantised, unquantised);
  EXPECT_TRUE(log.Contains("without column sums"));
}

TEST(Products, IntegerProductsEqualTheDequantisedProduct) {
  std::mt19937 rng(21);
  // Over 4096 inner elements, so the integer chunks sum up; 17 frames leave a one-frame block.
  const ynnFloatRuntimeMatrix a = Random(rng, 4100, 131, 0.3f), b = Random(rng, 4100, 17, 2.0f);
  ynnFloat16RuntimeMatrix qa16, qb16;
  qa16.quantize(a, 4);
  qb16.quantize(b, 4);
  ynnFloat8RuntimeMatrix qa8, qb8;
  qa8.quantize(a, 0, 0.0f);
  qb8.quantize(b, 0, 0.0f);
  ynnFloatRuntimeMatrix da16, db16, da8, db8;
  da16.DeQuantize(qa16);
  db16.DeQuantize(qb16);
  da8.DeQuantize(qa8);
  db8.DeQuantize(qb8);
  ynnFloatRuntimeMatrix ref16(131, 17), ref8(131, 17);
  // The reference multiplies the dequantised operands, not a and b themselves. Quantisation error
  // is then the same on both sides, and the bounds have to cover rounding alone.
  ref16.PlusMatTMat(da16, db16);
  ref8.PlusMatTMat(da8, db8);

  std::vector<ynnFloatRuntimeMatrix> got16, got8;
  OnEachPath([&] {
    ynnFloatRuntimeMatrix c16(131, 17), c8(131, 17);
    c16.PlusMatTMat(qa16, qb16);
    c8.PlusMatTMat(qa8, qb8);
    got16.push_back(c16);
    got8.push_back(c8);
  });
  // Starting at 1 compares each further path with the portable result.
  for (size_t i = 1; i < got16.size(); ++i) {
    EXPECT_TRUE(SameBits(got16[i], got16[0]));
    EXPECT_TRUE(SameBits(got8[i], got8[0]));
  }
  // The float reference itself rounds in chains of ~4100/4; the 8-bit offset terms cancel
  // large parts, so their bound is taken from the offsets' size.
  for (size_t t = 0; t < 17; ++t) {
    for (size_t u = 0; u < 131; ++u) {
      const double b16 = 150.0 * kUnit * AbsProduct(da16, db16, u, t) + 1e-6;
      EXPECT_NEAR(got16[0](u, t), ref16(u, t), b16) << u << "," << t;
      // Each 8-bit value is min + step * code, so the product contains terms in the minimum summed
      // over all 4100 rows. These can be much larger than the final result, and the rounding error
      // grows with them.
      const double offsets =
          std::fabs(qa8.min_) * 4100.0 * (std::fabs(qb8.min_) + std::fabs(qb8.max_)) +
          AbsProduct(da8, db8, u, t);
      EXPECT_NEAR(got8[0](u, t), ref8(u, t), 150.0 * kUnit * offsets) << u << "," << t;
    }
  }
}

TEST(Products, SmallProductsMatchTheBlockedOnes) {
  std::mt19937 rng(8);
  const ynnFloatRuntimeMatrix a = Random(rng, 70, 9), b = Random(rng, 70, 5);
  ynnFloat16RuntimeMatrix qa16, qb16;
  qa16.quantize(a, 4);
  qb16.quantize(b, 4);
  ynnFloat8RuntimeMatrix qa8, qb8;
  qa8.quantize(a, 0, 0.0f);
  qb8.quantize(b, 0, 0.0f);
  ynnFloatRuntimeMatrix blocked16(9, 5), small16(9, 5), blocked8(9, 5), small8(9, 5);
  blocked16.PlusMatTMat(qa16, qb16);
  small16.PlusSmallMatTSmallMat(qa16, qb16);
  blocked8.PlusMatTMat(qa8, qb8);
  small8.PlusSmallMatTSmallMat(qa8, qb8);
  for (size_t t = 0; t < 5; ++t) {
    for (size_t u = 0; u < 9; ++u) {
      EXPECT_NEAR(small16(u, t), blocked16(u, t), 1e-5 * (1 + std::fabs(blocked16(u, t))));
      EXPECT_NEAR(small8(u, t), blocked8(u, t), 1e-4 * (1 + std::fabs(blocked8(u, t))));
    }
  }
  // A column view of an 8-bit operand uses the sums of its own columns.
  quor::ynnFloat8RuntimeMatrixView tail(qa8);
  // The view covers columns 4 to 6 of 9, so row u of the result must equal row u + 4 of the full
  // product. Using the sums from column 0 onwards would shift each element by a wrong offset.
  tail.ColView(4, 3);
  ynnFloatRuntimeMatrix part(3, 5);
  part.PlusSmallMatTSmallMat(tail, qb8);
  for (size_t t = 0; t < 5; ++t) {
    for (size_t u = 0; u < 3; ++u) EXPECT_FLOAT_EQ(part(u, t), small8(u + 4, t));
  }
}

TEST(Products, HadamardProducts) {
  const ynnFloatRuntimeMatrix a = ynn_test::FromColumns({{1.5f, -2.0f, 3.0f}, {0.5f, 4.0f, -1.0f}});
  const ynnFloatRuntimeMatrix b = ynn_test::FromColumns({{2.0f, 2.0f, -1.0f}, {8.0f, 0.25f, 3.0f}});
  // Starting from ones shows that the product is added to the old content: 1 + 1.5 * 2 = 4 and 1 +
  // (-1) * 3 = -2.
  ynnFloatRuntimeMatrix c = ynn_test::FromColumns({{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}});
  c.HadamardProduct(a, b);
  EXPECT_EQ(c(0, 0), 4.0f);
  EXPECT_EQ(c(2, 1), -2.0f);
  ynnFloat16RuntimeMatrix qa, qb;
  qa.quantize(a, 0);
  qb.quantize(b, 0);
  ynnFloatRuntimeMatrix codes(3, 2);
  codes.HadamardProduct(qa, qb);
  // The 16-bit form yields the product of the raw codes with no scale applied, unlike the 8-bit
  // form below, which returns dequantised values.
  EXPECT_EQ(codes(1, 1), static_cast<float>(static_cast<int>(qa(1, 1)) * qb(1, 1)));
  ynnFloat8RuntimeMatrix ua, ub;
  ua.quantize(a, 0, 0.0f);
  ub.quantize(b, 0, 0.0f);
  ynnFloatRuntimeMatrix deq(3, 2);
  deq.HadamardProduct(ua, ub);
  for (size_t c2 = 0; c2 < 2; ++c2) {
    // The steps are 6 / 255 for a and 9 / 255 for b. Half a step on each side, times the largest
    // partner (8 and 4), gives at most about 0.094 + 0.071 = 0.165, which is below 0.2.
    for (size_t r = 0; r < 3; ++r) EXPECT_NEAR(deq(r, c2), a(r, c2) * b(r, c2), 0.2);
  }
  // A result of 4 rows would read past the 3 rows of the operands, so the call has to be refused.
  ynnFloatRuntimeMatrix too_big(4, 2);
  RuntimeLogCapture log;
  too_big.HadamardProduct(a, b);
  EXPECT_TRUE(log.Contains("operands smaller than the result"));
}

}  // namespace
