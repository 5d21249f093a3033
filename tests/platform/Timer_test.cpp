/*
 * Drives one-shot, repeating and run-loop timers mostly from a test clock, so deadlines are exact
 * and no test sleeps. Advance() moves the clock from one due time to the next, and work due on the
 * main queue or a serial worker has run when it returns. TimerRealClockTest holds the checks that
 * do without the test clock; where it uses real timers it waits on counters and sets no upper
 * bound on timing.
 */
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "support/platform_pump.h"

namespace {

using namespace std::chrono_literals;
using platform::DispatchTimer;
using platform::SteadyNow;
using platform::SteadyTimePoint;
using testing_support::Counter;

class TimerTest : public ::testing::Test {
 protected:
  // Time since the test began, in ms of the test clock.
  long long ElapsedMs() const {
    // The cast truncates, so parts of a millisecond are lost: 1 ns after the start still reads as
    // 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start_).count();
  }

  testing_support::HostMainLoop loop_;
  platform::TestClock clock_;
  // Members are initialized in declaration order, so this is read after clock_ exists and is a
  // time of the test clock. Keep it below clock_.
  SteadyTimePoint start_ = SteadyNow();
};

TEST_F(TimerTest, DispatchAfterFiresAtItsDeadlineAndNotBefore) {
  std::vector<long long> fired_at;
  // Pushes -1 as a marker, since ElapsedMs() would read 0 at 1 ns.
  platform::DispatchAfter(start_ + 1ns, platform::MainQueue(), [&] { fired_at.push_back(-1); });
  platform::DispatchAfter(start_ + 1500ms, platform::MainQueue(), [&] { fired_at.push_back(ElapsedMs()); });
  // Advancing by zero runs what is due now without moving time, which shows that 1 ns early is
  // still too early.
  clock_.Advance(0ns);
  EXPECT_TRUE(fired_at.empty());
  clock_.Advance(1ns);
  EXPECT_EQ(fired_at, (std::vector<long long>{-1}));
  // Now at 1499 ms plus 1 ns, just short of the second deadline; the next 1 ms passes it, and the
  // handler sees 1500.
  clock_.Advance(1499ms);
  EXPECT_EQ(fired_at.size(), 1u);
  clock_.Advance(1ms);
  EXPECT_EQ(fired_at, (std::vector<long long>{-1, 1500}));
}

TEST_F(TimerTest, DispatchAfterWithAPassedDeadlineSubmitsAtOnce) {
  bool ran = false;
  platform::DispatchAfter(start_ - 1s, platform::MainQueue(), [&] { ran = true; });
  EXPECT_FALSE(ran);  // submitted, not run inline
  // Runs the queued block without touching the clock, so the block cannot have waited for a timer.
  platform::MainQueueRunOnce();
  EXPECT_TRUE(ran);
}

TEST_F(TimerTest, DispatchAfterOnAWorkerQueueHasRunWhenAdvanceReturns) {
  auto q = platform::DispatchQueue::CreateSerial("test.timer.worker");
  // Atomic because the worker thread increments it. The check below does not wait, so it relies on
  // Advance() having waited for the worker.
  std::atomic<int> ran{0};
  platform::DispatchAfter(start_ + 2s, q, [&] { ran++; });
  clock_.Advance(2s);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(TimerTest, RepeatingTimerFiresEveryIntervalWithTheClockAtEachDueTime) {
  std::vector<long long> fired_at;
  auto timer = DispatchTimer::Create(platform::MainQueue(), [&] { fired_at.push_back(ElapsedMs()); });
  // The first argument is the first deadline, the second the interval. Setting them does not start
  // the timer.
  timer->SetTimer(start_ + 1s, 1s);
  clock_.Advance(5s);
  EXPECT_TRUE(fired_at.empty()) << "a new timer is suspended";
  timer->Resume();
  clock_.Advance(3500ms);  // now at 8.5 s: due at 5 (missed, coalesced), 6, 7, 8
  EXPECT_EQ(fired_at, (std::vector<long long>{5000, 6000, 7000, 8000}));
}

TEST_F(TimerTest, SuspendResumeAndCancelAreIdempotentSwitches) {
  int fired = 0;
  auto timer = DispatchTimer::Create(platform::MainQueue(), [&] { ++fired; });
  timer->SetTimer(start_ + 1s, 1s);
  timer->Resume();
  // Resumes are not counted: after two of them a single Suspend() stops the timer.
  timer->Resume();
  clock_.Advance(2s);
  EXPECT_EQ(fired, 2);
  timer->Suspend();
  timer->Suspend();
  EXPECT_FALSE(timer->IsResumed());
  clock_.Advance(5s);
  EXPECT_EQ(fired, 2);
  // The clock stands at 7 s, so the firings due at 3, 4, 5, 6 and 7 s come as one and make the
  // count 3. The next is due at 8 s.
  timer->Resume();  // missed firings come as one, promptly
  clock_.Advance(0ns);
  EXPECT_EQ(fired, 3);
  clock_.Advance(1s);
  EXPECT_EQ(fired, 4);
  timer->Cancel();
  timer->Cancel();
  timer->Resume();  // no effect once cancelled
  EXPECT_TRUE(timer->IsCancelled());
  clock_.Advance(10s);
  EXPECT_EQ(fired, 4);
}

TEST_F(TimerTest, OneShotFiresOnceEvenWhenResumedAgain) {
  int fired = 0;
  auto timer = DispatchTimer::Create(platform::MainQueue(), [&] { ++fired; });
  // An interval of zero makes the timer one-shot; resuming it after it fired must not arm it
  // again.
  timer->SetTimer(start_ + 1s, 0ns);
  timer->Resume();
  clock_.Advance(5s);
  timer->Suspend();
  timer->Resume();
  clock_.Advance(5s);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, HandlerMayCancelItsOwnTimer) {
  int fired = 0;
  std::unique_ptr<DispatchTimer> timer;
  // The handler reaches the timer through the variable, so that is declared first and assigned
  // here. Firings at 0 s and 1 s bring the count to 2, and the cancel stops the rest.
  timer = DispatchTimer::Create(platform::MainQueue(), [&] {
    if (++fired == 2) timer->Cancel();
  });
  timer->SetTimer(start_, 1s);
  timer->Resume();
  clock_.Advance(10s);
  EXPECT_EQ(fired, 2);
}

TEST_F(TimerTest, DestroyedTimerNeverRunsAFiringAlreadyQueued) {
  // A queue run by hand keeps the firing pending until the timer is gone.
  auto worker = platform::DispatchQueue::CreatePumped("test.timer.manual");  // nobody pumps it
  int fired = 0;
  auto timer = DispatchTimer::Create(worker, [&] { ++fired; });
  timer->SetTimer(start_ + 1s, 1s);
  timer->Resume();
  clock_.Advance(1s);
  EXPECT_EQ(worker->pending(), 1u);
  timer.reset();
  // Makes this thread the one that pumps the queue, so that it can run the leftover block.
  worker->SetPumpThread(std::this_thread::get_id());
  // The queued block still counts as run, but it must not call the handler of the destroyed timer.
  EXPECT_EQ(worker->RunPending(), 1u);
  EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, RunLoopTimerTicksOnTheMainQueueUntilInvalidated) {
  std::vector<long long> ticks;
  bool on_main = true;
  // Needs no Resume(): it counts from its construction.
  platform::RunLoopTimer timer(1s, true, [&] {
    ticks.push_back(ElapsedMs());
    on_main = on_main && platform::IsMainThread();
  });
  clock_.Advance(999ms);
  EXPECT_TRUE(ticks.empty()) << "first firing one interval after creation";
  // 999 ms + 2001 ms reaches exactly 3 s, so the tick due at that moment is included.
  clock_.Advance(2001ms);
  EXPECT_EQ(ticks, (std::vector<long long>{1000, 2000, 3000}));
  EXPECT_TRUE(on_main);
  timer.Invalidate();
  EXPECT_FALSE(timer.IsValid());
  clock_.Advance(5s);
  EXPECT_EQ(ticks.size(), 3u);
}

TEST_F(TimerTest, SubMillisecondIntervalsAreRaisedToOneMillisecond) {
  int fired = 0;
  auto timer = DispatchTimer::Create(platform::MainQueue(), [&] { ++fired; });
  // With the 1 ns interval raised to 1 ms, firings fall at 1, 2, ... 10 ms: ten in all.
  timer->SetTimer(start_ + 1ms, 1ns);
  timer->Resume();
  clock_.Advance(10ms);
  EXPECT_EQ(fired, 10);
}

TEST_F(TimerTest, WallClockMovesWithTheTestClock) {
  clock_.SetWall(platform::WallTimePoint(std::chrono::seconds(1000)));
  EXPECT_DOUBLE_EQ(platform::WallNowSeconds(), 1000.0);
  clock_.Advance(10700ms);
  EXPECT_NEAR(platform::WallNowSeconds(), 1010.7, 1e-6);
}

TEST(TimerRealClockTest, TimersFireOnTheRealClock) {
  // No timing bound: only that a short timer eventually fires on its worker queue.
  auto q = platform::DispatchQueue::CreateSerial("test.timer.real");
  // Declared before the timer, so the timer, whose handler refers to it, is destroyed first.
  Counter fired;
  auto timer = DispatchTimer::Create(q, [&] { fired.Add(); });
  timer->SetTimer(SteadyNow() + 1ms, 1ms);
  timer->Resume();
  EXPECT_TRUE(fired.WaitFor(3));
  timer->Cancel();
  Counter after;
  platform::DispatchAfter(SteadyNow() + 2ms, q, [&] { after.Add(); });
  EXPECT_TRUE(after.WaitFor(1));
}

TEST(TimerRealClockTest, AddSaturatingClampsAtTheEnds) {
  // Adding 5 to the largest 64-bit count would overflow, so the result has to stay at the maximum.
  // Away from the ends it is plain addition: 10 - 3 = 7.
  auto max = platform::SteadyTimePoint(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(platform::AddSaturating(max, 5), max);
  auto t = platform::SteadyTimePoint(std::chrono::nanoseconds(10));
  EXPECT_EQ(platform::AddSaturating(t, -3).time_since_epoch().count(), 7);
}

}  // namespace
