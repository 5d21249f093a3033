/*
 * Checks how JSON text becomes avatar states, message names, ids and flags, and how numeric modes
 * and states become words. The avatar reader takes a parsed value, so its texts pass through
 * ParseOrNull first, whereas the received-message reader gets the raw text plus a version and must
 * cope with text that does not parse. Expected results sit in tables that a loop walks, with a
 * trace naming the failing row. The tests share no state, so they can run in any order.
 */
#include "convsdk/interaction/rtc_protocol_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using convsdk::rtc_messages::AvatarStates;
using convsdk::rtc_messages::ReadAvatarStates;
using convsdk::rtc_messages::ReadReceivedMessage;
using convsdk::rtc_messages::ReceivedMessage;

// A text the parser refuses comes back as a default-constructed Value, so the parse failure itself
// is not reported and the reader under test has to refuse that value.
convjson::Value ParseOrNull(const std::string& text) {
  convjson::Value root;
  if (!convsdk::json::Parse(text, &root)) return convjson::Value();
  return root;
}

// The three numbers count only when readable is true; in refused rows the zeros are fillers that
// the loop does not compare.
struct AvatarCase {
  const char* text;
  bool readable;
  int from_state;
  int seq_id;
  int to_state;
};

// Texts are read leniently: " -3x" gives -3, "+12" gives 12 and "abc" gives 0. Numbers are held to
// a stricter rule: 1.5 and 4294967296, which is 2 to the 32nd, refuse the whole message, while the
// text "99999999999" is clamped to 2147483647.
TEST(RtcProtocolMessagesTest, AvatarStatesAreReadFromEitherFormOrRefused) {
  const AvatarCase cases[] = {
      {R"({"from_state":"1","seq_id":"7","to_state":"2"})", true, 1, 7, 2},
      {R"({"from_state":1,"seq_id":7,"to_state":2})", true, 1, 7, 2},
      {R"({"from_state":" -3x","seq_id":"+12","to_state":"abc"})", true, -3, 12, 0},
      // Mixed kinds are refused, and the header form is then not tried.
      {R"({"from_state":"1","seq_id":"7","to_state":2,
           "header":{"name":"AvatarStateChanged"},
           "payload":{"from_state":1,"seq_id":7,"to_state":2}})",
       false, 0, 0, 0},
      {R"({"from_state":1,"seq_id":7})", false, 0, 0, 0},
      {R"({"from_state":1.5,"seq_id":7,"to_state":2})", false, 0, 0, 0},
      {R"({"from_state":4294967296,"seq_id":7,"to_state":2})", false, 0, 0, 0},
      {R"({"header":{"name":"AvatarStateChanged"},"payload":{"from_state":"4","seq_id":"5","to_state":"6"}})",
       true, 4, 5, 6},
      {R"({"header":{"name":"Other"},"payload":{"from_state":4,"seq_id":5,"to_state":6}})", false,
       0, 0, 0},
      {R"({"header":{"name":"AvatarStateChanged"},"payload":[1,2,3]})", false, 0, 0, 0},
      {R"({"header":"AvatarStateChanged"})", false, 0, 0, 0},
      {R"([1,2,3])", false, 0, 0, 0},
      {R"("text")", false, 0, 0, 0},
      // Texts beyond 32 bits clamp instead of overflowing.
      {R"({"from_state":"99999999999","seq_id":"-99999999999","to_state":"2147483647"})", true,
       2147483647, -2147483647 - 1, 2147483647},
  };
  for (const AvatarCase& c : cases) {
    SCOPED_TRACE(c.text);
    AvatarStates states;
    // ASSERT leaves the test function at the first mismatch, so later rows do not run; it also
    // keeps the value checks below from reading states that were not filled.
    ASSERT_EQ(c.readable, ReadAvatarStates(ParseOrNull(c.text), &states));
    if (!c.readable) continue;
    EXPECT_EQ(c.from_state, states.from_state);
    EXPECT_EQ(c.seq_id, states.seq_id);
    EXPECT_EQ(c.to_state, states.to_state);
  }
}

// The text equals a row that the table above expects to be readable, so the false result can come
// only from the null output pointer.
TEST(RtcProtocolMessagesTest, ReadAvatarStatesToleratesNullOutput) {
  EXPECT_FALSE(
      ReadAvatarStates(ParseOrNull(R"({"from_state":1,"seq_id":7,"to_state":2})"), nullptr));
}

struct ReceivedCase {
  const char* text;
  int rtc_version;
  bool is_object;
  const char* name;
  const char* task_id;
  const char* dialog_id;
  bool avatar;
};

// The version picks where the name is looked up: version 3 takes payload.output.event, and a
// header name alone yields an empty one, while the rows for 1 and 2 use header.name. A task-failed
// header wins over the output event and gives "TaskFailed". An id of the wrong kind, such as the
// number 7, reads as empty. The avatar flag needs just a key, even with a null value, so it does
// not promise that ReadAvatarStates will succeed.
TEST(RtcProtocolMessagesTest, ReceivedMessagesGiveNameIdsAndAvatarFlagByVersion) {
  const ReceivedCase cases[] = {
      // Flavour-2 shapes.
      {R"({"header":{"name":"Started","task_id":"t1","dialog_id":"d1"}})", 2, true, "Started", "t1",
       "d1", false},
      {R"({"header":{"name":"Started","dialogId":"d2"}})", 2, true, "Started", "", "d2", false},
      {R"({"header":{"name":"DialogStateChanged","task_id":"","dialog_id":"d3"}})", 1, true,
       "DialogStateChanged", "", "", false},
      {R"({"header":{"name":"Stopped","task_id":7}})", 2, true, "Stopped", "", "", false},
      {R"({"header":{"name":"AvatarStateChanged"}})", 2, true, "AvatarStateChanged", "", "", true},
      // The task protocol's shapes.
      {R"({"header":{"event":"task-started","task_id":"t9"},"payload":{"output":{"event":"Started","dialog_id":"d9"}}})",
       3, true, "Started", "", "d9", false},
      {R"({"header":{"event":"task-failed"},"payload":{"output":{"event":"DialogStateChanged"}}})",
       3, true, "TaskFailed", "", "", false},
      {R"({"payload":{"output":{"event":"Started"}}})", 3, true, "", "", "", false},
      {R"({"header":{"name":"Started"},"payload":{}})", 3, true, "", "", "", false},
      // Avatar reports and what is no object.
      {R"({"from_state":"1","seq_id":"7","to_state":"2"})", 3, true, "", "", "", true},
      {R"({"seq_id":null})", 2, true, "", "", "", true},
      {"not json", 2, false, "", "", "", false},
      {"[1,2]", 3, false, "", "", "", false},
      {"", 2, false, "", "", "", false},
  };
  for (const ReceivedCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " v" + std::to_string(c.rtc_version));
    const ReceivedMessage message = ReadReceivedMessage(c.text, c.rtc_version);
    EXPECT_EQ(c.is_object, message.is_object);
    EXPECT_EQ(c.name, message.name);
    EXPECT_EQ(c.task_id, message.task_id);
    EXPECT_EQ(c.dialog_id, message.dialog_id);
    EXPECT_EQ(c.avatar, message.avatar);
  }
}

// Modes 1 and 3 share one word, and values outside the range on either side give "". EXPECT_STREQ
// tells a null pointer from an empty string, so the functions must return a real empty string
// here.
TEST(RtcProtocolMessagesTest, ModeWordsAndStateNames) {
  EXPECT_STREQ("tap2talk", convsdk::rtc_messages::ModeWord(0));
  EXPECT_STREQ("duplex", convsdk::rtc_messages::ModeWord(1));
  EXPECT_STREQ("push2talk", convsdk::rtc_messages::ModeWord(2));
  EXPECT_STREQ("duplex", convsdk::rtc_messages::ModeWord(3));
  EXPECT_STREQ("", convsdk::rtc_messages::ModeWord(4));
  EXPECT_STREQ("", convsdk::rtc_messages::ModeWord(-1));
  EXPECT_STREQ("kAcSessionStateStart", convsdk::rtc_messages::ProtocolStateName(3));
  EXPECT_STREQ("kAcSessionStateStop", convsdk::rtc_messages::ProtocolStateName(4));
  EXPECT_STREQ("", convsdk::rtc_messages::ProtocolStateName(6));
}

}  // namespace
