// Duplex against a scripted protocol: barge-in while the agent responds (request to speak,
// accepted or denied, human speech at the next Listening), the host-driven end of speech,
// monologue mode and continuous bidirectional data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/utils/json_utils.h"
#include "support/talk_duplex_harness.h"

namespace {

using convsdk::ConvEvent;
using testing_support::TalkDuplexHarness;

// Config members without the outer braces, so a test can append more after a comma. They turn the
// built-in detector off and the external one on, which lets the host mark the start and end of
// speech through SetAction.
const char* kExternalVad =
    R"("voice_activity_detection_attributes":{"enable_vad_module":false,"enable_external_vad_module":true})";

// Each test begins in listening, with the host reporting speech itself. Tests read and set the
// policy's atomics directly, to check state that the recorded calls do not show.
class DuplexBargeInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.reset(new TalkDuplexHarness(1, kExternalVad));
    // A fatal failure in SetUp makes gtest skip the test body, so tests can rely on a started
    // harness.
    ASSERT_EQ(harness_->Start(), 0);
    policy_ = harness_->policy();
    handler_ = harness_->engine().GetAudioProcessHandler();
    harness_->StartListening();
  }
  void TearDown() override {
    // The shared references are dropped first, so the fixture does not keep the policy or the
    // handler alive past the harness.
    policy_.reset();
    handler_.reset();
    harness_.reset();
  }
  // Reports the start of speech as the host would, with the first audio attached. Tests look at
  // the amount and not the content: 3200 bytes passed here show up as 3200 in the ring.
  int Begin(size_t bytes) {
    const std::vector<uint8_t> voice(bytes, 0x21);
    return harness_->engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size());
  }
  // A finished turn and an answer under way.
  void AnswerPlaying() {
    ASSERT_EQ(Begin(640), 0);
    harness_->Emit(TalkDuplexHarness::Event("SpeechEnded"));
    harness_->Emit(TalkDuplexHarness::State("Thinking"));
    harness_->Emit(TalkDuplexHarness::State("Responding"));
    harness_->Emit(TalkDuplexHarness::Event("RespondingStarted"));
    ASSERT_EQ(harness_->engine().SetAction(convsdk::kPlayerStarted, nullptr, 0), 0);
    // The call may arrive a little later, so it is awaited before the list is cleared. Otherwise
    // it could slip into the exact call lists that the tests compare.
    ASSERT_TRUE(harness_->WaitForCall("protocol.SendHumanListeningStarted"));
    harness_->calls().Clear();
  }

  std::unique_ptr<TalkDuplexHarness> harness_;
  std::shared_ptr<convsdk::TalkDuplexPolicy> policy_;
  std::shared_ptr<convsdk::AudioProcessHandler> handler_;
};

TEST_F(DuplexBargeInTest, AcceptedRequestSendsOneHumanSpeechAtTheNextListening) {
  AnswerPlaying();
  EXPECT_TRUE(policy_->CheckAction("SendDataToVad")) << "the user is heard over the answer";
  const int before = policy_->conv_session_state.load();

  ASSERT_EQ(Begin(3200), 0);
  // Comparing the whole list also proves that no SendHumanSpeech went out: while the answer plays,
  // speech only asks for the turn.
  EXPECT_EQ(harness_->calls().All(),
            std::vector<std::string>{"protocol.SendHumanRequestToSpeak:Speak"});
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateSentenceBegin);
  // The state from before the speech is set aside here; the next test sees that same value return
  // after a denial.
  EXPECT_EQ(policy_->previous_session_state.load(), before);
  // Sending is still closed, so the opening words wait in the ring instead of being lost while the
  // request is pending.
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 3200);
  EXPECT_TRUE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->qsp_sending_flag.load());

  harness_->Emit(TalkDuplexHarness::Event("RequestAccepted"));
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kVoiceRequestAccepted, 1));
  // An acceptance that follows detected speech reaches the host as the voice variant alone, not as
  // the plain event too.
  EXPECT_TRUE(harness_->OfType(ConvEvent::kRequestAccepted).empty());
  // Acceptance only raises this flag; the command itself waits for Listening.
  EXPECT_TRUE(policy_->should_send_human_speech.load());
  EXPECT_TRUE(harness_->calls().All().size() == 1) << "nothing more until Listening";

  harness_->Emit(TalkDuplexHarness::Event("RespondingEnded"));
  harness_->Emit(TalkDuplexHarness::State("Listening"));
  // Listening uses up the flag raised by the acceptance: one command goes out, the flag falls back
  // to false and the sending route opens.
  EXPECT_EQ(harness_->calls().Count("protocol.SendHumanSpeech"), 1);
  EXPECT_TRUE(policy_->qsp_sending_flag.load());
  EXPECT_FALSE(policy_->should_send_human_speech.load());
  // The turn's start is still waiting to go up; the detector's ring was emptied.
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 3200);
  EXPECT_TRUE(policy_->CheckAction("SendDataToQsp"));

  // A repeated Listening is no new turn.
  harness_->Emit(TalkDuplexHarness::State("Listening"));
  EXPECT_EQ(harness_->calls().Count("protocol.SendHumanSpeech"), 1);
}

TEST_F(DuplexBargeInTest, DeniedRequestRestoresTheSessionState) {
  AnswerPlaying();
  const int before = policy_->conv_session_state.load();
  ASSERT_EQ(Begin(640), 0);
  // Makes sure the speech did move the state, so the later comparison shows a restoration and not
  // a state that was never touched.
  ASSERT_EQ(policy_->conv_session_state.load(), convsdk::kStateSentenceBegin);
  harness_->Emit(TalkDuplexHarness::Event("RequestDenied"));
  // The state is read only after the host has its event, since the denial may still be in progress
  // before that.
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kVoiceRequestDenied, 1));
  EXPECT_EQ(policy_->conv_session_state.load(), before);
  EXPECT_FALSE(policy_->should_send_human_speech.load());
}

TEST_F(DuplexBargeInTest, DeniedRequestDuringOutputKeepsTheSessionState) {
  AnswerPlaying();
  ASSERT_EQ(Begin(640), 0);
  // Stands in for output starting between the request and its denial. The state must then stay as
  // it is and not be rolled back to the one from before the speech.
  policy_->conv_session_state.store(convsdk::kStateDataOutputStarted);
  harness_->Emit(TalkDuplexHarness::Event("RequestDenied"));
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kVoiceRequestDenied, 1));
  EXPECT_EQ(policy_->conv_session_state.load(), convsdk::kStateDataOutputStarted);
}

TEST_F(DuplexBargeInTest, AnswerEndingWithThePlayerStoppedGetsHumanSpeechAtOnce) {
  AnswerPlaying();
  ASSERT_EQ(harness_->engine().SetAction(convsdk::kPlayerStopped, nullptr, 0), 0);
  ASSERT_TRUE(harness_->WaitForCall("protocol.SendHumanListeningEnded"));
  // The change to Listening is under way (the pipeline waits for the player there).
  policy_->target_dialog_state.store(convsdk::kConvDialogListening);
  // Drops the SendHumanListeningEnded just awaited, so the list below holds only what the new
  // speech causes.
  harness_->calls().Clear();
  ASSERT_EQ(Begin(640), 0);
  // The same Begin asks to speak in the tests above; with Listening as the target there is no
  // answer to interrupt, so the request and its acceptance are skipped.
  EXPECT_EQ(harness_->calls().All(), std::vector<std::string>{"protocol.SendHumanSpeech"});
  EXPECT_TRUE(policy_->qsp_sending_flag.load());
}

TEST_F(DuplexBargeInTest, MonologueSpeaksAtOnceFromTheDetector) {
  AnswerPlaying();
  policy_->monologue_mode.store(true);
  convsdk::EasyMessage start;
  // The message is built by hand and given straight to the policy, taking the detector's path
  // instead of SetAction. It is handled on this thread, so the calls can be checked without
  // waiting.
  start.what = convsdk::MSG_POLICY_CMD_VOICE_START;
  start.param1 = 0;
  start.param2 = 200;
  policy_->HandleMessage(start);
  EXPECT_EQ(harness_->calls().All(), std::vector<std::string>{"protocol.SendHumanSpeech"});
  // The host-driven start has no monologue branch: a request to speak.
  policy_->qsp_sending_flag.store(false);
  // With the sending flag reset and the list emptied, the second start is judged apart from the
  // first. Monologue mode is still on, so only the way in differs.
  harness_->calls().Clear();
  ASSERT_EQ(Begin(640), 0);
  EXPECT_EQ(harness_->calls().All(),
            std::vector<std::string>{"protocol.SendHumanRequestToSpeak:Speak"});
}

TEST_F(DuplexBargeInTest, HostEndOfSpeechGivesTheHostALocalSpeechEnded) {
  ASSERT_EQ(Begin(640), 0);
  // No answer is playing here, so the start of speech opens the route at once, with no request to
  // speak.
  EXPECT_TRUE(policy_->CheckAction("SendDataToQsp"));
  EXPECT_EQ(harness_->engine().SetAction(convsdk::kVoiceDetectedEnd, nullptr, 0), 0);
  ASSERT_TRUE(harness_->WaitForType(ConvEvent::kSentenceEnd, 1));
  EXPECT_FALSE(policy_->vad_started.load());
  // The end of speech closes the route again and empties the ring, so audio left from this turn
  // cannot run into the next.
  EXPECT_FALSE(policy_->CheckAction("SendDataToQsp"));
  EXPECT_EQ(handler_->qsp_ring_buffer_.ringbufferGetFilledLocked(), 0);

  // The host gets an event built on this side in the service's JSON form, so the test parses it to
  // check the fields.
  const auto ended = harness_->OfType(ConvEvent::kSentenceEnd);
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::ParseObject(ended[0].response, &root)) << ended[0].response;
  EXPECT_EQ(root["payload"]["output"]["event"].asString(), "SpeechEnded");
  EXPECT_EQ(root["header"]["status_code"].asInt(), 200);
  EXPECT_EQ(root["header"]["status_name"].asString(), "Success");
  // Only the length of this id can be checked, while the local task id and the dialog id are
  // compared with the engine's config.
  EXPECT_EQ(root["header"]["request_id"].asString().size(), 32u);
  EXPECT_EQ(root["header"]["local_task_id"].asString(),
            harness_->engine().GetConvConfig().GetLocalTaskId());
  EXPECT_EQ(root["payload"]["output"]["dialog_id"].asString(),
            harness_->engine().GetConvConfig().GetDialogId());
  // Nothing went to the service for it.
  EXPECT_EQ(harness_->calls().Count("protocol.StopHumanSpeech"), 0);
}

TEST(MixDuplexPolicy, HostEndOfSpeechNeedsTheExternalDetector) {
  // Built without kExternalVad, the one difference that matters here: the action is still answered
  // with 0 but leads to no event.
  TalkDuplexHarness harness(1);
  ASSERT_EQ(harness.Start(), 0);
  harness.StartListening();
  EXPECT_EQ(harness.engine().SetAction(convsdk::kVoiceDetectedEnd, nullptr, 0), 0);
  // Pending work must finish first; without this, an empty list could just mean that the event had
  // not arrived yet.
  ASSERT_TRUE(harness.Drain());
  EXPECT_TRUE(harness.OfType(ConvEvent::kSentenceEnd).empty());
}

TEST(MixDuplexPolicy, OtherFlavoursGetTheirOwnSpeechEndedShape) {
  TalkDuplexHarness harness(1, std::string(kExternalVad) +
                                   R"(,"ws_version":1,"url":"wss://svc.example/f1","token":"tok")");
  ASSERT_EQ(harness.Start(), 0);
  // Confirms that the appended members were taken over, since the shape checked below depends on
  // this version.
  EXPECT_EQ(harness.engine().GetQspConfig().GetWsProtocolVer(), 1);
  harness.Emit(TalkDuplexHarness::State("Listening"));
  // Outside flavour 3 the host hears of its own voice start at once.
  const std::vector<uint8_t> voice(640, 3);
  ASSERT_EQ(harness.engine().SetAction(convsdk::kVoiceDetectedBegin, voice.data(), voice.size()), 0);
  ASSERT_TRUE(harness.WaitForType(ConvEvent::kSentenceBegin, 1));
  EXPECT_EQ(harness.engine().SetAction(convsdk::kVoiceDetectedEnd, nullptr, 0), 0);
  ASSERT_TRUE(harness.WaitForType(ConvEvent::kSentenceEnd, 1));
  convjson::Value root;
  ASSERT_TRUE(
      convsdk::json::ParseObject(harness.OfType(ConvEvent::kSentenceEnd)[0].response, &root));
  // In this shape the event name sits in the header and not under payload.output.event, the id is
  // called message_id, and dialog_id lies directly under payload.
  EXPECT_EQ(root["header"]["namespace"].asString(), "VoiceChat");
  EXPECT_EQ(root["header"]["name"].asString(), "SpeechEnded");
  EXPECT_EQ(root["header"]["message_id"].asString().size(), 32u);
  EXPECT_TRUE(root["payload"].isMember("dialog_id"));
}

TEST(MixDuplexPolicy, ContinuousBidirectionalDataKeepsTheRouteOpenWithoutCommands) {
  TalkDuplexHarness harness(
      1, R"("upstream":{"type":"AudioOnly","audio_format":"pcm","enable_server_vad_start":true})");
  ASSERT_EQ(harness.Start(), 0);
  auto policy = harness.policy();
  // A precondition for the rest: the upstream settings above must have switched the mode on, or
  // the checks below would test ordinary duplex.
  ASSERT_TRUE(harness.engine().GetQspConfig().GetEnableContinuousBidirectionalData());
  harness.StartListening();
  // Listening alone opens the route here, with no speech reported first and, as the last check
  // shows, no SendHumanSpeech.
  EXPECT_TRUE(policy->qsp_sending_flag.load());
  EXPECT_TRUE(policy->CheckAction("SendDataToQsp"));
  // Audio goes to the service all the time in this mode, so the local detector is not fed.
  EXPECT_FALSE(policy->CheckAction("SendDataToVad"));
  EXPECT_EQ(harness.calls().Count("protocol.SendHumanSpeech"), 0);
}

}  // namespace
