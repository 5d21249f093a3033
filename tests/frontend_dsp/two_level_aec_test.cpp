/*
 * Checks the two-level echo canceller, the AuxIVA step and the block mixer. The canceller is
 * driven with random spectra through a synthetic path for each bin, and is judged by how far the
 * residual falls below the microphone or by exact pass-through. AuxIVA results are compared with
 * arrays from RunReference, the mixer with a sum written out in the test. The canceller's near end
 * comes out one block late, so tests that compare it with the microphone keep the previous block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "dsp_test_arrays.h"

extern "C" {
#include "frontend_dsp/TwoLevelAEC.h"
}

namespace {

using namespace dsp_test;

// A canceller through its function table, with the block record's matrices.
class Canceller {
 public:
  // The microphone, near-end and echo matrices have one row per microphone, the reference matrix
  // one per reference. The parameters are passed by value, so the init call gets a pointer to a
  // private copy.
  Canceller(TwoLevelAECParams p) : mic_(MakeComplexMatrix(p.nummics, p.numbins)),
                                   ref_(MakeComplexMatrix(p.numrefs, p.numbins)),
                                   near_(MakeComplexMatrix(p.nummics, p.numbins)),
                                   echo_(MakeComplexMatrix(p.nummics, p.numbins)) {
    EXPECT_EQ(TwoLevelAEC_init(&p, &stage_), 0);
    // The order must follow the fields of AecBlock: microphone, near end, reference, echo. The
    // pointers are set once, so tests write into mic() and ref() before each block and read
    // nearend() and echo() after it.
    block_ = {mic_.get(), near_.get(), ref_.get(), echo_.get()};
  }
  ~Canceller() {
    // stage_ starts zeroed, so nothing is freed when the init left no state.
    if (stage_.state) stage_.free(stage_.state);
  }
  TwoLevelAEC* state() { return static_cast<TwoLevelAEC*>(stage_.state); }
  void Process() { stage_.process(stage_.state, &block_); }
  void Idle() { TwoLevelAEC_idle(stage_.state, &block_); }
  ComplexMatrix* mic() { return mic_.get(); }
  ComplexMatrix* ref() { return ref_.get(); }
  ComplexMatrix* nearend() { return near_.get(); }
  ComplexMatrix* echo() { return echo_.get(); }

 private:
  AecStage stage_{};
  AecBlock block_{};
  ComplexMatrixPtr mic_, ref_, near_, echo_;
};

// One microphone. The two trailing zeros are the forgetting factor and the gain in dB; zero
// selects the default forgetting factor and a gain of 1.
TwoLevelAECParams Params(float code, int numbins = 160, int power = 1, int refs = 1) {
  return TwoLevelAECParams{1, refs, numbins, power, code, 0.0f, 0.0f};
}

// Code 0 and 0.5 choose two levels and the bin count themselves: 8 of 160 bins, 20 of 320. In the
// other rows, codes above 100 give two levels, and 101 and 102 update as many bins as 1 and 2. The
// fraction is dropped, so 101.7 acts as 101. A code that does not divide the bins evenly gives a
// smaller share: 3 updates 40 of 160 bins, like 4.
TEST(TwoLevelAEC, UpdateCodeTable) {
  struct Case {
    float code;
    int numbins;
    int two_levels, bins_per_block;
  } cases[] = {
      {0.5f, 160, 1, 8},   {0.0f, 160, 1, 8},   {0.5f, 320, 1, 20},  {116, 160, 1, 8},
      {200, 160, 1, 160},  {1, 160, 0, 160},    {101, 160, 1, 160},  {101.7f, 160, 1, 160},
      {2, 160, 0, 80},     {3, 160, 0, 40},     {4, 160, 0, 40},     {5, 160, 0, 32},
      {6, 160, 0, 20},     {8, 160, 0, 20},     {9, 160, 0, 16},     {10, 160, 0, 16},
      {11, 160, 0, 8},     {16, 320, 0, 20},    {17, 320, 0, 16},    {102, 160, 1, 80},
      {100, 160, 0, 8},
  };
  for (const auto& c : cases) {
    // Neither valid value, so a flag that was not written fails.
    int two = -1;
    EXPECT_EQ(TwoLevelAEC_binsPerBlock(c.code, c.numbins, &two), c.bins_per_block) << c.code;
    EXPECT_EQ(two, c.two_levels) << c.code;
  }
  // The init must arrive at the same choice as the function called directly.
  Canceller a(Params(0.5f));
  EXPECT_EQ(a.state()->two_levels, 1);
  EXPECT_EQ(a.state()->bins_per_block, 8);
}

TEST(TwoLevelAEC, DerivedSizesAndFactors) {
  struct Case {
    int power;
    float code, forgetting, gain_db;
    int taps, modlen;
    float alpha1, alpha2, gain;
  } cases[] = {
      {0, 1, 0, 0, 16, 32, 0.8f, 0.995f, 1.0f},
      {3, 101, 0, 0, 3, 8, 0.85f, 0.9f, 1.0f},
      {1, 101, 0.7f, 6, 1, 2, 0.7f, 0.9f, 1.9952623f},
      {2, 1, 1.5f, -6, 2, 4, 1.0f, 0.995f, 0.5011872f},
  };
  for (const auto& c : cases) {
    TwoLevelAECParams p = Params(c.code, 16, c.power);
    p.forgetting = c.forgetting;
    p.gain_db = c.gain_db;
    Canceller a(p);
    EXPECT_EQ(a.state()->taps_l1, c.taps) << c.power;
    EXPECT_EQ(a.state()->modlen, c.modlen) << c.power;
    EXPECT_EQ(a.state()->mixer->flen, c.taps + 1) << c.power;
    EXPECT_FLOAT_EQ(a.state()->alpha1, c.alpha1) << c.power;
    EXPECT_FLOAT_EQ(a.state()->alpha2, c.alpha2) << c.power;
    EXPECT_FLOAT_EQ(a.state()->gain, c.gain) << c.power;
  }
}

// The reference is left unwritten, so there is no echo to remove and the microphone must pass bit
// for bit, one block late. The codes cover one level, two levels and two levels that update 8 bins
// per block.
TEST(TwoLevelAEC, SilentReferenceGivesThePreviousMicrophoneBlock) {
  for (float code : {1.0f, 101.0f, 116.0f}) {
    for (int power : {1, 0}) {
      Canceller a(Params(code, 160, power));
      std::mt19937 rng(21);
      std::vector<std::vector<DspComplex>> blocks;
      for (int b = 0; b < 40; ++b) {
        Randomize(a.mic(), &rng);
        blocks.emplace_back(a.mic()->rows[0], a.mic()->rows[0] + 160);
        a.Process();
        // The first block has no predecessor to compare with.
        if (b == 0) continue;
        for (int k = 0; k < 160; ++k) {
          ASSERT_EQ(a.nearend()->rows[0][k].re, blocks[b - 1][k].re) << code << " " << b;
          ASSERT_EQ(a.nearend()->rows[0][k].im, blocks[b - 1][k].im) << code << " " << b;
          ASSERT_EQ(a.echo()->rows[0][k].re, 0.0f);
        }
      }
    }
  }
}

// Both cancellers get the same input and differ only in gain. The echo estimate must stay equal
// after five blocks, which shows that the gain acts on the output and does not enter the
// adaptation.
TEST(TwoLevelAEC, GainScalesTheNearEnd) {
  TwoLevelAECParams p = Params(101.0f);
  Canceller plain(p);
  p.gain_db = 6.0f;
  Canceller loud(p);
  std::mt19937 rng(5);
  for (int b = 0; b < 5; ++b) {
    Randomize(plain.mic(), &rng);
    Randomize(plain.ref(), &rng);
    std::copy_n(plain.mic()->rows[0], 160, loud.mic()->rows[0]);
    std::copy_n(plain.ref()->rows[0], 160, loud.ref()->rows[0]);
    plain.Process();
    loud.Process();
  }
  for (int k = 0; k < 160; ++k) {
    EXPECT_FLOAT_EQ(loud.nearend()->rows[0][k].re, 1.9952623f * plain.nearend()->rows[0][k].re);
    EXPECT_FLOAT_EQ(loud.echo()->rows[0][k].re, plain.echo()->rows[0][k].re);
  }
}

// While the far end is silent the canceller idles: the microphone passes one block late, and
// the path it had is still there when the far end returns (adapting on silence forgets it).
TEST(TwoLevelAEC, IdleKeepsThePathForTheFarEndsReturn) {
  // Entry 0 adapts through the silence, entry 1 idles. Both runs use the same seed and draw the
  // same numbers, so they see identical signals.
  double drop[2];
  for (int idle = 0; idle < 2; ++idle) {
    Canceller a(Params(101.0f));
    std::mt19937 rng(41);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::complex<float>> path(160);
    for (auto& h : path) h = {g(rng), g(rng)};
    double mic_energy = 0, res_energy = 0;
    std::vector<DspComplex> previous(160);
    for (int b = 0; b < 620; ++b) {
      // 400 blocks to converge, 200 silent ones, then 20 with the far end back.
      const bool silent = b >= 400 && b < 600;
      for (int k = 0; k < 160; ++k) {
        std::complex<float> x = silent ? 0.0f : std::complex<float>(g(rng), g(rng));
        // A weak noise remains at the microphone in the silence, so a canceller that keeps
        // adapting has something wrong to learn from.
        std::complex<float> m = path[k] * x + (silent ? std::complex<float>(1e-3f * g(rng), 0) : 0.0f);
        a.ref()->rows[0][k] = {x.real(), x.imag()};
        a.mic()->rows[0][k] = {m.real(), m.imag()};
        // The first two blocks after the silence are left out: the output is one block late, so
        // the near end at block 600 still belongs to the silence.
        if (b >= 602) mic_energy += std::norm(m);
      }
      if (silent && idle) {
        a.Idle();
        for (int k = 0; k < 160; ++k) {
          ASSERT_EQ(a.nearend()->rows[0][k].re, previous[k].re);
          ASSERT_EQ(a.nearend()->rows[0][k].im, previous[k].im);
          ASSERT_EQ(a.echo()->rows[0][k].re, 0.0f);
        }
      } else {
        a.Process();
      }
      // Saved after the call, so the next pass compares the near end with the block before its
      // own.
      std::copy_n(a.mic()->rows[0], 160, previous.begin());
      if (b >= 602)
        for (int k = 0; k < 160; ++k)
          res_energy += std::norm(std::complex<float>(a.nearend()->rows[0][k].re, a.nearend()->rows[0][k].im));
    }
    drop[idle] = 10.0 * std::log10(mic_energy / res_energy);
  }
  std::printf("first 18 blocks after 2 s of silence: residual %.1f dB below the microphone when "
              "idling, %.1f dB when adapting on silence\n", drop[1], drop[0]);
  // 30 dB means that at most a thousandth of the microphone's energy is left. The second check
  // requires idling to beat adapting by a factor of ten in energy.
  EXPECT_GT(drop[1], 30.0);
  EXPECT_GT(drop[1], drop[0] + 10.0);
}

// Random complex references through a fixed per-bin path (current block only): after
// convergence the residual is far below the microphone.
TEST(TwoLevelAEC, ConvergesOnAFixedPath) {
  struct Case {
    float code;
    int refs;
  } cases[] = {{1.0f, 1}, {101.0f, 1}, {116.0f, 1}, {101.0f, 2}};
  for (const auto& c : cases) {
    // Power 1 gives a single tap at the first level, which is enough for a path without memory.
    Canceller a(Params(c.code, 160, 1, c.refs));
    std::mt19937 rng(31);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::complex<float>> path(160 * c.refs);
    for (auto& h : path) h = {g(rng), g(rng)};
    double mic_energy = 0, res_energy = 0;
    for (int b = 0; b < 400; ++b) {
      for (int k = 0; k < 160; ++k) {
        std::complex<float> m = 0;
        for (int r = 0; r < c.refs; ++r) {
          std::complex<float> x(g(rng), g(rng));
          a.ref()->rows[r][k] = {x.real(), x.imag()};
          // The microphone is only the sum of the echoes, without noise or speech, so whatever
          // remains in the near end is echo that was not cancelled.
          m += path[r * 160 + k] * x;
        }
        a.mic()->rows[0][k] = {m.real(), m.imag()};
        // The first 300 blocks are for convergence; both energies are summed over the last 100.
        // The one-block lag of the near end hardly matters over that many.
        if (b >= 300) mic_energy += std::norm(m);
      }
      a.Process();
      if (b >= 300)
        for (int k = 0; k < 160; ++k)
          res_energy += std::norm(std::complex<float>(a.nearend()->rows[0][k].re,
                                                      a.nearend()->rows[0][k].im));
    }
    const double drop = 10.0 * std::log10(mic_energy / res_energy);
    std::printf("code %.0f, %d reference(s): residual %.1f dB below the microphone\n", c.code,
                c.refs, drop);
    EXPECT_GT(drop, 30.0) << "code " << c.code << " refs " << c.refs;
  }
}

// Runs three steps for one and two references, with and without subtraction, and collects all
// inputs for a single reference call at the end. The second instance must reproduce the echo path
// of the first with no difference at all.
TEST(AuxIVAAEC, StepsMatchNumpy) {
  ArraySet in, got, want;
  int index = 0;
  for (int refs : {1, 2}) {
    for (int subtract : {0, 1}) {
      const int mics = 2, bins = 7, steps = 3;
      AuxIVAAEC* e = nullptr;
      ASSERT_EQ(AuxIVAAEC_init(nullptr, mics, refs, bins, subtract, &e, 0.85f), 0);
      AuxIVAAEC* shared = nullptr;  // built from the template: same results, own state
      // With a template given, the sizes and the factor come from it, so the zeros here are not
      // read as settings.
      ASSERT_EQ(AuxIVAAEC_init(e, 0, 0, 0, 0, &shared, 0.0f), 0);
      std::mt19937 rng(50 + refs * 2 + subtract);
      auto mic = MakeComplexMatrix(mics, bins), ref = MakeComplexMatrix(refs, bins);
      auto near = MakeComplexMatrix(mics, bins), echo = MakeComplexMatrix(mics, bins);
      auto near2 = MakeComplexMatrix(mics, bins), echo2 = MakeComplexMatrix(mics, bins);
      Array mics_all{'c', {steps, mics, bins}, {}}, refs_all{'c', {steps, refs, bins}, {}};
      for (int t = 0; t < steps; ++t) {
        Randomize(mic.get(), &rng);
        Randomize(ref.get(), &rng);
        auto am = FromComplexMatrix(mic.get()), ar = FromComplexMatrix(ref.get());
        // The blocks are appended in time order, which matches the shape with the steps first.
        mics_all.data.insert(mics_all.data.end(), am.data.begin(), am.data.end());
        refs_all.data.insert(refs_all.data.end(), ar.data.begin(), ar.data.end());
        AuxIVAAEC_process(e, mic.get(), ref.get(), near.get(), echo.get());
        AuxIVAAEC_process(shared, mic.get(), ref.get(), near2.get(), echo2.get());
      }
      const std::string key = std::to_string(index++) + ":auxiva.";
      in[key + "mic"] = mics_all;
      in[key + "ref"] = refs_all;
      in[key + "alpha"] = Scalar(0.85f);
      in[key + "subtract"] = Scalar(static_cast<float>(subtract));
      got[key + "W"] = FromTensor(AuxIVAAEC_echoPath(e));
      bool same = false;
      EXPECT_EQ(MaxAbsDiff(FromTensor(AuxIVAAEC_echoPath(shared)), got[key + "W"], &same), 0.0);
      // The near end and echo are compared only when subtraction is on. The matrices are
      // overwritten at each step, so this checks the last one, while the path carries the effect
      // of all three.
      if (subtract) {
        got[key + "nearend"] = FromComplexMatrix(near.get());
        got[key + "echo"] = FromComplexMatrix(echo.get());
      }
      AuxIVAAEC_free(shared);
      AuxIVAAEC_free(e);
    }
  }
  ASSERT_TRUE(RunReference(in, &want));
  for (const auto& [name, g] : got) {
    bool same = false;
    // Makes the tolerance relative to the largest reference value, but never tighter than 1e-4,
    // since the scale starts at 1.
    double scale = 1.0;
    const Array& r = want.at(name);
    for (size_t i = 0; i < r.Count(); ++i) scale = std::max(scale, double(std::abs(r.At(i))));
    EXPECT_LE(MaxAbsDiff(g, r, &same), 1e-4 * scale) << name;
    EXPECT_TRUE(same) << name;
  }
}

}  // namespace

namespace {

// Each output bin must be the sum, over inputs and taps, of the tap times the input bin of l
// blocks ago. Six blocks with three taps cover both the start and the reuse of the mixer's
// history.
TEST(BlockMixer, SumsTapsTimesRecentBlocks) {
  const int ins = 2, outs = 2, bins = 5, flen = 3;
  BlockMixer* m = nullptr;
  ASSERT_EQ(BlockMixer_init(ins, outs, bins, flen, &m), 0);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1, 1);
  // filter (o, i) tap l at bin k
  std::vector<std::complex<float>> taps(outs * ins * flen * bins);
  for (int o = 0; o < outs; ++o)
    for (int i = 0; i < ins; ++i)
      for (int l = 0; l < flen; ++l)
        for (int k = 0; k < bins; ++k) {
          std::complex<float> t(u(rng), u(rng));
          // Flat order is output, input, tap, bin. For o = 1, i = 0, l = 2, k = 3 the index is ((1
          // * 2 + 0) * 3 + 2) * 5 + 3 = 43 of 60.
          taps[((o * ins + i) * flen + l) * bins + k] = t;
          BlockMixer_filter(m, o, i)->rows[l][k] = {t.real(), t.imag()};
        }
  auto in = dsp_test::MakeComplexMatrix(ins, bins), out = dsp_test::MakeComplexMatrix(outs, bins);
  std::vector<std::vector<std::complex<float>>> history;  // newest last
  for (int b = 0; b < 6; ++b) {
    std::vector<std::complex<float>> block(ins * bins);
    for (int i = 0; i < ins; ++i)
      for (int k = 0; k < bins; ++k) {
        block[i * bins + k] = {u(rng), u(rng)};
        in->rows[i][k] = {block[i * bins + k].real(), block[i * bins + k].imag()};
      }
    history.push_back(block);
    BlockMixer_process(m, in.get(), out.get());
    for (int o = 0; o < outs; ++o)
      for (int k = 0; k < bins; ++k) {
        // Summed in double, so the tolerance is left to the mixer's own rounding. The limit l <= b
        // treats blocks before the first as zero: at b = 1 only taps 0 and 1 count.
        std::complex<double> want = 0;
        for (int i = 0; i < ins; ++i)
          for (int l = 0; l < flen && l <= b; ++l)
            want += std::complex<double>(taps[((o * ins + i) * flen + l) * bins + k]) *
                    std::complex<double>(history[b - l][i * bins + k]);
        EXPECT_NEAR(out->rows[o][k].re, want.real(), 1e-5) << b;
        EXPECT_NEAR(out->rows[o][k].im, want.imag(), 1e-5) << b;
      }
  }
  EXPECT_TRUE(dsp_test::PadsZero(out.get()));
  BlockMixer_free(m);
}

}  // namespace
