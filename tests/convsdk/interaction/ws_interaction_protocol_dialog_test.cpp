// The WebSocket protocol inside an engine, with a minimal policy whose pipeline keeps the
// connection flag and forwards every event to the host, against the local dialog service
// over wss: connect and start per protocol flavour, the connection gate, commands, audio,
// the updates, a broken connection, and stop racing an event delivery.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/interaction/ws_int_pro_on_message.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/version_utils.h"
#include "support/conv_log_collector.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/engine_doubles.h"
#include "support/ws_protocol_test_support.h"

namespace {

using convsdk::ConvEvent;
using testing_support::ConvEventLog;
using testing_support::DialogRecord;
using testing_support::DialogService;
using testing_support::DialogServiceOptions;

constexpr int kLong = 60000;  // ms; a watchdog for things that must happen, not a timing bound
const std::chrono::milliseconds kLongMs(kLong);

// The smallest policy that behaves like one toward the protocol: its pipeline keeps the
// connection flag (1 after Started, 0 after Completed or a terminating failure), lets a test
// react to an event on the delivering thread, and hands every event to the host.
class RelayPolicy : public testing_support::ScriptedPolicy {
 public:
  RelayPolicy(std::shared_ptr<testing_support::EngineScript> script, convsdk::ConvEngine* engine)
      : ScriptedPolicy(std::move(script), engine) {}

  // Starts the callback thread before any event can need it, then registers OnEvent. The listener
  // carries the engine because OnEvent is static and has no other way to find this policy.
  int HandlePolicyCmdInit(convsdk::EasyMessage& msg) override {
    (void)msg;
    (void)StartCallbackThread();
    convsdk::IntProListener listener;
    listener.callback = &RelayPolicy::OnEvent;
    listener.engine = conv_engine;
    (void)conv_engine->GetInteractionProtocol()->Initialize(listener, conv_engine->GetQspConfig(),
                                                            conv_engine);
    return 0;
  }

  // Tests call this while the receive thread may already be delivering, hence the lock shared with
  // Pipeline.
  void SetHook(std::function<void(const ConvEvent&)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook_ = std::move(hook);
  }

  // Holds what came through the protocol's listener. The locally made connected event goes to the
  // host by another way and does not show up here.
  ConvEventLog pipeline;

 private:
  // Looks the policy up anew for each event. The shared pointer keeps the policy alive until the
  // delivery is over, and an event that finds no RelayPolicy is dropped.
  static void OnEvent(ConvEvent* event, void* engine) {
    auto* conv = static_cast<convsdk::ConvEngine*>(engine);
    auto policy = std::dynamic_pointer_cast<RelayPolicy>(conv->GetProcessPolicy());
    if (policy) policy->Pipeline(*event);
  }

  // Runs on the delivering thread in a fixed order: connection flag, log, hook, host. Tests rely
  // on it when they wait for an event and then read the flag without a further wait.
  void Pipeline(const ConvEvent& event) {
    switch (event.GetMsgType()) {
      case ConvEvent::kConversationStarted:
        connected.store(1);
        break;
      case ConvEvent::kConversationCompleted:
        connected.store(0);
        break;
      case ConvEvent::kConversationFailed:
        // A failure that does not terminate leaves the flag at 1, so the dialog still counts as
        // connected.
        if (event.GetTerminate()) connected.store(0);
        break;
      default:
        break;
    }
    pipeline.Add(event);  // after the flag: a test that saw the event sees the flag too
    std::function<void(const ConvEvent&)> hook;
    {
      // Copied under the lock and called outside it, so a hook that sends commands, takes long or
      // sets another hook does not hold the mutex.
      std::lock_guard<std::mutex> lock(hook_mutex_);
      hook = hook_;
    }
    if (hook) hook(event);
    // Comes last, so once the host has seen an event from here, the flag, the log and the hook are
    // done with it.
    AbsCallbackEventToUser(event, nullptr, 0);
  }

  std::mutex hook_mutex_;
  std::function<void(const ConvEvent&)> hook_;  // guarded by hook_mutex_
};

void OnHostEvent(ConvEvent* event, void* user) { static_cast<ConvEventLog*>(user)->Add(*event); }

// Finds `key` with the string `value` anywhere in `node`.
bool HasText(const convjson::Value& node, const std::string& key, const std::string& value) {
  // Depth first through objects and arrays. A key that matches with another value does not end the
  // search, so the same name deeper down or in a sibling is still found.
  if (node.isObject()) {
    for (const auto& name : node.getMemberNames()) {
      const convjson::Value& member = node[name];
      if (name == key && member.isString() && member.asString() == value) return true;
      if (HasText(member, key, value)) return true;
    }
  } else if (node.isArray()) {
    for (const auto& item : node) {
      if (HasText(item, key, value)) return true;
    }
  }
  return false;
}

// The same walk for integers. A number sent as the string "7" does not match, which the avatar
// test needs to tell the two forms apart.
bool HasInt(const convjson::Value& node, const std::string& key, int value) {
  if (node.isObject()) {
    for (const auto& name : node.getMemberNames()) {
      const convjson::Value& member = node[name];
      if (name == key && member.isInt() && member.asInt() == value) return true;
      if (HasInt(member, key, value)) return true;
    }
  } else if (node.isArray()) {
    for (const auto& item : node) {
      if (HasInt(item, key, value)) return true;
    }
  }
  return false;
}

class WsDialogTest : public ::testing::Test {
 protected:
  // The short waits of the doubles do not suit a real connection over TLS, so these four are
  // raised to 30 s. That stays below the 60 s of kLong, so the engine's own timeout shows before
  // the test's watchdog.
  static convsdk::test_hooks::EngineWaits Waits() {
    convsdk::test_hooks::EngineWaits waits = testing_support::EngineDoublesScope::FastWaits();
    waits.connect_ms = 30000;
    waits.start_ms = 30000;
    waits.stop_ms = 30000;
    waits.destroy_ms = 30000;
    return waits;
  }

  WsDialogTest() : doubles_(Waits()) {
    // The deleter does nothing because doubles_ owns the script. As doubles_ is declared before
    // engine_ it is destroyed later, so the script outlives the policies that use it.
    std::shared_ptr<testing_support::EngineScript> script(&doubles_.script(),
                                                          [](testing_support::EngineScript*) {});
    // Both factories are installed before MakeEngine runs, so the engine it initialises gets this
    // policy and the real WebSocket protocol.
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [script](convsdk::PolicyKind, bool,
                 convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<RelayPolicy>(script, engine);
        });
    convsdk::test_hooks::SetProtocolFactoryForTest(
        [this](int chain,
               convsdk::ConvEngine* engine) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
          if (chain != convsdk::kChainModeWebsocket) return nullptr;
          auto made = std::make_unique<convsdk::WsInteractionProtocol>(engine->GetOwnerId());
          // A plain pointer beside the unique one handed to the engine: it is valid only until the
          // engine's facade drops its implementation, so it must not be used after a Release.
          ws_ = made.get();
          return made;
        });
  }

  // Takes the engine down while the service is still running. A test that has uninitialised the
  // engine itself has to reset engine_, or this would do it a second time.
  void TearDown() override {
    if (engine_) {
      EXPECT_EQ(0, engine_->Uninitialize());
      engine_.reset();
    }
  }

  // Must come before MakeEngine, which takes the members for reaching the service from the running
  // instance.
  void StartService(const std::string& script = "") {
    DialogServiceOptions options;
    options.flavour = 0;  // by path
    options.script = script;
    service_ = std::make_unique<DialogService>(options);
    ASSERT_TRUE(service_->Start());
    service_->TrustCa();
  }

  // Makes and initialises the engine for `version` and `mode`.
  void MakeEngine(int version, int mode, const std::string& extra = "") {
    std::string json = "{" + testing_support::ServiceConfigMembers(*service_, version) +
                       ",\"mode\":" + std::to_string(mode) +
                       ",\"chain_mode\":0,\"ping_interval_ms\":2000,"
                       "\"heart_beat_interval_ms\":20000,\"recv_timeout\":2000";
    // `extra` is a list of bare members with no braces and no leading comma, such as
    // "format":"pcm"; the joining comma is added only when there is something to join.
    if (!extra.empty()) json += "," + extra;
    json += "}";
    config_ = std::make_unique<convsdk::ConvConfig>(&owner_);
    ASSERT_EQ(0, config_->UpdateConvConfig(nullptr, json.c_str(), true)) << json;
    // The address of host_ comes back as the user argument of OnHostEvent. host_ is declared
    // before engine_ and so outlives it.
    engine_ = std::make_unique<convsdk::ConvEngine>(&OnHostEvent, nullptr, &host_, &owner_);
    ASSERT_EQ(0, engine_->Initialize(*config_));
    // The cast gives null for any other policy, so this also proves that the engine took the one
    // from the factory.
    ASSERT_NE(nullptr, Policy());
  }

  std::shared_ptr<RelayPolicy> Policy() {
    return std::dynamic_pointer_cast<RelayPolicy>(engine_->GetProcessPolicy());
  }
  convsdk::InteractionProtocol* Protocol() { return engine_->GetInteractionProtocol(); }
  convsdk::ConvMode Mode() { return engine_->GetConvConfig().GetConvMode(); }
  // Connect and Start go straight to the protocol here, so a test can look at the state between
  // the two steps. The engine's own Connect runs both in one call.
  int ConnectProtocol() { return Protocol()->Connect(engine_->GetQspConfig(), Mode()); }
  int StartProtocol() { return Protocol()->Start(engine_->GetQspConfig(), Mode()); }

  // A timeout is recorded as a failure but does not end the test, because the check is an EXPECT
  // and the record is returned either way.
  DialogRecord WaitRecord(const std::function<bool(const DialogRecord&)>& done) {
    DialogRecord record;
    EXPECT_TRUE(testing_support::WaitForDialogRecord(*service_, done, kLongMs, &record));
    return record;
  }

  int owner_ = 0;
  convsdk::WsInteractionProtocol* ws_ = nullptr;  // the engine's protocol, owned by its facade
  testing_support::EngineDoublesScope doubles_;
  ConvEventLog host_;
  std::unique_ptr<DialogService> service_;
  std::unique_ptr<convsdk::ConvConfig> config_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
};

struct FlavourCase {
  int version;
  int mode;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const FlavourCase& c, std::ostream* os) {
  *os << "version " << c.version << ", mode " << c.mode;
}

class WsDialogFlavourTest : public WsDialogTest,
                            public ::testing::WithParamInterface<FlavourCase> {};

TEST_P(WsDialogFlavourTest, ConnectStartCommandsAudioAndStopReachTheServiceInOrder) {
  const FlavourCase& c = GetParam();
  testing_support::ConvLogCollector logs;
  StartService();
  MakeEngine(c.version, c.mode,
             R"("format":"pcm","sample_rate":16000,"out_format":"pcm","out_sample_rate":24000,)"
             R"("task_id":"task-from-host")");

  ASSERT_EQ(0, ConnectProtocol());
  // The locally made connected event reaches the host, outside the policy's pipeline.
  ASSERT_TRUE(host_.WaitForType(ConvEvent::kConversationConnected, 1, kLong));
  const auto connected = host_.OfType(ConvEvent::kConversationConnected)[0];
  // The name of the thread shows that the event was handed over by the policy's callback thread
  // and not by the caller of Connect.
  EXPECT_EQ("abs_callback_th", connected.thread);
  EXPECT_TRUE(Policy()->pipeline.OfType(ConvEvent::kConversationConnected).empty());

  // Before the service reports the start, commands and audio reach nothing.
  char audio[3200] = {0};
  EXPECT_EQ(convsdk::kConnectionFailed, Protocol()->SendHumanSpeech());
  EXPECT_EQ(convsdk::kConnectionFailed, Protocol()->SendData(audio, sizeof(audio)));
  EXPECT_EQ(convsdk::kConnectionFailed, Protocol()->Stop());

  ASSERT_EQ(0, StartProtocol());
  ASSERT_TRUE(Policy()->pipeline.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  EXPECT_EQ(1, Policy()->connected.load());
  DialogRecord record = WaitRecord([](const DialogRecord& r) { return r.CountCommands("Start"); });
  // The calls refused above were made before Start, so had they been sent, the service would have
  // them on record by now.
  EXPECT_EQ(0u, record.Count("binary"));
  EXPECT_EQ(0u, record.CountCommands("SendSpeech") + record.CountCommands("SendHumanSpeech"));

  // The opening commands carry the mapped parameters (where the flavour sends them).
  const convjson::Value start = record.Commands("Start")[0]["json"];
  const std::string sdk = convsdk::VersionUtils::GetVersion();
  // Every mode but 0 counts as duplex, so modes 1 and 3 give the same word. Only flavours 1 and 2
  // compare it.
  const char* mode_word = c.mode == 0 ? "tap2talk" : "duplex";
  // Flavour 1 opens with two commands: Initialize carries the audio formats, with out_format
  // renamed to outbound_format, and Start carries the mode and the version.
  if (c.version == 1) {
    ASSERT_EQ(1u, record.CountCommands("Initialize"));
    const convjson::Value init = record.Commands("Initialize")[0]["json"];
    EXPECT_TRUE(HasText(init, "format", "pcm")) << convsdk::json::WriteCompact(init);
    EXPECT_TRUE(HasInt(init, "sample_rate", 16000));
    EXPECT_TRUE(HasText(init, "outbound_format", "pcm"));
    EXPECT_TRUE(HasInt(init, "outbound_sample_rate", 24000));
    EXPECT_TRUE(HasText(start, "mode", mode_word)) << convsdk::json::WriteCompact(start);
    EXPECT_TRUE(HasText(start, "sdk_version", sdk));
  } else if (c.version == 2) {
    EXPECT_TRUE(HasText(start, "mode", mode_word)) << convsdk::json::WriteCompact(start);
    EXPECT_TRUE(HasText(start, "sdk_version", sdk));
  } else {
    // The task protocol's run-task names the task the host gave.
    EXPECT_TRUE(HasText(start, "task_id", "task-from-host")) << convsdk::json::WriteCompact(start);
    EXPECT_TRUE(HasText(start, "directive", "Start"));
  }

  // After the start each command arrives once, each audio chunk as one binary frame.
  // Heartbeats of the task protocol's keep-alive are left out of the count.
  auto texts_of = [](const DialogRecord& r) { return r.Count("text") - r.CountHeartbeats(); };
  // The number of texts so far is the baseline. Each command must raise it by one, whatever number
  // of opening commands the flavour sends.
  size_t texts = texts_of(record);
  const std::vector<std::function<int()>> commands = {
      [&] { return Protocol()->SendHumanSpeech(); },
      [&] { return Protocol()->SendHumanRequestToSpeak("Tap"); },
  };
  for (size_t i = 0; i < commands.size(); ++i) {
    ASSERT_EQ(0, commands[i]()) << "command " << i;
    // This waits for at least one more text, so a command sent twice would pass here; the exact
    // count after the stop catches it.
    record = WaitRecord([&](const DialogRecord& r) { return texts_of(r) >= texts + 1; });
    texts += 1;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, Protocol()->SendData(audio, sizeof(audio)));
  // Waiting for at least three frames keeps the test from reading too early; that there are no
  // more than three is checked after the stop.
  record = WaitRecord([](const DialogRecord& r) { return r.Count("binary") >= 3; });
  for (const auto& frame : record.Of("binary")) EXPECT_EQ(3200, frame["size"].asInt());

  ASSERT_EQ(0, Protocol()->Stop());
  record = WaitRecord([](const DialogRecord& r) { return r.CountCommands("Stop") >= 1; });
  std::string names;
  for (const auto& name : record.CommandNames()) names += name + " ";
  EXPECT_EQ(texts + 1, texts_of(record)) << names;  // nothing but the stop after them
  EXPECT_EQ(1u, record.CountCommands("Stop"));
  EXPECT_EQ(3u, record.Count("binary"));
  // A single upgrade means that the whole dialog ran over one connection.
  EXPECT_EQ(1u, record.Count("upgrade"));
  // Once stopped, whatever still arrives is dropped before the policy.
  ASSERT_EQ(convsdk::kAcSessionStateStop, ws_->GetSessionState());
  const size_t delivered = Policy()->pipeline.Entries().size();
  QspEvent late(R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Listening"}})", 0,
                QspEvent::kOtherMessage);
  // Calls the relay directly on the test's thread. A delivery would be finished when it returns,
  // so the counts can be compared at once.
  convsdk::WsIntProOnMessage(&late, ws_);
  EXPECT_EQ(delivered, Policy()->pipeline.Entries().size());
  // The collector was created before the engine, so connect, start, commands and stop are all
  // covered: no collected line may contain the key.
  EXPECT_EQ(0u, logs.Count(service_->api_key()));
  // Flavours 1 and 2 report no task id of their own, so the event names the host's.
  EXPECT_EQ("task-from-host", connected.task_id);
  EXPECT_EQ("task-from-host", engine_->GetQspConfig().GetTaskId());
}

INSTANTIATE_TEST_SUITE_P(Flavours, WsDialogFlavourTest,
                         ::testing::Values(FlavourCase{1, 3}, FlavourCase{2, 1}, FlavourCase{3, 3},
                                           FlavourCase{3, 0}),
                         [](const ::testing::TestParamInfo<FlavourCase>& info) {
                           // The version and the mode together must be unique, since flavour 3
                           // appears twice: Version3Mode3 and Version3Mode0.
                           return "Version" + std::to_string(info.param.version) + "Mode" +
                                  std::to_string(info.param.mode);
                         });

TEST_F(WsDialogTest, TheEnginesConnectRunsConnectAndStartThroughTheProtocol) {
  StartService();
  MakeEngine(3, 1);
  // One call has to lead to both events, connected and started, without the test calling the
  // protocol.
  ASSERT_EQ(0, engine_->Connect(*config_));
  ASSERT_TRUE(host_.WaitForType(ConvEvent::kConversationConnected, 1, kLong));
  ASSERT_TRUE(host_.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  EXPECT_EQ(convsdk::kStateConversationStarted, Policy()->conv_session_state.load());
  EXPECT_EQ(0, engine_->Disconnect());
  const DialogRecord record =
      WaitRecord([](const DialogRecord& r) { return r.CountCommands("Stop") == 1; });
  EXPECT_EQ(1u, record.CountCommands("Start"));
}

TEST_F(WsDialogTest, AConfigurationWithoutATaskIdTakesTheRequestsOne) {
  StartService();
  MakeEngine(3, 1);
  // Cleared after the engine is initialised and before the connect, so the protocol finds no id
  // from the host.
  engine_->GetQspConfig().SetTaskId("");
  ASSERT_EQ(0, ConnectProtocol());
  ASSERT_TRUE(host_.WaitForType(ConvEvent::kConversationConnected, 1, kLong));
  const auto connected = host_.OfType(ConvEvent::kConversationConnected)[0];
  EXPECT_FALSE(connected.task_id.empty());
  // The id must be the same in three places: the connected event, the engine's configuration, into
  // which it is written back, and the Start command checked below.
  EXPECT_EQ(connected.task_id, engine_->GetQspConfig().GetTaskId());
  ASSERT_EQ(0, StartProtocol());
  const DialogRecord record =
      WaitRecord([](const DialogRecord& r) { return r.CountCommands("Start") == 1; });
  EXPECT_TRUE(HasText(record.Commands("Start")[0]["json"], "task_id", connected.task_id));
}

struct ReleaseCase {
  bool force;
  // How many Stop commands the service has seen by the time the connection is gone.
  size_t stop_commands;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << (c.force ? "forced" : "not forced"); }

class WsDialogReleaseTest : public WsDialogTest,
                            public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(WsDialogReleaseTest, ReleaseOfAConnectedDialogStopsItUnlessForced) {
  StartService();
  MakeEngine(3, 1);
  ASSERT_EQ(0, ConnectProtocol());
  ASSERT_EQ(0, StartProtocol());
  ASSERT_TRUE(Policy()->pipeline.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  Protocol()->Release(GetParam().force);
  // The facade itself stays usable after the release and only its implementation is gone. That is
  // why the command below reports kNoInteractionProtocol and not kConnectionFailed.
  EXPECT_FALSE(Protocol()->HasImplementation());
  // Waits for the disconnect because no command can follow it on this connection, so the count of
  // Stop commands is final, which matters most when zero is expected.
  const DialogRecord record =
      WaitRecord([](const DialogRecord& r) { return r.Count("disconnect") == 1; });
  EXPECT_EQ(GetParam().stop_commands, record.CountCommands("Stop"));
  EXPECT_EQ(convsdk::kNoInteractionProtocol, Protocol()->SendHumanSpeech());
}

INSTANTIATE_TEST_SUITE_P(Force, WsDialogReleaseTest,
                         ::testing::Values(ReleaseCase{false, 1}, ReleaseCase{true, 0}));

TEST_F(WsDialogTest, UpdatesOfTheTaskProtocolCarryTheExtendParameters) {
  StartService();
  MakeEngine(3, 1);
  ASSERT_EQ(0, ConnectProtocol());
  ASSERT_EQ(0, StartProtocol());
  ASSERT_TRUE(Policy()->pipeline.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  WaitRecord([](const DialogRecord& r) { return r.CountCommands("Start") == 1; });
  // Only "parameters" is expected to be kept for later updates; the checks below look for its
  // marker and make sure that x is left out.
  EXPECT_EQ(0, Protocol()->UpdateParameters(R"({"parameters":{"marker":"p-1"},"other":{"x":1}})"));
  EXPECT_EQ(convsdk::kInvalidParameters, Protocol()->UpdateInfo("{broken"));
  // The task protocol ignores "attributes": the update carries the stored extend parameters.
  EXPECT_EQ(0, Protocol()->UpdateInfo(R"({"attributes":{"marker":"a-1"}})"));
  DialogRecord record =
      WaitRecord([](const DialogRecord& r) { return r.CountCommands("UpdateInfo") >= 1; });
  // Takes the newest update, as the record keeps the earlier ones too. Its marker p-1 was given in
  // a previous call, so the value was stored in between.
  convjson::Value update = record.Commands("UpdateInfo").back()["json"];
  EXPECT_TRUE(HasText(update, "marker", "p-1")) << convsdk::json::WriteCompact(update);
  EXPECT_FALSE(HasText(update, "marker", "a-1"));
  EXPECT_FALSE(HasInt(update, "x", 1));  // "other" is no extend-parameter name
  // An information update stores what it carries under a listed name, whatever its type.
  EXPECT_EQ(0, Protocol()->UpdateInfo(R"({"parameters":{"marker":"i-2"}})"));
  record = WaitRecord([](const DialogRecord& r) { return r.CountCommands("UpdateInfo") >= 2; });
  update = record.Commands("UpdateInfo").back()["json"];
  EXPECT_TRUE(HasText(update, "marker", "i-2")) << convsdk::json::WriteCompact(update);
  EXPECT_EQ(0, Protocol()->UpdateCustomMessage(R"({"header":{"name":"Hello"},"payload":{}})"));
  record = WaitRecord([](const DialogRecord& r) { return r.CountCommands("Custom") >= 1; });
  EXPECT_TRUE(HasText(record.Commands("Custom")[0]["json"], "name", "Hello"));
  EXPECT_EQ(0, Protocol()->UpdateCustomParameters(R"({"qsp_params":{"mine":{"k":2}}})"));
  EXPECT_EQ(0, Protocol()->SetQspParameter("RespondType", "transcript"));
  // An empty value is refused, while the same name with a value was accepted just before.
  EXPECT_EQ(convsdk::kInvalidQspParameter, Protocol()->SetQspParameter("RespondType", ""));
}

TEST_F(WsDialogTest, UpdatesOfFlavourTwoNeedAttributes) {
  StartService();
  MakeEngine(2, 1);
  ASSERT_EQ(0, ConnectProtocol());
  ASSERT_EQ(0, StartProtocol());
  ASSERT_TRUE(Policy()->pipeline.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  WaitRecord([](const DialogRecord& r) { return r.CountCommands("Start") == 1; });
  EXPECT_EQ(convsdk::kInvalidParameters, Protocol()->UpdateInfo("{}"));
  // Present but no object: for flavour 2 this is refused just like a missing "attributes".
  EXPECT_EQ(convsdk::kInvalidParameters, Protocol()->UpdateInfo(R"({"attributes":5})"));
  EXPECT_EQ(0, Protocol()->UpdateInfo(R"({"attributes":{"marker":"a-1"}})"));
  const DialogRecord record =
      WaitRecord([](const DialogRecord& r) { return r.CountCommands("UpdateInfo") >= 1; });
  // Exactly one, so the two refused calls sent nothing.
  EXPECT_EQ(1u, record.CountCommands("UpdateInfo"));
  EXPECT_TRUE(HasText(record.Commands("UpdateInfo")[0]["json"], "marker", "a-1"));
}

TEST_F(WsDialogTest, AvatarStateTravelsAsIntegersWithoutTheConnectionGate) {
  StartService();
  MakeEngine(1, 1);
  ASSERT_EQ(0, ConnectProtocol());
  ASSERT_EQ(0, StartProtocol());
  ASSERT_TRUE(Policy()->pipeline.WaitForType(ConvEvent::kConversationStarted, 1, kLong));
  WaitRecord([](const DialogRecord& r) { return r.CountCommands("Start") == 1; });
  // The same fields without the header and payload around them are refused.
  EXPECT_EQ(convsdk::kInvalidParameters,
            Protocol()->SendAvatarStateChanged(R"({"seq_id":"7","from_state":1,"to_state":2})"));
  ASSERT_EQ(0, Protocol()->SendAvatarStateChanged(
                   R"({"header":{"name":"AvatarStateChanged"},)"
                   R"("payload":{"seq_id":"7","from_state":"1","to_state":"2"}})"));
  const DialogRecord record =
      WaitRecord([](const DialogRecord& r) { return r.CountCommands("AvatarStateChanged") == 1; });
  const convjson::Value sent = record.Commands("AvatarStateChanged")[0]["json"];
  // The host gave "7" as a string; HasInt finds it only if it was sent as the number 7.
  EXPECT_TRUE(HasInt(sent, "seq_id", 7)) << convsdk::json::WriteCompact(sent);
  EXPECT_TRUE(HasInt(sent, "from_state", 1));
  EXPECT_TRUE(HasInt(sent, "to_state", 2));
}

TEST_F(WsDialogTest, ABrokenConnectionReachesThePolicyAsATerminatingFailure) {
  // The service reports the start, waits 200 ms so that the dialog is running, and then drops the
  // connection without a closing event.
  StartService(
      R"({"rules":[{"on":"start","do":[{"send":"Started"},{"delay_ms":200},{"drop":true}]}]})");
  MakeEngine(3, 1);
  ASSERT_EQ(0, ConnectProtocol());
  ASSERT_EQ(0, StartProtocol());
  ASSERT_TRUE(Policy()->pipeline.WaitForType(ConvEvent::kConversationFailed, 1, kLong));
  const auto failure = Policy()->pipeline.OfType(ConvEvent::kConversationFailed)[0];
  EXPECT_EQ(51, failure.status);
  EXPECT_TRUE(failure.terminate);
  // Needs no wait: the flag is cleared before the failure enters the log that the test waited on.
  // The next command is then refused.
  EXPECT_EQ(0, Policy()->connected.load());
  EXPECT_EQ(convsdk::kConnectionFailed, Protocol()->SendHumanSpeech());
  ASSERT_TRUE(host_.WaitForType(ConvEvent::kConversationFailed, 1, kLong));
}

int RaceRounds() {
  const char* text = std::getenv("VERITALK_WS_RACE_ROUNDS");
  // An unset variable, text that is no number and values below 1 all end at 200 rounds: "abc" and
  // "-5" give 200, "1000" gives 1000.
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 200;
}

// The service keeps announcing Listening while the dialog runs; the policy answers each
// announcement that arrives once a stop has begun by sending human speech (and updating a
// parameter) from the receive thread, so deliveries run while the stop handler closes the
// connection and joins that very thread. Neither side may wait for the other.
std::string ListeningStormScript() {
  std::string steps = R"({"send":"Started"})";
  // 40 announcements with 2 ms after each keep the storm going for at least 80 ms, long enough for
  // a stop to fall into it.
  for (int i = 0; i < 40; ++i) {
    steps += R"(,{"send":"DialogStateChanged","state":"Listening"},{"delay_ms":2})";
  }
  return R"({"rules":[{"on":"start","do":[)" + steps + "]}]}";
}

TEST_F(WsDialogTest, StopRacingDeliveriesThatSendHumanSpeechNeverHangs) {
  StartService(ListeningStormScript());
  MakeEngine(3, 1);
  std::atomic<bool> stopping{false};
  std::atomic<int> reactions{0};
  std::atomic<int> refused{0};
  std::atomic<int> timeouts{0};
  // This is the engine's facade, which the test uses over all rounds; it stays valid until the
  // engine is reset at the end.
  convsdk::InteractionProtocol* protocol = Protocol();
  Policy()->SetHook([&](const ConvEvent& event) {
    // Announcements before the stop are left unanswered, so the reactions counted below belong to
    // the time when a stop is due or running.
    if (!stopping.load() || event.GetMsgType() != ConvEvent::kDialogStateChanged) return;
    const int speech = protocol->SendHumanSpeech();
    EXPECT_EQ(0, protocol->UpdateParameters(R"({"parameters":{"round":1}})"));
    // A timeout would mean that the command sat waiting for the handler while the handler was
    // waiting for this thread, so the test expects none.
    if (speech == convsdk::kInteractionProtocolTimeout) timeouts.fetch_add(1);
    if (speech == convsdk::kConnectionFailed) refused.fetch_add(1);
    reactions.fetch_add(1);
  });
  const int rounds = RaceRounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Cleared before the connect, so the first announcements of a new round are not answered.
    stopping.store(false);
    // The log grows over all rounds, so the target is counted from here. Round 7 stops after 1 + 7
    // % 5 = 3 new announcements, and the target varies from 1 to 5.
    const size_t seen = Policy()->pipeline.OfType(ConvEvent::kDialogStateChanged).size();
    ASSERT_EQ(0, ConnectProtocol());
    ASSERT_EQ(0, StartProtocol());
    // Stop while the announcements are still coming, after a varying number of them.
    ASSERT_TRUE(Policy()->pipeline.WaitForType(ConvEvent::kDialogStateChanged,
                                               seen + 1 + static_cast<size_t>(round % 5), kLong));
    // Set before the stop is launched, so a delivery that runs at the very moment the stop begins
    // already answers.
    stopping.store(true);
    // Runs on a thread of its own so that the wait can be bounded and a hang is reported by the
    // check below.
    auto stop = std::async(std::launch::async, [&] { return protocol->Stop(); });
    ASSERT_EQ(std::future_status::ready, stop.wait_for(kLongMs)) << "stop hangs";
    EXPECT_EQ(0, stop.get());
  }
  // Release with the last deliveries possibly still running.
  auto release = std::async(std::launch::async, [&] { return engine_->Uninitialize(); });
  ASSERT_EQ(std::future_status::ready, release.wait_for(kLongMs)) << "release hangs";
  EXPECT_EQ(0, release.get());
  // Leaves nothing for TearDown to uninitialise, and ends the use of the hook, which refers to
  // local variables of this test.
  engine_.reset();
  EXPECT_EQ(0, timeouts.load());
  // Without a single reaction the race would not have happened and the other checks would prove
  // nothing.
  EXPECT_GT(reactions.load(), 0);
  // How many were refused depends on timing, so that number is printed and not checked.
  std::printf("%d rounds: %d deliveries answered during a stop, %d of them refused\n", rounds,
              reactions.load(), refused.load());
}

}  // namespace
