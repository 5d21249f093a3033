#ifndef PLATFORM_TIMER_SCHEDULER_H_
#define PLATFORM_TIMER_SCHEDULER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/DispatchQueue.h"

namespace platform {

// The one place where due times are kept (internal to the platform layer; use Timer.h).
// Entries fire in due order. On the real clock a thread ("platform.timers") fires them; while a
// TestClock is installed only TestClock::Advance() does.
class TimerScheduler {
 public:
  struct FireResult {
    std::shared_ptr<DispatchQueue> queue;    // where the firing submitted work (may be null)
    std::optional<std::int64_t> next_due_ns;  // re-arm at this time; empty: done
  };
  // Called outside the scheduler's lock with the entry's due time (ns of the steady clock).
  // Must only submit work and return quickly.
  using FireFn = std::function<FireResult(std::int64_t due_ns)>;

  static TimerScheduler& Instance();

  // Schedules `fn` at `due_ns`; returns the entry's id (never 0, never reused).
  std::uint64_t Add(std::int64_t due_ns, FireFn fn);
  // Unschedules an entry. A firing already in progress completes but is not re-armed.
  // Returns true when the entry was still scheduled or firing.
  bool Remove(std::uint64_t id);

  // The clock switched between real and manual time.
  void ClockModeChanged();
  // Manual time: fires every entry due at or before `target_ns`, in order, setting the clock to
  // each due time and waiting until the work it submitted has run.
  void AdvanceManual(std::int64_t target_ns);

 private:
  struct Entry {
    std::int64_t due_ns = 0;
    FireFn fn;
  };
  TimerScheduler() = default;
  void EnsureThreadLocked();
  void Loop();
  // Takes the earliest entry due at or before `limit_ns` out of the order (it stays in
  // entries_ while it fires). Requires mutex_.
  bool PopDueLocked(std::int64_t limit_ns, std::uint64_t* id, Entry* entry);
  void Rearm(std::uint64_t id, const FireResult& result);
  static void Settle(const std::shared_ptr<DispatchQueue>& queue);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;                               // guarded by mutex_
  std::map<std::uint64_t, Entry> entries_;                  // guarded by mutex_
  std::set<std::pair<std::int64_t, std::uint64_t>> order_;  // guarded by mutex_: (due, id)
  std::thread thread_;                                      // guarded by mutex_
  std::mutex advance_mutex_;                                // one AdvanceManual at a time
};

}  // namespace platform

#endif  // PLATFORM_TIMER_SCHEDULER_H_
