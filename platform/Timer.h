#ifndef PLATFORM_TIMER_H_
#define PLATFORM_TIMER_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace platform {

// Submits `task` to `queue` once `deadline` (platform steady clock) has passed; a deadline
// already passed submits at once. Returns at once. The queue is kept alive until then.
void DispatchAfter(SteadyTimePoint deadline, std::shared_ptr<DispatchQueue> queue, Task task);

// A timer source: fires `handler` on its queue at a start time and then every interval.
// Created suspended and unscheduled. Resume/Suspend are idempotent switches (not counted), so
// no sequence of calls can unbalance them; Cancel is final. Destruction cancels. Thread-safe.
class DispatchTimer {
 public:
  // `queue` must not be null; it is kept alive until the timer is cancelled or destroyed.
  static std::unique_ptr<DispatchTimer> Create(std::shared_ptr<DispatchQueue> queue, Task handler);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // First firing at `start`, then every `interval`; an interval of 0 fires once. Intervals
  // below 1 ms are raised to 1 ms. `leeway` is accepted and ignored: firings are not batched.
  // Firings missed while suspended or late are coalesced into one.
  void SetTimer(SteadyTimePoint start, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds leeway = std::chrono::nanoseconds(0));
  void Resume();
  void Suspend();
  // Stops all further firings. A handler already running completes; called from another thread
  // than the timer's queue, one that is just starting may still run once (cancel on the
  // timer's queue, or let the handler check its owner, for a hard guarantee).
  void Cancel();
  bool IsResumed() const;
  bool IsCancelled() const;

  struct State;  // internal, shared with scheduled firings

 private:
  explicit DispatchTimer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A repeating (or one-shot) timer on the main queue, the counterpart of a run-loop timer on
// the main thread's run loop: first firing one interval after creation. Invalidate() (or
// destruction) stops it for good. Thread-safe; the handler runs on the main thread.
class RunLoopTimer {
 public:
  RunLoopTimer(std::chrono::nanoseconds interval, bool repeats, Task handler);
  ~RunLoopTimer();
  RunLoopTimer(const RunLoopTimer&) = delete;
  RunLoopTimer& operator=(const RunLoopTimer&) = delete;

  void Invalidate();
  bool IsValid() const;

 private:
  std::unique_ptr<DispatchTimer> timer_;
};

}  // namespace platform

#endif  // PLATFORM_TIMER_H_
