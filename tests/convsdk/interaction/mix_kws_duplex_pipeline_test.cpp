// The keyword-duplex policy's event pipeline: what the service's events do to the session,
// dialog and speech states, the work of each dialog change, interruption answers and what
// reaches the host.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/audio_encoder.h"
#include "support/mix_kws_policy_harness.h"

namespace {

using convsdk::ConvEvent;
using testing_support::DialogStateMessage;
using testing_support::MixKwsPolicyHarness;
using testing_support::ServiceMessage;

// Each test feeds service messages and policy commands to the harness in the order of a session,
// usually Listening, Wake, an utterance and then an answer, and checks what each step did. States
// and recorded calls can be read once Deliver or Command returns, while host events need Flush or
// WaitForType. The helpers build on each other, so Wake and UtteranceAndAnswer expect Listening to
// have run before.
class MixKwsPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h_.init_result(), 0); }
  convsdk::MixKwsDuplexProcessPolicy& P() { return h_.P(); }
  // Brings the session to its first listening and then wipes the records, so a test sees only what
  // follows. A failed ASSERT in here returns from this helper only; the test body goes on.
  void Listening() {
    h_.StartListening();
    ASSERT_EQ(P().conv_dialog_state.load(), convsdk::kConvDialogListening);
    // The flush must come before the clear, or a late start-up event would land in the emptied
    // list and be taken for the test's own.
    ASSERT_TRUE(h_.Flush());
    h_.events().Clear();
    h_.audio().Clear();
    h_.protocol().ClearCalls();
  }
  // A wake-up takes two commands: voice begins while asleep, then the spotter reports its keyword.
  // It leaves the speech state at awake.
  void Wake() {
    h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, 0, 500);
    h_.Command(convsdk::MSG_POLICY_CMD_KWS_END);
  }
  // A turn up to its answer: the utterance after a wake, recognition and the answer's start.
  void UtteranceAndAnswer() {
    Wake();
    h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 300, convsdk::kSpeechKwsAwake);
    h_.Deliver(ServiceMessage("SpeechEnded"));
    h_.Deliver(DialogStateMessage("Thinking"));
    h_.Deliver(DialogStateMessage("Responding"));
    h_.Deliver(ServiceMessage("RespondingStarted"));
  }

  MixKwsPolicyHarness h_;
};

TEST_F(MixKwsPipelineTest, StartedReachesTheHostAfterAConnectedEvent) {
  h_.Deliver(ServiceMessage("Started"));
  ASSERT_TRUE(h_.Flush());
  const auto types = h_.events().Types();
  // Later events are allowed; only the first two and their order are fixed, since a host expects
  // the connection before the conversation.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], ConvEvent::kConnectionConnected);
  EXPECT_EQ(types[1], ConvEvent::kConversationStarted);
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateConversationStarted);
  EXPECT_EQ(P().connected.load(), 1);
}

TEST_F(MixKwsPipelineTest, CompletedReachesTheHostAfterADisconnectedEvent) {
  // Listening cleared the events, so the first entry below comes from the stop and not from the
  // start-up.
  Listening();
  h_.Deliver(ServiceMessage("Stopped"));
  ASSERT_TRUE(h_.Flush());
  const auto types = h_.events().Types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], ConvEvent::kConnectionDisconnected);
  EXPECT_EQ(types[1], ConvEvent::kConversationCompleted);
}

TEST_F(MixKwsPipelineTest, TerminatingFailureIsPrecededByADisconnectedEvent) {
  Listening();
  // The flag and the ring are set by hand so that the checks at the end prove the failure cleaned
  // up a running utterance.
  P().vad_started.store(true);
  MixKwsPolicyHarness::Fill(h_.rings().qsp_ring_buffer_, 100);
  h_.Deliver(R"({"header":{"event":"task-failed","task_id":"task-1","status_code":44},)"
             R"("payload":{"error_code":44,"error_message":"no quota","terminate":true}})");
  ASSERT_TRUE(h_.Flush());
  const auto types = h_.events().Types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], ConvEvent::kConnectionDisconnected);
  EXPECT_EQ(types[1], ConvEvent::kConversationFailed);
  EXPECT_FALSE(P().vad_started.load());
  EXPECT_EQ(h_.rings().qsp_ring_buffer_.ringbufferGetFilledLocked(), 0);
}

TEST_F(MixKwsPipelineTest, FirstListeningLeavesTheDialogAsleep) {
  Listening();
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechSilent);
  // CheckAction tells whether a route for the audio is open in the current states. Asleep, audio
  // goes to the detector and not upstream.
  EXPECT_TRUE(P().CheckAction("SendDataToVadAsleep"));
  EXPECT_FALSE(P().CheckAction("SendDataToQsp"));
}

TEST_F(MixKwsPipelineTest, AnsweredTurnLeavesTheDialogAwakeForTheNextUtterance) {
  Listening();
  UtteranceAndAnswer();
  EXPECT_EQ(P().conv_dialog_state.load(), convsdk::kConvDialogResponding);
  EXPECT_TRUE(P().CheckAction("SendDataToKwsAwakeResponding"));
  // Filled during the answer, so the empty ring below must be the work of the next Listening.
  MixKwsPolicyHarness::Fill(h_.rings().asr_ring_buffer_, 300);
  h_.Deliver(ServiceMessage("RespondingEnded"));
  // The completed answer is what this turn has over the one in
  // UtteranceWithoutAnAnswerPutsTheDialogToSleep, where the same Listening ends in sleep.
  ASSERT_EQ(P().conv_session_state.load(), convsdk::kStateDataOutputCompleted);
  h_.audio().Clear();
  h_.Deliver(DialogStateMessage("Listening"));
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechKwsAwakeNew);
  EXPECT_EQ(h_.rings().asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  const auto calls = h_.audio().Calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  // The echo canceller is reset before the detector restarts. The spotter is not started, because
  // the dialog stays awake.
  EXPECT_EQ(names, std::vector<std::string>({"AecReset:force", "VadRestart"}));
  // The detector's new round runs with the awake-again timeouts, with the audio held back.
  EXPECT_EQ(calls.back().speech_state, convsdk::kSpeechKwsAwakeNew);
  EXPECT_TRUE(calls.back().audio_paused);
  // The recorded call saw the audio paused, while here the flag is down again: the pause covers
  // only the work of the change and must not outlast it.
  EXPECT_FALSE(P().skip_processed_audio.load());
  EXPECT_TRUE(P().CheckAction("SendDataToKwsAwake"));

  // The awake timeout that follows puts it to sleep with the spotter running again.
  h_.audio().Clear();
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 0, 5000, 0, 1);
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechSilent);
  // The spotter was left stopped while awake; without this start no later keyword could wake the
  // dialog.
  EXPECT_EQ(h_.audio().Count("StartKws"), 1);
}

TEST_F(MixKwsPipelineTest, UtteranceWithoutAnAnswerPutsTheDialogToSleep) {
  // The service either thinks and returns to Listening, or only announces Listening again.
  for (bool thinking : {true, false}) {
    Listening();
    Wake();
    h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 300, convsdk::kSpeechKwsAwake);
    h_.Deliver(ServiceMessage("SpeechEnded"));
    EXPECT_FALSE(P().vad_started.load());
    h_.audio().Clear();
    // In the second pass no other dialog state comes between two Listenings. The repeat still does
    // work there, because an utterance was begun and ended, unlike in
    // RepeatedListeningWhileAwakeDoesNoWork.
    if (thinking) h_.Deliver(DialogStateMessage("Thinking"));
    h_.Deliver(DialogStateMessage("Listening"));
    EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechSilent) << thinking;
    EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateConversationStarted) << thinking;
    // Stopped at the wake-up, the spotter must run again for the next keyword; the detector
    // starts a round of the asleep state.
    const auto calls = h_.audio().Calls();
    // The size is asserted, not just expected, because the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u) << thinking;
    EXPECT_EQ(calls[0].name, "VadRestart");
    EXPECT_EQ(calls[0].speech_state, convsdk::kSpeechSilent);
    EXPECT_EQ(calls[1].name, "StartKws");
    EXPECT_TRUE(P().CheckAction("SendDataToVadAsleep")) << thinking;
    // A second keyword wakes it again.
    Wake();
    // The first pass ends awake, and the second starts from there through Listening.
    EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechKwsAwake);
  }
}

TEST_F(MixKwsPipelineTest, WakeFollowedByListeningGoesBackToSleep) {
  Listening();
  Wake();
  h_.audio().Clear();
  // Thinking makes the Listening after it a real change of dialog state. Without it the Listening
  // would be a repeat, which leaves an awake dialog alone.
  h_.Deliver(DialogStateMessage("Thinking"));
  h_.Deliver(DialogStateMessage("Listening"));
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechSilent);
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateConversationStarted);
  EXPECT_EQ(h_.audio().Count("StartKws"), 1);
  EXPECT_TRUE(P().CheckAction("SendDataToVadAsleep"));
}

TEST_F(MixKwsPipelineTest, RepeatedListeningWhileAwakeDoesNoWork) {
  Listening();
  Wake();
  h_.audio().Clear();
  h_.Deliver(DialogStateMessage("Listening"));
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechKwsAwake);
  // The dialog is in Listening already, so a repeat must not cut short the time the user has to
  // speak after the keyword.
  EXPECT_TRUE(h_.audio().Calls().empty());
}

TEST_F(MixKwsPipelineTest, UtteranceInProgressKeepsItsStateAtListening) {
  Listening();
  Wake();
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 300, convsdk::kSpeechKwsAwake);
  // Thinking clears vad_started, so the barge-in below has to be set after it to still be there at
  // Listening.
  h_.Deliver(DialogStateMessage("Thinking"));
  P().vad_started.store(true);  // a barge-in started the next utterance
  h_.Deliver(DialogStateMessage("Listening"));
  // With voice running, Listening neither puts the dialog to sleep nor starts a new awake round,
  // so the utterance goes on.
  EXPECT_EQ(P().conv_speech_state.load(), convsdk::kSpeechRecognition);
}

TEST_F(MixKwsPipelineTest, RespondingResetsTheEchoCancellerAndDetector) {
  Listening();
  Wake();
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 300, convsdk::kSpeechKwsAwake);
  h_.audio().Clear();
  h_.Deliver(DialogStateMessage("Thinking"));
  // Thinking only lowers the two flags that keep audio going upstream; the audio side is left
  // alone until Responding.
  EXPECT_FALSE(P().vad_started.load());
  EXPECT_FALSE(P().qsp_sending_flag.load());
  EXPECT_TRUE(h_.audio().Calls().empty());
  h_.Deliver(DialogStateMessage("Responding"));
  const auto calls = h_.audio().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "AecReset:force");
  EXPECT_EQ(calls[1].name, "VadRestart");
  // The reset runs with the audio held back, and the flag is down again once the change is done.
  EXPECT_TRUE(calls[0].audio_paused);
  EXPECT_FALSE(P().skip_processed_audio.load());
}

TEST_F(MixKwsPipelineTest, MonologueSkipsTheWorkOfThinkingAndResponding) {
  Listening();
  P().monologue_mode.store(true);
  // Thinking would normally clear this flag, so finding it still set shows that the work was
  // skipped.
  P().vad_started.store(true);
  h_.Deliver(DialogStateMessage("Thinking"));
  h_.Deliver(DialogStateMessage("Responding"));
  EXPECT_TRUE(P().vad_started.load());
  EXPECT_TRUE(h_.audio().Calls().empty());
}

TEST_F(MixKwsPipelineTest, SentenceEndStopsTheUpstreamAudio) {
  Listening();
  Wake();
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, 0, 300, convsdk::kSpeechKwsAwake);
  // The raw, encoded and recognition rings each get 100 bytes, so a ring the sentence end forgot
  // would show up below.
  MixKwsPolicyHarness::Fill(h_.rings().qsp_ring_buffer_, 100);
  MixKwsPolicyHarness::Fill(h_.rings().qsp_encoded_ring_buffer_, 100);
  MixKwsPolicyHarness::Fill(h_.rings().asr_ring_buffer_, 100);
  h_.Deliver(ServiceMessage("SpeechEnded"));
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateSentenceEnd);
  EXPECT_EQ(h_.rings().qsp_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(h_.rings().qsp_encoded_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_EQ(h_.rings().asr_ring_buffer_.ringbufferGetFilledLocked(), 0);
  EXPECT_FALSE(P().vad_started.load());
  EXPECT_FALSE(P().qsp_sending_flag.load());
  // Emptying the rings is not enough: the route upstream must be closed too, or new audio would
  // fill them again.
  EXPECT_FALSE(P().CheckAction("SendDataToQsp"));
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kSentenceEnd, 1));
}

TEST_F(MixKwsPipelineTest, AcceptedBargeInSendsTheHumanSpeechAtTheNextListening) {
  Listening();
  UtteranceAndAnswer();
  P().player_state.store(2);
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING, 0, 300);
  // The barge-in only asks; the speech itself may not be announced until the service agrees.
  ASSERT_EQ(h_.protocol().Count("protocol.SendHumanRequestToSpeak"), 1);
  // Cleared so that the counts of SendHumanSpeech below leave out the command of the first
  // utterance.
  h_.protocol().ClearCalls();
  h_.Deliver(ServiceMessage("RequestAccepted"));
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kVoiceRequestAccepted, 1));
  // Acceptance only notes that the command is due. The next Listening sends it and lowers the
  // note, which is why a further Listening sends nothing.
  EXPECT_TRUE(P().should_send_human_speech.load());
  h_.Deliver(DialogStateMessage("Listening"));
  EXPECT_EQ(h_.protocol().Count("protocol.SendHumanSpeech"), 1);
  EXPECT_TRUE(P().qsp_sending_flag.load());
  EXPECT_FALSE(P().should_send_human_speech.load());
  h_.Deliver(DialogStateMessage("Listening"));  // repeated: no work, no second command
  EXPECT_EQ(h_.protocol().Count("protocol.SendHumanSpeech"), 1);
}

// A barge-in moves the session to SentenceBegin before the service has answered, so a denial has
// to undo that. Here the state goes from SentenceEnd to SentenceBegin and back. Once the answer's
// audio runs, DataOutputStarted is newer than the saved state and must not be overwritten by it.
TEST_F(MixKwsPipelineTest, DeniedBargeInRestoresTheSessionStateOfItsStart) {
  Listening();
  UtteranceAndAnswer();
  // Denied before the answer's audio: back to where the barge-in started.
  P().conv_session_state.store(convsdk::kStateSentenceEnd);
  P().player_state.store(2);
  h_.Command(convsdk::MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING, 0, 300);
  ASSERT_EQ(P().conv_session_state.load(), convsdk::kStateSentenceBegin);
  h_.Deliver(ServiceMessage("RequestDenied"));
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateSentenceEnd);
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kVoiceRequestDenied, 1));

  // Denied while the answer's audio runs: the session state stays.
  P().conv_session_state.store(convsdk::kStateDataOutputStarted);
  h_.Deliver(ServiceMessage("RequestDenied"));
  EXPECT_EQ(P().conv_session_state.load(), convsdk::kStateDataOutputStarted);
}

TEST_F(MixKwsPipelineTest, RepeatedDialogStateStillUpdatesTheInterruptionPolicy) {
  Listening();
  h_.audio().Clear();
  // The state repeats the current one, so only the interruption policy is new. It has to be read
  // before the repeat is dropped.
  h_.Deliver(ServiceMessage("DialogStateChanged", R"("state":"Listening")",
                            R"("interruption_policy":"Deny")"));
  EXPECT_TRUE(h_.audio().Calls().empty());
  // "Deny" is stored as 2.
  EXPECT_EQ(P().interruption_policy.load(), 2);
}

TEST_F(MixKwsPipelineTest, PcmAnswerAudioPassesThroughUnchanged) {
  Listening();
  UtteranceAndAnswer();
  ASSERT_TRUE(h_.Flush());
  h_.events().Clear();
  std::vector<unsigned char> audio(3200, 7);
  // Two equal chunks are sent so that merging them would show: two events of 3200 bytes must
  // arrive, not one of 6400.
  h_.Deliver(ConvEvent(audio, std::string(), std::string("local")));
  h_.Deliver(ConvEvent(audio, std::string(), std::string("local")));
  ASSERT_TRUE(h_.events().WaitForType(ConvEvent::kBinary, 2));
  for (const auto& e : h_.events().OfType(ConvEvent::kBinary)) EXPECT_EQ(e.binary_size, 3200);
  EXPECT_FALSE(P().output_started.load());
}

TEST_F(MixKwsPipelineTest, TypesAboveFortyNeverReachTheHost) {
  Listening();
  ConvEvent odd(ConvEvent::kConversationStarted);
  // The event is built with a valid type and then given 41, the first value past the limit,
  // through a cast.
  odd.SetMsgType(static_cast<ConvEvent::ConvEventType>(41));
  h_.Deliver(odd);
  ASSERT_TRUE(h_.Flush());
  // The loop also passes when the host got no event at all, which is the expected outcome for the
  // odd one.
  for (int type : h_.events().Types()) EXPECT_LE(type, 40);
}

// The downstream format is part of the configuration the harness starts with, so this test builds
// its own harness and does not use the fixture.
TEST(MixKwsOpusAnswer, EachPacketReachesTheHostAsDecodedPcm) {
  testing_support::MixKwsHarnessOptions options;
  options.extra_config = R"("downstream":{"audio_format":"opu","sample_rate":16000})";
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.StartListening();
  h.Deliver(ServiceMessage("RespondingStarted"));
  convsdk::AudioEncoder encoder;
  int err = 0;
  ASSERT_EQ(encoder.TryCreateAudioEncoder("opu", 1, 16000, &err), 0);
  // 320 samples at 16000 Hz are 20 ms, or 640 bytes of 16-bit mono audio, the size each decoded
  // event must have.
  std::vector<int16_t> pcm(320, 0);
  // A ramp from 0 to 39 * 300 = 11700 that starts over every 40 samples, so the encoder gets a
  // real signal and not silence.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i % 40) * 300);
  std::vector<unsigned char> packet(4000);
  const int n = encoder.AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data()), 640,
                                      packet.data(), static_cast<int>(packet.size()));
  ASSERT_GT(n, 0);
  // The buffer is cut to the bytes the encoder wrote, since the event carries the whole vector as
  // one packet.
  packet.resize(static_cast<size_t>(n));
  h.Deliver(ConvEvent(packet, std::string(), std::string("local")));
  h.Deliver(ConvEvent(packet, std::string(), std::string("local")));
  ASSERT_TRUE(h.events().WaitForType(ConvEvent::kBinary, 2));
  for (const auto& e : h.events().OfType(ConvEvent::kBinary)) EXPECT_EQ(e.binary_size, 640);
  // The round counts decoded bytes, not packet bytes: 2 * 640 = 1280.
  EXPECT_EQ(h.P().recv_round_pcm_bytes.load(), 1280u);
  // A packet that decodes to nothing produces no event.
  std::vector<unsigned char> junk = {0x01};
  h.Deliver(ConvEvent(junk, std::string(), std::string("local")));
  ASSERT_TRUE(h.Flush());
  // The count stays at the two good packets, so a host never gets an empty audio event for a bad
  // one.
  EXPECT_EQ(h.events().OfType(ConvEvent::kBinary).size(), 2u);
}

}  // namespace
