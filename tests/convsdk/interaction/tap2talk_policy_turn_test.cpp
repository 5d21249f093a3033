// A user's turn in the tap-to-talk and duplex policies against a scripted protocol: the
// local voice start with its pre-roll, the host-driven start, one human speech per turn and
// the refusals. Both modes share these behaviours, so most cases run for both.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "support/talk_duplex_harness.h"

namespace {

using convsdk::ConvEvent;
using convsdk::EasyMessage;
using testing_support::TalkDuplexHarness;

const char* ModeName(int mode) { return mode == 0 ? "tap2talk" : "duplex"; }

// Bytes whose value tells their position, so a slice can be checked exactly.
std::vector<uint8_t> Numbered(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xff);
  return out;
}

std::vector<uint8_t> ReadAll(convsdk::RingBuffer& ring) {
  const int n = ring.ringbufferGetFilledLocked();
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (n > 0) ring.ringbufferCopyChar(out.data(), static_cast<uint32_t>(n));
  return out;
}

EasyMessage VoiceStart(int start_ms, int end_ms, int skip = 0) {
  EasyMessage msg;
  msg.what = convsdk::MSG_POLICY_CMD_VOICE_START;
  msg.param1 = start_ms;
  msg.param2 = end_ms;
  msg.param3 = skip;
  return msg;
}

class TalkTurnTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The host drives voice detection, as the end-to-end dialogs and the example do.
    harness_.reset(new TalkDuplexHarness(
        GetParam(), R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                    R"("enable_external_vad_module":true})"));
    ASSERT_EQ(harness_->Start(), 0);
    policy_ = harness_->policy();
    ASSERT_TRUE(policy_ != nullptr);
    handler_ = harness_->engine().GetAudioProcessHandler();
    ASSERT_TRUE(handler_ != nullptr);
  }
  void TearDown() override {
    policy_.reset();
    handler_.reset();
    harness_.reset();
  }

  int RunVoiceStart(EasyMessage msg) {
    policy_->HandleMessage(msg);
    std::lock_guard<std::mutex> lock(policy_->command_mutex);
    return policy_->command_result;
  }

  std::unique_ptr<TalkDuplexHarness> harness_;
  std::shared_ptr<convsdk::TalkDuplexPolicy> policy_;
  std::shared_ptr<convsdk::AudioProcessHandler> handler_;
};

TEST_P(TalkTurnTest, LocalStartMovesExactlyThePrerollAndSpeaksOnce) {
  harness_->StartListening();
  // 3000 ms of 16 kHz audio reached the detector's ring; speech from 400 ms to 1400 ms.
  const std::vector<uint8_t> held = Numbered(96000);
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 96000, false), 96000u);
  harness_->calls().Clear();

  EXPECT_EQ(RunVoiceStart(VoiceStart(400, 1400)), 0);

  const std::vector<uint8_t> sent = ReadAll(handler_->qsp_ring_buffer_);
  ASSERT_EQ(sent.size(), 32000u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), held.end() - 32000)) << "the newest 32000 bytes";
  EXPECT_EQ(handler_->asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_TRUE(policy_->vad_started.load());
  EXPECT_TRUE(policy_->qsp_sending_flag.load());
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateSentenceBegin);
  EXPECT_EQ(policy_->previous_session_state.load(), convsdk::kStateConversationStarted);
  EXPECT_EQ(harness_->calls().All(), std::vector<std::string>{"protocol.SendHumanSpeech"});

  // A second start in the same turn refills the ring but sends no second command.
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 16000, false), 16000u);
  EXPECT_EQ(RunVoiceStart(VoiceStart(0, 500)), 0);
  EXPECT_EQ(harness_->calls().Count("protocol.SendHumanSpeech"), 1);
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 16000);
}

TEST_P(TalkTurnTest, ALateStartKeepsWhatTheRingTookInAfterTheDecision) {
  harness_->StartListening();
  // Speech from 400 ms to 1400 ms, decided when 3000 ms had been written; 60 ms more came in
  // before the policy thread ran.
  const std::vector<uint8_t> held = Numbered(96000 + 1920);
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 96000, false), 96000u);
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data() + 96000, 1920, false), 1920u);
  EasyMessage late = VoiceStart(400, 1400);
  late.param5 = 3000;
  EXPECT_EQ(RunVoiceStart(late), 0);
  std::vector<uint8_t> sent = ReadAll(handler_->qsp_ring_buffer_);
  ASSERT_EQ(sent.size(), 32000u + 1920u) << "the voice from its start, not 60 ms into it";
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), held.end() - 33920));

  // A mark above the written total (the ring was reset since) adds nothing.
  policy_->qsp_sending_flag.store(true);
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 64000, false), 64000u);
  late.param5 = 2500;
  EXPECT_EQ(RunVoiceStart(late), 0);
  sent = ReadAll(handler_->qsp_ring_buffer_);
  EXPECT_EQ(sent.size(), 32000u);
}

TEST_P(TalkTurnTest, PrerollLongerThanTheRingHoldsSendsNothingButEmptiesTheRing) {
  harness_->StartListening();
  const std::vector<uint8_t> held = Numbered(6400);  // 200 ms
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 6400, false), 6400u);
  // Written total says 1000 ms, but a reset in between left only 200 ms in the ring.
  handler_->asr_ring_buffer_.ringbufferReset();
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 6400, false), 6400u);
  ASSERT_EQ(handler_->qsp_ring_buffer_.ringbufferWrite(held.data(), 100, false), 100u);
  EXPECT_EQ(RunVoiceStart(VoiceStart(0, 1000)), 0);
  // min(written 200 ms, detected 1000 ms) = 200 ms: exactly what is held.
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 6400);

  // Detected 1000 ms but the ring holds less than asked: all or nothing, so nothing.
  policy_->qsp_sending_flag.store(true);
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 6400, false), 6400u);
  ASSERT_EQ(handler_->asr_ring_buffer_.ringbufferWrite(held.data(), 6400, false), 6400u);
  handler_->asr_ring_buffer_.ringbufferDiscard(6400);  // written 400 ms, held 200 ms
  EXPECT_EQ(RunVoiceStart(VoiceStart(0, 1000)), 0);
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(handler_->asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
}

TEST_P(TalkTurnTest, FakeStartIsRefusedAndRestartsTheDetector) {
  harness_->StartListening();
  harness_->calls().Clear();
  harness_->calls().SetResult("audio.VadRestart", 7);
  EXPECT_EQ(RunVoiceStart(VoiceStart(0, 500, /*skip=*/1)), 7);
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_EQ(harness_->calls().All(), std::vector<std::string>{"audio.VadRestart"});
}

TEST_P(TalkTurnTest, RefusedStartWhileStoppingRestartsNothing) {
  harness_->StartListening();
  harness_->Emit(TalkDuplexHarness::State("Thinking"));
  policy_->enable_voice_interrupt.store(false);
  harness_->calls().Clear();
  policy_->stopping_flag.store(true);
  EXPECT_EQ(RunVoiceStart(VoiceStart(0, 500)), 0);
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_TRUE(harness_->calls().All().empty());
}

TEST_P(TalkTurnTest, HostStartPutsTheHostsBytesUpstreamBeforeHumanSpeech) {
  harness_->StartListening();
  harness_->calls().Clear();
  const std::vector<uint8_t> voice = Numbered(3200);
  ASSERT_EQ(handler_->qsp_ring_buffer_.ringbufferWrite(voice.data(), 100, false), 100u);
  EXPECT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            0);
  EXPECT_EQ(ReadAll(handler_->qsp_ring_buffer_), voice);
  EXPECT_EQ(harness_->calls().All(), std::vector<std::string>{"protocol.SendHumanSpeech"});
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateSentenceBegin);

  // A second begin in the same turn: the bytes replace the upstream ring, no command.
  EXPECT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), 640), 0);
  EXPECT_EQ(harness_->calls().Count("protocol.SendHumanSpeech"), 1);
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 640);
}

TEST_P(TalkTurnTest, HumanSpeechFailureIsReturnedAndStillEndsTheTurnsCommands) {
  harness_->StartListening();
  harness_->calls().SetResult("protocol.SendHumanSpeech", convsdk::kQspSendFailed);
  const std::vector<uint8_t> voice = Numbered(640);
  EXPECT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            convsdk::kQspSendFailed);
  EXPECT_TRUE(policy_->qsp_sending_flag.load());
  // The turn's flags hold: no second human speech in this turn.
  EXPECT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            0);
  EXPECT_EQ(harness_->calls().Count("protocol.SendHumanSpeech"), 1);
}

TEST_P(TalkTurnTest, RefusedHostStartReportsTheRefusalNotAnEarlierResult) {
  harness_->StartListening();
  // An earlier command of the policy looper left a result behind.
  harness_->calls().SetResult("protocol.SendHumanSpeech", convsdk::kQspSendFailed);
  EXPECT_EQ(RunVoiceStart(VoiceStart(0, 0)), convsdk::kQspSendFailed);
  // Thinking: neither mode may start a turn now (tap-to-talk: barge-in off; duplex with
  // barge-in switched off by the host).
  harness_->Emit(TalkDuplexHarness::State("Thinking"));
  policy_->enable_voice_interrupt.store(false);
  harness_->calls().Clear();
  const std::vector<uint8_t> voice = Numbered(640);
  EXPECT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            convsdk::kActionSkipped);
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_TRUE(harness_->calls().All().empty()) << "no command, no detector restart";
}

TEST_P(TalkTurnTest, FlavourThreeGivesTheHostNoLocalSentenceBegin) {
  harness_->StartListening();
  const std::vector<uint8_t> voice = Numbered(640);
  EXPECT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            0);
  ASSERT_TRUE(harness_->Drain());
  EXPECT_TRUE(harness_->OfType(ConvEvent::kSentenceBegin).empty());
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateSentenceBegin);
}

TEST_P(TalkTurnTest, ServiceEndOfSpeechClosesTheUpstreamRoute) {
  harness_->StartListening();
  const std::vector<uint8_t> voice = Numbered(640);
  ASSERT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            0);
  EXPECT_TRUE(policy_->CheckAction("SendDataToQsp"));
  harness_->Emit(TalkDuplexHarness::Event("SpeechEnded"));
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->qsp_sending_flag.load());
  EXPECT_FALSE(policy_->CheckAction("SendDataToQsp"));
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateSentenceEnd);
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kSentenceEnd, 1));

  // The next Listening starts a new turn with a new human speech.
  harness_->Emit(TalkDuplexHarness::State("Thinking"));
  harness_->Emit(TalkDuplexHarness::State("Responding"));
  harness_->Emit(TalkDuplexHarness::State("Listening"));
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateConversationStarted);
  harness_->calls().Clear();
  ASSERT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            0);
  EXPECT_EQ(harness_->calls().Count("protocol.SendHumanSpeech"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, TalkTurnTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(ModeName(info.param));
                         });

TEST(Tap2TalkPolicyTurn, ResponseCannotBeInterruptedByVoice) {
  TalkDuplexHarness harness(0);
  ASSERT_EQ(harness.Start(), 0);
  auto policy = harness.policy();
  harness.StartListening();
  harness.Emit(TalkDuplexHarness::State("Responding"));
  EXPECT_FALSE(policy->enable_voice_interrupt.load());
  EXPECT_FALSE(policy->CheckAction("SendDataToVad"));
  harness.calls().Clear();
  EasyMessage start = VoiceStart(0, 500);
  policy->HandleMessage(start);
  EXPECT_FALSE(policy->vad_started.load());
  EXPECT_EQ(harness.calls().All(), std::vector<std::string>{"audio.VadRestart"});
}

TEST(Tap2TalkPolicyTurn, HostVoiceEndDoesNothing) {
  TalkDuplexHarness harness(0,
                            R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
                            R"("enable_external_vad_module":true})");
  ASSERT_EQ(harness.Start(), 0);
  auto policy = harness.policy();
  harness.StartListening();
  const std::vector<uint8_t> voice(640, 1);
  ASSERT_EQ(harness.engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            0);
  EXPECT_EQ(harness.engine().SetAction(convsdk::kVoiceDetectedEnd, nullptr, 0), 0);
  ASSERT_TRUE(harness.Drain());
  EXPECT_TRUE(harness.OfType(ConvEvent::kSentenceEnd).empty());
  EXPECT_TRUE(policy->vad_started.load());
}

TEST(Tap2TalkPolicyTurn, HostStartWithoutExternalDetectorIsRefused) {
  TalkDuplexHarness harness(0);
  ASSERT_EQ(harness.Start(), 0);
  harness.StartListening();
  harness.calls().Clear();
  const std::vector<uint8_t> voice(3200, 1);
  EXPECT_EQ(harness.engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()),
            convsdk::kActionSkipped);
  EXPECT_EQ(harness.engine().GetAudioProcessHandler()->qsp_ring_buffer_.ringbufferGetFilledLocked(),
            0);
  EXPECT_TRUE(harness.calls().All().empty());
}

}  // namespace
