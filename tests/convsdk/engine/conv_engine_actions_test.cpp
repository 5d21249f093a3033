// SetAction's action table and UpdateMessage's routing, observed at the engine thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/update_message_route.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"

namespace {

using convsdk::ConvAction;
using testing_support::EngineDoublesScope;
using testing_support::EventSink;

// Milliseconds allowed for a record made on another thread to turn up. It is far longer than a
// working run should need, so running out of it points to a missing call and not to a slow
// machine.
constexpr int kLong = 20000;

// Fixture that holds one running engine together with the policy behind it. The doubles live in
// the test body, not here, because a test may need to choose waits before the engine exists.
// script_ is borrowed from that local scope, which ends before GoogleTest calls TearDown, so
// TearDown must not touch it.
class EngineActionsTest : public ::testing::Test {
 protected:
  // Brings the engine up to the initialised state without connecting. The extra text is spliced
  // into the connect JSON as a bare member, for example "enable_aec_module":false with no braces
  // round it. An ASSERT that fails in here leaves only Start, and the calling test runs on.
  void Start(EngineDoublesScope& doubles, int mode = 1, const std::string& extra = "") {
    script_ = &doubles.script();
    config_.reset(new convsdk::ConvConfig(&owner_));
    ASSERT_EQ(0, config_->UpdateConvConfig(
                     nullptr, testing_support::MakeConnectJson(mode, 0, extra).c_str(), true));
    engine_.reset(new convsdk::ConvEngine(&EventSink::OnEvent, nullptr, &sink_, &owner_));
    ASSERT_EQ(0, engine_->Initialize(*config_));
    // Taken only after Initialize has succeeded, since the engine has no policy before that. Tests
    // read and write its atomic flags directly to set up a state or to see one that no public call
    // reports.
    policy_ = engine_->GetProcessPolicy();
  }
  // Tests that start several engines also call this by hand. The null check turns GoogleTest's own
  // later call into a no-op, and it covers a Start that failed before the engine was made.
  void TearDown() override {
    if (engine_) {
      EXPECT_EQ(0, engine_->Uninitialize());
      engine_.reset();
    }
  }

  // Only the address matters: the same pointer is given to the config and the engine as their
  // owner, and the value is not read here.
  int owner_ = 0;
  EventSink sink_;
  testing_support::EngineScript* script_ = nullptr;
  std::unique_ptr<convsdk::ConvConfig> config_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  std::shared_ptr<convsdk::ConvProcessPolicy> policy_;
};

// Actions whose effect is one record at the policy or protocol (or none), with its result.
struct ActionCase {
  const char* name;
  // Kept as a plain int so that the table can hold numbers the test wants refused, such as -1 and
  // 21.
  int action;
  // An empty string makes the test pass a null pointer with length 0; otherwise the bytes go in
  // without a terminator being counted.
  std::string data;
  const char* reaches;  // record expected on the engine thread, or null
  int expected;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

// EngineActionsTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ActionTableTest : public EngineActionsTest, public ::testing::WithParamInterface<ActionCase> {};

// Runs one row of the table on a fresh engine. For KeywordTrusted, action 18 goes in with a
// pointer to "abc" and length 3, SetAction must give 0, and a policy.KeywordEnd record must then
// appear with the engine thread's name on it.
TEST_P(ActionTableTest, ReachesTheEngineThreadAsSpecified) {
  const ActionCase& c = GetParam();
  EngineDoublesScope doubles;
  Start(doubles);
  const auto* bytes = reinterpret_cast<const unsigned char*>(c.data.data());
  EXPECT_EQ(c.expected, engine_->SetAction(static_cast<ConvAction>(c.action),
                                           c.data.empty() ? nullptr : bytes, c.data.size()));
  // Rows without a record check the return code alone.
  if (c.reaches != nullptr) {
    // Waiting, instead of reading at once, makes the row hold whether or not SetAction itself
    // waits for the engine thread. The ASSERT also guards the [0] below against an empty list.
    ASSERT_TRUE(script_->WaitFor(c.reaches, 1, kLong)) << c.reaches;
    EXPECT_EQ("conv_engine_thr", script_->CallsNamed(c.reaches)[0].thread);
  }
}

// VoiceMute and StopHumanSpeech are separate actions that end in the same protocol call. Continue
// has no record here because it runs on the policy thread and would fail the thread check; the
// next test covers it. VoiceTimeout has a number of its own, yet is refused just like 21 and -1.
// The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Actions, ActionTableTest,
    ::testing::Values(
        ActionCase{"PlayerStarted", 2, "", "protocol.SendHumanListeningStarted", 0},
        ActionCase{"PlayerStopped", 3, "", "protocol.SendHumanListeningEnded", 0},
        ActionCase{"VoiceMute", 8, "", "protocol.StopHumanSpeech", 0},
        ActionCase{"StartHumanSpeech", 10, "", "protocol.SendHumanSpeech", 0},
        ActionCase{"StopHumanSpeech", 11, "", "protocol.StopHumanSpeech", 0},
        ActionCase{"CancelHumanSpeech", 12, "", "protocol.CancelHumanSpeech", 0},
        ActionCase{"PullOutHeadphones", 13, "", "audio.AecApplyScale", 0},
        ActionCase{"Continue", 14, "", nullptr, 0},
        ActionCase{"VoiceDetectedBegin", 15, "xy", "policy.VoiceDetectedBegin", 0},
        ActionCase{"VoiceDetectedEnd", 16, "", "policy.VoiceDetectedEnd", 0},
        ActionCase{"VoiceTimeout", 17, "", nullptr, convsdk::kInvalidAction},
        ActionCase{"KeywordTrusted", 18, "abc", "policy.KeywordEnd", 0},
        ActionCase{"EnableMonologue", 19, "", "policy.EnableMonologue", 0},
        ActionCase{"DisableMonologue", 20, "", "policy.DisableMonologue", 0},
        ActionCase{"Unknown21", 21, "", nullptr, convsdk::kInvalidAction},
        ActionCase{"Negative", -1, "", nullptr, convsdk::kInvalidAction}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

// Kept out of the table because its record carries the policy thread's name, while the table test
// insists on the engine thread.
TEST_F(EngineActionsTest, ContinueRunsOnThePolicyThread) {
  EngineDoublesScope doubles;
  Start(doubles);
  EXPECT_EQ(0, engine_->SetAction(convsdk::kContinue, nullptr, 0));
  ASSERT_TRUE(script_->WaitFor("policy.ContinueAction", 1, kLong));
  EXPECT_EQ("conv_policy_thr", script_->CallsNamed("policy.ContinueAction")[0].thread);
}

// GetState returns states and error codes through the same int. The player's state reads back as
// the number of its action: 3, which is PlayerStopped, before anything is set, and 2 after
// PlayerStarted. Microphone and app state change in the same way, from 1 to 0 and from 5 to 4.
TEST_F(EngineActionsTest, StoredStatesAreReadBackByGetState) {
  EngineDoublesScope doubles;
  Start(doubles);
  EXPECT_EQ(1, engine_->GetState(convsdk::kMicState));
  EXPECT_EQ(3, engine_->GetState(convsdk::kPlayerState));
  EXPECT_EQ(5, engine_->GetState(convsdk::kAppState));
  EXPECT_EQ(0, engine_->SetAction(convsdk::kMicStarted, nullptr, 0));
  EXPECT_EQ(0, engine_->SetAction(convsdk::kPlayerStarted, nullptr, 0));
  EXPECT_EQ(0, engine_->SetAction(convsdk::kAppEnterBackground, nullptr, 0));
  EXPECT_EQ(0, engine_->GetState(convsdk::kMicState));
  EXPECT_EQ(2, engine_->GetState(convsdk::kPlayerState));
  EXPECT_EQ(4, engine_->GetState(convsdk::kAppState));
  // Dialog and connection state are not moved by the three actions above and still read 0.
  EXPECT_EQ(0, engine_->GetState(convsdk::kDialogState));
  EXPECT_EQ(0, engine_->GetState(convsdk::kConnectionState));
  // One value above and one below the accepted range, so both ends of the check are exercised.
  EXPECT_EQ(convsdk::kInvalidStateType, engine_->GetState(static_cast<convsdk::StateType>(6)));
  EXPECT_EQ(convsdk::kInvalidStateType, engine_->GetState(static_cast<convsdk::StateType>(-1)));
  // PlayerStarted also tells the audio engine, on the calling thread.
  EXPECT_EQ(1, script_->Count("audio.PlayerStart"));
}

// The caller gives three bytes and the policy must see four: a, b, c and a zero, with the length
// counting the zero. Code that reads the keyword as a C string relies on that terminator.
TEST_F(EngineActionsTest, KeywordTrustedCarriesAZeroTerminatedCopy) {
  EngineDoublesScope doubles;
  Start(doubles);
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(0, engine_->SetAction(convsdk::kKeywordTrusted, abc, 3));
  // Read without a wait, so the policy must have been called by the time SetAction returns.
  const auto trusted = script_->CallsNamed("policy.KeywordTrusted");
  ASSERT_EQ(1u, trusted.size());
  EXPECT_EQ(4, trusted[0].len);
  EXPECT_EQ((std::vector<unsigned char>{'a', 'b', 'c', 0}), trusted[0].bytes);
}

// KeywordTrusted takes two steps, and the second depends on the first. When the policy refuses the
// first, its code goes back to the caller and policy.KeywordEnd must not follow.
TEST_F(EngineActionsTest, KeywordTrustedFailureSkipsTheKeywordEndStep) {
  EngineDoublesScope doubles;
  Start(doubles);
  script_->SetResult("policy.KeywordTrusted", convsdk::kInvalidState);
  EXPECT_EQ(convsdk::kInvalidState, engine_->SetAction(convsdk::kKeywordTrusted, nullptr, 0));
  EXPECT_EQ(0, script_->Count("policy.KeywordEnd"));
}

// The length decides, not the pointer: a valid pointer with length 0 must reach the policy as no
// payload at all.
TEST_F(EngineActionsTest, VoiceDetectedWithoutDataPassesNoPayload) {
  EngineDoublesScope doubles;
  Start(doubles);
  const unsigned char data[] = {9};
  EXPECT_EQ(0, engine_->SetAction(convsdk::kVoiceDetectedEnd, data, 0));
  const auto end = script_->CallsNamed("policy.VoiceDetectedEnd");
  ASSERT_EQ(1u, end.size());
  EXPECT_EQ(0, end[0].len);
  EXPECT_TRUE(end[0].bytes.empty());
}

// Muting when already muted returns 0 but sends nothing more, so two calls leave one protocol
// command. When the policy's gate refuses, the caller gets the gate's code and no command is sent,
// yet the mute flag is still set.
TEST_F(EngineActionsTest, VoiceMuteTwiceSendsOneCommandAndARefusedGateStillMutes) {
  EngineDoublesScope doubles;
  Start(doubles);
  testing_support::ConvLogCollector logs;
  EXPECT_EQ(0, engine_->SetAction(convsdk::kVoiceMute, nullptr, 0));
  EXPECT_EQ(0, engine_->SetAction(convsdk::kVoiceMute, nullptr, 0));
  EXPECT_EQ(1, script_->Count("protocol.StopHumanSpeech"));
  EXPECT_TRUE(logs.Contains("voice has mute!"));
  // Unmuting first matters: with the flag still set, the call below would take the already-muted
  // path and would not reach the refused gate.
  EXPECT_EQ(0, engine_->SetAction(convsdk::kVoiceUnmute, nullptr, 0));
  EXPECT_FALSE(policy_->voice_mute.load());

  script_->SetTaskState("VoiceMute", convsdk::kInvalidState);
  EXPECT_EQ(convsdk::kInvalidState, engine_->SetAction(convsdk::kVoiceMute, nullptr, 0));
  EXPECT_TRUE(policy_->voice_mute.load());
  EXPECT_EQ(1, script_->Count("protocol.StopHumanSpeech"));
}

// The two actions return 0 in all three setups, so only the policy's flags show whether a request
// was taken up. Each of the first two blocks shuts its engine down by hand while its own doubles
// are still alive; the last leaves that to GoogleTest.
TEST_F(EngineActionsTest, VoiceInterruptionRequestsFollowModeAndEchoCanceller) {
  {
    EngineDoublesScope doubles;
    // In push-to-talk neither request is recorded.
    Start(doubles, convsdk::kModePushToTalk);
    EXPECT_EQ(0, engine_->SetAction(convsdk::kEnableVoiceInterruption, nullptr, 0));
    EXPECT_EQ(0, engine_->SetAction(convsdk::kDisableVoiceInterruption, nullptr, 0));
    EXPECT_FALSE(policy_->voice_interrupt_pending.load());
    TearDown();
  }
  {
    EngineDoublesScope doubles;
    // Without the echo canceller, enabling is ignored while disabling is still accepted. Enabling
    // has to be tried first, because the accepted disable leaves the pending flag true.
    Start(doubles, convsdk::kModeMixDuplex, "\"enable_aec_module\":false");
    EXPECT_EQ(0, engine_->SetAction(convsdk::kEnableVoiceInterruption, nullptr, 0));
    EXPECT_FALSE(policy_->voice_interrupt_pending.load());
    EXPECT_EQ(0, engine_->SetAction(convsdk::kDisableVoiceInterruption, nullptr, 0));
    EXPECT_TRUE(policy_->voice_interrupt_pending.load());
    EXPECT_FALSE(policy_->voice_interrupt_future.load());
    TearDown();
  }
  {
    EngineDoublesScope doubles;
    // With the canceller left at its configured default the enable is recorded: pending says that
    // a change waits, and future holds the wanted value.
    Start(doubles, convsdk::kModeMixDuplex);
    EXPECT_EQ(0, engine_->SetAction(convsdk::kEnableVoiceInterruption, nullptr, 0));
    EXPECT_TRUE(policy_->voice_interrupt_pending.load());
    EXPECT_TRUE(policy_->voice_interrupt_future.load());
  }
}

// The same action takes two routes depending on the dialog state. While thinking it becomes a
// request to speak with the text Push2Talk, and no speech start is sent; from idle it moves the
// dialog to listening and sends the speech start.
TEST_F(EngineActionsTest, StartHumanSpeechWhileThinkingInterruptsWithPush2Talk) {
  EngineDoublesScope doubles;
  Start(doubles);
  // Stored straight into the policy, which spares the test a scripted conversation to reach this
  // state.
  policy_->conv_dialog_state.store(convsdk::kConvDialogThinking);
  EXPECT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  const auto requests = script_->CallsNamed("protocol.SendHumanRequestToSpeak");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("Push2Talk", requests[0].text);
  EXPECT_EQ(0, script_->Count("protocol.SendHumanSpeech"));
  EXPECT_TRUE(policy_->human_speech_active.load());

  policy_->conv_dialog_state.store(convsdk::kConvDialogIdle);
  EXPECT_EQ(0, engine_->SetAction(convsdk::kStartHumanSpeech, nullptr, 0));
  EXPECT_EQ(convsdk::kConvDialogListening, policy_->conv_dialog_state.load());
  // The count covers both halves of the test, so the interrupting call must not have produced a
  // callback either.
  EXPECT_EQ(1, script_->Count("policy.CallbackEventToUser"));
  EXPECT_EQ(1, script_->Count("protocol.SendHumanSpeech"));
}

// Two gates are asked. A refusal by the action's own gate is returned as it is, while a skip from
// the general SetAction gate becomes 0 and nothing is sent.
TEST_F(EngineActionsTest, GatesAndGeneralSkipAreHonoured) {
  EngineDoublesScope doubles;
  Start(doubles);
  script_->SetTaskState("StopHumanSpeech", convsdk::kInvalidState);
  EXPECT_EQ(convsdk::kInvalidState, engine_->SetAction(convsdk::kStopHumanSpeech, nullptr, 0));
  EXPECT_EQ(0, script_->Count("protocol.StopHumanSpeech"));
  script_->SetTaskState("SetAction", convsdk::kActionSkipped);
  EXPECT_EQ(0, engine_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  // Outside a skip this action gives kInvalidAction, as in the table. Getting 0 shows that the
  // skip is decided before the action itself is looked at.
  EXPECT_EQ(0, engine_->SetAction(convsdk::kVoiceTimeout, nullptr, 0));
  EXPECT_EQ(0, script_->Count("protocol.CancelHumanSpeech"));
}

// Holds the protocol call inside the double for longer than the 100 ms command wait, so the caller
// gives up first. The speech flag must be cleared even though no answer came.
TEST_F(EngineActionsTest, WaitingActionsTimeOutWith351) {
  auto waits = EngineDoublesScope::FastWaits();
  waits.command_ms = 100;
  EngineDoublesScope doubles(waits);
  Start(doubles);
  script_->GateFor("protocol.CancelHumanSpeech").Close();
  EXPECT_EQ(convsdk::kInteractionProtocolTimeout,
            engine_->SetAction(convsdk::kCancelHumanSpeech, nullptr, 0));
  EXPECT_FALSE(policy_->human_speech_active.load());
  // The engine thread is still held in the double, so the gate has to open before TearDown can
  // shut the engine down.
  script_->GateFor("protocol.CancelHumanSpeech").Open();
}

// ---- UpdateMessage ----

struct RouteCase {
  const char* name;
  const char* json;
  int command;  // -1: refused
  // Whether the caller waits for the command's result; only the local modules row expects it.
  bool wait;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

// Checks the routing choice on parsed JSON alone, with no engine or thread. A route carries an
// error text exactly when its command is negative.
TEST_P(RouteTest, ChoosesTheCommand) {
  const RouteCase& c = GetParam();
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::Parse(c.json, &root));
  const convsdk::UpdateMessageRoute route = convsdk::RouteUpdateMessage(root);
  EXPECT_EQ(c.command, route.command);
  EXPECT_EQ(c.wait, route.wait);
  EXPECT_EQ(c.command < 0, route.error != nullptr);
}

// A text header name is looked at before the type: AvatarStateChanged gives 13 with no type at
// all, while another name can still reach 17 through its type. A null name counts as absent, so
// type rtc gives 13, but a numeric name is refused despite the same type. Types are compared with
// case.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(
        RouteCase{"Avatar", R"({"header":{"name":"AvatarStateChanged"}})", 13, false},
        RouteCase{"OtherNameCustom", R"({"header":{"name":"Other"},"type":"update_custom_message"})", 17, false},
        RouteCase{"OtherName", R"({"header":{"name":"Other"}})", -1, false},
        RouteCase{"NameNotText", R"({"header":{"name":5},"type":"rtc"})", -1, false},
        RouteCase{"Rtc", R"({"type":"rtc"})", 13, false},
        RouteCase{"QspParams", R"({"type":"update_qsp_parameters"})", 14, false},
        RouteCase{"CustomQsp", R"({"type":"update_custom_qsp_parameters"})", 15, false},
        RouteCase{"Info", R"({"type":"update_info"})", 16, false},
        RouteCase{"Custom", R"({"type":"update_custom_message"})", 17, false},
        RouteCase{"LocalModules", R"({"type":"update_local_modules"})", 19, true},
        RouteCase{"CaseMatters", R"({"type":"Update_Info"})", -1, false},
        RouteCase{"Empty", R"({})", -1, false},
        RouteCase{"HeaderNotObject", R"({"header":"x"})", -1, false},
        RouteCase{"NullName", R"({"header":{"name":null},"type":"rtc"})", 13, false},
        RouteCase{"Array", R"([1,2])", -1, false},
        RouteCase{"TypeNotText", R"({"type":3})", -1, false}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// The handler gets the original text unchanged, not a re-serialised copy, so members the router
// does not read, such as attributes, survive.
TEST_F(EngineActionsTest, UpdateMessageHandsTheWholeTextToThePolicyHandler) {
  EngineDoublesScope doubles;
  Start(doubles);
  const std::string info = R"({"type":"update_info","attributes":{"k":"v"}})";
  EXPECT_EQ(0, engine_->UpdateMessage(info.c_str()));
  // update_info is not waited for by the caller, hence the wait here. The local modules message
  // below is waited for, so its record can be read at once.
  ASSERT_TRUE(script_->WaitFor("protocol.UpdateInfo", 1, kLong));
  EXPECT_EQ(info, script_->CallsNamed("protocol.UpdateInfo")[0].text);
  const std::string local = R"({"type":"update_local_modules","word_list":[]})";
  EXPECT_EQ(0, engine_->UpdateMessage(local.c_str()));
  EXPECT_EQ(local, script_->CallsNamed("policy.UpdateLocalModules")[0].text);
  // Three different refusals share one code: no text, text that does not parse, and valid JSON
  // that matches no route.
  EXPECT_EQ(convsdk::kInvalidParameters, engine_->UpdateMessage(nullptr));
  EXPECT_EQ(convsdk::kInvalidParameters, engine_->UpdateMessage("not json"));
  EXPECT_EQ(convsdk::kInvalidParameters, engine_->UpdateMessage("{}"));
}

// Sends the marker text through an accepted update, a message that fails to parse and a response,
// since a log line could quote its input on any of these paths.
TEST_F(EngineActionsTest, UpdateMessageLogsNoSecretText) {
  EngineDoublesScope doubles;
  Start(doubles);
  testing_support::ConvLogCollector logs;
  const std::string secret = "sk-very-secret-value-42";
  const std::string json = R"({"type":"update_info","apikey":")" + secret + R"("})";
  EXPECT_EQ(0, engine_->UpdateMessage(json.c_str()));
  EXPECT_EQ(convsdk::kInvalidParameters,
            engine_->UpdateMessage(("{broken " + secret).c_str()));
  EXPECT_EQ(0, engine_->UpdateResponseData((R"({"type":"t","text":")" + secret + "\"}").c_str()));
  // Lets the engine thread reach the update first, so that lines logged on the way there are
  // searched as well.
  ASSERT_TRUE(script_->WaitFor("protocol.UpdateInfo", 1, kLong));
  EXPECT_FALSE(logs.Contains(secret));
}

// Covers both ways a waited message can fail: no answer in time, and an answer that is an error,
// which is returned unchanged.
TEST_F(EngineActionsTest, LocalModulesTimeoutGives351AndAPolicyErrorIsReported) {
  auto waits = EngineDoublesScope::FastWaits();
  waits.command_ms = 100;
  EngineDoublesScope doubles(waits);
  Start(doubles);
  script_->GateFor("policy.UpdateLocalModules").Close();
  EXPECT_EQ(convsdk::kInteractionProtocolTimeout,
            engine_->UpdateMessage(R"({"type":"update_local_modules"})"));
  script_->GateFor("policy.UpdateLocalModules").Open();
  script_->SetResult("policy.UpdateLocalModules", convsdk::kInvalidState);
  // Puts the ordinary fast waits back in place of the 100 ms one, so the second message is judged
  // by the policy's answer and not by the shortened wait.
  auto relaxed = EngineDoublesScope::FastWaits();
  convsdk::test_hooks::SetEngineWaitsForTest(relaxed);
  EXPECT_EQ(convsdk::kInvalidState, engine_->UpdateMessage(R"({"type":"update_local_modules"})"));
}

// UpdateResponseData only asks for valid JSON: an empty object is forwarded here, although
// UpdateMessage refuses it. The protocol's error goes back to the caller, while GetResponse
// returns 0 and its record has to be waited for.
TEST_F(EngineActionsTest, ResponseAndServiceMessagesReachThePolicy) {
  EngineDoublesScope doubles;
  Start(doubles);
  EXPECT_EQ(convsdk::kInvalidParameters, engine_->UpdateResponseData("not json"));
  EXPECT_EQ(0, engine_->UpdateResponseData(R"({"type":"transcript","text":"hi"})"));
  EXPECT_EQ(R"({"type":"transcript","text":"hi"})",
            script_->CallsNamed("protocol.SendRequestToRespond")[0].text);
  script_->SetResult("protocol.SendRequestToRespond", convsdk::kConnectionFailed);
  EXPECT_EQ(convsdk::kConnectionFailed, engine_->UpdateResponseData("{}"));
  EXPECT_EQ(0, engine_->GetResponse(R"({"header":{"name":"Started"}})"));
  ASSERT_TRUE(script_->WaitFor("policy.GetResponse", 1, kLong));
  EXPECT_EQ(R"({"header":{"name":"Started"}})", script_->CallsNamed("policy.GetResponse")[0].text);
}

// The name must match in full: one extra character gives an empty string, as does null.
TEST_F(EngineActionsTest, GetParameterAnswersKeywordsListOnly) {
  EngineDoublesScope doubles;
  Start(doubles);
  EXPECT_EQ(R"({"word_list":[{"activation":true,"name":"hello","type":"wakeup"}]})",
            engine_->GetParameter("keywords_list"));
  EXPECT_EQ("", engine_->GetParameter("keywords_listX"));
  EXPECT_EQ("", engine_->GetParameter(nullptr));
}

}  // namespace
