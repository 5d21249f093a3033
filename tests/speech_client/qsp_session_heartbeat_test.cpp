/*
 * Runs AddHeartBeatLatency over a table of service messages and checks which ones it rewrites.
 * Each case gives a text and whether the latency callback reports a connection; the loop then
 * compares the return value, the event name handed back and the text. Without a rewrite the text
 * must come back unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "convsdk/utils/json_utils.h"
#include "speech_client/qsp_session_base.h"

namespace {

TEST(HeartBeatRewriteTest, OnlyATaskProtocolHeartBeatGetsTheLatency) {
  const std::string beat =
      R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"HeartBeat"}}})";
  struct Case {
    std::string text;
    bool connected;
    bool rewritten;
    const char* name;
  } cases[] = {
      {beat, true, true, "HeartBeat"},
      {beat, false, false, "HeartBeat"},  // no connection to measure
      {R"({"payload":{"output":{"event":"SpeechContent"}}})", true, false, "SpeechContent"},
      {R"({"header":{"name":"HeartBeat"},"payload":{}})", true, false, ""},
      {R"({"payload":{"output":{"event":7}}})", true, false, ""},
      {R"({"payload":[{"output":{"event":"HeartBeat"}}]})", true, false, ""},
      {"not json", true, false, ""},
      {"", true, false, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    std::string name;
    int asked = 0;
    const bool done = AddHeartBeatLatency(
        &text,
        [&](uint64_t* ms) {
          ++asked;
          *ms = 42;
          return c.connected;
        },
        &name, nullptr);
    EXPECT_EQ(c.rewritten, done) << c.text;
    EXPECT_EQ(c.name, name) << c.text;
    // The callback is asked once for a HeartBeat event, even if it then answers false, and not at
    // all for other events or for text that does not parse.
    EXPECT_EQ(std::string(c.name) == "HeartBeat" ? 1 : 0, asked) << c.text;
    if (!done) {
      EXPECT_EQ(c.text, text);
      continue;
    }
    convjson::Value root;
    ASSERT_TRUE(convsdk::json::ParseObject(text, &root)) << text;
    EXPECT_EQ(42u, root["payload"]["heart_beat_latency"].asUInt64());
    EXPECT_EQ("HeartBeat", root["payload"]["output"]["event"].asString());
  }
}

}  // namespace
