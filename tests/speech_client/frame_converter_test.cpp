/*
 * Drives the frame converter from raw WebSocket frames to events. A converter is built with a text
 * encoding and a protocol flavour; convertResult handles text and binary frames, and
 * convertClosedResult handles close frames. Null means the frame gives no event, while a text
 * message that cannot be used throws an exception with a code. The converter remembers the ids of
 * a start message so that a later close can carry the dialog id, which makes the order of calls on
 * one converter matter.
 */
#include "speech_client/frame_converter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"

namespace {

// Type 1 is the WebSocket text opcode. The bytes go in unchanged, so a case may also hold broken
// JSON.
util::WebsocketFrame Text(const std::string& s) {
  util::WebsocketFrame f;
  f.type = 1;
  f.data.assign(s.begin(), s.end());
  return f;
}

// Type 8 is the close opcode. The code sits in its own field and data holds just the reason,
// without the two code bytes that precede it on the wire.
util::WebsocketFrame Close(int code, const std::string& reason) {
  util::WebsocketFrame f;
  f.type = 8;
  f.closeCode = code;
  f.data.assign(reason.begin(), reason.end());
  return f;
}

// One message and the event expected of it; status is what getErrorCode returns, 0 when the
// message gives no code.
struct TypeCase {
  util::RequestMode mode;
  const char* json;
  int type;
  int status;
  bool terminate;
};

TEST(FrameConverterTest, MessageShapesOfEveryFlavour) {
  // Type 29 is what unmapped names give, and matching is exact: "started" is 29 where "Started" is
  // 2, and OutboundAudioStarted is 29 where OutboundAudioStart is 7. A name can differ by flavour,
  // as Error gives 0 in DUPLEX but 29 in CORVANE. When a failure has both fields, status beats
  // error_code, so 7 and 9 give 9. The CORVANE row with neither a payload nor a task-failed event
  // gives -1.
  const TypeCase cases[] = {
      // Flavours 1 and 2: the header name decides, aliases included.
      {util::DUPLEX, R"({"header":{"name":"Error"},"payload":{"error_code":40000004}})", 0, 40000004, false},
      {util::DUPLEX, R"({"header":{"name":"TaskFailed"},"payload":{"status":44,"terminate":true}})", 0, 44, true},
      {util::DUPLEX_V2, R"({"header":{"name":"ConversationFailed"},"payload":{}})", 0, 0, false},
      {util::DUPLEX, R"({"header":{"name":"Initialized"}})", 1, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"Started"},"payload":{"dialog_id":"d"}})", 2, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"Stopped"},"payload":{}})", 3, 0, false},
      {util::DUPLEX, R"({"header":{"name":"InboundAudioStarted"},"payload":{}})", 4, 0, false},
      {util::DUPLEX, R"({"header":{"name":"InboundAudioReceived"},"payload":{}})", 5, 0, false},
      {util::DUPLEX, R"({"header":{"name":"InboundAudioCompleted"},"payload":{}})", 6, 0, false},
      {util::DUPLEX, R"({"header":{"name":"OutboundAudioStart"},"payload":{}})", 7, 0, false},
      {util::DUPLEX, R"({"header":{"name":"OutboundAudioStarted"},"payload":{}})", 29, 0, false},
      {util::DUPLEX, R"({"header":{"name":"OutboundAudioCompleted"},"payload":{}})", 8, 0, false},
      {util::DUPLEX, R"({"header":{"name":"ClientStateUpdated"},"payload":{}})", 10, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"DialogStateChanged"},"payload":{}})", 10, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"RequestAccepted"},"payload":{}})", 11, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"RequestDenied"},"payload":{}})", 12, 0, false},
      {util::DUPLEX, R"({"header":{"name":"HumanSpeakingEnded"},"payload":{}})", 13, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"SpeechEnded"},"payload":{}})", 13, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"RespondingStarted"},"payload":{}})", 14, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"RespondingEnded"},"payload":{}})", 15, 0, false},
      {util::DUPLEX, R"({"header":{"name":"HumanSpeakingDetail"},"payload":{}})", 16, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"SpeechContent"},"payload":{}})", 16, 0, false},
      {util::DUPLEX, R"({"header":{"name":"RespondingDetail"},"payload":{}})", 17, 0, false},
      {util::DUPLEX_V2, R"({"header":{"name":"RespondingContent"},"payload":{}})", 17, 0, false},
      {util::DUPLEX, R"({"header":{"name":"NetworkStatus"},"payload":{"latency":40}})", 39, 0, false},
      {util::QSP, R"({"header":{"name":"HeartBeat"},"payload":{}})", 29, 0, false},
      {util::DUPLEX, R"({"header":{"name":"started"},"payload":{}})", 29, 0, false},
      {util::DUPLEX, R"({"header":{"name":"Stopped","event":"task-failed"},"payload":{}})", 3, 0, false},
      {util::DUPLEX, R"({"header":{"name":"Error"},"payload":{"error_code":7,"status":9}})", 0, 9, false},
      // Flavour 3: the header event "task-failed" wins, then the output event.
      {util::CORVANE, R"({"header":{"event":"task-failed"},"payload":{"status":44,"output":{"event":"Started"}}})", 0, 44, false},
      {util::CORVANE, R"({"header":{"event":"task-failed"}})", 0, 0, false},
      {util::CORVANE, R"({"header":{"event":"result-generated"}})", -1, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{}})", 29, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{}}})", 29, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"TaskFailed"}}})", 0, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"Started","dialog_id":"x"}}})", 2, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"Stopped"}}})", 3, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"SpeechStarted"}}})", 4, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"InboundAudioReceived"}}})", 5, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"InboundAudioCompleted"}}})", 6, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"OutboundAudioStart"}}})", 7, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"OutboundAudioCompleted"}}})", 8, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"DialogStateChanged"}}})", 10, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"ClientStateUpdated"}}})", 29, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"RequestAccepted"}}})", 11, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"RequestDenied"}}})", 12, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"SpeechEnded"}}})", 13, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"RespondingStarted"}}})", 14, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"RespondingEnded"}}})", 15, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"SpeechContent"}}})", 16, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"RespondingContent"}}})", 17, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"NetworkStatus"}}})", 39, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"HeartBeat"}}})", 29, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":"Error"}}})", 29, 0, false},
      {util::CORVANE, R"({"header":{},"payload":{"terminate":true,"error_code":5,"output":{"event":"TaskFailed"}}})", 0, 5, true},
  };
  for (const auto& c : cases) {
    // A new converter per row keeps ids remembered from a Started message out of the rows that
    // follow.
    IWebSocketFrameResultConverter conv("UTF-8", c.mode);
    auto frame = Text(c.json);
    // The caller owns the returned event, so it goes straight into a unique_ptr.
    std::unique_ptr<QspEvent> ev(conv.convertResult(frame));
    ASSERT_NE(ev, nullptr) << c.json;
    EXPECT_EQ(ev->getMsgType(), c.type) << c.json;
    EXPECT_EQ(ev->getErrorCode(), c.status) << c.json;
    EXPECT_EQ(ev->getTerminate(), c.terminate) << c.json;
    // The event carries the message text as it arrived, not a re-serialised form.
    EXPECT_EQ(ev->getResponse(), c.json);
  }
}

// prefix is matched against the start of the exception text, so a row can leave out the rest.
struct ThrowCase {
  util::RequestMode mode;
  const char* text;
  int code;
  const char* prefix;
};

TEST(FrameConverterTest, BadMessagesThrowTheirCode) {
  // Three codes split the failures: 10000031 is text the JSON reader rejects, 320 is a name that
  // is present but empty, and 311 covers wrong shapes, a missing name included. Fields of the
  // wrong type throw instead of falling back to a default: status "x", status 1e40, which no int
  // can hold, and terminate "yes" end in 311. The words "line : 278" are part of the expected
  // text, so changing them in the converter breaks those rows.
  const ThrowCase cases[] = {
      {util::DUPLEX, "not json", 10000031, "Json reader fail"},
      {util::CORVANE, "{\"header\":", 10000031, "Json reader fail"},
      {util::DUPLEX, R"({"payload":{}})", 311, "Json invalid .. "},
      {util::CORVANE, R"({"header":null})", 311, "Json invalid .. "},
      {util::DUPLEX, R"([1,2])", 311, "Json invalid .. "},
      {util::DUPLEX, R"("text")", 311, "Json invalid .. "},
      {util::DUPLEX, R"({"header":{"namespace":"x"}})", 311, "Json invalid resp="},
      {util::DUPLEX, R"({"header":{"name":""}})", 320, "name of Json invalid resp="},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":""}}})", 320, "name of Json invalid resp="},
      {util::DUPLEX, R"({"header":{"name":{"a":1}}})", 311, "line : 278convertResult Json convert fail resp="},
      {util::DUPLEX, R"({"header":{"name":"Error"},"payload":{"status":"x"}})", 311, "line : 278"},
      {util::DUPLEX, R"({"header":{"name":"Error"},"payload":{"status":1e40}})", 311, "line : 278"},
      {util::DUPLEX, R"({"header":"x"})", 311, "line : 278"},
      {util::DUPLEX, R"({"header":{"name":"Error"},"payload":[1]})", 311, "line : 278"},
      {util::CORVANE, R"({"header":{},"payload":{"output":"x"}})", 311, "line : 278"},
      {util::CORVANE, R"({"header":{},"payload":{"output":{"event":[1]}}})", 311, "line : 278"},
      {util::DUPLEX, R"({"header":{"name":"Stopped"},"payload":{"terminate":"yes"}})", 311, "line : 278"},
  };
  for (const auto& c : cases) {
    IWebSocketFrameResultConverter conv("UTF-8", c.mode);
    auto frame = Text(c.text);
    try {
      std::unique_ptr<QspEvent> ev(conv.convertResult(frame));
      // ADD_FAILURE records the failure and goes on, so the remaining rows still run.
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.getErrorcode(), c.code) << c.text;
      // rfind with position 0 can match only at the start, which makes this a starts-with test.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      // Parse failures are exempt, so their text need not quote the message. The other failures
      // must hold it whole after " resp=".
      if (c.code != 10000031) {
        EXPECT_NE(std::string(e.what()).find(std::string(" resp=") + c.text), std::string::npos) << e.what();
      }
    }
  }
}

// What one message may cost is bounded before the JSON library reads it: members and
// elements, and nesting. Commas and brackets inside texts count for nothing.
TEST(FrameConverterTest, MessagesBeyondTheirCostAreRefusedBeforeTheyAreRead) {
  // The payload and the outer object are left open here; the loop closes them with "}}" after the
  // bulk value.
  const std::string head = R"({"header":{"name":"RespondingContent"},"payload":{"bulk":)";
  // Gives {"m0":0,"m1":0} for n = 2. The names differ, so no member replaces another.
  auto members = [](size_t n) {
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    return text + "}";
  };
  // Gives [0,0] for n = 2, with as many separating commas as members(2) but no names.
  auto elements = [](size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]";
  };
  struct Case {
    std::string bulk;
    const char* refusal;  // nullptr: an event
  };
  // Both limits are tried from each side. A million entries are reported as 1000005, an overhead
  // of 5, so 99990 elements come to 99995 and stay under 100000. Brackets 63 deep plus the two
  // outer objects make 65 levels, one over 64, while 40 plus 2 pass. The last row has an escaped
  // quote inside its string, so a scan that took it for the closing quote would lose track of what
  // is text.
  const Case cases[] = {
      // The message's own three objects and comma, and the bulk's 10^6 - 1 commas.
      {members(1000000), "service message refused: 1000005 values, more than the limit of 100000"},
      {elements(1000000), "service message refused: 1000005 values, more than the limit of 100000"},
      {std::string(40, '[') + std::string(40, ']'), nullptr},
      // Two levels are the message's own.
      {std::string(63, '[') + std::string(63, ']'), "service message refused: nested deeper than 64"},
      {elements(99990), nullptr},
      {"\"" + std::string(300000, ',') + "[{\\\"\"", nullptr},  // all inside one text
  };
  for (const Case& c : cases) {
    // The bulk can run to megabytes, so the trace shows its first 40 characters.
    SCOPED_TRACE(c.bulk.substr(0, 40));
    IWebSocketFrameResultConverter conv("UTF-8", util::DUPLEX_V2);
    auto frame = Text(head + c.bulk + "}}");
    try {
      std::unique_ptr<QspEvent> ev(conv.convertResult(frame));
      EXPECT_EQ(c.refusal, nullptr);
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev->getMsgType(), 17);
    } catch (const util::ExceptionWithString& e) {
      // This must be ASSERT: a null refusal may not reach the string comparison below.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_EQ(e.getErrorcode(), 311);
      // Compared whole, so a refusal states its limit without quoting the message, unlike the 311
      // failures of the previous test.
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

// DUPLEX_V2 takes session_id from the header and dialog_id from the payload. CORVANE takes
// dialog_id from payload.output, so the value "wrong" one level up is ignored, and the session id
// stays empty when the message has none.
TEST(FrameConverterTest, StartedRemembersIdsPerFlavour) {
  IWebSocketFrameResultConverter v2("UTF-8", util::DUPLEX_V2);
  auto f = Text(R"({"header":{"name":"Started","session_id":"s1"},"payload":{"dialog_id":"d1"}})");
  std::unique_ptr<QspEvent> ev(v2.convertResult(f));
  EXPECT_EQ(ev->getMsgType(), 2);
  EXPECT_EQ(v2.getLastSessionId(), "s1");
  EXPECT_EQ(v2.getLastDialogId(), "d1");

  IWebSocketFrameResultConverter v3("UTF-8", util::CORVANE);
  auto g = Text(R"({"header":{},"payload":{"dialog_id":"wrong","output":{"event":"Started","dialog_id":"d3"}}})");
  std::unique_ptr<QspEvent> ev3(v3.convertResult(g));
  EXPECT_EQ(v3.getLastDialogId(), "d3");
  EXPECT_EQ(v3.getLastSessionId(), "");
  // A later non-start message leaves the ids alone.
  auto h = Text(R"({"header":{},"payload":{"output":{"event":"SpeechEnded","dialog_id":"other"}}})");
  std::unique_ptr<QspEvent> ev4(v3.convertResult(h));
  EXPECT_EQ(v3.getLastDialogId(), "d3");
}

// Three bytes of binary data give no event; four give one of type 9 that carries the bytes
// unchanged.
TEST(FrameConverterTest, BinaryAndOtherOpcodes) {
  IWebSocketFrameResultConverter conv("UTF-8", util::CORVANE);
  util::WebsocketFrame f;
  f.type = 2;
  f.data = {1, 2, 3};
  EXPECT_EQ(conv.convertResult(f), nullptr);
  f.data.push_back(4);
  std::unique_ptr<QspEvent> ev(conv.convertResult(f));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->getMsgType(), 9);
  EXPECT_EQ(ev->getBinaryData(), f.data);
  // Opcodes 0, 8, 9 and 10 are continuation, close, ping and pong, and 3 is reserved. They give
  // null here even with JSON as data; close frames go through convertClosedResult instead.
  for (int type : {0, 8, 9, 10, 3}) {
    util::WebsocketFrame g = Text("{\"header\":{}}");
    g.type = type;
    EXPECT_EQ(conv.convertResult(g), nullptr) << type;
  }
}

TEST(FrameConverterTest, GbkEncodingConvertsTheCarriedText) {
  IWebSocketFrameResultConverter conv("GBK", util::DUPLEX);
  // The text is U+4F60, which is e4 bd a0 in UTF-8 and c4 e3 in GBK. The input stays UTF-8; the
  // encoding given to the constructor applies to the response handed out.
  const std::string utf8 = "{\"header\":{\"name\":\"SpeechContent\"},\"payload\":{\"text\":\"\xe4\xbd\xa0\"}}";
  auto f = Text(utf8);
  std::unique_ptr<QspEvent> ev(conv.convertResult(f));
  EXPECT_EQ(ev->getMsgType(), 16);
  EXPECT_NE(ev->getResponse().find("\xc4\xe3"), std::string::npos);
}

// A close reaches the caller as a Stopped event of type 3, with the close code as error code even
// for the normal 1000. The response is compared as text, so member order and spacing count.
TEST(FrameConverterTest, CloseInFlavourOne) {
  IWebSocketFrameResultConverter conv("UTF-8", util::DUPLEX);
  // The quotes in the reason must come out escaped, or the JSON built around them would not parse.
  auto f = Close(1000, "bye \"now\"");
  std::unique_ptr<QspEvent> ev(conv.convertClosedResult(f));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->getMsgType(), 3);
  EXPECT_EQ(ev->getErrorCode(), 1000);
  EXPECT_FALSE(ev->getTerminate());
  EXPECT_EQ(ev->getResponse(),
            R"({"header":{"name":"Stopped"},"payload":{"channelClosed":"qsp request finished.","closecode":1000,"status":"bye \"now\""}})");
}

TEST(FrameConverterTest, CloseInTaskProtocol) {
  IWebSocketFrameResultConverter conv("UTF-8", util::CORVANE);
  auto started = Text(R"({"header":{},"payload":{"output":{"event":"Started","dialog_id":"dlg"}}})");
  // Converted for its side effect, the remembered dialog id. The event is not needed, but the
  // caller still has to free it.
  delete conv.convertResult(started);
  // 1005 is the reserved code for a close that carried no status, and 4001 lies in the range left
  // for private use. Both pairs spell out std::string so that the braced list has one element
  // type.
  for (const auto& c : {std::make_pair(1005, std::string()), std::make_pair(4001, std::string("r"))}) {
    auto f = Close(c.first, c.second);
    std::unique_ptr<QspEvent> ev(conv.convertClosedResult(f));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->getMsgType(), 3);
    EXPECT_EQ(ev->getErrorCode(), c.first);
    convjson::Value root;
    // The response is checked field by field because request_id is pinned by its length alone, so
    // the whole text cannot be compared.
    ASSERT_TRUE(convsdk::json::ParseObject(ev->getResponse(), &root));
    EXPECT_EQ(root["header"]["status_code"].asInt(), c.first);
    // The status texts read Success for 4001 as well; the code and the reason are what tell the
    // two closes apart.
    EXPECT_EQ(root["header"]["status_name"].asString(), "Success");
    EXPECT_EQ(root["header"]["status_message"].asString(), "Success");
    EXPECT_EQ(root["header"]["request_id"].asString().size(), 32u);
    EXPECT_EQ(root["payload"]["status"].asString(), c.second);
    EXPECT_EQ(root["payload"]["closecode"].asInt(), c.first);
    EXPECT_EQ(root["payload"]["output"]["event"].asString(), "Stopped");
    EXPECT_EQ(root["payload"]["output"]["dialog_id"].asString(), "dlg");
  }
}

// With no Started message before the close, dialog_id is left out instead of being sent empty. The
// two methods also keep to their own frames: a text frame gives null from convertClosedResult.
TEST(FrameConverterTest, CloseWithoutDialogIdAndNonClose) {
  IWebSocketFrameResultConverter conv("UTF-8", util::CORVANE);
  auto f = Close(1000, "");
  std::unique_ptr<QspEvent> ev(conv.convertClosedResult(f));
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::ParseObject(ev->getResponse(), &root));
  EXPECT_FALSE(root["payload"]["output"].isMember("dialog_id"));
  auto t = Text("{}");
  EXPECT_EQ(conv.convertClosedResult(t), nullptr);
}

struct LongResponseCase {
  util::RequestMode mode;
  const char* before;  // the response is `before`, 2 MB of text, `after`
  const char* after;
  int code;  // 0: an event; else the code thrown
  char level;  // of the line that quotes the response, beside the info line of every response
};

// A response of megabytes is quoted cut in the info, warning and error lines (the host's log
// callback gets each line whole); the event or failure text it becomes keeps it whole.
TEST(FrameConverterTest, LongResponsesAreCutInLogLinesButCarriedWhole) {
  // 2u << 20 is 2097152 characters, far above the length allowed for a log line below.
  const std::string big(2u << 20, 'x');
  // The rows cover a normal event, a missing header, an empty name and a CORVANE payload without
  // output. The last still yields an event, but with a warning line.
  const LongResponseCase cases[] = {
      {util::DUPLEX_V2, R"({"header":{"name":"SpeechContent"},"payload":{"text":")", R"("}})", 0, 'D'},
      {util::DUPLEX, R"({"payload":{"text":")", R"("}})", 311, 'E'},
      {util::DUPLEX, R"({"header":{"name":""},"payload":{"text":")", R"("}})", 320, 'E'},
      {util::CORVANE, R"({"header":{},"payload":{"text":")", R"("}})", 0, 'W'},
  };
  for (const LongResponseCase& c : cases) {
    SCOPED_TRACE(c.before);
    // The lines keep the text cut; the console need not print megabytes of them.
    testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
    // Made anew for each row, so the counts below belong to one conversion.
    testing_support::ConvLogCollector log;
    IWebSocketFrameResultConverter conv("UTF-8", c.mode);
    const std::string response = c.before + big + c.after;
    auto frame = Text(response);
    // Filled from the event or from the exception, so the checks after the try serve both
    // outcomes.
    std::string carried;
    int code = 0;
    try {
      std::unique_ptr<QspEvent> ev(conv.convertResult(frame));
      ASSERT_NE(ev, nullptr);
      carried = ev->getResponse();
    } catch (const util::ExceptionWithString& e) {
      code = e.getErrorcode();
      carried = e.what();
    }
    EXPECT_EQ(c.code, code);
    EXPECT_NE(std::string::npos, carried.find(big));
    // The longest line over the four levels, so one uncut quote at any of them breaks the upper
    // bound.
    const size_t longest = log.Longest("DIWE");
    EXPECT_GT(longest, 1024u);  // cut, not left out
    // Leaves 256 bytes beyond the 1024 for the cut marker and the words around the quote.
    EXPECT_LE(longest, 1024u + 256u);
    // The marker is a UTF-8 ellipsis followed by the full size. The first row wraps the text in 57
    // bytes, so its marker ends in (2097209 bytes).
    const std::string cut = "\xE2\x80\xA6(" + std::to_string(response.size()) + " bytes)";
    // The message as received: a debug line, cut.
    EXPECT_EQ(1, log.Count('D', cut));
    // For level D the debug line counted above is already the quoting line; the other rows need a
    // second one at their own level.
    if (c.level != 'D') {
      EXPECT_EQ(1, log.Count(c.level, cut));
    }
  }
}

}  // namespace
