/*
 * Checks each kernel table the processor can run against plain reference loops. Integer results
 * must match modulo 2^32 and float results bit for bit, which ties every table to the same
 * four-lane order of operations. Most tests draw random inputs through a fixture that records its
 * seed, while the edge tests use fixed values for saturation, NaN, ties and empty input. Lengths
 * are chosen so that both the vector part and the scalar tail run. The last test replaces the
 * process-wide active table and has to put it back.
 */
#include "common/engine_core/am/ynn_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using quor::ynn_kernels::KernelTable;

// Every implementation this processor can run.
std::vector<const KernelTable*> Tables() {
  // The table addresses are kept, not copies. Avx2() gives null where it cannot be used, and then
  // the portable table is tested alone.
  std::vector<const KernelTable*> tables = {&quor::ynn_kernels::Portable()};
  if (quor::ynn_kernels::Avx2() != nullptr) tables.push_back(quor::ynn_kernels::Avx2());
  return tables;
}

// Comparing bit patterns tells 0.0 from -0.0, which == does not, and lets equal NaN patterns
// match.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The lane loop of the contract, written independently of the library.
float LaneDot(const float* a, const float* b, size_t n) {
  // Element i goes to lane i % 4, so a wider implementation must still keep four separate chains
  // to round the same way.
  float lane[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int j = 0; j < 4; ++j) lane[j] = std::fma(a[i + j], b[i + j], lane[j]);
  }
  // The order of these additions is part of the expected result, because float addition is not
  // associative. The tail is then fused one by one onto the reduced sum, not into the lanes.
  float s = (lane[2] + lane[3]) + (lane[0] + lane[1]);
  for (; i < n; ++i) s = std::fma(a[i], b[i], s);
  return s;
}

template <typename T>
int32_t ExactDot(const T* a, const T* b, size_t n) {
  // A product is at most 2^30 in size and the lengths here stay near 4100, so the 64-bit sum
  // cannot overflow. Going through unsigned types keeps just the low 32 bits, the value a wrapping
  // 32-bit accumulator ends with.
  int64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<int64_t>(a[i]) * static_cast<int64_t>(b[i]);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
}

// The fixed lengths sit on and beside multiples of 4, 8, 16 and 32, where a kernel passes from one
// loop to the next; 0 covers empty input. Twenty random lengths fill the gaps.
std::vector<size_t> Lengths(std::mt19937& rng) {
  std::vector<size_t> n = {0,  1,  3,  4,  5,  7,  8,  15, 16,   17,
                           31, 32, 33, 35, 36, 37, 63, 64, 4096, 4100};
  std::uniform_int_distribution<size_t> len(0, 4100);
  for (int i = 0; i < 20; ++i) n.push_back(len(rng));
  return n;
}

// Each test gets a fresh random seed, so runs differ. To replay a failure, put the seed from its
// trace into SetUp in place of the random_device value.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = std::random_device()();
    rng_.seed(seed_);
    // The property takes an int, so a seed above 2147483647 shows up negative here; the
    // SCOPED_TRACE lines print it unsigned.
    RecordProperty("seed", static_cast<int>(seed_));
  }
  std::vector<float> Floats(size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n + 1);  // never empty, so data() is a real pointer
    for (auto& x : v) x = d(rng_);
    return v;
  }
  uint32_t seed_ = 0;
  std::mt19937 rng_;
};

// Two checks in one: the reference loop is held against a double sum, so it is known to be
// accurate, and then each table must equal that loop exactly.
TEST_F(KernelTest, FloatDotMatchesLaneLoopBitwiseAndDoubleWithinBound) {
  SCOPED_TRACE(seed_);
  for (size_t n : Lengths(rng_)) {
    SCOPED_TRACE(n);
    // Positive terms: the rounding bound below is then relative to the sum itself.
    const std::vector<float> a = Floats(n, 0.0f, 1.0f);
    const std::vector<float> b = Floats(n, 0.0f, 1.0f);
    double exact = 0;
    for (size_t i = 0; i < n; ++i) exact += static_cast<double>(a[i]) * b[i];
    const float lane = LaneDot(a.data(), b.data(), n);
    // Each lane chain is n/4 long, then two adds and up to 3 tail steps.
    const double bound = (n / 4.0 + 6.0) * std::ldexp(1.0, -24) * exact;
    // With n = 4096 the bound is 1030 * 2^-24, a relative error of about 0.00006.
    EXPECT_LE(std::fabs(lane - exact), bound);
    for (const KernelTable* t : Tables()) {
      SCOPED_TRACE(t->name);
      float out = 0.25f;
      t->dot_f32(a.data(), b.data(), &out, n);
      // The old value of out is added once, after the whole dot product is reduced. Starting a
      // lane from 0.25 instead could round differently and fail here.
      EXPECT_EQ(Bits(out), Bits(0.25f + lane));
    }
  }
}

// One vector is multiplied with four columns of b, column k starting at b + k * ldb. Each result
// must equal a separate single dot, so callers can mix the two forms without changing any bits.
TEST_F(KernelTest, FourColumnDotIsFourSingleDots) {
  SCOPED_TRACE(seed_);
  for (size_t n : {size_t{0}, size_t{3}, size_t{4}, size_t{35}, size_t{36}, size_t{515}}) {
    // The five extra elements per column expose a kernel that steps by n instead of ldb.
    const size_t ldb = n + 5;
    const std::vector<float> a = Floats(n, -1.0f, 1.0f);
    const std::vector<float> b = Floats(4 * ldb, -1.0f, 1.0f);
    std::vector<short> sa(n + 1), sb(4 * ldb + 1);
    std::vector<unsigned char> ua(n + 1), ub(4 * ldb + 1);
    std::uniform_int_distribution<int> s16(-32768, 32767), u8(0, 255);
    for (auto& x : sa) x = static_cast<short>(s16(rng_));
    for (auto& x : sb) x = static_cast<short>(s16(rng_));
    for (auto& x : ua) x = static_cast<unsigned char>(u8(rng_));
    for (auto& x : ub) x = static_cast<unsigned char>(u8(rng_));
    for (const KernelTable* t : Tables()) {
      SCOPED_TRACE(t->name);
      // With an output stride of 2, results go to slots 0, 2, 4 and 6. They start at 1 to 4 to
      // show that the kernel adds to them, and the 9s mark slots to be skipped.
      float fout[8] = {1, 9, 2, 9, 3, 9, 4, 9};
      int iout[8] = {1, 9, 2, 9, 3, 9, 4, 9};
      int uout[8] = {1, 9, 2, 9, 3, 9, 4, 9};
      t->dot4_f32(a.data(), b.data(), ldb, fout, 2, n);
      t->dot4_s16(sa.data(), sb.data(), ldb, iout, 2, n);
      t->dot4_u8(ua.data(), ub.data(), ldb, uout, 2, n);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(Bits(fout[2 * k]),
                  Bits(static_cast<float>(k + 1) + LaneDot(a.data(), b.data() + k * ldb, n)));
        // The random 16-bit sums can pass the int range, so the expected value is added in
        // unsigned arithmetic, where wrapping is defined. The byte sums stay below 515 * 65025 and
        // need no such care.
        EXPECT_EQ(iout[2 * k], static_cast<int32_t>(static_cast<uint32_t>(k + 1) +
                                                    static_cast<uint32_t>(ExactDot(
                                                        sa.data(), sb.data() + k * ldb, n))));
        EXPECT_EQ(uout[2 * k], k + 1 + ExactDot(ua.data(), ub.data() + k * ldb, n));
        EXPECT_EQ(fout[2 * k + 1], 9.0f);  // the skipped slots stay
        EXPECT_EQ(iout[2 * k + 1], 9);
      }
    }
  }
}

TEST_F(KernelTest, IntegerDotsAreExactAndWrap) {
  SCOPED_TRACE(seed_);
  std::uniform_int_distribution<int> s16(-32768, 32767), u8(0, 255);
  for (size_t n : Lengths(rng_)) {
    std::vector<short> a(n + 1), b(n + 1);
    std::vector<unsigned char> ua(n + 1), ub(n + 1);
    for (size_t i = 0; i <= n; ++i) {
      a[i] = static_cast<short>(s16(rng_));
      b[i] = static_cast<short>(s16(rng_));
      ua[i] = static_cast<unsigned char>(u8(rng_));
      ub[i] = static_cast<unsigned char>(u8(rng_));
    }
    for (const KernelTable* t : Tables()) {
      SCOPED_TRACE(t->name);
      // A nonzero start proves accumulation; the expected value subtracts 7 modulo 2^32 to match.
      int out = -7;
      t->dot_s16(a.data(), b.data(), &out, n);
      EXPECT_EQ(out,
                static_cast<int32_t>(static_cast<uint32_t>(ExactDot(a.data(), b.data(), n)) - 7u))
          << n;
      int uout = 0;
      t->dot_u8(ua.data(), ub.data(), &uout, n);
      EXPECT_EQ(uout, ExactDot(ua.data(), ub.data(), n)) << n;
    }
  }
}

TEST(KernelEdges, ExtremeIntegerOperands) {
  // -32768 * -32768 pairs overflow a 32-bit pair sum; the total is still exact modulo 2^32.
  std::vector<short> a(37, -32768);
  std::vector<unsigned char> full(4096, 255);
  for (const KernelTable* t : Tables()) {
    SCOPED_TRACE(t->name);
    int out = 0;
    t->dot_s16(a.data(), a.data(), &out, a.size());
    // 37 * 2^30 modulo 2^32 leaves 2^30, since 37 % 4 is 1.
    EXPECT_EQ(out, static_cast<int32_t>(static_cast<uint32_t>(37u * 1073741824u)));
    int bytes = 0;
    t->dot_u8(full.data(), full.data(), &bytes, full.size());
    // 4096 * 255 * 255, which still fits in an int.
    EXPECT_EQ(bytes, 266342400);
  }
}

TEST_F(KernelTest, ElementWiseKernelsAgreeBitwise) {
  SCOPED_TRACE(seed_);
  for (size_t n : Lengths(rng_)) {
    const std::vector<float> x = Floats(n, -3.0f, 3.0f);
    const std::vector<float> y = Floats(n, -3.0f, 3.0f);
    std::vector<int> ints(n + 1);
    // The full int range matters because large values round when converted to float, and each path
    // has to round them alike.
    std::uniform_int_distribution<int> any(std::numeric_limits<int>::min(),
                                           std::numeric_limits<int>::max());
    for (auto& v : ints) v = any(rng_);
    const std::vector<float> z = Floats(n, -3.0f, 3.0f);
    std::vector<float> add_ref(x), fma_ref(x), scale_ref(x), relu_ref(x);
    for (size_t i = 0; i < n; ++i) {
      add_ref[i] = x[i] + y[i];
      // The product is not rounded before the addition; a separate multiply and add could differ
      // in the last bit.
      fma_ref[i] = std::fma(y[i], z[i], x[i]);
      scale_ref[i] = std::fma(0.37f, static_cast<float>(ints[i]), x[i]);
      relu_ref[i] = x[i] < 0 ? 0.0f : x[i];
    }
    float max_ref = 0;
    for (size_t i = 0; i < n; ++i) max_ref = std::max(max_ref, std::fabs(x[i]));
    for (const KernelTable* t : Tables()) {
      SCOPED_TRACE(t->name);
      // The kernels write in place, so each table starts from its own copies of x.
      std::vector<float> add(x), fused(x), scale(x), relu(x);
      t->add_f32(add.data(), y.data(), n);
      t->fmadd_f32(fused.data(), y.data(), z.data(), n);
      t->scaleadd(0.37f, scale.data(), ints.data(), n);
      t->relu(relu.data(), n);
      EXPECT_EQ(std::memcmp(add.data(), add_ref.data(), n * 4), 0) << n;
      EXPECT_EQ(std::memcmp(fused.data(), fma_ref.data(), n * 4), 0) << n;
      EXPECT_EQ(std::memcmp(scale.data(), scale_ref.data(), n * 4), 0) << n;
      EXPECT_EQ(std::memcmp(relu.data(), relu_ref.data(), n * 4), 0) << n;
      EXPECT_EQ(t->max_abs(x.data(), n), max_ref) << n;
    }
  }
}

TEST(KernelEdges, ScaleAddRectifyAndEmptyInputs) {
  for (const KernelTable* t : Tables()) {
    SCOPED_TRACE(t->name);
    float dst[5] = {10, 10, 10, 10, 10};
    const int src[5] = {-3, -3, -3, -3, -3};
    // 10 + 0.5 * -3 = 8.5, at four vector positions and one tail position alike.
    t->scaleadd(0.5f, dst, src, 5);
    for (float v : dst) EXPECT_EQ(v, 8.5f);
    float r[6] = {-0.5f, 0.0f, 2.0f, 1e-30f, -0.5f, 3.0f};  // vector positions 0-3, tail 4-5
    t->relu(r, 6);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_EQ(r[2], 2.0f);
    EXPECT_EQ(r[3], 1e-30f);
    EXPECT_EQ(r[4], 0.0f);
    EXPECT_EQ(r[5], 3.0f);
    float out = 5.0f;
    int iout = 5;
    t->dot_f32(r, r, &out, 0);
    // With a length of 0 the pointers must not be read, so null is allowed and the accumulator
    // keeps its value.
    t->dot_s16(nullptr, nullptr, &iout, 0);
    EXPECT_EQ(out, 5.0f);
    EXPECT_EQ(iout, 5);
    EXPECT_EQ(t->max_abs(r, 0), 0.0f);
  }
}

TEST(KernelEdges, QuantizeTableAtVectorAndTailPositions) {
  struct Case {
    float x;
    short code;
  };
  // Halves round away from zero, results clamp to the range of short, infinities clamp like large
  // values, and NaN becomes 0.
  const Case cases[] = {{2.5f, 3},
                        {-2.5f, -3},
                        {0.49f, 0},
                        {40000.0f, 32767},
                        {-40000.0f, -32768},
                        {32767.4f, 32767},
                        {-32768.4f, -32768},
                        {1.5f, 2},
                        {-0.5f, -1},
                        {0.0f, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32768}};
  for (const KernelTable* t : Tables()) {
    SCOPED_TRACE(t->name);
    for (const Case& c : cases) {
      // 11 elements: positions 0-7 vector, 8-10 tail; the value sits at 2 (vector) and 9 (tail).
      float x[11] = {};
      short q[11];
      x[2] = x[9] = c.x;
      t->quantize(x, q, 11, 1.0f);
      EXPECT_EQ(q[2], c.code) << c.x;
      EXPECT_EQ(q[9], c.code) << c.x;
    }
    // The two rounding rules differ where adding 0.5 already rounds in single precision.
    float x[5] = {0.49999997f, 0, 0, 0, 0.49999997f};
    short q[5];
    t->quantize(x, q, 5, 1.0f);
    // 0.49999997 + 0.5 rounds up to 1.0 in single precision, so the vector rule gives 1. The tail
    // rounds the value itself and gives 0. Each table must keep both rules at the same positions,
    // the portable one included.
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[4], 0);
    // A factor scales before rounding.
    float y[4] = {0.25f, -0.25f, 1.0f, 0.124f};
    t->quantize(y, q, 4, 4.0f);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[1], -1);
    EXPECT_EQ(q[2], 4);
    // 0.124 * 4 is 0.496, just under the half.
    EXPECT_EQ(q[3], 0);
  }
}

TEST_F(KernelTest, QuantizeRandomAgreesAcrossPaths) {
  SCOPED_TRACE(seed_);
  for (size_t n : Lengths(rng_)) {
    // After scaling by 0.8 the values reach about 40000 either way, so both clamps are exercised.
    const std::vector<float> x = Floats(n, -50000.0f, 50000.0f);
    std::vector<short> ref(n + 1), got(n + 1);
    quor::ynn_kernels::Portable().quantize(x.data(), ref.data(), n, 0.8f);
    for (size_t i = 0; i < n; ++i) {
      // The product is rounded to float first, as the kernel's result requires; only then is it
      // widened for rounding and clamping.
      const double v = static_cast<double>(static_cast<float>(x[i] * 0.8f));
      const double r = std::max(-32768.0, std::min(32767.0, std::round(v)));
      EXPECT_EQ(ref[i], static_cast<short>(r)) << x[i];
    }
    for (const KernelTable* t : Tables()) {
      t->quantize(x.data(), got.data(), n, 0.8f);
      EXPECT_EQ(std::memcmp(got.data(), ref.data(), n * 2), 0) << t->name << " " << n;
    }
  }
}

TEST(KernelEdges, MaxAbsWithNanAgreesAcrossPaths) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN in a vector lane poisons that lane only; NaN in the tail is ignored.
  std::vector<float> x = {1, -9, 2, 3, nan, 4, 5, 6, -7, 0.5f, 0.25f, nan, 8};
  for (const KernelTable* t : Tables()) {
    SCOPED_TRACE(t->name);
    // Lanes 0 and 3 meet a NaN and drop out; lane 1 holds 9.
    EXPECT_EQ(t->max_abs(x.data(), x.size()), 9.0f);
    // Lane 0 starts with NaN and never recovers, so the later 20 is lost; the other lanes give 1
    // and the tail element 2 wins.
    std::vector<float> lane0 = {nan, 1, 1, 1, 20, 1, 1, 1, 2};
    EXPECT_EQ(t->max_abs(lane0.data(), lane0.size()), 2.0f);
    std::vector<float> all = {nan, nan, nan, nan};
    // With no lane left and no tail, NaN itself is returned, not 0.
    EXPECT_TRUE(std::isnan(t->max_abs(all.data(), 4)));
  }
}

// Each of nc vectors in a is multiplied with each of nj vectors in b, and the result for the pair
// (c, j) is added at acc[j * ldacc + c].
TEST_F(KernelTest, BlockProductsAgreeAcrossPaths) {
  SCOPED_TRACE(seed_);
  std::uniform_int_distribution<int> dim(1, 40), s16(-32768, 32767), u8(0, 255);
  for (int iter = 0; iter < 30; ++iter) {
    // nj stops at 16, the number of result columns allocated below; n is a multiple of 3, so many
    // lengths are not multiples of 4 and leave a tail.
    const size_t nc = dim(rng_), nj = std::min(16, dim(rng_)), n = dim(rng_) * 3;
    const size_t lda = n + 4, ldb = n + 8, ldacc = 128;
    const std::vector<float> a = Floats(nc * lda, -1, 1), b = Floats(nj * ldb, -1, 1);
    std::vector<short> sa(nc * lda), sb(nj * ldb);
    std::vector<unsigned char> ua(nc * lda), ub(nj * ldb);
    for (auto& v : sa) v = static_cast<short>(s16(rng_));
    for (auto& v : sb) v = static_cast<short>(s16(rng_));
    for (auto& v : ua) v = static_cast<unsigned char>(u8(rng_));
    for (auto& v : ub) v = static_cast<unsigned char>(u8(rng_));
    // Cells outside the nc by nj block keep their starting value. The whole buffer is compared
    // later, so a stray write into the padding or an unused column fails the test.
    std::vector<float> fref(16 * ldacc, 0.5f);
    std::vector<int> sref(16 * ldacc, 3), uref(16 * ldacc, 3);
    for (size_t c = 0; c < nc; ++c) {
      for (size_t j = 0; j < nj; ++j) {
        fref[j * ldacc + c] = 0.5f + LaneDot(&a[c * lda], &b[j * ldb], n);
        sref[j * ldacc + c] = static_cast<int32_t>(
            3u + static_cast<uint32_t>(ExactDot(&sa[c * lda], &sb[j * ldb], n)));
        uref[j * ldacc + c] = 3 + ExactDot(&ua[c * lda], &ub[j * ldb], n);
      }
    }
    for (const KernelTable* t : Tables()) {
      SCOPED_TRACE(t->name);
      std::vector<float> f(16 * ldacc, 0.5f);
      std::vector<int> s(16 * ldacc, 3), u(16 * ldacc, 3);
      t->block_f32(a.data(), lda, nc, b.data(), ldb, nj, n, f.data(), ldacc);
      t->block_s16(sa.data(), lda, nc, sb.data(), ldb, nj, n, s.data(), ldacc);
      t->block_u8(ua.data(), lda, nc, ub.data(), ldb, nj, n, u.data(), ldacc);
      EXPECT_EQ(std::memcmp(f.data(), fref.data(), f.size() * 4), 0) << nc << "x" << nj << "x" << n;
      EXPECT_EQ(s, sref);
      EXPECT_EQ(u, uref);
    }
  }
}

// Tables are compared by address, so the accessors must return the same object on each call. The
// first check also relies on no earlier test having left another table active.
TEST(KernelDispatch, ActiveTableIsTheFastestAvailableAndSwitchable) {
  const KernelTable* expected = quor::ynn_kernels::Avx2() != nullptr
                                    ? quor::ynn_kernels::Avx2()
                                    : &quor::ynn_kernels::Portable();
  EXPECT_EQ(&quor::ynn_kernels::Active(), expected);
  quor::ynn_kernels::UseKernels(quor::ynn_kernels::Portable());
  EXPECT_EQ(&quor::ynn_kernels::Active(), &quor::ynn_kernels::Portable());
  float a[3] = {1, 2, 3}, out = 1;
  // The old value counts here too: 1 + 1 + 4 + 9 = 15.
  dotprod_neon(a, a, &out, 3);
  EXPECT_EQ(out, 15.0f);
  // The choice is shared by the whole process, so without this later tests would go on with the
  // portable table. The checks above are non-fatal, so a failed one does not skip it.
  quor::ynn_kernels::UseKernels(*expected);
}

}  // namespace
