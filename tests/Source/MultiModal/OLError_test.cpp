#include "Source/MultiModal/OLError.h"

#include <gtest/gtest.h>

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

}  // namespace
