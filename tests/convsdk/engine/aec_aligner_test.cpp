/*
 * Checks AEC_Aligner against a scripted front end, from the library's default parameters through
 * Create to the calls made after it. Tests that need a backend install ScopedFakeAligner first and
 * then read through its probe what arrived there: the adjusted configuration, the journal of
 * calls, and the counts of backends and live workers. One test runs with no front end at all, to
 * fix what later calls return once Create has failed.
 */
#include "convsdk/engine/aec_aligner.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/audio_doubles.h"
#include "support/conv_log_collector.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::ScopedFakeAligner;

aec_aligner_config Config(int mic_rate, int buffer, int tolerate, int mic_delay) {
  aec_aligner_config al;
  al.mic_sample_rate = mic_rate;
  al.ref_sample_rate = 48000;
  al.input_buffer_size = buffer;
  al.output_buffer_num = 4;
  al.tolerate_delay_ms = tolerate;
  al.hardware_mic_delay_ms = mic_delay;
  al.enable_aec = true;
  al.callback_frame_ms = 10;
  return al;
}

TEST(AecAlignerTest, DefaultParams) {
  EXPECT_EQ(-1, fe_get_defaultParams(nullptr));
  fe_config fe;
  ASSERT_EQ(0, fe_get_defaultParams(&fe));
  EXPECT_EQ(16000, fe.sampling_rate);
  EXPECT_EQ(1, fe.mic_num);
  EXPECT_EQ(1, fe.ref_num);
  EXPECT_EQ(1, fe.out_num);
  EXPECT_EQ(2, fe.bytes_per_sample);
  EXPECT_EQ(FE_ALG_TYPE_PIPELINE, fe.alg_type);
  EXPECT_NE(nullptr, fe_get_version(fe.alg_type));
}

TEST(AecAlignerTest, WithoutFrontEndCreateReportsUnavailable) {
  testing_support::ScopedNoFrontEnd no_front_end;
  ConvLogCollector logs;
  fe_config fe;
  fe_get_defaultParams(&fe);
  const aec_aligner_config al = Config(16000, 144000, 200, 0);
  AEC_Aligner aligner;
  EXPECT_EQ(kAecAlignerUnavailable,
            aligner.Create(&al, &fe, nullptr, nullptr, nullptr, "", "", nullptr));
  EXPECT_TRUE(logs.Contains("no echo-cancelling front end is available"));
  // Every later call is harmless.
  EXPECT_EQ(0, aligner.UpdateAudio("abcd", "abcd", 0, 0, 4, 4));
  // The result is -1 when there is no front end to scale, but -2 when a created aligner is given a
  // bad scale, so a caller can tell the two apart.
  EXPECT_EQ(-1, aligner.AECAlignApplyScale(1000));
  EXPECT_EQ(nullptr, aligner.GetAudioForVADFromBuffer(0).first);
  aligner.Reset();
  aligner.ExternalPlayerStart();
  aligner.ExternalPlayerEnd();
}

TEST(AecAlignerTest, CreateRefusesMissingConfiguration) {
  ScopedFakeAligner fake;
  AEC_Aligner aligner;
  fe_config fe;
  // The null configuration has to be turned down before anything is built, hence the zero backends
  // expected below.
  EXPECT_NE(0, aligner.Create(nullptr, &fe, nullptr, nullptr, nullptr, "", "", nullptr));
  EXPECT_EQ(0, fake.probe->backends_made.load());
}

struct DelayCase {
  int mic_rate, buffer, tolerate, mic_delay;
  int expected_tolerate;
  bool warn_buffer, warn_mic;
};

// At 16 kHz one millisecond of 16-bit mono takes 32 bytes, so 1600 bytes hold 50 ms and the
// requested 200 ms is cut to 50. The microphone delay is compared with the cut value: in the last
// row 80 ms is below 200 but above 50, so both warnings appear. In the third row 300 ms only warns
// and leaves the 200 ms alone.
TEST(AecAlignerTest, ToleratedDelayIsCutToTheBuffer) {
  const DelayCase cases[] = {
      {16000, 144000, 200, 0, 200, false, false},
      {16000, 3200, 200, 0, 100, true, false},  // 3200 bytes hold 100 ms at 16 kHz
      {16000, 144000, 200, 300, 200, false, true},
      {16000, 1600, 200, 80, 50, true, true},
  };
  for (const DelayCase& c : cases) {
    // A new collector for each row keeps a warning logged by an earlier row from satisfying this
    // one.
    ConvLogCollector logs;
    ScopedFakeAligner fake;
    fe_config fe;
    fe_get_defaultParams(&fe);
    const aec_aligner_config al = Config(c.mic_rate, c.buffer, c.tolerate, c.mic_delay);
    AEC_Aligner aligner;
    ASSERT_EQ(0, aligner.Create(&al, &fe, nullptr, nullptr, nullptr, "", "", nullptr));
    {
      std::lock_guard<std::mutex> lock(fake.probe->mutex);
      EXPECT_EQ(c.expected_tolerate, fake.probe->last_al.tolerate_delay_ms) << c.buffer;
    }
    EXPECT_EQ(c.warn_buffer, logs.Contains("Tolerate Delay Larger than Input BUFFER!!!"));
    EXPECT_EQ(c.warn_mic, logs.Contains("Mic Delay is Larger than tolerate delay!!!"));
  }
}

TEST(AecAlignerTest, ApplyScaleChecksItsArgument) {
  ScopedFakeAligner fake;
  fe_config fe;
  fe_get_defaultParams(&fe);
  const aec_aligner_config al = Config(16000, 144000, 200, 0);
  AEC_Aligner aligner;
  ASSERT_EQ(0, aligner.Create(&al, &fe, nullptr, nullptr, nullptr, "", "", nullptr));
  // Zero is refused, while 1, the smallest positive scale, is accepted and reaches the backend
  // unchanged.
  EXPECT_EQ(-2, aligner.AECAlignApplyScale(0));
  EXPECT_EQ(0, aligner.AECAlignApplyScale(1));
  EXPECT_EQ(1, fake.probe->journal.Count("Scale:1"));
}

// Creating again builds a second backend but must end the first worker, so two backends are
// counted and one worker is alive. The inner block destroys the aligner before the last check,
// which expects its destructor to have ended the remaining worker.
TEST(AecAlignerTest, SecondCreateJoinsTheFirstWorker) {
  ScopedFakeAligner fake;
  fe_config fe;
  fe_get_defaultParams(&fe);
  const aec_aligner_config al = Config(16000, 144000, 200, 0);
  {
    AEC_Aligner aligner;
    ASSERT_EQ(0, aligner.Create(&al, &fe, nullptr, nullptr, nullptr, "", "", nullptr));
    ASSERT_EQ(0, aligner.Create(&al, &fe, nullptr, nullptr, nullptr, "", "", nullptr));
    EXPECT_EQ(2, fake.probe->backends_made.load());
    EXPECT_EQ(1, fake.probe->live_workers.load());
  }
  EXPECT_EQ(0, fake.probe->live_workers.load());
}

}  // namespace
