#include "platform/TimerScheduler.h"

#include <pthread.h>

#include <chrono>

#include "platform/Clock.h"

namespace platform {
namespace {

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyNow().time_since_epoch()).count();
}

// How long the manual clock waits for a queue to run the work a timer submitted.
constexpr std::chrono::seconds kSettleWait{30};

}  // namespace

TimerScheduler& TimerScheduler::Instance() {
  // Never destroyed: timers may be cancelled by objects that die during exit.
  static auto* scheduler = new TimerScheduler;
  return *scheduler;
}

void TimerScheduler::EnsureThreadLocked() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
}

std::uint64_t TimerScheduler::Add(std::int64_t due_ns, FireFn fn) {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    entries_[id] = Entry{due_ns, std::move(fn)};
    order_.insert({due_ns, id});
    EnsureThreadLocked();
  }
  cv_.notify_all();
  return id;
}

bool TimerScheduler::Remove(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  order_.erase({it->second.due_ns, id});
  entries_.erase(it);
  return true;
}

void TimerScheduler::ClockModeChanged() {
  // Passing through the lock orders the switch before or after the thread's check of the
  // mode: it never falls between the check and the wait, where the wake-up would be lost.
  { std::lock_guard<std::mutex> lock(mutex_); }
  cv_.notify_all();
}

bool TimerScheduler::PopDueLocked(std::int64_t limit_ns, std::uint64_t* id, Entry* entry) {
  if (order_.empty()) return false;
  auto first = *order_.begin();
  if (first.first > limit_ns) return false;
  order_.erase(order_.begin());
  *id = first.second;
  // Copy: the entry stays in entries_ while firing, so Remove() can still cancel its re-arm.
  *entry = entries_[first.second];
  return true;
}

void TimerScheduler::Rearm(std::uint64_t id, const FireResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // removed while firing
  if (!result.next_due_ns) {
    entries_.erase(it);
    return;
  }
  it->second.due_ns = *result.next_due_ns;
  order_.insert({it->second.due_ns, id});
}

void TimerScheduler::Loop() {
  pthread_setname_np(pthread_self(), "platform.timers");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Sleeps until the earliest due time; an added entry and a change of clock mode wake it.
    if (clock_internal::IsManual() || order_.empty()) {
      cv_.wait(lock);
      continue;
    }
    std::int64_t now = SteadyNowNs();
    std::int64_t due = order_.begin()->first;
    if (due > now) {
      cv_.wait_for(lock, std::chrono::nanoseconds(due - now));
      continue;
    }
    std::uint64_t id = 0;
    Entry entry;
    if (!PopDueLocked(now, &id, &entry)) continue;
    lock.unlock();
    FireResult result = entry.fn ? entry.fn(entry.due_ns) : FireResult{};
    Rearm(id, result);
    lock.lock();
  }
}

void TimerScheduler::Settle(const std::shared_ptr<DispatchQueue>& queue) {
  if (!queue) return;
  if (queue->IsCurrent()) {
    // The caller pumps this queue (the main queue in host-loop mode): run the work here.
    // Inside one of the queue's own tasks RunPending() returns at once.
    queue->RunPending();
    return;
  }
  if (!queue->has_worker()) return;  // pumped by another thread; cannot be waited for safely
  (void)queue->Sync([] {}, kSettleWait);
}

void TimerScheduler::AdvanceManual(std::int64_t target_ns) {
  std::lock_guard<std::mutex> advance(advance_mutex_);
  for (;;) {
    std::uint64_t id = 0;
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!PopDueLocked(target_ns, &id, &entry)) break;
    }
    if (entry.due_ns > SteadyNowNs()) clock_internal::SetManualSteadyNs(entry.due_ns);
    FireResult result = entry.fn ? entry.fn(entry.due_ns) : FireResult{};
    Rearm(id, result);
    Settle(result.queue);
  }
}

}  // namespace platform
