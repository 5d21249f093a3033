#include "convsdk/engine/config_text.h"

#include <gtest/gtest.h>

#include <string>

namespace convsdk {
namespace {

TEST(ConfigTextTest, ToLowerFoldsAsciiOnly) {
  EXPECT_EQ(to_lower("PCM"), "pcm");
  EXPECT_EQ(to_lower("Raw-Opus_2"), "raw-opus_2");
  EXPECT_EQ(to_lower(""), "");
  // Bytes above 0x7f are left alone.
  EXPECT_EQ(to_lower("\xC3\x84X"), "\xC3\x84x");
  EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(ConfigTextTest, EqualsNoCase) {
  EXPECT_TRUE(EqualsNoCase("KWS_Duplex", "kws_duplex"));
  EXPECT_TRUE(EqualsNoCase("", ""));
  EXPECT_FALSE(EqualsNoCase("duplex ", "duplex"));
  EXPECT_FALSE(EqualsNoCase("dup", "duplex"));
  EXPECT_FALSE(EqualsNoCase("x", nullptr));
}

TEST(ConfigTextTest, ReadSwitchKinds) {
  struct Case {
    const char* json;  // value of member "v"; nullptr: member missing
    SwitchKind kind;
    bool value;
  };
  const Case cases[] = {
      {"true", SwitchKind::kValid, true},       {"false", SwitchKind::kValid, false},
      {"\"TRUE\"", SwitchKind::kValid, true},   {"\"False\"", SwitchKind::kValid, false},
      {"\"yes\"", SwitchKind::kInvalid, false}, {"\"\"", SwitchKind::kInvalid, false},
      {"1", SwitchKind::kAbsent, false},        {"null", SwitchKind::kAbsent, false},
      {"{}", SwitchKind::kAbsent, false},       {"[true]", SwitchKind::kAbsent, false},
      {nullptr, SwitchKind::kAbsent, false},
  };
  for (const Case& c : cases) {
    convjson::Value root;
    const std::string text = c.json ? std::string("{\"v\":") + c.json + "}" : "{}";
    ASSERT_TRUE(json::ParseObject(text, &root)) << text;
    bool value = !c.value;
    std::string invalid;
    const SwitchKind kind = ReadSwitch(json::Member(root, "v"), &value, &invalid);
    EXPECT_EQ(kind, c.kind) << text;
    if (kind == SwitchKind::kValid) {
      EXPECT_EQ(value, c.value) << text;
    }
    if (kind == SwitchKind::kInvalid) {
      EXPECT_EQ(invalid, root["v"].asString());
    }
  }
}

TEST(ConfigTextTest, SecretNames) {
  for (const char* name : {"apikey", "ApiKey", "api_key", "appkey", "app_key", "token",
                           "access_token", "client_secret", "Authorization", "password"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"model", "dialog_id", "voice", "url", "upstream"}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

TEST(ConfigTextTest, SafeUrlTextMasksQueryAndUserInfo) {
  EXPECT_EQ(SafeUrlText("wss://host.example/ws/v1"), "wss://host.example/ws/v1");
  const std::string q = SafeUrlText("wss://host.example/ws?token=SECRETSECRET");
  EXPECT_EQ(q.find("SECRETSECRET"), std::string::npos) << q;
  EXPECT_EQ(q.rfind("wss://host.example/ws?", 0), 0u) << q;
  const std::string u = SafeUrlText("wss://user:PASSWORD1@host.example/ws");
  EXPECT_EQ(u.find("PASSWORD1"), std::string::npos) << u;
  EXPECT_NE(u.find("@host.example/ws"), std::string::npos) << u;
  EXPECT_EQ(SafeUrlText(""), "");
}

TEST(ConfigTextTest, SafeJsonTextMasksSecretMembersAtAnyDepth) {
  convjson::Value root;
  ASSERT_TRUE(json::ParseObject(
      R"({"model":"m1","apikey":"sk-0123456789","nested":{"list":[{"token":"tok-abcdefgh"}]},)"
      R"("auth":{"user":"u-longsecret"}})",
      &root));
  const std::string text = SafeJsonText(root);
  EXPECT_EQ(text.find("sk-0123456789"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-abcdefgh"), std::string::npos) << text;
  EXPECT_EQ(text.find("u-longsecret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"model\":\"m1\""), std::string::npos) << text;
  // The original value is not changed.
  EXPECT_EQ(root["apikey"].asString(), "sk-0123456789");

  EXPECT_EQ(SafeJsonText(convjson::Value("plain")), "\"plain\"");
  EXPECT_EQ(SafeJsonText(convjson::Value("sk-0123456789"), true).find("0123456789"),
            std::string::npos);
}

}  // namespace
}  // namespace convsdk
