/*
 * Drives the three callbacks that receive echo-cancelled audio and checks where each frame ends
 * up: the voice detector, the keyword spotter, a ring buffer, the upstream, or the host as an
 * event. Before moving a frame, the routing asks the policy about named SendData steps; the script
 * in AudioPathScope answers from gates that stay closed until a test opens them and records what
 * was asked. Some tests call the callbacks directly on the test thread, while the last two send
 * audio through the engine and a fake aligner, so they wait for its worker.
 */
#include "convsdk/engine/aec_routing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_event.h"
#include "support/audio_doubles.h"
#include "support/audio_path_doubles.h"
#include "support/codec_test_audio.h"
#include "support/conv_log_collector.h"

namespace {

using testing_support::AudioPathEngine;
using testing_support::AudioPathScope;
using testing_support::ConvLogCollector;
using testing_support::ScopedFakeKws;
using testing_support::ScopedFakeVad;

constexpr auto kWait = std::chrono::seconds(10);

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int Len(const std::string& s) { return static_cast<int>(s.size()); }

// Keyword duplex with a fake detector and spotter, echo cancelling passed through.
const char* const kKwsDuplex =
    R"("mode":"kws_duplex","acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
    R"("key_words_spotting_attributes":{"enable_kws_module":true})";

// Keeps the steps whose first eight characters are "SendData", in order and with repeats. The
// script also records other questions put to the policy, which would otherwise upset exact
// comparisons.
std::vector<std::string> SendSteps(const std::vector<std::string>& asked) {
  std::vector<std::string> out;
  for (const std::string& step : asked) {
    if (step.compare(0, 8, "SendData") == 0) out.push_back(step);
  }
  return out;
}

// Gives each test an initialized keyword-duplex engine with the detector and spotter already
// started, since neither is fed before its start command. No gate is opened here, so a test moves
// audio only through the gates it opens itself. The frame is 320 samples, or 640 bytes.
class KwsRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e_.reset(new AudioPathEngine(kKwsDuplex));
    ASSERT_EQ(0, e_->Initialize());
    convsdk::EasyMessage msg;
    ASSERT_EQ(0, e_->audio()->HandleVadCmdStart(msg));
    ASSERT_EQ(0, e_->audio()->HandleKwsCmdStart(msg));
    frame_ = testing_support::MakePcm(320, 11, 3);
  }
  // Destroys the engine while the fakes and the log collector it uses are still alive.
  void TearDown() override { e_.reset(); }

  AudioPathScope scope_;
  ScopedFakeVad vad_;
  ScopedFakeKws kws_;
  // Declared before the engine: its threads log until the engine is gone.
  ConvLogCollector logs_;
  std::unique_ptr<AudioPathEngine> e_;
  std::string frame_;
};

struct KwsRouteCase {
  const char* step;
  bool to_vad;  // voice-detection output fed to the detector
  bool to_kws_ring;
  bool to_spotter;
  bool to_asr_ring;
};

// Opens at most one gate per row and sends the same frame through the voice-detection and
// recognition callbacks. All four gates feed the detector. Asleep, the recognition audio waits in
// the keyword ring; with SendDataToVadAwake it goes to the spotter and the recognition ring; with
// the two SendDataToKwsAwake gates it goes to the recognition ring alone.
TEST_F(KwsRoutingTest, GateTable) {
  const KwsRouteCase cases[] = {
      {"SendDataToVadAsleep", true, true, false, false},
      // Also kept as pre-roll: a question may begin before the spotter reports the keyword.
      {"SendDataToVadAwake", true, false, true, true},
      {"SendDataToKwsAwake", true, false, false, true},
      {"SendDataToKwsAwakeResponding", true, false, false, true},
      {"", false, false, false, false},  // no gate open: nothing moves
  };
  auto handler = e_->handler();
  for (const KwsRouteCase& c : cases) {
    SCOPED_TRACE(c.step);
    for (const char* s : {"SendDataToVadAsleep", "SendDataToVadAwake", "SendDataToKwsAwake",
                          "SendDataToKwsAwakeResponding"}) {
      // Sets all four gates on each row, so the one opened by the previous row is closed again.
      scope_.script->SetGate(s, std::string(s) == c.step);
    }
    // Buffered keyword audio is handed to the spotter when it wakes. Without this reset the 640
    // bytes left by the first row would reach the spotter in the second, making 1280 instead of
    // 640.
    handler->kws_ring_buffer_.ringbufferReset();
    handler->asr_ring_buffer_.ringbufferReset();
    // The fakes keep running totals over the whole test, so each row compares the growth since
    // this point. The detector counts samples and the spotter bytes: one frame adds 320 to the
    // first and 640 to the second.
    const size_t vad_before = vad_.probe->SamplesFed();
    const size_t kws_before = kws_.probe->Fed().size();
    convsdk::AecToVadCallback(Bytes(frame_), Len(frame_), 1, &e_->engine());
    convsdk::AecToAsrCallback(Bytes(frame_), Len(frame_), 1, &e_->engine());
    EXPECT_EQ(c.to_vad ? 320u : 0u, vad_.probe->SamplesFed() - vad_before);
    EXPECT_EQ(c.to_kws_ring ? 640 : 0, handler->kws_ring_buffer_.ringbufferGetFilledLocked());
    EXPECT_EQ(c.to_spotter ? 640u : 0u, kws_.probe->Fed().size() - kws_before);
    EXPECT_EQ(c.to_asr_ring ? 640 : 0, handler->asr_ring_buffer_.ringbufferGetFilledLocked());
  }
}

TEST_F(KwsRoutingTest, WithoutDetectorTheKeywordRingStillFills) {
  // Takes only the detector out of play. The keyword ring is filled by the recognition callback
  // and must not depend on the detector being ready, or audio from before the wake-up would be
  // lost.
  e_->policy()->vad_ready.store(false);
  scope_.script->SetGate("SendDataToVadAsleep", true);
  const size_t before = vad_.probe->SamplesFed();
  convsdk::AecToVadCallback(Bytes(frame_), Len(frame_), 1, &e_->engine());
  convsdk::AecToAsrCallback(Bytes(frame_), Len(frame_), 1, &e_->engine());
  EXPECT_EQ(before, vad_.probe->SamplesFed());
  EXPECT_EQ(640, e_->handler()->kws_ring_buffer_.ringbufferGetFilledLocked());
}

// The first frame arrives while asleep and stays in the keyword ring. When the second arrives
// awake, the ring must be emptied into the spotter before it, giving 1280 bytes in spoken order;
// the other way round, a keyword spanning the two states would be cut up.
TEST_F(KwsRoutingTest, AwakeSpotterGetsTheBufferedAudioFirst) {
  scope_.script->SetGate("SendDataToVadAsleep", true);
  const std::string first = testing_support::MakePcm(320, 100, 1);
  convsdk::AecToAsrCallback(Bytes(first), Len(first), 1, &e_->engine());
  scope_.script->SetGate("SendDataToVadAsleep", false);
  scope_.script->SetGate("SendDataToVadAwake", true);
  convsdk::AecToAsrCallback(Bytes(frame_), Len(frame_), 1, &e_->engine());
  EXPECT_EQ(first + frame_, kws_.probe->Fed());
}

TEST_F(KwsRoutingTest, SkippedAudioGoesNowhere) {
  ConvLogCollector& logs = logs_;
  // With each gate open, the skip flag is the only thing left that can hold the audio back.
  scope_.script->OpenAll(true);
  e_->policy()->skip_processed_audio.store(true);
  const size_t vad_before = vad_.probe->SamplesFed();
  convsdk::AecToVadCallback(Bytes(frame_), Len(frame_), 1, &e_->engine());
  convsdk::AecToAsrCallback(Bytes(frame_), Len(frame_), 1, &e_->engine());
  EXPECT_EQ(vad_before, vad_.probe->SamplesFed());
  EXPECT_EQ(0, e_->handler()->kws_ring_buffer_.ringbufferGetFilledLocked());
  EXPECT_EQ(0, e_->handler()->asr_ring_buffer_.ringbufferGetFilledLocked());
  EXPECT_EQ(0, e_->handler()->qsp_ring_buffer_.ringbufferGetFilledLocked());
  // Dropped by design while the policy reconfigures: a debug line, no warning.
  EXPECT_EQ(1, logs.Count('D', "skip this audio data(640bytes) from AEC about VAD ..."));
  EXPECT_EQ(1, logs.Count('D', "skip this audio data(640bytes) from AEC about ASR ..."));
}

// Each callback is called 20 times and must log twice. The frame counter ends at 20, not 40, so
// only one of the two callbacks advances it. No gate is open, which shows that tracing doesn't
// depend on the frame being routed anywhere.
TEST(AecRoutingTest, OneFrameInTenIsTraced) {
  AudioPathScope scope;
  ConvLogCollector logs;
  AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                    R"("enable_external_vad_module":true})");
  ASSERT_EQ(0, e.Initialize());
  const std::string frame = testing_support::MakePcm(320);
  for (int i = 0; i < 20; ++i) {
    convsdk::AecToVadCallback(Bytes(frame), Len(frame), 1, &e.engine());
    convsdk::AecToAsrCallback(Bytes(frame), Len(frame), 1, &e.engine());
  }
  EXPECT_EQ(2, logs.Count("===> AecToVadCallback get new data from AEC about VAD ..."));
  EXPECT_EQ(2, logs.Count("===> AecToAsrCallback get new data from AEC about ASR ..."));
  EXPECT_EQ(20u, e.policy()->frame_count.load());
}

TEST(AecRoutingTest, DuplexVoiceRouteAndUpstreamAreAskedSeparately) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  AudioPathEngine e(R"("mode":"tap2talk",)"
                    R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false})");
  ASSERT_EQ(0, e.Initialize());
  convsdk::EasyMessage msg;
  ASSERT_EQ(0, e.audio()->HandleVadCmdStart(msg));
  const std::string frame = testing_support::MakePcm(320);
  // Forgets what initialization and the start command asked, so that the comparison covers this
  // one callback.
  scope.script->ClearAsked();
  convsdk::AecToAsrCallback(Bytes(frame), Len(frame), 1, &e.engine());
  // The voice route is refused, and the upstream route is still asked for the same frame.
  EXPECT_EQ((std::vector<std::string>{"SendDataToVad", "SendDataToQsp"}),
            SendSteps(scope.script->Asked()));
  EXPECT_EQ(0, e.handler()->asr_ring_buffer_.ringbufferGetFilledLocked());

  // With the voice route open, the same kind of frame now reaches both the detector and the
  // recognition ring, which the refusal above had left empty.
  scope.script->SetGate("SendDataToVad", true);
  convsdk::AecToVadCallback(Bytes(frame), Len(frame), 1, &e.engine());
  convsdk::AecToAsrCallback(Bytes(frame), Len(frame), 1, &e.engine());
  EXPECT_EQ(320u, vad.probe->SamplesFed());
  EXPECT_EQ(640, e.handler()->asr_ring_buffer_.ringbufferGetFilledLocked());
}

// One row: the configured channel, the channel count given to the callback, and the length and
// content expected in the event.
struct ChannelCase {
  int select;
  int channels;
  int expected_len;
  int which;  // 0 channel 0, 1 channel 1, 2 the frame itself
};

// The 640-byte frame interleaves two channels of 160 samples. Selecting 0 or 1 pulls out one of
// them, 320 bytes, and 2 keeps the frame whole. The last row passes the same bytes as mono with
// channel 0 selected; splitting them would throw away every second sample, so all 640 must arrive.
TEST(AecRoutingTest, UserBinaryCarriesTheSelectedChannel) {
  const std::string vad = testing_support::MakePcm(160, 1000, 1);
  const std::string asr = testing_support::MakePcm(160, -5, 2);
  const std::string both = testing_support::Interleave(vad, asr);  // 640 bytes
  const ChannelCase cases[] = {
      {0, 2, 320, 0},
      {1, 2, 320, 1},
      {2, 2, 640, 2},
      {0, 1, 640, 2},  // a mono pass-through frame is never split
  };
  for (const ChannelCase& c : cases) {
    // Puts both inputs into one number for the failure message: 12 means channel 1 selected on a
    // two-channel frame.
    SCOPED_TRACE(c.select * 10 + c.channels);
    AudioPathScope scope;
    AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                      R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                      R"("enable_external_vad_module":true},"channel_select":)" +
                      std::to_string(c.select));
    ASSERT_EQ(0, e.Initialize());
    ASSERT_EQ(c.select, e.config().GetChannelSelect());
    scope.script->SetGate("SendDataToOutside", true);
    convsdk::AecToVadAndAsrCallback(Bytes(both), Len(both), c.channels, &e.engine());
    ASSERT_TRUE(scope.script->WaitEvents(1, kWait));
    const auto event = scope.script->Events()[0];
    EXPECT_EQ(convsdk::ConvEvent::kUserBinary, event.type);
    ASSERT_EQ(static_cast<size_t>(c.expected_len), event.bytes.size());
    EXPECT_EQ(c.which == 0 ? vad : c.which == 1 ? asr : both, event.bytes);
    // The event carries the configured selection even when a mono frame was passed on whole, so
    // this value alone doesn't tell how many channels the bytes hold.
    EXPECT_EQ(c.select, event.channel_select);
    ASSERT_TRUE(e.host.WaitType(convsdk::ConvEvent::kUserBinary, 1, kWait));
  }
}

// The outside gate is left closed, and a refused frame must be dropped without an event, even an
// empty one.
TEST(AecRoutingTest, RefusedOutsideRouteMakesNoEvent) {
  AudioPathScope scope;
  AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                    R"("enable_external_vad_module":true})");
  ASSERT_EQ(0, e.Initialize());
  const std::string frame = testing_support::MakePcm(320);
  convsdk::AecToVadAndAsrCallback(Bytes(frame), Len(frame), 1, &e.engine());
  EXPECT_TRUE(scope.script->Events().empty());
}

TEST(AecRoutingTest, NullEngineOrDataDoNothing) {
  const std::string frame = testing_support::MakePcm(320);
  // A null engine has to be noticed before anything is read from it; these calls run before any
  // engine exists in the test.
  convsdk::AecToVadCallback(Bytes(frame), Len(frame), 1, nullptr);
  convsdk::AecToAsrCallback(Bytes(frame), Len(frame), 1, nullptr);
  convsdk::AecToVadAndAsrCallback(Bytes(frame), Len(frame), 2, nullptr);
  AudioPathScope scope;
  AudioPathEngine e(R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
                    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                    R"("enable_external_vad_module":true})");
  ASSERT_EQ(0, e.Initialize());
  // Opens the gates so that a refusal can't explain the missing events. What remains is the check
  // of the arguments: a null pointer with a length of 640, and a valid pointer with a length of 0.
  scope.script->OpenAll(true);
  convsdk::AecToAsrCallback(nullptr, 640, 1, &e.engine());
  convsdk::AecToVadAndAsrCallback(Bytes(frame), 0, 1, &e.engine());
  EXPECT_TRUE(scope.script->Events().empty());
}

// On the RTC chain the engine neither detects nor sends: only the host route is asked.
TEST(AecRoutingTest, RtcChainAsksOnlyTheOutsideRoute) {
  AudioPathScope scope;
  testing_support::ScopedFakeAligner aligner;
  AudioPathEngine e(R"("chain_mode":"rtc",)"
                    R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                    R"("enable_external_vad_module":false})");
  ASSERT_EQ(0, e.Initialize());
  // Opening each gate makes the test stricter: a detector or upstream route that was asked by
  // mistake would be granted and leave audio in a ring or a frame upstream.
  scope.script->OpenAll(true);
  const std::string frame = testing_support::MakePcm(320);
  ASSERT_EQ(0, e.audio()->UpdateAudioData(Bytes(frame), Len(frame), 0, nullptr, 0, 0,
                                          convsdk::AudioEngine::kWorkAecVad));
  ASSERT_TRUE(aligner.probe->WaitFrames(2, kWait));
  // 320 samples make two 10-ms frames and so two events. Waiting for them also ensures that the
  // outside route was asked before the loop below looks at the steps.
  ASSERT_TRUE(scope.script->WaitEvents(2, kWait));
  for (const std::string& step : SendSteps(scope.script->Asked())) {
    EXPECT_EQ("SendDataToOutside", step);
  }
  EXPECT_EQ(0, e.handler()->asr_ring_buffer_.ringbufferGetFilledLocked());
  EXPECT_EQ(0, e.handler()->qsp_ring_buffer_.ringbufferGetFilledLocked());
  EXPECT_TRUE(scope.script->Frames().empty());
}

// With echo cancelling on, the worker hands each processed frame to the two-channel output,
// then the voice-detection output, then the recognition output, and each goes its route.
TEST(AecRoutingTest, ProcessedFramesTakeTheirRoutesInOrder) {
  AudioPathScope scope;
  ScopedFakeVad vad;
  testing_support::ScopedFakeAligner aligner;
  AudioPathEngine e(R"("upstream":{"audio_format":"pcm","sample_rate":16000})");
  ASSERT_EQ(0, e.Initialize());
  // The default selection of 2 sends the two-channel frame to the host unsplit, which the event
  // comparison further down relies on.
  ASSERT_EQ(2, e.config().GetChannelSelect());
  convsdk::EasyMessage msg;
  ASSERT_EQ(0, e.audio()->HandleVadCmdStart(msg));
  scope.script->OpenAll(true);
  auto policy = e.policy();
  // Upstream sending also depends on the state of the session, so the test sets by hand a begun
  // sentence and permission to send.
  policy->conv_session_state.store(convsdk::kStateSentenceBegin);
  policy->qsp_sending_flag.store(true);
  scope.script->ClearAsked();

  const std::string frame = testing_support::MakePcm(320, 500, 9);  // two 10-ms frames
  ASSERT_EQ(0, e.audio()->UpdateAudioData(Bytes(frame), Len(frame), 0, nullptr, 0, 0,
                                          convsdk::AudioEngine::kWorkAecVad));
  ASSERT_TRUE(aligner.probe->WaitFrames(2, kWait));
  // PCM goes out in whole 20-ms frames: the two processed halves make one.
  ASSERT_TRUE(scope.script->WaitFrames(1, kWait));
  // The upstream gets the recognition output at full level, not the halved samples meant for the
  // detector.
  EXPECT_EQ(frame, scope.script->Frames()[0].bytes);
  // One processed frame asks five times: the two-channel output asks for the outside route, the
  // voice-detection output for the voice route, and the recognition output for the voice route and
  // then the upstream. Two frames make ten steps, and the exact comparison also shows that the
  // second frame starts only after the first is finished.
  const std::vector<std::string> per_frame = {"SendDataToOutside", "SendDataToVad", "SendDataToVad",
                                              "SendDataToQsp",
                                              "SendDataToQsp"};  // the last: the policy's own
  std::vector<std::string> expected = per_frame;
  expected.insert(expected.end(), per_frame.begin(), per_frame.end());
  EXPECT_EQ(expected, SendSteps(scope.script->Asked()));
  ASSERT_TRUE(scope.script->WaitEvents(2, kWait));
  for (int half = 0; half < 2; ++half) {
    const std::string part = frame.substr(static_cast<size_t>(half) * 320, 320);
    EXPECT_EQ(testing_support::Interleave(testing_support::HalveSamples(part), part),
              scope.script->Events()[static_cast<size_t>(half)].bytes);
  }
  {
    std::lock_guard<std::mutex> lock(vad.probe->mutex);
    // The detector sees the halved samples of both frames joined without a gap, 320 in all.
    EXPECT_EQ(testing_support::BytesToSamples(testing_support::HalveSamples(frame)),
              vad.probe->samples);
  }
  // The recognition ring also holds both halves, 2 * 320 bytes, although the same audio has
  // already gone upstream.
  EXPECT_EQ(640, e.handler()->asr_ring_buffer_.ringbufferGetFilledLocked());
}

}  // namespace
