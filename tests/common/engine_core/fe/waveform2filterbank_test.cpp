// Filterbank and MFCC stages: the split-radix FFT, mel banks and the edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/fe/filterbank2mfcc.h"
#include "common/engine_core/fe/split_radix_fft.h"
#include "common/engine_core/fe/waveform2filterbank.h"
#include "fe_test_util.h"
#include "support/runtime_log_capture.h"

namespace {

using fe_testing::MakePipeline;
using fe_testing::RunUtterance;
using quor::Waveform2Filterbank;

// Packed real spectrum of a naive double DFT.
std::vector<double> NaiveRealDft(const std::vector<double>& x) {
  // The input length must be even and at least 2, because slot 1 is kept for bin n / 2.
  const size_t n = x.size();
  std::vector<double> out(n);
  // A real input makes the upper half of the spectrum the conjugate of the lower, so bins 0 to n /
  // 2 hold everything. They pack into n values: with n = 8, bin 0 goes to slot 0, bin 4 to slot 1,
  // and bins 1 to 3 fill slots 2 to 7 as real and imaginary pairs.
  for (size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> s = 0;
    for (size_t t = 0; t < n; ++t) s += x[t] * std::polar(1.0, -2.0 * M_PI * double(k * t) / n);
    if (k == 0) {
      out[0] = s.real();
    } else if (k == n / 2) {
      // Bins 0 and n / 2 have no imaginary part for real input, which leaves slot 1 free for the
      // second of them. The transform under test must use the same layout, since the two arrays
      // are compared slot by slot.
      out[1] = s.real();
    } else {
      out[2 * k] = s.real();
      out[2 * k + 1] = s.imag();
    }
  }
  return out;
}

TEST(SplitRadixFft, MatchesANaiveDftAtEverySize) {
  // The fixed seed keeps the input the same on each run, so a failure at some size can be
  // repeated.
  std::mt19937 gen(7);
  std::normal_distribution<double> dist;
  for (int n = 4; n <= 2048; n *= 2) {
    std::vector<double> x(static_cast<size_t>(n));
    for (auto& v : x) v = dist(gen);
    const auto want = NaiveRealDft(x);
    Waveform2Filterbank::SplitRadixRealFft<double> fft(n);
    ASSERT_TRUE(fft.Valid());
    // Compute overwrites its argument with the spectrum, so it works on a copy of x.
    std::vector<double> got = x;
    fft.Compute(got.data());
    double err = 0.0;
    for (int i = 0; i < n; ++i) err = std::max(err, std::fabs(got[i] - want[i]));
    // The bound grows with n because rounding errors add up over more terms: 4e-9 at 4 points,
    // about 2e-6 at 2048.
    EXPECT_LT(err, 1e-9 * n) << "n " << n;
  }
}

TEST(SplitRadixFft, RefusesSizesThatAreNotPowersOfTwo) {
  testing_support::RuntimeLogCapture log;
  Waveform2Filterbank::SplitRadixComplexFft<float> bad(12);
  EXPECT_FALSE(bad.Valid());
  EXPECT_TRUE(log.Contains("SplitRadixComplexFft called with invalid number of points 12"));
  // One point is a power of two, yet it is refused as well; a caller must test Valid and not just
  // the form of the number.
  Waveform2Filterbank::SplitRadixComplexFft<float> one(1);
  EXPECT_FALSE(one.Valid());
}

TEST(MelBanks, EightKilohertzBinsAndWeights) {
  Waveform2Filterbank::MelBanksOptions mel;
  Waveform2Filterbank::FrameExtractionOptions frame;
  frame.samp_freq = 8000;
  ASSERT_EQ(frame.PaddedWindowSize(), 256);  // 200 samples rounded up
  // A warp factor of 1.0 means no vocal tract length warping, so the bins follow from the sample
  // rate and the mel options alone.
  Waveform2Filterbank::MelBanks banks(mel, frame, 1.0f);
  ASSERT_TRUE(banks.Ok());
  ASSERT_EQ(banks.NumBins(), 23);
  for (int b = 0; b < 23; ++b) {
    // Weights are triangle values in (0, 1]; consecutive bins overlap by their slopes.
    for (int i = 0; i < banks.NumWeights(b); ++i) {
      EXPECT_GE(banks.Weights(b)[i], 0.0f);
      EXPECT_LE(banks.Weights(b)[i], 1.0f);
    }
    EXPECT_GE(banks.FirstIndex(b), 1);  // 20 Hz low edge: bin 0 (DC) never weighted
    // First index plus count is one past the last weighted bin, so the highest FFT bin a mel bin
    // can use is 127. Bin 128, at half the sample rate, stays out.
    EXPECT_LE(banks.FirstIndex(b) + banks.NumWeights(b), 128);
    if (b > 0) {
      EXPECT_GT(banks.CenterFreqs()[b], banks.CenterFreqs()[b - 1]);
    }
  }
  // FFT bins are 31.25 Hz wide: the first weighted bin of the first mel bin is at 31.25 Hz.
  EXPECT_EQ(banks.FirstIndex(0), 1);
}

TEST(MelBanks, BadVtlnValuesAreRejectedWhenWarping) {
  testing_support::RuntimeLogCapture log;
  Waveform2Filterbank::MelBanksOptions mel;
  Waveform2Filterbank::FrameExtractionOptions frame;
  frame.samp_freq = 16000;
  mel.vtln_low = 7600;  // above vtln-high (8000 - 500): no valid warping
  // The bank is built with a warp factor other than 1, which is what brings the VTLN limits into
  // play. The constructor does not throw; the refusal shows in Ok and in the log.
  Waveform2Filterbank::MelBanks warped(mel, frame, 1.1f);
  EXPECT_FALSE(warped.Ok());
  EXPECT_TRUE(log.Contains("Bad values in options: vtln-low"));
  mel.vtln_low = 100;
  Waveform2Filterbank::MelBanks good(mel, frame, 0.9f);
  EXPECT_TRUE(good.Ok());
  // Unwarped, the VTLN values are not looked at.
  mel.vtln_low = 7600;
  Waveform2Filterbank::MelBanks plain(mel, frame, 1.0f);
  EXPECT_TRUE(plain.Ok());
}

TEST(MelBanks, VtlnWarpIsPiecewiseLinearAndKeepsTheEdges) {
  const double low = 20, high = 8000, vl = 100, vh = 7500;
  for (double warp : {0.9, 1.0, 1.1}) {
    // Both band edges must map to themselves for each warp factor, or warped filters would reach
    // outside the band. Between the two VTLN limits the frequency is divided by the factor: 1000
    // Hz becomes about 1111 at 0.9 and 909 at 1.1.
    EXPECT_DOUBLE_EQ(Waveform2Filterbank::MelBanks::VtlnWarpFreq(vl, vh, low, high, warp, low), low);
    EXPECT_NEAR(Waveform2Filterbank::MelBanks::VtlnWarpFreq(vl, vh, low, high, warp, high), high, 1e-9);
    EXPECT_NEAR(Waveform2Filterbank::MelBanks::VtlnWarpFreq(vl, vh, low, high, warp, 1000), 1000 / warp, 1e-9);
  }
}

TEST(Filterbank, SilenceAtDitherZeroSitsAtTheFloor) {
  int code = -1;
  // Dither has to be off here: its noise would lift the silent frames above the floor and change
  // the values.
  auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                          "--Waveform2Filterbank::dither=0"},
                         &code);
  ASSERT_EQ(code, 0);
  const auto v = RunUtterance(*fe, std::vector<int16_t>(1600, 0));
  // 100 ms of audio gives 8 frames of 23 mel values, which fits a 400-sample window moved on by
  // 160 samples: 1 + floor((1600 - 400) / 160) = 8.
  ASSERT_EQ(v.size(), 23u * 8);
  for (float x : v) EXPECT_NEAR(x, -87.3365f, 1e-4);
  // With the energy on (MFCC0 without the "0": FE_MFCC), c0 is the raw log energy: the floor.
  auto mfcc = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC",
                            "--Waveform2Filterbank::dither=0"},
                           &code);
  ASSERT_EQ(code, 0);
  const auto c = RunUtterance(*mfcc, std::vector<int16_t>(1600, 0));
  ASSERT_EQ(c.size(), 13u * 8);
  EXPECT_NEAR(c[0], -87.3365f, 1e-4);  // c0 liftered by 1
}

TEST(Filterbank, IdenticalUtterancesGiveIdenticalFeatures) {
  // No dither option is given, so the default noise is active and has to repeat exactly from one
  // utterance to the next.
  auto fe = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC_0_Delta2+P"});
  const auto audio = fe_testing::ReadAudio("speech16k.raw");
  ASSERT_FALSE(audio.empty());
  const auto a = RunUtterance(*fe, audio, 333);
  // The same pipeline object runs both times, with a different last argument. State left over from
  // the first utterance, or a result that depends on that argument, would break the exact
  // comparison below.
  const auto b = RunUtterance(*fe, audio, 1234);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

TEST(Filterbank, UnknownWindowTypeLeavesEveryValueAtTheFloor) {
  testing_support::RuntimeLogCapture log;
  int code = -1;
  auto fe = MakePipeline({"--input-type=FE_8K_16BIT_PCM", "--output-type=FE_LOGFB",
                          "--Waveform2Filterbank::window-type=blackman"},
                         &code);
  // An unknown window type is not a configuration error: Init still succeeds, and the problem
  // shows just in the log and in the features.
  ASSERT_EQ(code, 0);
  // The count is taken before audio is pushed, so the 200 messages come from building the window,
  // not from the frames.
  EXPECT_EQ(log.Count("Invalid window type blackman"), 200);  // once per window sample
  const auto v = RunUtterance(*fe, fe_testing::ReadAudio("speech8k.raw"));
  ASSERT_FALSE(v.empty());
  for (float x : v) ASSERT_NEAR(x, -87.3365f, 1e-4);
}

TEST(Filterbank, DitherZeroAndDefaultDiffer) {
  auto a = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                         "--Waveform2Filterbank::dither=0"});
  auto b = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB"});
  // A constant, very low level carries so little signal that the dither noise must show in the log
  // mel values.
  const std::vector<int16_t> quiet(4000, 3);
  EXPECT_NE(RunUtterance(*a, quiet), RunUtterance(*b, quiet));
}

TEST(Mfcc, CZeroIsTheLogEnergyAndTheDctIsOrthonormal) {
  // Liftering is off and all 23 coefficients are kept, so the DCT output can be compared with the
  // 23 mel values without undoing a scale.
  auto fb = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC_0",
                          "--Filterbank2Mfcc::cepstral-lifter=0", "--Filterbank2Mfcc::num-ceps=23",
                          "--Waveform2Filterbank::dither=0"});
  auto lf = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                          "--Waveform2Filterbank::dither=0"});
  // This pipeline keeps one coefficient and the default lifter, so e holds one value per frame and
  // its size is the frame count.
  auto en = MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC_0",
                          "--Filterbank2Mfcc::num-ceps=1", "--Waveform2Filterbank::dither=0"});
  const auto audio = fe_testing::ReadAudio("noise16k.raw");
  const auto c = RunUtterance(*fb, audio);
  const auto m = RunUtterance(*lf, audio);
  const auto e = RunUtterance(*en, audio);
  ASSERT_EQ(c.size(), m.size());
  ASSERT_EQ(e.size() * 23, m.size());
  for (size_t f = 0; f < e.size(); ++f) {
    // Energy preserved by the orthonormal DCT over c1..c22 plus the DC term.
    double mel2 = 0, mean = 0, ceps2 = 0;
    for (int d = 0; d < 23; ++d) {
      mel2 += double(m[f * 23 + d]) * m[f * 23 + d];
      mean += m[f * 23 + d];
    }
    for (int d = 1; d < 23; ++d) ceps2 += double(c[f * 23 + d]) * c[f * 23 + d];
    // Coefficient 0 holds the log energy, so the DCT's own constant term is not in c and is
    // rebuilt here. The variable mean is really the sum of the 23 values; an orthonormal DCT gives
    // sum / sqrt(23), whose square is sum * sum / 23. If each value were 2, the sum is 46 and the
    // term 92, the whole energy 23 * 4.
    const double dc2 = mean * mean / 23.0;
    EXPECT_NEAR(ceps2 + dc2, mel2, 1e-3 * mel2) << f;
    EXPECT_EQ(c[f * 23], e[f]);  // c0 = log energy, lifter 1 at index 0
  }
}

// One option that must be refused, with a part of the log text that proves it was refused for the
// expected reason.
struct BadConfig {
  const char* line;
  const char* log;
};

// Configuration errors of the two stages make Init return 14 after their line.
TEST(Filterbank, ConfigurationErrorsGiveFourteen) {
  // The rows run at 8 kHz, where the padded window is 256 points; a row that depends on that size,
  // such as the one with 100 mel bins, may pass at another rate.
  const BadConfig cases[] = {
      {"--Waveform2Filterbank::num-mel-bins=100", "has no FFT bin"},
      {"--Waveform2Filterbank::num-mel-bins=0", "num-mel-bins 0"},
      {"--Waveform2Filterbank::num-mel-bins=129", "num-mel-bins 129"},
      {"--Waveform2Filterbank::preemphasis-coefficient=1.5", "preemphasis-coefficient"},
      {"--Waveform2Filterbank::preemphasis-coefficient=-0.1", "preemphasis-coefficient"},
      {"--Waveform2Filterbank::frame-length=10", "longer than the padded size"},
      {"--Waveform2Filterbank::round-to-power-of-two=false", "non-powers-of-two"},
      {"--Waveform2Filterbank::sample-frequency=96000", "sample-frequency"},
      {"--Waveform2Filterbank::frame-length=0", "frame-length"},
      {"--Filterbank2Mfcc::num-ceps=30", "num-ceps 30"},
      {"--Filterbank2Mfcc::num-ceps=0", "num-ceps 0"},
  };
  for (const auto& bc : cases) {
    // A new capture for each row keeps the text logged by an earlier one from satisfying this
    // check.
    testing_support::RuntimeLogCapture log;
    int code = -1;
    auto fe = MakePipeline({"--input-type=FE_8K_16BIT_PCM", "--output-type=FE_MFCC_0",
                            bc.line},
                           &code);
    SCOPED_TRACE(bc.line);
    EXPECT_EQ(code, 14) << bc.line;
    EXPECT_TRUE(log.Contains(bc.log)) << bc.line;
    // An unusable front end frames nothing.
    std::vector<int16_t> audio(800, 100);
    // The length is in bytes: 800 samples of 16 bits are 1600. The pipeline object exists even
    // after a failed Init, so its methods must cope with being called.
    EXPECT_FALSE(fe->PushAudio(audio.data(), 1600, quor::QUOR_FE_PCM_8K_16BIT)) << bc.line;
    EXPECT_EQ(fe->NumFrames(), 0);
  }
}

// 100 mel bins fit 512 points (16 kHz) but not 256 (8 kHz).
TEST(Filterbank, HundredMelBinsNeedTheLargerFft) {
  // FFT bins are 31.25 Hz wide in both cases (16000 / 512 and 8000 / 256). What helps at 16 kHz is
  // the wider band: 100 triangles spread up to 8000 Hz are broader at the low end than 100 up to
  // 4000 Hz, so each still covers an FFT bin.
  int code = -1;
  MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                "--Waveform2Filterbank::num-mel-bins=100"},
               &code);
  EXPECT_EQ(code, 0);
  MakePipeline({"--input-type=FE_8K_16BIT_PCM", "--output-type=FE_LOGFB",
                "--Waveform2Filterbank::num-mel-bins=100"},
               &code);
  EXPECT_EQ(code, 14);
  // The same variable is written again, and going from 14 back to 0 shows that a success is
  // reported too.
  MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                "--Waveform2Filterbank::num-mel-bins=40"},
               &code);
  EXPECT_EQ(code, 0);
}

}  // namespace
