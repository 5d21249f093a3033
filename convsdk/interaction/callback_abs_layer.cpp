/*
 * Delivers queued events to the host's callback on the callback thread and deletes them
 * afterwards. HandleCallbackInit must have copied the host listener before the first trigger,
 * otherwise events are freed without a call. HandleMessage then dispatches under layer_mutex and
 * leaves delivery to HandleCallbackTrigger. Two atomics, set from outside, end the delivery:
 * dropping_ skips the callback, while released_from_callback_ makes HandleMessage return before
 * any dispatch or logging.
 */
#include "convsdk/interaction/callback_abs_layer.h"

#include <chrono>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "CallbackAbsLayer";
}  // namespace

CallbackAbsLayer::CallbackAbsLayer(ConvEngine* engine) : conv_engine(engine) {
  if (engine != nullptr) owner_id = engine->GetOwnerId();
}

// Returns 0 for each message, unknown ids included. layer_mutex is not recursive and stays locked
// through the host callback, so code reached from that callback on this thread must not take it
// again.
int CallbackAbsLayer::HandleMessage(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(layer_mutex);
  layer_result = 0;
  if (released_from_callback_.load()) {
    // Nothing is queued after such a release; whatever slipped in is freed unseen.
    if (msg.what == MSG_CALLBACK_CMD_TRIGGER && msg.data != nullptr) {
      delete static_cast<ConvEvent*>(msg.data);
      msg.data = nullptr;
    }
    return 0;
  }
  switch (msg.what) {
    // INIT only logs and wakes waiters; the listener itself is copied by a direct call to
    // HandleCallbackInit.
    case MSG_CALLBACK_CMD_INIT:
      logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[CONVERSATION CALLBACK INIT]", owner_id);
      layer_cond.notify_all();
      break;
    case MSG_CALLBACK_CMD_RELEASE:
      logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[CONVERSATION CALLBACK RELEASE]", owner_id);
      msg.param1 = 0;
      if (auto thread = thread_.lock()) thread->RequestExit();
      {
        // The exit has been requested before released_ turns true, so a caller woken from
        // WaitReleased finds the thread already on its way out. The inner scope unlocks before the
        // notification, which lets the waiter take the mutex at once.
        std::lock_guard<std::mutex> release_lock(release_mutex_);
        released_ = true;
      }
      release_cond_.notify_all();
      layer_cond.notify_all();
      logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[CONVERSATION CALLBACK RELEASE] done",
                     owner_id);
      break;
    case MSG_CALLBACK_CMD_TRIGGER: {
      auto* event = static_cast<ConvEvent*>(msg.data);
      // Logged ahead of the delivery, because HandleCallbackTrigger deletes the event.
      if (event != nullptr) {
        logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[CONVERSATION CALLBACK TRIGGER] (%s)%s",
                       owner_id, event->GetMsgTypeString(), event->GetAllResponse());
      } else {
        logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[CONVERSATION CALLBACK TRIGGER]",
                       owner_id);
      }
      HandleCallbackTrigger(msg);
      layer_cond.notify_all();
      // Released from inside that callback: once the release has returned to the host, this
      // thread says nothing more.
      if (released_from_callback_.load()) break;
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[CONVERSATION CALLBACK TRIGGER] done",
                     owner_id);
      break;
    }
    default:
      logsdk::Log::w(kTag, __LINE__, "[%p] occur unknown msg[%d]", owner_id, msg.what);
      break;
  }
  return 0;
}

void CallbackAbsLayer::Discard(EasyMessage& msg) {
  if (msg.what != MSG_CALLBACK_CMD_TRIGGER || msg.data == nullptr) return;
  auto* event = static_cast<ConvEvent*>(msg.data);
  // Clearing the pointer ends the message's ownership, so a second Discard of the same message
  // does nothing.
  msg.data = nullptr;
  logsdk::Log::d(kTag, __LINE__, "[%p] drop undelivered event %s", owner_id,
                 event->GetMsgTypeString());
  delete event;
}

int CallbackAbsLayer::HandleCallbackInit(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(layer_mutex);
  // Without an engine on_event_ stays null and later triggers just free their events.
  if (conv_engine != nullptr) {
    const ConvEngineListener& listener = conv_engine->GetEngineListener();
    on_event_ = listener.on_event;
    user_data_ = listener.user_data;
  }
  return 0;
}

// Called with layer_mutex held (HandleMessage).
int CallbackAbsLayer::HandleCallbackTrigger(EasyMessage& msg) {
  auto* event = static_cast<ConvEvent*>(msg.data);
  if (event == nullptr) return 0;
  msg.data = nullptr;
  // Marked before dropping_ is read: a release that sets dropping_ and then finds no callback
  // running knows that none will start.
  in_callback_.store(true);
  if (on_event_ != nullptr && !dropping_.load()) on_event_(event, user_data_);
  in_callback_.store(false);
  // The event lives only until the callback has returned; a host that needs it longer has to copy
  // what it wants.
  delete event;
  return 0;
}

// Returns false when the time runs out. released_ is never reset, so a call after RELEASE returns
// true at once; a zero or negative timeout merely checks the flag.
bool CallbackAbsLayer::WaitReleased(int timeout_ms) {
  std::unique_lock<std::mutex> lock(release_mutex_);
  return release_cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                [this] { return released_; });
}

}  // namespace convsdk
