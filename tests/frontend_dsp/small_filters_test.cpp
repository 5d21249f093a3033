/*
 * Checks the small stages of the front end: the high-pass filter, the delay line and the bypass
 * with its conversion to 16-bit samples. Filter tables, filtered signals and cross-fades are
 * compared with arrays from RunReference, which takes inputs under keys such as "4:lfilter.x" and
 * returns results under the same prefix; the other expectations are worked out in the tests.
 * Multi-block tests join the outputs into one stream, so state lost at a block edge shows as a
 * difference. BypassRun keeps the stream position from which the bypass tests predict the delayed
 * microphone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dsp_test_arrays.h"

extern "C" {
#include "frontend_dsp/Bypass.h"
#include "frontend_dsp/DelayedBuffer.h"
#include "frontend_dsp/FilterTables.h"
#include "frontend_dsp/HPF.h"
}

namespace {

using namespace dsp_test;

// Indexed by power minus one, so the order matters: entry p - 1 has the cut-off 25 * (p + 1), from
// 50 for power 1 to 275 for power 10.
const float* const kHpfTables[10] = {HPF50,  HPF75,  HPF100, HPF125, HPF150,
                                     HPF175, HPF200, HPF225, HPF250, HPF275};

TEST(HPF, TablesEqualTheButterworthDesign) {
  ArraySet in, want;
  for (int p = 1; p <= 10; ++p) {
    in[std::to_string(p) + ":hpf_design.p"] = Scalar(static_cast<float>(p));
    in[std::to_string(p) + ":hpf_response.coeffs"] =
        Array{'f', {8}, std::vector<float>(kHpfTables[p - 1], kHpfTables[p - 1] + 8)};
    in[std::to_string(p) + ":hpf_response.cutoff"] = Scalar(25.0f * (p + 1));
  }
  // One call serves all ten powers. A failure must stop the test here, because want.at throws on a
  // missing key.
  ASSERT_TRUE(RunReference(in, &want));
  for (int p = 1; p <= 10; ++p) {
    const Array& design = want.at(std::to_string(p) + ":hpf_design.coeffs");
    for (int k = 0; k < 8; ++k)
      EXPECT_NEAR(kHpfTables[p - 1][k], design.data[k], 1e-6) << "power " << p << " entry " << k;
    const float b0 = kHpfTables[p - 1][0];
    // The numerator is b0 * (1 - z^-1)^3, hence the factors 1, -3, 3, -1. They sum to zero, so the
    // filter blocks a constant offset.
    EXPECT_NEAR(kHpfTables[p - 1][1], -3 * b0, 1e-6);
    EXPECT_NEAR(kHpfTables[p - 1][2], 3 * b0, 1e-6);
    EXPECT_NEAR(kHpfTables[p - 1][3], -b0, 1e-6);
    // Entry 0 is the response at the cut-off, where a Butterworth filter passes half the power: 10
    // * log10(0.5) = -3.0103 dB. Entry 1 is the response at Nyquist, which a high-pass leaves at 0
    // dB.
    const Array& db = want.at(std::to_string(p) + ":hpf_response.db");
    // The float tables move the low cut-offs by under 0.02 dB (pole sensitivity near z = 1).
    EXPECT_NEAR(db.data[0], -3.0103, 0.05) << "cut-off of power " << p;
    EXPECT_NEAR(db.data[1], 0.0, 0.001) << "Nyquist of power " << p;
  }
  // The two tables whose values are known from before.
  EXPECT_NEAR(HPF50[0], 0.98055625, 1e-7);
  EXPECT_NEAR(HPF50[5], -2.96073079, 1e-6);
  EXPECT_NEAR(HPF50[6], 2.92222881, 1e-6);
  EXPECT_NEAR(HPF50[7], -0.961490571, 1e-6);
  EXPECT_NEAR(HPF275[0], 0.897587299, 1e-7);
  EXPECT_NEAR(HPF275[5], -2.78411937, 1e-6);
  EXPECT_NEAR(HPF275[6], 2.59091616, 1e-6);
  EXPECT_NEAR(HPF275[7], -0.80566299, 1e-6);
}

// Filters 1920 samples per channel in 12 blocks and compares them with one reference run over the
// whole stream. Filter memory that is dropped or mixed between channels at a block edge would
// break the match. Powers 1, 4 and 10 cover the lowest cut-off, 125 and the highest.
TEST(HPF, ProcessEqualsLfilterOverManyBlocks) {
  std::mt19937 rng(41);
  const int chs = 2, block = 160, blocks = 12;
  ArraySet in, got, want;
  for (int p : {1, 4, 10}) {
    HPF* f = nullptr;
    ASSERT_EQ(HPF_init(chs, block, p, &f), 0);
    auto x = MakeMatrix(chs, block * blocks), y = MakeMatrix(chs, block * blocks);
    Randomize(x.get(), &rng);
    auto bin = MakeMatrix(chs, block), bout = MakeMatrix(chs, block);
    for (int b = 0; b < blocks; ++b) {
      for (int c = 0; c < chs; ++c) std::copy_n(x->rows[c] + b * block, block, bin->rows[c]);
      // Alternate in-place and separate buffers: both must keep the same state.
      if (b % 2) {
        HPF_process(f, bin.get(), bin.get());
        for (int c = 0; c < chs; ++c) std::copy_n(bin->rows[c], block, y->rows[c] + b * block);
      } else {
        HPF_process(f, bin.get(), bout.get());
        for (int c = 0; c < chs; ++c) std::copy_n(bout->rows[c], block, y->rows[c] + b * block);
      }
    }
    HPF_free(f);
    const std::string key = std::to_string(p) + ":lfilter.";
    in[key + "coeffs"] = Array{'f', {8}, std::vector<float>(kHpfTables[p - 1], kHpfTables[p - 1] + 8)};
    in[key + "x"] = FromMatrix(x.get());
    got[key + "y"] = FromMatrix(y.get());
  }
  ASSERT_TRUE(RunReference(in, &want));
  for (const auto& [name, g] : got) {
    // Starts false, so the expectation below holds only if MaxAbsDiff sets it; a small difference
    // alone is not enough.
    bool same = false;
    EXPECT_LE(MaxAbsDiff(g, want.at(name), &same), 1e-4) << name;
    EXPECT_TRUE(same);
  }
}

// Power 0 must copy bit for bit, so the comparison has no tolerance.
TEST(HPF, PowerZeroCopiesExactly) {
  std::mt19937 rng(2);
  HPF* f = nullptr;
  ASSERT_EQ(HPF_init(2, 160, 0, &f), 0);
  auto x = MakeMatrix(2, 160), y = MakeMatrix(2, 160);
  Randomize(x.get(), &rng);
  HPF_process(f, x.get(), y.get());
  for (int c = 0; c < 2; ++c)
    for (int n = 0; n < 160; ++n) EXPECT_EQ(y->rows[c][n], x->rows[c][n]);
  HPF_free(f);
}

// The delay equals the capacity and is longer than a block without being a multiple of it, so
// reads and writes wrap at changing places. Of the 15 samples fed in, 1 to 10 come out after five
// zeros and 11 to 15 stay in the line.
TEST(DelayedBuffer, FullCapacityDelay) {
  DelayedBuffer* d = nullptr;
  ASSERT_EQ(DelayedBuffer_init(1, 3, 5, &d), 0);
  EXPECT_EQ(DelayedBuffer_capacity(d), 5);
  DelayedBuffer_setDelay(d, 5);
  std::vector<short> out;
  for (int b = 0; b < 5; ++b) {
    short block[3] = {short(3 * b + 1), short(3 * b + 2), short(3 * b + 3)};
    DelayedBuffer_process(d, block);
    out.insert(out.end(), block, block + 3);
  }
  const std::vector<short> want = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(out, want);
  DelayedBuffer_free(d);
}

TEST(DelayedBuffer, PerChannelDelaysAndChangesTakeEffectNextBlock) {
  DelayedBuffer* d = nullptr;
  ASSERT_EQ(DelayedBuffer_init(2, 4, 8, &d), 0);
  std::vector<short> mono;
  std::vector<std::vector<short>> out(2);
  for (int b = 0; b < 6; ++b) {
    if (b == 3) DelayedBuffer_setDelay(d, 6);
    // The two channels lie one after the other, four samples each. Channel 1 is the negative of
    // channel 0, so a swap or a leak between channels shows in the sign.
    short block[8];
    for (int n = 0; n < 4; ++n) {
      block[n] = short(100 + 4 * b + n);
      block[4 + n] = short(-(100 + 4 * b + n));
      mono.push_back(block[n]);
    }
    DelayedBuffer_process(d, block);
    out[0].insert(out[0].end(), block, block + 4);
    out[1].insert(out[1].end(), block + 4, block + 8);
  }
  for (size_t i = 0; i < mono.size(); ++i) {
    // Delay 0 for blocks 0..2, 6 from block 3 on (read point jumps, no cross-fade).
    const int delay = i < 12 ? 0 : 6;
    // The jump repeats samples: position 11 gives mono[11] without delay, then position 12 gives
    // mono[6], so samples 6 to 11 leave twice.
    const short want = i >= size_t(delay) ? mono[i - delay] : 0;
    EXPECT_EQ(out[0][i], want) << i;
    EXPECT_EQ(out[1][i], short(-want)) << i;
  }
  DelayedBuffer_free(d);
}

// The inputs sit where rounding or clamping decides. Half a step up gives floor(0.5 + 0.5) = 1,
// half a step down gives floor(-0.5 + 0.5) = 0, and -1.6 steps give floor(-1.1) = -2. Full scale
// 1.0 would be 32768 and is clamped to 32767.
TEST(Bypass, PcmConversionEdges) {
  struct Case {
    float in;
    short out;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32768}, {0.5f / 32768, 1},    {-0.5f / 32768, 0},
               {2.0f, 32767},  {-3.0f, -32768}, {1.4f / 32768, 1},    {-1.6f / 32768, -2},
               {0.0f, 0}};
  for (const auto& c : cases) {
    // A value that no case expects, so an output that was not written fails.
    short y = 123;
    pcm_fp32_to_int16(&y, &c.in, 1);
    EXPECT_EQ(y, c.out) << c.in;
  }
  short ring[5] = {1, 2, 3, 4, 5}, dst[4];
  // Reads 4 samples from a ring of 5 starting at index 3, so it wraps: indices 3, 4, 0, 1.
  ring_buf_read(dst, ring, 4, 5, 3);
  EXPECT_EQ(std::vector<short>(dst, dst + 4), (std::vector<short>{4, 5, 1, 2}));
}

// The conversion of a whole block is floor(x * 32768 + 0.5) clamped to 16 bits, for every
// sample: quarter steps around every level, the halves that round up, and past both ends.
TEST(Bypass, PcmConversionIsRoundedFloorOnWholeBlocks) {
  std::vector<float> in;
  // Each of these values is exact in a float: k + f needs at most 18 bits, and dividing by 2^15
  // changes only the exponent. The halves are therefore true ties, not values next to one.
  for (int k = -32800; k <= 32800; ++k)
    for (double f : {-0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75})
      in.push_back(static_cast<float>((k + f) / 32768.0));
  std::vector<short> out(in.size(), 123);
  pcm_fp32_to_int16(out.data(), in.data(), static_cast<int>(in.size()));
  for (size_t i = 0; i < in.size(); ++i) {
    const double rounded = std::floor(double(in[i]) * 32768.0 + 0.5);
    const double want = std::min(32767.0, std::max(-32768.0, rounded));
    ASSERT_EQ(out[i], static_cast<short>(want)) << in[i];
  }
}

// Feeds a Bypass with a known microphone stream and counts the blocks, so a test can compute the
// raw sample expected at any stream position.
class BypassRun {
 public:
  explicit BypassRun(int latency) : bp_(Bypass_init(latency, 160)), latency_(latency) {}
  ~BypassRun() { Bypass_deInit(bp_); }
  Bypass* get() { return bp_; }
  // One block: microphone sample n of the whole stream is (n % 2000 - 1000) / 32768.
  int Step(float ref_level, std::vector<short>* out, std::vector<short>* copy, short fill) {
    float mic[160], ref[160];
    for (int i = 0; i < 160; ++i) {
      mic[i] = static_cast<float>(MicSample(count_ * 160 + i)) / 32768.0f;
      // The alternating sign keeps the mean at zero while the mean magnitude is exactly ref_level,
      // which is what the threshold tests set.
      ref[i] = (i % 2 ? -1 : 1) * ref_level;
    }
    EXPECT_EQ(Bypass_get_data(bp_, mic, ref), 0);
    // Stand for the processed output and an unwritten copy. Where the bypass is off, both must
    // come back unchanged.
    out->assign(160, fill);
    copy->assign(160, -7);
    // Counted before processing, so blocks() already includes this block once Step returns. A
    // caller that needs the position where the block starts must read it before the call.
    ++count_;
    // 1 marks the block that fades into the bypass and 2 the one that fades out. 0 means no
    // change, both during normal processing and inside the bypass.
    return Bypass_process(bp_, out->data(), copy->data());
  }
  // The raw microphone the bypass hands out at stream position n (latency samples late).
  short Raw(long n) const { return n < latency_ ? 0 : MicSample(n - latency_); }
  // A ramp from -1000 to 999. Its period is 12.5 blocks, so consecutive blocks differ and a delay
  // wrong by a block is seen.
  static short MicSample(long n) { return static_cast<short>(n % 2000 - 1000); }
  long blocks() const { return count_; }

 private:
  Bypass* bp_;
  int latency_;
  long count_ = 0;
};

TEST(Bypass, EntersAtTheFirstBlockWithoutReference) {
  BypassRun run(320);
  std::vector<short> out, copy;
  EXPECT_EQ(run.Step(0.0f, &out, &copy, 5), 1);
  EXPECT_EQ(run.Step(0.0f, &out, &copy, 5), 0);
  // With a latency of 320, the second block covers positions 160 to 319, before the first
  // microphone sample arrives. Both outputs must be zero, not the 5 and -7 they were filled with.
  for (int i = 0; i < 160; ++i) {
    EXPECT_EQ(out[i], run.Raw(160 + i)) << i;
    EXPECT_EQ(copy[i], out[i]) << i;
  }
}

TEST(Bypass, HoldsOneHundredBlocksAndExactThresholdIsSilent) {
  BypassRun run(800);
  std::vector<short> out, copy;
  EXPECT_EQ(run.Step(0.01f, &out, &copy, 5), 0);  // active: hold 100
  // Mean magnitude exactly 2^-12 counts as silent.
  const float edge = 1.0f / 4096.0f;
  for (int b = 1; b <= 100; ++b) {
    ASSERT_EQ(run.Step(edge, &out, &copy, 5), 0) << b;
    EXPECT_EQ(out, std::vector<short>(160, 5)) << "processed output untouched at block " << b;
    EXPECT_EQ(copy, std::vector<short>(160, -7)) << "copy written outside bypass";
  }
  // The hold is used up after 100 silent blocks, so the 101st one enters.
  EXPECT_EQ(run.Step(edge, &out, &copy, 5), 1);
  // Just above the threshold leaves the bypass again.
  EXPECT_EQ(run.Step(0.0f, &out, &copy, 5), 0);
  EXPECT_EQ(run.Step(edge * 1.01f, &out, &copy, 5), 2);
  EXPECT_EQ(run.Step(edge * 1.01f, &out, &copy, 5), 0);
}

// The last warm-up block sets the hold, so the bypass is entered at b = 100, which starts at
// sample 103 * 160 = 16480. Both fades are then compared exactly with the reference, since 16-bit
// values lose nothing as floats.
TEST(Bypass, CrossFadesMatchTheIntegerModel) {
  BypassRun run(480);
  std::vector<short> out, copy;
  std::mt19937 rng(9);
  ArraySet in, got, want;
  // Warm the ring with processed blocks, then enter (state 1) and later leave (state 3).
  for (int b = 0; b < 3; ++b) ASSERT_EQ(run.Step(0.2f, &out, &copy, 1), 0);
  int index = 0;
  for (int b = 0; b < 103; ++b) {
    // A new level for each block, over the full 16-bit range, because the block that fades is
    // known only from the result of Step.
    const short fill = static_cast<short>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
    const long start = run.blocks() * 160;
    const int r = run.Step(0.0f, &out, &copy, fill);
    if (r == 1) {
      std::vector<float> raw(160), o(160, fill);
      for (int i = 0; i < 160; ++i) raw[i] = run.Raw(start + i);
      const std::string key = std::to_string(index++) + ":bypass_fade.";
      in[key + "out"] = Array{'f', {160}, o};
      in[key + "raw"] = Array{'f', {160}, raw};
      in[key + "state"] = Scalar(1);
      got[key + "y"] = Array{'f', {160}, std::vector<float>(out.begin(), out.end())};
    }
  }
  ASSERT_EQ(index, 1) << "bypass was not entered";
  const long start = run.blocks() * 160;
  ASSERT_EQ(run.Step(0.5f, &out, &copy, -31000), 2);
  std::vector<float> raw(160), o(160, -31000);
  for (int i = 0; i < 160; ++i) raw[i] = run.Raw(start + i);
  const std::string key = std::to_string(index++) + ":bypass_fade.";
  in[key + "out"] = Array{'f', {160}, o};
  in[key + "raw"] = Array{'f', {160}, raw};
  // The reference takes the state number, 3 for leaving, which differs from the 2 that Step
  // returns.
  in[key + "state"] = Scalar(3);
  got[key + "y"] = Array{'f', {160}, std::vector<float>(out.begin(), out.end())};
  ASSERT_TRUE(RunReference(in, &want));
  for (const auto& [name, g] : got) {
    bool same = false;
    EXPECT_EQ(MaxAbsDiff(g, want.at(name), &same), 0.0) << name;
    EXPECT_TRUE(same);
  }
  const Array& table = want.at("0:bypass_fade.table");
  for (int i = 0; i < 256; ++i) EXPECT_EQ(run.get()->fade[i], table.data[i]) << i;
  EXPECT_EQ(run.get()->fade[0], 0);
  EXPECT_EQ(run.get()->fade[255], 0);
}

TEST(Bypass, RejectsMissingArguments) {
  // A negative latency and an empty block are refused with a null pointer, while a latency of 0
  // below is valid.
  EXPECT_EQ(Bypass_init(-1, 160), nullptr);
  EXPECT_EQ(Bypass_init(0, 0), nullptr);
  Bypass* bp = Bypass_init(0, 160);
  ASSERT_NE(bp, nullptr);
  float x[160] = {};
  short y[160] = {};
  EXPECT_EQ(Bypass_get_data(nullptr, x, x), -1);
  EXPECT_EQ(Bypass_get_data(bp, nullptr, x), -1);
  EXPECT_EQ(Bypass_get_data(bp, x, nullptr), -1);
  EXPECT_EQ(Bypass_process(nullptr, y, nullptr), -1);
  EXPECT_EQ(Bypass_process(bp, nullptr, nullptr), -1);
  EXPECT_EQ(Bypass_deInit(bp), 0);
  EXPECT_EQ(Bypass_deInit(nullptr), -1);
}

}  // namespace
