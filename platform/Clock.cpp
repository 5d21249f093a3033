/*
 * Supplies steady and wall time to the program and lets a TestClock replace both with time moved
 * by hand. While one is installed, readers take a steady value and a wall offset from shared
 * atomics; otherwise they ask the system clocks. Advancing runs the timers up to the target
 * through TimerScheduler, with main-queue work run before and after when the calling thread pumps
 * that queue. The state is global, so only one TestClock should exist at a time.
 */
#include "platform/Clock.h"

#include <atomic>
#include <limits>
#include <thread>

#include "platform/MainQueue.h"
#include "platform/TimerScheduler.h"

namespace platform {
namespace {

// Plain atomics rather than a pointer to the TestClock, so a reader racing with the clock's
// removal never touches freed memory.
std::atomic<bool> g_manual{false};
std::atomic<std::int64_t> g_manual_steady_ns{0};
// Wall time = steady time + this offset while the test clock is installed.
std::atomic<std::int64_t> g_manual_wall_offset_ns{0};

std::int64_t ToNs(SteadyTimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Like a turn of the run loop: main-queue work already queued runs when the caller pumps it.
void RunMainIfPumpedHere() {
  // A queue with its own worker, or one pumped by another thread, is left alone, so its work does
  // not run on the wrong thread.
  auto main = MainQueue();
  if (!main->has_worker() && main->pump_thread() == std::this_thread::get_id()) main->RunPending();
}

}  // namespace

SteadyTimePoint SteadyNow() {
  if (g_manual.load(std::memory_order_acquire)) {
    return SteadyTimePoint(std::chrono::nanoseconds(g_manual_steady_ns.load()));
  }
  return std::chrono::steady_clock::now();
}

WallTimePoint WallNow() {
  if (g_manual.load(std::memory_order_acquire)) {
    std::int64_t ns = g_manual_steady_ns.load() + g_manual_wall_offset_ns.load();
    return WallTimePoint(std::chrono::duration_cast<WallTimePoint::duration>(std::chrono::nanoseconds(ns)));
  }
  return std::chrono::system_clock::now();
}

double WallNowSeconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(WallNow().time_since_epoch()).count();
  return static_cast<double>(ns) / 1e9;
}

SteadyTimePoint AddSaturating(SteadyTimePoint base, std::int64_t nanoseconds) {
  std::int64_t b = ToNs(base);
  std::int64_t r = 0;
  if (__builtin_add_overflow(b, nanoseconds, &r)) {
    // The sign of the step tells which end was passed: 10 added to the maximum less 5 gives the
    // maximum.
    r = nanoseconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return SteadyTimePoint(std::chrono::nanoseconds(r));
}

// Starts from the real clocks, so time does not jump on installation. The flag is raised last,
// with release order, so a reader that sees it also sees the values stored before.
TestClock::TestClock() {
  std::int64_t steady = ToNs(std::chrono::steady_clock::now());
  std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  g_manual_steady_ns.store(steady);
  g_manual_wall_offset_ns.store(wall - steady);
  g_manual.store(true, std::memory_order_release);
  TimerScheduler::Instance().ClockModeChanged();
}

TestClock::~TestClock() {
  g_manual.store(false, std::memory_order_release);
  TimerScheduler::Instance().ClockModeChanged();
}

void TestClock::Advance(std::chrono::nanoseconds step) {
  if (step.count() < 0) step = std::chrono::nanoseconds(0);
  std::int64_t target = 0;
  if (__builtin_add_overflow(g_manual_steady_ns.load(), static_cast<std::int64_t>(step.count()), &target)) {
    target = std::numeric_limits<std::int64_t>::max();
  }
  // Work already queued runs at the old time, before any timer of this step.
  RunMainIfPumpedHere();
  TimerScheduler::Instance().AdvanceManual(target);
  // Leaves the clock exactly at the target, before the work queued by the timers runs.
  g_manual_steady_ns.store(target);
  RunMainIfPumpedHere();
}

// An advance by nothing: the target is the current time.
void TestClock::FireDue() {
  RunMainIfPumpedHere();
  TimerScheduler::Instance().AdvanceManual(g_manual_steady_ns.load());
  RunMainIfPumpedHere();
}

// Moves only the offset, never steady time. With steady at 5 s, setting wall to 100 s stores 95 s,
// and advancing by 2 s then reads 102 s.
void TestClock::SetWall(WallTimePoint wall) {
  std::int64_t w = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  g_manual_wall_offset_ns.store(w - g_manual_steady_ns.load());
}

namespace clock_internal {
bool IsManual() { return g_manual.load(std::memory_order_acquire); }
void SetManualSteadyNs(std::int64_t ns) { g_manual_steady_ns.store(ns); }
}  // namespace clock_internal

}  // namespace platform
