/*
 * Drives the RTC interaction protocol on a real engine whose policy is replaced by a recorder, and
 * checks what goes up, what is refused and which state results. Events leave the protocol through
 * the listener callback, which lands in RecordingPolicy::OnMessage, or straight through the
 * policy's CallbackEventToUser; both ways end in one list of Up records. Make builds engine,
 * policy and protocol, and StartAndConnect then calls Start and feeds a Started message, before
 * which the speech and update requests are refused. A test that needs a second setup calls
 * TearDown and Make again.
 */
#include "convsdk/interaction/rtc_interaction_protocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"

namespace {

using convsdk::ConvEvent;

// One event handed up by the protocol.
struct Up {
  std::string way;  // "listener" or "direct"
  int type = 0;
  // For an event of type kRTCMessage this tells which command it is, such as kStart or
  // kSendSpeech.
  int sub_type = 0;
  std::string text;
  // Taken from the event's own getter, not from the text, so a test can compare it with the task
  // id in the JSON header.
  std::string task_id;
  std::string dialog_id;
  int session_state = -1;  // direct way only
};

// A policy that records what reaches it; its listener keeps the connection flag as the
// real pipeline does (Started opens it, Stopped closes it).
class RecordingPolicy : public convsdk::ConvProcessPolicy {
 public:
  explicit RecordingPolicy(convsdk::ConvEngine* engine) : ConvProcessPolicy(engine) {}

  // Answers a policy command with result 0 whatever it asks for; only destroy does real work. The
  // result is set and the condition notified under command_mutex, so a caller that checks and
  // waits under the same mutex cannot miss the wake-up.
  int HandleMessage(convsdk::EasyMessage& msg) override {
    std::lock_guard<std::mutex> lock(command_mutex);
    command_result = 0;
    if (msg.what == convsdk::MSG_POLICY_CMD_DESTROY) {
      msg.param1 = 0;
      (void)HandlePolicyCmdDestroy(msg);
      if (auto thread = conv_engine->GetPolicyThread()) thread->RequestExit();
    }
    const int group = convsdk::GetPolicyCommandGroup(msg.what);
    // A negative group has no condition and would index outside the array.
    if (group >= 0) command_conds[group].notify_all();
    return 0;
  }
  int HandlePolicyCmdInit(convsdk::EasyMessage&) override { return StartCallbackThread(); }
  void DebugDiskGovernance() override {}
  void TaskStateProcess(ConvEvent&, int) override {}
  void InterruptionPreprocess(ConvEvent&, int) override {}
  void InterruptionProcess(ConvEvent) override {}
  // The direct way: the protocol calls the policy itself, and the session state it passes is kept
  // for comparison.
  void CallbackEventToUser(ConvEvent event, int session_state) override {
    Record("direct", event, session_state);
  }
  int CheckTaskState(std::string) override { return 0; }
  bool CheckAction(const std::string&) override { return false; }

  // Static so that it fits the plain function pointer of IntProListener. The engine comes back as
  // the void pointer set in Make, and the recorder is found through it; a policy of another type
  // or a null event is dropped without a record.
  static void OnMessage(ConvEvent* event, void* engine) {
    auto* conv = static_cast<convsdk::ConvEngine*>(engine);
    auto policy = std::dynamic_pointer_cast<RecordingPolicy>(conv->GetProcessPolicy());
    if (!policy || event == nullptr) return;
    // The flag changes before the event is recorded and before the hook runs, so a hook that calls
    // back into the protocol at Started already finds the connection open.
    if (event->GetMsgType() == ConvEvent::kConversationStarted) policy->connected.store(1);
    if (event->GetMsgType() == ConvEvent::kConversationCompleted) policy->connected.store(0);
    policy->Record("listener", *event, -1);
    std::function<void(const ConvEvent&)> hook;
    {
      std::lock_guard<std::mutex> lock(policy->mutex_);
      // Copied under the lock but called after it is released: the hook may call the protocol,
      // whose events end in Record, and that locks this same non-recursive mutex.
      hook = policy->hook_;
    }
    if (hook) hook(*event);
  }

  void SetHook(std::function<void(const ConvEvent&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  // Returns a copy, so a list taken by a test does not change when later events arrive.
  std::vector<Up> Ups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ups_;
  }
  // Drops only the records; the hook and the connection flag stay as they are.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ups_.clear();
  }

 private:
  // Both ways meet here. The record is filled before the lock is taken, so the mutex covers just
  // the push.
  void Record(const std::string& way, const ConvEvent& event, int session_state) {
    Up up;
    up.way = way;
    up.type = event.GetMsgType();
    up.sub_type = event.GetSubMsgType();
    up.text = event.GetAllResponse();
    up.task_id = event.GetTaskId();
    up.dialog_id = event.GetDialogId();
    up.session_state = session_state;
    std::lock_guard<std::mutex> lock(mutex_);
    ups_.push_back(up);
  }

  std::mutex mutex_;
  std::vector<Up> ups_;                         // guarded by mutex_
  std::function<void(const ConvEvent&)> hook_;  // guarded by mutex_
};

class TestableRtcProtocol : public convsdk::RtcInteractionProtocol {
 public:
  // Gives the tests the protocol's state number. They see 1 after Initialize and still after
  // Start, 3 after the service's Started, 4 after Stop and 6 after Release.
  int State() const { return protocol_state.load(); }
};

// Uses EXPECT because a function that returns a value cannot hold an ASSERT; a parse failure marks
// the test as failed and prints the text, and the caller still gets a value.
convjson::Value ParseJson(const std::string& text) {
  convjson::Value root;
  EXPECT_TRUE(convsdk::json::Parse(text, &root)) << text;
  return root;
}

// The command name as the service reads it: header.name (flavour 2) or the directive
// (flavour 3), "run-task"/"finish-task" for the flavour-3 start and stop.
std::string CommandName(const std::string& text) {
  const convjson::Value root = ParseJson(text);
  std::string name;
  // The first name found wins, so the order matters: the version-3 start whose header action is
  // "run-task" still reads "Start", because the action is looked up last.
  if (convsdk::json::GetString(convsdk::json::Member(root, "header"), "name", &name)) return name;
  const convjson::Value& input =
      convsdk::json::Member(convsdk::json::Member(root, "payload"), "input");
  if (convsdk::json::GetString(input, "directive", &name)) return name;
  convsdk::json::GetString(convsdk::json::Member(root, "header"), "action", &name);
  return name;
}

std::string HeaderTaskId(const std::string& text) {
  std::string id;
  // The parsed temporary lives until the end of this statement, so the nested lookup and the copy
  // into id are done before it goes.
  convsdk::json::GetString(convsdk::json::Member(ParseJson(text), "header"), "task_id", &id);
  return id;
}

std::string StartedMessage(int rtc_version, const std::string& dialog_id = "dlg-1",
                           const std::string& task_id = "svc-task") {
  // Versions 1 and 2 share the layout with the name and both ids in the header; version 3 has the
  // dialog id under payload.output. The ids are pasted in as they are, so they must need no JSON
  // escapes.
  if (rtc_version == 3) {
    return R"({"header":{"event":"task-started","task_id":")" + task_id +
           R"("},"payload":{"output":{"event":"Started","dialog_id":")" + dialog_id + R"("}}})";
  }
  return R"({"header":{"name":"Started","task_id":")" + task_id + R"(","dialog_id":")" + dialog_id +
         R"("},"payload":{}})";
}

class RtcInteractionProtocolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The protocol goes first because it was initialised with a raw pointer to the engine; the
    // doubles go last, after the engine built under them. Tests also call this between two setups,
    // and the framework calls it once more at the end, which the null check on the engine allows
    // for.
    protocol_.reset();
    if (engine_) {
      EXPECT_EQ(0, engine_->Uninitialize());
    }
    engine_.reset();
    doubles_.reset();
  }

  // An initialised engine of the RTC chain with a recording policy, and a protocol
  // initialised on it (not started).
  void Make(int rtc_version, int ws_version, int mode = 1, const std::string& extra = "") {
    // Set up before the engine exists, and the policy factory before Initialize, so that the
    // engine is built with the doubles and gets the recorder as its policy.
    doubles_.reset(new testing_support::EngineDoublesScope());
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind, bool,
           convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<RecordingPolicy>(engine);
        });
    // A fragment of JSON members without braces. Make(2, 2) gives "rtc_version":2,"ws_version":2
    // and the two disabled modules; extra is appended in the same form, and since the comma is
    // added here it must not start with one.
    std::string members = "\"rtc_version\":" + std::to_string(rtc_version) +
                          ",\"ws_version\":" + std::to_string(ws_version) +
                          ",\"enable_aec_module\":false,\"enable_vad_module\":false";
    if (!extra.empty()) members += "," + extra;
    convsdk::ConvConfig config(nullptr);
    ASSERT_EQ(0, config.UpdateConvConfig(
                     nullptr, testing_support::MakeConnectJson(mode, 1, members).c_str(), false));
    engine_.reset(new convsdk::ConvEngine(nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, engine_->Initialize(config));
    // The cast succeeds only if the engine took its policy from the factory above, so the check
    // after it proves that the events will be recorded.
    policy_ = std::dynamic_pointer_cast<RecordingPolicy>(engine_->GetProcessPolicy());
    ASSERT_TRUE(policy_);
    protocol_.reset(new TestableRtcProtocol());
    convsdk::IntProListener listener;
    listener.callback = &RecordingPolicy::OnMessage;
    // Handed back to OnMessage as its second argument, from which the recorder is found.
    listener.engine = engine_.get();
    ASSERT_EQ(0, protocol_->Initialize(listener, engine_->GetQspConfig(), engine_.get()));
    // Kept so that StartAndConnect starts in the mode the engine was configured with.
    mode_ = static_cast<convsdk::ConvMode>(mode);
  }

  // Brings the protocol to state 3 with an open connection. The flag check proves that Started
  // really reached the listener. The records are cleared at the end, so a test counts from zero
  // without the start command, the Started event or its acknowledgement.
  void StartAndConnect(int rtc_version) {
    ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), mode_));
    ASSERT_EQ(0, protocol_->ParseAndPushResponse(StartedMessage(rtc_version)));
    ASSERT_EQ(1, policy_->connected.load());
    policy_->Clear();
  }

  // Declared in the order in which they depend on each other: members are destroyed in reverse, so
  // the protocol goes before the engine and the engine before the doubles.
  std::unique_ptr<testing_support::EngineDoublesScope> doubles_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  std::shared_ptr<RecordingPolicy> policy_;
  std::unique_ptr<TestableRtcProtocol> protocol_;
  convsdk::ConvMode mode_ = convsdk::kModeMixDuplex;
};

TEST_F(RtcInteractionProtocolTest, InitializeMovesToStateOne) {
  Make(2, 2);
  EXPECT_EQ(1, protocol_->State());
  // Initialize makes no request generator; that is left to Start.
  EXPECT_FALSE(protocol_->HasRequestGenerator());
}

struct StartCase {
  int rtc_version;
  int ws_version;
  bool start_goes_up;
  const char* action;  // the task protocol's header action; "" in flavour 2
};

TEST_F(RtcInteractionProtocolTest, StartHandsUpTheStartCommandOnlyInVersionsOneAndThree) {
  // The cases cross the two versions to show that rtc_version alone decides whether the start goes
  // up: 2 keeps it back with either ws_version. The action "run-task" needs both to be 3; with 3
  // and 2 the start goes up without it.
  const StartCase cases[] = {
      {1, 2, true, ""}, {2, 2, false, ""}, {3, 3, true, "run-task"},
      {3, 2, true, ""}, {2, 3, false, ""},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE("rtc_version " + std::to_string(c.rtc_version) + " ws_version " +
                 std::to_string(c.ws_version));
    Make(c.rtc_version, c.ws_version);
    ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
    EXPECT_TRUE(protocol_->HasRequestGenerator());
    EXPECT_EQ(1, protocol_->State());  // only the service's "Started" moves it
    const std::vector<Up> ups = policy_->Ups();
    if (c.start_goes_up) {
      ASSERT_EQ(1u, ups.size());
      EXPECT_EQ("listener", ups[0].way);
      EXPECT_EQ(ConvEvent::kRTCMessage, ups[0].type);
      EXPECT_EQ(ConvEvent::kStart, ups[0].sub_type);
      EXPECT_EQ("Start", CommandName(ups[0].text));
      std::string action;
      convsdk::json::GetString(ParseJson(ups[0].text)["header"], "action", &action);
      EXPECT_EQ(c.action, action);
    } else {
      EXPECT_TRUE(ups.empty());
    }
    // Each case needs an engine of its own, as the versions are fixed in the config given to
    // Initialize.
    TearDown();
  }
}

TEST_F(RtcInteractionProtocolTest, StartCarriesModeAndDeviceInTheFlavourTwoStartCommand) {
  // Version 1 is used because it hands the start command up, where its payload can be read;
  // version 2 hands up nothing at Start.
  Make(1, 2, convsdk::kModePushToTalk, R"("device_id":"dev-7","user_agent":"ua/1")");
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModePushToTalk));
  const std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());
  const convjson::Value payload = ParseJson(ups[0].text)["payload"];
  EXPECT_EQ("push2talk", payload["mode"].asString());
  EXPECT_EQ("dev-7", payload["device_id"].asString());
  EXPECT_EQ("ua/1", payload["user_agent"].asString());
  // Only checked for being present, so that a new SDK version does not break the test.
  EXPECT_FALSE(payload["sdk_version"].asString().empty());
}

struct StartedCase {
  int rtc_version;
  int ws_version;
  bool acknowledged;
};

TEST_F(RtcInteractionProtocolTest,
       StartedOpensTheConnectionAndIsAcknowledgedInVersionsTwoAndThree) {
  const StartedCase cases[] = {{1, 2, false}, {2, 2, true}, {3, 3, true}};
  for (const StartedCase& c : cases) {
    SCOPED_TRACE("rtc_version " + std::to_string(c.rtc_version));
    Make(c.rtc_version, c.ws_version);
    ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
    // Versions 1 and 3 have handed up their start command by now. Without this the counts below, 2
    // with an acknowledgement and 1 without, would be one too high for them.
    policy_->Clear();
    ASSERT_EQ(0, protocol_->ParseAndPushResponse(StartedMessage(c.rtc_version, "dlg-42")));
    EXPECT_EQ(3, protocol_->State());
    EXPECT_EQ(1, policy_->connected.load());
    const std::vector<Up> ups = policy_->Ups();
    ASSERT_EQ(c.acknowledged ? 2u : 1u, ups.size());
    // The service's event goes up before the acknowledgement, so the listener has opened the
    // connection by the time the answer is handed up.
    EXPECT_EQ(ConvEvent::kConversationStarted, ups[0].type);
    if (c.acknowledged) {
      EXPECT_EQ("listener", ups[1].way);
      EXPECT_EQ(ConvEvent::kRTCMessage, ups[1].type);
      EXPECT_EQ(ConvEvent::kStart, ups[1].sub_type);  // the acknowledgement shares sub type 32
      EXPECT_EQ("StartedReceived", CommandName(ups[1].text));
      // The generator carries the dialog id the service gave.
      EXPECT_NE(std::string::npos, ups[1].text.find("dlg-42")) << ups[1].text;
    }
    TearDown();
  }
}

TEST_F(RtcInteractionProtocolTest, RequestsAreRefusedUntilStartedAndHandedUpAfter) {
  Make(2, 2);
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  policy_->Clear();
  // Start has already made the generator, so these refusals come from the missing connection. The
  // JSON arguments are well formed, to keep kInvalidParameters out of the picture.
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanSpeech());
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->StopHumanSpeech());
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanRequestToSpeak("Tap"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanListeningStarted());
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanListeningEnded());
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendRequestToRespond(R"({"type":"t"})"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->UpdateInfo(R"({"attributes":{}})"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->UpdateCustomMessage(R"({"payload":{}})"));
  EXPECT_TRUE(policy_->Ups().empty());
  // The avatar command needs no connection.
  EXPECT_EQ(0, protocol_->SendAvatarStateChanged(R"({"from_state":1,"seq_id":2,"to_state":3})"));
  ASSERT_EQ(1u, policy_->Ups().size());
  EXPECT_EQ(ConvEvent::kAvatarStateChanged, policy_->Ups()[0].sub_type);

  ASSERT_EQ(0, protocol_->ParseAndPushResponse(StartedMessage(2)));
  policy_->Clear();
  EXPECT_EQ(0, protocol_->SendHumanSpeech());
  EXPECT_EQ(0, protocol_->StopHumanSpeech());
  EXPECT_EQ(0, protocol_->SendHumanRequestToSpeak("Tap"));
  EXPECT_EQ(0, protocol_->SendHumanListeningStarted());
  EXPECT_EQ(0, protocol_->SendHumanListeningEnded());
  EXPECT_EQ(0, protocol_->SendRequestToRespond(R"({"type":"prompt","text":"hi"})"));
  const std::vector<Up> ups = policy_->Ups();
  // In the order of the calls above, since the records are compared by index. The two listening
  // calls go up as kLocalRespondingStarted and kLocalRespondingEnded.
  const int expected[] = {ConvEvent::kSendSpeech,           ConvEvent::kStopSpeech,
                          ConvEvent::kRequestToSpeak,       ConvEvent::kLocalRespondingStarted,
                          ConvEvent::kLocalRespondingEnded, ConvEvent::kRequestToRespond};
  ASSERT_EQ(6u, ups.size());
  for (size_t i = 0; i < ups.size(); ++i) {
    EXPECT_EQ("direct", ups[i].way);
    EXPECT_EQ(ConvEvent::kRTCMessage, ups[i].type);
    EXPECT_EQ(expected[i], ups[i].sub_type);
    // The direct way stamps the engine's task id of the time and the policy's session state.
    EXPECT_EQ(HeaderTaskId(ups[i].text), ups[i].task_id);
    EXPECT_EQ(policy_->conv_session_state.load(), ups[i].session_state);
  }
}

TEST_F(RtcInteractionProtocolTest, CancelHumanSpeechNeverHandsAnythingUp) {
  Make(2, 2);
  // Gives 0 even before Start, when there is neither a generator nor a connection, where the other
  // speech calls answer kConnectionFailed.
  EXPECT_EQ(0, protocol_->CancelHumanSpeech());
  StartAndConnect(2);
  EXPECT_EQ(0, protocol_->CancelHumanSpeech());
  EXPECT_TRUE(policy_->Ups().empty());
}

TEST_F(RtcInteractionProtocolTest,
       VersionTwoDrawsANewTaskIdPerSpeechVersionThreeKeepsTheConfigured) {
  Make(2, 2, 1, R"("task_id":"configured-task")");
  StartAndConnect(2);
  ASSERT_EQ(0, protocol_->SendHumanSpeech());
  ASSERT_EQ(0, protocol_->SendHumanSpeech());
  std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(2u, ups.size());
  const std::string first = HeaderTaskId(ups[0].text);
  const std::string second = HeaderTaskId(ups[1].text);
  // The configured id has 15 characters and the "svc-task" of the Started message 8, so a length
  // of 32 shows that neither was reused.
  EXPECT_EQ(32u, first.size());
  EXPECT_NE(first, second);
  // The newly drawn id is also written back to the engine's config, which holds the one of the
  // latest speech.
  EXPECT_EQ(second, engine_->GetQspConfig().GetTaskId());
  TearDown();

  Make(3, 3, 1, R"("task_id":"configured-task")");
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  // The version-3 Started carries no header task id that would replace it.
  ASSERT_EQ(0,
            protocol_->ParseAndPushResponse(
                R"({"header":{"event":"task-started"},"payload":{"output":{"event":"Started"}}})"));
  // Drops the start command, the Started event and its acknowledgement, so the two records below
  // belong to the two calls that follow.
  policy_->Clear();
  ASSERT_EQ(0, protocol_->SendHumanSpeech());
  ASSERT_EQ(0, protocol_->SendRequestToRespond(R"({"text":"x"})"));
  ups = policy_->Ups();
  ASSERT_EQ(2u, ups.size());
  EXPECT_EQ("configured-task", HeaderTaskId(ups[0].text));
  EXPECT_EQ("configured-task", HeaderTaskId(ups[1].text));
}

TEST_F(RtcInteractionProtocolTest, ReceivedTaskIdIsStoredInVersionTwo) {
  Make(2, 2);
  StartAndConnect(2);  // the Started message carries "svc-task"
  EXPECT_EQ("svc-task", engine_->GetQspConfig().GetTaskId());
  // Stopping draws no new id, unlike starting a speech, so this command shows the id that was
  // received.
  ASSERT_EQ(0, protocol_->StopHumanSpeech());
  ASSERT_EQ(1u, policy_->Ups().size());
  EXPECT_EQ("svc-task", HeaderTaskId(policy_->Ups()[0].text));
}

// One avatar report and its outcome. The three numbers are compared only when result is 0.
struct AvatarCase {
  const char* text;
  int result;
  int from_state;
  int seq_id;
  int to_state;
};

TEST_F(RtcInteractionProtocolTest, AvatarReportsBecomeCommandsOrAreRefusedWith53) {
  Make(2, 2);
  // The protocol is started but no Started message is fed: avatar reports need the generator, not
  // the connection.
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  // Values that are all strings or all numbers are accepted, with or without a header around them.
  // The third text mixes the strings "1" and "7" with the number 2 and is refused, as are a
  // missing to_state and an empty payload.
  const AvatarCase cases[] = {
      {R"({"from_state":"1","seq_id":"7","to_state":"2"})", 0, 1, 7, 2},
      {R"({"header":{"name":"AvatarStateChanged"},"payload":{"from_state":3,"seq_id":4,"to_state":5}})",
       0, 3, 4, 5},
      {R"({"from_state":"1","seq_id":"7","to_state":2})", convsdk::kInvalidParameters, 0, 0, 0},
      {R"({"from_state":1,"seq_id":7})", convsdk::kInvalidParameters, 0, 0, 0},
      {R"({"header":{"name":"AvatarStateChanged"},"payload":{}})", convsdk::kInvalidParameters, 0,
       0, 0},
  };
  for (const AvatarCase& c : cases) {
    SCOPED_TRACE(c.text);
    policy_->Clear();
    EXPECT_EQ(c.result, protocol_->ParseAndPushResponse(c.text));
    const std::vector<Up> ups = policy_->Ups();
    if (c.result != 0) {
      EXPECT_TRUE(ups.empty());
      // The same text given as a direct command must be refused with the same code as when it
      // arrives as a message.
      EXPECT_EQ(c.result, protocol_->SendAvatarStateChanged(c.text));
      continue;
    }
    ASSERT_EQ(1u, ups.size());
    EXPECT_EQ("listener", ups[0].way);
    EXPECT_EQ(ConvEvent::kRTCMessage, ups[0].type);
    EXPECT_EQ(ConvEvent::kAvatarStateChanged, ups[0].sub_type);
    const convjson::Value payload = ParseJson(ups[0].text)["payload"];
    // The command carries numbers even if the report had strings: "1", "7" and "2" of the first
    // text come out as 1, 7 and 2.
    EXPECT_EQ(c.from_state, payload["from_state"].asInt());
    EXPECT_EQ(c.seq_id, payload["seq_id"].asInt());
    EXPECT_EQ(c.to_state, payload["to_state"].asInt());
  }
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->SendAvatarStateChanged("not json"));
  // This entry returns the event instead of handing it up, so a refusal shows as a null pointer
  // rather than an error code.
  EXPECT_EQ(nullptr, protocol_->ParseAndGenerateRequest("{}"));
  std::unique_ptr<ConvEvent> event =
      protocol_->ParseAndGenerateRequest(R"({"from_state":9,"seq_id":8,"to_state":7})");
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(ConvEvent::kAvatarStateChanged, event->GetSubMsgType());
}

TEST_F(RtcInteractionProtocolTest, NonJsonMessagesArePassedOnWithoutChangingTheProtocolState) {
  Make(2, 2);
  StartAndConnect(2);
  // The array is valid JSON but not an object, and is treated like plain text, an empty message
  // and a text that breaks off: the result is 0 and one kConversationInvalid event goes up.
  for (const char* text : {"not json", "", "[1,2,3]", "{\"header\":"}) {
    SCOPED_TRACE(text);
    policy_->Clear();
    EXPECT_EQ(0, protocol_->ParseAndPushResponse(text));
    EXPECT_EQ(3, protocol_->State());
    const std::vector<Up> ups = policy_->Ups();
    ASSERT_EQ(1u, ups.size());
    EXPECT_EQ(ConvEvent::kConversationInvalid, ups[0].type);
  }
  EXPECT_EQ(1, policy_->connected.load());
}

TEST_F(RtcInteractionProtocolTest, VersionThreeTaskFailedIsPassedOnAsAFailure) {
  Make(3, 3);
  StartAndConnect(3);
  // The output names DialogStateChanged on purpose: the header's "task-failed" must decide the
  // type, not the event named in the payload.
  EXPECT_EQ(0, protocol_->ParseAndPushResponse(
                   R"({"header":{"event":"task-failed","task_id":"x"},)"
                   R"("payload":{"output":{"event":"DialogStateChanged"},"error_code":44}})"));
  const std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ(ConvEvent::kConversationFailed, ups[0].type);
  // A failure does not end the session by itself; the protocol stays in state 3.
  EXPECT_EQ(3, protocol_->State());
}

TEST_F(RtcInteractionProtocolTest, StopHandsUpTheStopCommandAndDropsTheGenerator) {
  Make(2, 2);
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->Stop());  // no generator yet
  StartAndConnect(2);
  ASSERT_EQ(0, protocol_->Stop());
  EXPECT_EQ(4, protocol_->State());
  EXPECT_FALSE(protocol_->HasRequestGenerator());
  std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ("listener", ups[0].way);
  EXPECT_EQ(ConvEvent::kStop, ups[0].sub_type);
  // Without a generator the commands answer 51 even while the connection flag stays up, and a
  // received message is still passed on.
  policy_->Clear();
  // Stop does not touch the flag. The recorder clears it only when a kConversationCompleted event
  // arrives, and none has come yet.
  EXPECT_EQ(1, policy_->connected.load());
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->Stop());
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SendHumanSpeech());
  EXPECT_EQ(convsdk::kConnectionFailed,
            protocol_->SendAvatarStateChanged(R"({"from_state":1,"seq_id":2,"to_state":3})"));
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->SetQspParameter("TaskId", "x"));
  EXPECT_EQ(0,
            protocol_->ParseAndPushResponse(R"({"header":{"name":"Stopped","task_id":"late"}})"));
  // The id of a received message is stored in the engine's config even when there is no generator
  // to give it to.
  EXPECT_EQ("late", engine_->GetQspConfig().GetTaskId());
  ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ(ConvEvent::kConversationCompleted, ups[0].type);
  // A second Start makes a new generator.
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  EXPECT_TRUE(protocol_->HasRequestGenerator());
}

TEST_F(RtcInteractionProtocolTest, StartedWithoutAGeneratorIsPassedOnAndItsIdsKept) {
  Make(2, 2);
  // No Start came before, so there is nothing to build the acknowledgement with and the result is
  // kConnectionFailed. The rest is done all the same: the state moves to 3, the task id is stored
  // and the event goes up, so a failed result here does not mean that the message was ignored.
  EXPECT_EQ(convsdk::kConnectionFailed, protocol_->ParseAndPushResponse(StartedMessage(2)));
  EXPECT_EQ(3, protocol_->State());
  EXPECT_EQ("svc-task", engine_->GetQspConfig().GetTaskId());
  const std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());  // the message, no acknowledgement
  EXPECT_EQ(ConvEvent::kConversationStarted, ups[0].type);
}

TEST_F(RtcInteractionProtocolTest, ReleaseHandsUpTheStopOnlyWhenStartedAndConnected) {
  Make(2, 2);
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  EXPECT_EQ(0, protocol_->Release(false));  // state 1: nothing
  EXPECT_EQ(6, protocol_->State());
  EXPECT_TRUE(policy_->Ups().empty());
  TearDown();

  Make(2, 2);
  StartAndConnect(2);
  // State is 3 and the flag is 1 here, so the stop command goes up first. The protocol then ends
  // in state 6, not in 4 as after Stop.
  EXPECT_EQ(0, protocol_->Release(true));
  EXPECT_EQ(6, protocol_->State());
  const std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ(ConvEvent::kStop, ups[0].sub_type);
}

TEST_F(RtcInteractionProtocolTest, UpdateInfoInVersionTwoNeedsAttributesAndKeepsExtendParameters) {
  Make(2, 2);
  StartAndConnect(2);
  // No "attributes": nothing goes up, but the extend parameter is kept for the next command.
  EXPECT_EQ(0, protocol_->UpdateInfo(R"({"extra_info":{"k":"v"}})"));
  EXPECT_TRUE(policy_->Ups().empty());
  // A missing "attributes" gives 0, but one that is present and not an object, such as 5 or null,
  // is an error.
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateInfo(R"({"attributes":5})"));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateInfo(R"({"attributes":null})"));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateInfo("{oops"));
  EXPECT_TRUE(policy_->Ups().empty());
  EXPECT_EQ(0, protocol_->UpdateInfo(R"({"attributes":{"a":1}})"));
  const std::vector<Up> ups = policy_->Ups();
  // Five calls have been made, and only the last one hands anything up.
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ("direct", ups[0].way);
  EXPECT_EQ(ConvEvent::kOtherMessage, ups[0].type);
  const convjson::Value root = ParseJson(ups[0].text);
  EXPECT_EQ("UpdateInfo", root["header"]["name"].asString());
  EXPECT_EQ(1, root["header"]["attributes"]["a"].asInt());
  // Comes from the first call: the kept parameter has survived the three refused calls in between
  // and travels with the first command that goes up.
  EXPECT_EQ("v", root["payload"]["extra_info"]["k"].asString());
}

TEST_F(RtcInteractionProtocolTest, UpdateInfoInVersionThreeAlwaysHandsUp) {
  Make(3, 3);
  StartAndConnect(3);
  // There are no "attributes" here either. Version 2 would hold this update back, while version 3
  // hands it up at once.
  EXPECT_EQ(0, protocol_->UpdateInfo(R"({"client_info":{"os":"linux"}})"));
  const std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ(ConvEvent::kOtherMessage, ups[0].type);
  EXPECT_NE(std::string::npos, ups[0].text.find("linux")) << ups[0].text;
}

TEST_F(RtcInteractionProtocolTest, CustomMessagesReachTheHostAsOtherMessages) {
  Make(2, 2);
  StartAndConnect(2);
  EXPECT_EQ(0, protocol_->UpdateCustomMessage(
                   R"({"header":{"name":"Mine"},"payload":{"hello":"world"}})"));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateCustomMessage("nope"));
  // Valid JSON is not enough; the message must be an object.
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateCustomMessage("[1]"));
  const std::vector<Up> ups = policy_->Ups();
  ASSERT_EQ(1u, ups.size());
  EXPECT_EQ("direct", ups[0].way);
  EXPECT_EQ(ConvEvent::kOtherMessage, ups[0].type);
  EXPECT_NE(std::string::npos, ups[0].text.find("world"));
}

TEST_F(RtcInteractionProtocolTest, ParametersNeedNoConnectionAndRefuseBadInput) {
  Make(2, 2);
  // There is no generator yet, and still the answer is kInvalidQspParameter: an empty key or value
  // is refused before the generator is looked for. A proper pair without a generator gives
  // kConnectionFailed, as the Stop test shows.
  EXPECT_EQ(convsdk::kInvalidQspParameter, protocol_->SetQspParameter("", "x"));
  EXPECT_EQ(convsdk::kInvalidQspParameter, protocol_->SetQspParameter("TaskId", ""));
  EXPECT_EQ(0, protocol_->UpdateParameters(R"({"dialog_attributes":{"x":1}})"));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateParameters("bad"));
  EXPECT_EQ(0, protocol_->UpdateCustomParameters(
                   R"({"qsp_params":{"advanced_attributes":{"y":2}},"qsp_rule":{}})"));
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->UpdateCustomParameters("bad"));
  // The text is checked before the connection: a well-formed request at this point would get
  // kConnectionFailed instead.
  EXPECT_EQ(convsdk::kInvalidParameters, protocol_->SendRequestToRespond("bad"));
  // Given to the generator, they reach its later commands: a second Start reuses it (version
  // 1 hands the start command up).
  TearDown();
  Make(1, 2);
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  EXPECT_EQ(0, protocol_->UpdateParameters(R"({"dialog_attributes":{"x":1}})"));
  // Removes the start command of the first Start, so that the record at index 0 is the one built
  // after the update.
  policy_->Clear();
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  ASSERT_EQ(1u, policy_->Ups().size());
  const convjson::Value payload = ParseJson(policy_->Ups()[0].text)["payload"];
  EXPECT_EQ(1, payload["dialog_attributes"]["x"].asInt());
  EXPECT_EQ(0, protocol_->SetQspParameter("DialogId", "d-9"));
  // With a generator in place a known key gives 0 and an unknown one -1.
  EXPECT_EQ(-1, protocol_->SetQspParameter("NoSuchKey", "v"));
}

// The policy's event steps may call back into the protocol from the listener (an owed
// human-speech command at Listening): the protocol holds no lock while events go up.
TEST_F(RtcInteractionProtocolTest, ListenerMayCallBackIntoTheProtocol) {
  Make(2, 2);
  ASSERT_EQ(0, protocol_->Start(engine_->GetQspConfig(), convsdk::kModeMixDuplex));
  // Starts at -1 so that the later check for 0 also proves that the hook ran.
  int nested = -1;
  convsdk::RtcInteractionProtocol* protocol = protocol_.get();
  policy_->SetHook([&nested, protocol](const ConvEvent& event) {
    // Acts only on the dialog state event, so the Started message fed first passes without nested
    // calls. The calls run on the thread that is still inside ParseAndPushResponse; a
    // non-recursive lock held there would hang the test.
    if (event.GetMsgType() == ConvEvent::kDialogStateChanged) {
      nested = protocol->SendHumanSpeech();
      (void)protocol->UpdateParameters(R"({"dialog_attributes":{}})");
      (void)protocol->SetQspParameter("DialogId", "d");
    }
  });
  ASSERT_EQ(0, protocol_->ParseAndPushResponse(StartedMessage(2)));
  ASSERT_EQ(0, protocol_->ParseAndPushResponse(
                   R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Listening"}})"));
  EXPECT_EQ(0, nested);
  const std::vector<Up> ups = policy_->Ups();
  ASSERT_FALSE(ups.empty());
  // The recorder stores an event before it runs the hook, so the nested speech command comes after
  // the Listening event that caused it.
  EXPECT_EQ(ConvEvent::kSendSpeech, ups.back().sub_type);
}

// A line may quote at most 1024 bytes of outside text; the rest of it is the line's own.
constexpr size_t kMaxQuotingLine = 1024 + 256;

struct LongTextCase {
  const char* what;
  int rtc_version;
  bool long_ids;  // a Started message with ids of `big` comes first
  // Does it with `big` in the text; returns the protocol's result and adds a request it
  // returns (instead of handing it up) to `returned`.
  std::function<int(convsdk::RtcInteractionProtocol*, const std::string& big,
                    std::vector<std::string>* returned)>
      act;
  int result;
  bool carried;  // the event or request that results carries `big` whole
};

// Texts of megabytes from the host or the data channel are cut in the info, warning and error
// lines (the host's log callback gets each line whole), never in what goes up.
TEST_F(RtcInteractionProtocolTest, LongTextsAreCutInLogLinesButHandedUpWhole) {
  // 2 << 20 is 2,097,152 characters. The letter needs no JSON escape, so the whole string can be
  // searched for as it is in whatever goes up.
  const std::string big(2u << 20, 'x');
  const std::string avatar = R"({"from_state":1,"seq_id":2,"to_state":3})";
  using Returned = std::vector<std::string>;
  // The avatar cases do not use the long text themselves: their report is short, and the length
  // comes from the ids that the earlier Started message left with the protocol.
  const LongTextCase cases[] = {
      {"update info", 2, false,
       [](convsdk::RtcInteractionProtocol* p, const std::string& t, Returned*) {
         return p->UpdateInfo(R"({"attributes":{"big":")" + t + R"("}})");
       },
       0, true},
      {"update info of broken JSON", 2, false,
       [](convsdk::RtcInteractionProtocol* p, const std::string& t, Returned*) {
         // The text ends inside the string, so it cannot be parsed. Nothing goes up, but the lines
         // that report it still have to be cut.
         return p->UpdateInfo(R"({"attributes":{"big":")" + t);
       },
       convsdk::kInvalidParameters, false},
      {"custom message", 2, false,
       [](convsdk::RtcInteractionProtocol* p, const std::string& t, Returned*) {
         return p->UpdateCustomMessage(R"({"header":{"name":"Mine"},"payload":{"big":")" + t +
                                       R"("}})");
       },
       0, true},
      {"ids of a Started message", 2, false,
       [](convsdk::RtcInteractionProtocol* p, const std::string& t, Returned*) {
         return p->ParseAndPushResponse(StartedMessage(2, t, t));
       },
       0, true},
      {"avatar report", 2, true,
       [&avatar](convsdk::RtcInteractionProtocol* p, const std::string&, Returned*) {
         return p->ParseAndPushResponse(avatar);
       },
       0, true},
      {"avatar command", 2, true,
       [&avatar](convsdk::RtcInteractionProtocol* p, const std::string&, Returned*) {
         return p->SendAvatarStateChanged(avatar);
       },
       0, true},
      {"avatar request", 3, true,
       [&avatar](convsdk::RtcInteractionProtocol* p, const std::string&, Returned* returned) {
         // The request is returned and not handed up, so its text is added to the list by hand for
         // the search below.
         std::unique_ptr<ConvEvent> event = p->ParseAndGenerateRequest(avatar);
         if (event == nullptr) return -1;
         returned->push_back(event->GetAllResponse());
         return 0;
       },
       0, true},
      {"message of a long name in version one", 1, false,
       [](convsdk::RtcInteractionProtocol* p, const std::string& t, Returned*) {
         return p->ParseAndPushResponse(R"({"header":{"name":")" + t + R"("},"payload":{}})");
       },
       0, true},
  };
  for (const LongTextCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Called before Make rather than after the checks; in the first round there is nothing to
    // release yet.
    TearDown();
    Make(c.rtc_version, c.rtc_version);
    StartAndConnect(c.rtc_version);
    // The debug lines keep the texts whole; the console need not print megabytes of them.
    testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
    // Created after the connection is made but before the long Started message, so the lines that
    // quote its ids are measured as well.
    testing_support::ConvLogCollector log;
    if (c.long_ids) {
      ASSERT_EQ(0, protocol_->ParseAndPushResponse(StartedMessage(c.rtc_version, big, big)));
      // The Started message carries the long ids itself; left in the records, it would satisfy the
      // search whatever the act did.
      policy_->Clear();
    }
    Returned returned;
    EXPECT_EQ(c.result, c.act(protocol_.get(), big, &returned));
    // The debug lines are left out of the measure because they hold the texts whole.
    const size_t longest = log.Longest("IWE");
    EXPECT_GT(longest, 1024u);  // cut, not left out
    // The limit is 1024 + 256 = 1280 bytes, so a single uncut copy of the two-megabyte text fails
    // here.
    EXPECT_LE(longest, kMaxQuotingLine);
    for (const Up& up : policy_->Ups()) returned.push_back(up.text);
    bool carried = false;
    for (const std::string& text : returned) {
      // One text that holds the long string unbroken is enough; a cut copy would not match.
      carried = carried || text.find(big) != std::string::npos;
    }
    EXPECT_EQ(c.carried, carried);
  }
}

}  // namespace
