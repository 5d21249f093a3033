/*
 * Checks how a QspEvent from the WebSocket client becomes a ConvEvent and how that event reaches a
 * listener. A table of cases compares the converted type, status, error text, terminate flag and
 * binary size. The fixture then runs the relay function on a real protocol object and looks at the
 * delivering thread, null arguments, a missing callback and a protocol already released. Its
 * callback is a plain function, so it finds the record it writes to through a global pointer that
 * the fixture sets and clears around each test.
 */
#include "convsdk/interaction/ws_int_pro_on_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"

namespace {

using convsdk::ConvEvent;

// The name that counts sits in payload.output.event; header.event only says result-generated, yet
// the type expected from this text is kDialogStateChanged.
constexpr const char* kListening =
    R"({"header":{"event":"result-generated","task_id":"t-1"},)"
    R"("payload":{"output":{"event":"DialogStateChanged","dialog_id":"d-1","state":"Listening"}}})";

// The rows below are filled by position, so the order of these fields must match the order inside
// the braces.
struct RelayCase {
  const char* label;
  QspEvent event;
  int type;             // expected ConvEvent type
  int status;           // expected status code
  std::string error;    // expected error message
  bool terminate;       // expected terminate flag
  size_t binary_bytes;  // expected binary size
};

std::vector<RelayCase> Cases() {
  std::vector<RelayCase> cases;
  cases.push_back({"binary without text",
                   QspEvent(std::vector<unsigned char>(320, 7), 0, QspEvent::kBinary),
                   ConvEvent::kBinary, 0, "", false, 320});
  // A JSON text names the type, whatever slot it arrived through.
  cases.push_back({"json through the network-status slot",
                   QspEvent(kListening, 0, QspEvent::kNetworkStatus),
                   ConvEvent::kDialogStateChanged, 0, "", false, 0});
  // Valid JSON without an event name: the type expected is the one of the slot it came through.
  cases.push_back({"json naming no event",
                   QspEvent(R"({"header":{"x":1}})", 0, QspEvent::kOtherMessage),
                   ConvEvent::kOtherMessage, 0, "", false, 0});
  // This text is no JSON, so type, status and flag come from the QspEvent itself and the whole
  // text becomes the error message.
  cases.push_back({"broken connection",
                   QspEvent("recv websocket frame failed socket may closed", 51,
                            QspEvent::kConversationFailed, true),
                   ConvEvent::kConversationFailed, 51,
                   "recv websocket frame failed socket may closed", true, 0});
  // Same status 51 as the broken connection but the flag is off, so terminating follows the flag
  // and not the status.
  cases.push_back({"failure that does not terminate",
                   QspEvent("send start request failed", 51, QspEvent::kConversationFailed, false),
                   ConvEvent::kConversationFailed, 51, "send start request failed", false, 0});
  // The client's task-failed wrapping of a connect failure keeps the terminate flag.
  cases.push_back({"wrapped connect failure",
                   QspEvent(R"({"header":{"name":"TaskFailed","status":301,)"
                            R"("status_text":"upgrade refused"}})",
                            301, QspEvent::kConversationFailed, true),
                   ConvEvent::kConversationFailed, 301, "upgrade refused", true, 0});
  // The client ends the session on every failure: a service's "recoverable" failure the
  // client delivers with terminate set reaches the engine as terminating.
  cases.push_back({"service failure that does not terminate",
                   QspEvent(R"({"header":{"name":"TaskFailed","status":44,"status_text":"x"},)"
                            R"("payload":{"terminate":false}})",
                            44, QspEvent::kConversationFailed, true),
                   ConvEvent::kConversationFailed, 44, "x", true, 0});
  // The text equals that of the row before and only the QspEvent flag differs; the outcome follows
  // that flag and not the payload's "terminate".
  cases.push_back({"service failure that the client keeps open",
                   QspEvent(R"({"header":{"name":"TaskFailed","status":44,"status_text":"x"},)"
                            R"("payload":{"terminate":false}})",
                            44, QspEvent::kConversationFailed, false),
                   ConvEvent::kConversationFailed, 44, "x", false, 0});
  // JSON that is no object names nothing: the client's own failure text.
  cases.push_back({"number text", QspEvent("404", 404, QspEvent::kConversationFailed, true),
                   ConvEvent::kConversationFailed, 404, "404", true, 0});
  return cases;
}

TEST(WsRelayEventTest, EachServiceEventBecomesTheEngineEventItsTextNames) {
  for (const RelayCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<ConvEvent> event = convsdk::MakeRelayEvent(c.event, "task-1", "local-1");
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(c.type, event->GetMsgType());
    EXPECT_EQ(c.status, event->GetStatusCode());
    EXPECT_EQ(c.error, event->GetErrorMessage());
    EXPECT_EQ(c.terminate, event->GetTerminate());
    EXPECT_EQ(static_cast<int>(c.binary_bytes), event->GetBinaryDataSize());
  }
}

TEST(WsRelayEventTest, ServiceTextsCarryTheLocalTaskId) {
  // The service's id and the local one differ here, so finding local-9 in the header shows that it
  // was added to the text.
  std::unique_ptr<ConvEvent> event =
      convsdk::MakeRelayEvent(QspEvent(kListening, 0, QspEvent::kOtherMessage), "t-1", "local-9");
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::ParseObject(event->GetAllResponse(), &root));
  std::string local;
  EXPECT_TRUE(convsdk::json::GetString(root["header"], "local_task_id", &local));
  EXPECT_EQ("local-9", local);
  EXPECT_EQ(ConvEvent::kDialogStateChanged, event->GetMsgType());
  EXPECT_EQ(1, event->GetDialogStateChanged());
}

// What a listener saw, for the relay tests.
struct Seen {
  // Guards types, which the callback fills and the test reads.
  std::mutex mutex;
  std::vector<int> types;
  std::atomic<bool> inside_relay{false};
  // Set once the protocol exists, before any event is relayed; the callback compares against it.
  const convsdk::WsInteractionProtocol* protocol = nullptr;
};

// The only context a callback gets is the engine pointer, and these tests leave that null. Valid
// only between SetUp and TearDown.
Seen* g_seen = nullptr;

void Listener(ConvEvent* event, void* engine) {
  EXPECT_EQ(nullptr, engine);
  std::lock_guard<std::mutex> lock(g_seen->mutex);
  g_seen->types.push_back(event->GetMsgType());
  // Has to be asked from within the callback, since the mark holds only while this thread is
  // delivering.
  g_seen->inside_relay.store(convsdk::WsRelayDeliveringOnThisThread(g_seen->protocol));
}

class WsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    protocol_.reset(new convsdk::WsInteractionProtocol(&owner_));
    seen_.protocol = protocol_.get();
  }
  // Release comes before the pointer is cleared, so a callback during it would still find the
  // record. It also runs after a test that has released the protocol itself, so a second Release
  // must do no harm.
  void TearDown() override {
    protocol_->Release(false);
    protocol_.reset();
    g_seen = nullptr;
  }
  void Initialize(bool with_callback) {
    convsdk::IntProListener listener;
    listener.callback = with_callback ? &Listener : nullptr;
    ASSERT_EQ(0, protocol_->Initialize(listener, convsdk::QspConfig(), nullptr));
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    return seen_.types;
  }

  int owner_ = 0;
  Seen seen_;
  std::unique_ptr<convsdk::WsInteractionProtocol> protocol_;
};

TEST_F(WsRelayTest, DeliversOnTheCallingThreadAndMarksItAsInsideTheRelay) {
  Initialize(true);
  QspEvent event(kListening, 0, QspEvent::kOtherMessage);
  convsdk::WsIntProOnMessage(&event, protocol_.get());
  // Read without any waiting: the delivery must be complete when the relay function returns.
  EXPECT_EQ(std::vector<int>{ConvEvent::kDialogStateChanged}, Types());
  EXPECT_TRUE(seen_.inside_relay.load());
  EXPECT_FALSE(convsdk::WsRelayDeliveringOnThisThread(protocol_.get()));
}

TEST_F(WsRelayTest, NullEventOrUserAndAMissingCallbackDeliverNothing) {
  Initialize(false);
  QspEvent event(kListening, 0, QspEvent::kOtherMessage);
  convsdk::WsIntProOnMessage(nullptr, protocol_.get());
  convsdk::WsIntProOnMessage(&event, nullptr);
  // Event and user are both present this time, so only the missing callback keeps it from being
  // delivered.
  convsdk::WsIntProOnMessage(&event, protocol_.get());
  EXPECT_TRUE(Types().empty());
}

// The error line of an event without a protocol quotes a service text of megabytes cut.
TEST(WsRelayLogTest, EventWithoutAProtocolIsQuotedCut) {
  // 2 << 20 is 2097152 bytes, the size the log line has to name after the cut.
  const QspEvent event(std::string(2u << 20, 'x'), 0, QspEvent::kOtherMessage);
  testing_support::ConsoleAtLeast info(convsdk::logsdk::LogLevelInfo);
  testing_support::ConvLogCollector logs;
  convsdk::WsIntProOnMessage(const_cast<QspEvent*>(&event), nullptr);
  // The escaped bytes are the UTF-8 form of an ellipsis, which marks where the quoted text was
  // cut.
  EXPECT_EQ(1, logs.Count('E', "\xE2\x80\xA6(2097152 bytes)"));
  // Covers info, warning and error lines alike, so the long text may not slip out whole at another
  // level; 1280 bytes is the limit for a line.
  EXPECT_LE(logs.Longest("IWE"), 1024u + 256u);
}

TEST_F(WsRelayTest, NothingIsDeliveredOnceReleaseHasBegun) {
  Initialize(true);
  protocol_->Release(false);
  QspEvent event(kListening, 0, QspEvent::kOtherMessage);
  convsdk::WsIntProOnMessage(&event, protocol_.get());
  EXPECT_TRUE(Types().empty());
  EXPECT_EQ(convsdk::kAcSessionStateReleased, protocol_->GetSessionState());
}

}  // namespace
