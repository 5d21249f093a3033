/*
 * Keeps a running total of seconds that grows in two ways: a repeating timer adds a fixed step,
 * and a return to the foreground credits the wall-clock time spent away. The total, the timer and
 * the callback live in one State shared by the object, the timer handler and the notification
 * handlers, so work that is already queued stays valid while the object goes away. Each start or
 * cancel changes the run number, which is how a late tick recognises that it is stale. Callbacks
 * are copied under the mutex and called after it is released.
 */
#include "Source/Base/OLVoiceChatUsageTimeManager.h"

#include <limits>
#include <mutex>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLQueueManager.h"
#include "Source/Base/ORBGCDTimer.h"
#include "platform/Clock.h"

struct OLVoiceChatUsageTimeManager::State {
  std::mutex mutex;
  std::shared_ptr<ORBGCDTimer> timer;  // guarded by mutex; kept after invalidation until replaced
  std::uint64_t run = 0;               // guarded by mutex; bumped by every start and cancel
  std::int64_t durationSeconds = 0;    // guarded by mutex
  bool isTiming = false;               // guarded by mutex
  double resignActiveTimeStamp = 0;    // guarded by mutex; wall seconds since 1970, 0 = none
  bool alive = true;                   // guarded by mutex
  DurationCallback durationSecondsChanged;  // guarded by mutex
};

namespace {

using State = OLVoiceChatUsageTimeManager::State;

std::int64_t AddSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // An overflow with a positive b can only be upward and one with a negative b downward, so the
  // sign of b picks the limit. The total sticks there instead of wrapping.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// With step 5, three ticks take a total of 0 to 15. The state is held by a local strong reference
// for the length of the call, so it outlives a destructor running meanwhile.
void Tick(const std::weak_ptr<State>& weak, std::uint64_t run, std::int64_t step) {
  auto state = weak.lock();
  if (!state) return;
  OLVoiceChatUsageTimeManager::DurationCallback callback;
  std::int64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A tick may already be waiting for the mutex when the count is cancelled or restarted.
    // Invalidating the timer cannot recall it, but its old run number no longer matches.
    if (!state->alive || state->run != run) return;
    state->durationSeconds = AddSaturating(state->durationSeconds, step);
    total = state->durationSeconds;
    callback = state->durationSecondsChanged;
  }
  // Called unlocked because the callback may call start(), cancel() or a getter, which take the
  // same non-recursive mutex.
  if (callback) callback(total);
}

// Requires state.mutex. The timer stays referenced until the next start.
void CancelLocked(State& state, bool resetDuration) {
  ++state.run;
  if (state.timer) state.timer->invalidate();
  state.isTiming = false;
  if (resetDuration) state.durationSeconds = 0;
}

void ResignActive(State& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.alive) return;
  // Must come before CancelLocked, which clears isTiming. A stamp of 0 makes the next activation
  // credit nothing when no count was running.
  state.resignActiveTimeStamp = state.isTiming ? platform::WallNowSeconds() : 0;
  CancelLocked(state, false);
}

void BecomeActive(State& state) {
  OLVoiceChatUsageTimeManager::DurationCallback callback;
  std::int64_t total = 0;
  bool credited = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.alive || !(state.resignActiveTimeStamp > 0)) return;
    double elapsed = platform::WallNowSeconds() - state.resignActiveTimeStamp;
    // Time set back while away credits nothing.
    if (elapsed > 0) {
      // Converting a double beyond the integer range is undefined, so values close to 2^63 are
      // clamped first. The cast drops the fraction: 12.9 seconds away credit 12.
      auto whole = elapsed >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(elapsed);
      state.durationSeconds = AddSaturating(state.durationSeconds, whole);
      total = state.durationSeconds;
      callback = state.durationSecondsChanged;
      credited = true;
    }
    // The stamp is consumed here, so a second activation without a resign in between credits
    // nothing.
    state.resignActiveTimeStamp = 0;
  }
  if (credited && callback) {
    orb_dispatch_main([callback, total] { callback(total); });
  }
}

}  // namespace

OLVoiceChatUsageTimeManager::OLVoiceChatUsageTimeManager(platform::NotificationCenter& center)
    : center_(center), state_(std::make_shared<State>()) {
  // The handlers hold only the state, weakly; the destructor also unsubscribes them.
  std::weak_ptr<State> weak = state_;
  active_observer_ = center_.AddObserver(platform::kApplicationDidBecomeActiveNotification,
                                         [weak](const platform::Notification&) {
                                           if (auto state = weak.lock()) BecomeActive(*state);
                                         });
  resign_observer_ = center_.AddObserver(platform::kApplicationWillResignActiveNotification,
                                         [weak](const platform::Notification&) {
                                           if (auto state = weak.lock()) ResignActive(*state);
                                         });
}

OLVoiceChatUsageTimeManager::~OLVoiceChatUsageTimeManager() {
  center_.RemoveObserver(active_observer_);
  center_.RemoveObserver(resign_observer_);
  std::shared_ptr<ORBGCDTimer> timer;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Unsubscribing is not enough: a handler or tick may already hold a strong reference to the
    // state. It finds alive false under the mutex and leaves without touching the total.
    state_->alive = false;
    CancelLocked(*state_, false);
    // Moved to a local declared outside the locked block, so this reference is dropped after the
    // mutex is released.
    timer = std::move(state_->timer);
  }
}

void OLVoiceChatUsageTimeManager::start(std::int64_t step) {
  if (step < 1) {
    OLLOG_WARNING("start: step " + std::to_string(step) + " is not a positive number of seconds; ignored");
    return;
  }
  // Declared before the lock guard and therefore destroyed after it, so the previous timer is
  // released with the mutex free.
  std::shared_ptr<ORBGCDTimer> old;
  std::lock_guard<std::mutex> lock(state_->mutex);
  CancelLocked(*state_, false);
  old = std::move(state_->timer);
  // Read after CancelLocked has bumped it, so the new timer carries the current number and earlier
  // ones do not.
  std::uint64_t run = state_->run;
  std::weak_ptr<State> weak = state_;
  auto seconds = static_cast<double>(step);
  // The first deadline is an absolute steady-clock time in nanoseconds. Up to 9000000000 seconds
  // the product fits in 64 bits; larger steps use the maximum, and the addition saturates too.
  auto first = platform::AddSaturating(platform::SteadyNow(),
                                       step > 9000000000LL ? std::numeric_limits<std::int64_t>::max() : step * 1000000000LL);
  // The state owns the timer, so the handler captures it weakly; a strong capture would form a
  // reference cycle.
  state_->timer = ORBGCDTimer::create(seconds, true, first, nullptr,
                                      [weak, run, step](const std::shared_ptr<ORBGCDTimer>&) { Tick(weak, run, step); });
  state_->isTiming = true;
}

void OLVoiceChatUsageTimeManager::cancel(bool resetDuration) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  CancelLocked(*state_, resetDuration);
}

std::int64_t OLVoiceChatUsageTimeManager::durationSeconds() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->durationSeconds;
}

bool OLVoiceChatUsageTimeManager::isTiming() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->isTiming;
}

OLVoiceChatUsageTimeManager::DurationCallback OLVoiceChatUsageTimeManager::durationSecondsChanged() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->durationSecondsChanged;
}

void OLVoiceChatUsageTimeManager::setDurationSecondsChanged(DurationCallback callback) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->durationSecondsChanged = std::move(callback);
}

void OLVoiceChatUsageTimeManager::onAppResignActive() { ResignActive(*state_); }

void OLVoiceChatUsageTimeManager::onAppBecomeActive() { BecomeActive(*state_); }
