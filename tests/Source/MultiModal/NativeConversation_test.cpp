/*
 * Runs the conversation bridge against a recording engine and checks both directions: engine
 * events and log lines must reach the right delegate operation, and bridge commands must reach the
 * engine with the right arguments. The engine half of a test creates a conversation, sets a
 * RecordingDelegate, delivers an event and compares the recorded lines. The command half scripts
 * engine results and inspects the recorded calls. The last part is about lifetime: an instance may
 * be refused its destroy, released or destroyed from inside its own callback, and must still end
 * exactly once, if need be on the pool.
 */
#include "Source/MultiModal/NativeConversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "support/platform_pump.h"
#include "support/recording_conversation_engine.h"

namespace {

using convsdk::ConvEvent;
using testing_support::RecordingConversationEngineFactory;
using testing_support::ScopedRecordingEngine;
using Operation = NativeConversationSdkDelegate::Operation;

// Fills every field that the bridge reads from a service message with a distinct value, so a
// mixed-up argument shows in the recorded line.
constexpr const char* kResponse =
    R"({"header":{"name":"DialogStateChanged","task_id":"task-7"},)"
    R"("payload":{"error_code":4321,"error_message":"bad thing","terminate":true,"dialog_id":"dlg-9","state":"Thinking"}})";

// Routed to onConvEventCallback.
constexpr const char* kStarted = R"({"header":{"name":"Started","task_id":"task-1"},"payload":{}})";

// Two digits per byte plus the terminator fill the three-character buffer, so 1, 2 gives "0102".
// Null data gives an empty text whatever the length says.
std::string Hex(const uint8_t* data, int32_t len) {
  std::string out;
  for (int32_t i = 0; data != nullptr && i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", data[i]);
    out += b;
  }
  return out;
}

// Keeps a null pointer apart from an empty text in the records; building a std::string from null
// would be undefined.
std::string Text(const char* text) { return text == nullptr ? "(null)" : text; }

// Records every operation as one line of text.
class RecordingDelegate : public NativeConversationSdkDelegate {
 public:
  // The set lists the operations to be reported as not implemented; by default nothing is skipped.
  explicit RecordingDelegate(std::set<Operation> skipped = {}) : skipped_(std::move(skipped)) {}

  bool implements(Operation operation) const override { return skipped_.count(operation) == 0; }
  void onConvEventCallback(ConvEventType type, int32_t statusCode, const char* errMsg,
                           const char* result, const char* taskId, const char* dialogId,
                           bool terminate) override {
    Add("event type=" + std::to_string(static_cast<int32_t>(type)) +
        " status=" + std::to_string(statusCode) + " err=" + Text(errMsg) +
        " result=" + Text(result) + " task=" + Text(taskId) + " dialog=" + Text(dialogId) +
        " terminate=" + std::to_string(terminate));
    // Called after Add has released the mutex, so the hook may read Seen or drop the bridge
    // without deadlock. The line is already recorded by then.
    if (during_event) during_event();
  }
  void onConvRequestCallback(int32_t requestType, const char* request, const char* taskId,
                             const char* dialogId) override {
    Add("request type=" + std::to_string(requestType) + " request=" + Text(request) +
        " task=" + Text(taskId) + " dialog=" + Text(dialogId));
  }
  void onConvConnectionChangedCallback(int32_t connected) override {
    Add("connection " + std::to_string(connected));
  }
  void onConvStateChangedCallback(ConvDialogState state) override {
    Add("state " + std::to_string(static_cast<int32_t>(state)));
  }
  int32_t onConvDataSendCallback(const uint8_t* data, int32_t length, int32_t sampleRate,
                                 int32_t level, int32_t channelSelect) override {
    Add("send bytes=" + Hex(data, length) + " len=" + std::to_string(length) +
        " rate=" + std::to_string(sampleRate) + " level=" + std::to_string(level) +
        " channel=" + std::to_string(channelSelect));
    // A non-zero answer, which must not disturb the bridge: the engine-type test still expects the
    // delivery of type 30 to succeed.
    return 7;
  }
  int32_t onConvDataReceivedCallback(const uint8_t* data, int32_t length) override {
    Add("received bytes=" + Hex(data, length) + " len=" + std::to_string(length));
    return 7;
  }
  void onConvSoundLevelCallback(int32_t level, float db) override {
    char b[64];
    std::snprintf(b, sizeof(b), "level %d db=%.1f", level, db);
    Add(b);
  }
  void onConvNetworkEventCallback(int32_t networkEvent, int32_t latency,
                                  const char* response) override {
    Add("network event=" + std::to_string(networkEvent) + " latency=" + std::to_string(latency) +
        " response=" + Text(response));
  }
  void onConvEventTrackCallback(int32_t level, const char* log) override {
    // The flag is sampled during the call itself, because it is only meaningful on the thread that
    // is delivering.
    Add("log level=" + std::to_string(level) + " line=" + Text(log) +
        " delivering=" + std::to_string(NativeConversation::isDeliveringEngineCallback()));
  }

  // Returns a copy taken under the lock, since lines are added on the callback thread while the
  // test thread reads.
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // Runs inside onConvEventCallback, on the callback thread.
  std::function<void()> during_event;

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(line));
  }

  // Never changed after construction, so implements can read it from the callback thread without
  // the lock.
  const std::set<Operation> skipped_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;  // guarded by mutex_
};

// The engine's event of `type` as the engine would make it, and what the delegate should see.
struct EventCase {
  std::unique_ptr<ConvEvent> event;
  Operation operation;
  std::string expected;
};

// Bridge event types by engine type, for the event operation (absent: -1).
int BridgeTypeOf(int engine) {
  // Some engine types are missing from this table, 24 for one. Their events still reach the
  // delegate, with type -1, and are not dropped.
  static const std::map<int, int> kTable = {{0, 3},   {1, 0},   {2, 1},   {3, 2},   {4, 4},
                                            {5, 7},   {6, 8},   {7, 5},   {8, 6},   {12, 9},
                                            {13, 10}, {14, 11}, {15, 12}, {18, 13}, {19, 14},
                                            {21, 15}, {22, 16}, {23, 17}, {29, 29}};
  auto it = kTable.find(engine);
  return it == kTable.end() ? -1 : it->second;
}

// Builds a new event on each call, because delivering hands over its ownership. The expected line
// is worked out beside it, before the event is moved away.
EventCase CaseForType(int type) {
  EventCase c;
  switch (type) {
    case 9:
      c.event = std::make_unique<ConvEvent>(std::vector<unsigned char>{1, 2, 3, 4}, std::string(),
                                            std::string());
      c.operation = Operation::onConvDataReceivedCallback;
      c.expected = "received bytes=01020304 len=4";
      return c;
    case 10:
      // The decibel value and the whole-number level travel separately, and both must arrive. The
      // dialog id has no place in this operation and is absent from the expected line.
      c.event = std::make_unique<ConvEvent>(-37.5f, 37, "dlg-9");
      c.operation = Operation::onConvSoundLevelCallback;
      c.expected = "level 37 db=-37.5";
      return c;
    case 20: {
      const std::string response =
          R"({"header":{"name":"NetworkStatus"},"payload":{"latency":42}})";
      // The latency of 42 has to be read out of the payload, while the response text is passed on
      // whole.
      c.event = std::make_unique<ConvEvent>(response);
      c.operation = Operation::onConvNetworkEventCallback;
      c.expected = "network event=1 latency=42 response=" + response;
      return c;
    }
    case 30: {
      c.event = std::make_unique<ConvEvent>(
          std::vector<unsigned char>{0, 0, 0x10, 0x20, 0, 0, 0x30, 0x40}, ConvEvent::kUserBinary,
          24000, 1);
      c.operation = Operation::onConvDataSendCallback;
      // The level is computed by the event from its samples, so it is asked for here instead of
      // being fixed in the text.
      c.expected = "send bytes=0000102000003040 len=8 rate=24000 level=" +
                   std::to_string(c.event->GetSoundLevel()) + " channel=1";
      return c;
    }
    default:
      break;
  }
  // Every other type: a service message with every field set, forced to `type`.
  c.event = std::make_unique<ConvEvent>(kResponse);
  // The type is overwritten after parsing, so the same message body can stand for any type,
  // including numbers with no name.
  c.event->SetMsgType(static_cast<ConvEvent::ConvEventType>(type));
  if (type == 11) {
    c.operation = Operation::onConvStateChangedCallback;
    c.expected = "state 3";
  } else if (type == 16 || type == 17) {
    c.operation = Operation::onConvConnectionChangedCallback;
    c.expected = type == 16 ? "connection 0" : "connection 1";
  } else if (type == 31) {
    // A request event is first built with its sub type, then turned into an RTC message, and so
    // replaces the one made above. The text set last is what the delegate receives as the request.
    c.event = std::make_unique<ConvEvent>(ConvEvent::kRequestToSpeak, "task-7", "dlg-9", "");
    c.event->SetMsgType(ConvEvent::kRTCMessage);
    c.event->UpdateAllResponse("{\"x\":1}");
    c.operation = Operation::onConvRequestCallback;
    c.expected = "request type=34 request={\"x\":1} task=task-7 dialog=dlg-9";
  } else {
    c.operation = Operation::onConvEventCallback;
    // The message text is passed for type 0 alone. The other types get an empty string, not null,
    // which Text would show as "(null)"; the status 4321 is passed for all of them.
    c.expected = "event type=" + std::to_string(BridgeTypeOf(type)) +
                 " status=4321 err=" + (type == 0 ? "bad thing" : "") + " result=" + kResponse +
                 " task=task-7 dialog=dlg-9 terminate=1";
  }
  return c;
}

class NativeConversationTest : public ::testing::Test {
 protected:
  // Built before each test body, so the engine is in place when create_conversation asks for an
  // instance.
  ScopedRecordingEngine engine_;
};

class NativeConversationEngineTypeTest : public NativeConversationTest,
                                         public ::testing::WithParamInterface<int> {};

// Takes one type through three situations: an operation that is implemented, one that is not, and
// a delegate that no longer exists. The delegate is exchanged on the same live instance, so
// setDelegate must take effect for the next event.
TEST_P(NativeConversationEngineTypeTest, EachEngineTypeMakesOneDelegateCall) {
  const int type = GetParam();
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);

  // Implemented: exactly one call with the event's own values.
  auto all = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(all);
  EventCase first = CaseForType(type);
  ASSERT_TRUE(engine_->Deliver(std::move(first.event)));
  EXPECT_EQ(all->Seen(), std::vector<std::string>{first.expected});

  // Not implemented: skipped, nothing else called in its place.
  EventCase second = CaseForType(type);
  auto partial = std::make_shared<RecordingDelegate>(std::set<Operation>{second.operation});
  bridge->setDelegate(partial);
  ASSERT_TRUE(engine_->Deliver(std::move(second.event)));
  EXPECT_TRUE(partial->Seen().empty());

  // A delegate that has gone: nothing, and the engine goes on.
  {
    auto gone = std::make_shared<RecordingDelegate>();
    bridge->setDelegate(gone);
  }
  ASSERT_TRUE(engine_->Deliver(CaseForType(type).event));
  bridge->setDelegate(all);
  ASSERT_TRUE(engine_->Deliver(CaseForType(type).event));
  // Two lines: the first delivery and this last one. The events meant for the other two delegates
  // must not have ended up here.
  EXPECT_EQ(all->Seen().size(), 2u);
}

// The end is exclusive, so types -1 to 41 are run. The range reaches beyond the known types on
// purpose, to cover the unknown ones too.
INSTANTIATE_TEST_SUITE_P(EngineTypes, NativeConversationEngineTypeTest, ::testing::Range(-1, 42));

class NativeConversationSubTypeTest : public NativeConversationTest,
                                      public ::testing::WithParamInterface<int> {};

TEST_P(NativeConversationSubTypeTest, RtcSubTypeGivesRequestType) {
  const int sub = GetParam();
  // Sub types 32 to 40 map to 30 to 38, so 36 gives 34. The range below starts at 31 and ends at
  // 41, which puts one value outside each border, and both must give -1.
  const int expected = sub >= 32 && sub <= 40 ? sub - 2 : -1;
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(delegate);
  auto event =
      std::make_unique<ConvEvent>(static_cast<ConvEvent::ConvEventType>(sub), "t", "d", "");
  // Changes the message type and must leave the sub type from the constructor alone, because the
  // request type is derived from that.
  event->SetMsgType(ConvEvent::kRTCMessage);
  event->UpdateAllResponse("{}");
  ASSERT_TRUE(engine_->Deliver(std::move(event)));
  EXPECT_EQ(delegate->Seen(), std::vector<std::string>{"request type=" + std::to_string(expected) +
                                                       " request={} task=t dialog=d"});
}

INSTANTIATE_TEST_SUITE_P(SubTypes, NativeConversationSubTypeTest, ::testing::Range(31, 42));

TEST_F(NativeConversationTest, LogLinesReachTheTrackOperationMarkedAsDelivering) {
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(delegate);
  ASSERT_TRUE(engine_->EmitLog(convsdk::kLogLevelWarning, "engine says hi"));
  // Waits for the log line to be handed over before the records are read.
  ASSERT_TRUE(engine_->Flush());
  EXPECT_EQ(delegate->Seen(),
            std::vector<std::string>{"log level=3 line=engine says hi delivering=1"});
  // The mark applies while a callback is being delivered, so the test thread must not see it.
  EXPECT_FALSE(NativeConversation::isDeliveringEngineCallback());

  auto silent =
      std::make_shared<RecordingDelegate>(std::set<Operation>{Operation::onConvEventTrackCallback});
  bridge->setDelegate(silent);
  ASSERT_TRUE(engine_->EmitLog(convsdk::kLogLevelError, "dropped"));
  ASSERT_TRUE(engine_->Flush());
  EXPECT_TRUE(silent->Seen().empty());
}

// 57 is the answer of every command when there is no instance. For get_state it comes back in the
// same integer that otherwise carries the state, so callers have to tell the two apart.
TEST_F(NativeConversationTest, WithoutAnInstanceEveryCommandIs57AndTextsEmpty) {
  auto bridge = NativeConversation::create();
  EXPECT_EQ(bridge->conv_sdk(), nullptr);
  const char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(bridge->connect("{}"), 57);
  EXPECT_EQ(bridge->disconnect(), 57);
  EXPECT_EQ(bridge->interrupt(), 57);
  EXPECT_EQ(bridge->send_audio_data(bytes, 4), 57);
  EXPECT_EQ(bridge->send_ref_data(bytes, 4), 57);
  EXPECT_EQ(bridge->send_response_data("{}"), 57);
  EXPECT_EQ(bridge->update_message("{}"), 57);
  EXPECT_EQ(bridge->get_response("{}"), 57);
  EXPECT_EQ(bridge->set_action(14), 57);
  EXPECT_EQ(bridge->get_state(0), 57);
  EXPECT_EQ(bridge->destroy_conversation(), 57);
  EXPECT_EQ(bridge->get_version(), "");
  EXPECT_EQ(bridge->get_parameter("version"), "");
  // The bridge answers by itself; no command may reach the engine.
  EXPECT_TRUE(engine_->Calls().empty());
}

TEST_F(NativeConversationTest, CreateTwiceKeepsOneInstanceAndCommandsForwardTheirArguments) {
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  void* first = bridge->conv_sdk();
  ASSERT_NE(first, nullptr);
  // A second create succeeds without replacing anything: same pointer, and one instance made in
  // total. A new instance here would leave the first without an owner.
  EXPECT_EQ(bridge->create_conversation(), 0);
  EXPECT_EQ(bridge->conv_sdk(), first);
  EXPECT_EQ(engine_->Created(), 1);

  // A scripted result is handed back once by the named call. 64 and 3 show that the bridge returns
  // engine results unchanged, while unscripted commands give 0.
  engine_->Script("Interrupt", {64});
  engine_->Script("GetState", {3});
  const char bytes[3] = {9, 8, 7};
  EXPECT_EQ(bridge->interrupt(), 64);
  EXPECT_EQ(bridge->send_audio_data(bytes, 3), 0);
  // Passes two of the three bytes, so the engine must receive 9 and 8 and nothing after them.
  EXPECT_EQ(bridge->send_ref_data(bytes, 2), 0);
  EXPECT_EQ(bridge->set_action(10), 0);
  EXPECT_EQ(bridge->get_state(0), 3);
  EXPECT_EQ(bridge->connect(nullptr), 0);
  EXPECT_EQ(bridge->get_version(), RecordingConversationEngineFactory::kVersion);

  const auto audio = engine_->Calls("SendAudioData");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].bytes, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(audio[0].len, 3u);
  // The caller gives neither an encoder nor a timestamp; the bridge fills in 0 for both.
  EXPECT_EQ(audio[0].encoder, 0);
  EXPECT_EQ(audio[0].timestamp_ms, 0u);
  const auto ref = engine_->Calls("SendRefData");
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_EQ(ref[0].bytes, (std::vector<uint8_t>{9, 8}));
  const auto action = engine_->Calls("SetAction");
  ASSERT_EQ(action.size(), 1u);
  EXPECT_EQ(action[0].value, 10);
  EXPECT_TRUE(action[0].null_data);
  EXPECT_EQ(action[0].len, 0u);
  // A null connect text arrives at the engine as null and is not turned into an empty one.
  EXPECT_FALSE(engine_->Calls("Connect")[0].has_text);
}

TEST_F(NativeConversationTest, NullParameterIsTheEmptyText) {
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  // The engine has no value for this name yet. The result is a string, so the missing value must
  // become "" and not a string built from null.
  EXPECT_EQ(bridge->get_parameter("keywords_list"), "");
  engine_->SetParameter("keywords_list", "[\"hi\"]");
  EXPECT_EQ(bridge->get_parameter("keywords_list"), "[\"hi\"]");
}

TEST_F(NativeConversationTest, DestroyRefusedWith66KeepsTheInstanceALaterDestroyGives57) {
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  // Refuses the first destroy; the next one is unscripted and succeeds.
  engine_->Script("DestroyConversation", {66});
  EXPECT_EQ(bridge->destroy_conversation(), 66);
  // A refused destroy must keep the pointer: the instance is still alive, and dropping it here
  // would leave nobody able to destroy it.
  EXPECT_NE(bridge->conv_sdk(), nullptr);
  EXPECT_EQ(bridge->interrupt(), 0);
  EXPECT_EQ(bridge->destroy_conversation(), 0);
  EXPECT_EQ(engine_->Alive(), 0);
  EXPECT_EQ(bridge->conv_sdk(), nullptr);
  EXPECT_EQ(bridge->interrupt(), 57);
  EXPECT_EQ(bridge->get_version(), "");
  // A new instance after a destroy.
  EXPECT_EQ(bridge->create_conversation(), 0);
  // Created counts all instances ever made, Alive those that remain, so 2 here means a real second
  // instance.
  EXPECT_EQ(engine_->Created(), 2);
  EXPECT_EQ(bridge->interrupt(), 0);
}

TEST_F(NativeConversationTest, ReleaseClearsTheDelegateAndEndsTheInstanceRetryingOnThePool) {
  auto delegate = std::make_shared<RecordingDelegate>();
  {
    auto bridge = NativeConversation::create();
    ASSERT_EQ(bridge->create_conversation(), 0);
    bridge->setDelegate(delegate);
    // The results are used up one per call: the release gets the first 66, the first pool attempt
    // the second, and the third call succeeds. That gives the three recorded destroys.
    engine_->Script("DestroyConversation", {66, 66});
  }
  // The release itself saw 66; the pool retried until the instance was gone.
  ASSERT_TRUE(engine_->WaitForNoneAlive());
  const auto destroys = engine_->Calls("DestroyConversation");
  ASSERT_EQ(destroys.size(), 3u);
  EXPECT_EQ(destroys[0].result, 66);
  EXPECT_EQ(destroys[2].result, 0);
  EXPECT_TRUE(delegate->Seen().empty());
}

TEST_F(NativeConversationTest, EventsAfterReleaseReachNoOne) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // Holds back the pool's destroy, so the instance is still alive while the events below are sent.
  // The hook captures this and calls by reference, so the test must see the instance end before it
  // returns.
  testing_support::QueueGate gate;
  std::atomic<int> calls{0};
  // The engine refuses the destroy until the test has emitted into the released bridge.
  engine_->SetHook("DestroyConversation", [&](const testing_support::RecordedEngineCall&,
                                              testing_support::RecordingConversationEngine&) {
    // The first call comes from the release on the test thread. It has to return at once, since
    // waiting there would block the thread that opens the gate later.
    if (calls.fetch_add(1) == 0) return 66;
    gate.Wait();
    return 0;
  });
  {
    auto bridge = NativeConversation::create();
    ASSERT_EQ(bridge->create_conversation(), 0);
    bridge->setDelegate(delegate);
  }
  // The instance still exists, so the event does travel to the released bridge's callback, which
  // must find nobody to tell.
  ASSERT_TRUE(engine_->Deliver(std::make_unique<ConvEvent>(kStarted)));
  ASSERT_TRUE(engine_->EmitLog(convsdk::kLogLevelInfo, "late line"));
  ASSERT_TRUE(engine_->Flush());
  // The instance cannot have ended yet: the pool is either about to retry or waiting at the gate.
  EXPECT_GE(NativeConversation::pendingDestroys(), 1);
  gate.Open();
  ASSERT_TRUE(engine_->WaitForNoneAlive());
  EXPECT_TRUE(
      testing_support::WaitUntil([] { return NativeConversation::pendingDestroys() == 0; }));
  EXPECT_TRUE(delegate->Seen().empty());
}

TEST_F(NativeConversationTest, LastReferenceDroppedInsideADelegateCallDestroysOnThePool) {
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(delegate);
  // The extra level lets the hook drop the reference: it shares the holder and empties the pointer
  // inside it.
  auto holder = std::make_shared<std::shared_ptr<NativeConversation>>(bridge);
  // From here on the holder has the last reference, so the reset in the hook ends the bridge on
  // the engine's callback thread.
  bridge.reset();
  delegate->during_event = [holder] { holder->reset(); };
  ASSERT_TRUE(engine_->Emit(std::make_unique<ConvEvent>(kStarted)));
  ASSERT_TRUE(engine_->WaitForNoneAlive());
  const auto destroys = engine_->Calls("DestroyConversation");
  ASSERT_EQ(destroys.size(), 2u);
  // The engine refuses with 55 to be destroyed from its own callback thread, so the release passes
  // the work to the pool, where the second call succeeds.
  EXPECT_EQ(destroys[0].result, 55);
  EXPECT_EQ(destroys[0].thread, testing_support::RecordingConversationEngine::kThreadName);
  EXPECT_EQ(destroys[1].result, 0);
  EXPECT_NE(destroys[1].thread, testing_support::RecordingConversationEngine::kThreadName);
  EXPECT_EQ(delegate->Seen().size(), 1u);
}

TEST_F(NativeConversationTest, DestroyFromInsideADelegateCallDetachesAndEndsOnThePool) {
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(delegate);
  // -100 is none of the expected results, so a hook that never ran cannot pass for a successful
  // one.
  std::atomic<int> result{-100};
  std::atomic<int> command_after{-100};
  delegate->during_event = [&] {
    // Called on the callback thread, this reports 0 at once and detaches the instance, so the
    // interrupt that follows finds none and gives 57. The engine's own destroy runs later on
    // another thread.
    result = bridge->destroy_conversation();
    command_after = bridge->interrupt();
  };
  ASSERT_TRUE(engine_->Emit(std::make_unique<ConvEvent>(kStarted)));
  ASSERT_TRUE(engine_->WaitForNoneAlive());
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(command_after.load(), 57);
  EXPECT_EQ(bridge->conv_sdk(), nullptr);
  const auto destroys = engine_->Calls("DestroyConversation");
  // One call, unlike the release above: the bridge does not first try the destroy on the callback
  // thread.
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_NE(destroys[0].thread, testing_support::RecordingConversationEngine::kThreadName);
}

TEST_F(NativeConversationTest, CommandFromInsideADelegateWhileADestroyWaitsIsRefusedWith55) {
  auto bridge = NativeConversation::create();
  ASSERT_EQ(bridge->create_conversation(), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  bridge->setDelegate(delegate);
  // The engine's destroy waits for the callback thread, as the real one joins it.
  std::atomic<int> from_callback{-100};
  testing_support::Counter delivered;
  delegate->during_event = [&] {
    // The destroy is in progress on the test thread and waits for this very callback. If the
    // command waited for the destroy to finish, neither could go on, so it must return 55 straight
    // away.
    from_callback = bridge->interrupt();
    delivered.Add();
  };
  engine_->SetHook("DestroyConversation",
                   [&](const testing_support::RecordedEngineCall&,
                       testing_support::RecordingConversationEngine& engine) {
                     // Emitted from within the destroy, so the delegate's command is certain to
                     // overlap with it.
                     engine.Emit(std::make_unique<ConvEvent>(kStarted));
                     EXPECT_TRUE(delivered.WaitFor(1));
                     return 0;
                   });
  // Returns once the callback has finished, so from_callback is set by the time it is checked. The
  // refused interrupt must not have reached the engine.
  EXPECT_EQ(bridge->destroy_conversation(), 0);
  EXPECT_EQ(from_callback.load(), 55);
  EXPECT_TRUE(engine_->Calls("Interrupt").empty());
}

TEST_F(NativeConversationTest, SharedInstanceIsOneEmptyBridge) {
  auto a = NativeConversation::get_instance();
  auto b = NativeConversation::get_instance();
  ASSERT_TRUE(a);
  // Both calls must give the same bridge, which comes without a delegate or an engine instance
  // until someone sets them up.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->delegate(), nullptr);
  EXPECT_EQ(a->conv_sdk(), nullptr);
}

}  // namespace
