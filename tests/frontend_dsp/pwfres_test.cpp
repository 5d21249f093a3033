/*
 * Tests the residual echo filter through its stage interface, with random near-end and echo
 * spectra in place of a real canceller. The wrapper owns the stage and the two matrices it works
 * on; a test fills them, calls Process and finds the result in the near-end matrix, which is
 * overwritten. One test compares whole runs with a reference model, and the others look at the
 * energy gate, the tap default, silent bins and the starting state. Filter state carries over
 * between blocks, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dsp_test_arrays.h"

extern "C" {
#include "frontend_dsp/PWFRES.h"
}

namespace {

using namespace dsp_test;

class ResidualFilter {
 public:
  ResidualFilter(int chs, int bins, int taps, float beta)
      : near_(MakeComplexMatrix(chs, bins)), echo_(MakeComplexMatrix(chs, bins)) {
    PWFRESParams p{chs, 1, bins, taps, beta};
    EXPECT_EQ(PWFRES_init(&p, &stage_), 0);
    // Only near-end and echo are supplied and the other two pointers are null, so the stage must
    // work from these two alone. Filled in the body because near_ and echo_ are constructed after
    // block_.
    block_ = {nullptr, near_.get(), nullptr, echo_.get()};
  }
  ~ResidualFilter() {
    if (stage_.state) stage_.free(stage_.state);
  }
  PWFRES* state() { return static_cast<PWFRES*>(stage_.state); }
  void Process() { stage_.process(stage_.state, &block_); }
  ComplexMatrix* nearend() { return near_.get(); }
  ComplexMatrix* echo() { return echo_.get(); }

 private:
  AecStage stage_{};
  AecBlock block_{};
  ComplexMatrixPtr near_, echo_;
};

// Near-end = a weak residual plus, in some blocks, a stronger near-end talker; echo strong.
void FillBlock(ResidualFilter* f, std::mt19937* rng, int t) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  // Switches every four blocks: 0 to 3 are weak at 0.05, 4 to 7 carry the talker at 1.0.
  const float talk = (t / 4) % 2 ? 1.0f : 0.05f;
  for (int i = 0; i < f->nearend()->numrows; ++i)
    for (int k = 0; k < f->nearend()->numcols; ++k) {
      f->echo()->rows[i][k] = {0.5f * g(*rng), 0.5f * g(*rng)};
      f->nearend()->rows[i][k] = {talk * g(*rng) + 0.1f * f->echo()->rows[i][k].re,
                                  talk * g(*rng) + 0.1f * f->echo()->rows[i][k].im};
    }
}

TEST(PWFRES, MatchesTheDirectInverseModel) {
  ArraySet in, got, want;
  int index = 0;
  for (int taps : {2, 3, 4}) {
    const int chs = 2, bins = 6, steps = 24;
    ResidualFilter f(chs, bins, taps, 0.2f);
    std::mt19937 rng(60 + taps);
    Array near_in{'c', {steps, chs, bins}, {}}, echo_in{'c', {steps, chs, bins}, {}},
        near_out{'c', {steps, chs, bins}, {}};
    for (int t = 0; t < steps; ++t) {
      FillBlock(&f, &rng, t);
      if (t == 5) ComplexMatrix_fill(f.echo(), 0.0f, 0.0f);  // one gated block
      // Inputs are copied before Process, which replaces the near-end in place.
      auto a = FromComplexMatrix(f.nearend()), e = FromComplexMatrix(f.echo());
      near_in.data.insert(near_in.data.end(), a.data.begin(), a.data.end());
      echo_in.data.insert(echo_in.data.end(), e.data.begin(), e.data.end());
      f.Process();
      auto o = FromComplexMatrix(f.nearend());
      near_out.data.insert(near_out.data.end(), o.data.begin(), o.data.end());
    }
    // Keys look like 0:pwfres.near, so one reference run below can serve all three tap counts.
    const std::string key = std::to_string(index++) + ":pwfres.";
    in[key + "near"] = near_in;
    in[key + "echo"] = echo_in;
    in[key + "taps"] = Scalar(static_cast<float>(taps));
    in[key + "beta"] = Scalar(0.2f);
    got[key + "nearend"] = near_out;
  }
  ASSERT_TRUE(RunReference(in, &want));
  for (const auto& [name, g] : got) {
    bool same = false;
    const Array& r = want.at(name);
    // The limit is relative to the largest reference value, so it does not depend on signal level.
    double scale = 0.0;
    for (size_t i = 0; i < r.Count(); ++i) scale = std::max(scale, double(std::abs(r.At(i))));
    const double diff = MaxAbsDiff(g, r, &same);
    std::printf("%s: largest difference %.2e (largest value %.2f)\n", name.c_str(), diff, scale);
    // The closed-form 2x2 path agrees to float rounding; the recursive inverse of 3 or 4 taps
    // loses about three digits in float on these quickly forgotten, ill-conditioned correlations.
    EXPECT_LE(diff, 2e-3 * scale) << name;
    EXPECT_TRUE(same) << name;
  }
}

TEST(PWFRES, BelowTheGateNearEndIsUntouched) {
  ResidualFilter f(1, 160, 2, 0.2f);
  std::mt19937 rng(70);
  // Eight blocks above the gate let the filter adapt first, so the later comparison is against a
  // filter in use and not its starting state.
  for (int t = 0; t < 8; ++t) {
    FillBlock(&f, &rng, t);
    f.Process();
  }
  // Echo energy just below 10^-4.5 on channel 0.
  Randomize(f.nearend(), &rng);
  // 160 bins of level squared add up to 3.16e-5, just under 10^-4.5 = 3.162e-5. Raising the level
  // by 1% raises the energy by 2%, to about 3.22e-5, which crosses it.
  const float level = std::sqrt(3.16e-5f / 160.0f);
  ComplexMatrix_fill(f.echo(), level, 0.0f);
  const Array before = FromComplexMatrix(f.nearend());
  const Array filter_before = FromTensor(f.state()->filter);
  f.Process();
  bool same = false;
  EXPECT_EQ(MaxAbsDiff(FromComplexMatrix(f.nearend()), before, &same), 0.0);
  // The gate must hold back adaptation as well as filtering, so the coefficients are compared too.
  EXPECT_EQ(MaxAbsDiff(FromTensor(f.state()->filter), filter_before, &same), 0.0);
  // Just above it the block is filtered.
  ComplexMatrix_fill(f.echo(), level * 1.01f, 0.0f);
  f.Process();
  // The gated call left the near-end equal to before, so the same copy still serves as the
  // baseline.
  EXPECT_GT(MaxAbsDiff(FromComplexMatrix(f.nearend()), before, &same), 0.0);
}

TEST(PWFRES, PowerZeroBehavesAsTwo) {
  ResidualFilter zero(1, 160, 0, 0.2f), two(1, 160, 2, 0.2f);
  EXPECT_EQ(zero.state()->taps, 2);
  // Equal seeds give both filters identical input, so any difference comes from the tap setting.
  std::mt19937 r1(80), r2(80);
  for (int t = 0; t < 16; ++t) {
    FillBlock(&zero, &r1, t);
    FillBlock(&two, &r2, t);
    zero.Process();
    two.Process();
    bool same = false;
    ASSERT_EQ(MaxAbsDiff(FromComplexMatrix(zero.nearend()), FromComplexMatrix(two.nearend()),
                         &same), 0.0) << t;
  }
}

TEST(PWFRES, SilentNearEndBinPassesAsZeroWithUnitGain) {
  ResidualFilter f(1, 8, 2, 0.0f);
  std::mt19937 rng(90);
  for (int t = 0; t < 6; ++t) {
    FillBlock(&f, &rng, t);
    // Set after FillBlock, which writes every bin, and again for each block because Process works
    // in place.
    f.nearend()->rows[0][3] = {0.0f, 0.0f};
    f.Process();
    // With no power in the bin a ratio of powers has no value; the gain must be exactly 1 there,
    // not NaN.
    EXPECT_EQ(f.state()->gain->data[3], 1.0f);
    EXPECT_EQ(f.nearend()->rows[0][3].re, 0.0f);
    EXPECT_EQ(f.nearend()->rows[0][3].im, 0.0f);
  }
}

TEST(PWFRES, InverseStartsAtOneHundredThousandTimesIdentity) {
  ResidualFilter f(2, 4, 3, 0.2f);
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_EQ(f.state()->echo_corr[ch]->fibres[i][j][2].re, i == j ? 100000.0f : 0.0f);
}

}  // namespace
