/*
 * Checks how the request settings turn into two JSON objects, one from parameters() and one from
 * inputs(). The central table pairs a filled-in Param with the expected text of both, and two
 * tests walk it: one compares the results, the other passes them to the checked writers. The
 * remaining tests cover defaults, builder callbacks, clearing and copying. An optional that is
 * unset leaves its key out, while one that is set is written even if it is empty. Pass-through
 * entries are applied over an object's own keys and stay inside that object.
 */
#include "Source/MultiModal/MultiModalRequestParam.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "convsdk/utils/json_strict.h"

namespace {

using Param = MultiModalRequestParam;
using UpStream = Param::UpStream;
using DownStream = Param::DownStream;
using ClientInfo = Param::ClientInfo;
using Device = ClientInfo::Device;
using Network = ClientInfo::Network;
using Location = ClientInfo::Location;
using BizParams = Param::BizParams;
using CustomInput = Param::CustomInput;

// BizParams has no implied empty form: callers pass a builder or name all six values, which is why
// the tests below use a builder that does nothing.
static_assert(!std::is_default_constructible_v<BizParams>);
// These three also need their arguments spelled out, so a device without a uuid is written
// Device(std::nullopt).
static_assert(!std::is_default_constructible_v<Device>);
static_assert(!std::is_default_constructible_v<Network>);
static_assert(!std::is_default_constructible_v<Location>);

// Fragments are allowed because the tests also parse bare values such as 7, null and "prompt",
// which are not objects or arrays. A bad text fails the test but still returns a value, so the
// caller carries on.
convjson::Value Json(const std::string& text) {
  convjson::Value v;
  std::string err;
  EXPECT_TRUE(convsdk::json::ParseStrict(text, convsdk::json::StrictRoot::kFragmentsAllowed, &v, &err))
      << err << " in " << text;
  return v;
}

// One case of the table. The name appears in failure messages, and both JSON texts are always
// given, so a setting that leaks into the wrong object is noticed.
struct Row {
  const char* name;
  Param param;
  const char* parameters;  // expected JSON text
  const char* inputs;
};

// Builds the cases anew on each call. Each block has its own Param, so nothing set for one row can
// reach the next.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  rows.push_back({"nothing set", Param(), "{}", "{}"});
  {
    Param p;
    // The default object already carries type and audio format, while the mode has no default and
    // its key is absent.
    p.upStream = UpStream();
    rows.push_back({"default upstream", p, R"({"upstream":{"type":"AudioOnly","audio_format":"pcm"}})", "{}"});
  }
  {
    Param p;
    // The arguments are type, mode, audio format and pass-through. An argument of nullopt selects
    // the default where there is one.
    p.upStream = UpStream(std::nullopt, std::string("duplex"), std::nullopt, std::nullopt);
    rows.push_back({"upstream mode, defaults left out", p,
                    R"({"upstream":{"type":"AudioOnly","mode":"duplex","audio_format":"pcm"}})", "{}"});
  }
  {
    Param p;
    p.upStream = UpStream(std::string("AudioAndVideo"), std::nullopt, std::string("opus"), std::nullopt);
    rows.push_back({"upstream given values", p, R"({"upstream":{"type":"AudioAndVideo","audio_format":"opus"}})",
                    "{}"});
  }
  {
    Param p;
    // An empty mode is still a set one and is written as "". The pass-through "type" wins over the
    // default "AudioOnly", and the key "downstream" stays a plain member here instead of reaching
    // the top-level object of that name.
    p.upStream = UpStream(std::nullopt, std::string(""), std::nullopt,
                          Param::PassThroughParams{{"type", convjson::Value("Replaced")},
                                                   {"downstream", convjson::Value(1)},
                                                   {"extra", Json(R"({"a":[1]})")}});
    rows.push_back({"upstream pass-through replaces own key and stays in its object", p,
                    R"({"upstream":{"type":"Replaced","mode":"","audio_format":"pcm","downstream":1,
                        "extra":{"a":[1]}}})",
                    "{}"});
  }
  {
    Param p;
    p.downStream = DownStream();
    rows.push_back({"default downstream", p,
                    R"({"downstream":{"intermediate_text":"transcript","debug":false,"type":"Audio",
                        "audio_format":"pcm"}})",
                    "{}"});
  }
  {
    Param p;
    // Presence decides what is written, not the value: a test for an empty text or for zero in the
    // writer would lose both of these.
    p.downStream = DownStream(std::string(""), 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    rows.push_back({"empty voice and zero sample rate are written", p,
                    R"({"downstream":{"voice":"","sample_rate":0,"intermediate_text":"transcript","debug":false,
                        "type":"Audio","audio_format":"pcm"}})",
                    "{}"});
  }
  {
    Param p;
    // Pass-through may even change the kind of a value: debug is set to true here, but the text
    // "x" is what gets written.
    p.downStream = DownStream(std::string("longxiaochun"), 24000, std::string("dialog"), true,
                              std::string("AudioAndText"), std::string("opus"),
                              Param::PassThroughParams{{"volume", convjson::Value(50)},
                                                       {"debug", convjson::Value("x")}});
    rows.push_back({"downstream every member", p,
                    R"({"downstream":{"voice":"longxiaochun","sample_rate":24000,"intermediate_text":"dialog",
                        "debug":"x","type":"AudioAndText","audio_format":"opus","volume":50}})",
                    "{}"});
  }
  {
    Param p;
    p.downStream = DownStream();
    // The smallest 64-bit value is built by subtraction, since 9223372036854775808 does not fit
    // long long before the minus sign is applied.
    p.downStream->sampleRate = -9223372036854775807LL - 1;
    rows.push_back({"sample rate is a 64-bit integer", p,
                    R"({"downstream":{"sample_rate":-9223372036854775808,"intermediate_text":"transcript",
                        "debug":false,"type":"Audio","audio_format":"pcm"}})",
                    "{}"});
  }
  {
    Param p;
    // Set but empty, so the key appears with {}; left unset, as in the first row, it would not
    // appear at all.
    p.clientInfo = ClientInfo();
    rows.push_back({"empty client info is an empty object", p, R"({"client_info":{}})", "{}"});
  }
  {
    Param p;
    // The arguments are user id, device, network, location, status and pass-through. The battery
    // object in the status position must not show up in the output. The device has no uuid and is
    // still written as {}, and the location leaves out its missing latitude.
    p.clientInfo = ClientInfo(std::string("u1"), Device(std::nullopt), Network(std::string("10.0.0.1")),
                              Location(std::string("Hangzhou"), std::nullopt, std::string("120.1")),
                              Json(R"({"battery":80})"), std::nullopt);
    rows.push_back({"client info: device without uuid, status not written", p,
                    R"({"client_info":{"user_id":"u1","device":{},"network":{"ip":"10.0.0.1"},
                        "location":{"city_name":"Hangzhou","longitude":"120.1"}}})",
                    "{}"});
  }
  {
    Param p;
    // The replacement works on whole top-level keys of client_info and does not merge, so the uuid
    // "d-1" disappears along with its object.
    p.clientInfo = ClientInfo(std::nullopt, Device(std::string("d-1")), std::nullopt,
                              Location(std::nullopt, std::string("30.2"), std::nullopt), std::nullopt,
                              Param::PassThroughParams{{"device", convjson::Value("whole")}});
    rows.push_back({"client info pass-through replaces the whole device object", p,
                    R"({"client_info":{"device":"whole","location":{"latitude":"30.2"}}})", "{}"});
  }
  {
    Param p;
    // The builder touches nothing, which is the short way to a set but empty BizParams.
    p.bizParams = BizParams([](BizParams&) {});
    rows.push_back({"business parameters all absent", p, R"({"biz_params":{}})", "{}"});
  }
  {
    Param p;
    // The values keep whatever JSON kind they have: an object, arrays, a bare string and a null. A
    // JSON null differs from nullopt, as it is written as null where nullopt would drop the key.
    p.bizParams = BizParams(Json(R"({"k":"v"})"), Json("[]"), Json("{}"), Json(R"([{"url":"v.mp4"}])"),
                            Json("\"prompt\""), Json("null"));
    // Assigned after construction, and still applied last when writing: 7 replaces the {} given
    // for tool_prompts above, and x is added.
    p.bizParams->passThroughParams = Param::PassThroughParams{{"tool_prompts", Json("7")}, {"x", Json("true")}};
    rows.push_back({"business parameters written unchanged, videos inside", p,
                    R"({"biz_params":{"user_defined_params":{"k":"v"},"user_defined_tokens":[],"tool_prompts":7,
                        "videos":[{"url":"v.mp4"}],"user_prompt_params":"prompt","user_query_params":null,
                        "x":true}})",
                    "{}"});
  }
  {
    Param p;
    // An empty list is written as [], unlike an unset one, so the two states must not be folded
    // together.
    p.images = std::vector<convjson::Value>();
    rows.push_back({"empty image list", p, R"({"images":[]})", "{}"});
  }
  {
    Param p;
    // List entries are passed on as they are, whether object or plain string, and their order is
    // kept.
    p.images = std::vector<convjson::Value>{Json(R"({"type":"url","value":"a.png"})"), Json("\"b64\"")};
    rows.push_back({"image list unchanged", p, R"({"images":[{"type":"url","value":"a.png"},"b64"]})", "{}"});
  }
  {
    Param p;
    // Custom input is the part that feeds inputs(); parameters() stays empty here. The directive
    // has a default, so even an otherwise empty input writes one key.
    p.customInput = CustomInput();
    rows.push_back({"custom input only", p, "{}", R"({"directive":"Start"})"});
  }
  {
    Param p;
    // The arguments are workspace id, app id, directive, dialog id, text and type. With the
    // directive left out "Start" is used.
    p.customInput = CustomInput(std::string("ws-1"), std::string("app-1"), std::nullopt, std::string("d-9"),
                                std::string("hi"), std::string("prompt"));
    rows.push_back({"custom input every member, directive left out", p, "{}",
                    R"({"text":"hi","app_id":"app-1","directive":"Start","dialog_id":"d-9","type":"prompt",
                        "workspace_id":"ws-1"})"});
  }
  {
    Param p;
    // A given directive replaces the default, and the empty text is written because it is set.
    p.customInput = CustomInput(std::nullopt, std::nullopt, std::string("Stop"), std::nullopt, std::string(""),
                                std::nullopt);
    rows.push_back({"custom input directive given", p, "{}", R"({"directive":"Stop","text":""})"});
  }
  {
    // The order is upstream, downstream, client info, business parameters, custom input and
    // images. With all of them set, the custom input is the one that goes to inputs() and stays
    // out of parameters().
    Param p(UpStream(), DownStream(), ClientInfo(), BizParams([](BizParams&) {}), CustomInput(),
            std::vector<convjson::Value>{});
    rows.push_back({"everything present", p,
                    R"({"upstream":{"type":"AudioOnly","audio_format":"pcm"},
                        "downstream":{"intermediate_text":"transcript","debug":false,"type":"Audio",
                                      "audio_format":"pcm"},
                        "client_info":{},"biz_params":{},"images":[]})",
                    R"({"directive":"Start"})"});
  }
  return rows;
}

TEST(MultiModalRequestParamTest, ParametersAndInputsTable) {
  for (const Row& row : Rows()) {
    // Parsed values are compared, so key order and the line breaks in the expected texts play no
    // part.
    EXPECT_EQ(row.param.parameters(), Json(row.parameters)) << row.name << "\n" << row.param.parameters();
    EXPECT_EQ(row.param.inputs(), Json(row.inputs)) << row.name << "\n" << row.param.inputs();
    // Reading changes nothing and gives the same result again.
    const Param before = row.param;
    // Calls parameters() twice, then compares with the copy taken above, so a getter that moved
    // values out or cached into the object would be caught.
    EXPECT_EQ(row.param.parameters(), row.param.parameters());
    EXPECT_EQ(row.param, before) << row.name;
  }
}

TEST(MultiModalRequestParamTest, DefaultsHoldWhenLeftOut) {
  // nullopt in a constructor means "use the default", not "leave empty", so this equals an
  // UpStream built with no arguments.
  const UpStream up_defaults(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(up_defaults, UpStream());
  EXPECT_EQ(up_defaults.type, "AudioOnly");
  EXPECT_EQ(up_defaults.audioFormat, "pcm");
  EXPECT_EQ(UpStream(std::string("T"), std::nullopt, std::nullopt, std::nullopt).audioFormat, "pcm");
  EXPECT_EQ(UpStream(std::nullopt, std::nullopt, std::string("opus"), std::nullopt).type, "AudioOnly");

  const DownStream down_defaults(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
  EXPECT_EQ(down_defaults, DownStream());
  // Voice and sample rate have no default and stay unset, while the other four checked below are
  // plain values that always hold something.
  EXPECT_FALSE(down_defaults.voice.has_value());
  EXPECT_FALSE(down_defaults.sampleRate.has_value());
  EXPECT_EQ(down_defaults.intermediateText, "transcript");
  EXPECT_FALSE(down_defaults.debug);
  EXPECT_EQ(down_defaults.type, "Audio");
  EXPECT_EQ(down_defaults.audioFormat, "pcm");
  // Each defaulted parameter alone left out, the others given.
  const DownStream a(std::nullopt, std::nullopt, std::nullopt, true, std::string("t"), std::string("f"), std::nullopt);
  EXPECT_EQ(a.intermediateText, "transcript");
  const DownStream b(std::nullopt, std::nullopt, std::string("i"), std::nullopt, std::string("t"), std::string("f"),
                     std::nullopt);
  EXPECT_FALSE(b.debug);
  const DownStream c(std::nullopt, std::nullopt, std::string("i"), true, std::nullopt, std::string("f"), std::nullopt);
  EXPECT_EQ(c.type, "Audio");
  const DownStream d(std::nullopt, std::nullopt, std::string("i"), true, std::string("t"), std::nullopt, std::nullopt);
  EXPECT_EQ(d.audioFormat, "pcm");

  EXPECT_EQ(CustomInput(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            CustomInput());
  // Ties the default to a literal; the equality above would still hold if both sides changed
  // together.
  EXPECT_EQ(CustomInput().directive, "Start");
  EXPECT_EQ(ClientInfo(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            ClientInfo());
  EXPECT_EQ(Param(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt), Param());
}

// A builder gets an object that already holds its defaults and may alter it, so one that does
// nothing must give the same value as plain construction.
TEST(MultiModalRequestParamTest, BuilderThatChangesNothingGivesTheStartingValue) {
  int calls = 0;
  // A generic lambda serves all the types. Wrapping it in std::function copies it, but the counter
  // is captured by reference, so the copies add to the same number.
  auto count = [&calls](auto&) { ++calls; };
  EXPECT_EQ(UpStream(std::function<void(UpStream&)>(count)), UpStream());
  EXPECT_EQ(DownStream(std::function<void(DownStream&)>(count)), DownStream());
  EXPECT_EQ(ClientInfo(std::function<void(ClientInfo&)>(count)), ClientInfo());
  EXPECT_EQ(CustomInput(std::function<void(CustomInput&)>(count)), CustomInput());
  EXPECT_EQ(Param(std::function<void(Param&)>(count)), Param());
  // The braces matter: with parentheses this line would declare a function taking a parameter
  // named count, not an object.
  const BizParams biz{std::function<void(BizParams&)>(count)};
  // The count covers UpStream, DownStream, ClientInfo, CustomInput, Param and BizParams, one call
  // each. A constructor that ran its builder twice would give more than 6.
  EXPECT_EQ(calls, 6) << "each builder runs exactly once";
  EXPECT_EQ(biz, BizParams(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // The optionals are tested for presence here, so a member set to an empty object or to null
  // would also fail.
  EXPECT_FALSE(biz.userDefinedParams || biz.userDefinedTokens || biz.toolPrompts || biz.videos ||
               biz.userPromptParams || biz.userQueryParams || biz.passThroughParams);
  // An empty callable is a builder that changes nothing.
  EXPECT_EQ(Param(std::function<void(Param&)>()), Param());
}

TEST(MultiModalRequestParamTest, BuilderChangesAreKept) {
  // Builders nest: the outer one fills the request, and the inner ones start from their own
  // defaults. That is why audio_format "pcm" and type "Audio" appear in the result although no
  // builder sets them.
  const Param p([](Param& r) {
    r.upStream = UpStream([](UpStream& u) { u.mode = "tap2talk"; });
    r.downStream = DownStream([](DownStream& d) {
      d.voice = "v";
      d.debug = true;
    });
    r.clientInfo = ClientInfo([](ClientInfo& c) { c.network = Network(std::string("::1")); });
    r.bizParams = BizParams([](BizParams& b) { b.passThroughParams = Param::PassThroughParams{{"k", Json("1")}}; });
    r.customInput = CustomInput([](CustomInput& c) { c.directive = "Cancel"; });
  });
  EXPECT_EQ(p.parameters(), Json(R"({"upstream":{"type":"AudioOnly","mode":"tap2talk","audio_format":"pcm"},
                                     "downstream":{"voice":"v","intermediate_text":"transcript","debug":true,
                                                   "type":"Audio","audio_format":"pcm"},
                                     "client_info":{"network":{"ip":"::1"}},"biz_params":{"k":1}})"));
  EXPECT_EQ(p.inputs(), Json(R"({"directive":"Cancel"})"));
}

TEST(MultiModalRequestParamTest, ClearParameters) {
  Param p(UpStream(), DownStream(), ClientInfo(), BizParams([](BizParams&) {}), CustomInput(),
          std::vector<convjson::Value>{Json("1")});
  // Clearing brings back the state of a new Param, with the parts unset and not merely emptied;
  // otherwise keys such as "images":[] would still be written. A second call finds nothing to do.
  p.clearParameters();
  EXPECT_EQ(p, Param());
  EXPECT_EQ(p.parameters(), Json("{}"));
  EXPECT_EQ(p.inputs(), Json("{}"));
  p.clearParameters();
  EXPECT_EQ(p, Param());
}

TEST(MultiModalRequestParamTest, CopiesAreIndependent) {
  Param a;
  a.clientInfo = ClientInfo(std::nullopt, Device(std::string("one")), std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt);
  Param b = a;
  // Writes through two nested optionals of the copy. If the copy shared its device with the
  // original, a would now report "two" as well.
  b.clientInfo->device->uuid = "two";
  EXPECT_EQ(a.clientInfo->device->uuid, std::optional<std::string>("one"));
  EXPECT_EQ(a.parameters(), Json(R"({"client_info":{"device":{"uuid":"one"}}})"));
}

// The results are what the checked writers must turn into the credential request body.
TEST(MultiModalRequestParamTest, ResultsAreWritable) {
  for (const Row& row : Rows()) {
    // The checked writers return an optional, which holds a text when the value could be written.
    // Both the compact and the pretty form are tried.
    EXPECT_TRUE(convsdk::json::WriteCompactChecked(row.param.parameters()).has_value()) << row.name;
    EXPECT_TRUE(convsdk::json::WritePrettyChecked(row.param.inputs()).has_value()) << row.name;
  }
}

}  // namespace
