#ifndef TESTS_SUPPORT_PUSH2TALK_EVENT_SINK_H_
#define TESTS_SUPPORT_PUSH2TALK_EVENT_SINK_H_

// Records every event an engine delivers to its host callback with the fields the dialog
// policies' tests look at (type, sub type, dialog state, whole response, audio bytes), and
// lets a test wait for a condition on them. Header-only. Install with
// `HostEventSink::OnEvent` as the event callback and the sink as user data.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"

namespace testing_support {
// Own inline namespace: test programs link several harnesses whose helper types share names.
inline namespace p2t_sink {

struct HostEvent {
  int type = 0;
  int sub_type = 0;
  int dialog_state = 0;
  std::string text;
  std::vector<unsigned char> data;
  int channel_select = 0;
};

class HostEventSink {
 public:
  static void OnEvent(convsdk::ConvEvent* event, void* user_data) {
    auto* sink = static_cast<HostEventSink*>(user_data);
    if (sink == nullptr || event == nullptr) return;
    HostEvent seen;
    seen.type = event->GetMsgType();
    seen.sub_type = event->GetSubMsgType();
    seen.dialog_state = event->GetDialogStateChanged();
    seen.text = event->GetAllResponse();
    if (event->GetBinaryDataSize() > 0) {
      const unsigned char* bytes = event->GetBinaryDataInChar();
      seen.data.assign(bytes, bytes + event->GetBinaryDataSize());
    }
    seen.channel_select = event->GetChannelSelect();
    std::function<void(const HostEvent&)> hook;
    {
      std::lock_guard<std::mutex> lock(sink->mutex_);
      sink->events_.push_back(seen);
      hook = sink->hook_;
    }
    sink->cond_.notify_all();
    if (hook) hook(seen);
  }

  // Runs on the callback thread after each event is recorded.
  void SetHook(std::function<void(const HostEvent&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  std::vector<HostEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<HostEvent> OfType(int type) {
    std::vector<HostEvent> out;
    for (const HostEvent& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Waits up to `timeout` until `done(events)` holds.
  bool WaitFor(const std::function<bool(const std::vector<HostEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  // Waits until at least `count` events of `type` arrived.
  bool WaitForType(int type, size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor(
        [&](const std::vector<HostEvent>& events) {
          size_t n = 0;
          for (const HostEvent& e : events) n += e.type == type ? 1 : 0;
          return n >= count;
        },
        timeout);
  }
  // Waits until `count` DialogStateChanged events with `dialog_state` arrived.
  bool WaitForDialog(int dialog_state, size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor(
        [&](const std::vector<HostEvent>& events) {
          size_t n = 0;
          for (const HostEvent& e : events) {
            n += e.type == convsdk::ConvEvent::kDialogStateChanged &&
                         e.dialog_state == dialog_state
                     ? 1
                     : 0;
          }
          return n >= count;
        },
        timeout);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<HostEvent> events_;                 // guarded by mutex_
  std::function<void(const HostEvent&)> hook_;    // guarded by mutex_
};

}  // namespace p2t_sink
}  // namespace testing_support

#endif  // TESTS_SUPPORT_PUSH2TALK_EVENT_SINK_H_
