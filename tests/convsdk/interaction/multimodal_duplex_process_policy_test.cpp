/*
 * Runs the multimodal policy inside a real ConvEngine whose outer services are replaced by
 * scripted doubles, and checks how service messages turn into policy state, protocol commands and
 * host events. Make() builds the engine for a mode, Connect() opens the session where a test needs
 * one, and Feed() hands a message straight to the policy's message callback. Host events reach the
 * sink later than the call that caused them, so tests wait for an event before looking at the
 * list. Many tests store into the policy's atomic fields directly to start from a chosen state.
 */
#include "convsdk/interaction/multimodal_duplex_process_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "support/engine_doubles.h"
#include "support/push2talk_event_sink.h"

namespace {

using convsdk::ConvEvent;
using testing_support::HostEvent;
using testing_support::HostEventSink;

// The payload is inserted as it stands, so it must already be valid JSON; the default is an empty
// object.
std::string Message(const std::string& name, const std::string& payload = "{}") {
  return R"({"header":{"name":")" + name + R"(","task_id":"svc-task"},"payload":)" + payload + "}";
}

std::string Dialog(const std::string& state) {
  return Message("DialogStateChanged", R"({"state":")" + state + R"("})");
}

// Holds the engine together with a direct pointer to the policy inside it, so tests can drive the
// public calls and look at the state behind them. The sink is declared first and therefore
// destroyed last, because the engine keeps its address for reporting events.
class MultiModalPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override { Destroy(); }

  // `extra`: further connect members; without `modules_off` the echo canceller and voice
  // detector keep the configuration's defaults.
  void Make(int mode, const std::string& extra = "", bool modules_off = true) {
    // The doubles have to be in place before the engine is created, as the engine is meant to pick
    // them up.
    doubles_.reset(new testing_support::EngineDoublesScope());
    // Ignores the requested policy kind and always builds the policy under test. The voice flag
    // chosen by the engine is passed on unchanged, which is what lets the mode test check it.
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind, bool voice_interrupt,
           convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<convsdk::MultiModalDuplexProcessPolicy>(engine, voice_interrupt);
        });
    std::string members = R"("ws_version":2)";
    if (modules_off) members += R"(,"enable_aec_module":false,"enable_vad_module":false)";
    if (!extra.empty()) members += "," + extra;
    convsdk::ConvConfig config(nullptr);
    // A failed ASSERT here leaves only Make(), not the test that called it, so later errors in the
    // same test may just follow from this one.
    ASSERT_EQ(0, config.UpdateConvConfig(
                     nullptr, testing_support::MakeConnectJson(mode, 1, members).c_str(), false));
    engine_.reset(new convsdk::ConvEngine(&HostEventSink::OnEvent, nullptr, &sink_, nullptr));
    ASSERT_EQ(0, engine_->Initialize(config));
    // The engine holds the policy by its base type. The cast gives null if the factory hook was
    // not used, and the check after it catches that.
    policy_ = std::dynamic_pointer_cast<convsdk::MultiModalDuplexProcessPolicy>(
        engine_->GetProcessPolicy());
    ASSERT_TRUE(policy_);
  }

  void Connect() {
    ASSERT_EQ(0, engine_->Connect(engine_->GetConvConfig()));
    ASSERT_EQ(1, policy_->connected.load());
    // The scripted start's event is on its way to the host: let it arrive first.
    ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted));
  }

  // The policy reference goes first, then the engine, and the doubles last, because Disconnect and
  // Uninitialize may still call into them. Running it twice is harmless: the second time engine_
  // is null and the calls are skipped, so tests can use it between modes and TearDown can use it
  // again.
  void Destroy() {
    policy_.reset();
    if (engine_) {
      (void)engine_->Disconnect();
      EXPECT_EQ(0, engine_->Uninitialize());
    }
    engine_.reset();
    doubles_.reset();
  }

  void Feed(const std::string& text) {
    ConvEvent event(text);
    convsdk::MultiModalDuplexPolicyOnMessage(&event, engine_.get());
  }

  testing_support::EngineScript& script() { return doubles_->script(); }

  // Counts how often the host has been shown a state so far. Taking the count before a step lets a
  // wait ask for one more and not be satisfied by an older event.
  size_t CountDialog(int state) {
    size_t n = 0;
    for (const HostEvent& e : sink_.OfType(ConvEvent::kDialogStateChanged)) {
      n += e.dialog_state == state ? 1 : 0;
    }
    return n;
  }

  HostEventSink sink_;
  std::unique_ptr<testing_support::EngineDoublesScope> doubles_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  std::shared_ptr<convsdk::MultiModalDuplexProcessPolicy> policy_;
};

// Only mode 1 begins with voice interruption on. The other tests use mode 0 as tap-to-talk, 1 as
// duplex and 2 as push-to-talk. The interruption policy starts at 3 in all of them.
TEST_F(MultiModalPolicyTest, VoiceInterruptionFollowsTheModeAndThePolicyStartsAsAsk) {
  const struct {
    int mode;
    bool voice;
  } cases[] = {{0, false}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Make(c.mode);
    EXPECT_EQ(c.voice, policy_->enable_voice_interrupt.load());
    EXPECT_EQ(3, engine_->GetState(convsdk::kInterruptionPolicy));
    EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));
    // Each mode needs a new engine, and the old one must be shut down before Make() replaces the
    // doubles it uses.
    Destroy();
  }
}

TEST_F(MultiModalPolicyTest, ProtocolCommandsReachTheHostUntouchedWithoutChangingState) {
  Make(2);
  Connect();
  // Puts the session in a state the command could not have led to by itself, so an accidental
  // state change would be noticed below.
  policy_->conv_session_state.store(convsdk::kStateSentenceBegin);
  const std::string command =
      R"({"header":{"name":"SendSpeech","namespace":"VoiceChat","task_id":"t"},"payload":{}})";
  Feed(command);
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kRTCMessage));
  const HostEvent seen = sink_.OfType(ConvEvent::kRTCMessage)[0];
  // Commands share the type kRTCMessage on the host side; which command it was is found in
  // sub_type, and the text is the exact JSON that came in.
  EXPECT_EQ(ConvEvent::kSendSpeech, seen.sub_type);
  EXPECT_EQ(command, seen.text);
  EXPECT_EQ(convsdk::kStateSentenceBegin, policy_->conv_session_state.load());
  EXPECT_EQ(convsdk::kConvDialogIdle, policy_->conv_dialog_state.load());
}

// During the user's sentence a late end of the previous answer is dropped. Since nothing arriving
// cannot be waited for, a second message is sent behind it: once that one has reached the host,
// the first would have been there already.
TEST_F(MultiModalPolicyTest, ResponseEndDuringTheUsersSentenceNeverReachesTheHost) {
  Make(1);
  Connect();
  policy_->conv_session_state.store(convsdk::kStateSentenceBegin);
  Feed(Message("RespondingEnded"));
  Feed(Message("RespondingStarted"));  // a marker behind it
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kDataOutputStarted));
  EXPECT_TRUE(sink_.OfType(ConvEvent::kDataOutputCompleted).empty());
}

TEST_F(MultiModalPolicyTest, TapToTalkStartedTurnsVoiceInterruptionOffAfterTheServiceSaidDuplex) {
  Make(0);
  // The service's start-of-dialog report (a locally typed event here).
  ConvEvent initialized(Message("Initialized", R"({"mode":"duplex"})"));
  // The type is set by hand, so the policy handles this as the start-of-dialog report whatever the
  // text would be classified as.
  initialized.SetMsgType(ConvEvent::kConversationInitialized);
  convsdk::MultiModalDuplexPolicyOnMessage(&initialized, engine_.get());
  // The service's "duplex" switches voice interruption on even though this is mode 0. The Started
  // message then has to bring back the mode's own rule.
  EXPECT_TRUE(policy_->enable_voice_interrupt.load());
  Feed(Message("Started", "{}"));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted));
  EXPECT_FALSE(policy_->enable_voice_interrupt.load());
  // The connected event comes first.
  const std::vector<HostEvent> events = sink_.Events();
  // The size check must stay ahead of the lookup: size() is unsigned, so size() - 2 on a shorter
  // list would wrap to a huge index.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(ConvEvent::kConnectionConnected, events[events.size() - 2].type);
}

// Header and payload carry different ids, "dlg-77" and "other", so the stored value shows that the
// header wins.
TEST_F(MultiModalPolicyTest, StartedTakesTheHeaderDialogId) {
  Make(1);
  Feed(R"({"header":{"name":"Started","dialogId":"dlg-77"},"payload":{"dialog_id":"other"}})");
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted));
  EXPECT_EQ("dlg-77", engine_->GetConvConfig().GetDialogId());
}

// In push-to-talk the service's Listening is withheld: the host is shown idle until it starts
// speaking itself. The policy keeps the original event and replays it at that point, which is why
// the last event already reads 1 while the reported state is still idle.
TEST_F(MultiModalPolicyTest, PushToTalkHoldsListeningAsIdleUntilTheHostInterrupts) {
  Make(2);
  Connect();
  auto handler = engine_->GetAudioProcessHandler();
  // Leaves 640 bytes of old microphone audio in the buffer. Entering Listening has to empty it, or
  // sound from before the button press would be sent as the start of the new turn.
  const std::vector<char> audio(640, 3);
  (void)handler->mic_ring_buffer_.BlockRingbufferWrite(
      reinterpret_cast<const uint8_t*>(audio.data()), static_cast<uint32_t>(audio.size()), 0);
  Feed(Dialog("Listening"));
  ASSERT_TRUE(sink_.WaitForDialog(0));
  EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));
  EXPECT_EQ(1, policy_->GetLastEvent().GetDialogStateChanged());
  EXPECT_EQ(0, handler->mic_ring_buffer_.BlockRingbufferGetFilledLocked());
  EXPECT_EQ(0, script().Count("protocol.SendHumanSpeech"));

  // The host's turn: the kept Listening is replayed and the speech command goes out.
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(1));
  EXPECT_EQ(1, script().Count("protocol.SendHumanSpeech"));
  EXPECT_EQ(convsdk::kStateSentenceBegin, policy_->conv_session_state.load());
  EXPECT_TRUE(policy_->vad_started.load());
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  EXPECT_FALSE(policy_->vad_started.load());

  // A Listening during the host's interruption is shown at once and opens the turn.
  Feed(Dialog("Thinking"));
  Feed(Dialog("Responding"));
  policy_->conv_session_state.store(convsdk::kStateConversationInterrupting);
  const size_t listening_before = CountDialog(1);
  Feed(Dialog("Listening"));
  ASSERT_TRUE(sink_.WaitForDialog(1, listening_before + 1));
  // The second speech command goes out without another kStartHumanSpeech from the host: its
  // interruption already counted as the wish to speak.
  EXPECT_EQ(2, script().Count("protocol.SendHumanSpeech"));
  EXPECT_TRUE(policy_->qsp_sending_flag.load());
}

// A requested change of voice interruption waits in two fields, the new value and a pending flag.
// The next dialog change copies the value and clears the flag. Mode 1 starts with the setting on,
// so finding it off proves that the copy took place.
TEST_F(MultiModalPolicyTest, DuplexAppliesAPendingVoiceInterruptionAtTheNextDialogChange) {
  Make(1);
  Connect();
  policy_->voice_interrupt_future.store(false);
  policy_->voice_interrupt_pending.store(true);
  Feed(Dialog("Listening"));
  ASSERT_TRUE(sink_.WaitForDialog(1));
  EXPECT_FALSE(policy_->voice_interrupt_pending.load());
  EXPECT_FALSE(policy_->enable_voice_interrupt.load());
  EXPECT_EQ(convsdk::kConvDialogListening, engine_->GetState(convsdk::kDialogState));
}

TEST_F(MultiModalPolicyTest, AcceptedVoiceRequestSendsSpeechAtTheNextListening) {
  Make(1);
  Connect();
  Feed(Dialog("Listening"));
  Feed(Dialog("Responding"));
  Feed(Message("RequestAccepted"));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kVoiceRequestAccepted));
  // Accepting the request only sets a flag; the speech command is held back until the service is
  // listening again.
  EXPECT_TRUE(policy_->should_send_human_speech.load());
  Feed(Dialog("Listening"));
  // Waits for the second Listening, because the first one was sent before the request and would
  // satisfy a plain wait at once.
  ASSERT_TRUE(sink_.WaitForDialog(1, 2));
  EXPECT_EQ(1, script().Count("protocol.SendHumanSpeech"));
  // The flag is used up by this one command, so a later Listening does not send another.
  EXPECT_FALSE(policy_->should_send_human_speech.load());
  // Outside push-to-talk the speech command opens no turn of its own.
  EXPECT_FALSE(policy_->vad_started.load());
}

// A failure that ends the task still disconnects and is still reported, but a session already
// stopping must not be moved to the failed state. The host sees the disconnection directly before
// the failure.
TEST_F(MultiModalPolicyTest, TerminatingFailureWhileStoppingKeepsTheSessionStopping) {
  Make(1);
  Connect();
  policy_->conv_session_state.store(convsdk::kStateConversationStopping);
  // Set on purpose so that the check at the end can tell "left alone" from "never on".
  policy_->qsp_sending_flag.store(true);
  Feed(Message("TaskFailed", R"({"error_code":44,"error_message":"no","terminate":true})"));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationFailed));
  const std::vector<HostEvent> events = sink_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(ConvEvent::kConnectionDisconnected, events[events.size() - 2].type);
  EXPECT_EQ(convsdk::kStateConversationStopping, policy_->conv_session_state.load());
  EXPECT_TRUE(policy_->qsp_sending_flag.load());  // the upstream audio is left alone
  EXPECT_EQ(0, policy_->connected.load());
}

// A response given to the engine reaches the protocol parser with its text unchanged. It gets
// there asynchronously, hence the wait before the recorded call is read. The three handlers that
// need text answer kOutOfMemory when the message is empty.
TEST_F(MultiModalPolicyTest, ReceivedMessagesGoToTheProtocolParser) {
  Make(1);
  convsdk::EasyMessage empty;
  EXPECT_EQ(convsdk::kOutOfMemory, policy_->HandlePolicyCmdGetResponse(empty));
  ASSERT_EQ(0, engine_->GetResponse(R"({"header":{"name":"Started"}})"));
  ASSERT_TRUE(script().WaitFor("protocol.ParseAndPushResponse", 1, 10000));
  EXPECT_EQ(R"({"header":{"name":"Started"}})",
            script().CallsNamed("protocol.ParseAndPushResponse")[0].text);
  EXPECT_EQ(convsdk::kOutOfMemory, policy_->HandlePolicyUpdateInfo(empty));
  EXPECT_EQ(convsdk::kOutOfMemory, policy_->HandlePolicyUpdateCustomMessage(empty));
}

// Empty audio counts as nothing to do and gives 0, unlike an empty text message, which gives
// kOutOfMemory.
TEST_F(MultiModalPolicyTest, PushesAnswerZeroForEmptyAudio) {
  Make(1);
  convsdk::EasyMessage empty;
  EXPECT_EQ(0, policy_->HandlePolicyCmdPushData(empty));
  EXPECT_EQ(0, policy_->HandlePolicyCmdPushRef(empty));
}

TEST_F(MultiModalPolicyTest, UnknownCommandIdsNotifyNothing) {
  Make(1);
  convsdk::EasyMessage msg;
  // Each of these ids must be answered with 0 and not an error. The message is reused, so only its
  // id differs from round to round.
  for (int what : {8, 9, 17, 25, 29, 30, 99}) {
    msg.what = what;
    EXPECT_EQ(0, policy_->HandleMessage(msg));
  }
}

// The dialog state and both flags are stored into the policy before the call is checked; the mode
// decides which engine the row runs on.
struct GateCase {
  int mode;
  const char* name;
  int dialog;
  bool human_speech_active;
  bool monologue;
  int expected;
};

// The manual speech calls belong to push-to-talk, mode 2, and are refused in the other modes
// tried. Stopping needs a speech in progress and a listening dialog, while cancelling passes in
// Thinking with no speech active. Player and monologue calls follow the dialog state and the
// monologue flag.
TEST_F(MultiModalPolicyTest, TaskStateGatesByMode) {
  using namespace convsdk;
  const GateCase cases[] = {
      {1, "StartHumanSpeech", kConvDialogListening, false, false, kInvalidState},
      {2, "StartHumanSpeech", kConvDialogListening, false, false, 0},
      {2, "StartHumanSpeech", kConvDialogListening, true, false, kAlreadyInvoked},
      {0, "StopHumanSpeech", kConvDialogListening, true, false, kInvalidState},
      {2, "StopHumanSpeech", kConvDialogListening, false, false, kInvalidState},
      {2, "StopHumanSpeech", kConvDialogListening, true, false, 0},
      {2, "StopHumanSpeech", kConvDialogThinking, true, false, kInvalidState},
      {2, "CancelHumanSpeech", kConvDialogThinking, false, false, 0},
      {1, "CancelHumanSpeech", kConvDialogListening, true, false, kInvalidState},
      {1, "PlayerStopped", kConvDialogListening, false, false, kInvalidState},
      {1, "PlayerStopped", kConvDialogResponding, false, false, 0},
      {1, "EnableMonologue", kConvDialogIdle, false, true, kInvalidState},
      {1, "EnableMonologue", kConvDialogIdle, false, false, 0},
      {1, "DisableMonologue", kConvDialogIdle, false, false, kInvalidState},
      {1, "GetResponse", kConvDialogIdle, false, false, 0},
  };
  // No row has mode -1, so the first one is sure to build an engine.
  int made_mode = -1;
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    // Rebuilds only when the mode changes from the row before. The order 1, 2, 0, 2, 1 makes five
    // engines for fifteen rows; sorting rows by mode would save some, mixing them costs more.
    if (c.mode != made_mode) {
      Destroy();
      Make(c.mode);
      made_mode = c.mode;
    }
    // All three fields are written for each row, because rows of the same mode share one policy
    // and would otherwise inherit the previous row's values.
    policy_->conv_dialog_state.store(c.dialog);
    policy_->human_speech_active.store(c.human_speech_active);
    policy_->monologue_mode.store(c.monologue);
    EXPECT_EQ(c.expected, policy_->CheckTaskState(c.name));
  }
}

TEST_F(MultiModalPolicyTest, ReferenceAudioGateRefusesPushToTalkAndExternalEchoCancelling) {
  using namespace convsdk;
  const struct {
    int mode;
    const char* extra;
    bool modules_off;
    int expected;
  } cases[] = {
      {1, R"("enable_aec_module":true)", false, 0},
      {2, "", true, kActionSkipped},
      {1, "", true, kActionSkipped},  // the internal canceller off means an external one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The first row passes false for the module switches because Make() would otherwise write
    // enable_aec_module as false beside the row's own true, giving the same member twice.
    Make(c.mode, c.extra, c.modules_off);
    // These four values meet the conditions audio needs, so a refusal below can only come from the
    // mode or the echo canceller setting.
    policy_->conv_session_state.store(kStateConversationStarted);
    policy_->conv_dialog_state.store(kConvDialogListening);
    policy_->audio_engine_initialized.store(true);
    policy_->audio_engine_started.store(true);
    EXPECT_EQ(c.expected, policy_->CheckTaskState("UpdateRefData"));
    // Microphone audio passes in the very same state, which shows that the refusal concerns
    // reference audio alone.
    EXPECT_EQ(0, policy_->CheckTaskState("UpdateAudioData"));
    Destroy();
  }
}

// The outside route is open even though this engine never connected. The Qsp route is closed until
// vad_started is set, the single change between the two checks.
TEST_F(MultiModalPolicyTest, OutsideRouteIsAlwaysOpenAndKeywordRoutesNever) {
  Make(1);
  EXPECT_TRUE(policy_->CheckAction("SendDataToOutside"));
  EXPECT_FALSE(policy_->CheckAction("SendDataToKws"));
  EXPECT_FALSE(policy_->CheckAction("SendDataToQsp"));
  policy_->vad_started.store(true);
  EXPECT_TRUE(policy_->CheckAction("SendDataToQsp"));
}

}  // namespace
