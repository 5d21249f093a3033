#ifndef CONVSDK_INTERACTION_CALLBACK_ABS_LAYER_H_
#define CONVSDK_INTERACTION_CALLBACK_ABS_LAYER_H_

// The handler of "abs_callback_thread": calls the host's event callback with each queued
// event, one at a time in queue order, and frees the event afterwards. The policy owns the
// thread and posts the events (ConvProcessPolicy::AbsCallbackEventToUser).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "convsdk/utils/easy_handler.h"
#include "convsdk/utils/handler_thread.h"

namespace convsdk {

class ConvEngine;
class ConvEvent;

enum CallbackCommand : int32_t {
  MSG_CALLBACK_CMD_INIT = 0,
  MSG_CALLBACK_CMD_RELEASE = 1,
  MSG_CALLBACK_CMD_TRIGGER = 2,  // `data` is a heap ConvEvent*, owned by the message
};

class CallbackAbsLayer : public EasyHandler {
 public:
  using EventCallback = void (*)(ConvEvent* event, void* user_data);

  // `engine` may be null (then no host callback is ever called); its log owner pointer
  // heads the log lines.
  explicit CallbackAbsLayer(ConvEngine* engine);
  ~CallbackAbsLayer() override = default;
  CallbackAbsLayer(const CallbackAbsLayer&) = delete;
  CallbackAbsLayer& operator=(const CallbackAbsLayer&) = delete;

  // On "abs_callback_thread", under `layer_mutex`, the host callback included. RELEASE asks
  // that thread to exit.
  int HandleMessage(EasyMessage& msg) override;
  // Frees the event of a TRIGGER dropped undelivered (removed, or left in the looper).
  void Discard(EasyMessage& msg) override;
  // Copies the engine's host listener, so that later deliveries never reach back into the
  // engine. Called by the policy once the thread runs; returns 0.
  int HandleCallbackInit(EasyMessage& msg);
  // The thread that runs this layer, which RELEASE ends. Set before the first post.
  void AttachThread(const std::shared_ptr<HandlerThread>& thread) { thread_ = thread; }
  // Calls the host's event callback (when set) with the event, then frees it; 0. Once
  // DropEvents() was called the event is freed without a callback.
  int HandleCallbackTrigger(EasyMessage& msg);
  // The policy was released from inside the host's callback, on this layer's thread: from
  // the callback's return on, the layer delivers and logs nothing more (its thread ends
  // unobserved, joined later by the next owner operation).
  void ReleaseFromCallback() { released_from_callback_.store(true); }

  // Waits, at most `timeout_ms`, until RELEASE has been handled. Not under layer_mutex, so a
  // host callback that blocks cannot hold the wait beyond its bound. Any thread.
  bool WaitReleased(int timeout_ms);
  // From now on queued events are freed unread. Any thread.
  void DropEvents() { dropping_.store(true); }
  // True while the host's event callback runs.
  bool InHostCallback() const { return in_callback_.load(); }

  std::mutex layer_mutex;  // held while one message is handled (the host callback included)
  std::condition_variable layer_cond;  // notified after each message
  int32_t layer_result = 0;            // guarded by layer_mutex

 private:
  ConvEngine* const conv_engine;
  void* owner_id = nullptr;
  EventCallback on_event_ = nullptr;  // guarded by layer_mutex; copied at INIT
  void* user_data_ = nullptr;         // guarded by layer_mutex
  std::weak_ptr<HandlerThread> thread_;
  std::atomic<bool> dropping_{false};
  std::atomic<bool> in_callback_{false};
  std::mutex release_mutex_;           // with release_cond_: RELEASE handled
  std::condition_variable release_cond_;
  bool released_ = false;              // guarded by release_mutex_
  std::atomic<bool> released_from_callback_{false};
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_CALLBACK_ABS_LAYER_H_
