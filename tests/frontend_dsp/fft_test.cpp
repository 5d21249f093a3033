/*
 * Checks real and complex FFTs in two ways: against reference spectra, and by inverting a
 * transform and comparing with its input. For the reference checks, inputs go into an ArraySet
 * under keys such as "0:rfft.x"; RunReference fills a second set, whose results are looked up
 * under the matching output key, such as "0:rfft.X". The two real transforms pack their spectra
 * differently and scale their inverses differently, so each has its own unpacking and tolerances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dsp_test_arrays.h"

extern "C" {
#include "frontend_dsp/FFTWrapper.h"
#include "frontend_dsp/OptRfft.h"
}

namespace {

using namespace dsp_test;

struct WrapperDeleter {
  void operator()(FFTWrapper* w) const { FFTWrapper_free(w); }
};
using WrapperPtr = std::unique_ptr<FFTWrapper, WrapperDeleter>;

WrapperPtr MakeWrapper(int rsize, int csize) {
  FFTWrapper* w = nullptr;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // After a failure the test carries on with whatever pointer init left.
  EXPECT_EQ(FFTWrapper_init(rsize, csize, &w), 0);
  return WrapperPtr(w);
}

TEST(FFTWrapper, SpectraMatchNumpy) {
  std::mt19937 rng(5);
  ArraySet in, got, want;
  int index = 0;
  for (int n : {8, 320, 640}) {
    auto w = MakeWrapper(n, n);
    auto x = MakeVector(n);
    auto fx = MakeComplexVector(n / 2);
    Randomize(x.get(), &rng);
    FFTWrapper_rfft(w.get(), x.get(), fx.get());
    // The index keeps keys unique across lengths: each length uses three, so 320 starts at
    // "3:rfft.".
    const std::string p = std::to_string(index++) + ":rfft.";
    in[p + "x"] = FromVector(x.get());
    got[p + "X"] = FromComplexVector(fx.get());

    auto cx = MakeComplexVector(n), cy = MakeComplexVector(n);
    Randomize(cx.get(), &rng);
    FFTWrapper_cfft(w.get(), cx.get(), cy.get());
    const std::string c = std::to_string(index++) + ":cfft.";
    in[c + "x"] = FromComplexVector(cx.get());
    got[c + "X"] = FromComplexVector(cy.get());
    // The inverse gets the same random cx, not the cfft output, so it is checked independently of
    // the forward transform. It overwrites cy, whose forward result is already stored in got.
    FFTWrapper_cifft(w.get(), cx.get(), cy.get());
    const std::string ci = std::to_string(index++) + ":cifft.";
    in[ci + "X"] = FromComplexVector(cx.get());
    got[ci + "x"] = FromComplexVector(cy.get());
  }
  ASSERT_TRUE(RunReference(in, &want));
  for (auto& [name, g] : got) {
    Array ref = want.at(name);
    if (name.find(":rfft.") != std::string::npos) {
      // numpy gives N/2 + 1 bins; bin 0 carries the Nyquist value as its imaginary part.
      const size_t h = ref.Count() - 1;
      // For n = 8 the reference has 5 bins, so h = 4: the real part of bin 4, at data[8], moves to
      // data[1], and the resize leaves 8 floats, or 4 complex bins.
      ref.data[1] = ref.data[2 * h];
      ref.data.resize(2 * h);
      ref.shape = {static_cast<int>(h)};
    }
    bool same = false;
    // The tolerance is relative to the largest reference magnitude; the floor of 1.0 keeps it from
    // shrinking below 2e-6 for small spectra.
    double scale = 1.0;
    for (size_t i = 0; i < ref.Count(); ++i)
      scale = std::max(scale, static_cast<double>(std::abs(ref.At(i))));
    EXPECT_LE(MaxAbsDiff(g, ref, &same), 2e-6 * scale) << name;
    EXPECT_TRUE(same) << name;
  }
}

TEST(FFTWrapper, RoundTripsInPlaceAndOutOfPlace) {
  std::mt19937 rng(6);
  for (int n : {4, 320, 640}) {
    auto w = MakeWrapper(n, n);
    auto x = MakeVector(n), y = MakeVector(n);
    Randomize(x.get(), &rng);
    auto fx = MakeComplexVector(n / 2);
    FFTWrapper_rfft(w.get(), x.get(), fx.get());
    // Getting x back without dividing by n shows that this inverse applies the 1/n scale itself.
    FFTWrapper_rifft(w.get(), fx.get(), y.get());
    for (int k = 0; k < n; ++k) EXPECT_NEAR(y->data[k], x->data[k], 1e-6) << n;
    // In place: the frame and the spectrum share storage (as the analysis filter bank runs).
    std::vector<float> shared(x->data, x->data + n);
    auto xv = MakeVector(n, true);
    auto fv = MakeComplexVector(n / 2, true);
    Vector_setData(xv.get(), shared.data());
    // Both views fit exactly because the spectrum is packed: n / 2 complex bins take n floats.
    ComplexVector_setData(fv.get(), reinterpret_cast<DspComplex*>(shared.data()));
    FFTWrapper_rfft(w.get(), xv.get(), fv.get());
    for (int k = 0; k < n / 2; ++k) {
      // Exact equality: running in place must not change the result at all.
      EXPECT_EQ(fv->data[k].re, fx->data[k].re);
      EXPECT_EQ(fv->data[k].im, fx->data[k].im);
    }
    FFTWrapper_rifft(w.get(), fv.get(), xv.get());
    for (int k = 0; k < n; ++k) EXPECT_NEAR(shared[k], x->data[k], 1e-6);

    auto c = MakeComplexVector(n), d = MakeComplexVector(n);
    Randomize(c.get(), &rng);
    FFTWrapper_cfft(w.get(), c.get(), d.get());
    FFTWrapper_cifft(w.get(), d.get(), d.get());
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(d->data[k].re, c->data[k].re, 1e-6);
      EXPECT_NEAR(d->data[k].im, c->data[k].im, 1e-6);
    }
  }
}

TEST(FFTWrapper, PlansThatCannotBeMadeAreRefused) {
  // Starts non-null so that the check below proves a failed init clears the pointer.
  FFTWrapper* w = reinterpret_cast<FFTWrapper*>(0x1);
  EXPECT_EQ(FFTWrapper_init(7, 0, &w), FE_ERR_FFT_PLAN);  // odd real length
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(FFTWrapper_init(0, 0, &w), 0);  // no plans at all is valid
  FFTWrapper_free(w);
}

TEST(OptRfft, PackedLayoutMatchesNumpyAndInverts) {
  // Short lengths and the long ones that run in four steps (the delay estimator's 16384).
  for (const int n : {64, 256, 2048, 16384}) {
    std::mt19937 rng(8);
    ArraySet in, want;
    std::vector<float> x(n);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    in["0:rfft.x"] = Array{'f', {n}, x};
    ASSERT_TRUE(RunReference(in, &want));
    const Array& ref = want.at("0:rfft.X");
    OptRfftPlan* plan = opt_rfft_init_f32(n);
    ASSERT_NE(plan, nullptr);
    std::vector<float> packed(n), back(n);
    opt_rfft_f32(plan, x.data(), packed.data());
    // Rounding grows with the length: about sqrt(n) ulps of values of size sqrt(n).
    const double tol = 1e-5 * std::max(1.0, n / 64.0);
    // Packed order is the real part of bin 0, then re/im pairs, then the real part of bin n/2. For
    // n = 64, bin 1 sits at 1 and 2, bin 31 at 61 and 62, and bin 32 at 63. The imaginary parts of
    // the two end bins are zero for real input, so they take no slot.
    EXPECT_NEAR(packed[0], ref.At(0).real(), tol) << n;
    EXPECT_NEAR(packed[n - 1], ref.At(n / 2).real(), tol) << n;
    for (int k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(packed[2 * k - 1], ref.At(k).real(), tol) << n << " " << k;
      EXPECT_NEAR(packed[2 * k], ref.At(k).imag(), tol) << n << " " << k;
    }
    // Unscaled inverse: N times the input; in place.
    back = packed;
    opt_rifft_f32(plan, back.data(), back.data());
    for (int k = 0; k < n; ++k) EXPECT_NEAR(back[k], n * x[k], 1e-4 * std::max(1.0, n / 64.0)) << n;
    opt_rfft_free_f32(plan);
  }
  EXPECT_EQ(opt_rfft_init_f32(48), nullptr);  // not a power of two
  // A power of two, yet refused: there is a minimum length too.
  EXPECT_EQ(opt_rfft_init_f32(2), nullptr);
}

}  // namespace
