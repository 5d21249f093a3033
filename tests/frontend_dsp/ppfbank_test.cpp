/*
 * Checks the analysis and synthesis filter banks as a pair, by feeding time signals through both
 * and comparing the result with the delayed input. A small wrapper owns the two banks and their
 * matrices, and history carries over from block to block, so tests that need a clean start build a
 * new pair. Impulses measure delay, gain and stray output, noise measures overall reconstruction,
 * and the remaining tests cover channel separation, argument checks and the window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp_test_arrays.h"

extern "C" {
#include "frontend_dsp/PPFBank.h"
}

namespace {

using namespace dsp_test;

// Analysis then synthesis of a mono signal (whole blocks), as the echo path runs them.
class FilterBankPair {
 public:
  // Block and bin counts are read back from the analyzer, so the matrices fit whichever type was
  // asked for.
  FilterBankPair(int type, int channels = 1) : channels_(channels) {
    EXPECT_EQ(PPFBankAnalyzer_init(channels, type, &analyzer_), 0);
    EXPECT_EQ(PPFBankSynthesizer_init(channels, type, &synthesizer_), 0);
    block_ = PPFBankAnalyzer_blockSize(analyzer_);
    in_ = MakeMatrix(channels, block_);
    out_ = MakeMatrix(channels, block_);
    spec_ = MakeComplexMatrix(channels, PPFBankAnalyzer_numBins(analyzer_));
  }
  ~FilterBankPair() {
    PPFBankAnalyzer_free(analyzer_);
    PPFBankSynthesizer_free(synthesizer_);
  }
  int block() const { return block_; }
  // x: channels runs of the same length (a multiple of the block).
  std::vector<std::vector<float>> Run(const std::vector<std::vector<float>>& x) {
    std::vector<std::vector<float>> y(channels_, std::vector<float>(x[0].size()));
    // Samples after the last whole block are not processed and stay zero in the result.
    for (size_t at = 0; at + block_ <= x[0].size(); at += block_) {
      for (int c = 0; c < channels_; ++c)
        std::copy(x[c].begin() + at, x[c].begin() + at + block_, in_->rows[c]);
      PPFBankAnalyzer_process(analyzer_, in_.get(), spec_.get());
      PPFBankSynthesizer_process(synthesizer_, spec_.get(), out_.get());
      for (int c = 0; c < channels_; ++c)
        std::copy(out_->rows[c], out_->rows[c] + block_, y[c].begin() + at);
    }
    return y;
  }

 private:
  int channels_;
  int block_ = 0;
  PPFBankAnalyzer* analyzer_ = nullptr;
  PPFBankSynthesizer* synthesizer_ = nullptr;
  MatrixPtr in_{nullptr, Matrix_free};
  MatrixPtr out_{nullptr, Matrix_free};
  ComplexMatrixPtr spec_{nullptr, ComplexMatrix_free};
};

// Projects est onto ref to find the best gain a, then compares a * ref with what is left. A plain
// gain error such as 0.96 therefore costs nothing; only distortion does. A silent ref would divide
// by zero.
double SiSdr(const std::vector<float>& ref, const std::vector<float>& est) {
  double rr = 0, re = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    rr += double(ref[i]) * ref[i];
    re += double(ref[i]) * est[i];
  }
  const double a = re / rr;
  double s = 0, e = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    s += a * ref[i] * a * ref[i];
    e += (est[i] - a * ref[i]) * (est[i] - a * ref[i]);
  }
  return 10.0 * std::log10(s / e);
}

struct TypeCase {
  int type;
  int delay;
  double peak, peak_tol, rest_limit;
};
// Type 1 must peak between 0.94 and 0.98 after 160 samples, with every other sample below 0.02.
const TypeCase kTypes[] = {{1, 160, 0.96, 0.02, 0.02}, {5, 960, 0.9955, 0.01, 0.01}};

TEST(PPFBank, ImpulseAtEveryPhaseGivesOneDelayedPeak) {
  for (const auto& c : kTypes) {
    FilterBankPair pair(c.type);
    const int B = pair.block();
    // Long enough for the latest peak: with blocks of 320 the last impulse sits at 639 and emerges
    // at 1599, well inside 4480 samples.
    const size_t len = static_cast<size_t>(B) * 14;
    double lo = 1e9, hi = -1e9, rest = 0;
    for (int phase = 0; phase < B; ++phase) {
      std::vector<std::vector<float>> x(1, std::vector<float>(len, 0.0f));
      // Each phase runs on fresh history: the bank is rebuilt per phase below.
      FilterBankPair fresh(c.type);
      x[0][B + phase] = 1.0f;
      auto y = fresh.Run(x)[0];
      const size_t at = static_cast<size_t>(B + phase + c.delay);
      lo = std::min(lo, double(y[at]));
      hi = std::max(hi, double(y[at]));
      // Clears the expected peak so that the scan below sees only the stray samples.
      y[at] = 0.0f;
      for (float v : y) rest = std::max(rest, double(std::fabs(v)));
    }
    std::printf("type %d: peak %.5f .. %.5f after %d samples, largest other %.2e\n", c.type, lo,
                hi, c.delay, rest);
    EXPECT_NEAR(lo, c.peak, c.peak_tol) << "type " << c.type;
    EXPECT_NEAR(hi, c.peak, c.peak_tol) << "type " << c.type;
    EXPECT_LT(rest, c.rest_limit) << "type " << c.type;
  }
}

TEST(PPFBank, WhiteNoiseReconstructs) {
  for (const auto& c : kTypes) {
    FilterBankPair pair(c.type);
    const int B = pair.block();
    std::mt19937 rng(29);
    std::normal_distribution<float> g(0.0f, 0.1f);
    std::vector<std::vector<float>> x(1, std::vector<float>(static_cast<size_t>(B) * 300));
    for (auto& v : x[0]) v = g(rng);
    auto y = pair.Run(x)[0];
    // The first ten blocks are left out so that the filters' start-up does not count. Both slices
    // then hold the same number of samples, est taken c.delay later than ref.
    const size_t skip = static_cast<size_t>(B) * 10;
    std::vector<float> ref(x[0].begin() + skip, x[0].end() - c.delay);
    std::vector<float> est(y.begin() + skip + c.delay, y.end());
    const double sdr = SiSdr(ref, est);
    std::printf("type %d: white-noise SI-SDR %.1f dB\n", c.type, sdr);
    // 25 dB means a residual of about 1/316 of the signal's energy.
    EXPECT_GE(sdr, 25.0) << "type " << c.type;
  }
}

TEST(PPFBank, ChannelsAreIndependent) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<std::vector<float>> x(2, std::vector<float>(160 * 20));
  for (auto& ch : x)
    for (auto& v : ch) v = u(rng);
  FilterBankPair both(1, 2);
  auto y = both.Run(x);
  for (int c = 0; c < 2; ++c) {
    FilterBankPair single(1, 1);
    auto ys = single.Run({x[c]})[0];
    // Exact equality: a second channel may not change even the last bit of the first.
    EXPECT_EQ(ys, y[c]) << "channel " << c;
  }
}

TEST(PPFBank, SizesAndRejectedTypes) {
  PPFBankAnalyzer* a = nullptr;
  ASSERT_EQ(PPFBankAnalyzer_init(2, 5, &a), 0);
  EXPECT_EQ(PPFBankAnalyzer_blockSize(a), 320);
  EXPECT_EQ(PPFBankAnalyzer_numBins(a), 320);
  PPFBankAnalyzer_free(a);
  for (int type : {0, 2, 3, 4, 6, -1}) {
    // A non-null start value shows that a refused init itself sets the pointer to null.
    a = reinterpret_cast<PPFBankAnalyzer*>(0x1);
    EXPECT_EQ(PPFBankAnalyzer_init(1, type, &a), FE_ERR_ARGUMENT) << type;
    EXPECT_EQ(a, nullptr);
    PPFBankSynthesizer* s = reinterpret_cast<PPFBankSynthesizer*>(0x1);
    EXPECT_EQ(PPFBankSynthesizer_init(1, type, &s), FE_ERR_ARGUMENT) << type;
    EXPECT_EQ(s, nullptr);
  }
}

TEST(PPFBank, SquareRootHannWindow) {
  auto w = MakeVector(8);
  Window_sqrtHann(w.get());
  // The cosine divides by the length 8, not 7, so the window is periodic: it starts at 0 and does
  // not return to 0 at its last point.
  for (int n = 0; n < 8; ++n)
    EXPECT_NEAR(w->data[n], std::sqrt(0.5 * (1.0 - std::cos(2.0 * M_PI * n / 8))), 1e-7);
  auto two = MakeVector(2);
  Window_sqrtHann(two.get());
  EXPECT_EQ(two->data[0], 0.0f);
  EXPECT_EQ(two->data[1], 1.0f);
}

}  // namespace
