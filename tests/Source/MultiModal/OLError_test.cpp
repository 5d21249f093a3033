/*
 * Checks how session errors are built, compared and copied, how a number is read back out of an
 * error's key, and how a failure's code and raw detail become one readable message. Where cases
 * differ only in data, a table row holds the input beside the exact expected result and one loop
 * runs the rows. The number read from a key is passed on to the engine's code table, which ties
 * the key format to the names used in the failure messages. The tests share no fixture.
 */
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
  // Holding the factory's address lets the loop call it twice per row; a further fixed error needs
  // one more row.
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
  // Two separate calls must give equal values. Key and message are compared on their own too, so
  // the check does not rest on operator== alone.
  for (const Row& r : rows) {
    const OLError first = r.get();
    const OLError second = r.get();
    EXPECT_EQ(first.key(), r.key);
    // Fatal, because the next line dereferences the optional.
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
  // The copy starts equal to timeout and is then overwritten; timeout must keep its key, so a copy
  // may not share changeable state with its source.
  OLError copy = timeout;
  copy = bare;
  EXPECT_EQ(copy, bare);
  EXPECT_EQ(timeout.key(), "RTCException.1003");
}

TEST(OLErrorTest, FirstUseFromManyThreadsGivesOneValue) {
  // Sized before the threads start: each thread assigns its own element and the vector never
  // reallocates, so the writes need no lock.
  std::vector<OLError> seen(8, OLError("", std::nullopt));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = OLError::voiceChatFailed(); });
  }
  // Joining first makes the threads' writes visible to the comparison below.
  for (auto& t : threads) t.join();
  for (const OLError& e : seen) EXPECT_EQ(e, OLError::voiceChatFailed());
}

// The engine's code of a "VoiceChat." key, whose name the engine's code table gives.
TEST(OLErrorTest, VoiceChatCodeReachesTheCodeNames) {
  // The whole rest of the key must be a number that fits int32_t: "12x" gives nothing rather than
  // 12, and 99999999999 is above 2147483647, so it gives nothing rather than a wrapped value. A
  // negative code such as -1 is valid, so absence needs the optional.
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
  // Either text may be empty, null, plain or JSON. The row for 54 already names its code and
  // passes unchanged; 115 has no detail and gets name and number only; 10000018 takes status_text
  // from the JSON and turns its line break into one space; 313 has JSON without a cause, so no
  // bracketed part follows.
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
       nullptr,
       "ConnectionFailed (51): The connection to the service failed or was lost: check that the "
       "service runs at the URL's host and port and that the network reaches it. (connection "
       "refused by 127.0.0.1:1)"},
      {301, " Got bad status host=127.0.0.1 line=HTTP/1.1 401 Unauthorized token=sk-a…(40)", "",
       "UpgradeRefused (301): The service refused the dialog's connection (its answer is quoted): "
       "a 401 or 403 means the API key was not accepted, a 404 a wrong path in the URL. (the "
       "service at 127.0.0.1 refused the WebSocket upgrade: HTTP/1.1 401 Unauthorized)"},
      {44, "",
       R"({"header":{"event":"task-failed","error_message":"no quota"},"payload":{"error_code":44,"error_message":"no quota"}})",
       "service error 44: no quota"},
      {10000018, R"({"header":{"name":"TaskFailed","status_text":"Gateway:BAD_REQUEST:bad\r\nrequest"}})",
       nullptr,
       "BadServiceUrl (10000018): The request could not be read: the service URL is malformed "
       "(give it as wss://host[:port]/path), or the service refused the request as malformed. "
       "(Gateway:BAD_REQUEST:bad request)"},
      {313, "[1,2]", "{}",
       "TlsHandshakeFailed (313): The TLS handshake with the service failed: the service's "
       "certificate does not verify (set SSL_CERT_FILE to its CA) or the service does not speak "
       "TLS at that port."},
      // The name lookup's failure says what could not be resolved, in words.
      {315, "gethostbyname fail error_no=-2 hostname=nohost.example host=nohost.example port=443 ip= sockfd=15",
       nullptr,
       "HostNotFound (315): The host name in the URL could not be resolved: check the URL's host "
       "and the machine's DNS settings. (the host name nohost.example could not be resolved (Name "
       "or service not known))"},
      // No status line: a TLS service asked in plain text. The credential is not quoted.
      {314, " ws read first line fail host=127.0.0.1 port=4433 sockfd=9 tokensk-l…(41)", "",
       "UpgradeIncomplete (314): The service did not answer the WebSocket upgrade in full: a "
       "wss:// service was reached with ws://, or something other than a dialog service answers "
       "at that port. (no answer to the WebSocket upgrade from 127.0.0.1:4433 (the connection "
       "ended))"},
      {1011, "", R"({"header":{"status_code":1011,"status_text":"internal error"}})",
       "ServiceInternalError (1011): The service closed the dialog with an internal error: try "
       "again, and look at the service's log when it persists. (internal error)"},
  };
  for (const auto& row : rows) {
    const std::string message = VoiceChatFailureMessage(row.code, row.err, row.result);
    EXPECT_EQ(message, row.message);
    // Equality alone would accept a row whose expected text quoted JSON or a key. These two
    // searches reject such a row as well; the inputs for 301 and 314 do contain "sk-".
    EXPECT_EQ(message.find('{'), std::string::npos) << message;
    EXPECT_EQ(message.find("sk-"), std::string::npos) << message;
  }
}

}  // namespace
