// The dialog class's pure parts: the avatar-state record, the timing figures and the
// credential request and reply.

#include "Source/MultiModal/VeritalkWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Source/Base/ORBFormatters.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/json_utils.h"

namespace {

// Builds the record low byte first, state in bytes 0 to 7 and sequence in 8 to 15: Record(1, 5)
// has 1 at byte 0, 5 at byte 8 and zeros elsewhere. Another size cuts the record short or pads it
// with zeros, which gives the malformed inputs below.
std::string Record(int64_t state, int64_t sequence, size_t size = 16) {
  std::string bytes(size, '\0');
  for (int i = 0; i < 8 && static_cast<size_t>(i) < size; ++i) {
    // The cast to unsigned comes before the shift so that negative states give plain two's
    // complement bytes.
    bytes[i] = static_cast<char>((static_cast<uint64_t>(state) >> (8 * i)) & 0xff);
  }
  for (int i = 0; i < 8 && static_cast<size_t>(8 + i) < size; ++i) {
    bytes[8 + i] = static_cast<char>((static_cast<uint64_t>(sequence) >> (8 * i)) & 0xff);
  }
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

convjson::Value Json(const std::string& text) {
  convjson::Value root;
  // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a function
  // that returns one. Fragments are allowed, so a row may hold a root that isn't an object, such
  // as "[]".
  EXPECT_TRUE(convsdk::json::ParseStrict(text, convsdk::json::StrictRoot::kFragmentsAllowed, &root))
      << text;
  return root;
}

TEST(VeritalkWireTest, SideChannelRecordsDecodeOnlyInTheirStrictForm) {
  const auto ok = VeritalkDecodeSei(Bytes(orb_base64Encode(Record(1, 5))));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->avatarState, 1);
  EXPECT_EQ(ok->sequenceId, 5);
  // Bytes that are not UTF-8 once decoded still make a record.
  const auto binary = VeritalkDecodeSei(Bytes(orb_base64Encode(Record(-2, 0x7fffffffffffffffLL))));
  ASSERT_TRUE(binary);
  // A state of -2 is stored as 0xfe followed by seven 0xff bytes, which no UTF-8 text contains; a
  // decoder that went through a string conversion would lose it.
  EXPECT_EQ(binary->avatarState, -2);
  EXPECT_EQ(binary->sequenceId, 0x7fffffffffffffffLL);

  // One case per rule: a byte short, a byte over, a trailing newline, unencoded bytes, empty input
  // and invalid text. In padded Base64, 16 and 17 bytes both take 24 characters, so the text's
  // length alone can't tell them apart; the decoded size has to be checked.
  const std::vector<std::vector<uint8_t>> refused = {
      Bytes(orb_base64Encode(Record(1, 5, 15))),
      Bytes(orb_base64Encode(Record(1, 5, 17))),
      Bytes(orb_base64Encode(Record(1, 5)) + "\n"),
      Bytes(Record(1, 5)),  // raw record, not Base64 text
      Bytes(""),
      {0xff, 0xfe, 0x41, 0x41},  // not UTF-8
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_FALSE(VeritalkDecodeSei(refused[i])) << i;
  }
}

TEST(VeritalkWireTest, TimingFiguresFromTheCustomInfoTexts) {
  // Each figure is the gap between neighbouring times: first token minus request, first TTS byte
  // minus first token, responding start minus first TTS byte. The first row gives 1500-1000=500,
  // 1800-1500=300 and 2100-1800=300.
  struct Row {
    const char* info;  // null: absent
    int64_t llm, tts, avatar;
  };
  // A missing time, or one that isn't a string, makes the figures that need it -1. A string that
  // isn't a whole number in range counts as 0 instead: "abc" gives 1500-0=1500, and " 10" with
  // "1.5" gives 0-0=0. Signs are read, so "+10" and "-5" give -5-10=-15.
  const Row rows[] = {
      {R"({"llmRequestTime":"1000","llmFirstTokenTime":"1500","ttsFirstByteTime":"1800","respondingStartTime":"2100"})",
       500, 300, 300},
      {nullptr, -1, -1, -1},
      {R"({"llmRequestTime":"abc","llmFirstTokenTime":"1500"})", 1500, -1, -1},
      {R"({"llmRequestTime":1000,"llmFirstTokenTime":"1500","ttsFirstByteTime":"1800"})", -1, 300, -1},
      {R"({"llmRequestTime":"+10","llmFirstTokenTime":"-5"})", -15, -1, -1},
      {R"({"llmRequestTime":" 10","llmFirstTokenTime":"1.5"})", 0, -1, -1},
      {R"({"llmRequestTime":"99999999999999999999","llmFirstTokenTime":"7"})", 7, -1, -1},
      // The difference overflows: -1, not a wrapped value.
      {R"({"llmRequestTime":"-9223372036854775808","llmFirstTokenTime":"9223372036854775807"})",
       -1, -1, -1},
      {"[]", -1, -1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.info ? row.info : "(absent)");
    // Absent info is passed as an empty optional, a different case from the "[]" row, which is
    // present but not an object.
    const auto figures = VeritalkTimingFromCustomInfo(
        row.info ? std::optional<convjson::Value>(Json(row.info)) : std::nullopt);
    EXPECT_EQ(figures.llmCost, row.llm);
    EXPECT_EQ(figures.ttsCost, row.tts);
    EXPECT_EQ(figures.avatarCost, row.avatar);
  }
}

TEST(VeritalkWireTest, CredentialBodyHoldsTheSixMembers) {
  // The model name gains "-rtc", and empty ids stay in the body as empty strings. The comparison
  // covers the whole value, so an extra or missing member fails too.
  const convjson::Value body =
      VeritalkCredentialBody("m2", "", "", Json(R"({"upstream":{"type":"AudioOnly"}})"));
  EXPECT_EQ(body, Json(R"({"model":"m2-rtc","task_group":"aigc","task":"multimodal-generation",)"
                       R"("function":"generation","input":{"app_id":"","workspace_id":""},)"
                       R"("parameters":{"upstream":{"type":"AudioOnly"}}})"));
}

TEST(VeritalkWireTest, CredentialRepliesAreReadByTypeAndPlace) {
  // The additional members "nonce" and "x" are there to show that they don't stop the reply from
  // being read.
  const std::string good =
      R"({"output":{"app_id":"a","channel":"c","user_id_client":"u","timestamp":1700000000,"token":"tok-secret","nonce":"n"},"x":1})";
  auto object = VeritalkParseReplyObject(good);
  ASSERT_TRUE(object);
  auto credentials = VeritalkReadCredentials(*object);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->appId, "a");
  EXPECT_EQ(credentials->channelId, "c");
  EXPECT_EQ(credentials->userId, "u");
  EXPECT_EQ(credentials->nonce, "");  // never read from the reply
  EXPECT_EQ(credentials->timestamp, 1700000000);
  EXPECT_EQ(credentials->token, "tok-secret");

  // Each reply breaks one condition: a timestamp that is text, a fraction, out of range or a
  // boolean, an id that is a number, a missing token, members outside "output", or an "output"
  // that is an array or absent.
  const char* unread[] = {
      R"({"output":{"app_id":"a","channel":"c","user_id_client":"u","timestamp":"1700000000","token":"t"}})",
      R"({"output":{"app_id":1,"channel":"c","user_id_client":"u","timestamp":1,"token":"t"}})",
      R"({"output":{"app_id":"a","channel":"c","user_id_client":"u","timestamp":1.5,"token":"t"}})",
      R"({"output":{"app_id":"a","channel":"c","user_id_client":"u","timestamp":1e30,"token":"t"}})",
      R"({"output":{"app_id":"a","channel":"c","user_id_client":"u","timestamp":true,"token":"t"}})",
      R"({"output":{"app_id":"a","channel":"c","user_id_client":"u","timestamp":1}})",
      R"({"app_id":"a","channel":"c","user_id_client":"u","timestamp":1,"token":"t"})",
      R"({"output":[]})",
      R"({"code":"InternalError"})",
  };
  for (const char* text : unread) {
    auto reply = VeritalkParseReplyObject(text);
    // All of these are valid JSON objects, so parsing must succeed; only reading the credentials
    // may fail.
    ASSERT_TRUE(reply) << text;
    EXPECT_FALSE(VeritalkReadCredentials(*reply)) << text;
  }
  // Valid JSON whose root is an array, a string or null is turned down just like empty or cut-off
  // text.
  for (const char* text : {"[1,2]", "\"output\"", "", "{", "null"}) {
    EXPECT_FALSE(VeritalkParseReplyObject(text)) << text;
  }
}

TEST(VeritalkWireTest, MaskedReplyHidesOnlyTheToken) {
  auto object = VeritalkParseReplyObject(
      R"({"output":{"channel":"c","token":"tok-secret-value"}})");
  ASSERT_TRUE(object);
  const convjson::Value masked = VeritalkMaskedReply(*object);
  const std::string text = convsdk::json::WriteCompact(masked);
  // Searches the whole serialised reply, so the token would be found under any member, not just in
  // its usual place.
  EXPECT_EQ(text.find("tok-secret-value"), std::string::npos) << text;
  EXPECT_EQ(masked["output"]["channel"].asString(), "c");
  EXPECT_EQ((*object)["output"]["token"].asString(), "tok-secret-value");  // a copy
}

}  // namespace
