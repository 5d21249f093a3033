/*
 * Runs a ConvEngine with the push-to-talk policy installed through a factory hook, while engine
 * doubles script and record the protocol calls. Service messages enter through
 * Push2TalkPolicyOnMessage and the host's calls through SetAction. Results are read from three
 * places: the events the sink received, the recorded protocol calls and the policy's own atomic
 * fields. Events reach the sink with a delay, so tests wait for a type or a dialog state before
 * they look. The gate tests near the end skip the dialog and write the policy's fields directly.
 */
#include "convsdk/interaction/push2talk_process_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/push2talk_turn.h"
#include "support/engine_doubles.h"
#include "support/push2talk_event_sink.h"

namespace {

using convsdk::ConvEvent;
using testing_support::HostEvent;
using testing_support::HostEventSink;

// Service messages in the task protocol's shape.
std::string Message(const std::string& event, const std::string& output_extra = "",
                    const std::string& payload_extra = "") {
  // The extras are bare JSON members without a leading comma, which is added here when they are
  // not empty. Message("SpeechEnded") therefore still closes into valid JSON.
  std::string text = R"({"header":{"event":"result-generated","task_id":"svc-task"},)"
                     R"("payload":{"output":{"event":")" +
                     event + R"(","dialog_id":"dlg")";
  if (!output_extra.empty()) text += "," + output_extra;
  text += "}";
  if (!payload_extra.empty()) text += "," + payload_extra;
  return text + "}}";
}

std::string Dialog(const std::string& state) {
  return Message("DialogStateChanged", R"("state":")" + state + R"(")");
}

std::string FinalResult(const std::string& text) {
  // The same members go into both output and payload. The text is inserted without escaping, so it
  // must not contain quotes or backslashes.
  const std::string members = R"("text":")" + text + R"(","finished":true)";
  return Message("SpeechContent", members, members);
}

class Push2TalkPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override { Destroy(); }

  // Called from SetUp, where a failed ASSERT makes gtest skip the test body, so a test does not
  // start with a half-built engine.
  void Make(const std::string& extra = "") {
    // The doubles come before the engine and go after it in Destroy, so the engine lives entirely
    // inside their scope.
    doubles_.reset(new testing_support::EngineDoublesScope());
    // The hook ignores the requested kind, so the engine gets a push-to-talk policy whatever the
    // config would select. It has to be set before the engine is initialized and connected.
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind, bool,
           convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<convsdk::Push2TalkProcessPolicy>(engine);
        });
    std::string members = R"("enable_aec_module":false,"enable_vad_module":false,"ws_version":3)";
    if (!extra.empty()) members += "," + extra;
    convsdk::ConvConfig config(nullptr);
    ASSERT_EQ(0, config.UpdateConvConfig(
                     nullptr, testing_support::MakeConnectJson(2, 0, members).c_str(), false));
    engine_.reset(new convsdk::ConvEngine(&HostEventSink::OnEvent, nullptr, &sink_, nullptr));
    ASSERT_EQ(0, engine_->Initialize(config));
    ASSERT_EQ(0, engine_->Connect(engine_->GetConvConfig()));
    // The test shares ownership of the engine's policy in order to read its fields. The cast
    // yields null if the engine holds another kind of policy.
    policy_ =
        std::dynamic_pointer_cast<convsdk::Push2TalkProcessPolicy>(engine_->GetProcessPolicy());
    ASSERT_TRUE(policy_);
    ASSERT_EQ(1, policy_->connected.load());
    // The scripted start's event is on its way to the host: let it arrive first.
    ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted));
  }

  void Destroy() {
    // The test's own reference goes first, so it does not keep the policy alive while the engine
    // shuts down.
    policy_.reset();
    // The engine may be missing when Make stopped early. The result of Disconnect is ignored
    // because a test may leave a state in which it is refused, but Uninitialize must succeed even
    // then.
    if (engine_) {
      (void)engine_->Disconnect();
      EXPECT_EQ(0, engine_->Uninitialize());
    }
    engine_.reset();
    doubles_.reset();
  }

  // What the protocol's listener does with a service message.
  void Feed(const std::string& text) {
    // The event is a local whose address is passed on, so it is valid just for this call. The
    // host's event arrives on its own schedule, hence the waits in the tests.
    ConvEvent event(text);
    convsdk::Push2TalkPolicyOnMessage(&event, engine_.get());
  }

  // Belongs to the current doubles, so a reference must not be kept across Destroy.
  testing_support::EngineScript& script() { return doubles_->script(); }

  // The service announces Listening; the host sees Idle.
  void HoldListening() {
    // The sink keeps earlier events, so an older Idle would satisfy a plain wait. Counting first
    // and waiting for one more ties the wait to this message.
    const size_t idle_before = CountDialog(0);
    Feed(Dialog("Listening"));
    ASSERT_TRUE(sink_.WaitForDialog(0, idle_before + 1));
  }

  // The host opens its turn on a held Listening.
  void OpenTurn() {
    // The order matters: the start replays the last kept event, so a Listening has to be held
    // before it. Without one the host would get no Listening here.
    HoldListening();
    const size_t listening_before = CountDialog(1);
    ASSERT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
    ASSERT_TRUE(sink_.WaitForDialog(1, listening_before + 1));
  }

  size_t CountDialog(int state) {
    size_t n = 0;
    for (const HostEvent& e : sink_.OfType(ConvEvent::kDialogStateChanged)) {
      n += e.dialog_state == state ? 1 : 0;
    }
    return n;
  }

  // Declared before the engine because the engine is given its address, and members are destroyed
  // in reverse order.
  HostEventSink sink_;
  std::unique_ptr<testing_support::EngineDoublesScope> doubles_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  std::shared_ptr<convsdk::Push2TalkProcessPolicy> policy_;
};

TEST_F(Push2TalkPolicyTest, ConstructionTurnsVoiceInterruptionOff) {
  // With this flag off, audio is not routed to the VAD while the dialog is Responding, as the
  // route gates below check.
  EXPECT_FALSE(policy_->enable_voice_interrupt.load());
}

TEST_F(Push2TalkPolicyTest, ListeningIsHeldBackAsIdleUntilTheHostStartsItsTurn) {
  HoldListening();
  EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));
  // The engine reports Idle, yet the kept event still carries Listening (1). That kept event is
  // what the start hands to the host.
  EXPECT_EQ(1, policy_->GetLastEvent().GetDialogStateChanged());
  EXPECT_EQ(0, script().Count("protocol.SendHumanSpeech"));

  // One start does three things: it sends the speech request to the service, replays the held
  // Listening to the host and opens the upstream by setting both flags, which lets SendDataToQsp
  // pass.
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(1));
  EXPECT_EQ(1, script().Count("protocol.SendHumanSpeech"));
  EXPECT_EQ(convsdk::kConvDialogListening, engine_->GetState(convsdk::kDialogState));
  EXPECT_EQ(convsdk::kStateSentenceBegin, policy_->conv_session_state.load());
  EXPECT_TRUE(policy_->vad_started.load());
  EXPECT_TRUE(policy_->qsp_sending_flag.load());
  EXPECT_TRUE(policy_->CheckAction("SendDataToQsp"));
  // A second start without a stop.
  EXPECT_EQ(convsdk::kAlreadyInvoked, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  // The count stays at 1, so the refused start did not reach the protocol.
  EXPECT_EQ(1, script().Count("protocol.SendHumanSpeech"));

  ASSERT_EQ(0, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  EXPECT_EQ(1, script().Count("protocol.StopHumanSpeech"));
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->qsp_sending_flag.load());
  EXPECT_FALSE(policy_->human_speech_active.load());
  EXPECT_FALSE(policy_->CheckAction("SendDataToQsp"));
}

TEST_F(Push2TalkPolicyTest, HeldBackListeningShowsIdleInEveryMessageShape) {
  // The duplex-version-2 shape carries the state in payload.state.
  Feed(R"({"header":{"name":"DialogStateChanged","task_id":"t"},"payload":{"state":"Listening"}})");
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kDialogStateChanged));
  const std::vector<HostEvent> events = sink_.OfType(ConvEvent::kDialogStateChanged);
  // Exactly one event: Idle takes the place of the Listening and is not sent in addition to it.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(0, events[0].dialog_state);
  EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));
}

TEST_F(Push2TalkPolicyTest, StartBeforeAnyListeningReplaysTheEmptyKeptEvent) {
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  // Nothing has been kept yet, so the replayed event is an empty one of type kConversationInvalid.
  // The speech request still goes out to the service.
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationInvalid));
  EXPECT_EQ(1, script().Count("protocol.SendHumanSpeech"));
}

TEST_F(Push2TalkPolicyTest, EmptyFinalResultReturnsToIdleOnceWithTheLocalIdleMessage) {
  OpenTurn();
  Feed(FinalResult("hello"));  // a real result keeps the turn
  Feed(FinalResult(""));
  Feed(FinalResult(""));  // no longer listening: nothing more
  // The first of the two Idles comes from the Listening held in OpenTurn, the second from the
  // empty result.
  ASSERT_TRUE(sink_.WaitForDialog(0, 2));
  const std::vector<HostEvent> events = sink_.OfType(ConvEvent::kDialogStateChanged);
  ASSERT_EQ(3u, events.size());  // held Idle, replayed Listening, local Idle
  convsdk::ConvConfig& config = engine_->GetConvConfig();
  // The whole text is compared, so the local message must be built from the same three ids, in
  // this order, that the config holds now.
  EXPECT_EQ(convsdk::push2talk::BuildLocalIdleMessage(
                config.GetLocalTaskId(), config.GetQspConfig().GetTaskId(), config.GetSessionId()),
            events[2].text);
  EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));
  EXPECT_EQ(convsdk::kStateConversationStarted, policy_->conv_session_state.load());
  // This flag outlives the empty result. When a stop finds it set while the dialog is still
  // Listening, the stop gives the local Idle itself, as the next test shows.
  EXPECT_TRUE(policy_->human_speech_unmuted.load());
  EXPECT_FALSE(policy_->vad_started.load());

  // The host's turn is still open: a stop is refused and keeps it open, so a start is
  // refused too, until a cancel (allowed in Idle) closes it.
  EXPECT_EQ(convsdk::kInvalidState, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  EXPECT_TRUE(policy_->human_speech_active.load());
  EXPECT_EQ(convsdk::kAlreadyInvoked, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  EXPECT_EQ(0, engine_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  EXPECT_FALSE(policy_->human_speech_active.load());
  EXPECT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
}

TEST_F(Push2TalkPolicyTest, StopAfterAnEmptyResultWhileListeningReturnsToIdle) {
  OpenTurn();
  // Set by hand to get the flag while the dialog stays in Listening. Feeding an empty result would
  // already have moved the dialog to Idle.
  policy_->human_speech_unmuted.store(true);
  const size_t idle_before = CountDialog(0);
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(0, idle_before + 1));
  EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));
  EXPECT_EQ(convsdk::kStateConversationStarted, policy_->conv_session_state.load());
}

// A push-to-talk policy that holds the first path to end a turn inside its step, past its
// checks, until the test opens the gate.
class HeldIdlePolicy : public convsdk::Push2TalkProcessPolicy {
 public:
  explicit HeldIdlePolicy(convsdk::ConvEngine* engine) : Push2TalkProcessPolicy(engine) {}
  testing_support::Gate gate;
  // Atomic because the stop and the empty result arrive on two threads.
  std::atomic<int> entered{0};

 protected:
  void ReturningToIdle() override {
    // fetch_add returns the old count, so the first caller waits at the gate and a later one runs
    // straight through. A second Idle would then show up as a count of 2 and not as a deadlock.
    if (entered.fetch_add(1) == 0) gate.Pass();
  }
};

// The host's stop and an empty final result both may end a turn with the local Idle. Whichever
// path gets there first, held in the middle of its step while the other one runs, the turn
// gets exactly one local Idle, and the host's next turn is not overridden by a late one.
TEST_F(Push2TalkPolicyTest, StopAndEmptyResultGiveOneLocalIdleInEitherOrder) {
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stop first" : "empty result first");
    // SetUp has already built an engine with the plain policy, and the second round finds the
    // engine of the first. Both have to go before the new hook can take effect, and the sink is
    // cleared so that old events do not satisfy the waits below.
    Destroy();
    sink_.Clear();
    doubles_.reset(new testing_support::EngineDoublesScope());
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind, bool,
           convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<HeldIdlePolicy>(engine);
        });
    convsdk::ConvConfig config(nullptr);
    ASSERT_EQ(0, config.UpdateConvConfig(
                     nullptr,
                     testing_support::MakeConnectJson(
                         2, 0, R"("enable_aec_module":false,"enable_vad_module":false,"ws_version":3)")
                         .c_str(),
                     false));
    engine_.reset(new convsdk::ConvEngine(&HostEventSink::OnEvent, nullptr, &sink_, nullptr));
    ASSERT_EQ(0, engine_->Initialize(config));
    ASSERT_EQ(0, engine_->Connect(engine_->GetConvConfig()));
    // The derived type is needed for the gate and the counter. It is the same object as policy_,
    // which the fixture drops in Destroy.
    auto held = std::dynamic_pointer_cast<HeldIdlePolicy>(engine_->GetProcessPolicy());
    ASSERT_TRUE(held);
    policy_ = held;
    ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationStarted));
    OpenTurn();
    // Left set by an earlier empty result while the voice is muted: the stop's own Idle path.
    if (stop_first) policy_->human_speech_unmuted.store(true);
    const size_t idle_before = CountDialog(0);
    // Closed after OpenTurn, so the setup cannot get stuck at the gate.
    held->gate.Close();
    // The starting value -1 cannot pass for success. The result is checked on the test's own
    // thread after the joins.
    std::atomic<int> stop_rc{-1};
    std::function<void()> stop = [&] {
      stop_rc.store(engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
    };
    std::function<void()> empty_result = [&] { Feed(FinalResult("")); };
    std::thread first(stop_first ? stop : empty_result);
    // The second thread starts once the first is known to be waiting inside its step. This fixes
    // the order without relying on timing.
    ASSERT_TRUE(held->gate.WaitForWaiters(1, 30000));
    std::thread second(stop_first ? empty_result : stop);
    // Here the stop must get as far as its protocol call while the empty result is still held, so
    // the two paths really overlap before the gate opens.
    if (!stop_first) {
      EXPECT_TRUE(script().WaitFor("protocol.StopHumanSpeech", 1, 30000));
    }
    held->gate.Open();
    first.join();
    second.join();
    EXPECT_EQ(0, stop_rc.load());
    // A count of 1 shows that the path arriving second saw the turn as ended and did not enter the
    // step again.
    EXPECT_EQ(1, held->entered.load());
    ASSERT_TRUE(sink_.WaitForDialog(0, idle_before + 1));
    EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));

    // The next turn: its Listening is the last state the host sees.
    const size_t listening_before = CountDialog(1);
    // The start succeeds because the stop closed the host's turn in both orders. A turn left open
    // would give kAlreadyInvoked.
    ASSERT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
    ASSERT_TRUE(sink_.WaitForDialog(1, listening_before + 1));
    // Still one Idle more than before the race, so none arrived late and covered the new
    // Listening.
    EXPECT_EQ(idle_before + 1, CountDialog(0));
    EXPECT_EQ(1, sink_.OfType(ConvEvent::kDialogStateChanged).back().dialog_state);
    EXPECT_EQ(convsdk::kConvDialogListening, engine_->GetState(convsdk::kDialogState));
  }
}

TEST_F(Push2TalkPolicyTest, CancelWhileListeningGivesLocalIdleEvenWhenTheProtocolFails) {
  // The scripted failure must come back to the host unchanged, but it does not keep the turn open:
  // dialog, session and flags are reset as after a successful cancel.
  script().SetResult("protocol.CancelHumanSpeech", convsdk::kConnectionFailed);
  OpenTurn();
  const size_t idle_before = CountDialog(0);
  EXPECT_EQ(convsdk::kConnectionFailed,
            engine_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  ASSERT_TRUE(sink_.WaitForDialog(0, idle_before + 1));
  // Proves that the error came from a real call to the protocol and not from a gate in front of
  // it.
  EXPECT_EQ(1, script().Count("protocol.CancelHumanSpeech"));
  EXPECT_EQ(convsdk::kConvDialogIdle, engine_->GetState(convsdk::kDialogState));
  EXPECT_EQ(convsdk::kStateConversationStarted, policy_->conv_session_state.load());
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->human_speech_active.load());
}

TEST_F(Push2TalkPolicyTest, CancelDuringAnInterruptionSendsTheCancelWithoutLocalIdle) {
  OpenTurn();
  policy_->conv_session_state.store(convsdk::kStateConversationInterrupting);
  const size_t idle_before = CountDialog(0);
  convsdk::EasyMessage cancel;
  cancel.what = convsdk::MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH;
  // Calls the handler directly, so the checks SetAction makes first play no part and the handler's
  // own choice is tested.
  EXPECT_EQ(0, policy_->HandlePolicyCmdCancelHumanSpeech(cancel));
  EXPECT_EQ(1, script().Count("protocol.CancelHumanSpeech"));
  // During an interruption the cancel goes to the service but the dialog stays in Listening, where
  // the test above got a local Idle.
  EXPECT_EQ(convsdk::kConvDialogListening, policy_->conv_dialog_state.load());
  EXPECT_EQ(idle_before, CountDialog(0));
}

TEST_F(Push2TalkPolicyTest, StopAndCancelAreRefusedWhileThinkingOrResponding) {
  OpenTurn();
  Feed(Dialog("Thinking"));
  Feed(Dialog("Responding"));
  ASSERT_TRUE(sink_.WaitForDialog(2));
  EXPECT_FALSE(policy_->human_speech_active.load());  // cleared at Thinking
  // Refused at this point with no turn open. The flag is then set by hand, so the next two
  // refusals must come from the dialog state alone.
  EXPECT_EQ(convsdk::kInvalidState, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  policy_->human_speech_active.store(true);
  EXPECT_EQ(convsdk::kInvalidState, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  EXPECT_EQ(convsdk::kInvalidState, engine_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  EXPECT_EQ(0, script().Count("protocol.StopHumanSpeech"));
  EXPECT_EQ(0, script().Count("protocol.CancelHumanSpeech"));
}

TEST_F(Push2TalkPolicyTest, StartDuringAResponseInterruptsAndTheNextListeningOpensTheTurn) {
  OpenTurn();
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  Feed(Dialog("Thinking"));
  Feed(Dialog("Responding"));
  ASSERT_TRUE(sink_.WaitForDialog(2));

  // With a response running, the start becomes a request to speak and the session goes to
  // Interrupting. The speech request itself waits for the service's next Listening.
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  ASSERT_TRUE(script().WaitFor("protocol.SendHumanRequestToSpeak", 1, 10000));
  EXPECT_EQ("Push2Talk", script().CallsNamed("protocol.SendHumanRequestToSpeak")[0].text);
  EXPECT_EQ(convsdk::kStateConversationInterrupting, policy_->conv_session_state.load());
  EXPECT_TRUE(policy_->human_speech_active.load());

  // The host's own request keeps its type.
  Feed(Message("RequestAccepted"));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kRequestAccepted));
  EXPECT_TRUE(sink_.OfType(ConvEvent::kVoiceRequestAccepted).empty());

  const size_t listening_before = CountDialog(1);
  // Taken before the Listening because OpenTurn has already sent one speech request, so the check
  // is for exactly one more.
  const int speech_before = script().Count("protocol.SendHumanSpeech");
  Feed(Dialog("Listening"));
  // The turn is already open, so this Listening goes straight to the host and is not held back as
  // Idle.
  ASSERT_TRUE(sink_.WaitForDialog(1, listening_before + 1));
  EXPECT_EQ(speech_before + 1, script().Count("protocol.SendHumanSpeech"));
  EXPECT_EQ(convsdk::kConvDialogListening, engine_->GetState(convsdk::kDialogState));
  EXPECT_TRUE(policy_->qsp_sending_flag.load());
  // The speech owed to the service is paid once, and the flag is down again after the send.
  EXPECT_FALSE(policy_->should_send_human_speech.load());
}

TEST_F(Push2TalkPolicyTest, VoiceRequestAcceptedOutsideAnInterruptionOwesSpeechAtTheNextListening) {
  OpenTurn();
  ASSERT_EQ(0, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  Feed(Dialog("Thinking"));
  Feed(Message("RequestAccepted"));
  // Same message as in the test above, but the session is not Interrupting. The event is therefore
  // retyped as a voice request, and a speech request is owed at the next Listening.
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kVoiceRequestAccepted));
  EXPECT_TRUE(policy_->should_send_human_speech.load());
}

TEST_F(Push2TalkPolicyTest, ReferenceAudioIsDroppedWithoutReachingTheRing) {
  OpenTurn();
  const std::vector<unsigned char> audio(640, 7);
  // The host gets 0 although the audio is dropped: the gate's kActionSkipped is not passed on as
  // an error. The empty ring shows that nothing was stored.
  EXPECT_EQ(0, engine_->UpdateRefData(reinterpret_cast<const char*>(audio.data()),
                                      static_cast<int>(audio.size()), 0));
  auto handler = engine_->GetAudioProcessHandler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(0, handler->ref_transfer_ringbuffer_.BlockRingbufferGetFilledLocked());
  EXPECT_EQ(convsdk::kActionSkipped, policy_->CheckTaskState("UpdateRefData"));
}

TEST_F(Push2TalkPolicyTest, MonologueModeIsRefused) {
  EXPECT_EQ(convsdk::kInvalidMode, engine_->SetAction(convsdk::kEnableMonologueMode, nullptr, 0));
  EXPECT_EQ(convsdk::kInvalidMode, engine_->SetAction(convsdk::kDisableMonologueMode, nullptr, 0));
  EXPECT_FALSE(policy_->monologue_mode.load());
}

TEST_F(Push2TalkPolicyTest, StartedAndStoppedComeAfterTheirConnectionEvents) {
  // Removes the events of the connect in Make, so the list compared below starts with the first
  // message fed here.
  sink_.Clear();
  Feed(
      R"({"header":{"event":"task-started","task_id":"t"},"payload":{"output":{"event":"Started"}}})");
  Feed(
      R"({"header":{"event":"task-finished","task_id":"t"},"payload":{"output":{"event":"Stopped"}}})");
  // Waits for the event expected last, so the ones before it should be in the sink when the list
  // is read.
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kConversationCompleted));
  std::vector<int> types;
  for (const HostEvent& e : sink_.Events()) types.push_back(e.type);
  const std::vector<int> expected = {
      ConvEvent::kConnectionConnected, ConvEvent::kConversationStarted,
      ConvEvent::kConnectionDisconnected, ConvEvent::kConversationCompleted};
  // Each of the two messages gives two host events, and the connection event must come first in
  // both pairs.
  EXPECT_EQ(expected, types);
  EXPECT_EQ(0, policy_->connected.load());
}

TEST_F(Push2TalkPolicyTest, PcmDownstreamAudioReachesTheHostUnchanged) {
  // The default downstream format is PCM.
  const std::vector<unsigned char> pcm = {1, 2, 3, 4, 5, 6};
  // Built from bytes and not from text, but handed to the same entry point as the service's JSON
  // messages.
  ConvEvent audio(pcm, "", "");
  convsdk::Push2TalkPolicyOnMessage(&audio, engine_.get());
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kBinary));
  EXPECT_EQ(pcm, sink_.OfType(ConvEvent::kBinary)[0].data);
}

TEST_F(Push2TalkPolicyTest, SentenceEndWhileStoppingLeavesTheUpstreamAlone) {
  OpenTurn();
  policy_->conv_session_state.store(convsdk::kStateConversationStopping);
  Feed(Message("SpeechEnded"));
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kSentenceEnd));
  // The host is told about the sentence end in either case. While the session is Stopping the two
  // upstream flags stay set, and in SentenceBegin the same message clears both.
  EXPECT_TRUE(policy_->vad_started.load());
  EXPECT_TRUE(policy_->qsp_sending_flag.load());

  policy_->conv_session_state.store(convsdk::kStateSentenceBegin);
  Feed(Message("SpeechEnded"));
  // Asks for two events because the first sentence end is still in the sink.
  ASSERT_TRUE(sink_.WaitForType(ConvEvent::kSentenceEnd, 2));
  EXPECT_FALSE(policy_->vad_started.load());
  EXPECT_FALSE(policy_->qsp_sending_flag.load());
}

TEST_F(Push2TalkPolicyTest, UnknownCommandsAreLoggedAndNotifyNothing) {
  convsdk::EasyMessage msg;
  for (int what : {2, 5, 10, 14, 19, 30, 31, -1}) {
    msg.what = what;
    // An unknown command returns 0, -1 included, so it does not count as a failure.
    EXPECT_EQ(0, policy_->HandleMessage(msg));
  }
}

// One row holds the policy fields set before the question and the code expected back. A result of
// 0 lets the call through, and other codes refuse or skip it.
struct GateCase {
  const char* name;
  int session;
  int dialog;
  int connected;
  bool connection_failed;
  bool human_speech_active;
  bool vad_started;
  int interruption_policy;
  int expected;
};

TEST_F(Push2TalkPolicyTest, TaskStateGates) {
  using namespace convsdk;
  const int kS = kStateConversationStarted;
  // Rows for one name differ in few fields, to show which one decides. A stop needs an open turn
  // and Listening, while a cancel with an open turn also passes in Idle. With connected at 0,
  // Disconnect is refused unless the connection failed, and Interrupt then gives
  // kInterruptAccepted in place of kInvalidState.
  const GateCase cases[] = {
      {"UpdateRefData", kS, kConvDialogListening, 1, false, true, true, 0, kActionSkipped},
      {"UpdateResponseData", kS, kConvDialogIdle, 1, false, false, false, 0, 0},
      {"StartHumanSpeech", kS, kConvDialogIdle, 1, false, false, false, 0, 0},
      {"StartHumanSpeech", kS, kConvDialogIdle, 1, false, true, false, 0, kAlreadyInvoked},
      {"StopHumanSpeech", kS, kConvDialogListening, 1, false, false, false, 0, kInvalidState},
      {"StopHumanSpeech", kS, kConvDialogListening, 1, false, true, false, 0, 0},
      {"StopHumanSpeech", kS, kConvDialogIdle, 1, false, true, false, 0, kInvalidState},
      {"CancelHumanSpeech", kS, kConvDialogIdle, 1, false, false, false, 0, kInvalidState},
      {"CancelHumanSpeech", kS, kConvDialogIdle, 1, false, true, false, 0, 0},
      {"CancelHumanSpeech", kS, kConvDialogListening, 1, false, true, false, 0, 0},
      {"CancelHumanSpeech", kS, kConvDialogThinking, 1, false, true, false, 0, kInvalidState},
      {"Interrupt", kS, kConvDialogResponding, 0, true, false, false, 0, kInterruptAccepted},
      {"Interrupt", kS, kConvDialogResponding, 0, false, false, false, 0, kInvalidState},
      {"Interrupt", kS, kConvDialogResponding, 1, false, false, false, 2, kInterruptDenied},
      {"Interrupt", kS, kConvDialogThinking, 1, false, false, false, 1, 0},
      {"Interrupt", kS, kConvDialogListening, 1, false, false, false, 1, kInvalidState},
      {"VoiceMute", kS, kConvDialogListening, 1, false, true, true, 0, 0},
      {"VoiceMute", kS, kConvDialogListening, 1, false, true, false, 0, kActionSkipped},
      {"PlayerStarted", kS, kConvDialogListening, 1, false, false, false, 0, kInvalidState},
      {"PlayerStarted", kS, kConvDialogResponding, 1, false, false, false, 0, 0},
      {"PlayerStopped", kS, kConvDialogListening, 1, false, false, false, 0, kInvalidState},
      {"Disconnect", kStateConversationIdle, kConvDialogIdle, 1, false, false, false, 0,
       kAlreadyInvoked},
      {"Disconnect", kS, kConvDialogIdle, 0, false, false, false, 0, kInvalidState},
      {"Disconnect", kS, kConvDialogIdle, 0, true, false, false, 0, 0},
      {"Connect", kS, kConvDialogIdle, 1, false, false, false, 0, kAlreadyInvoked},
      {"UpdateAudioData", kStateConversationConnected, kConvDialogListening, 1, false, true, true,
       0, kActionSkipped},
      {"UpdateAudioData", kS, kConvDialogIdle, 1, false, true, true, 0, kActionSkipped},
      {"EnableMonologue", kS, kConvDialogIdle, 1, false, false, false, 0, kInvalidMode},
      {"SomethingElse", kS, kConvDialogIdle, 1, false, false, false, 0, 0},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " session " + std::to_string(c.session) + " dialog " +
                 std::to_string(c.dialog));
    // Every field of the row is written before the question, so no row depends on the one before
    // it. A new field in GateCase needs its store here.
    policy_->conv_session_state.store(c.session);
    policy_->conv_dialog_state.store(c.dialog);
    policy_->connected.store(c.connected);
    policy_->connection_failed.store(c.connection_failed);
    policy_->human_speech_active.store(c.human_speech_active);
    policy_->vad_started.store(c.vad_started);
    policy_->interruption_policy.store(c.interruption_policy);
    EXPECT_EQ(c.expected, policy_->CheckTaskState(c.name));
  }
  // The other fields still hold the values of the last row. The session state alone changes
  // between the two answers.
  policy_->conv_session_state.store(convsdk::kStateConversationStopping);
  EXPECT_EQ(convsdk::kActionSkipped, policy_->CheckTaskState("SetAction"));
  policy_->conv_session_state.store(convsdk::kStateConversationStarted);
  EXPECT_EQ(0, policy_->CheckTaskState("SetAction"));
}

// Like GateCase, but for CheckAction, which answers yes or no for a step on the audio route and
// gives no code.
struct ActionCase {
  const char* step;
  int session;
  int dialog;
  bool vad_started;
  bool voice_interrupt;
  bool expected;
};

TEST_F(Push2TalkPolicyTest, AudioRouteGates) {
  using namespace convsdk;
  // Audio goes to the VAD in Listening until a sentence has begun, and in Responding just with
  // voice interruption on. TriggerVadStart is closed in Idle unless the session is Interrupting.
  // The keyword row stays false even with both flags set.
  const ActionCase cases[] = {
      {"SendDataToQsp", kStateSentenceBegin, kConvDialogListening, true, false, true},
      {"SendDataToQsp", kStateSentenceBegin, kConvDialogListening, false, false, false},
      {"SendDataToVad", kStateConversationStarted, kConvDialogListening, false, false, true},
      {"SendDataToVad", kStateSentenceBegin, kConvDialogListening, false, false, false},
      {"SendDataToVad", kStateConversationStarted, kConvDialogResponding, false, true, true},
      {"SendDataToVad", kStateConversationStarted, kConvDialogResponding, false, false, false},
      {"TriggerVadStart", kStateConversationStarted, kConvDialogIdle, false, false, false},
      {"TriggerVadStart", kStateConversationInterrupting, kConvDialogIdle, false, false, true},
      {"TriggerVadStart", kStateConversationStarted, kConvDialogListening, false, false, true},
      {"SendDataToKws", kStateConversationStarted, kConvDialogListening, true, true, false},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.step);
    policy_->conv_session_state.store(c.session);
    policy_->conv_dialog_state.store(c.dialog);
    policy_->vad_started.store(c.vad_started);
    policy_->enable_voice_interrupt.store(c.voice_interrupt);
    EXPECT_EQ(c.expected, policy_->CheckAction(c.step));
  }
  // The config turned both modules off, so readiness is set by hand. With the VAD ready and the
  // AEC not, the route with the VAD alone is open and the combined one is closed.
  policy_->vad_ready.store(true);
  policy_->aec_ready.store(false);
  EXPECT_TRUE(policy_->CheckAction("UpdateDataOnlyVad"));
  EXPECT_FALSE(policy_->CheckAction("UpdateDataAecVad"));
  EXPECT_TRUE(policy_->CheckAction("StartVadEngine"));
  EXPECT_FALSE(policy_->CheckAction("StartAecEngine"));
}

}  // namespace
