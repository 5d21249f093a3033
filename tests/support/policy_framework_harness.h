#ifndef TESTS_SUPPORT_POLICY_FRAMEWORK_HARNESS_H_
#define TESTS_SUPPORT_POLICY_FRAMEWORK_HARNESS_H_

// The policy framework under test: a minimal policy subclass that runs the base event
// pipeline and the shared steps, on a real engine with the scripted protocol and audio engine
// of engine_doubles.h. Header-only, like the doubles.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/easy_handler.h"
#include "support/engine_doubles.h"

namespace testing_support {
// Own inline namespace: test programs link several harnesses whose helper types share names.
inline namespace policy_harness {

// The least a mode adds to the framework: the command dispatch, INIT with the base pipeline
// as protocol listener, and a TaskStateProcess made of the shared steps in the modes' order.
class MinimalPolicy : public convsdk::ConvProcessPolicy {
 public:
  explicit MinimalPolicy(convsdk::ConvEngine* engine) : ConvProcessPolicy(engine) {}
  MinimalPolicy(convsdk::ConvEngine* engine, convsdk::DebugRecordingFlavour recording)
      : ConvProcessPolicy(engine, recording, "MinimalPolicy") {}

  int HandleMessage(convsdk::EasyMessage& msg) override {
    std::lock_guard<std::mutex> lock(command_mutex);
    command_result = 0;
    int result = 0;
    if (msg.what == convsdk::MSG_POLICY_CMD_DESTROY) {
      msg.param1 = 0;
      result = HandlePolicyCmdDestroy(msg);
      if (conv_engine != nullptr) {
        if (auto thread = conv_engine->GetPolicyThread()) thread->RequestExit();
      }
    }
    command_result = result;
    const int group = convsdk::GetPolicyCommandGroup(msg.what);
    if (group >= 0) command_conds[group].notify_all();
    return 0;
  }
  int HandlePolicyCmdInit(convsdk::EasyMessage& msg) override {
    (void)msg;
    (void)StartCallbackThread();
    convsdk::IntProListener listener;
    listener.callback = &convsdk::ConvProcessPolicy::PolicyOnMessage;
    listener.engine = conv_engine;
    (void)conv_engine->GetInteractionProtocol()->Initialize(listener, conv_engine->GetQspConfig(),
                                                            conv_engine);
    return 0;
  }
  void TaskStateProcess(convsdk::ConvEvent& event, int session_state) override {
    Note("TaskStateProcess", event.GetMsgType());
    ResetAboutOutbound(event);
    UpdateConnection(event);
    UpdateConvState(event, session_state);
    (void)UpdateSessionId(event);
    ProcessDataSavingForDebug(event);
  }
  void InterruptionPreprocess(convsdk::ConvEvent& event, int) override {
    Note("InterruptionPreprocess", event.GetMsgType());
  }
  void InterruptionProcess(convsdk::ConvEvent event) override {
    Note("InterruptionProcess", event.GetMsgType());
  }
  void CallbackEventToUser(convsdk::ConvEvent event, int) override {
    Note("CallbackEventToUser", event.GetMsgType());
    AbsCallbackEventToUser(std::move(event), "CallbackEventToUser", __LINE__);
  }
  int CheckTaskState(std::string operation) override {
    if (operation == "Initialize" && audio_engine_initialized.load()) {
      return convsdk::kAlreadyInvoked;
    }
    return 0;
  }
  bool CheckAction(const std::string&) override { return true; }

  // "<step>:<type>" for every pipeline step, in order.
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(steps_mutex_);
    return steps_;
  }
  void ClearSteps() {
    std::lock_guard<std::mutex> lock(steps_mutex_);
    steps_.clear();
  }

  // Test access to the framework's internals.
  using ConvProcessPolicy::ReinitAudioProcessRings;
  using ConvProcessPolicy::ReleaseCallbackThread;
  bool CallbackThreadRunning() { return abs_callback_thread->IsRunning(); }

 private:
  void Note(const char* step, int type) {
    std::lock_guard<std::mutex> lock(steps_mutex_);
    steps_.push_back(std::string(step) + ":" + std::to_string(type));
  }
  std::mutex steps_mutex_;
  std::vector<std::string> steps_;  // guarded by steps_mutex_
};

// Holds a looper's thread inside one message until released, so that the commands behind it
// wait: the stand-in for an audio process thread that stalls.
class StallHandler : public convsdk::EasyHandler {
 public:
  int HandleMessage(convsdk::EasyMessage&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    return 0;
  }
  bool WaitEntered(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool entered_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// The host's side: every event the engine delivers, with its text and the delivering thread.
class HostEvents {
 public:
  struct Seen {
    int type = 0;
    std::string text;
    std::string thread;
  };
  static void OnEvent(convsdk::ConvEvent* event, void* user_data) {
    auto* self = static_cast<HostEvents*>(user_data);
    Seen seen;
    seen.type = event->GetMsgType();
    seen.text = event->GetAllResponse();
    seen.thread = CurrentThreadName();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back(std::move(seen));
    }
    self->cond_.notify_all();
  }
  // Waits until `count` events have arrived in all.
  bool WaitForCount(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return events_.size() >= count; });
  }
  bool WaitForType(int type, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& e : events_) {
        if (e.type == type) return true;
      }
      return false;
    });
  }
  std::vector<Seen> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> Types() {
    std::vector<int> types;
    for (const auto& e : Events()) types.push_back(e.type);
    return types;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Seen> events_;  // guarded by mutex_
};

// An engine with a MinimalPolicy, the scripted protocol and audio engine, and HostEvents as
// host callback (or none).
class PolicyFrameworkHarness {
 public:
  static constexpr int kLong = 20000;  // ms; generous deadline for what must happen

  explicit PolicyFrameworkHarness(
      const convsdk::test_hooks::EngineWaits& waits = EngineDoublesScope::FastWaits(),
      convsdk::DebugRecordingFlavour recording = convsdk::DebugRecordingFlavour::kStandard)
      : doubles_(waits) {
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [recording](convsdk::PolicyKind, bool,
                    convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<MinimalPolicy>(engine, recording);
        });
  }
  ~PolicyFrameworkHarness() { Teardown(); }
  PolicyFrameworkHarness(const PolicyFrameworkHarness&) = delete;
  PolicyFrameworkHarness& operator=(const PolicyFrameworkHarness&) = delete;

  // Makes the engine (with HostEvents as host callback unless `with_callback` is false), reads
  // MakeConnectJson(1, 0, extra) and initialises it. Returns Initialize's result.
  int Initialize(const std::string& extra = "", bool with_callback = true) {
    config_.reset(new convsdk::ConvConfig(&owner_));
    const int read = config_->UpdateConvConfig(nullptr, MakeConnectJson(1, 0, extra).c_str(), true);
    if (read != 0) return read;
    engine_.reset(new convsdk::ConvEngine(with_callback ? &HostEvents::OnEvent : nullptr, nullptr,
                                          &host_, &owner_));
    return engine_->Initialize(*config_);
  }
  int Connect() { return engine_->Connect(*config_); }

  // Hands `event` to the policy the way the protocol does, on the calling thread.
  void Inject(convsdk::ConvEvent event) {
    convsdk::IntProListener* listener = engine_->GetInteractionProtocol()->GetListener();
    ASSERT_NE(listener, nullptr);
    listener->callback(&event, listener->engine);
  }

  void Teardown() {
    if (!engine_) return;
    EXPECT_EQ(0, engine_->Uninitialize());
    engine_.reset();
  }

  MinimalPolicy& policy() {
    return *std::static_pointer_cast<MinimalPolicy>(engine_->GetProcessPolicy());
  }
  std::shared_ptr<convsdk::ConvProcessPolicy> policy_ptr() { return engine_->GetProcessPolicy(); }
  convsdk::ConvEngine& engine() { return *engine_; }
  HostEvents& host() { return host_; }
  EngineScript& script() { return doubles_.script(); }
  void* owner() { return &owner_; }

  // Posts a StallHandler message to "audio_process_thread" and waits until it holds the
  // thread; Release() it to let the thread go on.
  std::shared_ptr<StallHandler> StallAudioThread() {
    auto stall = std::make_shared<StallHandler>();
    std::shared_ptr<convsdk::EasyLooper> looper = engine_->GetAudioProcessLooper();
    EXPECT_TRUE(looper != nullptr);
    if (!looper) return stall;
    looper->SendMessage(stall, convsdk::EasyMessage());
    EXPECT_TRUE(stall->WaitEntered(kLong));
    return stall;
  }

 private:
  int owner_ = 0;
  EngineDoublesScope doubles_;
  HostEvents host_;
  std::unique_ptr<convsdk::ConvConfig> config_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
};

}  // namespace policy_harness
}  // namespace testing_support

#endif  // TESTS_SUPPORT_POLICY_FRAMEWORK_HARNESS_H_
