/*
 * Pins the exact text of the keyword constants, so that a changed spelling fails a test. Two
 * constants are checked at compile time; the rest of the work runs over one table that pairs each
 * constant with its expected literal. The tests walk that table for values and for allowed
 * characters, and a last one checks that constants with equal text remain distinct objects.
 */
#include "Source/MultiModal/VeritalkApiKeywords.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Compile-time constants: usable where the compiler needs the value.
static_assert(VeritalkApiKeywords::upStream == "upstream");
static_assert(VeritalkApiKeywords::DEFAULT_MODEL == "veritalk");

struct KeywordCase {
  const char* name;
  std::string_view value;
  const char* expected;
};

// One identifier supplies both the failure label and the constant: KEYWORD(appId, "app_id")
// becomes { "appId", VeritalkApiKeywords::appId, "app_id" }, so the two cannot drift apart.
#define KEYWORD(name, text) \
  KeywordCase { #name, VeritalkApiKeywords::name, text }

// All 37, in declaration order.
const std::vector<KeywordCase> kKeywords = {
    KEYWORD(text, "text"),
    KEYWORD(appId, "app_id"),
    KEYWORD(directive, "directive"),
    KEYWORD(dialogId, "dialog_id"),
    KEYWORD(type, "type"),
    KEYWORD(workspaceId, "workspace_id"),
    KEYWORD(upStream, "upstream"),
    KEYWORD(upStreamType, "type"),
    KEYWORD(upStreamMode, "mode"),
    KEYWORD(upStreamAudioFormat, "audio_format"),
    KEYWORD(downStream, "downstream"),
    KEYWORD(downStreamVoice, "voice"),
    KEYWORD(downStreamSampleRate, "sample_rate"),
    KEYWORD(downStreamIntermediateText, "intermediate_text"),
    KEYWORD(downStreamDebug, "debug"),
    KEYWORD(downStreamType, "type"),
    KEYWORD(downStreamAudioFormat, "audio_format"),
    KEYWORD(clientInfo, "client_info"),
    KEYWORD(clientInfoUserId, "user_id"),
    KEYWORD(clientInfoDevice, "device"),
    KEYWORD(clientInfoDeviceUuid, "uuid"),
    KEYWORD(clientInfoNetwork, "network"),
    KEYWORD(clientInfoNetworkIp, "ip"),
    KEYWORD(clientInfoLocation, "location"),
    KEYWORD(clientInfoLocationCityName, "city_name"),
    KEYWORD(clientInfoLocationLatitude, "latitude"),
    KEYWORD(clientInfoLocationLongitude, "longitude"),
    KEYWORD(bizParams, "biz_params"),
    KEYWORD(bizParamsUserDefinedParams, "user_defined_params"),
    KEYWORD(bizParamsUserDefinedTokens, "user_defined_tokens"),
    KEYWORD(bizParamsToolPrompts, "tool_prompts"),
    KEYWORD(bizParamsVideos, "videos"),
    KEYWORD(images, "images"),
    KEYWORD(bizParamsUserQueryParams, "user_query_params"),
    KEYWORD(bizParamsUserPromptParams, "user_prompt_params"),
    KEYWORD(audioFormatPCM, "pcm"),
    KEYWORD(DEFAULT_MODEL, "veritalk"),
};

#undef KEYWORD

TEST(VeritalkApiKeywordsTest, EveryConstantByName) {
  // Guards against a row lost from the table, which the loop alone would not notice. Change the
  // number together with the rows.
  ASSERT_EQ(kKeywords.size(), 37u);
  for (const KeywordCase& k : kKeywords) EXPECT_EQ(k.value, k.expected) << k.name;
}

TEST(VeritalkApiKeywordsTest, KeyTextsAreLowerCaseSnakeCase) {
  for (const KeywordCase& k : kKeywords) {
    for (char c : k.value) {
      // Digits, capitals and hyphens fail here, for values such as "pcm" as well as for keys.
      EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << k.name;
    }
  }
}

TEST(VeritalkApiKeywordsTest, SharedTextsStaySeparateConstants) {
  EXPECT_EQ(VeritalkApiKeywords::type, VeritalkApiKeywords::upStreamType);
  EXPECT_EQ(VeritalkApiKeywords::type, VeritalkApiKeywords::downStreamType);
  EXPECT_EQ(VeritalkApiKeywords::upStreamAudioFormat, VeritalkApiKeywords::downStreamAudioFormat);
  // Compares addresses, not text: making one constant a reference to the other would keep the
  // equalities above true but fail here.
  EXPECT_NE(&VeritalkApiKeywords::type, &VeritalkApiKeywords::upStreamType);
  EXPECT_NE(&VeritalkApiKeywords::upStreamAudioFormat, &VeritalkApiKeywords::downStreamAudioFormat);
  // Compiles only while the class can be default-constructed.
  VeritalkApiKeywords unused;
  (void)unused;
}

}  // namespace
