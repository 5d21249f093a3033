/*
 * Turns due times held by the shared scheduler into tasks on dispatch queues. A timer's settings
 * live in a mutex-guarded state; each change goes through ScheduleLocked, which replaces the
 * scheduler entry. When an entry comes due, Fire queues the handler and reports the next due time,
 * and RunHandler later runs it on the timer's queue. Entries and queued firings hold the state
 * weakly, so they do nothing once it is gone.
 */
#include "platform/Timer.h"

#include <mutex>

#include "platform/MainQueue.h"
#include "platform/TimerScheduler.h"

namespace platform {
namespace {

std::int64_t ToNs(SteadyTimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t NowNs() { return ToNs(SteadyNow()); }

}  // namespace

void DispatchAfter(SteadyTimePoint deadline, std::shared_ptr<DispatchQueue> queue, Task task) {
  if (!queue || !task) return;
  std::int64_t due = ToNs(deadline);
  if (due <= NowNs()) {
    queue->Async(std::move(task));
    return;
  }
  TimerScheduler::Instance().Add(due, [queue, task](std::int64_t) {
    queue->Async(task);
    // No next due time is given, so this entry fires once.
    return TimerScheduler::FireResult{queue, std::nullopt};
  });
}

struct DispatchTimer::State {
  std::mutex mutex;
  std::shared_ptr<DispatchQueue> queue;  // guarded by mutex; dropped on Cancel
  Task handler;                          // guarded by mutex; dropped on Cancel
  std::int64_t next_due_ns = 0;          // guarded by mutex
  std::int64_t interval_ns = 0;          // guarded by mutex; 0 = once
  bool has_schedule = false;             // guarded by mutex
  bool resumed = false;                  // guarded by mutex
  bool cancelled = false;                // guarded by mutex
  bool fired_once = false;               // guarded by mutex: a one-shot has fired
  std::uint64_t entry_id = 0;            // guarded by mutex: scheduler entry, 0 = none
};

namespace {

using State = DispatchTimer::State;

// Runs on the timer's queue.
void RunHandler(const std::weak_ptr<State>& weak) {
  auto state = weak.lock();
  if (!state) return;
  Task handler;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Checked again here because Cancel may have come after Fire queued this task. Suspend is not
    // checked, so a firing queued before it still runs.
    if (state->cancelled) return;
    // Copied so that the handler runs without the mutex: it may call SetTimer or Cancel on its own
    // timer, and a Cancel meanwhile does not destroy the function being run.
    handler = state->handler;
  }
  if (handler) handler();
}

TimerScheduler::FireResult Fire(const std::weak_ptr<State>& weak, std::int64_t due_ns) {
  auto state = weak.lock();
  if (!state) return {};
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->cancelled || !state->resumed || !state->queue) return {};
  TimerScheduler::FireResult result;
  result.queue = state->queue;
  state->queue->Async([weak] { RunHandler(weak); });
  if (state->interval_ns <= 0) {
    state->fired_once = true;
    // The entry ends with this firing, so its id is forgotten. fired_once keeps a later Suspend
    // and Resume from firing the one-shot again; only SetTimer clears it.
    state->entry_id = 0;
    return result;
  }
  // Never earlier than the due time, so the remainder below cannot be negative.
  std::int64_t now = std::max(NowNs(), due_ns);
  std::int64_t next = due_ns + state->interval_ns;
  if (next <= now) {
    // Late or resumed after missed periods: one firing stands for all of them.
    next = now + state->interval_ns - (now - due_ns) % state->interval_ns;
  }
  state->next_due_ns = next;
  result.next_due_ns = next;
  return result;
}

// Requires state->mutex.
void ScheduleLocked(const std::shared_ptr<State>& state) {
  // The old entry goes first whatever the new state is, so a timer has at most one recorded entry,
  // and Suspend and Cancel need only set their flag before calling this.
  if (state->entry_id != 0) {
    TimerScheduler::Instance().Remove(state->entry_id);
    state->entry_id = 0;
  }
  if (state->cancelled || !state->resumed || !state->has_schedule || state->fired_once) return;
  std::weak_ptr<State> weak = state;
  state->entry_id = TimerScheduler::Instance().Add(
      state->next_due_ns, [weak](std::int64_t due) { return Fire(weak, due); });
}

}  // namespace

DispatchTimer::DispatchTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<DispatchTimer> DispatchTimer::Create(std::shared_ptr<DispatchQueue> queue, Task handler) {
  if (!queue) return nullptr;
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<DispatchTimer>(new DispatchTimer(std::move(state)));
}

DispatchTimer::~DispatchTimer() { Cancel(); }

void DispatchTimer::SetTimer(SteadyTimePoint start, std::chrono::nanoseconds interval, std::chrono::nanoseconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->cancelled) return;
  std::int64_t iv = interval.count();
  // For example, 250000 ns becomes 1000000 ns, while zero or a negative interval is stored as 0
  // and fires once.
  if (iv > 0 && iv < 1000000) iv = 1000000;
  state_->interval_ns = iv > 0 ? iv : 0;
  state_->next_due_ns = ToNs(start);
  state_->has_schedule = true;
  state_->fired_once = false;
  // While suspended this only records the schedule; Resume then creates the entry.
  ScheduleLocked(state_);
}

void DispatchTimer::Resume() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->cancelled || state_->resumed) return;
  state_->resumed = true;
  // Uses the due time kept through the suspension, so Fire can fold the missed periods into one
  // firing.
  ScheduleLocked(state_);
}

void DispatchTimer::Suspend() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->cancelled || !state_->resumed) return;
  state_->resumed = false;
  ScheduleLocked(state_);
}

void DispatchTimer::Cancel() {
  std::shared_ptr<DispatchQueue> queue;
  Task handler;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // With cancelled already set, this removes the entry and adds none.
    ScheduleLocked(state_);
    // Released outside the lock: the handler may own objects whose destructors call back here.
    queue = std::move(state_->queue);
    handler = std::move(state_->handler);
  }
}

bool DispatchTimer::IsResumed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->resumed && !state_->cancelled;
}

bool DispatchTimer::IsCancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

RunLoopTimer::RunLoopTimer(std::chrono::nanoseconds interval, bool repeats, Task handler)
    : timer_(DispatchTimer::Create(MainQueue(), std::move(handler))) {
  auto start = AddSaturating(SteadyNow(), interval.count());
  // A one-shot passes interval 0, yet its start still lies one full interval ahead.
  timer_->SetTimer(start, repeats ? interval : std::chrono::nanoseconds(0));
  timer_->Resume();
}

RunLoopTimer::~RunLoopTimer() { Invalidate(); }

void RunLoopTimer::Invalidate() { timer_->Cancel(); }

// Only cancelling ends validity, so a one-shot that has fired still counts as valid until
// Invalidate().
bool RunLoopTimer::IsValid() const { return !timer_->IsCancelled(); }

}  // namespace platform
