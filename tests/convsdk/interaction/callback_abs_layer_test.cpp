/*
 * Drives a CallbackAbsLayer through its message ids on a real HandlerThread and checks what a
 * recording host receives. INIT is handled by a direct call on the test's thread, while TRIGGER
 * and RELEASE go through the looper and are handled in the order posted. A TRIGGER carries a
 * heap-allocated ConvEvent whose ownership passes with the message, so it has to be freed after
 * delivery, without a host callback and when the message is dropped.
 */
#include "convsdk/interaction/callback_abs_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/handler_thread.h"
#include "support/conv_log_collector.h"
#include "support/engine_doubles.h"
#include "support/policy_framework_harness.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;
using testing_support::HostEvents;

// Milliseconds, so 20 seconds: a limit for waits that normally end far sooner, not a time any test
// should use up.
constexpr int kLong = 20000;

// A layer on its own "abs_callback_thread", for an engine that is only constructed.
class CallbackAbsLayerTest : public ::testing::Test {
 protected:
  // The layer is given its thread before that thread starts, so no message can be handled by a
  // layer without one; the looper is fetched once Start has succeeded.
  void SetUp() override {
    engine_.reset(new ConvEngine(&HostEvents::OnEvent, nullptr, &host_, &owner_));
    thread_ = std::make_shared<HandlerThread>("abs_callback_thread");
    layer_ = std::make_shared<CallbackAbsLayer>(engine_.get());
    layer_->AttachThread(thread_);
    ASSERT_EQ(0, thread_->Start(thread_));
    looper_ = thread_->GetLooper();
  }
  // Ends the thread before the members go, so no handler runs on a destroyed host or layer. A test
  // may have joined already, so both calls must bear being repeated.
  void TearDown() override {
    thread_->RequestExit();
    thread_->Join();
    looper_.reset();
  }
  // The event goes into the message as a raw pointer; the caller must not use or delete it
  // afterwards.
  void Trigger(ConvEvent* event) {
    EasyMessage msg;
    msg.what = MSG_CALLBACK_CMD_TRIGGER;
    msg.data = event;
    looper_->SendMessage(layer_, msg);
  }
  void Init() {
    EasyMessage init;
    init.what = MSG_CALLBACK_CMD_INIT;
    EXPECT_EQ(0, layer_->HandleCallbackInit(init));
  }
  // Posts a RELEASE and waits until the layer has handled it.
  bool Release() {
    // The mutex is held while posting, so a signal given under it cannot come before the wait has
    // begun. The predicate covers spurious wake-ups and makes the result false if no exit is
    // pending within kLong.
    std::unique_lock<std::mutex> lock(layer_->layer_mutex);
    EasyMessage release;
    release.what = MSG_CALLBACK_CMD_RELEASE;
    looper_->SendMessage(layer_, release);
    return layer_->layer_cond.wait_for(lock, std::chrono::milliseconds(kLong),
                                       [this] { return thread_->ExitPending(); });
  }

  ConvLogCollector logs_;  // declared first: outlives the layer's thread
  int owner_ = 0;
  testing_support::EngineDoublesScope doubles_;
  HostEvents host_;
  std::unique_ptr<ConvEngine> engine_;
  std::shared_ptr<HandlerThread> thread_;
  std::shared_ptr<CallbackAbsLayer> layer_;
  std::shared_ptr<EasyLooper> looper_;
};

TEST_F(CallbackAbsLayerTest, DeliversInQueueOrderOnItsThreadAfterInit) {
  Init();
  for (int i = 0; i < 50; ++i) {
    auto* event = new ConvEvent(ConvEvent::kSpeechContent);
    event->UpdateAllResponse(std::to_string(i).c_str());
    Trigger(event);
  }
  ASSERT_TRUE(host_.WaitForCount(50, kLong));
  const auto events = host_.Events();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(std::to_string(i), events[static_cast<size_t>(i)].text);
    // Linux keeps 15 characters of a thread name, so "abs_callback_thread" reads back as
    // "abs_callback_th".
    EXPECT_EQ("abs_callback_th", events[static_cast<size_t>(i)].thread);
  }
}

// Before INIT the layer knows no host callback: the events are freed, nothing is called.
TEST_F(CallbackAbsLayerTest, WithoutACallbackEventsAreFreedAndDoneIsLogged) {
  ConvLogCollector& logs = logs_;
  logs.Clear();
  for (int i = 0; i < 10; ++i) Trigger(new ConvEvent(ConvEvent::kSoundLevel));
  ASSERT_TRUE(Release());
  // Release returns as soon as the exit is pending; joining makes sure the last log lines are in
  // before they are counted.
  thread_->Join();
  EXPECT_TRUE(host_.Events().empty());
  EXPECT_EQ(10, logs.Count("HandleMessage[CONVERSATION CALLBACK TRIGGER] done"));
  EXPECT_TRUE(logs.Contains("HandleMessage[CONVERSATION CALLBACK RELEASE] done"));
}

TEST_F(CallbackAbsLayerTest, TriggerWithoutDataAndUnknownIdsAreIgnored) {
  Init();
  ConvLogCollector& logs = logs_;
  logs.Clear();
  Trigger(nullptr);
  EasyMessage odd;
  odd.what = 7;
  looper_->SendMessage(layer_, odd);
  // Serves as a fence: messages are handled in order, so once this event arrives the two before it
  // have been dealt with.
  Trigger(new ConvEvent(ConvEvent::kSentenceBegin));
  ASSERT_TRUE(host_.WaitForCount(1, kLong));
  EXPECT_TRUE(logs.Contains("] HandleMessage[CONVERSATION CALLBACK TRIGGER]"));
  EXPECT_TRUE(logs.Contains("occur unknown msg[7]"));
  EXPECT_EQ((std::vector<int>{ConvEvent::kSentenceBegin}), host_.Types());
}

// Removed TRIGGER messages, and those a looper still holds when it goes, free their events
// (LeakSanitizer checks that each is freed).
TEST_F(CallbackAbsLayerTest, RemovedAndLeftOverMessagesFreeTheirEvents) {
  Init();
  auto blocker = std::make_shared<testing_support::StallHandler>();
  // Occupies the looper's thread, so the five events posted next stay queued and can be removed
  // undelivered.
  looper_->SendMessage(blocker, EasyMessage());
  ASSERT_TRUE(blocker->WaitEntered(kLong));
  ConvLogCollector& logs = logs_;
  logs.Clear();
  for (int i = 0; i < 5; ++i) Trigger(new ConvEvent(ConvEvent::kSpeechContent));
  // The -1 takes the place of a message id and here matches all five TRIGGER messages.
  EXPECT_EQ(5, looper_->RemoveMessages(layer_, -1));
  EXPECT_EQ(5, logs.Count("drop undelivered event SpeechContent"));
  blocker->Release();

  auto idle = std::make_shared<EasyLooper>(false);  // a looper nobody runs
  for (int i = 0; i < 3; ++i) {
    EasyMessage msg;
    msg.what = MSG_CALLBACK_CMD_TRIGGER;
    msg.data = new ConvEvent(ConvEvent::kRespondingContent);
    idle->SendMessage(layer_, msg);
  }
  idle.reset();
  EXPECT_EQ(3, logs.Count("drop undelivered event RespondingContent"));
  EXPECT_TRUE(host_.Events().empty());
}

// The host listener is copied at INIT: deliveries after the engine is gone still reach the
// host and never read the engine (AddressSanitizer checks).
TEST_F(CallbackAbsLayerTest, ListenerIsCopiedAtInit) {
  Init();
  engine_.reset();
  Trigger(new ConvEvent(ConvEvent::kSentenceEnd));
  ASSERT_TRUE(host_.WaitForCount(1, kLong));
  EXPECT_EQ((std::vector<int>{ConvEvent::kSentenceEnd}), host_.Types());
}

TEST(CallbackAbsLayerNoEngineTest, ANullEngineCallsNothing) {
  auto thread = std::make_shared<HandlerThread>("abs_callback_thread");
  auto layer = std::make_shared<CallbackAbsLayer>(nullptr);
  layer->AttachThread(thread);
  ASSERT_EQ(0, thread->Start(thread));
  EasyMessage init;
  EXPECT_EQ(0, layer->HandleCallbackInit(init));
  // Destroyed before the thread object, so the Join below must come before the test ends.
  ConvLogCollector logs;
  EasyMessage msg;
  msg.what = MSG_CALLBACK_CMD_TRIGGER;
  msg.data = new ConvEvent(ConvEvent::kSentenceBegin);
  thread->GetLooper()->SendMessage(layer, msg);
  EasyMessage release;
  release.what = MSG_CALLBACK_CMD_RELEASE;
  thread->GetLooper()->SendMessage(layer, release);
  thread->Join();  // RELEASE ends the thread
  EXPECT_EQ(1, logs.Count("HandleMessage[CONVERSATION CALLBACK TRIGGER] done"));
}

}  // namespace
}  // namespace convsdk
