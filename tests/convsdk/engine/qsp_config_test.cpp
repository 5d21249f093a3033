/*
 * Feeds JSON texts to QspConfig and reads the result back through its getters. A parse adds to
 * what is stored, so several tests parse twice into one object to see which values stay, change or
 * fall back. Which keys are required and read depends on the protocol flavour and on the chain.
 * Next to the typed fields the class keeps extend parameters, JSON values collected by name, and
 * some setters write into both. The last tests change a configuration while another thread reads
 * or copies it.
 */
#include "convsdk/engine/qsp_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/conv_log_collector.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;

// The members that flavour 3 requires, without braces, so that V3 can append more.
const char kV3Keys[] =
    R"("url":"wss://svc.example/ws","apikey":"sk-test-key","app_id":"app","workspace_id":"ws")";

// Most tests need only the text, so mode and chain default to a duplex session over a websocket.
int Update(QspConfig* config, const std::string& json, ConvMode mode = kModeMixDuplex,
           ConvChainMode chain = kChainModeWebsocket) {
  return config->UpdateQspConfig(nullptr, json.c_str(), mode, false, chain);
}

// Appends extra after the fixed members: V3("\"a\":1") ends in ,"a":1}. A key that is already
// among them then occurs twice, which one test uses to replace the URL.
std::string V3(const std::string& extra = "") {
  return std::string("{") + kV3Keys + (extra.empty() ? "" : "," + extra) + "}";
}

// Pins the starting values that later tests rely on when a key is missing or has the wrong type.
TEST(QspConfigTest, Defaults) {
  QspConfig config;
  EXPECT_EQ(config.GetWsProtocolVer(), 3);
  EXPECT_EQ(config.GetRtcProtocolVer(), 2);
  EXPECT_EQ(config.GetFormat(), "pcm");
  EXPECT_EQ(config.GetType(), "AudioOnly");
  EXPECT_EQ(config.GetSampleRate(), 0);
  EXPECT_EQ(config.GetOutSampleRate(), 0);
  EXPECT_EQ(config.GetOutFormat(), "");
  EXPECT_TRUE(config.GetEnableVoiceDetection());
  EXPECT_TRUE(config.GetEnableServerVadStart());
  EXPECT_FALSE(config.GetEnableContinuousBidirectionalData());
  // The getters ending in Setting tell whether a switch was given explicitly, which a default
  // value alone cannot show.
  EXPECT_FALSE(config.GetEnableForceVoiceDetectionSetting());
  EXPECT_FALSE(config.GetEnableServerVadStartSetting());
  const std::vector<std::string> names = {
      "dialog_attributes", "advanced_attributes", "client_info", "extra_info", "context",
      "parameters",        "biz_params",          "upstream",    "downstream", "images"};
  EXPECT_EQ(config.GetAllExtendParamsName(), names);
  EXPECT_TRUE(config.GetCustomParamsRule().isNull());
  EXPECT_TRUE(config.GetExtendParams("upstream").isNull());
}

// Unusable text is logged and answered with 0, not with an error. "[]" and "123" are valid JSON
// but no objects, so they count as wrong format too.
TEST(QspConfigTest, NoTextOrNoJsonChangesNothing) {
  for (const char* text : {"", "not json", "[]", "123", "{\"url\":"}) {
    // A new object per text, so the empty URL shows that this very text stored nothing.
    QspConfig config;
    ConvLogCollector logs;
    EXPECT_EQ(Update(&config, text), 0) << text;
    EXPECT_EQ(config.GetUrl(), "");
    EXPECT_TRUE(logs.Contains("wrong json format")) << text;
  }
  QspConfig config;
  EXPECT_EQ(config.UpdateQspConfig(nullptr, nullptr, kModeMixDuplex, false, kChainModeWebsocket),
            0);
}

// Without an integer ws_version, a URL containing "quillnet" sets the version back to 3, while
// other URLs keep the stored one. A given integer is taken for either kind of URL.
TEST(QspConfigTest, UrlRuleAgainstWsVersion) {
  struct Case {
    const char* json;
    int flavour;
  };
  const Case cases[] = {
      {R"({"url":"wss://a.quillnet.example/ws","ws_version":1,"token":"t"})", 1},
      {R"({"url":"wss://a.quillnet.example/ws","ws_version":2,"token":"t","appkey":"k"})", 2},
      {R"({"url":"wss://a.quillnet.example/ws","ws_version":"1","apikey":"k","app_id":"a","workspace_id":"w"})",
       3},
      {R"({"url":"wss://other.example/ws","ws_version":1,"token":"t"})", 1},
      {R"({"url":"wss://other.example/ws","apikey":"k","app_id":"a","workspace_id":"w"})", 3},
  };
  for (const Case& c : cases) {
    QspConfig config;
    EXPECT_EQ(Update(&config, c.json), 0) << c.json;
    EXPECT_EQ(config.GetWsProtocolVer(), c.flavour) << c.json;
  }
  // The rule is case-sensitive and re-applied on every parse.
  QspConfig config;
  ASSERT_EQ(Update(&config, R"({"url":"wss://x/ws","ws_version":1,"token":"t"})"), 0);
  // The capitals keep this URL from matching, so version 1 from the parse before stays.
  ASSERT_EQ(Update(&config, R"({"url":"wss://QuillNet/ws","token":"t"})"), 0);
  EXPECT_EQ(config.GetWsProtocolVer(), 1);
  // The text now holds two url members. The later one has to win, since svc.example would not
  // reset the version.
  ASSERT_EQ(Update(&config, V3("\"url\":\"wss://quillnet/ws\"")), 0);
  EXPECT_EQ(config.GetWsProtocolVer(), 3);
}

// Flavour 3 needs apikey, app_id and workspace_id, flavour 1 a token, flavour 2 a token and an
// appkey. A missing, empty or mistyped URL fails in the same way, with 54.
TEST(QspConfigTest, RequiredKeys) {
  struct Case {
    const char* label;
    const char* json;
    // A negative value is no result code: it marks the row to be parsed for the RTC chain, where 0
    // is expected.
    int result;
  };
  const Case cases[] = {
      {"no url", R"({"apikey":"k","app_id":"a","workspace_id":"w"})", 54},
      {"empty url", R"({"url":"","apikey":"k","app_id":"a","workspace_id":"w"})", 54},
      {"url not text", R"({"url":5,"apikey":"k","app_id":"a","workspace_id":"w"})", 54},
      {"v3 no apikey", R"({"url":"wss://x","app_id":"a","workspace_id":"w"})", 54},
      {"v3 empty apikey", R"({"url":"wss://x","apikey":"","app_id":"a","workspace_id":"w"})", 54},
      {"v3 no app_id", R"({"url":"wss://x","apikey":"k","workspace_id":"w"})", 54},
      {"v3 no workspace_id", R"({"url":"wss://x","apikey":"k","app_id":"a"})", 54},
      {"v3 complete", R"({"url":"wss://x","apikey":"k","app_id":"a","workspace_id":"w"})", 0},
      {"v1 no token", R"({"url":"wss://x","ws_version":1})", 54},
      {"v1 empty token", R"({"url":"wss://x","ws_version":1,"token":""})", 54},
      {"v1 token", R"({"url":"wss://x","ws_version":1,"token":"t"})", 0},
      {"v2 no appkey", R"({"url":"wss://x","ws_version":2,"token":"t"})", 54},
      {"v2 no token", R"({"url":"wss://x","ws_version":2,"appkey":"k"})", 54},
      {"v2 app_key spelling", R"({"url":"wss://x","ws_version":2,"app_key":"k","token":"t"})", 0},
      {"other flavour needs nothing", R"({"url":"wss://x","ws_version":9})", 0},
      {"rtc needs no credentials", R"({"url":"wss://x","ws_version":1})", -1},
  };
  for (const Case& c : cases) {
    QspConfig config;
    if (c.result < 0) {
      EXPECT_EQ(Update(&config, c.json, kModeMixDuplex, kChainModeRTC), 0) << c.label;
    } else {
      EXPECT_EQ(Update(&config, c.json), c.result) << c.label;
    }
  }
}

// The requirement is on the stored state, not on the text: the second parse names neither URL nor
// token and still succeeds. The log lines report the missing keys all the same.
TEST(QspConfigTest, CredentialsSetEarlierSatisfyLaterParses) {
  QspConfig config;
  ASSERT_EQ(Update(&config, R"({"url":"wss://x","ws_version":1,"token":"t1"})"), 0);
  ConvLogCollector logs;
  EXPECT_EQ(Update(&config, R"({"ws_version":1})"), 0);
  EXPECT_EQ(config.GetUrl(), "wss://x");
  EXPECT_EQ(config.GetToken(), "t1");
  EXPECT_TRUE(logs.Contains("no url setting !!!"));
  EXPECT_TRUE(logs.Contains("no token setting !!!"));
}

// Keys that are read whatever the flavour, followed by the same kind of keys with wrong types.
TEST(QspConfigTest, GeneralKeys) {
  QspConfig config;
  ASSERT_EQ(
      Update(&config, V3(R"("enable_direct_host":true,"host":"10.0.0.1","type":"AudioAndVideo",)"
                         R"("device_id":"dev","user_agent":"ua","voice_detection_enabled":false,)"
                         R"("dialog_id":"dlg","task_id":"tsk","rtc_version":3)")),
      0);
  EXPECT_TRUE(config.GetEnableDirectHost());
  EXPECT_EQ(config.GetHost(), "10.0.0.1");
  EXPECT_EQ(config.GetType(), "AudioAndVideo");
  EXPECT_EQ(config.GetDeviceId(), "dev");
  EXPECT_EQ(config.GetUserAgent(), "ua");
  EXPECT_FALSE(config.GetEnableVoiceDetection());
  // Three getters share one switch: the value in force, whether it was given, and the value that
  // was given.
  EXPECT_TRUE(config.GetEnableForceVoiceDetectionSetting());
  EXPECT_FALSE(config.GetVoiceDetectionSetting());
  EXPECT_EQ(config.GetDialogId(), "dlg");
  EXPECT_EQ(config.GetTaskId(), "tsk");
  EXPECT_EQ(config.GetRtcProtocolVer(), 3);
  EXPECT_EQ(config.GetApiKey(), "sk-test-key");
  EXPECT_EQ(config.GetAppId(), "app");
  EXPECT_EQ(config.GetWorkspaceId(), "ws");

  // Mistyped keys count as absent.
  QspConfig typed;
  ASSERT_EQ(
      Update(&typed, V3(R"("enable_direct_host":"true","host":1,"voice_detection_enabled":"no",)"
                        R"("ws_version":"2","rtc_version":1.5)")),
      0);
  EXPECT_FALSE(typed.GetEnableDirectHost());
  EXPECT_EQ(typed.GetHost(), "");
  EXPECT_TRUE(typed.GetEnableVoiceDetection());
  EXPECT_FALSE(typed.GetEnableForceVoiceDetectionSetting());
  // "2" is text and 1.5 is no integer, so neither replaces the defaults 3 and 2.
  EXPECT_EQ(typed.GetWsProtocolVer(), 3);
  EXPECT_EQ(typed.GetRtcProtocolVer(), 2);
}

// Flavour 1 takes the audio settings from top-level keys. The output format and rate have two
// spellings, and outbound_ wins over out_ when both are present.
TEST(QspConfigTest, Flavour1Keys) {
  QspConfig config;
  ASSERT_EQ(Update(&config, R"({"url":"wss://x","ws_version":1,"token":"tok","session_id":"s",)"
                            R"("format":"opu","sample_rate":16000,"role_code":"voice1",)"
                            R"("out_format":"pcm","outbound_format":"opus",)"
                            R"("out_sample_rate":8000,"outbound_sample_rate":24000})"),
            0);
  EXPECT_EQ(config.GetToken(), "tok");
  EXPECT_EQ(config.GetSessionId(), "s");
  EXPECT_EQ(config.GetFormat(), "opu");
  EXPECT_EQ(config.GetSampleRate(), 16000);
  EXPECT_EQ(config.GetRoleCode(), "voice1");
  EXPECT_EQ(config.GetOutFormat(), "opus");  // the later key wins
  // Same precedence as for the format: 24000 from outbound_sample_rate replaces 8000.
  EXPECT_EQ(config.GetOutSampleRate(), 24000);

  QspConfig defaults;
  ConvLogCollector logs;
  ASSERT_EQ(Update(&defaults, R"({"url":"wss://x","ws_version":1,"token":"tok","format":""})"), 0);
  // An empty format counts as absent and leaves the default in place.
  EXPECT_EQ(defaults.GetFormat(), "pcm");
  // The parse gives neither an output format nor an output rate, and the message is expected
  // twice.
  EXPECT_EQ(logs.Count("no outbound format setting, use default by server."), 2);
}

// Flavour 2 takes voice, formats and rate from the dialog_attributes object, which is also kept
// whole as an extend parameter, unknown members included.
TEST(QspConfigTest, Flavour2DialogAttributes) {
  QspConfig config;
  ASSERT_EQ(
      Update(&config, R"({"url":"wss://x","ws_version":2,"appkey":"a1","app_key":"a2",)"
                      R"("token":"t","dialog_attributes":{"voice":"v","inbound_format":"opu2",)"
                      R"("outbound_format":"opus","outbound_sample_rate":24000,)"
                      R"("voice_detection_enabled":false,"extra":1}})"),
      0);
  // When both spellings are given, app_key replaces appkey.
  EXPECT_EQ(config.GetAppkey(), "a2");
  EXPECT_EQ(config.GetRoleCode(), "v");
  EXPECT_EQ(config.GetFormat(), "opu2");
  EXPECT_EQ(config.GetOutFormat(), "opus");
  EXPECT_EQ(config.GetOutSampleRate(), 24000);
  EXPECT_FALSE(config.GetEnableVoiceDetection());
  EXPECT_TRUE(config.GetEnableForceVoiceDetectionSetting());
  const convjson::Value attrs = config.GetExtendParams("dialog_attributes");
  ASSERT_TRUE(attrs.isObject());
  EXPECT_EQ(attrs["inbound_format"].asString(), "opu2");
  EXPECT_EQ(attrs["extra"].asInt(), 1);

  // Missing members are written back from the stored values.
  QspConfig sparse;
  ASSERT_EQ(Update(&sparse, R"({"url":"wss://x","ws_version":2,"appkey":"a","token":"t",)"
                            R"("voice_detection_enabled":false,"dialog_attributes":{}})"),
            0);
  const convjson::Value filled = sparse.GetExtendParams("dialog_attributes");
  EXPECT_EQ(filled["inbound_format"].asString(), "pcm");
  // The output format is still empty and the output rate still 0, so nothing is written back for
  // them and the members stay out of the object.
  EXPECT_FALSE(filled.isMember("outbound_format"));
  EXPECT_FALSE(filled.isMember("outbound_sample_rate"));
  // The attributes object lacks the switch: the top-level one no longer counts as given.
  EXPECT_FALSE(sparse.GetEnableForceVoiceDetectionSetting());
}

// A missing upstream mode is filled in from the engine mode, while a mode given in the text is
// kept, even if the engine runs in another one.
TEST(QspConfigTest, Flavour3UpstreamModeByEngineMode) {
  struct Case {
    ConvMode mode;
    const char* upstream;
    const char* expected_mode;  // nullptr: no member
  };
  // The last row casts 9, which is no known engine mode: the member is left out instead of
  // guessed.
  const Case cases[] = {
      {kModePushToTalk, R"({"type":"AudioOnly"})", "push2talk"},
      {kModeMixKwsDuplex, R"({})", "duplex"},
      {kModeTapToTalk, R"({})", "tap2talk"},
      {kModeMixDuplex, R"({})", "duplex"},
      {kModePushToTalk, R"({"mode":"tap2talk"})", "tap2talk"},
      {static_cast<ConvMode>(9), R"({})", nullptr},
  };
  for (const Case& c : cases) {
    QspConfig config;
    ASSERT_EQ(Update(&config, V3(std::string("\"upstream\":") + c.upstream), c.mode), 0);
    const convjson::Value up = config.GetExtendParams("upstream");
    ASSERT_TRUE(up.isObject()) << c.upstream;
    // Absence is checked with isMember, because reading a missing member as text would give an
    // empty string and hide the difference.
    if (c.expected_mode == nullptr) {
      EXPECT_FALSE(up.isMember("mode"));
    } else {
      EXPECT_EQ(up["mode"].asString(), c.expected_mode) << c.upstream;
    }
  }
}

// Flavour 3 reads the audio settings from the upstream and downstream objects.
TEST(QspConfigTest, Flavour3UpstreamAndDownstreamValues) {
  QspConfig config;
  ASSERT_EQ(Update(&config, V3(R"("upstream":{"type":"AudioAndVideo","audio_format":"opu",)"
                               R"("sample_rate":16000,"enable_server_vad_start":false},)"
                               R"("downstream":{"audio_format":"PCM","sample_rate":24000})")),
            0);
  EXPECT_EQ(config.GetType(), "AudioAndVideo");
  EXPECT_EQ(config.GetFormat(), "opu");
  EXPECT_EQ(config.GetSampleRate(), 16000);
  EXPECT_FALSE(config.GetEnableServerVadStart());
  EXPECT_TRUE(config.GetEnableServerVadStartSetting());
  EXPECT_FALSE(config.GetServerVadStartSetting());
  // The getter returns the format as it was written, while the stored downstream object carries it
  // in lower case.
  EXPECT_EQ(config.GetOutFormat(), "PCM");
  EXPECT_EQ(config.GetOutSampleRate(), 24000);
  EXPECT_EQ(config.GetExtendParams("downstream")["audio_format"].asString(), "pcm");
  EXPECT_EQ(config.GetExtendParams("downstream")["sample_rate"].asInt(), 24000);

  // With continuous bidirectional data already on, "opus" becomes "raw-opus".
  QspConfig bidi;
  // Has to be set before the parse, because the format is rewritten while the upstream object is
  // read.
  bidi.SetEnableContinuousBidirectionalData(true);
  ASSERT_EQ(Update(&bidi, V3(R"("upstream":{"audio_format":"opus"})")), 0);
  EXPECT_EQ(bidi.GetFormat(), "raw-opus");
  // A mistyped format keeps the stored one; a mistyped server switch is not given.
  QspConfig typed;
  ASSERT_EQ(
      Update(&typed, V3(R"("upstream":{"audio_format":5,"enable_server_vad_start":"false"})")), 0);
  EXPECT_EQ(typed.GetFormat(), "pcm");
  EXPECT_FALSE(typed.GetEnableServerVadStartSetting());
  EXPECT_TRUE(typed.GetEnableServerVadStart());
}

// For RTC the credentials and audio formats in the text are not taken into the typed fields. The
// objects are still collected, but unchanged: no mode is added to upstream and "PCM" keeps its
// capitals.
TEST(QspConfigTest, RtcChainReadsOnlyGeneralKeysAndExtendParams) {
  QspConfig config;
  ASSERT_EQ(Update(&config,
                   V3(R"("upstream":{"audio_format":"opus"},"downstream":{"audio_format":"PCM"})"),
                   kModeMixDuplex, kChainModeRTC),
            0);
  EXPECT_EQ(config.GetApiKey(), "");
  EXPECT_EQ(config.GetAppId(), "");
  EXPECT_EQ(config.GetFormat(), "pcm");
  EXPECT_EQ(config.GetExtendParams("upstream")["audio_format"].asString(), "opus");
  EXPECT_FALSE(config.GetExtendParams("upstream").isMember("mode"));
  EXPECT_EQ(config.GetExtendParams("downstream")["audio_format"].asString(), "PCM");
}

// A member is collected when its name is a known name, or holds one after a non-empty prefix and
// an underscore, and its value is an object or text. "x_parameters_more" passes, "_parameters" and
// "xparameters" do not.
TEST(QspConfigTest, ExtendParameterNameRule) {
  struct Case {
    const char* member;
    const char* value;
    bool collected;
  };
  // a_images and n_context fit the name rule and fail on their values, an array and a number;
  // biz_params is a known name whose value is null.
  const Case cases[] = {
      {"parameters", R"({"a":1})", true},
      {"Start_parameters", R"({"a":2})", true},
      {"x_parameters_more", R"("t")", true},
      {"client_info", R"("text")", true},
      {"_parameters", R"({})", false},
      {"xparameters", R"({})", false},
      {"parametersX", R"({})", false},
      {"a_images", R"([1])", false},
      {"n_context", "5", false},
      {"biz_params", "null", false},
      {"unrelated", R"({})", false},
  };
  std::string members;
  for (const Case& c : cases) {
    // Puts a comma before each member; substr(1) below drops the first one, because V3 adds its
    // own.
    members += std::string(",\"") + c.member + "\":" + c.value;
  }
  QspConfig config;
  ASSERT_EQ(Update(&config, V3(members.substr(1))), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(!config.GetExtendParams(c.member).isNull(), c.collected) << c.member;
  }
  // The names come back in byte order, in which the capital S sorts before the small letters.
  const std::vector<std::string> expected = {"Start_parameters", "parameters", "x_parameters_more"};
  EXPECT_EQ(config.GetExtendParamsName("parameters"), expected);
  EXPECT_TRUE(config.GetExtendParamsName("").empty());

  // Tests the name rule alone, without a value that could cause the rejection.
  const std::pair<const char*, bool> rule[] = {{"parameters", true},   {"ab_parameters", true},
                                               {"a_parameters", true}, {"_parameters", false},
                                               {"parametersX", false}, {"Xparameters", false},
                                               {"parameter", false}};
  for (const auto& r : rule) {
    EXPECT_EQ(QspConfig::MatchesExtendName(r.first, "parameters"), r.second) << r.first;
  }
}

// Members of qsp_params become extend parameters of their own, and their names join the list of
// known names. qsp_rule is kept apart as the custom rule.
TEST(QspConfigTest, QspParamsAndRule) {
  QspConfig config;
  ASSERT_EQ(Update(&config, V3(R"("qsp_params":{"model":"m-1","count":3,"": 1},)"
                               R"("qsp_rule":{"merge":"deep"})")),
            0);
  EXPECT_EQ(config.GetExtendParams("model").asString(), "m-1");
  EXPECT_EQ(config.GetExtendParams("count").asInt(), 3);
  const std::vector<std::string> names = config.GetAllExtendParamsName();
  // Ten built-in names plus count and model; the member with the empty key is skipped.
  ASSERT_EQ(names.size(), 12u);
  // The new names follow the built-in ones in alphabetical order, although the text gives model
  // first.
  EXPECT_EQ(names[10], "count");
  EXPECT_EQ(names[11], "model");
  EXPECT_EQ(config.GetExtendParamsName("model"), std::vector<std::string>{"model"});
  EXPECT_EQ(config.GetExtendParamsName("count"), std::vector<std::string>{"count"});
  EXPECT_EQ(config.GetCustomParamsRule()["merge"].asString(), "deep");

  // Names only grow, and a later parse also collects their prefixed variants.
  ASSERT_EQ(Update(&config, V3(R"("Start_model":"m-2","qsp_params":{"model":"m-3"})")), 0);
  // Start_model is collected as a variant of model but does not become a known name itself, so the
  // count stays at 12.
  EXPECT_EQ(config.GetAllExtendParamsName().size(), 12u);
  EXPECT_EQ(config.GetExtendParams("Start_model").asString(), "m-2");
  EXPECT_EQ(config.GetExtendParams("model").asString(), "m-3");
  const std::vector<std::string> both = {"Start_model", "model"};
  EXPECT_EQ(config.GetExtendParamsName("model"), both);

  // Empty and already known names are ignored, otherwise the list would grow with repeated parses.
  config.AddExtendParamsName("");
  config.AddExtendParamsName("model");
  EXPECT_EQ(config.GetAllExtendParamsName().size(), 12u);

  // A rule of another kind is ignored.
  ASSERT_EQ(Update(&config, V3(R"("qsp_rule":"text","qsp_params":[1])")), 0);
  EXPECT_EQ(config.GetCustomParamsRule()["merge"].asString(), "deep");
}

// Besides its flag, this setter mirrors the value into the upstream object, but only when the
// websocket or the RTC protocol is flavour 3.
TEST(QspConfigTest, ServerVadStartSetter) {
  QspConfig v3;
  v3.SetEnableServerVadStart(false);
  EXPECT_FALSE(v3.GetEnableServerVadStart());
  convjson::Value up = v3.GetExtendParams("upstream");
  ASSERT_TRUE(up.isObject());
  // Nothing had been parsed, so the setter made the object itself and the switch is its sole
  // member.
  EXPECT_EQ(up.size(), 1u);
  EXPECT_FALSE(up["enable_server_vad_start"].asBool());
  ASSERT_EQ(Update(&v3, V3(R"("upstream":{"mode":"duplex"})")), 0);
  v3.SetEnableServerVadStart(true);
  up = v3.GetExtendParams("upstream");
  // An existing upstream object is extended, not replaced.
  EXPECT_EQ(up["mode"].asString(), "duplex");
  EXPECT_TRUE(up["enable_server_vad_start"].asBool());

  for (const char* json : {R"({"url":"wss://x","ws_version":1,"token":"t"})",
                           R"({"url":"wss://x","ws_version":2,"token":"t","appkey":"k"})"}) {
    QspConfig other;
    ASSERT_EQ(Update(&other, json), 0);
    other.SetEnableServerVadStart(false);
    EXPECT_FALSE(other.GetEnableServerVadStart());
    // With flavours 1 and 2 the flag changes but no upstream object may appear, since it would
    // show up as an extend parameter.
    EXPECT_TRUE(other.GetExtendParams("upstream").isNull()) << json;
  }
  // RTC flavour 3 counts too.
  QspConfig rtc;
  // The websocket version is 1 here, so rtc_version 3 alone has to be what enables the mirroring.
  ASSERT_EQ(Update(&rtc, R"({"url":"wss://x","ws_version":1,"token":"t","rtc_version":3})"), 0);
  rtc.SetEnableServerVadStart(true);
  EXPECT_TRUE(rtc.GetExtendParams("upstream")["enable_server_vad_start"].asBool());

  // An upstream text cannot take the member: it stays, the flag is set.
  QspConfig text;
  // The RTC chain keeps the text as it is, which gives the setter an upstream value that is no
  // object.
  ASSERT_EQ(Update(&text, V3(R"("upstream":"raw")"), kModeMixDuplex, kChainModeRTC), 0);
  text.SetEnableServerVadStart(false);
  EXPECT_EQ(text.GetExtendParams("upstream").asString(), "raw");
  EXPECT_FALSE(text.GetEnableServerVadStart());
}

// Setters with side effects or limits beyond storing a value.
TEST(QspConfigTest, OtherSetters) {
  QspConfig config;
  config.SetFormat("opu");
  // An empty format is ignored, so a caller without a format cannot wipe the stored one.
  config.SetFormat("");
  EXPECT_EQ(config.GetFormat(), "opu");

  config.SetEnableVoiceDetection(false);
  EXPECT_FALSE(config.GetEnableVoiceDetection());
  // The voice switch is mirrored only into dialog attributes that already exist; unlike the server
  // switch above, it does not create the object.
  EXPECT_TRUE(config.GetExtendParams("dialog_attributes").isNull());
  EXPECT_TRUE(config.GetExtendParamsName("dialog_attributes").empty());
  convjson::Value attrs(convjson::objectValue);
  attrs["voice"] = "v";
  config.SetExtendParams("dialog_attributes", attrs);
  config.SetEnableVoiceDetection(true);
  EXPECT_TRUE(config.GetExtendParams("dialog_attributes")["voice_detection_enabled"].asBool());
  // Mirroring adds one member and leaves the others alone.
  EXPECT_EQ(config.GetExtendParams("dialog_attributes")["voice"].asString(), "v");

  config.SetOutFormat("opus");
  config.SetOutSampleRate(22050);
  EXPECT_EQ(config.GetOutFormat(), "opus");
  EXPECT_EQ(config.GetOutSampleRate(), 22050);

  config.SetTaskId("fixed");
  EXPECT_EQ(config.GetTaskId(), "fixed");
  // Replaces even an id that was set by hand with 32 lower-case hex digits.
  config.RefreshTaskId();
  const std::string id = config.GetTaskId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  config.RefreshTaskId();
  // Two refreshes in a row must give different ids, because an id stands for a single task.
  EXPECT_NE(config.GetTaskId(), id);

  ConvLogCollector logs;
  config.SetEnableContinuousBidirectionalData(false);
  EXPECT_TRUE(logs.Contains("Diable continuous bidirectional data!!!"));
}

// The extend parameters' log lines mask a credential and nothing else.
TEST(QspConfigTest, ExtendParameterLinesMaskCredentialsOnly) {
  QspConfig config;
  // Created before the setters run, since their log lines are what is being checked.
  ConvLogCollector logs;
  config.SetExtendParams("mode", convjson::Value("duplex"));
  config.SetExtendParams("apikey", convjson::Value("sk-extend-0123456789abcdef"));
  // The credential sits one level down here, so masking has to look inside objects and still leave
  // the voice next to it readable.
  convjson::Value nested(convjson::objectValue);
  nested["token"] = "tk-0123456789abcdef";
  nested["voice"] = "longxiaochun";
  config.SetExtendParams("parameters", nested);
  (void)config.GetExtendParams("mode");
  EXPECT_EQ(logs.Count("set extend params (mode) in QspConfig: \"duplex\""), 1) << logs.All();
  EXPECT_EQ(logs.Count("get extend params (mode): \"duplex\""), 1) << logs.All();
  EXPECT_FALSE(logs.Contains("sk-extend-0123456789abcdef")) << logs.All();
  // The first four characters stay visible, enough to tell keys apart in a log without showing the
  // whole key.
  EXPECT_TRUE(logs.Contains("set extend params (apikey) in QspConfig: \"sk-e")) << logs.All();
  EXPECT_FALSE(logs.Contains("tk-0123456789abcdef")) << logs.All();
  EXPECT_TRUE(logs.Contains("\"voice\":\"longxiaochun\"")) << logs.All();
}

// Mixes values from the parse with one from a setter, so that a member forgotten in the copy
// constructor or the assignment shows up.
TEST(QspConfigTest, CopyCarriesEverything) {
  QspConfig config;
  ASSERT_EQ(Update(&config,
                   V3(R"("upstream":{"audio_format":"opu"},"qsp_params":{"model":"m"},)"
                      R"("qsp_rule":{"r":1},"task_id":"t","downstream":{"audio_format":"opus"})")),
            0);
  config.SetOutSampleRate(24000);
  QspConfig copy(config);
  QspConfig assigned;
  assigned = config;
  // Assigns the object to itself; the checks below then prove that its contents survived.
  assigned = *&assigned;
  for (const QspConfig* c : {&copy, &assigned}) {
    EXPECT_EQ(c->GetApiKey(), "sk-test-key");
    EXPECT_EQ(c->GetFormat(), "opu");
    EXPECT_EQ(c->GetOutFormat(), "opus");
    EXPECT_EQ(c->GetOutSampleRate(), 24000);
    EXPECT_EQ(c->GetTaskId(), "t");
    EXPECT_EQ(c->GetExtendParams("model").asString(), "m");
    // Compared with the source's list, which includes the name added through qsp_params.
    EXPECT_EQ(c->GetAllExtendParamsName(), config.GetAllExtendParamsName());
    EXPECT_EQ(c->GetCustomParamsRule()["r"].asInt(), 1);
  }
}

// The getters have to return whole values while another thread writes. The test mainly serves a
// thread sanitizer, but a torn id can also fail the check in the reader.
TEST(QspConfigTest, DialogFieldsMayChangeWhileOthersRead) {
  QspConfig config;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string id = config.GetTaskId();
      const std::string format = config.GetOutFormat();
      // The permitted states are empty before the first write, "fixed", or a generated id of 32
      // characters.
      EXPECT_TRUE(id.empty() || id.size() == 32u || id == "fixed");
      (void)format;
      (void)config.GetOutSampleRate();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds generate an id and even rounds set the fixed one, so the string keeps changing
    // its length under the reader.
    if (i % 2) {
      config.RefreshTaskId();
    } else {
      config.SetTaskId("fixed");
    }
    config.SetOutFormat(i % 2 ? "opus" : "pcm");
    config.SetOutSampleRate(i);
  }
  // Stopped before config goes out of scope, as the reader holds a reference to it.
  stop.store(true);
  reader.join();
}

// The voice switch mirrors into "dialog_attributes" from the receive thread while the engine
// copies the configuration; the extend stores must be safe for that.
TEST(QspConfigTest, ExtendStoresMayChangeWhileOthersCopy) {
  QspConfig config;
  convjson::Value attributes(convjson::objectValue);
  attributes["voice_detection_enabled"] = false;
  // Stored before the reader starts, so that a copy taken at any moment contains the object; the
  // setter below would not create it.
  config.SetExtendParams("dialog_attributes", attributes);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // Copies the whole configuration while the writer is busy, so the copy has to lock the
      // source. The reads after it work on the private copy.
      QspConfig copy = config;
      const convjson::Value value = copy.GetExtendParams("dialog_attributes");
      EXPECT_TRUE(value.isObject());
      (void)copy.GetAllExtendParamsName();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    config.SetEnableVoiceDetection(i % 2 == 0);
    // Seven different names in all; later rounds repeat them and run the duplicate check under
    // load.
    config.AddExtendParamsName("name_" + std::to_string(i % 7));
    convjson::Value rule(convjson::objectValue);
    rule["r"] = i;
    config.SetCustomParamsRule(rule);
  }
  stop.store(true);
  reader.join();
  // The last round is i = 1999, which is odd, so the switch ends up false and the mirrored member
  // has to agree.
  EXPECT_FALSE(config.GetExtendParams("dialog_attributes")["voice_detection_enabled"].asBool());
}

}  // namespace
}  // namespace convsdk
