#ifndef PLATFORM_NOTIFICATION_CENTER_H_
#define PLATFORM_NOTIFICATION_CENTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Application lifecycle notifications that the host posts when its app changes state.
extern const char* const kApplicationDidBecomeActiveNotification;    // "UIApplicationDidBecomeActiveNotification"
extern const char* const kApplicationWillResignActiveNotification;   // "UIApplicationWillResignActiveNotification"
extern const char* const kApplicationDidReceiveMemoryWarningNotification;  // "UIApplicationDidReceiveMemoryWarningNotification"

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity only
};

using NotificationHandler = std::function<void(const Notification&)>;
using ObserverId = std::uint64_t;

// A process-wide notification centre. Post() calls the matching handlers synchronously on the
// poster's thread, in registration order, without holding the centre's lock: a handler may add
// or remove observers (itself included) or post again. All operations are thread-safe.
class NotificationCenter {
 public:
  static NotificationCenter& Default();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers `handler` for `name` from `sender` (nullptr: any sender). Returns its id (never 0);
  // 0 for an empty name or handler.
  ObserverId AddObserver(const std::string& name, NotificationHandler handler, const void* sender = nullptr);
  // Unregisters. When it returns, the handler is not called again and no call of it is running
  // on another thread (waits up to `max_wait` for such a call to return; a call on the calling
  // thread, i.e. removal from inside the handler, is not waited for). Unknown ids are ignored.
  void RemoveObserver(ObserverId id, std::chrono::milliseconds max_wait = std::chrono::milliseconds(10000));
  // Delivers a notification to the observers registered when it starts and still registered
  // when their turn comes.
  void Post(const std::string& name, const void* object = nullptr);

  struct Observer;  // internal

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_NOTIFICATION_CENTER_H_
