// NN-mask suppressor: log-mel features against the numpy copy, the block timing and delay,
// overlap-add reconstruction, both gain rules and the set-up checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qspopt_test_util.h"
#include "support/temp_dir.h"

namespace {

using qsp_test::MaskPtr;
using qsp_test::ModelPtr;
using qsp_test::ReadRaw;
using qsp_test::RunPython;
using qsp_test::WriteRaw;

// Samples in a 10 ms block at 16 kHz; tests at another rate pass their own block size to RunMask.
constexpr int kB = 160;

// Bias-only models (and look-ahead ones) written once for the program.
struct MaskModels {
  // The static directory lasts until the program ends, and the file name carries all four
  // settings, such as m_240_321_0.5_0.bin. A model asked for again is found on disk, and Python is
  // not started a second time.
  static std::string Get(int in_dim, int out_dim, double value, int lookahead = 0) {
    static testing_support::TempDir dir;
    char name[96];
    std::snprintf(name, sizeof(name), "m_%d_%d_%g_%d.bin", in_dim, out_dim, value, lookahead);
    const std::string path = dir.File(name);
    // An empty read means the model has not been written yet. If Python fails, the path is still
    // returned and Make reports the model that did not load.
    if (qsp_test::ReadFile(path).empty()) {
      EXPECT_TRUE(RunPython(qsp_test::kQspOptPy,
                            {"bias", path, "--in-dim", std::to_string(in_dim), "--out-dim",
                             std::to_string(out_dim), "--value", std::to_string(value),
                             "--lookahead", std::to_string(lookahead)}));
    }
    return path;
  }
};

// The mask is created from the model, so the order of the members matters: the mask is declared
// last and is destroyed first.
struct Loaded {
  ModelPtr model;
  MaskPtr mask;
};

// Only a missing model counts as a failure here. The mask may come back null, which the set-up
// checks rely on for refused widths; other tests assert it themselves.
Loaded Make(int in_dim, int out_dim, double value, int lookahead = 0, int rate = 16000) {
  Loaded l;
  l.model.reset(QspOpt_CreateModelFromBin(MaskModels::Get(in_dim, out_dim, value, lookahead).c_str()));
  EXPECT_NE(l.model, nullptr);
  if (l.model) l.mask.reset(Qsp_NNmaskInit(l.model.get(), rate));
  return l;
}

// A speech-like test signal: a few partials under a slow envelope, plus noise.
std::vector<int16_t> Signal(size_t n, uint32_t seed, double amp = 6000.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    // The envelope swings between 0.2 and 1.0 three times a second, and the partial weights add up
    // to 1, so amp bounds the tonal part before noise with a deviation of 300 is added.
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
    const double v = amp * env *
                     (0.5 * std::sin(2 * M_PI * 220 * t) + 0.3 * std::sin(2 * M_PI * 1230 * t + 1) +
                      0.2 * std::sin(2 * M_PI * 3170 * t + 2)) +
                     300.0 * g(rng);
    // Clamped before rounding so that the cast to 16 bits cannot overflow.
    x[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
  }
  return x;
}

// There is no clamp here, so amp must stay within 32767.
std::vector<int16_t> Tone(size_t n, double hz, double amp) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * double(i) / 16000.0)));
  return x;
}

// Runs blocks of B samples; channel 0 is x, the other channels carry y (or silence).
void RunMask(QspNNmask* m, int channels, const std::vector<int16_t>& x,
             std::vector<int16_t>* out, std::vector<int16_t>* out2 = nullptr, int B = kB,
             const std::vector<int16_t>* y = nullptr) {
  // A remainder shorter than B is dropped, and out is sized to whole blocks. A failed assertion in
  // the loop leaves only this helper: the caller goes on with zeros in the blocks not yet run.
  const size_t blocks = x.size() / B;
  out->assign(blocks * B, 0);
  if (out2) out2->assign(blocks * B, 0);
  // Channels lie one after the other, not interleaved: with B = 160, sample 5 of channel 2 is at
  // 325.
  std::vector<int16_t> in(static_cast<size_t>(channels) * B);
  for (size_t b = 0; b < blocks; ++b) {
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < B; ++i)
        in[c * B + i] = c == 0 ? x[b * B + i] : (y ? (*y)[b * B + i] : 0);
    ASSERT_EQ(Qsp_NNmaskRunNs2Chs(m, in.data(), out->data() + b * B,
                                  out2 ? out2->data() + b * B : nullptr),
              0);
  }
}

// SNR of out against x delayed by d samples, over [from, end).
double SnrDb(const std::vector<int16_t>& x, const std::vector<int16_t>& out, size_t d,
             size_t from) {
  // Compares out[i] with x[i - d], so from must be at least d or the unsigned index wraps. With d
  // = 480 and from = 1600 the first pair is out[1600] and x[1120]. The floor on e keeps a perfect
  // match finite.
  double s = 0, e = 0;
  for (size_t i = from; i < out.size(); ++i) {
    const double r = x[i - d];
    s += r * r;
    e += (out[i] - r) * (out[i] - r);
  }
  return 10 * std::log10(s / std::max(e, 1e-9));
}

// The range is half open and must not be empty, since its length is the divisor.
double Rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(to - from));
}

TEST(QspNNmaskFbank, FeaturesMatchTheNumpyCopy) {
  struct Case {
    const char* name;
    int channels;
    bool dither;
    int delta_win, delta_order;
  };
  const Case cases[] = {{"three channels", 3, false, 0, 0},
                        {"dither", 1, true, 0, 0},
                        {"deltas", 2, false, 5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    // Features per channel: 80 bands, times three when first and second deltas are added, so the
    // delta case has 240 per channel and 480 in all.
    const int per = 80 * (c.delta_order + 1);
    QspNNmaskFbank* fb = Qsp_NNmaskFbankInit(16000, per * c.channels);
    ASSERT_NE(fb, nullptr);
    QspNNmaskFeatCfg cfg;
    ASSERT_EQ(Qsp_NNmaskFbankGetCfg(fb, &cfg), 0);
    cfg.dither = c.dither;
    cfg.delta_win = c.delta_win;
    cfg.delta_order = c.delta_order;
    ASSERT_EQ(Qsp_NNmaskFbankSetCfg(fb, &cfg), 0);
    // The channel count is not set directly but follows from the total width and the settings: 480
    // / 240 = 2 in the delta case.
    ASSERT_EQ(Qsp_NNmaskFbankGetInChNum(fb), c.channels);
    // The work memory belongs to the caller and has to outlive the runs. Its size is asked for
    // after the settings are in place.
    std::vector<uint8_t> tmp(Qsp_NNmaskFbankGetTmpMemSize(fb));
    Qsp_NNmaskFbankSetTmpMem(fb, tmp.data());
    const int H = Qsp_NNmaskFbankGetHopLen(fb), hops = 40;
    std::vector<std::vector<int16_t>> chans;
    std::vector<std::string> args = {"features", dir.File("feat")};
    for (int ch = 0; ch < c.channels; ++ch) {
      // Each channel has its own seed and level, so swapped or mixed channels would show up in the
      // comparison.
      chans.push_back(Signal(static_cast<size_t>(hops) * H, 10 + ch, 3000.0 * (ch + 1)));
      // A silent stretch: the log floor.
      std::fill(chans.back().begin() + 5 * H, chans.back().begin() + 9 * H, 0);
      const std::string f = dir.File("ch" + std::to_string(ch));
      ASSERT_TRUE(WriteRaw(f, chans.back()));
      args.push_back(f);
    }
    if (c.dither) args.push_back("--dither");
    if (c.delta_order) {
      args.insert(args.end(), {"--delta-win", std::to_string(c.delta_win), "--delta-order",
                               std::to_string(c.delta_order)});
    }
    std::vector<float> got;
    std::vector<int16_t> hop(static_cast<size_t>(c.channels) * H);
    std::vector<float> feat(per * c.channels);
    int produced = 0;
    for (int h = 0; h < hops; ++h) {
      for (int ch = 0; ch < c.channels; ++ch)
        std::memcpy(&hop[ch * H], &chans[ch][h * H], sizeof(int16_t) * H);
      const int r = Qsp_NNmaskFbankRun(fb, hop.data(), feat.data());
      ASSERT_GE(r, 0);
      // A return of 1 means that feat holds a new frame; 0 is no error but brings no frame, so
      // feat is not stored.
      if (r == 1) {
        got.insert(got.end(), feat.begin(), feat.end());
        ++produced;
      }
    }
    Qsp_NNmaskFbankDeInit(fb);
    // The numpy side reads the same raw channel files, given in channel order, and writes its
    // frames to feat.
    ASSERT_TRUE(RunPython(qsp_test::kTrainAesPy, args));
    const auto want = ReadRaw<float>(dir.File("feat"));
    // The lengths must agree before the loop below indexes both; a mismatch means that the two
    // sides made different numbers of frames.
    ASSERT_EQ(got.size(), want.size()) << produced << " frames";
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    std::printf("%s: %d frames, max abs error %.2e\n", c.name, produced, worst);
    EXPECT_LE(worst, 1e-3);
  }
}

TEST(QspNNmaskFbank, SettingsChecks) {
  EXPECT_EQ(Qsp_NNmaskFbankInit(16000, 250), nullptr);  // not a multiple of 80
  EXPECT_EQ(Qsp_NNmaskFbankInit(44100, 240), nullptr);
  QspNNmaskFbank* fb = Qsp_NNmaskFbankInit(8000, 120);  // 60 bands, two channels, 512 points
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(Qsp_NNmaskFbankGetInChNum(fb), 2);
  // 8 bytes for each of the 512 FFT points. The 40 ms window is 320 samples at 8 kHz, which goes
  // up to the next power of two.
  EXPECT_EQ(Qsp_NNmaskFbankGetTmpMemSize(fb), 8u * 512u);
  QspNNmaskFeatCfg cfg;
  Qsp_NNmaskFbankGetCfg(fb, &cfg);
  EXPECT_EQ(cfg.win_ms, 40);
  EXPECT_EQ(cfg.mel_bands, 60);
  // Each trial starts again from the accepted settings, so just the changed field can cause the
  // refusal.
  QspNNmaskFeatCfg bad = cfg;
  bad.win_ms = 300;  // 2400 samples: a 4096-point FFT, none exists
  EXPECT_EQ(Qsp_NNmaskFbankSetCfg(fb, &bad), -1);
  bad = cfg;
  bad.mel_bands = 7;  // 120 is not a multiple
  EXPECT_EQ(Qsp_NNmaskFbankSetCfg(fb, &bad), -1);
  bad = cfg;
  bad.mel_bands = 40;  // three channels of 40
  EXPECT_EQ(Qsp_NNmaskFbankSetCfg(fb, &bad), 0);
  EXPECT_EQ(Qsp_NNmaskFbankGetInChNum(fb), 3);
  bad.delta_win = 3;
  bad.delta_order = 2;  // 40 x 3 per channel: one channel
  // Here the same width of 120 is used up by one channel: 40 bands times the static, first and
  // second delta sets.
  EXPECT_EQ(Qsp_NNmaskFbankSetCfg(fb, &bad), 0);
  EXPECT_EQ(Qsp_NNmaskFbankGetInChNum(fb), 1);
  EXPECT_EQ(Qsp_NNmaskFbankGetDelayFrmNum(fb), 2);
  Qsp_NNmaskFbankDeInit(fb);
  EXPECT_EQ(Qsp_NNmaskFbankDeltaInit(0, 5, 10), nullptr);
  EXPECT_EQ(Qsp_NNmaskFbankDeltaInit(1, 2, 10), nullptr);
}

// Mask 1: three silent blocks, then the input 480 samples late with only rounding noise.
TEST(QspNNmask, MaskOneDelaysBy480Samples) {
  Loaded l = Make(240, 321, 1.0);
  ASSERT_NE(l.mask, nullptr);
  const auto x = Signal(16000, 1);
  std::vector<int16_t> out;
  // All three channels carry x.
  RunMask(l.mask.get(), 3, x, &out, nullptr, kB, &x);
  for (int i = 0; i < 3 * kB; ++i) ASSERT_EQ(out[i], 0) << i;
  // The fourth block must already sound; together with the zeros before it this pins the start to
  // within a block.
  EXPECT_NE(Rms(out, 3 * kB, 4 * kB), 0.0);
  const double snr = SnrDb(x, out, 480, 1600);
  std::printf("mask 1: SNR %.1f dB against the input 480 samples late\n", snr);
  EXPECT_GT(snr, 50.0);
  // One block less or more must match badly, which shows that the SNR really depends on the lag
  // and that 480 is not just one of several good fits.
  EXPECT_LT(SnrDb(x, out, 320, 1600), 20.0);
  EXPECT_LT(SnrDb(x, out, 640, 1600), 20.0);
}

// A passed stretch masks with one without the network or the transforms: with a mask-one model
// the output is the same as when every block is masked, across both switches; with a mask-zero
// model the stretch passes the input 480 samples late and silence returns after it.
TEST(QspNNmask, PassedStretchIsAMaskOfOne) {
  for (double value : {1.0, 0.0}) {
    Loaded l = Make(240, 321, value);
    // A second instance with its own state masks every block and serves as the comparison.
    Loaded ref = Make(240, 321, value);
    ASSERT_NE(l.mask, nullptr);
    const auto x = Signal(300 * kB, 3);
    std::vector<int16_t> in(3 * kB), out(x.size()), all(x.size());
    for (size_t b = 0; b < 300; ++b) {
      for (int c = 0; c < 3; ++c) std::copy_n(&x[b * kB], kB, &in[c * kB]);
      // Blocks 100 to 199 are passed, so the run switches once in each direction with masked
      // blocks on both sides.
      const bool pass = b >= 100 && b < 200;
      ASSERT_EQ(pass ? Qsp_NNmaskPassNs2Chs(l.mask.get(), in.data(), &out[b * kB], nullptr)
                     : Qsp_NNmaskRunNs2Chs(l.mask.get(), in.data(), &out[b * kB], nullptr),
                0);
      ASSERT_EQ(Qsp_NNmaskRunNs2Chs(ref.mask.get(), in.data(), &all[b * kB], nullptr), 0);
    }
    if (value == 1.0) {
      int worst = 0;
      // Two steps of 16 bits are allowed, since the passed path may round differently from the
      // transforms.
      for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(out[i] - all[i]));
      EXPECT_LE(worst, 2);
    } else {
      // Blocks 100-199 leave 480 samples later; the hops at the switches overlap masked ones.
      const std::vector<int16_t> passed(out.begin() + 105 * kB, out.begin() + 199 * kB);
      // Input blocks 102 to 195 against output blocks 105 to 198: the shift of three blocks is the
      // 480 samples of delay, so SnrDb gets a lag of 0.
      const std::vector<int16_t> input(x.begin() + 102 * kB, x.begin() + 196 * kB);
      EXPECT_GT(SnrDb(input, passed, 0, 0), 50.0);
      EXPECT_EQ(Rms(out, 0, 100 * kB), 0.0);
      // The last passed block, 199, comes out as block 202; starting at 206 also clears the hops
      // that overlap the switch.
      EXPECT_EQ(Rms(out, 206 * kB, out.size()), 0.0);
    }
  }
}

// Passed stretches from the very first block (a far end silent at start-up) or across the
// filter bank's filling leave the output where masking every block puts it: 480 samples late.
TEST(QspNNmask, PassedStartKeepsTheLag) {
  // The ranges exclude pass_to: {0, 1} passes only block 0 and {1, 2} only block 1. A hop is 20
  // ms, two blocks, so the switches fall both on a hop boundary and in the middle of a hop.
  struct Case {
    size_t pass_from, pass_to;  // blocks
  } cases[] = {{0, 1}, {0, 2}, {0, 3}, {0, 50}, {1, 2}, {2, 60}};
  const auto x = Signal(120 * kB, 4);
  for (const Case& c : cases) {
    Loaded l = Make(240, 321, 1.0);
    Loaded ref = Make(240, 321, 1.0);
    ASSERT_NE(l.mask, nullptr);
    std::vector<int16_t> in(3 * kB), out(x.size()), all(x.size());
    for (size_t b = 0; b < 120; ++b) {
      for (int ch = 0; ch < 3; ++ch) std::copy_n(&x[b * kB], kB, &in[ch * kB]);
      const bool pass = b >= c.pass_from && b < c.pass_to;
      ASSERT_EQ(pass ? Qsp_NNmaskPassNs2Chs(l.mask.get(), in.data(), &out[b * kB], nullptr)
                     : Qsp_NNmaskRunNs2Chs(l.mask.get(), in.data(), &out[b * kB], nullptr),
                0);
      ASSERT_EQ(Qsp_NNmaskRunNs2Chs(ref.mask.get(), in.data(), &all[b * kB], nullptr), 0);
    }
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(out[i] - all[i]));
    EXPECT_LE(worst, 2) << "passed blocks " << c.pass_from << "-" << c.pass_to;
    // Checks the lag against the input itself, since agreement with ref alone would also hold if
    // both were late by the same wrong amount.
    EXPECT_GT(SnrDb(x, out, 480, 10 * kB), 50.0) << "passed blocks " << c.pass_from << "-" << c.pass_to;
  }
}

TEST(QspNNmask, MaskZeroGivesSilence) {
  Loaded l = Make(240, 321, 0.0);
  ASSERT_NE(l.mask, nullptr);
  const auto x = Signal(8000, 2);
  std::vector<int16_t> out;
  RunMask(l.mask.get(), 3, x, &out);
  // Exactly zero and not merely quiet: no rounding residue may remain in any sample.
  EXPECT_EQ(Rms(out, 0, out.size()), 0.0);
}

// s = n: every bin gets 0.5^beta (per output), the top 8 bins and Nyquist none.
TEST(QspNNmask, EqualMasksGiveHalfToTheBeta) {
  // 642 outputs are two sets of 321 values. With a bias of 0.5 both are equal, so the ratio s / (s
  // + n) is 0.5 in every bin.
  Loaded l = Make(240, 642, 0.5);
  ASSERT_NE(l.mask, nullptr);
  ASSERT_EQ(Qsp_NNmaskSetBeta(l.mask.get(), 1.0f, 2.0f), 0);
  struct Case {
    double hz;
    double main_gain, recog_gain;
  };
  // Betas of 1 and 2 give 0.5 and 0.5 * 0.5 = 0.25. Bins are 16000 / 640 = 25 Hz apart, so 7900 Hz
  // is bin 316, among the top eight below Nyquist at bin 320, and is removed from both outputs.
  const Case cases[] = {{250, 0.5, 0.25}, {1000, 0.5, 0.25}, {5000, 0.5, 0.25}, {7900, 0, 0}};
  for (const auto& c : cases) {
    // A fresh mask for each tone keeps the tail of the previous tone out of the measurement; the
    // model is shared.
    MaskPtr mask(Qsp_NNmaskInit(l.model.get(), 16000));
    ASSERT_EQ(Qsp_NNmaskSetBeta(mask.get(), 1.0f, 2.0f), 0);
    const auto x = Tone(16000, c.hz, 8000.0);
    std::vector<int16_t> out, out2;
    RunMask(mask.get(), 3, x, &out, &out2);
    const double in = Rms(x, 4000, 12000);
    // The output range starts 480 samples after the input range, so both cover the same stretch of
    // the tone, clear of the start-up.
    EXPECT_NEAR(Rms(out, 4480, 12480) / in, c.main_gain, 0.01) << c.hz;
    EXPECT_NEAR(Rms(out2, 4480, 12480) / in, c.recog_gain, 0.01) << c.hz;
  }
}

// The direct rule: a beta above 2 is refused (betas stay 0), and 321 outputs ignore betas.
TEST(QspNNmask, DirectRule) {
  Loaded l = Make(240, 642, 0.5);
  ASSERT_NE(l.mask, nullptr);
  // Either beta out of range refuses the whole call, so the valid 1.0 beside it is not taken over
  // either.
  EXPECT_EQ(Qsp_NNmaskSetBeta(l.mask.get(), 2.5f, 1.0f), -2);
  EXPECT_EQ(Qsp_NNmaskSetBeta(l.mask.get(), 1.0f, -0.5f), -2);
  EXPECT_EQ(Qsp_NNmaskSetBeta(nullptr, 1.0f, 1.0f), -1);
  // This tone tells the two rules apart: the ratio rule would give silence here, while the direct
  // rule leaves the mask value 0.5.
  const auto x = Tone(16000, 7900, 8000.0);  // in the top 8 bins: kept by the direct rule
  std::vector<int16_t> out;
  RunMask(l.mask.get(), 3, x, &out);
  EXPECT_NEAR(Rms(out, 4480, 12480) / Rms(x, 4000, 12000), 0.5, 0.01);
  Loaded d = Make(240, 321, 0.5);
  ASSERT_NE(d.mask, nullptr);
  // The call succeeds but must have no effect: a beta of 2 applied to the mask would give 0.25 and
  // fail the check below.
  ASSERT_EQ(Qsp_NNmaskSetBeta(d.mask.get(), 2.0f, 2.0f), 0);
  RunMask(d.mask.get(), 3, x, &out);
  EXPECT_NEAR(Rms(out, 4480, 12480) / Rms(x, 4000, 12000), 0.5, 0.01);
}

// Each look-ahead frame of the network adds two blocks before the first output.
TEST(QspNNmask, LookAheadAddsTwoBlocksPerFrame) {
  for (int la : {0, 1, 2}) {
    Loaded l = Make(240, 321, 1.0, la);
    ASSERT_NE(l.mask, nullptr);
    const auto x = Signal(12000, 3);
    std::vector<int16_t> out;
    RunMask(l.mask.get(), 3, x, &out);
    // A look-ahead of 2 gives 3 + 4 = 7 silent blocks and a lag of 480 + 640 = 1120 samples, since
    // each network frame covers a 20 ms hop of 320 samples.
    const int zero_blocks = 3 + 2 * la;
    for (int i = 0; i < zero_blocks * kB; ++i) ASSERT_EQ(out[i], 0) << "look-ahead " << la;
    EXPECT_NE(Rms(out, zero_blocks * kB, (zero_blocks + 1) * kB), 0.0) << la;
    EXPECT_GT(SnrDb(x, out, 480 + 320 * la, 3200), 50.0) << "look-ahead " << la;
  }
}

// Other hops: the single-hop path (hop = block) and several hops per block.
TEST(QspNNmask, OtherHopsReconstruct) {
  struct Case {
    int hop_ms;
    size_t delay;
  };
  // A 5 ms hop is 80 samples, so each block of 160 holds two hops, and its expected lag is one
  // block longer than with 10 ms.
  for (const auto& c : {Case{10, 480}, Case{5, 640}}) {
    Loaded l = Make(240, 321, 1.0);
    ASSERT_NE(l.mask, nullptr);
    QspNNmaskFeatCfg cfg;
    QspNNmaskInfo info;
    ASSERT_EQ(Qsp_NNmaskGetInfo(l.mask.get(), &info), 0);
    // Starts from the settings in use so that only the hop changes, and applies them before the
    // first block is run.
    cfg = info.feat;
    cfg.hop_ms = c.hop_ms;
    ASSERT_EQ(Qsp_NNmaskSetFeat(l.mask.get(), &cfg), 0);
    const auto x = Signal(12000, 4);
    std::vector<int16_t> out;
    RunMask(l.mask.get(), 3, x, &out);
    EXPECT_GT(SnrDb(x, out, c.delay, 3200), 50.0) << "hop " << c.hop_ms;
  }
}

// One channel, run in place, as the noise suppressor is.
TEST(QspNNmask, SingleChannelInPlace) {
  Loaded l = Make(80, 321, 1.0);
  ASSERT_NE(l.mask, nullptr);
  const auto x = Signal(8000, 5);
  // Starts as a copy of x and is overwritten block by block, while x stays intact for the
  // comparison.
  std::vector<int16_t> out(x);
  for (size_t b = 0; b + kB <= out.size(); b += kB)
    ASSERT_EQ(Qsp_NNmaskRunNs(l.mask.get(), &out[b], &out[b]), 0);
  EXPECT_GT(SnrDb(x, out, 480, 1600), 50.0);
}

TEST(QspNNmask, FortyEightKilohertz) {
  // 360 inputs are three channels of 120 bands, and 961 outputs are the bins of a 40 ms window:
  // 1920 / 2 + 1.
  Loaded l = Make(360, 961, 1.0, 0, 48000);
  ASSERT_NE(l.mask, nullptr);
  QspNNmaskInfo info;
  ASSERT_EQ(Qsp_NNmaskGetInfo(l.mask.get(), &info), 0);
  // Sizes are in bytes of 16-bit samples: a 10 ms block is 480 samples or 960 bytes, and a 20 ms
  // hop is twice that.
  EXPECT_EQ(info.block_in_bytes, 960);
  EXPECT_EQ(info.hop_bytes, 1920);
  EXPECT_EQ(info.channels, 3);
  EXPECT_EQ(info.feat.mel_bands, 120);
  std::vector<int16_t> x(48000);
  std::mt19937 rng(6);
  std::normal_distribution<double> g(0.0, 3000.0);
  for (auto& v : x) v = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, g(rng)))));
  std::vector<int16_t> out;
  RunMask(l.mask.get(), 3, x, &out, nullptr, 480);
  for (int i = 0; i < 3 * 480; ++i) ASSERT_EQ(out[i], 0);
  // The lag is the same three blocks as at 16 kHz, now 3 * 480 = 1440 samples.
  EXPECT_GT(SnrDb(x, out, 1440, 4800), 50.0);
}

TEST(QspNNmask, SetUpChecks) {
  Loaded l = Make(240, 321, 1.0);
  ASSERT_NE(l.mask, nullptr);
  EXPECT_EQ(Qsp_NNmaskInit(l.model.get(), 8000), nullptr);  // no synthesis FFT
  EXPECT_EQ(Qsp_NNmaskInit(l.model.get(), 22050), nullptr);
  EXPECT_EQ(Qsp_NNmaskInit(nullptr, 16000), nullptr);
  // The model itself loads; only the mask set-up refuses the width, so Make returns a null mask
  // without a failure of its own.
  Loaded w = Make(250, 321, 1.0);
  EXPECT_EQ(w.mask, nullptr);  // input width not a multiple of 80
  Loaded o = Make(240, 400, 1.0);
  EXPECT_EQ(o.mask, nullptr);  // output width neither 321 nor 642
  QspNNmaskInfo info;
  ASSERT_EQ(Qsp_NNmaskGetInfo(l.mask.get(), &info), 0);
  EXPECT_STREQ(info.name, "dfsmn_8_16_48k");
  EXPECT_EQ(info.block_in_bytes, 320);
  EXPECT_EQ(info.block_out_bytes, 320);
  EXPECT_EQ(info.hop_bytes, 640);
  // One 4-byte float for each of the 321 network outputs.
  EXPECT_EQ(info.out_bytes, 4 * 321);
  EXPECT_EQ(info.rate, 16000);
  EXPECT_EQ(info.channels, 3);
  EXPECT_EQ(info.feat.win_ms, 40);
  EXPECT_EQ(info.feat.hop_ms, 20);
  EXPECT_EQ(info.feat.low_freq_hz, 20);
  EXPECT_FLOAT_EQ(info.feat.preemph, 0.97f);
  EXPECT_EQ(Qsp_NNmaskGetInfo(nullptr, &info), -1);
  // Taken from the settings in use before each trial, so a refusal can be traced to the one field
  // changed.
  QspNNmaskFeatCfg cfg = info.feat;
  cfg.win_ms = 25;  // the synthesis runs on 40 ms only
  EXPECT_EQ(Qsp_NNmaskSetFeat(l.mask.get(), &cfg), -1);
  cfg = info.feat;
  cfg.hop_ms = 15;  // does not divide the window
  EXPECT_EQ(Qsp_NNmaskSetFeat(l.mask.get(), &cfg), -1);
  cfg = info.feat;
  cfg.dither = 1;
  EXPECT_EQ(Qsp_NNmaskSetFeat(l.mask.get(), &cfg), 0);
  int16_t in[3 * kB] = {}, out[kB];
  EXPECT_EQ(Qsp_NNmaskRunNs2Chs(nullptr, in, out, nullptr), -1);
  // Input and main output are required. The second output is optional, and RunMask leaves it null
  // in most tests.
  EXPECT_EQ(Qsp_NNmaskRunNs2Chs(l.mask.get(), nullptr, out, nullptr), -1);
  EXPECT_EQ(Qsp_NNmaskRunNs(l.mask.get(), in, nullptr), -1);
  EXPECT_EQ(Qsp_NNmaskDeInit(nullptr), -1);
}

}  // namespace
