/*
 * Tests the path from PCM bytes to the float samples an encoder reads. RawOpen gives an
 * OggOpusReaderState a raw reader that scales 16-bit samples, and SetupPadder puts a padder in
 * front of it that lengthens short reads with predicted samples. Input is set on the state, and
 * ReadSamples pulls from whichever source is on top, returning samples per channel. The channel
 * count has to be set before opening, while the padding amount may follow later.
 */
#include "convsdk/utils/oggopus_pcm_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "convsdk/utils/opus_lpc.h"
#include "support/codec_test_audio.h"

namespace convsdk {
namespace {

using testing_support::MakeSine;
using testing_support::SamplesToBytes;

// Samples are divided by 32768, so 0x8000 gives exactly -1 while 0x7FFF stays just below 1. Nine
// bytes hold four samples, and the ninth byte remains unread even when another read asks for more.
TEST(RawPcmReaderTest, ScalesLittleEndianSamples) {
  const unsigned char bytes[] = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00, 0xAB};
  OggOpusReaderState state;
  ASSERT_EQ(RawOpen(&state), 0);
  state.SetInput(bytes, sizeof(bytes));
  float out[8] = {0};
  EXPECT_EQ(state.ReadSamples(out, 8), 4);  // the odd trailing byte is never read
  EXPECT_FLOAT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 1.0f / 32768.0f);
  EXPECT_EQ(state.raw->remaining(), 1u);
  EXPECT_EQ(state.ReadSamples(out, 8), 0);
}

// Counts are per channel: a read of 2 fills four floats. Six values make three stereo frames, so
// the second read of 2 returns 1 and holds samples 5 and 6.
TEST(RawPcmReaderTest, ConsumesFromTheFrontAcrossReads) {
  const std::string bytes = SamplesToBytes({1, 2, 3, 4, 5, 6});
  OggOpusReaderState state;
  state.channels = 2;
  ASSERT_EQ(RawOpen(&state), 0);
  state.SetInput(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  float out[4];
  ASSERT_EQ(state.ReadSamples(out, 2), 2);
  EXPECT_FLOAT_EQ(out[3] * 32768.0f, 4.0f);
  ASSERT_EQ(state.ReadSamples(out, 2), 1);
  EXPECT_FLOAT_EQ(out[0] * 32768.0f, 5.0f);
  EXPECT_FLOAT_EQ(out[1] * 32768.0f, 6.0f);
}

// Entry i of the map names the input channel for output i, so {1, 0} puts 20 first. A map with a
// duplicate, an index out of range, a negative index or too few entries is replaced by the
// identity order.
TEST(RawPcmReaderTest, ChannelMapReordersAndBadMapsFallBackToIdentity) {
  const std::string bytes = SamplesToBytes({10, 20});
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  float out[2];
  RawPcmReader swapped(2, {1, 0});
  swapped.SetInput(p, bytes.size());
  ASSERT_EQ(swapped.ReadSamples(out, 1), 1);
  EXPECT_FLOAT_EQ(out[0] * 32768.0f, 20.0f);
  for (const std::vector<int>& bad : {std::vector<int>{0, 0}, std::vector<int>{0, 5},
                                      std::vector<int>{0}, std::vector<int>{-1, 1}}) {
    RawPcmReader reader(2, bad);
    reader.SetInput(p, bytes.size());
    ASSERT_EQ(reader.ReadSamples(out, 1), 1);
    EXPECT_FLOAT_EQ(out[0] * 32768.0f, 10.0f);
    EXPECT_FLOAT_EQ(out[1] * 32768.0f, 20.0f);
  }
}

// Walks one state through its order of calls: open, add a padder, remove it, close. Steps taken
// out of order return -1, and after closing, a read gives 0 samples.
TEST(ReaderStateTest, OpenAndCloseRefuseBadArguments) {
  OggOpusReaderState state;
  EXPECT_EQ(RawOpen(nullptr), -1);
  state.channels = 0;
  EXPECT_EQ(RawOpen(&state), -1);
  state.channels = 256;
  EXPECT_EQ(RawOpen(&state), -1);
  EXPECT_EQ(SetupPadder(&state, nullptr), -1);  // no source yet
  EXPECT_EQ(ClearPadder(&state), -1);
  EXPECT_EQ(WavClose(nullptr), -1);
  state.channels = 3;
  ASSERT_EQ(RawOpen(&state), 0);
  EXPECT_EQ(state.channel_map, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ClearPadder(&state), -1);  // no padder
  ASSERT_EQ(SetupPadder(&state, nullptr), 0);
  EXPECT_EQ(SetupPadder(&state, nullptr), -1);  // only one padder
  ASSERT_EQ(ClearPadder(&state), 0);
  ASSERT_NE(state.raw, nullptr);
  // Removing the padder must put the raw reader back as the direct source, not close it.
  EXPECT_EQ(state.source.get(), state.raw);
  EXPECT_EQ(WavClose(&state), 0);
  EXPECT_EQ(state.raw, nullptr);
  float out[3];
  EXPECT_EQ(state.ReadSamples(out, 1), 0);
}

// 640 samples are asked for, but 500 real and 104 padding samples exist, so the read returns 604.
// The counter takes in just the real ones.
TEST(LpcPadderTest, ExtendsAShortReadWithTheSignalsContinuation) {
  const std::vector<int16_t> tone = MakeSine(440.0, 16000, 604, 16000.0);
  const std::string input = SamplesToBytes(std::vector<int16_t>(tone.begin(), tone.begin() + 500));
  OggOpusReaderState state;
  int64_t counted = 0;
  ASSERT_EQ(RawOpen(&state), 0);
  ASSERT_EQ(SetupPadder(&state, &counted), 0);
  state.padding_samples = 104;  // may be set after the padder is installed
  state.SetInput(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // The value 7 marks untouched slots, so a write past the returned 604 samples would show.
  std::vector<float> out(640, 7.0f);
  ASSERT_EQ(state.ReadSamples(out.data(), 640), 604);
  EXPECT_EQ(counted, 500);
  EXPECT_EQ(state.padding_samples, 0);
  for (int i = 0; i < 500; ++i)
    ASSERT_FLOAT_EQ(out[static_cast<size_t>(i)] * 32768.0f, tone[static_cast<size_t>(i)]);
  // The continuation is the order-32 prediction from the samples of this read.
  float lpc[kLpcOrder];
  LpcFromData(out.data(), 500, 1, kLpcOrder, lpc);
  std::vector<float> expected(104);
  // Prediction continues from the last kLpcOrder real samples, so the history pointer starts that
  // far before sample 500.
  LpcPredict(lpc, kLpcOrder, out.data() + 500 - kLpcOrder, 1, expected.data(), 104);
  for (int i = 0; i < 104; ++i)
    ASSERT_FLOAT_EQ(out[static_cast<size_t>(500 + i)], expected[static_cast<size_t>(i)]) << i;
  // The tone was generated to 604 samples so that the true continuation is known. The first four
  // predicted samples must lie within 800 of it, 5% of the amplitude.
  for (int i = 500; i < 504; ++i) {
    EXPECT_NEAR(out[static_cast<size_t>(i)] * 32768.0f, tone[static_cast<size_t>(i)], 800.0) << i;
  }
  EXPECT_EQ(out[604], 7.0f);  // nothing written past what was returned
  // The padding is spent: later reads give only real samples.
  EXPECT_EQ(state.ReadSamples(out.data(), 640), 0);
  EXPECT_EQ(counted, 500);
}

// 64 samples are twice the prediction order, yet the padding is expected to be zeros. Starting
// from 7 proves that the zeros are written and not left over.
TEST(LpcPadderTest, FewSamplesGiveASilentContinuation) {
  const std::string input = SamplesToBytes(MakeSine(440.0, 16000, 64, 16000.0));
  OggOpusReaderState state;
  ASSERT_EQ(RawOpen(&state), 0);
  ASSERT_EQ(SetupPadder(&state, nullptr), 0);
  state.padding_samples = 50;
  state.SetInput(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::vector<float> out(320, 7.0f);
  ASSERT_EQ(state.ReadSamples(out.data(), 320), 114);
  for (int i = 64; i < 114; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f);
}

// Padding is used just where a read falls short. Of 200 real and 104 padding samples, the reads
// return 150, then 50 + 50, then the remaining 54: 304 in all.
TEST(LpcPadderTest, PaddingIsSharedOutAcrossShortReads) {
  const std::string input = SamplesToBytes(MakeSine(300.0, 16000, 200, 8000.0));
  OggOpusReaderState state;
  int64_t counted = 0;
  ASSERT_EQ(RawOpen(&state), 0);
  ASSERT_EQ(SetupPadder(&state, &counted), 0);
  state.padding_samples = 104;
  state.SetInput(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::vector<float> out(320);
  EXPECT_EQ(state.ReadSamples(out.data(), 150), 150);  // whole read: no padding used
  EXPECT_EQ(state.padding_samples, 104);
  EXPECT_EQ(state.ReadSamples(out.data(), 100), 100);  // 50 real + 50 padding
  EXPECT_EQ(state.padding_samples, 54);
  EXPECT_EQ(state.ReadSamples(out.data(), 100), 54);
  EXPECT_EQ(state.padding_samples, 0);
  EXPECT_EQ(state.ReadSamples(out.data(), 100), 0);
  EXPECT_EQ(counted, 200);
}

// The padding amount is per channel, so 300 stereo frames and 40 of padding return 340. Different
// tones on each side would expose a predictor that mixed the channels.
TEST(LpcPadderTest, PredictsEachChannelOfInterleavedInput) {
  const std::vector<int16_t> left = MakeSine(250.0, 16000, 400, 12000.0);
  const std::vector<int16_t> right = MakeSine(1000.0, 16000, 400, 6000.0);
  std::vector<int16_t> inter;
  for (size_t i = 0; i < 300; ++i) {
    inter.push_back(left[i]);
    inter.push_back(right[i]);
  }
  const std::string input = SamplesToBytes(inter);
  OggOpusReaderState state;
  state.channels = 2;
  ASSERT_EQ(RawOpen(&state), 0);
  ASSERT_EQ(SetupPadder(&state, nullptr), 0);
  state.padding_samples = 40;
  state.SetInput(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::vector<float> out(2 * 400);
  ASSERT_EQ(state.ReadSamples(out.data(), 400), 340);
  for (int ch = 0; ch < 2; ++ch) {
    float lpc[kLpcOrder];
    // The stride of 2 picks one channel out of the interleaved samples. LpcPredict writes with the
    // same stride, which is why expected has 80 slots for 40 values and is read at 2 * i.
    LpcFromData(out.data() + ch, 300, 2, kLpcOrder, lpc);
    std::vector<float> expected(80);
    LpcPredict(lpc, kLpcOrder, out.data() + ch + 2 * (300 - kLpcOrder), 2, expected.data(), 40);
    for (size_t i = 0; i < 40; ++i)
      ASSERT_FLOAT_EQ(out[2 * (300 + i) + ch], expected[2 * i]) << ch << " " << i;
  }
  for (size_t i = 300; i < 303; ++i) {
    EXPECT_NEAR(out[2 * i] * 32768.0f, left[i], 600.0) << i;
    EXPECT_NEAR(out[2 * i + 1] * 32768.0f, right[i], 600.0) << i;
  }
}

}  // namespace
}  // namespace convsdk
