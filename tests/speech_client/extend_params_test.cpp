/*
 * Checks how extension parameters from a JSON object reach a request, along with the text helpers
 * used beside them. AddExtendParam copies one value and reports which key supplied it;
 * ApplyExtendRule takes a rule listing keys by destination member and copies their values into the
 * root. Malformed input is expected to change nothing. Number parsing and masking are checked as
 * plain string cases.
 */
#include "speech_client/extend_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech_client/param_text.h"
#include "support/qsp_command_text.h"

namespace {

using testing_support::ParseJson;

// The prefixed key is tried first: for name model and prefix Start, Start_model beats model
// although its value is null, so presence counts and not content. The value lands under the bare
// name.
TEST(ExtendParamsTest, LookupPrefersSpecialNameAndCopiesAnyType) {
  const convjson::Value extend = ParseJson("{\"Start_model\":null,\"model\":\"m\",\"x\":[1]}");
  convjson::Value target;
  std::string found;
  EXPECT_EQ(qsp_extend::Hit::kSpecial,
            qsp_extend::AddExtendParam(extend, &target, "model", "Start", &found));
  EXPECT_EQ("Start_model", found);
  EXPECT_TRUE(target.isMember("model"));
  EXPECT_TRUE(target["model"].isNull());
  EXPECT_EQ(qsp_extend::Hit::kPlain, qsp_extend::AddExtendParam(extend, &target, "x", "Start"));
  EXPECT_EQ(qsp_extend::Hit::kNone, qsp_extend::AddExtendParam(extend, &target, "y", "Start"));
  // An empty prefix skips the special key, so model is read this time and "m" replaces the null
  // copied earlier into the same target.
  EXPECT_EQ(qsp_extend::Hit::kPlain, qsp_extend::AddExtendParam(extend, &target, "model", ""));
  EXPECT_EQ("m", target["model"].asString());
}

TEST(ExtendParamsTest, OddShapesNeverThrow) {
  convjson::Value text_target("text");
  const convjson::Value extend = ParseJson("{\"k\":1}");
  EXPECT_EQ(qsp_extend::Hit::kNone, qsp_extend::AddExtendParam(extend, &text_target, "k", ""));
  EXPECT_EQ(qsp_extend::Hit::kNone,
            qsp_extend::AddExtendParam(ParseJson("[1,2]"), &text_target, "k", ""));
  // One root serves the whole list, so anything a rule leaves behind also fails the rows after it.
  // The bare string "Start_k" copies nothing although that key exists: keys must come in an array.
  convjson::Value root = ParseJson("{\"payload\":{}}");
  const std::vector<std::string> rules = {"[1,2]", "\"rule\"", "{\"payload\":[1,null,{}]}",
                                          "{\"payload\":\"Start_k\"}", "null"};
  for (const std::string& rule : rules) {
    qsp_extend::ApplyExtendRule(&root, ParseJson(rule), ParseJson("{\"Start_k\":1}"), "Start",
                                qsp_extend::RuleStyle::kStripPrefix);
    EXPECT_EQ(ParseJson("{\"payload\":{}}"), root) << rule;
  }
}

// Start_n is dropped for its null value, unlike in the single lookup above, and Other_c for
// lacking the prefix. The object-only style also drops Start_b, whose value is 2, and keeps the
// full key name. on_member fires once for payload, not once per copied key.
TEST(ExtendParamsTest, RuleStyles) {
  const convjson::Value extend =
      ParseJson("{\"Start_a\":{\"o\":1},\"Start_b\":2,\"Start_n\":null,\"Other_c\":{}}");
  const convjson::Value rule =
      ParseJson("{\"payload\":[\"Start_a\",\"Start_b\",\"Start_n\",\"Other_c\",\"Start_missing\"]}");
  struct Case {
    qsp_extend::RuleStyle style;
    const char* expected;
  };
  const Case cases[] = {
      {qsp_extend::RuleStyle::kStripPrefix, "{\"payload\":{\"a\":{\"o\":1},\"b\":2,\"keep\":1}}"},
      {qsp_extend::RuleStyle::kWholeNameObjectsOnly,
       "{\"payload\":{\"Start_a\":{\"o\":1},\"keep\":1}}"},
  };
  for (const Case& c : cases) {
    convjson::Value root = ParseJson("{\"payload\":{\"keep\":1}}");
    std::vector<std::string> members;
    qsp_extend::RuleLog log;
    log.on_member = [&members](const std::string& m) { members.push_back(m); };
    qsp_extend::ApplyExtendRule(&root, rule, extend, "Start", c.style, log);
    EXPECT_EQ(ParseJson(c.expected), root);
    EXPECT_EQ(std::vector<std::string>{"payload"}, members);
  }
}

// Blanks and one sign may lead, and reading stops at the first other character, so "- 1" gives 0.
// Out-of-range text saturates at the int limits instead of wrapping.
TEST(ParamTextTest, ParseAtoiRules) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {{"12", 12},           {"  -7x", -7},          {"+5", 5},
                        {"", 0},              {"abc", 0},             {"- 1", 0},
                        {"2147483648", 2147483647}, {"-2147483649", -2147483647 - 1},
                        {"99999999999999999999999", 2147483647}, {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, qsp_text::ParseAtoi(c.text)) << (c.text ? c.text : "(null)");
  }
}

TEST(ParamTextTest, MaskCommandSecrets) {
  const std::string line =
      "{\"header\":{\"appkey\":\"appkey-123456\",\"name\":\"x\",\"token\":\"tok-abcdefgh\"}}\n";
  // Masking keeps the newline that ends a command. Text that is not JSON, and JSON with no
  // matching key, come back unchanged.
  const std::string masked = qsp_text::MaskCommandSecrets(line);
  EXPECT_EQ(std::string::npos, masked.find("appkey-123456"));
  EXPECT_EQ(std::string::npos, masked.find("tok-abcdefgh"));
  EXPECT_EQ('\n', masked.back());
  EXPECT_EQ("not json", qsp_text::MaskCommandSecrets("not json"));
  const std::string clean = "{\"header\":{\"name\":\"x\"}}";
  EXPECT_EQ(clean, qsp_text::MaskCommandSecrets(clean));
  EXPECT_EQ("tok-", qsp_text::ValueForLog("Token", "tok-abcdefgh").substr(0, 4));
  EXPECT_EQ(std::string::npos, qsp_text::ValueForLog("ApiKey", "sk-123456789").find("56789"));
  EXPECT_EQ("plain", qsp_text::ValueForLog("DialogId", "plain"));
  EXPECT_EQ("plain", qsp_text::ValueForLog("KeepContext", "plain"));
  for (const char* key : {"api_key", "X-Auth", "password", "client_secret", "Appkey"}) {
    EXPECT_TRUE(qsp_text::IsSecretParamKey(key)) << key;
  }
}

}  // namespace
