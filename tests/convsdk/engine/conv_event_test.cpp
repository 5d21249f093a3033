/*
 * Checks how ConvEvent turns a service response, a local failure, a sound level or a block of
 * audio into typed fields that are read back through getters. The main path builds an event from
 * JSON text, lets the constructor pick type, ids, state and error, and compares them with a table
 * row. Further tests change an event after construction and check that the stored response text
 * and the parsed fields still agree. Where a refused input leaves the fields at their defaults,
 * the log text tells the cases apart, so a log collector is created before the call whose message
 * is checked.
 */
#include "convsdk/engine/conv_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;

// What a parsed service message must read as.
struct MessageCase {
  // Passed to SCOPED_TRACE, so a failing expectation names its row rather than just the shared
  // loop line.
  const char* label;
  const char* response;
  // Main type. Names of the RTC group share type 31 and differ in the sub type; for example Start
  // gives 31 and 32.
  int type;
  // Equals type outside the RTC group, except that a response without a usable name gives type 29
  // with sub type -1. An unknown but non-empty name gives 29 for both.
  int sub_type;
  const char* task_id;
  // A dialog_id in the payload replaces the header's one even when it is empty, so "d1" in the
  // header and "" in the payload read as "". Within the header, an empty dialog_id gives way to
  // dialogId.
  const char* dialog_id;
  const char* session_id;
  const char* round_id;
  // Taken from the payload's error_code whatever the message type is: a SpeechEnded message with
  // code 5 reports 5. Text such as "42" and numbers beyond 32 bits, such as 1099511627776, leave
  // it 0.
  int status;
  const char* error_message;  // as GetErrorMessage reports it
  bool terminate;
  // 1 is Listening, 2 Responding, 3 Thinking. Idle, an unknown word and a missing state all read
  // as 0, and so does a state sent with a type other than DialogStateChanged.
  int dialog_state;
  // 1 is Accept, 2 Deny, 3 Ask; 0 stands for missing or unknown. Like the state, it is filled just
  // for DialogStateChanged.
  int interruption_policy;
  // Becomes 1 when a NetworkStatus message carries a usable latency. A rejected latency leaves
  // both this and the latency at 0.
  int network_event;
  // Must be a non-negative JSON number that fits a signed 32-bit integer: 120 is accepted, while
  // -5, "120" and 4294967295 are dropped.
  int latency;
};

// Values are matched to MessageCase by position, so a field inserted in the middle shifts the
// expectations of the rows. Adjacent raw strings are joined by the compiler into one response.
// Expected texts are "" rather than null, because EXPECT_STREQ treats the two as different.
const MessageCase kMessages[] = {
    // Flavour 1 (duplex): event names and ids in the header.
    {"v1 started", R"({"header":{"name":"Started","session_id":"s1","task_id":"t1"},"payload":{}})",
     3, 3, "t1", "", "s1", "", 0, "", false, 0, 0, 0, 0},
    {"v1 speech begin", R"({"header":{"name":"SpeechBegin","task_id":"t1"}})", 5, 5, "t1", "", "",
     "", 0, "", false, 0, 0, 0, 0},
    {"v1 stopped terminate",
     R"({"header":{"name":"Stopped"},"payload":{"terminate":true,"error_code":0}})", 4, 4, "", "",
     "", "", 0, "", true, 0, 0, 0, 0},
    {"v1 error",
     R"({"header":{"name":"Error"},"payload":{"error_code":40030000,)"
     R"("error_message":"quota"}})",
     0, 0, "", "", "", "", 40030000, "quota", false, 0, 0, 0, 0},
    {"v1 network status", R"({"header":{"name":"NetworkStatus"},"payload":{"latency":120}})", 20,
     20, "", "", "", "", 0, "", false, 0, 0, 1, 120},
    {"negative latency ignored", R"({"header":{"name":"NetworkStatus"},"payload":{"latency":-5}})",
     20, 20, "", "", "", "", 0, "", false, 0, 0, 0, 0},
    {"textual latency ignored",
     R"({"header":{"name":"NetworkStatus"},"payload":{"latency":"120"}})", 20, 20, "", "", "", "",
     0, "", false, 0, 0, 0, 0},
    {"latency beyond 32 bits ignored",
     R"({"header":{"name":"NetworkStatus"},"payload":{"latency":4294967295}})", 20, 20, "", "", "",
     "", 0, "", false, 0, 0, 0, 0},
    {"latency on another type ignored", R"({"header":{"name":"Started"},"payload":{"latency":7}})",
     3, 3, "", "", "", "", 0, "", false, 0, 0, 0, 0},
    // Flavour 2: dialogId spelling, state directly in the payload.
    {"v2 dialog state",
     R"({"header":{"name":"DialogStateChanged","dialogId":"d2"},)"
     R"("payload":{"state":"Listening","interruption_policy":"Accept"}})",
     11, 11, "", "d2", "", "", 0, "", false, 1, 1, 0, 0},
    {"v2 responding deny",
     R"({"header":{"name":"DialogStateChanged"},)"
     R"("payload":{"state":"Responding","interruption_policy":"Deny"}})",
     11, 11, "", "", "", "", 0, "", false, 2, 2, 0, 0},
    {"thinking ask",
     R"({"header":{"name":"DialogStateChanged"},)"
     R"("payload":{"state":"Thinking","interruption_policy":"Ask"}})",
     11, 11, "", "", "", "", 0, "", false, 3, 3, 0, 0},
    {"idle ignored", R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Idle"}})", 11,
     11, "", "", "", "", 0, "", false, 0, 0, 0, 0},
    {"unknown state and policy",
     R"({"header":{"name":"DialogStateChanged"},)"
     R"("payload":{"state":"Dreaming","interruption_policy":"Maybe"}})",
     11, 11, "", "", "", "", 0, "", false, 0, 0, 0, 0},
    {"policy only for dialog state",
     R"({"header":{"name":"SpeechContent"},"payload":{"interruption_policy":"Ask","state":"Thinking"}})",
     18, 18, "", "", "", "", 0, "", false, 0, 0, 0, 0},
    {"v2 request accepted", R"({"header":{"name":"RequestAccepted","dialogId":"d2"}})", 12, 12, "",
     "d2", "", "", 0, "", false, 0, 0, 0, 0},
    // Flavour 3 (task protocol): header event, names in payload.output.
    {"v3 speech started",
     R"({"header":{"event":"result-generated","task_id":"t3"},)"
     R"("payload":{"output":{"event":"SpeechStarted","dialog_id":"d3",)"
     R"("round_id":"r3"}}})",
     5, 5, "t3", "d3", "", "r3", 0, "", false, 0, 0, 0, 0},
    {"v3 dialog state in output",
     R"({"header":{"event":"result-generated"},)"
     R"("payload":{"output":{"event":"DialogStateChanged",)"
     R"("state":"Thinking"}}})",
     11, 11, "", "", "", "", 0, "", false, 3, 0, 0, 0},
    {"v3 task failed",
     R"({"header":{"event":"task-failed","task_id":"t3"},)"
     R"("payload":{"error_code":40000004,"error_message":"x"}})",
     0, 0, "t3", "", "", "", 40000004, "x", false, 0, 0, 0, 0},
    {"v3 rtc start",
     R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"Start"}}})", 31, 32,
     "", "", "", "", 0, "", false, 0, 0, 0, 0},
    {"v3 rtc started received",
     R"({"header":{"event":"result-generated"},)"
     R"("payload":{"output":{"event":"StartedReceived"}}})",
     31, 32, "", "", "", "", 0, "", false, 0, 0, 0, 0},
    {"v3 avatar state", R"({"payload":{"output":{"event":"AvatarStateChanged"}}})", 31, 40, "", "",
     "", "", 0, "", false, 0, 0, 0, 0},
    {"v3 directive", R"({"payload":{"input":{"directive":"RequestToRespond","dialog_id":"di"}}})",
     31, 37, "", "di", "", "", 0, "", false, 0, 0, 0, 0},
    // Precedence and kinds.
    {"header name wins",
     R"({"header":{"name":"SpeechEnded","dialog_id":"d1"},)"
     R"("payload":{"output":{"event":"SpeechStarted"}}})",
     6, 6, "", "d1", "", "", 0, "", false, 0, 0, 0, 0},
    {"no name at all", R"({"header":{"task_id":"t"},"payload":{}})", 29, -1, "t", "", "", "", 0, "",
     false, 0, 0, 0, 0},
    {"empty header name", R"({"header":{"name":""}})", 29, -1, "", "", "", "", 0, "", false, 0, 0,
     0, 0},
    {"unknown name", R"({"header":{"name":"SomethingNew"}})", 29, 29, "", "", "", "", 0, "", false,
     0, 0, 0, 0},
    {"names are case-sensitive", R"({"header":{"name":"started"}})", 29, 29, "", "", "", "", 0, "",
     false, 0, 0, 0, 0},
    {"error code as text ignored",
     R"({"header":{"name":"TaskFailed"},"payload":{"error_code":"42","error_message":"m"}})", 0, 0,
     "", "", "", "", 0, "m", false, 0, 0, 0, 0},
    {"error code beyond 32 bits ignored",
     R"({"header":{"name":"TaskFailed"},"payload":{"error_code":1099511627776}})", 0, 0, "", "", "",
     "", 0, "", false, 0, 0, 0, 0},
    {"error message on another type hidden",
     R"({"header":{"name":"SpeechEnded"},"payload":{"error_message":"x","error_code":5}})", 6, 6,
     "", "", "", "", 5, "", false, 0, 0, 0, 0},
    {"payload dialog id empties header one",
     R"({"header":{"name":"Started","dialog_id":"d1"},"payload":{"dialog_id":""}})", 3, 3, "", "",
     "", "", 0, "", false, 0, 0, 0, 0},
    {"empty dialog_id falls back to dialogId",
     R"({"header":{"name":"Started","dialog_id":"","dialogId":"dd"}})", 3, 3, "", "dd", "", "", 0,
     "", false, 0, 0, 0, 0},
    {"mistyped members are absent",
     R"({"header":{"name":5,"dialog_id":7,"session_id":[],"task_id":{}},)"
     R"("payload":{"output":{"event":1,"dialog_id":2,"round_id":3,"state":4},)"
     R"("input":{"directive":{}},"terminate":"yes","error_message":9}})",
     29, -1, "", "", "", "", 0, "", false, 0, 0, 0, 0},
    {"header and payload of other kinds", R"({"header":"Started","payload":[1,2]})", 29, -1, "", "",
     "", "", 0, "", false, 0, 0, 0, 0},
    {"output of another kind", R"({"payload":{"output":"SpeechStarted","input":7}})", 29, -1, "",
     "", "", "", 0, "", false, 0, 0, 0, 0},
};

// Each row gets a fresh event, so no field can carry over from the row before. The checks are
// EXPECT rather than ASSERT, which lets one run report each wrong field of each row.
TEST(ConvEventTest, ServerMessagesTable) {
  for (const MessageCase& c : kMessages) {
    SCOPED_TRACE(c.label);
    ConvEvent event(c.response, "", "");
    EXPECT_EQ(event.GetMsgType(), c.type);
    EXPECT_EQ(event.GetSubMsgType(), c.sub_type);
    EXPECT_STREQ(event.GetTaskId(), c.task_id);
    EXPECT_STREQ(event.GetDialogId(), c.dialog_id);
    EXPECT_STREQ(event.GetSessionId(), c.session_id);
    EXPECT_STREQ(event.GetRoundId(), c.round_id);
    EXPECT_EQ(event.GetStatusCode(), c.status);
    EXPECT_STREQ(event.GetErrorMessage(), c.error_message);
    EXPECT_EQ(event.GetTerminate(), c.terminate);
    EXPECT_EQ(event.GetDialogStateChanged(), c.dialog_state);
    EXPECT_EQ(event.GetInterruptionPolicy(), c.interruption_policy);
    EXPECT_EQ(event.GetNetworkEvent(), c.network_event);
    EXPECT_EQ(event.GetNetworkLatency(), c.latency);
    // Without a local task id the response is kept byte for byte.
    EXPECT_STREQ(event.GetAllResponse(), c.response);
  }
}

// Pins the values an event has before anything is parsed. Text getters return an empty string, not
// null, while the audio pointer is null with size 0, so callers must look at the size before they
// read bytes.
TEST(ConvEventTest, DefaultEvent) {
  ConvEvent event;
  EXPECT_EQ(event.GetMsgType(), -1);
  EXPECT_EQ(event.GetSubMsgType(), -1);
  EXPECT_EQ(event.GetChannelSelect(), 2);
  EXPECT_STREQ(event.GetTaskId(), "");
  EXPECT_STREQ(event.GetSessionId(), "");
  EXPECT_STREQ(event.GetDialogId(), "");
  EXPECT_STREQ(event.GetRoundId(), "");
  EXPECT_STREQ(event.GetAllResponse(), "");
  EXPECT_STREQ(event.GetMsgTypeString(-1), "ConversationInvalid");
  EXPECT_EQ(event.GetBinaryDataSize(), 0);
  EXPECT_EQ(event.GetBinaryDataInChar(), nullptr);
  EXPECT_FALSE(event.GetTerminate());
}

// Called without an argument, GetMsgTypeString names the event's own type; called with one, it
// names that code and ignores the event. The codes have gaps: 24 and 28 lie between the named 23
// and 29, and 41 follows the last named code, 40. Such codes give "Unknown" and one log line per
// call.
TEST(ConvEventTest, TypeTextsAndUnknownValues) {
  ConvEvent event(ConvEvent::kSentenceEnd);
  EXPECT_STREQ(event.GetMsgTypeString(), "SentenceEnd");
  struct Case {
    int type;
    const char* text;
  };
  const Case cases[] = {{0, "ConversationFailed"},
                        {9, "Binary"},
                        {10, "SoundLevel"},
                        {16, "ConnectionDisconnected"},
                        {23, "VoiceTimeout"},
                        {29, "OtherMessage"},
                        {30, "UserBinary"},
                        {31, "RTCMessage"},
                        {32, "Start"},
                        {38, "LocalRespondingStarted"},
                        {40, "AvatarStateChanged"}};
  for (const Case& c : cases) EXPECT_STREQ(event.GetMsgTypeString(c.type), c.text) << c.type;
  // Created after the valid lookups, so the count of 4 below belongs to the four codes in the
  // loop.
  ConvLogCollector logs;
  for (int type : {24, 28, 41, 1000}) {
    EXPECT_STREQ(event.GetMsgTypeString(type), "Unknown") << type;
  }
  EXPECT_EQ(logs.Count("invalid msg_type"), 4);
  EXPECT_TRUE(logs.Contains("invalid msg_type 41 !!!"));
}

// ParseMsgType both returns the type and stores it. The event starts at 5 and 5 instead of the
// default -1, so a call that wrongly reset the types on an empty name would be noticed.
TEST(ConvEventTest, ParseMsgTypeEmptyNameChangesNothing) {
  ConvEvent event(ConvEvent::kSentenceBegin);
  ConvLogCollector logs;
  EXPECT_EQ(event.ParseMsgType(""), ConvEvent::kInvalidMsgName);
  EXPECT_EQ(event.GetMsgType(), 5);
  EXPECT_EQ(event.GetSubMsgType(), 5);
  EXPECT_TRUE(logs.Contains("get invalid name"));
  // After the refused call the same event still accepts a valid name, which overwrites both types:
  // 31 for the RTC group and 39 for the name itself.
  EXPECT_EQ(event.ParseMsgType("LocalRespondingEnded"), 31);
  EXPECT_EQ(event.GetSubMsgType(), 39);
  EXPECT_TRUE(logs.Contains("Current sub_msg_type is LocalRespondingEnded"));
}

// Several names may lead to one type: SpeechBegin and SpeechStarted both give 5, Start and
// StartedReceived both give sub type 32. The last two rows show that a name resembling a local
// type is not a server name: SentenceBegin falls to 29 although kSentenceBegin is 5.
TEST(ConvEventTest, EveryServerNameMapsToItsType) {
  struct Case {
    const char* name;
    int type;
    int sub_type;
  };
  const Case cases[] = {
      {"Started", 3, 3},
      {"Stopped", 4, 4},
      {"TaskFailed", 0, 0},
      {"Error", 0, 0},
      {"DialogStateChanged", 11, 11},
      {"Binary", 9, 9},
      {"RequestAccepted", 12, 12},
      {"RequestDenied", 13, 13},
      {"SpeechBegin", 5, 5},
      {"SpeechStarted", 5, 5},
      {"SpeechEnded", 6, 6},
      {"RespondingStarted", 7, 7},
      {"RespondingEnded", 8, 8},
      {"SpeechContent", 18, 18},
      {"RespondingContent", 19, 19},
      {"NetworkStatus", 20, 20},
      {"KeywordSpotted", 21, 21},
      {"KeywordTrusted", 22, 22},
      {"VoiceTimeout", 23, 23},
      {"UserBinary", 30, 30},
      {"RTCMessage", 31, 31},
      {"Start", 31, 32},
      {"StartedReceived", 31, 32},
      {"Stop", 31, 33},
      {"SendSpeech", 31, 34},
      {"StopSpeech", 31, 35},
      {"RequestToSpeak", 31, 36},
      {"RequestToRespond", 31, 37},
      {"LocalRespondingStarted", 31, 38},
      {"LocalRespondingEnded", 31, 39},
      {"AvatarStateChanged", 31, 40},
      {"SentenceBegin", 29, 29},
      {"ConversationStarted", 29, 29},
  };
  for (const Case& c : cases) {
    // A new event starts at -1 for both types, so a name that stored nothing could not pass on the
    // result of the previous one.
    ConvEvent event;
    EXPECT_EQ(event.ParseMsgType(c.name), c.type) << c.name;
    EXPECT_EQ(event.GetMsgType(), c.type) << c.name;
    EXPECT_EQ(event.GetSubMsgType(), c.sub_type) << c.name;
  }
}

// An integer third argument selects the constructor for failures, where the integer is the status
// code. When the response cannot be parsed, the event takes type 0, that status and the given
// message, and the sub type stays -1.
TEST(ConvEventTest, LocalFailureEvents) {
  ConvLogCollector logs;
  // An empty response counts as unparsable. The log line still says ConversationInvalid, the name
  // of -1, which shows that the parse error is written before the type becomes 0.
  ConvEvent timeout("", "Init timeout.", 63);
  EXPECT_EQ(timeout.GetMsgType(), 0);
  EXPECT_EQ(timeout.GetSubMsgType(), -1);
  EXPECT_EQ(timeout.GetStatusCode(), 63);
  EXPECT_STREQ(timeout.GetErrorMessage(), "Init timeout.");
  EXPECT_STREQ(timeout.GetAllResponse(), "");
  EXPECT_EQ(logs.Count("Parsing(type:ConversationInvalid) invalid response:"), 1);

  // With an empty message argument, the response text itself serves as the error message, so the
  // caller still learns what arrived.
  ConvEvent garbled("not json at all", "", 7);
  EXPECT_EQ(garbled.GetMsgType(), 0);
  EXPECT_EQ(garbled.GetStatusCode(), 7);
  EXPECT_STREQ(garbled.GetErrorMessage(), "not json at all");

  // A status of 0 is kept as given, so a failed event cannot be recognised by a non-zero status;
  // its type has to be checked.
  ConvEvent zero("{broken", "msg", 0);
  EXPECT_EQ(zero.GetStatusCode(), 0);
  EXPECT_STREQ(zero.GetErrorMessage(), "msg");
}

// A service message of megabytes that is no JSON is quoted cut in the error line (the host's
// log callback gets each line whole); the event keeps it whole.
TEST(ConvEventTest, LongUnparsableResponseIsCutInTheLogButKeptWhole) {
  // 2u << 20 is 2097152, so the text is a brace followed by about two million letters. It opens
  // like an object but breaks at the first letter.
  const std::string big = "{" + std::string(2u << 20, 'x');
  testing_support::ConsoleAtLeast info(logsdk::LogLevelInfo);
  ConvLogCollector logs;
  ConvEvent event(big);
  EXPECT_EQ(big, event.GetAllResponse());
  // Exactly one error line must quote the start of the response; a second one would repeat the
  // cost for the host's log callback.
  EXPECT_EQ(1, logs.Count('E', "invalid response: {xxx"));
  // The longest line may have 1280 bytes, far below the size of the response, so an uncut quote in
  // any of these levels fails here.
  EXPECT_LE(logs.Longest("IWE"), 1024u + 256u);
}

// These texts are valid JSON, yet a root that is not an object is handled like a failed parse. The
// array holding an object with a header shows that the parser does not search inside it.
TEST(ConvEventTest, RootsThatAreNotObjectsFail) {
  for (const char* text : {"[]", "123", "\"text\"", "null", "true", "[{\"header\":{}}]"}) {
    // As parsing fails, status 9 and the terminate flag come from the arguments. The local task id
    // "L" is not written anywhere, because there is no header object to hold it, so the text stays
    // unchanged.
    ConvEvent event(text, "err", 9, true, "L");
    EXPECT_EQ(event.GetMsgType(), 0) << text;
    EXPECT_EQ(event.GetStatusCode(), 9) << text;
    EXPECT_TRUE(event.GetTerminate()) << text;
    EXPECT_STREQ(event.GetAllResponse(), text);
    // The braces matter: with parentheses, this line would declare a function named plain instead
    // of an object. Without failure arguments an unusable root leaves the type at -1, not 0.
    ConvEvent plain{std::string(text)};
    EXPECT_EQ(plain.GetMsgType(), -1) << text;
  }
}

// The failure arguments are a fallback for unusable responses. Here the JSON parses, so the type
// becomes 4 and the status 0 instead of the 9 passed in, even though the payload has no
// error_code.
TEST(ConvEventTest, FailureConstructorWithValidJsonParsesNormally) {
  ConvEvent event(R"({"header":{"name":"Stopped"},"payload":{"terminate":false}})", "err", 9, true,
                  "");
  EXPECT_EQ(event.GetMsgType(), 4);
  EXPECT_EQ(event.GetStatusCode(), 0);
  EXPECT_FALSE(event.GetTerminate());  // the payload's flag wins over the argument
}

TEST(ConvEventTest, HostileTextsNeverCrash) {
  // Both deep texts are never closed. Nesting of 100000 arrays or 5000 objects would exhaust the
  // stack of a parser that recursed without a limit.
  const std::string deep_array(100000, '[');
  std::string deep_object;
  for (int i = 0; i < 5000; ++i) deep_object += "{\"header\":";
  // The explicit length 9 keeps the NUL character inside the third string; built from the literal
  // alone, it would end after six characters. The others cover an escaped NUL as a name, bytes
  // that are not UTF-8, a number too large for a double, and a document with no value.
  const std::string texts[] = {deep_array,
                               deep_object,
                               std::string("{\"a\":\"\0\"}", 9),
                               "{\"header\":{\"name\":\"\\u0000\"}}",
                               "\xff\xfe",
                               "{\"x\":1e999}",
                               "/* only a comment */"};
  for (const std::string& text : texts) {
    ConvEvent a(text, "", "L");
    ConvEvent b(text, "", 1, false, "L");
    // Allows either outcome: 0 when the text is refused, 29 when it parses as an object but yields
    // no known name. The first event has no expectation, since constructing and destroying it
    // without a crash is the test.
    EXPECT_EQ(b.GetMsgType() == 0 || b.GetMsgType() == 29, true);
  }
}

// An ignored Idle, a missing state and an unknown word all leave the state at 0, so the three log
// messages are the way to tell them apart.
TEST(ConvEventTest, DialogStateIdleLogsWarning) {
  ConvLogCollector logs;
  ConvEvent idle(R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Idle"}})");
  EXPECT_EQ(idle.GetDialogStateChanged(), 0);
  EXPECT_TRUE(logs.Contains("Ignore dialog state Idle, maybe cancel this speech."));
  ConvEvent none(R"({"header":{"name":"DialogStateChanged"},"payload":{}})");
  EXPECT_TRUE(logs.Contains("Cannot get dialog state when DialogStateChanged."));
  ConvEvent bad(R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Zzz"}})");
  EXPECT_TRUE(logs.Contains("Get invalid dialog state Zzz"));
}

// The setter has to change two things together, the field and the state inside payload.output of
// the stored response, because readers may use either.
TEST(ConvEventTest, SetDialogStateChangedRewritesOutputState) {
  const std::string response =
      R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"DialogStateChanged","state":"Thinking"}}})";
  ConvEvent event(response);
  ASSERT_EQ(event.GetMsgType(), ConvEvent::kDialogStateChanged);
  ASSERT_EQ(event.GetDialogStateChanged(), 3);
  event.SetDialogStateChanged(1);
  EXPECT_EQ(event.GetDialogStateChanged(), 1);
  // Comparing the whole text works because the input is already compact and has its keys in the
  // order in which the rewritten JSON comes out.
  EXPECT_EQ(
      std::string(event.GetAllResponse()),
      R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"DialogStateChanged","state":"Listening"}}})");

  ConvLogCollector logs;
  const std::string before = event.GetAllResponse();
  // Setting the current state again leaves the text byte for byte the same, but the call is still
  // logged with the old and the new state.
  event.SetDialogStateChanged(1);
  EXPECT_EQ(before, event.GetAllResponse());
  EXPECT_TRUE(logs.Contains("current msg_type:11, ori dialog state 1, new 1"));

  // Indexed by state number. Index 0 matters: Idle from the service is ignored while parsing, yet
  // the setter does write it into the response.
  const char* const words[] = {"Idle", "Listening", "Responding", "Thinking"};
  // The event is at 1 here, so with the order 0, 2, 3 each call is a real change.
  for (int state : {0, 2, 3}) {
    event.SetDialogStateChanged(state);
    convjson::Value root;
    ASSERT_TRUE(json::ParseObject(event.GetAllResponse(), &root));
    EXPECT_EQ(root["payload"]["output"]["state"].asString(), words[state]);
    EXPECT_EQ(event.GetDialogStateChanged(), state);
  }
}

// The field follows the setter just when the response could be rewritten. In each case here the
// text has no state at payload.output, or the type is wrong, and the old value stays, so field and
// text do not drift apart.
TEST(ConvEventTest, SetDialogStateChangedRefusals) {
  ConvLogCollector logs;
  // State carried directly in the payload: not rewritten, the field keeps its value.
  ConvEvent direct(R"({"header":{"name":"DialogStateChanged"},"payload":{"state":"Listening"}})");
  direct.SetDialogStateChanged(2);
  EXPECT_EQ(direct.GetDialogStateChanged(), 1);
  EXPECT_TRUE(logs.Contains("cannot find state obj in payload"));

  // The type is checked too: a Started event logs the request, but its state stays 0.
  ConvEvent other(R"({"header":{"name":"Started"}})");
  other.SetDialogStateChanged(2);
  EXPECT_EQ(other.GetDialogStateChanged(), 0);
  EXPECT_TRUE(logs.Contains("current msg_type:3, ori dialog state 0, new 2"));

  // A locally built event has the right type but an empty response, so there is no payload to
  // rewrite.
  ConvEvent local(ConvEvent::kDialogStateChanged);
  local.SetDialogStateChanged(1);
  EXPECT_EQ(local.GetDialogStateChanged(), 0);
  EXPECT_TRUE(logs.Contains("cannot find payload obj in root"));

  ConvEvent payload_text(R"({"header":{"name":"DialogStateChanged"},"payload":"x"})");
  // Sets the type explicitly, so that the refusal below depends on the payload being text and not
  // on how the response was parsed.
  payload_text.SetMsgType(ConvEvent::kDialogStateChanged);
  payload_text.SetDialogStateChanged(2);
  EXPECT_EQ(payload_text.GetDialogStateChanged(), 0);
}

// A non-empty local task id is added to the header object, which means the response is written out
// anew. The result is therefore parsed and compared by member, not as text.
TEST(ConvEventTest, LocalTaskIdIsWrittenIntoTheHeader) {
  ConvEvent with_header(R"({"header":{"name":"Started"},"payload":{}})", "t", "L");
  convjson::Value root;
  ASSERT_TRUE(json::ParseObject(with_header.GetAllResponse(), &root));
  EXPECT_EQ(root["header"]["local_task_id"].asString(), "L");
  EXPECT_EQ(root["header"]["name"].asString(), "Started");
  EXPECT_EQ(with_header.GetMsgType(), 3);

  // Nothing here offers a header object: it is missing, is text, or the response does not parse.
  // The id is then dropped and the text kept. The first entry shows that a valid message can lack
  // a header.
  const char* const unchanged[] = {R"({"payload":{"output":{"event":"Start"}}})",
                                   R"({"header":"text"})", "not json", ""};
  for (const char* text : unchanged) {
    ConvEvent event(text, "", "L");
    EXPECT_STREQ(event.GetAllResponse(), text);
  }
  // The extra spaces would vanish if the JSON were written out again, so equality proves that the
  // text is untouched without a local id.
  const std::string spaced = "{ \"header\" : { \"name\" : \"Started\" } }";
  ConvEvent no_local(spaced, "", "");
  EXPECT_EQ(std::string(no_local.GetAllResponse()), spaced);

  // The failure constructor adds the id as well when the response parses. Using "L2" instead of
  // "L" makes a value left in root from the first parse fail the check.
  ConvEvent failed(R"({"header":{"name":"TaskFailed"}})", "m", 1, false, "L2");
  ASSERT_TRUE(json::ParseObject(failed.GetAllResponse(), &root));
  EXPECT_EQ(root["header"]["local_task_id"].asString(), "L2");
}

// Local events have no response, so their ids come from the arguments. The session id also fills
// the dialog id: "sess" is returned for both, and an empty session leaves the dialog id empty.
TEST(ConvEventTest, LocalEventConstructors) {
  ConvEvent local(ConvEvent::kSentenceBegin, "task", "sess", "L");
  EXPECT_EQ(local.GetMsgType(), 5);
  EXPECT_EQ(local.GetSubMsgType(), 5);
  EXPECT_STREQ(local.GetTaskId(), "task");
  EXPECT_STREQ(local.GetSessionId(), "sess");
  EXPECT_STREQ(local.GetDialogId(), "sess");
  EXPECT_STREQ(local.GetAllResponse(), "");
  EXPECT_EQ(local.GetStatusCode(), 0);

  ConvEvent no_session(ConvEvent::kConversationConnected, "task", "", "");
  EXPECT_STREQ(no_session.GetDialogId(), "");

  // The sound level constructor takes decibels, level and one id, which it stores as both dialog
  // and session id.
  ConvEvent level(-42.5f, 73, "dlg");
  EXPECT_EQ(level.GetMsgType(), ConvEvent::kSoundLevel);
  EXPECT_EQ(level.GetSubMsgType(), ConvEvent::kSoundLevel);
  EXPECT_FLOAT_EQ(level.GetSoundDb(), -42.5f);
  EXPECT_EQ(level.GetSoundLevel(), 73);
  EXPECT_STREQ(level.GetDialogId(), "dlg");
  EXPECT_STREQ(level.GetSessionId(), "dlg");
}

// Audio arrives with an accompanying text. If that text is not JSON, the event is of type Binary,
// keeps the text and logs no parse error; if it is a known message, the message decides the type
// and the audio is kept beside it.
TEST(ConvEventTest, DownstreamAudio) {
  const std::vector<unsigned char> pcm = {1, 2, 3, 4, 5};
  ConvLogCollector logs;
  ConvEvent plain(pcm, "opaque text", "L");
  EXPECT_EQ(plain.GetMsgType(), ConvEvent::kBinary);
  EXPECT_EQ(plain.GetSubMsgType(), ConvEvent::kBinary);
  EXPECT_EQ(plain.GetBinaryData(), pcm);
  // ASSERT ends the test on a wrong size, so the read of index 4 below cannot go past the last
  // byte.
  ASSERT_EQ(plain.GetBinaryDataSize(), 5);
  EXPECT_EQ(plain.GetBinaryDataInChar()[4], 5);
  EXPECT_STREQ(plain.GetAllResponse(), "opaque text");
  EXPECT_FALSE(logs.Contains("invalid response"));

  ConvEvent json(pcm, R"({"header":{"name":"RespondingContent","task_id":"t"}})", "L");
  EXPECT_EQ(json.GetMsgType(), ConvEvent::kRespondingContent);
  EXPECT_STREQ(json.GetTaskId(), "t");
  EXPECT_EQ(json.GetBinaryDataSize(), 5);
  convjson::Value root;
  // Name lookup before :: ignores variables, so json still means the namespace here despite the
  // local event of that name.
  ASSERT_TRUE(json::ParseObject(json.GetAllResponse(), &root));
  EXPECT_EQ(root["header"]["local_task_id"].asString(), "L");
}

// Builds interleaved 16-bit samples, low byte first, four bytes per frame. Stereo(0, -32768, 2)
// gives the eight bytes 00 00 00 80 00 00 00 80.
std::vector<unsigned char> Stereo(int16_t first, int16_t second, int frames) {
  std::vector<unsigned char> data;
  for (int i = 0; i < frames; ++i) {
    for (int16_t s : {first, second}) {
      // Going through uint16_t turns -32768 into 0x8000, so the low byte is 00 and the shift below
      // gives 80 without copies of the sign bit.
      data.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) & 0xff));
      data.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8));
    }
  }
  return data;
}

TEST(ConvEventTest, UserBinaryLevelComesFromTheSecondChannel) {
  // Loud second channel, silent first: full level.
  ConvEvent loud(Stereo(0, -32768, 2), ConvEvent::kUserBinary, 0, 0);
  EXPECT_EQ(loud.GetMsgType(), ConvEvent::kUserBinary);
  EXPECT_EQ(loud.GetSubMsgType(), ConvEvent::kUserBinary);
  EXPECT_EQ(loud.GetSampleRate(), 16000);
  EXPECT_EQ(loud.GetChannelSelect(), 0);
  EXPECT_EQ(loud.GetSoundLevel(), 100);
  EXPECT_FLOAT_EQ(loud.GetSoundDb(), 0.0f);

  // Loud first channel, silent second: floor.
  ConvEvent quiet(Stereo(32767, 0, 160), ConvEvent::kUserBinary, 24000, 1);
  EXPECT_EQ(quiet.GetSampleRate(), 24000);
  EXPECT_EQ(quiet.GetSoundLevel(), 0);
  EXPECT_FLOAT_EQ(quiet.GetSoundDb(), -160.0f);

  // Not a whole number of frames: nothing computed.
  std::vector<unsigned char> six = Stereo(0, -32768, 2);
  // Six of the eight bytes remain: whole samples, but one and a half frames. The 0.0 dB below is
  // the untouched default, unlike the -160 dB computed for silence.
  six.resize(6);
  ConvEvent partial(six, ConvEvent::kUserBinary, 0, 2);
  EXPECT_EQ(partial.GetSoundLevel(), 0);
  EXPECT_FLOAT_EQ(partial.GetSoundDb(), 0.0f);

  // Another type keeps sub type Binary and computes nothing.
  ConvEvent other(Stereo(0, -32768, 2), ConvEvent::kBinary, 8000, 2);
  EXPECT_EQ(other.GetSubMsgType(), ConvEvent::kBinary);
  EXPECT_EQ(other.GetSoundLevel(), 0);

  ConvEvent empty(std::vector<unsigned char>(), ConvEvent::kUserBinary, 0, 2);
  EXPECT_EQ(empty.GetSoundLevel(), 0);
}

// Covers the copy constructor, the copy that replaces ids, and assignment. Expectations on the
// response use the original's text, because the local id "L" has already changed it from the
// literal.
TEST(ConvEventTest, CopiesCarryEveryFieldButTheTypeNameBuffer) {
  ConvEvent original(
      R"({"header":{"name":"DialogStateChanged","task_id":"t","session_id":"s",)"
      R"("dialog_id":"d"},"payload":{"state":"Thinking","interruption_policy":"Ask",)"
      R"("output":{"round_id":"r"}}})",
      "", "L");
  const char* name = original.GetMsgTypeString();
  EXPECT_STREQ(name, "DialogStateChanged");

  ConvEvent copy(original);
  EXPECT_EQ(copy.GetMsgType(), 11);
  EXPECT_EQ(copy.GetDialogStateChanged(), 3);
  EXPECT_EQ(copy.GetInterruptionPolicy(), 3);
  EXPECT_STREQ(copy.GetTaskId(), "t");
  EXPECT_STREQ(copy.GetSessionId(), "s");
  EXPECT_STREQ(copy.GetDialogId(), "d");
  EXPECT_STREQ(copy.GetRoundId(), "r");
  EXPECT_STREQ(copy.GetAllResponse(), original.GetAllResponse());

  // The session argument replaces the dialog id too, so "d" becomes "S2". Empty arguments, as in
  // the next copy, keep the ids of the source.
  ConvEvent stamped(original, "T2", "S2");
  EXPECT_STREQ(stamped.GetTaskId(), "T2");
  EXPECT_STREQ(stamped.GetSessionId(), "S2");
  EXPECT_STREQ(stamped.GetDialogId(), "S2");
  ConvEvent kept(original, "", "");
  EXPECT_STREQ(kept.GetTaskId(), "t");
  EXPECT_STREQ(kept.GetSessionId(), "s");
  EXPECT_STREQ(kept.GetDialogId(), "d");

  ConvEvent assigned;
  assigned = original;
  EXPECT_STREQ(assigned.GetAllResponse(), original.GetAllResponse());
  // An assignment that cleared its own members before reading the source would lose the response
  // and the policy here.
  assigned = *&assigned;  // self-assignment leaves it intact
  EXPECT_STREQ(assigned.GetAllResponse(), original.GetAllResponse());
  EXPECT_EQ(assigned.GetInterruptionPolicy(), 3);

  // The copy holds the resolved rate 16000, not the 0 that was passed in.
  ConvEvent audio(Stereo(1, 2, 3), ConvEvent::kUserBinary, 0, 1);
  ConvEvent audio_copy(audio);
  EXPECT_EQ(audio_copy.GetBinaryData(), audio.GetBinaryData());
  EXPECT_EQ(audio_copy.GetSampleRate(), 16000);
  EXPECT_EQ(audio_copy.GetChannelSelect(), 1);
}

TEST(ConvEventTest, MutatorsAndErrorMessageVisibility) {
  ConvEvent event(R"({"header":{"name":"TaskFailed"},"payload":{"error_message":"boom"}})");
  EXPECT_STREQ(event.GetErrorMessage(), "boom");
  // SetMsgType changes the main type alone. GetErrorMessage depends on that type, so the message
  // "boom" is no longer reported once the event stops being a failure.
  event.SetMsgType(ConvEvent::kSentenceEnd);
  EXPECT_EQ(event.GetSubMsgType(), 0);  // the sub type stays
  EXPECT_STREQ(event.GetErrorMessage(), "");
  // The replacement text is stored as given, even though it is not JSON. Passing null, as below,
  // empties the response instead of being refused.
  event.UpdateAllResponse("new");
  EXPECT_STREQ(event.GetAllResponse(), "new");
  event.UpdateAllResponse(nullptr);
  EXPECT_STREQ(event.GetAllResponse(), "");
}

}  // namespace
}  // namespace convsdk
