/*
 * Exercises the mapping from a parsed configuration and connect settings to request parameters,
 * then the later updates, the two structured commands and the table of call waits and names. The
 * connect tests build a configuration from JSON text, run it through `ApplyConnectParams` and read
 * back what reached a sink. That sink is usually a recorder that keeps the writes in order; one
 * suite puts real parameter objects behind it instead. The update tests look at two results, the
 * writes on the sink and the changed configuration. Tests share no state, since each builds its
 * own configuration and sink.
 */
#include "convsdk/interaction/ws_interaction_protocol_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/qsp_request_param.h"
#include "speech_client/task_protocol_commands.h"
#include "support/conv_log_collector.h"

namespace {

using convsdk::QspConfig;
using convsdk::WsConnectSettings;

// Every write of the mapping, in order: "param Key=Value", "extend Key=<json>",
// "rule <json>", "recv <ms>".
class RecordingSink : public convsdk::WsRequestParamSink {
 public:
  // Flattening key and value into one string lets a test compare both at once. `value` must not be
  // null, as it is appended to a `std::string`.
  int SetParam(const char* key, const char* value) override {
    writes.push_back(std::string("param ") + key + "=" + value);
    return 0;
  }
  // The value is recorded as compact JSON, so a string keeps its quotes (`extend
  // client_info="text"`) and can't be mistaken for an object or a number.
  int SetExtendConfig(const char* name, convjson::Value value) override {
    writes.push_back(std::string("extend ") + name + "=" + convsdk::json::WriteCompact(value));
    return 0;
  }
  int SetExtendRuleConfig(convjson::Value rule) override {
    writes.push_back("rule " + convsdk::json::WriteCompact(rule));
    return 0;
  }
  void SetTimeoutOnRecv(int ms) override { writes.push_back("recv " + std::to_string(ms)); }

  // Matches the whole entry, value included. To show that a key was not written with any value,
  // use `HasPrefix` with the key and its `=`.
  bool Has(const std::string& write) const {
    for (const auto& w : writes) {
      if (w == write) return true;
    }
    return false;
  }
  // Whether any write starts with `prefix`.
  bool HasPrefix(const std::string& prefix) const {
    for (const auto& w : writes) {
      // `compare` clips the range to the length of `w`, so a write shorter than `prefix` simply
      // compares unequal and needs no length check.
      if (w.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
  // Gives the position of the first equal write, or -1 when there is none, so a test can check the
  // order of two writes.
  int IndexOf(const std::string& write) const {
    for (size_t i = 0; i < writes.size(); ++i) {
      if (writes[i] == write) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<std::string> writes;
};

// `members` is pasted raw into the object, so it must be comma-separated `"key":value` pairs
// without outer braces. For example version 3 with `"task_id":"task-7"` ends the text in
// `"ws_version":3,"task_id":"task-7"}`. `mode` goes to the configuration only; the mode in
// `Settings` is passed separately.
QspConfig MakeConfig(int version, const std::string& members, int mode = 1) {
  std::string text = R"({"url":"wss://svc.example/ws","apikey":"sk-test-key","app_id":"app",)"
                     R"("workspace_id":"ws","token":"tok","appkey":"ak","ws_version":)" +
                     std::to_string(version);
  // The comma is added only when something follows it, since a trailing comma is not valid JSON.
  if (!members.empty()) text += "," + members;
  text += "}";
  convjson::Value root;
  // `EXPECT` rather than `ASSERT`, because GoogleTest's fatal assertions can't be used in a
  // function that returns a value. After a bad `members` string the test goes on and may report
  // further failures, so read the first one.
  EXPECT_TRUE(convsdk::json::ParseObject(text, &root)) << text;
  QspConfig config;
  EXPECT_EQ(0, config.UpdateQspConfig(root, static_cast<convsdk::ConvMode>(mode),
                                      convsdk::kChainModeWebsocket));
  return config;
}

// Supplies non-zero times throughout, so each optional timing parameter is due unless a test
// clears it or the protocol version leaves it out.
WsConnectSettings Settings(int mode = 1) {
  WsConnectSettings s;
  s.mode = mode;
  s.recv_timeout_ms = 2000;
  s.ping_interval_ms = 2000;
  s.heartbeat_interval_ms = 20000;
  s.sdk_version = "V1.4.4-02E-20261213";
  return s;
}

struct ModeCase {
  int mode;
  const char* text;  // null: no "Mode" parameter
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class ModeParamTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeParamTest, ModeBecomesTheServiceModeWord) {
  const ModeCase& c = GetParam();
  const char* text = convsdk::ModeParamText(c.mode);
  RecordingSink sink;
  // The mode goes only into the settings while the configuration keeps its default of 1. Case 0
  // expecting `tap2talk` therefore also shows that the written word follows the settings and not
  // the configuration.
  convsdk::ApplyConnectParams(MakeConfig(3, ""), Settings(c.mode), &sink);
  // The null case needs its own branch, because the other one builds a `std::string` from
  // `c.text`.
  if (c.text == nullptr) {
    EXPECT_EQ(nullptr, text);
    EXPECT_FALSE(sink.HasPrefix("param Mode="));
  } else {
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ(c.text, text);
    EXPECT_TRUE(sink.Has(std::string("param Mode=") + c.text));
  }
}

// Modes 1 and 3 share the word `duplex`, so the word can't be turned back into a mode. The values
// 4 and -1 lie on either side of the known range and must give no word and no parameter.
INSTANTIATE_TEST_SUITE_P(Modes, ModeParamTest,
                         ::testing::Values(ModeCase{0, "tap2talk"}, ModeCase{1, "duplex"},
                                           ModeCase{2, "push2talk"}, ModeCase{3, "duplex"},
                                           ModeCase{4, nullptr}, ModeCase{-1, nullptr}));

// One flag stands for two expectations, since the heartbeat interval and the task id are sent
// under the same condition.
struct VersionCase {
  int version;
  bool heartbeat_and_task_id;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << "version " << c.version; }

class ConnectVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ConnectVersionTest, HeartbeatAndTaskIdOnlyWithTheTaskProtocolPingEverywhere) {
  const VersionCase& c = GetParam();
  RecordingSink sink;
  convsdk::ApplyConnectParams(MakeConfig(c.version, R"("task_id":"task-7")"), Settings(), &sink);
  EXPECT_TRUE(sink.Has("param PingIntervalMs=2000"));
  // Comparing the flag with `Has` checks both directions: versions 1 and 2 fail if the parameter
  // appears, version 3 fails if it is absent.
  EXPECT_EQ(c.heartbeat_and_task_id, sink.Has("param HeartBeatIntervalMs=20000"));
  EXPECT_EQ(c.heartbeat_and_task_id, sink.Has("param TaskId=task-7"));
  EXPECT_TRUE(sink.Has("param SdkVersion=V1.4.4-02E-20261213"));
  EXPECT_TRUE(sink.Has("param Url=wss://svc.example/ws"));
  EXPECT_TRUE(sink.Has("recv 2000"));
}

INSTANTIATE_TEST_SUITE_P(Versions, ConnectVersionTest,
                         ::testing::Values(VersionCase{1, false}, VersionCase{2, false},
                                           VersionCase{3, true}));

TEST(WsConnectParamsTest, ZeroIntervalsAndTimeoutsSetNothing) {
  WsConnectSettings settings = Settings();
  // Zero means "not set" for these three: the write is left out altogether instead of going out as
  // `=0`.
  settings.ping_interval_ms = 0;
  settings.heartbeat_interval_ms = 0;
  settings.recv_timeout_ms = 0;
  RecordingSink sink;
  convsdk::ApplyConnectParams(MakeConfig(3, ""), settings, &sink);
  EXPECT_FALSE(sink.HasPrefix("param PingIntervalMs="));
  EXPECT_FALSE(sink.HasPrefix("param HeartBeatIntervalMs="));
  EXPECT_FALSE(sink.HasPrefix("recv "));
  // The sample rates come from the configuration, not the settings. `MakeConfig` was given none
  // here, so they must be left out in the same way.
  EXPECT_FALSE(sink.HasPrefix("param SampleRate="));
  EXPECT_FALSE(sink.HasPrefix("param OutboundSampleRate="));
}

TEST(WsConnectParamsTest, DirectHostWithoutAHostIsSwitchedOffAndSetsNeitherHostNorUrl) {
  RecordingSink sink;
  convsdk::ApplyConnectParams(MakeConfig(3, R"("enable_direct_host":true)"), Settings(), &sink);
  const int on = sink.IndexOf("param DirectHost=true");
  const int off = sink.IndexOf("param DirectHost=false");
  // This has to stop the test: with `on` at -1, the next check would pass for any `off` from 0 up,
  // even though direct host was never switched on.
  ASSERT_GE(on, 0);
  // Order matters here. `true` is written first and `false` after it, so a receiver that keeps the
  // last value of a key ends with direct host off.
  EXPECT_GT(off, on);
  EXPECT_FALSE(sink.HasPrefix("param Host="));
  EXPECT_FALSE(sink.HasPrefix("param Url="));
}

TEST(WsConnectParamsTest, DirectHostWithAHostSetsTheHostInsteadOfTheUrl) {
  RecordingSink sink;
  convsdk::ApplyConnectParams(MakeConfig(3, R"("enable_direct_host":true,"host":"10.1.2.3")"),
                              Settings(), &sink);
  EXPECT_TRUE(sink.Has("param DirectHost=true"));
  EXPECT_TRUE(sink.Has("param Host=10.1.2.3"));
  EXPECT_FALSE(sink.Has("param DirectHost=false"));
  EXPECT_FALSE(sink.HasPrefix("param Url="));
}

// A host's direct host and ids of megabytes are quoted cut in the info lines (the host's log
// callback gets each line whole); the parameters set carry them whole.
TEST(WsConnectParamsTest, LongHostTextsAreCutInLogLinesButSetWhole) {
  // `2u << 20` is 2 * 1048576 = 2097152 bytes, the count that the cut log lines are expected to
  // quote further down.
  const std::string big(2u << 20, 'x');
  const QspConfig config = MakeConfig(
      3, R"("enable_direct_host":true,"host":")" + big + R"(","dialog_id":")" + big +
             R"(","task_id":")" + big + R"(")");
  testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
  // Created after the configuration has been built, so that the count below concerns the lines
  // logged by `ApplyConnectParams`.
  testing_support::ConvLogCollector logs;
  RecordingSink sink;
  convsdk::ApplyConnectParams(config, Settings(), &sink);
  for (const char* key : {"Host", "DialogId", "TaskId"}) {
    EXPECT_TRUE(sink.Has(std::string("param ") + key + "=" + big)) << key;
  }
  // Three cuts, one for each long value: host, dialog id and task id. The marker quotes the full
  // length, not the length that was kept.
  EXPECT_EQ(3, logs.Count('I', "\xE2\x80\xA6(2097152 bytes)"));
  // The limit is 1280 bytes across the info, warning and error lines, so a single uncut value of
  // 2097152 bytes in any of them fails the test.
  EXPECT_LE(logs.Longest("IWE"), 1024u + 256u);
}

TEST(WsConnectParamsTest, AudioFormatsIdsAndSwitchesAreCopiedWhenSet) {
  RecordingSink sink;
  convsdk::ApplyConnectParams(
      MakeConfig(1, R"("format":"opu","sample_rate":16000,"out_format":"pcm",)"
                    R"("out_sample_rate":24000,"device_id":"dev-1","session_id":"sess-1",)"
                    R"("dialog_id":"dlg-1","user_agent":"ua/1","role_code":"voice-a",)"
                    R"("voice_detection_enabled":false)"),
      Settings(), &sink);
  // Numbers arrive as decimal text and the switch as a word. `VoiceDetectionEnabled=false` must be
  // present, so a switch set to false is not treated as one that was left out. `Type=AudioOnly`
  // has no member in the JSON above and so must come from a default.
  for (const char* write :
       {"param Format=opu", "param SampleRate=16000", "param OutboundFormat=pcm",
        "param OutboundSampleRate=24000", "param DeviceId=dev-1", "param SessionId=sess-1",
        "param DialogId=dlg-1", "param UserAgent=ua/1", "param RoleCode=voice-a",
        "param VoiceDetectionEnabled=false", "param Type=AudioOnly"}) {
    EXPECT_TRUE(sink.Has(write)) << write;
  }
}

TEST(WsConnectParamsTest, CredentialsGoOutExactlyWhenTheFlavourKeptThem) {
  for (int version : {1, 2, 3}) {
    const QspConfig config = MakeConfig(version, "");
    RecordingSink sink;
    convsdk::ApplyConnectParams(config, Settings(), &sink);
    // The expected values are read from the configuration itself, because which credentials it
    // keeps depends on the version. The test thus ties each write to its getter without fixing
    // which ones are empty.
    const std::pair<const char*, std::string> fields[] = {{"Appkey", config.GetAppkey()},
                                                          {"ApiKey", config.GetApiKey()},
                                                          {"AppId", config.GetAppId()},
                                                          {"WorkspaceId", config.GetWorkspaceId()},
                                                          {"Token", config.GetToken()}};
    for (const auto& field : fields) {
      const std::string key = field.first;
      // An empty credential must produce no write at all, not a key with an empty value. The `=`
      // in the prefix stops a key from matching a longer one that begins the same way.
      EXPECT_EQ(!field.second.empty(), sink.HasPrefix("param " + key + "="))
          << "version " << version << " " << key;
      if (!field.second.empty()) {
        EXPECT_TRUE(sink.Has("param " + key + "=" + field.second));
      }
    }
  }
  // The task protocol needs these three; the configuration refuses to be made without them.
  const QspConfig task = MakeConfig(3, "");
  RecordingSink sink;
  convsdk::ApplyConnectParams(task, Settings(), &sink);
  // The loop above would also pass if the getters returned empty strings, so these literal values
  // pin down what version 3 must send.
  EXPECT_TRUE(sink.Has("param ApiKey=sk-test-key"));
  EXPECT_TRUE(sink.Has("param AppId=app"));
  EXPECT_TRUE(sink.Has("param WorkspaceId=ws"));
}

TEST(WsConnectParamsTest, ExtendParametersPassObjectsAndStringsAndTheRule) {
  QspConfig config =
      MakeConfig(3, R"("parameters":{"a":1},"Start_parameters":{"b":2},"client_info":"text",)"
                    R"("qsp_rule":{"parameters":["x"]},"qsp_params":{"mine":{"c":3},"num":5})");
  // Under `qsp_params` each member becomes an extend parameter under its own name: `mine` is an
  // object and is sent, `num` holds 5 and is dropped.
  RecordingSink sink;
  convsdk::ApplyConnectParams(config, Settings(), &sink);
  EXPECT_TRUE(sink.Has("rule {\"parameters\":[\"x\"]}"));
  EXPECT_TRUE(sink.Has("extend parameters={\"a\":1}"));
  EXPECT_TRUE(sink.Has("extend Start_parameters={\"b\":2}"));
  EXPECT_TRUE(sink.Has("extend client_info=\"text\""));
  EXPECT_TRUE(sink.Has("extend mine={\"c\":3}"));
  EXPECT_FALSE(sink.HasPrefix("extend num="));  // neither object nor string
}

// The same mapping onto each flavour's real parameter object.
class ConnectOntoParamTest : public ::testing::TestWithParam<int> {};

TEST_P(ConnectOntoParamTest, TheFlavoursParametersTakeTheMapping) {
  const int version = GetParam();
  // Declared before the sink, which is given the bare pointer, so the parameter object is
  // destroyed after it. A version other than 1, 2 or 3 would leave this null and crash at the
  // first `param->`.
  std::unique_ptr<IQspRequestParam> param;
  if (version == 1) param.reset(new DuplexRequestParam());
  if (version == 2) param.reset(new DuplexRequestParamV2());
  if (version == 3) param.reset(new CorvaneRequestParam(nullptr));
  convsdk::QspRequestParamSink sink(param.get());
  convsdk::ApplyConnectParams(
      MakeConfig(version, R"("format":"pcm","sample_rate":16000,"task_id":"task-9")", 3),
      Settings(3), &sink);
  EXPECT_EQ("duplex", param->GetStoredParam("Mode"));
  EXPECT_EQ("V1.4.4-02E-20261213", param->GetStoredParam("SdkVersion"));
  EXPECT_EQ("wss://svc.example/ws", param->GetStoredParam("Url"));
  EXPECT_EQ("pcm", param->GetStoredParam("Format"));
  const IQspRequestParam::ConnectSettings settings = param->GetConnectSettings();
  EXPECT_EQ(2000, settings.recv_timeout_ms);
  EXPECT_EQ(2000u, settings.ping_interval_ms);
  // Versions 1 and 2 are given the same 20000 in the settings, yet their parameter object must
  // still report 0.
  EXPECT_EQ(version == 3 ? 20000u : 0u, settings.heartbeat_interval_ms);
  if (version == 3) {
    EXPECT_EQ("task-9", param->GetStoredParam("TaskId"));
  } else {
    // Claims only that the configured id was not stored, and leaves open what a lookup of `TaskId`
    // returns for these versions.
    EXPECT_NE("task-9", param->GetStoredParam("TaskId"));
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, ConnectOntoParamTest, ::testing::Values(1, 2, 3));

// Does nothing on purpose: only its address is used, to recognise the slots that were filled.
void MarkerRelay(QspEvent*, void*) {}

TEST(WsRelayRegistrationTest, TheRelayFillsEveryOneOfTheTwentySlots) {
  QspSpeechCallback table;
  int user = 0;
  convsdk::RegisterRelay(&table, &MarkerRelay, &user);
  // Looks at the raw slots, so a slot that no event type below leads to would still be noticed.
  for (int slot = 0; slot < QspSpeechCallback::kSlotCount; ++slot) {
    EXPECT_EQ(&MarkerRelay, table.slots[slot]) << slot;
  }
  // Types 0 to 17 plus 29 and 39 make twenty. The last two break the sequence, so a type can't
  // simply serve as a slot index; this loop checks the lookup by type, and the user pointer along
  // with it.
  for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 29, 39}) {
    EXPECT_EQ(&MarkerRelay, table.HandlerOf(type)) << type;
    EXPECT_EQ(&user, table.UserDataOf(type)) << type;
  }
}

// ---- updates

convjson::Value Json(const std::string& text) {
  convjson::Value root;
  // Uses `Parse` rather than `ParseObject`, so that tests can also build values that are not
  // objects, such as `[1,2]`.
  EXPECT_TRUE(convsdk::json::Parse(text, &root)) << text;
  return root;
}

TEST(WsUpdateTest, ParameterUpdatesTouchOnlyListedNamesWithObjectValues) {
  QspConfig config = MakeConfig(3, "");
  RecordingSink sink;
  const int applied = convsdk::ApplyExtendUpdates(
      Json(R"({"parameters":{"k":1},"client_info":"str","unknown":{"z":1}})"),
      convsdk::ExtendUpdateKind::kObjectsOnly, &config, &sink, nullptr);
  // The return value counts the members that were applied. Here `parameters` passes, `client_info`
  // is held back by its string value and `unknown` by its name, which leaves 1.
  EXPECT_EQ(1, applied);
  // Comparing the entire list, instead of looking for one entry, also rules out extra writes.
  EXPECT_EQ(std::vector<std::string>{"extend parameters={\"k\":1}"}, sink.writes);
  EXPECT_EQ(Json(R"({"k":1})"), config.GetExtendParams("parameters"));
  EXPECT_TRUE(config.GetExtendParams("client_info").isNull());
  EXPECT_TRUE(config.GetExtendParams("unknown").isNull());
}

TEST(WsUpdateTest, InformationUpdatesTakeAnyNonNullValueOfAListedName) {
  QspConfig config = MakeConfig(3, "");
  RecordingSink sink;
  const int applied = convsdk::ApplyExtendUpdates(
      Json(R"({"client_info":"str","images":[1,2],"context":null,"attributes":{"a":1}})"),
      convsdk::ExtendUpdateKind::kAnyNonNull, &config, &sink, nullptr);
  // Two of four: the string and the array are accepted, `context` is null, and `attributes` has a
  // usable value but is not a listed name.
  EXPECT_EQ(2, applied);
  EXPECT_TRUE(sink.Has("extend client_info=\"str\""));
  EXPECT_TRUE(sink.Has("extend images=[1,2]"));
  EXPECT_FALSE(sink.HasPrefix("extend context="));
  EXPECT_FALSE(sink.HasPrefix("extend attributes="));
}

TEST(WsUpdateTest, UpdatesWithoutARequestStillChangeTheConfiguration) {
  QspConfig config = MakeConfig(3, "");
  // With no sink the update still counts as applied and is kept in the configuration, where the
  // next line reads it back.
  EXPECT_EQ(1, convsdk::ApplyExtendUpdates(Json(R"({"biz_params":{"x":true}})"),
                                           convsdk::ExtendUpdateKind::kObjectsOnly, &config,
                                           nullptr, nullptr));
  EXPECT_EQ(Json(R"({"x":true})"), config.GetExtendParams("biz_params"));
  // Not an object at all: nothing.
  EXPECT_EQ(0, convsdk::ApplyExtendUpdates(Json("[1,2]"), convsdk::ExtendUpdateKind::kAnyNonNull,
                                           &config, nullptr, nullptr));
}

TEST(WsUpdateTest, CustomParametersRegisterNamesButApplyOnlyObjects) {
  QspConfig config = MakeConfig(3, "");
  RecordingSink sink;
  convsdk::ApplyCustomParameters(
      Json(R"({"qsp_rule":{"parameters":["mine"]},"qsp_params":{"mine":{"v":1},"plain":"s"}})"),
      &config, &sink, nullptr);
  EXPECT_TRUE(sink.Has("rule {\"parameters\":[\"mine\"]}"));
  EXPECT_TRUE(sink.Has("extend mine={\"v\":1}"));
  // `plain` is a string, so it is not sent, yet its name is registered below all the same.
  // Registering a name and applying its value are separate steps.
  EXPECT_FALSE(sink.HasPrefix("extend plain="));
  const std::vector<std::string> names = config.GetAllExtendParamsName();
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "mine"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "plain"));
  EXPECT_EQ(Json(R"({"parameters":["mine"]})"), config.GetCustomParamsRule());
  // A rule that is not an object and params that are not an object change nothing.
  RecordingSink second;
  convsdk::ApplyCustomParameters(Json(R"({"qsp_rule":"x","qsp_params":[1]})"), &config, &second,
                                 nullptr);
  EXPECT_TRUE(second.writes.empty());
}

// ---- the two structured commands

struct RespondCase {
  const char* json;
  bool ok;
  std::vector<std::string> writes;  // after ApplyRespondRequest, without the whole text
};

// An empty input would print as nothing and leave the failing case unnamed. `json` must not be
// null, since its first character is read.
void PrintTo(const RespondCase& c, std::ostream* os) { *os << (*c.json ? c.json : "(empty)"); }

class RespondRequestTest : public ::testing::TestWithParam<RespondCase> {};

TEST_P(RespondRequestTest, MembersBecomeParametersOnlyWhenUsable) {
  const RespondCase& c = GetParam();
  convsdk::RespondRequest request;
  ASSERT_EQ(c.ok, convsdk::ParseRespondRequest(c.json, &request));
  // A failed parse leaves nothing to apply, so the `writes` of such a case are not looked at.
  if (!c.ok) return;
  RecordingSink sink;
  convsdk::ApplyRespondRequest(request, &sink);
  std::vector<std::string> expected = c.writes;
  // The complete input goes out last, character for character. In the `prompt` case it keeps
  // `"b":1` ahead of `"a":2`, whereas `ExtraInfo` is written anew with `a` first.
  expected.push_back(std::string("param RequestToRespondParams=") + c.json);
  EXPECT_EQ(expected, sink.writes);
}

// Unusable members are dropped without failing the parse: the empty `text` gives no `RespondText`,
// and the case with a null type, a numeric text and a string `extra_info` is still ok but sends
// only the whole input. Just the text that is not JSON and the empty text are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RespondRequestTest,
    ::testing::Values(
        RespondCase{R"({"type":"transcript","text":""})", true, {"param RespondType=transcript"}},
        RespondCase{R"({"type":"prompt","text":"hi","extra_info":{"b":1,"a":2}})",
                    true,
                    {"param RespondType=prompt", "param RespondText=hi",
                     "param ExtraInfo={\"a\":2,\"b\":1}"}},
        RespondCase{R"({"type":null,"text":5,"extra_info":"not an object"})", true, {}},
        RespondCase{"not json", false, {}}, RespondCase{"", false, {}}));

// The three numbers count only when `ok` is true; the zeros in the refused cases are fillers that
// no check reads.
struct AvatarCase {
  const char* json;
  bool ok;
  int64_t seq;
  int64_t from;
  int64_t to;
};

void PrintTo(const AvatarCase& c, std::ostream* os) { *os << c.json; }

class AvatarStateTest : public ::testing::TestWithParam<AvatarCase> {};

TEST_P(AvatarStateTest, ValuesComeFromOnePlaceAllOfOneType) {
  const AvatarCase& c = GetParam();
  convsdk::AvatarState state;
  // Stops the test on a wrong verdict, so the values below are compared only after a parse that
  // was expected to succeed and did.
  ASSERT_EQ(c.ok, convsdk::ParseAvatarState(c.json, &state)) << c.json;
  if (!c.ok) return;
  EXPECT_EQ(c.seq, state.seq_id);
  EXPECT_EQ(c.from, state.from_state);
  EXPECT_EQ(c.to, state.to_state);
}

// Integers and decimal strings are both accepted, but not mixed: `"7"` beside 1 and 2 is refused,
// as are `"7x"` and 1.5. The payload counts only under the header name `AvatarStateChanged`. Where
// the top level has 7, null and 2, the whole set is taken from the payload, giving 8, 3 and 4, and
// the 7 is not carried over.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvatarStateTest,
    ::testing::Values(
        AvatarCase{R"({"seq_id":7,"from_state":1,"to_state":2})", true, 7, 1, 2},
        AvatarCase{R"({"seq_id":"7","from_state":"1","to_state":"-2"})", true, 7, 1, -2},
        AvatarCase{R"({"header":{"name":"AvatarStateChanged"},)"
                   R"("payload":{"seq_id":"7","from_state":"1","to_state":"2"}})",
                   true, 7, 1, 2},
        AvatarCase{R"({"seq_id":"7","from_state":1,"to_state":2})", false, 0, 0, 0},
        AvatarCase{R"({"seq_id":"7x","from_state":"1","to_state":"2"})", false, 0, 0, 0},
        AvatarCase{R"({"seq_id":1.5,"from_state":1,"to_state":2})", false, 0, 0, 0},
        AvatarCase{R"({"header":{"name":"Other"},)"
                   R"("payload":{"seq_id":7,"from_state":1,"to_state":2}})",
                   false, 0, 0, 0},
        AvatarCase{R"({"seq_id":7,"from_state":null,"to_state":2,)"
                   R"("header":{"name":"AvatarStateChanged"},)"
                   R"("payload":{"seq_id":8,"from_state":3,"to_state":4}})",
                   true, 8, 3, 4},
        AvatarCase{R"({"header":{"name":"AvatarStateChanged"},"payload":{"seq_id":7}})", false, 0,
                   0, 0},
        AvatarCase{"not json", false, 0, 0, 0}, AvatarCase{"[7,1,2]", false, 0, 0, 0}));

struct TimeoutCase {
  int what;
  int timeout_ms;
  const char* name;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class CallTableTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(CallTableTest, EachCallHasItsWaitAndItsName) {
  const TimeoutCase& c = GetParam();
  EXPECT_EQ(c.timeout_ms, convsdk::WsCallTimeoutMs(c.what));
  EXPECT_STREQ(c.name, convsdk::WsCallName(c.what));
}

// Connect, start and listening started wait longest at 14000 ms, and stop is shortest at 3000. The
// last row shows the fallback: 13 is named `unknown` and still gets a wait of 4000 ms, not zero.
INSTANTIATE_TEST_SUITE_P(Calls, CallTableTest,
                         ::testing::Values(TimeoutCase{0, 14000, "connect"},
                                           TimeoutCase{1, 4000, "release"},
                                           TimeoutCase{2, 14000, "start"},
                                           TimeoutCase{3, 3000, "stop"},
                                           TimeoutCase{5, 4000, "send human speech"},
                                           TimeoutCase{6, 4000, "stop human speech"},
                                           TimeoutCase{7, 4000, "cancel human speech"},
                                           TimeoutCase{8, 4000, "send human request to speak"},
                                           TimeoutCase{9, 14000, "send human listening started"},
                                           TimeoutCase{10, 4000, "send human listening ended"},
                                           TimeoutCase{11, 4000, "send avatar state changed"},
                                           TimeoutCase{12, 4000, "request to respond"},
                                           TimeoutCase{13, 4000, "unknown"}));

}  // namespace
