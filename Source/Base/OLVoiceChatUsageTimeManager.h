#ifndef SOURCE_BASE_OLVOICECHATUSAGETIMEMANAGER_H_
#define SOURCE_BASE_OLVOICECHATUSAGETIMEMANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/NotificationCenter.h"

// Counts the seconds a voice chat is in use. While timing, a main-queue timer adds `step` to
// the total every `step` seconds. When the app resigns the active state (the host posts
// platform::kApplicationWillResignActiveNotification) the count stops and the wall-clock time
// is noted; when it becomes active again (kApplicationDidBecomeActiveNotification) the whole
// seconds spent away are credited in one step. Timing does not resume by itself.
// All operations are thread-safe; the callback is called without any lock held, on the main
// thread for ticks and credits (at once when the notification is posted on the main thread).
class OLVoiceChatUsageTimeManager {
 public:
  using DurationCallback = std::function<void(std::int64_t durationSeconds)>;

  // Total 0, not timing; subscribes to the two lifecycle notifications of `center`.
  explicit OLVoiceChatUsageTimeManager(platform::NotificationCenter& center = platform::NotificationCenter::Default());
  // Unsubscribes and stops the timer; no callback starts afterwards.
  virtual ~OLVoiceChatUsageTimeManager();
  OLVoiceChatUsageTimeManager(const OLVoiceChatUsageTimeManager&) = delete;
  OLVoiceChatUsageTimeManager& operator=(const OLVoiceChatUsageTimeManager&) = delete;

  // Stops any earlier count (keeping the total) and ticks every `step` seconds (>= 1; other
  // values are refused with a log line), the first one `step` seconds from now.
  virtual void start(std::int64_t step = 1);
  // Stops the timer and timing; with `resetDuration` the total becomes 0 (no callback).
  virtual void cancel(bool resetDuration = false);

  std::int64_t durationSeconds() const;
  bool isTiming() const;
  DurationCallback durationSecondsChanged() const;
  void setDurationSecondsChanged(DurationCallback callback);

  // The notification handlers (public so a host without notifications may call them).
  void onAppResignActive();
  void onAppBecomeActive();

  struct State;  // internal, shared with the timer and the handlers

 private:
  platform::NotificationCenter& center_;
  std::shared_ptr<State> state_;
  platform::ObserverId active_observer_ = 0;
  platform::ObserverId resign_observer_ = 0;
};

#endif  // SOURCE_BASE_OLVOICECHATUSAGETIMEMANAGER_H_
