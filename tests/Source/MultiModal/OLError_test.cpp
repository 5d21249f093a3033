#include "Source/MultiModal/OLError.h"

#include "Source/MultiModal/OLFailureText.h"
#include "convsdk/engine/conv_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OLErrorTest, FixedErrors) {
  struct Row {
    OLError (*get)();
    const char* key;
    const char* message;
  } rows[] = {
      {&OLError::premissionFailed, "PremissionFailed", "获取录音录像权限失败"},
      {&OLError::authFailed, "RTC.AuthFailed", "鉴权失败"},
      {&OLError::joinChannelFailed, "RTC.JoinChannelFailed", "加入RTCChannel失败"},
      {&OLError::voiceChatFailed, "VoiceChat.ConversationFailed", "VoiceChat服务失败"},
  };
  for (const Row& r : rows) {
    const OLError first = r.get();
    const OLError second = r.get();
    EXPECT_EQ(first.key(), r.key);
    ASSERT_TRUE(first.message().has_value());
    EXPECT_EQ(*first.message(), r.message);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.key(), second.key());
    EXPECT_EQ(first.message(), second.message());
  }
  EXPECT_NE(OLError::authFailed(), OLError::joinChannelFailed());
}

TEST(OLErrorTest, KeyAndOptionalMessage) {
  const OLError timeout("RTCException.1003", std::string("RTC connect timeout!"));
  EXPECT_EQ(timeout.key(), "RTCException.1003");
  EXPECT_EQ(timeout.message(), std::optional<std::string>("RTC connect timeout!"));
  const OLError bare("VoiceChat.-1", std::nullopt);
  EXPECT_FALSE(bare.message().has_value());
  EXPECT_NE(bare, OLError("VoiceChat.-1", std::string()));  // absent is not the empty text
  OLError copy = timeout;
  copy = bare;
  EXPECT_EQ(copy, bare);
  EXPECT_EQ(timeout.key(), "RTCException.1003");
}

TEST(OLErrorTest, FirstUseFromManyThreadsGivesOneValue) {
  std::vector<OLError> seen(8, OLError("", std::nullopt));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = OLError::voiceChatFailed(); });
  }
  for (auto& t : threads) t.join();
  for (const OLError& e : seen) EXPECT_EQ(e, OLError::voiceChatFailed());
}

// The engine's code of a "VoiceChat." key, whose name the engine's code table gives.
TEST(OLErrorTest, VoiceChatCodeReachesTheCodeNames) {
  const struct {
    const char* key;
    std::optional<int32_t> code;
  } rows[] = {{"VoiceChat.115", 115},        {"VoiceChat.-1", -1},
              {"VoiceChat.40030000", 40030000}, {"VoiceChat.ConversationFailed", std::nullopt},
              {"VoiceChat.", std::nullopt},   {"VoiceChat.12x", std::nullopt},
              {"RTC.AuthFailed", std::nullopt}, {"VoiceChat.99999999999", std::nullopt}};
  for (const auto& row : rows) {
    EXPECT_EQ(OLError(row.key, std::nullopt).voiceChatCode(), row.code) << row.key;
  }
  EXPECT_STREQ(convsdk::GetConvResultCodeText(*OLError("VoiceChat.115", std::nullopt).voiceChatCode()),
               "AudioEngineVadCreateFailed");
}

// A failure event's message: the code's name and the cause in words, never the JSON.
TEST(OLErrorTest, FailureMessagesNameTheCodeAndTheCause) {
  const struct {
    int32_t code;
    const char* err;
    const char* result;
    const char* message;
  } rows[] = {
      {54, "Connect failed (54 UnsupportedMode): the connect configuration has no \"apikey\"", "",
       "Connect failed (54 UnsupportedMode): the connect configuration has no \"apikey\""},
      {115, "", "", "AudioEngineVadCreateFailed (115)"},
      {51, "connect error host=127.0.0.1 port=1 ip=127.0.0.1 sockfd=16 errstr=Connection refused",
       nullptr, "ConnectionFailed (51): connection refused by 127.0.0.1:1"},
      {301, " Got bad status host=127.0.0.1 line=HTTP/1.1 401 Unauthorized token=sk-a…(40)", "",
       "service error 301: the service at 127.0.0.1 refused the WebSocket upgrade: HTTP/1.1 401 "
       "Unauthorized"},
      {44, "",
       R"({"header":{"event":"task-failed","error_message":"no quota"},"payload":{"error_code":44,"error_message":"no quota"}})",
       "service error 44: no quota"},
      {10000018, R"({"header":{"name":"TaskFailed","status_text":"Gateway:BAD_REQUEST:bad\r\nrequest"}})",
       nullptr, "service error 10000018: Gateway:BAD_REQUEST:bad request"},
      {313, "[1,2]", "{}", "service error 313"},
  };
  for (const auto& row : rows) {
    const std::string message = VoiceChatFailureMessage(row.code, row.err, row.result);
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(message.find('{'), std::string::npos) << message;
  }
}

}  // namespace
