#ifndef PLATFORM_CLOCK_H_
#define PLATFORM_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace platform {

// Monotonic time of the platform layer. Every due time (queues, timers, dispatch_after) is
// measured on it; it is std::chrono::steady_clock unless a TestClock is installed.
using SteadyTimePoint = std::chrono::steady_clock::time_point;
// Wall-clock time, only for texts and the usage counter's away credit.
using WallTimePoint = std::chrono::system_clock::time_point;

// Current monotonic time (the test clock's while one is installed). Thread-safe.
SteadyTimePoint SteadyNow();
// Current wall-clock time (the test clock's while one is installed). Thread-safe.
WallTimePoint WallNow();
// WallNow() as seconds since 1970-01-01 00:00:00 UTC, with fraction.
double WallNowSeconds();

// Adds a signed nanosecond count to a time point, saturating at the ends of the range.
SteadyTimePoint AddSaturating(SteadyTimePoint base, std::int64_t nanoseconds);

// A manual clock for tests. While an instance lives, SteadyNow()/WallNow() return its time
// and timers stop firing by themselves: Advance() moves time forward and fires every timer
// that falls due, one at a time in due order, with the clock set to each one's due time, and
// waits until the block it submitted has run (on the main queue when the caller pumps it, or
// on any other queue by flushing that queue). When the caller pumps the main queue, main-queue
// work already queued also runs, before and after the timers, as in a turn of a run loop.
// Install one at a time, from the test thread.
class TestClock {
 public:
  // Starts at the real current steady and wall times.
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // Moves both clocks forward by `step` (>= 0), firing due timers on the way.
  void Advance(std::chrono::nanoseconds step);
  // Fires what is due at the current time without moving the clock.
  void FireDue();
  // Sets the wall clock (the steady clock is unaffected), e.g. to stamp texts reproducibly.
  void SetWall(WallTimePoint wall);
};

namespace clock_internal {
// True while a TestClock is installed; timers then fire only from TestClock::Advance.
bool IsManual();
// Used by the timer scheduler while it fires timers during Advance().
void SetManualSteadyNs(std::int64_t ns);
}  // namespace clock_internal

}  // namespace platform

#endif  // PLATFORM_CLOCK_H_
