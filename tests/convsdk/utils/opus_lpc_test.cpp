/*
 * Checks a linear predictor that fits coefficients to past samples and then extends the signal
 * from the last kLpcOrder of them. LpcFromData must run first, as its coefficients feed
 * LpcPredict. Both take a stride, so one channel of interleaved audio can be handled in place. The
 * tests use tones, silence and orders out of range.
 */
#include "convsdk/utils/opus_lpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace convsdk {
namespace {

// A start offset continues the phase: 104 samples from start 500 are exactly what follows a
// 500-sample tone from 0.
std::vector<float> Tone(double freq, int rate, int n, int start = 0) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = 0.5f * std::sin(2 * M_PI * freq * (i + start) / rate);
  return v;
}

TEST(OpusLpcTest, ContinuesAToneClosely) {
  const int rate = 16000;
  const std::vector<float> past = Tone(440.0, rate, 500);
  const std::vector<float> future = Tone(440.0, rate, 104, 500);
  float lpc[kLpcOrder];
  LpcFromData(past.data(), 500, 1, kLpcOrder, lpc);
  std::vector<float> predicted(104);
  // The history pointer marks the oldest of the last kLpcOrder samples, so the first predicted
  // value belongs to sample 500.
  LpcPredict(lpc, kLpcOrder, past.data() + 500 - kLpcOrder, 1, predicted.data(), 104);
  // Reference values of the order-32 Levinson-Durbin fit with 0.99^k damping: the
  // continuation follows the tone and fades slowly.
  struct Point {
    int index;
    float value;
  } reference[] = {{0, -0.49325f}, {5, -0.29825f}, {10, 0.07300f},
                   {15, 0.35388f}, {50, 0.19268f}, {103, -0.07120f}};
  for (const auto& p : reference)
    EXPECT_NEAR(predicted[static_cast<size_t>(p.index)], p.value, 2e-4) << p.index;
  EXPECT_NEAR(lpc[0], -1.116334f, 1e-4);
  EXPECT_NEAR(lpc[3], 0.033997f, 1e-4);
  // Only the first four samples are held against the true tone, because the damping pulls later
  // ones away from it.
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(predicted[static_cast<size_t>(i)], future[static_cast<size_t>(i)], 0.03) << i;
  // An undamped tone of amplitude 0.5 would give about 104 * 0.125 = 13, so 1.0 leaves ample room
  // for the fade.
  double energy = 0.0;
  for (float s : predicted) energy += s * s;
  EXPECT_GT(energy, 1.0);  // not silence
}

TEST(OpusLpcTest, SilenceGivesZeroCoefficientsAndSilence) {
  std::vector<float> zeros(200, 0.0f);
  float lpc[kLpcOrder];
  // The junk value shows that every coefficient is written, even when there is no signal to fit.
  for (float& c : lpc) c = 123.0f;
  LpcFromData(zeros.data(), 200, 1, kLpcOrder, lpc);
  for (float c : lpc) EXPECT_EQ(c, 0.0f);
  std::vector<float> out(50, 1.0f);
  LpcPredict(lpc, kLpcOrder, zeros.data(), 1, out.data(), 50);
  for (float s : out) EXPECT_EQ(s, 0.0f);
}

TEST(OpusLpcTest, StridedChannelsMatchSeparateRuns) {
  const int n = 300;
  const std::vector<float> a = Tone(300.0, 16000, n);
  const std::vector<float> b = Tone(1200.0, 16000, n);
  std::vector<float> inter(static_cast<size_t>(2 * n));
  for (int i = 0; i < n; ++i) {
    inter[static_cast<size_t>(2 * i)] = a[static_cast<size_t>(i)];
    inter[static_cast<size_t>(2 * i + 1)] = b[static_cast<size_t>(i)];
  }
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<float>& mono = ch == 0 ? a : b;
    float lpc_mono[kLpcOrder];
    float lpc_inter[kLpcOrder];
    LpcFromData(mono.data(), n, 1, kLpcOrder, lpc_mono);
    // Channel ch starts at offset ch and advances by 2, so it must yield the same coefficients as
    // the separate run.
    LpcFromData(inter.data() + ch, n, 2, kLpcOrder, lpc_inter);
    for (int k = 0; k < kLpcOrder; ++k) EXPECT_FLOAT_EQ(lpc_mono[k], lpc_inter[k]);
    std::vector<float> out_mono(40);
    // 9.0 lies far outside the tones' range, so a write to the wrong slot stands out.
    std::vector<float> out_inter(80, 9.0f);
    LpcPredict(lpc_mono, kLpcOrder, mono.data() + n - kLpcOrder, 1, out_mono.data(), 40);
    // History starts kLpcOrder frames before the end; a frame is two floats, hence the factor 2
    // before adding ch.
    LpcPredict(lpc_inter, kLpcOrder, inter.data() + 2 * (n - kLpcOrder) + ch, 2,
               out_inter.data() + ch, 40);
    for (int i = 0; i < 40; ++i) {
      EXPECT_FLOAT_EQ(out_mono[static_cast<size_t>(i)], out_inter[static_cast<size_t>(2 * i + ch)]);
      // The other channel's slots are not touched.
      EXPECT_EQ(out_inter[static_cast<size_t>(2 * i + 1 - ch)], 9.0f);
    }
  }
}

TEST(OpusLpcTest, BadOrderIsRefused) {
  float data[100] = {1.0f};
  float lpc[kLpcOrder] = {0};
  EXPECT_EQ(LpcFromData(data, 100, 1, 0, lpc), 0.0);
  EXPECT_EQ(LpcFromData(data, 100, 1, kLpcOrder + 1, lpc), 0.0);
  // An order of 0 must leave the output as it was, so the fives have to survive.
  float out[4] = {5, 5, 5, 5};
  LpcPredict(lpc, 0, data, 1, out, 4);
  EXPECT_EQ(out[0], 5.0f);
}

}  // namespace
}  // namespace convsdk
