// QspOpt kernels: fixed-size FFTs against numpy, fixed-point conversions and the 8-bit matrix
// kernels against a plain integer model, float kernels against double sums, blocking
// invariance, and the FFTs from several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "qspopt_test_util.h"
#include "support/temp_dir.h"

extern "C" {
#include "frontend_dsp/QspOptFft.h"
#include "frontend_dsp/QspOptKernels.h"
}

namespace {

using qsp_test::ReadRaw;
using qsp_test::RunPython;
using qsp_test::WriteRaw;

using FftFn = void (*)(float*, float*);
// One row per transform size. Both functions take the output first and the input second, and the
// input pointer is not const, so the tests below pass in copies of anything they need again.
struct FftCase {
  int n;
  FftFn forward;
  FftFn inverse;  // null when the size has none
};
// Only 640 and 1920 have an inverse, so a loop over this table must check for null before it calls
// one.
const FftCase kFfts[] = {
    {512, QspOpt_RFFT512_f32, nullptr},        {640, QspOpt_RFFT640_f32, QspOpt_RIFFT640_f32},
    {1024, QspOpt_RFFT1024_f32, nullptr},      {1920, QspOpt_RFFT1920_f32, QspOpt_RIFFT1920_f32},
    {2048, QspOpt_RFFT2048_f32, nullptr},
};

// The same count, seed and scale give the same values on each call, which lets the thread test
// rebuild its inputs instead of sharing them.
std::vector<float> RandomFloats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

// The transforms run first and leave their inputs in files, then one Python run handles every
// size, then the results are compared. A transform of n real values yields n packed floats.
TEST(QspOptFft, EverySizeMatchesNumpyRepacked) {
  testing_support::TempDir dir;
  std::vector<std::string> args = {"fft", dir.path()};
  std::vector<std::vector<float>> inputs, outputs;
  for (const auto& c : kFfts) {
    inputs.push_back(RandomFloats(c.n, 100 + c.n, 1000.0f));
    // The transform gets a copy, because the untouched input is still needed for the file and for
    // the sum check at the end.
    std::vector<float> in = inputs.back(), out(c.n);
    c.forward(out.data(), in.data());
    outputs.push_back(out);
    ASSERT_TRUE(WriteRaw(dir.File("x_" + std::to_string(c.n)), inputs.back()));
    args.push_back(std::to_string(c.n));
  }
  // File names differ only in case here: x_N holds the input written above and X_N the spectrum
  // that Python leaves behind.
  ASSERT_TRUE(RunPython(qsp_test::kReferencePy, args));
  for (size_t i = 0; i < std::size(kFfts); ++i) {
    const int n = kFfts[i].n;
    const auto want = ReadRaw<double>(dir.File("X_" + std::to_string(n)));
    // The loop below indexes want up to n - 1, so a short or absent result has to stop the test
    // here.
    ASSERT_EQ(want.size(), static_cast<size_t>(n));
    double peak = 0, err = 0;
    for (int k = 0; k < n; ++k) {
      // The error is measured against the largest entry of the spectrum, not entry by entry:
      // rounding error scales with the whole signal, and a bin close to zero would fail a relative
      // check of its own.
      peak = std::max(peak, std::fabs(want[k]));
      err = std::max(err, std::fabs(want[k] - outputs[i][k]));
    }
    EXPECT_LE(err, 1e-5 * peak) << "N " << n;
    // The DC entry is the plain sum of the input.
    double sum = 0;
    for (float v : inputs[i]) sum += v;
    EXPECT_NEAR(outputs[i][0], sum, 1e-5 * peak) << "N " << n;
  }
}

// Two separate checks for each size with an inverse: a random spectrum compared with numpy, which
// pins down packing and scale, and a round trip, which needs no Python.
TEST(QspOptFft, InversesMatchNumpyAndRoundTrip) {
  testing_support::TempDir dir;
  std::vector<std::string> args = {"irfft", dir.path()};
  // The size is kept beside each output because sizes without an inverse are skipped, so positions
  // here do not line up with kFfts.
  std::vector<std::pair<int, std::vector<float>>> outputs;
  for (const auto& c : kFfts) {
    if (c.inverse == nullptr) continue;
    // A random packed spectrum against numpy.fft.irfft.
    const auto spec = RandomFloats(c.n, 7 + c.n);
    std::vector<float> in = spec, out(c.n);
    c.inverse(out.data(), in.data());
    outputs.emplace_back(c.n, out);
    ASSERT_TRUE(WriteRaw(dir.File("p_" + std::to_string(c.n)), spec));
    args.push_back(std::to_string(c.n));
    // inverse(forward(x)) = x
    const auto x = RandomFloats(c.n, 11 + c.n, 3000.0f);
    // The forward transform reads the copy a, so x remains available for the comparison.
    std::vector<float> a = x, X(c.n), y(c.n);
    c.forward(X.data(), a.data());
    // No scaling is applied between the two calls: the pair must return x itself, so the 1/N
    // factor has to be inside the transforms.
    c.inverse(y.data(), X.data());
    double xpeak = 0, rerr = 0;
    for (int k = 0; k < c.n; ++k) {
      xpeak = std::max(xpeak, double(std::fabs(x[k])));
      rerr = std::max(rerr, double(std::fabs(x[k] - y[k])));
    }
    EXPECT_LE(rerr, 1e-5 * xpeak) << "N " << c.n;
  }
  ASSERT_TRUE(RunPython(qsp_test::kReferencePy, args));
  // In this mode the x_N files are Python's output. The packed inputs were written as p_N.
  for (const auto& [n, out] : outputs) {
    const auto want = ReadRaw<double>(dir.File("x_" + std::to_string(n)));
    ASSERT_EQ(want.size(), static_cast<size_t>(n));
    double peak = 0, err = 0;
    for (int k = 0; k < n; ++k) {
      peak = std::max(peak, std::fabs(want[k]));
      err = std::max(err, std::fabs(want[k] - out[k]));
    }
    EXPECT_LE(err, 1e-5 * peak) << "N " << n;
  }
}

// Transforms share only constant tables: threads running at once get what one thread gets.
TEST(QspOptFft, ConcurrentTransformsGiveTheSameBits) {
  // The expected bits are computed on one thread before any other starts. After that the workers
  // only read them.
  std::vector<std::vector<float>> want;
  for (const auto& c : kFfts) {
    std::vector<float> in = RandomFloats(c.n, c.n), out(c.n);
    c.forward(out.data(), in.data());
    want.push_back(out);
  }
  std::vector<std::thread> threads;
  // Each thread increments its own element, so no lock is needed, and the main thread reads the
  // counts only after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep)
        for (size_t i = 0; i < std::size(kFfts); ++i) {
          // Thread t starts t rows further into the table, so different sizes overlap. Thread 3,
          // for example, goes through 1920, 2048, 512, 640, 1024.
          const auto& c = kFfts[(i + t) % std::size(kFfts)];
          // The seed is the same as for the expected output, so the input is identical, and the
          // buffers belong to this thread alone.
          std::vector<float> in = RandomFloats(c.n, c.n), out(c.n);
          c.forward(out.data(), in.data());
          if (std::memcmp(out.data(), want[(i + t) % std::size(kFfts)].data(),
                          sizeof(float) * c.n) != 0)
            ++mismatches[t];
          // The inverse comes after the comparison because it takes out through a non-const
          // pointer. It is run to overlap with the transforms of the other threads.
          if (c.inverse != nullptr) {
            std::vector<float> back(c.n);
            c.inverse(back.data(), out.data());
          }
        }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// A half has only 65536 codes, so the conversion is checked exhaustively, first through the scalar
// function and then through a matrix kernel.
TEST(QspOptKernels, HalfToFloatOverEveryCode) {
  testing_support::TempDir dir;
  ASSERT_TRUE(RunPython(qsp_test::kReferencePy, {"fp16", dir.File("f")}));
  const auto want = ReadRaw<float>(dir.File("f"));
  ASSERT_EQ(want.size(), 65536u);
  int bad = 0;
  for (uint32_t h = 0; h < 65536; ++h) {
    const float got = fp16Tofp32(static_cast<uint16_t>(h));
    // A NaN has many bit patterns, so any NaN is accepted for a NaN. Other codes are compared as
    // bits, which also tells -0 from +0, something == would not do.
    if (std::isnan(want[h])) {
      bad += !std::isnan(got);
    } else {
      uint32_t a, b;
      std::memcpy(&a, &got, 4);
      std::memcpy(&b, &want[h], 4);
      bad += a != b;
    }
  }
  EXPECT_EQ(bad, 0);
  // The half kernels widen with their own inlined copy: every code times 1.0 gives the same.
  std::vector<uint16_t> codes(65536);
  for (uint32_t h = 0; h < 65536; ++h) codes[h] = static_cast<uint16_t>(h);
  const uint16_t one = 0x3c00;
  std::vector<float> widened(65536);
  // With 65536 frames, one input and one output, each result is a single code times the weight
  // 1.0, so the kernel's widening shows up directly.
  QspOpt_MatMulMat_f16f32(widened.data(), codes.data(), &one, 65536, 1, 1);
  int differ = 0;
  for (uint32_t h = 0; h < 65536; ++h) {
    const float want = fp16Tofp32(static_cast<uint16_t>(h));
    // Zeros may differ in sign here, unlike above: adding a -0 product to a sum that starts at +0
    // gives +0.
    if (std::isnan(want))
      differ += !std::isnan(widened[h]);
    else
      differ += std::memcmp(&want, &widened[h], 4) != 0 && !(want == 0 && widened[h] == 0);
  }
  EXPECT_EQ(differ, 0);
}

// In the i16dq format each mantissa m has its own exponent q, and the value is m * 2^-q. The cases
// below are small enough to work out by hand.
TEST(QspOptKernels, EdgeValues) {
  int16_t m;
  int8_t q;
  const float one = 1.0f, zero = 0.0f, tiny = 1e-20f;
  // 1.0 is stored as 16384 * 2^-14, with the mantissa scaled up to fill the 16 bits.
  QspOpt_VecNorm_f32i16dq(&m, &q, &one, 1);
  EXPECT_EQ(m, 16384);
  EXPECT_EQ(q, 14);
  // Zero has no leading bit to normalize, so it takes 30, the largest exponent this conversion
  // gives. The tiny value below stops at the same limit: 1e-20 * 2^30 is about 1e-11, which leaves
  // a mantissa of 0.
  QspOpt_VecNorm_f32i16dq(&m, &q, &zero, 1);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(q, 30);
  QspOpt_VecNorm_f32i16dq(&m, &q, &tiny, 1);  // below 2^-30 * 2^15: shifted out
  EXPECT_EQ(m, 0);
  EXPECT_EQ(q, 30);
  const int32_t v1 = 1;
  // The last argument is the Q of the integer input. With Q 0 the integer 1 means 1.0 and gives
  // the same pair as the float did.
  QspOpt_VecNorm_i32qi16dq(&m, &q, &v1, 1, 0);
  EXPECT_EQ(m, 16384);
  EXPECT_EQ(q, 14);
  const int32_t vmin = INT32_MIN;
  // INT32_MIN is -32768 * 2^16, hence the negative exponent. It has no positive counterpart in 32
  // bits, so a plain negation inside the conversion would overflow.
  QspOpt_VecNorm_i32qi16dq(&m, &q, &vmin, 1, 0);
  EXPECT_EQ(m, -32768);
  EXPECT_EQ(q, -16);
  // Exponents all above 31: the frame's common exponent is 31.
  const int16_t fm[3] = {16384, -16384, 100};
  const int8_t fq[3] = {40, 35, 60};
  int16_t om[3];
  int8_t oq;
  // Each mantissa moves right by its own exponent minus the common one: 40 - 31 = 9, 35 - 31 = 4
  // and 60 - 31 = 29, which leaves nothing of 100.
  QspOpt_MatNorm_i16dqi16q(om, &oq, fm, fq, 1, 3);
  EXPECT_EQ(oq, 31);
  EXPECT_EQ(om[0], 16384 >> 9);
  EXPECT_EQ(om[1], -16384 >> 4);
  EXPECT_EQ(om[2], 0);
  EXPECT_EQ(QspOpt_VecMin_i8(fq, 3), 31);
  // A sum reaching 0x8000 is halved.
  const int16_t am = 30000, bm = 30000;
  const int8_t aq = 10, bq = 10;
  // 30000 + 30000 = 60000 does not fit in int16, so the mantissa becomes 30000 and the exponent
  // drops from 10 to 9. The value is unchanged: 60000 / 2^10 = 30000 / 2^9.
  QspOpt_VecAdd_i16dq(&m, &q, &am, &aq, &bm, &bq, 1);
  EXPECT_EQ(m, 30000);
  EXPECT_EQ(q, 9);
  // Averaging with alignment to the smaller Q.
  const int32_t x = 1 << 20, y = 1 << 10;
  int32_t out;
  // Both inputs are 1.0 in their own Q. Aligned to Q 10 they are 1024 each, and the rounded half
  // of their sum is 1024. Read with the returned Q of 9 that is 2.0, so the result stands for the
  // sum, not the mean.
  EXPECT_EQ(QspOpt_VecAddQ_i32(&out, &x, 20, &y, 10, 1), 9);
  EXPECT_EQ(out, ((1 << 10) + (1 << 10) + 1) >> 1);
  const int32_t w = 3;
  const int32_t xx = 5;
  QspOpt_VecMulQ_i32(&out, &xx, &w, 1, 1);
  EXPECT_EQ(out, 8);  // (15 + 1) >> 1
  // Matrix minus vector: 1.0 (q 14) minus 0.25 (Q 16) = 0.75.
  const int16_t pm = 16384, pv = 16384;
  const int8_t pq = 14;
  // Only the value is checked, so any mantissa and exponent pair that equals 0.75 passes.
  QspOpt_MatDqSubVecQ_i16dq(&m, &q, &pm, &pq, &pv, 16, 1, 1);
  EXPECT_DOUBLE_EQ(std::ldexp(double(m), -q), 0.75);
  // Power spectrum from the packed layout.
  const float packed[4] = {2.0f, 3.0f, 1.0f, -1.0f};
  float p[3];
  // The packed order is DC, then the Nyquist bin, then real and imaginary pairs. Four floats give
  // three powers: 2 * 2 = 4, 1 * 1 + 1 * 1 = 2, and 3 * 3 = 9 moved to the end.
  QspOpt_CmxVecMod2_f32(p, packed, 4);
  EXPECT_FLOAT_EQ(p[0], 4.0f);
  EXPECT_FLOAT_EQ(p[1], 2.0f);
  EXPECT_FLOAT_EQ(p[2], 9.0f);
}

// Conversions bit for bit against the reference module's model of them.
TEST(QspOptKernels, ConversionsMatchTheReferenceModel) {
  testing_support::TempDir dir;
  std::mt19937 rng(3);
  std::vector<int16_t> m(4000);
  std::vector<int8_t> q(4000);
  std::vector<float> f(4000);
  std::vector<int32_t> v(4000);
  // The exponent range goes past both ends of what a half can hold, so overflow to large values
  // and underflow to zero are part of the comparison.
  std::uniform_int_distribution<int> mant(-32768, 32767), ex(-20, 40), bits(0, 31);
  for (size_t i = 0; i < m.size(); ++i) {
    m[i] = static_cast<int16_t>(mant(rng));
    q[i] = static_cast<int8_t>(ex(rng));
    f[i] = std::ldexp(static_cast<float>(mant(rng)), ex(rng) - 20);
    // Shifting a random 32-bit value right by 0 to 31 spreads the inputs over all magnitudes.
    // Without the shift nearly all of them would be large.
    v[i] = static_cast<int32_t>(rng()) >> bits(rng);
  }
  // The first entries are overwritten with cases the random draw may miss: both zeros, a value too
  // small for the format, the most negative integer and -1.
  f[0] = 0.0f;
  f[1] = -0.0f;
  f[2] = 1e-30f;
  v[0] = 0;
  v[1] = INT32_MIN;
  v[2] = -1;
  // Python gets the inputs themselves, not the seed, so it needs no copy of the C++ random
  // generator.
  ASSERT_TRUE(WriteRaw(dir.File("in_m.i16"), m));
  ASSERT_TRUE(WriteRaw(dir.File("in_q.i8"), q));
  ASSERT_TRUE(WriteRaw(dir.File("f.f32"), f));
  ASSERT_TRUE(WriteRaw(dir.File("v.i32"), v));
  // This is the Q of the integers in v.i32. It must stay equal to the last argument of the
  // QspOpt_VecNorm_i32qi16dq call below.
  ASSERT_TRUE(testing_support::WriteFile(dir.File("meta.txt"), "7"));
  ASSERT_TRUE(RunPython(qsp_test::kReferencePy, {"dq", dir.path()}));
  std::vector<uint16_t> h(m.size());
  QspOpt_VecNorm_i16dqf16(h.data(), m.data(), q.data(), static_cast<int>(m.size()));
  EXPECT_EQ(h, ReadRaw<uint16_t>(dir.File("f16.u16")));
  std::vector<int16_t> fm(f.size()), vm(v.size());
  std::vector<int8_t> fq(f.size()), vq(v.size());
  QspOpt_VecNorm_f32i16dq(fm.data(), fq.data(), f.data(), static_cast<int>(f.size()));
  EXPECT_EQ(fm, ReadRaw<int16_t>(dir.File("f_m.i16")));
  EXPECT_EQ(fq, ReadRaw<int8_t>(dir.File("f_q.i8")));
  QspOpt_VecNorm_i32qi16dq(vm.data(), vq.data(), v.data(), static_cast<int>(v.size()), 7);
  EXPECT_EQ(vm, ReadRaw<int16_t>(dir.File("v_m.i16")));
  EXPECT_EQ(vq, ReadRaw<int8_t>(dir.File("v_q.i8")));
  // Half values are the i16dq values rounded to 11 significant bits.
  for (size_t i = 0; i < 200; ++i) {
    const double want = std::ldexp(double(m[i]), -q[i]);
    const double got = fp16Tofp32(h[i]);
    // The relative bound holds only for normal halves, which run from about 6.1e-5 to 65504. Below
    // that the step is fixed, and above it there is no finite half.
    if (std::fabs(want) < 6.2e-5 || std::fabs(want) > 65504) continue;
    EXPECT_LE(std::fabs(got - want), std::fabs(want) * std::ldexp(1.0, -11)) << i;
  }
}

using M8Fn = void (*)(int16_t*, int8_t*, const int16_t*, const int8_t*, const int8_t*,
                      const int8_t*, const int32_t*, int, int, int);
// Gives the kernel without a bias the common signature by dropping that argument, so it can sit in
// the same table as the others.
void M8NoBias(int16_t* o, int8_t* oq, const int16_t* x, const int8_t* xq, const int8_t* w,
              const int8_t* s, const int32_t*, int n, int din, int dout) {
  QspOpt_MatMulMat_m8i16qi16dq(o, oq, x, xq, w, s, n, din, dout);
}

// act and bias do not affect the C++ call. They are written to meta.txt to tell the Python model
// which computation to repeat.
struct M8Case {
  const char* name;
  M8Fn fn;
  int act;  // 0 none, 1 ReLU, 2 sigmoid
  bool bias;
};
const M8Case kM8[] = {
    {"bias", QspOpt_MatMulMatBias_m8i16qi16dq, 0, true},
    {"relu", QspOpt_MatMulMatBiasReLU_m8i16qi16dq, 1, true},
    {"sigmoid", QspOpt_MatMulMatBiasSigmoid_m8i16qi16dq, 2, true},
    {"plain", M8NoBias, 0, false},
};

// The 8-bit sigmoid over every input step of |v| < 32 (x / 2^10, x any int16): the logistic
// rounded to a float in double precision, then truncated to the i16dq value (15 significant
// bits; a fixed 2^-30 step below 2^-16). The float path it takes for |v| < 16 must not change
// a single value, including those next to a boundary of the kept bits. Rows of 1, 7 and 69
// outputs (weight shifts 0..7 in turn: v = x / 2^(10 + shift)) take the one-value path, the
// four-lane one with a tail, and more than one batch of the row.
TEST(QspOptKernels, M8SigmoidMatchesTheDoubleLogistic) {
  const int n = 65536;
  std::vector<int16_t> x(n);
  std::vector<int8_t> xq(n, 10);
  for (int i = 0; i < n; ++i) x[i] = static_cast<int16_t>(i - 32768);
  for (int dout : {1, 7, 69}) {
    // With one input, a weight of 1 and a bias of 0, the matrix product is x itself, so only the
    // sigmoid is under test.
    std::vector<int8_t> w(dout, 1), shift(dout);
    std::vector<int32_t> bias(dout, 0);
    for (int o = 0; o < dout; ++o) shift[o] = static_cast<int8_t>(o % 8);
    std::vector<int16_t> om(static_cast<size_t>(n) * dout);
    std::vector<int8_t> oq(om.size());
    QspOpt_MatMulMatBiasSigmoid_m8i16qi16dq(om.data(), oq.data(), x.data(), xq.data(), w.data(),
                                            shift.data(), bias.data(), n, 1, dout);
    int mismatches = 0;
    for (int i = 0; i < n; ++i) {
      for (int o = 0; o < dout; ++o) {
        // The weight shift adds to the input exponent of 10: x = 1024 means 1.0 with shift 0 and
        // 0.125 with shift 3.
        const double v = std::ldexp(static_cast<double>(x[i]), -10 - shift[o]);
        // Rounding to float has to come before the truncation below, since it can carry into the
        // bits that are kept.
        const float r = static_cast<float>(1.0 / (1.0 + std::exp(-v)));
        double want;
        // At 2^-16 the exponent limit of 30 gives a mantissa of exactly 16384, the smallest full
        // one. Smaller results can no longer be normalized and lose bits instead.
        if (r >= std::ldexp(1.0f, -16)) {
          uint32_t u;
          std::memcpy(&u, &r, sizeof u);
          // A float has 24 significant bits. Clearing the low 9 leaves the 15 that a positive
          // int16 mantissa can hold.
          u &= ~0x1ffu;
          float t;
          std::memcpy(&t, &u, sizeof t);
          want = t;
        } else {
          want = std::ldexp(std::floor(std::ldexp(static_cast<double>(r), 30)), -30);
        }
        const size_t at = static_cast<size_t>(i) * dout + o;
        const double got = std::ldexp(static_cast<double>(om[at]), -oq[at]);
        // Both sides are exact in double, so plain inequality is right. Every mismatch is counted,
        // but only the first five are printed, as there can be millions.
        if (got != want && ++mismatches <= 5)
          ADD_FAILURE() << "outputs " << dout << ", v " << v << ": " << got << " != " << want;
      }
    }
    EXPECT_EQ(mismatches, 0) << "outputs " << dout;
  }
}

// The 8-bit kernels, bit for bit against exact integer arithmetic in Python, and frames fed
// 1, 4 and 7 at a time give the same bytes as all at once.
TEST(QspOptKernels, M8KernelsAreExactAndBlockingFree) {
  // 13 frames do not divide evenly into blocks of 4 or 7, so the last block is short: 4 + 4 + 4 +
  // 1 and 7 + 6.
  const int n = 13, din = 301, dout = 37;  // din crosses the 256-value partial sums
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> w8(-127, 127), x16(-32768, 32767), sh(-3, 12), xq(-6, 31);
  std::vector<int16_t> x(n * din);
  std::vector<int8_t> xqv(n), w(dout * din), s(dout);
  std::vector<int32_t> b(dout);
  for (auto& v : x) v = static_cast<int16_t>(x16(rng));
  for (auto& v : xqv) v = static_cast<int8_t>(xq(rng));
  for (auto& v : w) v = static_cast<int8_t>(w8(rng));
  for (auto& v : s) v = static_cast<int8_t>(sh(rng));
  for (auto& v : b) v = static_cast<int32_t>(rng());
  // Two frames are pinned to the ends of the exponent range, so the extreme shifts are tested
  // whatever the generator draws.
  xqv[0] = 31;
  xqv[1] = -6;
  testing_support::TempDir root;
  std::vector<std::string> args = {"m8"};
  std::vector<std::pair<std::vector<int16_t>, std::vector<int8_t>>> got;
  for (const auto& c : kM8) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.File(c.name);
    // Each case needs its own directory because the file names inside are the same for all of
    // them.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<int16_t> om(n * dout);
    std::vector<int8_t> oq(n * dout);
    c.fn(om.data(), oq.data(), x.data(), xqv.data(), w.data(), s.data(), b.data(), n, din, dout);
    for (int block : {1, 4, 7}) {
      std::vector<int16_t> bm(n * dout);
      std::vector<int8_t> bq(n * dout);
      for (int f = 0; f < n; f += block) {
        const int k = std::min(block, n - f);
        // A frame takes din inputs, one exponent and dout outputs, so each pointer advances by its
        // own stride. Weights, shifts and biases are shared by all frames.
        c.fn(&bm[f * dout], &bq[f * dout], &x[f * din], &xqv[f], w.data(), s.data(), b.data(), k,
             din, dout);
      }
      EXPECT_EQ(bm, om) << "block " << block;
      EXPECT_EQ(bq, oq) << "block " << block;
    }
    got.emplace_back(om, oq);
    ASSERT_TRUE(WriteRaw(dir + "/x.i16", x));
    ASSERT_TRUE(WriteRaw(dir + "/xq.i8", xqv));
    ASSERT_TRUE(WriteRaw(dir + "/w.i8", w));
    ASSERT_TRUE(WriteRaw(dir + "/sh.i8", s));
    ASSERT_TRUE(WriteRaw(dir + "/b.i32", b));
    ASSERT_TRUE(testing_support::WriteFile(
        dir + "/meta.txt", std::to_string(n) + " " + std::to_string(din) + " " +
                               std::to_string(dout) + " " + std::to_string(c.act) + " " +
                               (c.bias ? "1" : "0")));
    args.push_back(dir);
  }
  // The Python model runs once over all the directories and leaves m.i16 and q.i8 in each for the
  // comparison below.
  ASSERT_TRUE(RunPython(qsp_test::kReferencePy, args));
  for (size_t i = 0; i < std::size(kM8); ++i) {
    const std::string dir = root.File(kM8[i].name);
    EXPECT_EQ(got[i].first, ReadRaw<int16_t>(dir + "/m.i16")) << kM8[i].name;
    EXPECT_EQ(got[i].second, ReadRaw<int8_t>(dir + "/q.i8")) << kM8[i].name;
  }
}

using F32Fn = void (*)(float*, const float*, const float*, const float*, int, int, int);
using F16Fn = void (*)(float*, const uint16_t*, const uint16_t*, const float*, int, int, int);
void F32NoBias(float* o, const float* x, const float* w, const float*, int n, int din, int dout) {
  QspOpt_MatMulMat_f32(o, x, w, n, din, dout);
}
void F16NoBias(float* o, const uint16_t* x, const uint16_t* w, const float*, int n, int din,
               int dout) {
  QspOpt_MatMulMat_f16f32(o, x, w, n, din, dout);
}

// The reference activation in double precision, with the same codes as M8Case: 1 for ReLU, 2 for
// sigmoid, anything else unchanged.
double Act(double v, int act) {
  if (act == 1) return v > 0 ? v : 0;
  if (act == 2) return 1.0 / (1.0 + std::exp(-v));
  return v;
}

// Goes through the i16dq format, using two conversions that have their own test above. What it
// loses does not matter to the caller, which computes its reference from the resulting halves.
uint16_t ToHalf(float v) {
  int16_t m;
  int8_t q;
  uint16_t h;
  QspOpt_VecNorm_f32i16dq(&m, &q, &v, 1);
  QspOpt_VecNorm_i16dqf16(&h, &m, &q, 1);
  return h;
}

// Float and half kernels: double sums within float rounding, and blocking never changes a bit
// (one fused multiply-add chain per output, in index order).
TEST(QspOptKernels, FloatKernelsMatchDoubleSumsAndIgnoreBlocking) {
  const int n = 11, din = 57, dout = 23;
  const auto x = RandomFloats(n * din, 1), w = RandomFloats(dout * din, 2, 0.2f);
  const auto b = RandomFloats(dout, 3);
  std::vector<uint16_t> xh(x.size()), wh(w.size());
  for (size_t i = 0; i < x.size(); ++i) xh[i] = ToHalf(x[i]);
  for (size_t i = 0; i < w.size(); ++i) wh[i] = ToHalf(w[i]);
  struct Case {
    F32Fn f32;
    F16Fn f16;
    int act;
    bool bias;
  };
  const Case cases[] = {
      {QspOpt_MatMulMatBias_f32, QspOpt_MatMulMatBias_f16f32, 0, true},
      {QspOpt_MatMulMatBiasReLU_f32, QspOpt_MatMulMatBiasReLU_f16f32, 1, true},
      {QspOpt_MatMulMatBiasSigmoid_f32, QspOpt_MatMulMatBiasSigmoid_f16f32, 2, true},
      {F32NoBias, F16NoBias, 0, false},
  };
  for (const auto& c : cases) {
    for (int half = 0; half < 2; ++half) {
      std::vector<float> all(n * dout);
      // Processes k frames starting at frame f, with either element type, so the full run and the
      // blocked runs share the same call.
      auto run = [&](float* o, int f, int k) {
        if (half)
          c.f16(o, &xh[f * din], wh.data(), b.data(), k, din, dout);
        else
          c.f32(o, &x[f * din], w.data(), b.data(), k, din, dout);
      };
      run(all.data(), 0, n);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < dout; ++i) {
          // The reference sum starts from the bias and reads the weights as one row of din values
          // per output. For halves it uses the widened codes, so only the kernel's own rounding
          // counts as error.
          double acc = c.bias ? b[i] : 0.0;
          for (int k = 0; k < din; ++k)
            acc += half ? double(fp16Tofp32(wh[i * din + k])) * fp16Tofp32(xh[j * din + k])
                        : double(w[i * din + k]) * x[j * din + k];
          EXPECT_NEAR(all[j * dout + i], Act(acc, c.act), 1e-5) << "act " << c.act;
        }
      for (int block : {1, 4, 7}) {
        std::vector<float> got(n * dout);
        for (int f = 0; f < n; f += block) run(&got[f * dout], f, std::min(block, n - f));
        // The tolerance above would hide small differences between block sizes, so here the bytes
        // must match.
        EXPECT_EQ(std::memcmp(got.data(), all.data(), sizeof(float) * all.size()), 0)
            << "block " << block << " half " << half << " act " << c.act;
      }
    }
  }
}

TEST(QspOptKernels, DitherMatchesThePythonGeneratorBitForBit) {
  testing_support::TempDir dir;
  const int n = 1000;
  std::vector<int16_t> zeros(n, 0);
  std::vector<float> got(n);
  // The input is silent, so the output is the dither alone. The return value is the generator
  // state after the call.
  const uint32_t end = QspOpt_AddFixedDither_i16f32(got.data(), zeros.data(), n, 17);
  ASSERT_TRUE(RunPython(qsp_test::kReferencePy, {"dither", std::to_string(n), "17",
                                                 dir.File("d")}));
  const auto want = ReadRaw<float>(dir.File("d"));
  ASSERT_EQ(want.size(), static_cast<size_t>(n));
  EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * n), 0);
  uint32_t x = 17;
  // Two generator steps are used per sample, so the state must have advanced 2000 times from the
  // seed 17. The unsigned product wraps modulo 2^32, which the recurrence relies on.
  for (int i = 0; i < 2 * n; ++i) x = x * 214013u + 2531011u;
  EXPECT_EQ(end, x);
  double mean = 0, var = 0;
  for (float v : got) mean += v;
  mean /= n;
  for (float v : got) var += (v - mean) * (v - mean);
  EXPECT_NEAR(var / n, 1.0, 0.15);  // unit variance
}

TEST(QspOptKernels, SignalSteps) {
  float x[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  // Each sample loses half of its original predecessor, and the first uses itself: 1 - 0.5 = 0.5,
  // 2 - 0.5 = 1.5, 4 - 1.5 = 2.5. The filter works in place, so an already filtered predecessor
  // must not be used; that would give 1.75 for the second sample.
  QspOpt_PreEmpNs_f32(x, 4, 0.5f);
  EXPECT_FLOAT_EQ(x[0], 0.5f);
  EXPECT_FLOAT_EQ(x[1], 1.5f);
  EXPECT_FLOAT_EQ(x[3], 2.5f);
  const int16_t s[4] = {1, 2, 3, 6};
  float d[4];
  // The last argument is one over the length: the sum 12 times 0.25 gives the mean 3, which is
  // subtracted from each sample.
  QspOpt_DcNs_i16f32(d, s, 4, 0.25f);
  EXPECT_FLOAT_EQ(d[0], -2.0f);
  EXPECT_FLOAT_EQ(d[3], 3.0f);
  // Two bands: bins 1..2 and bin 3 (one zero weight: the floor).
  const float power[5] = {0.0f, 1.0f, 2.0f, 4.0f, 0.0f};
  // The low 16 bits hold the first bin and the high 16 bits how many more follow. The weights of
  // all bands lie one after another, so the first band takes two and the second takes the third.
  const uint32_t bands[2] = {1u | (1u << 16), 3u};
  const float weights[3] = {0.5f, 0.25f, 0.0f};
  float out[2];
  // The first band sums to 0.5 * 1 + 0.25 * 2 = 1. The second sums to 0, which is raised to the
  // floor before the logarithm.
  QspOpt_MelFltLog_f32(out, power, bands, weights, 2, 1e-3f);
  EXPECT_FLOAT_EQ(out[0], std::log(1.0f));
  EXPECT_FLOAT_EQ(out[1], std::log(1e-3f));
}

}  // namespace

// The vector logarithm of the mel features against the double one: every 97th float bit
// pattern from the smallest normal to the largest finite, and the region around 1 and the
// mantissa switch at sqrt(1/2) bit by bit. Other values take the C library's logf.
TEST(QspOptKernels, LogIsWithinAnUlpOfTheDoubleLogarithm) {
  // frexp gives a fraction in [0.5, 1), so a 24-bit float near want has a spacing of 2^(e - 24):
  // for 1.0, e is 1 and the spacing 2^-23. A wanted zero has no such exponent and uses the
  // smallest subnormal.
  auto ulps = [](float got, double want) {
    int e = 0;
    std::frexp(static_cast<float>(want), &e);
    const double ulp = want == 0.0 ? std::ldexp(1.0, -149) : std::ldexp(1.0, e - 24);
    return std::fabs(static_cast<double>(got) - want) / ulp;
  };
  std::vector<float> in;
  for (uint64_t b = 0x00800000u; b < 0x7f800000u; b += 97) {
    float f;
    const uint32_t u = static_cast<uint32_t>(b);
    std::memcpy(&f, &u, sizeof f);
    in.push_back(f);
  }
  for (float c : {1.0f, 0.70710678f, 1.41421356f}) {
    float f = c;
    // Steps 20000 floats below the centre first, so that the 40000 steps upward cover both sides
    // of it.
    for (int i = 0; i < 20000; ++i) f = std::nextafter(f, 0.0f);
    for (int i = 0; i < 40000; ++i, f = std::nextafter(f, 2.0f)) in.push_back(f);
  }
  std::vector<float> out(in.size());
  // An odd count: the last group is partial.
  QspOpt_Log_f32(out.data(), in.data(), static_cast<int>(in.size()) - 1);
  double worst = 0.0;
  float at = 0.0f;
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    const double u = ulps(out[i], std::log(static_cast<double>(in[i])));
    if (u > worst) worst = u, at = in[i];
  }
  EXPECT_LE(worst, 1.0) << "at " << at;  // 0.83 ulp measured over every normal float

  // Special inputs are mixed with the ordinary 2.0, so a group holding both kinds must still give
  // each its own result.
  const float odd[] = {0.0f, -1.0f, 1e-40f, INFINITY, NAN, 2.0f, 1e-45f};
  float got[7];
  QspOpt_Log_f32(got, odd, 7);
  for (int i = 0; i < 7; ++i) {
    const float want = std::log(odd[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      // Exact equality also covers the infinities. NaN is handled separately because it compares
      // unequal to itself.
      EXPECT_EQ(got[i], want) << i;
    }
  }
  // In place, as the mel step calls it.
  float same[5] = {1.0f, 2.0f, 10.0f, 1e-7f, 3e38f};
  QspOpt_Log_f32(same, same, 5);
  EXPECT_EQ(same[0], 0.0f);
  EXPECT_NEAR(same[2], std::log(10.0), 3e-7);
  EXPECT_NEAR(same[4], std::log(3e38), 1e-5);
}
