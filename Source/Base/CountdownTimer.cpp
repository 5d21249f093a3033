#include "Source/Base/CountdownTimer.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "Source/Base/OLLogger.h"
#include "platform/Timer.h"

struct CountdownTimer::State {
  std::mutex mutex;
  std::unique_ptr<platform::RunLoopTimer> timer;  // guarded by mutex; present while running
  double remainingTime = 0;                       // guarded by mutex
  double originalDuration = 0;                    // guarded by mutex
  bool isRunning = false;                         // guarded by mutex
  bool alive = true;                              // guarded by mutex; false once destroyed
  std::uint64_t run = 0;                          // guarded by mutex; bumped by every start
  TickCallback tickCallback;                      // guarded by mutex
  TimeoutCallback timeoutCallback;                // guarded by mutex
};

namespace {

using State = CountdownTimer::State;

// Requires state.mutex. Returns the timer so it is destroyed after the lock is released.
std::unique_ptr<platform::RunLoopTimer> StopLocked(State& state) {
  if (state.timer) state.timer->Invalidate();
  state.isRunning = false;
  return std::move(state.timer);
}

void Tick(const std::weak_ptr<State>& weak, std::uint64_t run) {
  auto state = weak.lock();
  if (!state) return;
  CountdownTimer::TickCallback tick;
  double remaining = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A firing of an earlier run, or one that raced with a stop, is ignored.
    if (!state->alive || !state->isRunning || state->run != run) return;
    state->remainingTime -= 1.0;
    remaining = state->remainingTime;
    tick = state->tickCallback;
  }
  if (tick) tick(remaining);
  CountdownTimer::TimeoutCallback timeout;
  std::unique_ptr<platform::RunLoopTimer> stopped;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->alive || state->run != run || state->remainingTime > 0) return;
    bool was_running = state->isRunning;
    stopped = StopLocked(*state);
    // A tick callback that cancelled the count has already ended this run.
    if (was_running) timeout = state->timeoutCallback;
  }
  stopped.reset();
  if (timeout) timeout();
}

}  // namespace

CountdownTimer::CountdownTimer() : state_(std::make_shared<State>()) {}

CountdownTimer::~CountdownTimer() {
  std::unique_ptr<platform::RunLoopTimer> stopped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->alive = false;
    stopped = StopLocked(*state_);
  }
}

void CountdownTimer::setDuration(double duration) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->isRunning) {
      state_->originalDuration = std::isnan(duration) ? 0.0 : std::max(0.0, duration);
      state_->remainingTime = state_->originalDuration;
      return;
    }
  }
  OLCONSOLE(warning, "invalid setDuration");
}

void CountdownTimer::start(TickCallback onTick, TimeoutCallback onTimeout) {
  double remaining = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->isRunning) {
      // Reported below, outside the lock.
      remaining = -1;
    } else {
      if (!(state_->originalDuration > 0)) return;
      state_->timeoutCallback = std::move(onTimeout);
      state_->tickCallback = onTick;
      state_->remainingTime = state_->originalDuration;
      state_->isRunning = true;
      std::uint64_t run = ++state_->run;
      std::weak_ptr<State> weak = state_;
      state_->timer = std::make_unique<platform::RunLoopTimer>(std::chrono::seconds(1), true,
                                                               [weak, run] { Tick(weak, run); });
      remaining = state_->remainingTime;
    }
  }
  if (remaining < 0) {
    OLCONSOLE(warning, "timer is running");
    return;
  }
  if (onTick) onTick(remaining);
}

void CountdownTimer::cancel() {
  std::unique_ptr<platform::RunLoopTimer> stopped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->isRunning) return;
    stopped = StopLocked(*state_);
  }
  stopped.reset();
  OLCONSOLE(debug, "cancel timer");
}

void CountdownTimer::reset() {
  std::unique_ptr<platform::RunLoopTimer> stopped;
  std::lock_guard<std::mutex> lock(state_->mutex);
  stopped = StopLocked(*state_);
  state_->remainingTime = state_->originalDuration;
}

double CountdownTimer::getRemainingTime() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->remainingTime;
}

bool CountdownTimer::isRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->isRunning;
}
