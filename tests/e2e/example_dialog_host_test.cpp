/*
 * Checks the helpers that a dialog host puts around the conversation engine. One shared set of
 * settings is turned into a connect message, which is read first as plain JSON and then by the
 * engine's own config class, so both sides must agree on it. The remaining tests feed literal text
 * to the response reader, the record counter and the state namer, and share no state.
 */
#include "host/dialog_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "convsdk/engine/conv_config.h"
#include "convsdk/utils/json_utils.h"
#include "host/local_service.h"

namespace {

using example::HostSettings;

// Upstream and downstream formats differ, so a builder that swapped the two directions would fail.
// The config tests compare against these literals, so a change here must be matched there.
HostSettings Settings() {
  HostSettings s;
  s.url = "wss://127.0.0.1:4433/f3/dialog";
  s.api_key = "sk-example-secret-key";
  s.mode = "tap2talk";
  s.upstream_format = "opus";
  s.downstream_format = "pcm";
  s.downstream_rate_hz = 24000;
  s.app_id = "app";
  s.workspace_id = "ws";
  return s;
}

TEST(ExampleDialogHost, ConnectConfigAsksForHostDrivenVoiceDetection) {
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::ParseObject(example::BuildConnectConfig(Settings()), &root));
  // Starts as the opposite of the first expected value, so a read that reports success without
  // writing would still fail.
  bool b = true;
  ASSERT_TRUE(convsdk::json::GetBool(root["acoustic_echo_cancelling_attributes"],
                                     "enable_aec_module", &b));
  EXPECT_FALSE(b);
  const convjson::Value& vad = root["voice_activity_detection_attributes"];
  ASSERT_TRUE(convsdk::json::GetBool(vad, "enable_vad_module", &b));
  EXPECT_FALSE(b);
  ASSERT_TRUE(convsdk::json::GetBool(vad, "enable_external_vad_module", &b));
  EXPECT_TRUE(b);
  EXPECT_EQ(root["upstream"]["audio_format"].asString(), "opus");
  EXPECT_EQ(root["downstream"]["sample_rate"].asInt(), 24000);
  EXPECT_EQ(root["apikey"].asString(), "sk-example-secret-key");
}

TEST(ExampleDialogHost, EngineReadsTheConfigAsMeant) {
  convsdk::ConvConfig config(nullptr);
  // Asserted rather than expected, because the getters below say nothing about the message if the
  // engine did not accept it.
  ASSERT_EQ(config.UpdateConvConfig(nullptr, example::BuildConnectConfig(Settings()).c_str(), true),
            0);
  EXPECT_EQ(config.GetConvMode(), convsdk::kModeTapToTalk);
  EXPECT_FALSE(config.GetEnableAecModule());
  EXPECT_FALSE(config.GetEnableVadModule());
  EXPECT_TRUE(config.GetEnableExternalVadModule());
  EXPECT_EQ(config.qsp_config.GetWsProtocolVer(), 3);
  EXPECT_EQ(config.qsp_config.GetFormat(), "opus");
  EXPECT_EQ(config.qsp_config.GetOutFormat(), "pcm");
  EXPECT_EQ(config.qsp_config.GetOutSampleRate(), 24000);
}

TEST(ExampleDialogHost, ContentTextOfEveryFlavour) {
  struct Case {
    const char* response;
    bool found;
    const char* text;
    bool finished;
  };
  // The text may sit directly under payload or one level down in output. A missing finished flag
  // reads as false, while a missing text, a number in its place, broken JSON or an empty response
  // all count as not found.
  const Case cases[] = {
      {R"({"payload":{"text":"hello","finished":true}})", true, "hello", true},
      {R"({"payload":{"output":{"text":"part","finished":false}}})", true, "part", false},
      {R"({"payload":{"output":{"text":"no flag"}}})", true, "no flag", false},
      {R"({"payload":{"output":{}}})", false, "", false},
      {R"({"payload":{"text":7}})", false, "", false},
      {"not json", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    std::string text;
    // Starts true so that the "no flag" row proves the reader clears it instead of leaving it
    // alone.
    bool finished = true;
    EXPECT_EQ(example::ReadContentText(c.response, &text, &finished), c.found) << c.response;
    if (c.found) {
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(finished, c.finished);
    }
  }
}

// The record is outside text: sizes that are not positive are skipped and two huge ones do not
// overflow the sum (signed overflow before).
TEST(ExampleDialogHost, RecordCountSkipsBadSizesAndNeverOverflows) {
  const auto count = [](const std::string& record) {
    std::istringstream in(record);
    return example::CountSentAudioBytes(in);
  };
  // Adds up to 3200 + 1920 = 5120: the 999 belongs to another kind, the broken line is passed
  // over, and the last line counts without a newline.
  EXPECT_EQ(5120, count("{\"kind\":\"send_binary\",\"conn\":1,\"size\":3200}\n"
                        "{\"kind\":\"binary\",\"size\":999}\n"
                        "not json\n"
                        "{\"kind\":\"send_binary\",\"size\":1920}"));
  // The quoted "9" is skipped along with -7 and 0, leaving 10.
  EXPECT_EQ(10, count("{\"kind\":\"send_binary\",\"size\":-7}\n"
                      "{\"kind\":\"send_binary\",\"size\":0}\n"
                      "{\"kind\":\"send_binary\",\"size\":\"9\"}\n"
                      "{\"kind\":\"send_binary\",\"size\":10}"));
  // This size is already the int64_t maximum, so the second line would overflow a plain sum; the
  // total must stay at the maximum instead.
  const std::string huge = "{\"kind\":\"send_binary\",\"size\":9223372036854775807}\n";
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), count(huge + huge + huge));
  EXPECT_EQ(0, count(""));
}

TEST(ExampleDialogHost, StateNames) {
  EXPECT_STREQ(example::DialogStateName(0), "Idle");
  EXPECT_STREQ(example::DialogStateName(1), "Listening");
  EXPECT_STREQ(example::DialogStateName(2), "Responding");
  EXPECT_STREQ(example::DialogStateName(3), "Thinking");
  // A number outside the known states still gives a printable name.
  EXPECT_STREQ(example::DialogStateName(7), "Unknown");
}

}  // namespace
