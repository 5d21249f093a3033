// Engine events through the bridge into the engine session's callback members, against the
// recording engine.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "VoiceChatManagerTestSupport.h"
#include "convsdk/engine/conv_event.h"
#include "support/recording_conversation_engine.h"

namespace {

using convsdk::ConvEvent;
using testing_support::ScopedRecordingEngine;

// Sends hand-built engine events into a connected session and checks what comes out: the lines its
// callback members record, the entries its usage counter gains, its Disconnect calls and its debug
// log. The table from Rows() is the shared input. One test checks it row by row with a recorder
// attached, another replays all of it into a session that has no callbacks set. The fixture
// connects and drains the session's queue before a test delivers anything, and a test drains again
// before it counts work that an event may have queued. The last two tests cover the trace output
// and a session released from inside its own callback.
constexpr const char* kFatalQuota =
    R"({"header":{"event":"task-failed","task_id":"t"},"payload":{"error_code":40030000,"error_message":"quota"}})";
constexpr const char* kFatalTask =
    R"({"header":{"event":"task-failed","task_id":"t"},"payload":{"error_code":40000004,"error_message":"task"}})";
constexpr const char* kOtherFailure =
    R"({"header":{"event":"task-failed","task_id":"t"},"payload":{"error_code":40020000,"error_message":"other"}})";

// An event of engine type `type` whose whole response is `response`.
std::unique_ptr<ConvEvent> Typed(int type, const std::string& response) {
  // The type is set after construction, so the number passed in decides and not the text. A row
  // can therefore use "{}" as its response, or a number such as -1.
  auto event = std::make_unique<ConvEvent>(response);
  event->SetMsgType(static_cast<ConvEvent::ConvEventType>(type));
  return event;
}

// `output` is pasted in unquoted and has to be a complete JSON value. That lets a row leave out
// the tag or give keyword_str as the number 5.
std::unique_ptr<ConvEvent> Keyword(const std::string& output) {
  return Typed(ConvEvent::kKeywordSpotted,
               R"({"header":{"name":"KeywordSpotted"},"payload":{"output":)" + output + "}}");
}

std::unique_ptr<ConvEvent> Request(int sub, const std::string& response) {
  // The sub-type goes in through the constructor and must survive the SetMsgType below. The rows
  // for kStart and kRequestToRespond differ only in this number, yet the first expects no callback
  // and the second expects "request 35".
  auto event =
      std::make_unique<ConvEvent>(static_cast<ConvEvent::ConvEventType>(sub), "t", "d", "");
  event->SetMsgType(ConvEvent::kRTCMessage);
  // The constructor was given no response text, so the body is added here. It is what the request
  // callback is expected to hand on, as in {"x":1}.
  event->UpdateAllResponse(response.c_str());
  return event;
}

std::unique_ptr<ConvEvent> State(int state) {
  auto event = std::make_unique<ConvEvent>(
      R"({"header":{"name":"DialogStateChanged"},"payload":{"output":{"state":"Listening"}}})");
  // The text above says "Listening" whatever the argument. State 1 is left as parsed from it, so
  // that row covers the parsing, while other values replace it: State(5) still carries the word
  // "Listening" but is expected to log "unknown state: 5".
  if (state != 1) event->SetDialogStateChanged(state);
  return event;
}

// One engine event with everything it may cause. The lists are compared whole, so an empty one
// states that nothing may be recorded, not that the result is ignored.
struct CallbackRow {
  const char* name;
  // A factory rather than an event, because Deliver takes ownership and two tests go through the
  // same table. Each run needs a fresh object.
  std::function<std::unique_ptr<ConvEvent>()> event;
  std::vector<std::string> callbacks;
  // Only the entries this event adds to the usage counter, not the counter's total so far.
  std::vector<std::string> usage;
  // True expects exactly one new Disconnect call at the engine, false expects none.
  bool disconnects;
  const char* debugLine;  // an OLLogger DEBUG line it writes, or null
};

// Built on the first call and shared by the tests. Some neighbouring rows mark a boundary:
// 40030000 and 40000004 cancel the usage count and disconnect, while 40020000 only reports the
// failure. An empty or unknown keyword tag falls back to main_keyword, but a missing tag or a
// keyword_str that is not text drops the event. Row order matters to the test without callbacks,
// which expects its usage entries in this order.
const std::vector<CallbackRow>& Rows() {
  // The lambdas capture these strings by value because the static table outlives this call. A
  // reference would dangle as soon as the function returned.
  const std::string custom = R"({"payload":{"customInfo":{"llmRequestTime":"1700000000000"}}})";
  const std::string speech =
      R"({"header":{"name":"SpeechContent"},"payload":{"output":{"text":"hi"}}})";
  // clang-format off
  static const std::vector<CallbackRow> rows = {
      {"connected", [] { return Typed(1, "{}"); }, {}, {}, false, nullptr},
      {"initialized", [] { return Typed(2, "{}"); }, {}, {}, false, nullptr},
      {"started", [] { return Typed(3, "{}"); }, {"started"}, {"start 1"}, false, nullptr},
      {"fatal quota", [] { return std::make_unique<ConvEvent>(kFatalQuota); },
       {"failed VoiceChat.40030000 service error 40030000: quota"}, {"cancel keep"}, true, nullptr},
      {"fatal task", [] { return std::make_unique<ConvEvent>(kFatalTask); },
       {"failed VoiceChat.40000004 service error 40000004: task"}, {"cancel keep"}, true, nullptr},
      {"other failure", [] { return std::make_unique<ConvEvent>(kOtherFailure); },
       {"failed VoiceChat.40020000 service error 40020000: other"}, {}, false, nullptr},
      {"negative status", [] { return std::make_unique<ConvEvent>("broken", "gone", -1); },
       {"failed VoiceChat.-1 AecAlignerUnavailable (-1): gone"}, {}, false, nullptr},
      {"completed", [] { return Typed(4, "{}"); }, {}, {}, false, nullptr},
      {"sentence begin", [] { return Typed(5, "{}"); }, {"event SpeechStarted"}, {}, false, nullptr},
      {"sentence end", [] { return Typed(6, "{}"); }, {"event SpeechEnded"}, {}, false, nullptr},
      {"output started", [] { return Typed(7, "{}"); }, {"event RespondingStarted"}, {}, false, nullptr},
      {"output completed", [custom] { return Typed(8, custom); },
       {R"(ended {"llmRequestTime":"1700000000000"})", "event RespondingEnded"}, {}, false, nullptr},
      {"output completed without info", [] { return Typed(8, R"({"payload":{}})"); },
       {"ended (absent)", "event RespondingEnded"}, {}, false, nullptr},
      {"output completed with info not an object", [] { return Typed(8, R"({"payload":{"customInfo":"x"}})"); },
       {"ended (absent)", "event RespondingEnded"}, {}, false, nullptr},
      {"request accepted", [] { return Typed(12, "{}"); }, {"event RequestAccepted"}, {}, false,
       "EVENT_INTERRUPT_ACCEPTED-----"},
      {"request denied", [] { return Typed(13, "{}"); }, {}, {}, false, nullptr},
      {"voice request accepted", [] { return Typed(14, "{}"); }, {"event RequestAccepted"}, {}, false,
       "EVENT_INTERRUPT_ACCEPTED-----"},
      {"voice request denied", [] { return Typed(15, "{}"); }, {}, {}, false, nullptr},
      {"speech content", [speech] { return Typed(18, speech); },
       {R"(message 0 {"header":{"name":"SpeechContent"},"payload":{"output":{"text":"hi"}}})"}, {}, false, nullptr},
      {"speech content not json", [] { return Typed(18, "not json"); }, {"message 0 (absent)"}, {}, false, nullptr},
      {"responding content", [] { return Typed(19, R"({"a":1})"); }, {R"(message 1 {"a":1})"}, {}, false, nullptr},
      {"keyword other", [] { return Keyword(R"({"keyword_str":"hey","keyword_tag":"other_keyword"})"); },
       {"keyword hey other_keyword"}, {}, false, nullptr},
      {"keyword main", [] { return Keyword(R"({"keyword_str":"hey","keyword_tag":"main_keyword"})"); },
       {"keyword hey main_keyword"}, {}, false, nullptr},
      {"keyword empty tag", [] { return Keyword(R"({"keyword_str":"hey","keyword_tag":""})"); },
       {"keyword hey main_keyword"}, {}, false, nullptr},
      {"keyword unknown tag", [] { return Keyword(R"({"keyword_str":"hey","keyword_tag":"x"})"); },
       {"keyword hey main_keyword"}, {}, false, nullptr},
      {"keyword without tag", [] { return Keyword(R"({"keyword_str":"hey"})"); }, {}, {}, false, nullptr},
      {"keyword not a text", [] { return Keyword(R"({"keyword_str":5,"keyword_tag":"main_keyword"})"); }, {}, {},
       false, nullptr},
      {"keyword trusted", [] { return Typed(22, "{}"); }, {}, {}, false, nullptr},
      {"voice timeout", [] { return Typed(23, "{}"); }, {"event VoiceTimeout"}, {}, false, nullptr},
      {"other message", [] { return Typed(29, "{}"); }, {}, {}, false, nullptr},
      {"invalid", [] { return Typed(-1, "{}"); }, {}, {}, false, nullptr},
      {"state responding", [] { return State(2); }, {"state Responding"}, {}, false, "state to DIALOG_RESPONDING"},
      {"state listening", [] { return State(1); }, {"state Listening"}, {}, false, "state to DIALOG_LISTENING"},
      {"state unknown", [] { return State(5); }, {}, {}, false, "unknown state: 5"},
      {"request start", [] { return Request(ConvEvent::kStart, R"({"x":1})"); }, {}, {}, false, nullptr},
      {"request to respond", [] { return Request(ConvEvent::kRequestToRespond, R"({"x":1})"); },
       {R"(request 35 {"x":1})"}, {}, false, nullptr},
      {"request unknown", [] { return Request(41, R"({"x":2})"); }, {R"(request -1 {"x":2})"}, {}, false, nullptr},
      {"request array", [] { return Request(ConvEvent::kRequestToRespond, "[1]"); }, {}, {}, false, nullptr},
      {"request not json", [] { return Request(ConvEvent::kRequestToRespond, "x"); }, {}, {}, false, nullptr},
      {"synthesized", [] { return std::make_unique<ConvEvent>(std::vector<unsigned char>{1, 2}, "", ""); },
       {"synthesized 1 len=2"}, {}, false, nullptr},
      {"synthesized empty", [] { return std::make_unique<ConvEvent>(std::vector<unsigned char>{}, "", ""); }, {}, {},
       false, nullptr},
      {"sound level", [] { return std::make_unique<ConvEvent>(-40.0f, 37, ""); }, {"volume 0.37"}, {}, false, nullptr},
      {"processed audio",
       [] { return std::make_unique<ConvEvent>(std::vector<unsigned char>(8, 0), ConvEvent::kUserBinary, 0, 2); },
       {"processed 1 len=8 rate=16000 level=0 channel=2"}, {}, false, nullptr},
      {"connection changed", [] { return Typed(17, "{}"); }, {}, {}, false, nullptr},
      {"network status", [] { return Typed(20, "{}"); }, {}, {}, false, nullptr},
  };
  // clang-format on
  return rows;
}

class OLVoiceChatManagerCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::SetResourceDirectory(resources_.path()));
    auto usage = std::make_unique<RecordingUsageTimeManager>();
    // The raw pointer is taken before the counter is moved into the session. It is valid only as
    // long as the session lives.
    usage_ = usage.get();
    manager_ = OLVoiceChatManager::create(std::string("wss://x"), ChainMode::WebSocket, "app", "ws",
                                          OLAudioDataChannelMode::both, std::move(usage));
    // Attached before connect, so the recorder is in place before the first event can arrive.
    callbacks_.Attach(*manager_);
    ASSERT_TRUE(manager_->connect("sk-key", std::nullopt, DialogMode::duplex,
                                  MultiModalRequestParam(), std::nullopt));
    // connect hands its engine work to the session's queue. Without this drain a test could
    // deliver an event before there is a conversation to take it.
    DrainQueue(*manager_);
  }

  // Members are destroyed in reverse order, so manager_ goes first, while the recorder, the
  // console capture and the recording engine that it may still use are alive. Keep manager_ last.
  VoiceChatSettingsGuard settings_;
  ScopedRecordingEngine engine_;
  testing_support::TempDir resources_;
  testing_support::ConsoleCapture console_;
  RecordingUsageTimeManager* usage_ = nullptr;
  RecordedCallbacks callbacks_;
  std::shared_ptr<OLVoiceChatManager> manager_;
};

// All rows run on the one session of the fixture. The rows after the two fatal ones are delivered
// to a session that has already asked to disconnect, and they must still give their callbacks.
TEST_F(OLVoiceChatManagerCallbacksTest, EachEngineEventGivesItsCallbacks) {
  for (const CallbackRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    callbacks_.Clear();
    // The usage counter, the engine's call list and the shared log keep growing from row to row,
    // so each row is judged by what it adds to these starting sizes. Only the callback recorder is
    // cleared.
    const size_t usage_before = usage_->Calls().size();
    const size_t disconnects_before = engine_->Calls("Disconnect").size();
    const size_t logs_before = OLLogger::shared().getAllLogs().size();
    ASSERT_TRUE(engine_->Deliver(row.event()));
    // The drain lets work that the event put on the session's queue finish, such as the disconnect
    // after a fatal failure, before anything is counted.
    DrainQueue(*manager_);
    EXPECT_EQ(callbacks_.Lines(), row.callbacks);
    // Callbacks must run on the engine's callback thread and not on the session's queue. A row
    // without callbacks passes here with an empty list.
    for (const std::string& thread : callbacks_.Threads()) EXPECT_EQ(thread, "fake_callback");
    const auto usage = usage_->Calls();
    EXPECT_EQ(std::vector<std::string>(usage.begin() + usage_before, usage.end()), row.usage);
    EXPECT_EQ(engine_->Calls("Disconnect").size() - disconnects_before, row.disconnects ? 1u : 0u);
    if (row.debugLine != nullptr) {
      const auto logs = OLLogger::shared().getAllLogs();
      bool found = false;
      for (size_t i = logs_before; i < logs.size(); ++i) {
        // The level and the whole message must match. Other log entries may appear around it, so
        // one match among the new entries is enough.
        found |= logs[i].level == LogLevel::debug && logs[i].message == row.debugLine;
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(OLVoiceChatManagerCallbacksTest,
       UnsetCallbacksAreSkippedButTheCounterAndDisconnectStillRun) {
  auto bare = OLVoiceChatManager::create(std::string("wss://x"), ChainMode::WebSocket, "app", "ws",
                                         OLAudioDataChannelMode::both,
                                         std::make_unique<RecordingUsageTimeManager>());
  // The downcast is valid because create was given exactly this type just above. The pointer is
  // borrowed from `bare`.
  auto* usage = static_cast<RecordingUsageTimeManager*>(&bare->usageTimeManager());
  ASSERT_TRUE(bare->connect("sk-key", std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                            std::nullopt));
  DrainQueue(*bare);
  for (const CallbackRow& row : Rows()) ASSERT_TRUE(engine_->Deliver(row.event()));
  DrainQueue(*bare);
  // The "started" row gives the first entry and the two fatal rows give one cancel each. The
  // missing callbacks must not stop any of them.
  EXPECT_EQ(usage->Calls(), (std::vector<std::string>{"start 1", "cancel keep", "cancel keep"}));
  // This is the engine's total over both sessions. It equals the two fatal rows because the
  // fixture's session is never disconnected in this test.
  EXPECT_EQ(engine_->Calls("Disconnect").size(), 2u);
  EXPECT_TRUE(callbacks_.Lines().empty());  // the other session heard nothing
}

TEST_F(OLVoiceChatManagerCallbacksTest, EventsAndAudioAreTracedInTheDebugLog) {
  // The event is built with engine type 3, but the trace line expected below shows it as 2. The
  // two numbers are not interchangeable when reading a log.
  ASSERT_TRUE(engine_->Deliver(Typed(3, R"({"k":"v"})")));
  ASSERT_TRUE(engine_->Deliver(std::make_unique<ConvEvent>(std::vector<unsigned char>(8, 0),
                                                           ConvEvent::kUserBinary, 24000, 1)));
  // Caching is on only around the engine's log line, so this line is what the check on the kept
  // messages looks for. It is switched off again below because the debugger is shared by the whole
  // process.
  OLVoiceChatDebugger::shared().setIsCaching(true);
  ASSERT_TRUE(engine_->EmitLog(convsdk::kLogLevelWarning, "engine line 42"));
  // The engine is flushed before the debugger, so that the line has been handed over by the time
  // the debugger writes out what it holds.
  ASSERT_TRUE(engine_->Flush());
  OLVoiceChatDebugger::shared().flush();
  const std::vector<std::string> kept = OLVoiceChatDebugger::shared().logMessages();
  OLVoiceChatDebugger::shared().setIsCaching(false);
  // One line per event.
  const std::string trace =
      "event received: 2, code: 0, error: , terminate: false, result: {\"k\":\"v\"}";
  int events = 0, audio = 0, lines = 0;
  for (const std::string& line : console_.RawLines()) {
    if (line.find("[Lumora::OLVoiceChat:") == std::string::npos) continue;
    // A comparison with the end of the line, since a prefix comes before the trace. The length
    // check must come first: for a shorter line the subtraction would wrap around and compare
    // would throw.
    events += line.size() >= trace.size() &&
              line.compare(line.size() - trace.size(), trace.size(), trace) == 0;
    audio += line.find("| audio data to send, len:8, sample:24000, level:0, channel:1") !=
             std::string::npos;
    lines += line.find("| engine line 42") != std::string::npos;
  }
  EXPECT_EQ(events, 1);
  EXPECT_EQ(audio, 1);
  // The engine log prints its own lines: the manager keeps them for the log export only.
  EXPECT_EQ(lines, 0);
  int kept_lines = 0;
  for (const std::string& line : kept) kept_lines += line.find("| engine line 42") != std::string::npos;
  EXPECT_EQ(kept_lines, 1);
}

TEST_F(OLVoiceChatManagerCallbacksTest, ReleasedFromInsideACallbackEndsCleanly) {
  // Taken before the move below empties manager_, and the only way left to see when the session is
  // gone.
  std::weak_ptr<OLVoiceChatManager> weak = manager_;
  // The session's callback owns the holder and the holder owns the session, a cycle that keeps the
  // session alive until the event arrives. The reset inside the callback breaks it and drops the
  // last reference there.
  auto holder = std::make_shared<std::shared_ptr<OLVoiceChatManager>>(std::move(manager_));
  (*holder)->conversationStarted = [holder] { holder->reset(); };
  ASSERT_TRUE(engine_->Emit(Typed(3, "{}")));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return weak.expired(); }));
  // An expired weak pointer only shows that the last reference is gone. The engine's conversation
  // may end later, so it is waited for separately before the calls are read.
  ASSERT_TRUE(engine_->WaitForNoneAlive());
  const auto destroys = engine_->Calls("DestroyConversation");
  // The conversation is destroyed in two attempts: the first is turned down with 55, the second
  // succeeds with 0. A release that gave up after the first code would leave the conversation
  // alive.
  ASSERT_EQ(destroys.size(), 2u);
  EXPECT_EQ(destroys[0].result, 55);
  EXPECT_EQ(destroys[1].result, 0);
}

}  // namespace
