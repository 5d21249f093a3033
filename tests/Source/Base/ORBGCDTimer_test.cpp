/*
 * Drives the repeating and one-shot timer through a test clock, so that firings happen at exact,
 * repeatable times without real waiting. The usual path is to create a timer, advance the clock
 * and compare the elapsed milliseconds that the block stored in fired_. Tests about threads and
 * queues also run the main queue or a pumped queue by hand, to choose what happens between
 * queueing a request or a firing and running it. Callbacks capture the fixture by reference, so
 * the timers must not outlive the test body.
 */
#include "Source/Base/ORBGCDTimer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "support/platform_pump.h"

namespace {

using namespace std::chrono_literals;

class ORBGCDTimerTest : public ::testing::Test {
 protected:
  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyNow() - start_).count();
  }

  testing_support::HostMainLoop loop_;
  platform::TestClock clock_;
  // Must stay below clock_: members are initialised in order of declaration, and this reading has
  // to come from the test clock for ElapsedMs to begin at 0.
  platform::SteadyTimePoint start_ = platform::SteadyNow();
  std::vector<long long> fired_;
};

TEST_F(ORBGCDTimerTest, ScheduledTimerOnTheMainThreadFiresRightAwayThenEveryInterval) {
  std::shared_ptr<ORBGCDTimer> seen;
  auto timer = ORBGCDTimer::scheduledTimer(1.0, true, nullptr, [&](const std::shared_ptr<ORBGCDTimer>& t) {
    fired_.push_back(ElapsedMs());
    seen = t;
  });
  EXPECT_TRUE(timer->isFire()) << "running when created on the main thread";
  clock_.Advance(3500ms);
  // 3500 ms covers the immediate firing and the periods ending at 1000, 2000 and 3000; the next is
  // due at 4000.
  EXPECT_EQ(fired_, (std::vector<long long>{0, 1000, 2000, 3000}));
  EXPECT_EQ(seen, timer);  // the block gets the timer itself
  // Gives up the second owner, which leaves the local timer as the test's one reference.
  seen.reset();
}

TEST_F(ORBGCDTimerTest, OneShotFiresOnceAndStaysFiredUntilInvalidated) {
  auto timer = ORBGCDTimer::scheduledTimer(1.0, false, nullptr,
                                           [&](const std::shared_ptr<ORBGCDTimer>&) { fired_.push_back(ElapsedMs()); });
  clock_.Advance(10s);
  EXPECT_EQ(fired_, (std::vector<long long>{0}));
  // isFire tells whether the timer is running, not whether a firing is still to come, so a spent
  // one-shot reports true until invalidate.
  EXPECT_TRUE(timer->isFire());  // a firing does not change it
  timer->stop();                 // harmless after the one-shot fired
  timer->restart();
  clock_.Advance(10s);
  EXPECT_EQ(fired_.size(), 1u);
  timer->invalidate();
  EXPECT_FALSE(timer->isFire());
}

TEST_F(ORBGCDTimerTest, DeadlineDelaysTheFirstFiring) {
  auto timer = ORBGCDTimer::create(1.0, true, start_ + 1s, platform::MainQueue(),
                                   [&](const std::shared_ptr<ORBGCDTimer>&) { fired_.push_back(ElapsedMs()); });
  // One millisecond short of the deadline nothing may fire; the next advance ends at 2000, which
  // covers the deadline and one interval.
  clock_.Advance(999ms);
  EXPECT_TRUE(fired_.empty());
  clock_.Advance(1001ms);
  EXPECT_EQ(fired_, (std::vector<long long>{1000, 2000}));
}

TEST_F(ORBGCDTimerTest, IntervalIsTruncatedToWholeMilliseconds) {
  // 0.0019 s is 1.9 ms and becomes 1 ms, giving a firing at each of 1, 2, 3 and 4. Rounding to 2
  // ms would give 1 and 3.
  auto timer = ORBGCDTimer::create(0.0019, true, start_ + 1ms, nullptr,
                                   [&](const std::shared_ptr<ORBGCDTimer>&) { fired_.push_back(ElapsedMs()); });
  clock_.Advance(4ms);
  EXPECT_EQ(fired_, (std::vector<long long>{1, 2, 3, 4}));
}

TEST_F(ORBGCDTimerTest, StopRestartAndInvalidateAreIdempotent) {
  auto timer = ORBGCDTimer::create(1.0, true, start_ + 1s, nullptr,
                                   [&](const std::shared_ptr<ORBGCDTimer>&) { fired_.push_back(ElapsedMs()); });
  clock_.Advance(1s);
  EXPECT_EQ(fired_.size(), 1u);
  timer->stop();
  timer->stop();
  EXPECT_FALSE(timer->isFire());
  clock_.Advance(3s);
  EXPECT_EQ(fired_.size(), 1u);
  // The clock stands at 4000 here, so the periods ending at 2000, 3000 and 4000 passed while
  // stopped. They merge into one firing at 4000, and the next one keeps to the original grid at
  // 5000. The second restart must not add a firing.
  timer->restart();
  timer->restart();
  EXPECT_TRUE(timer->isFire());
  clock_.Advance(0ns);  // missed periods come as one firing
  clock_.Advance(1s);
  EXPECT_EQ(fired_, (std::vector<long long>{1000, 4000, 5000}));
  timer->invalidate();
  timer->invalidate();
  timer->restart();  // no effect once invalidated
  EXPECT_FALSE(timer->isFire());
  clock_.Advance(5s);
  EXPECT_EQ(fired_.size(), 3u);
}

TEST_F(ORBGCDTimerTest, InvalidatingAStoppedTimerIsSafe) {
  auto timer = ORBGCDTimer::scheduledTimer(1.0, true, nullptr, [&](const std::shared_ptr<ORBGCDTimer>&) {
    fired_.push_back(ElapsedMs());
  });
  // The first firing is not made inside scheduledTimer: stopping before the clock moves is early
  // enough to prevent it.
  timer->stop();
  timer->invalidate();
  timer.reset();
  clock_.Advance(5s);
  EXPECT_TRUE(fired_.empty());
}

TEST_F(ORBGCDTimerTest, ReleasedTimerNeverCallsItsBlockEvenForAQueuedFiring) {
  auto queue = platform::DispatchQueue::CreatePumped("test.gcd.queued");  // pumped below, by hand
  auto timer = ORBGCDTimer::create(1.0, true, start_ + 1s, queue,
                                   [&](const std::shared_ptr<ORBGCDTimer>&) { fired_.push_back(ElapsedMs()); });
  clock_.Advance(1s);
  // Proves that a firing is already waiting in the queue; without it the release below would test
  // nothing.
  ASSERT_EQ(queue->pending(), 1u);
  timer.reset();
  // The queue is run from this thread, so the thread is named as its pump before RunPending.
  queue->SetPumpThread(std::this_thread::get_id());
  queue->RunPending();
  clock_.Advance(5s);
  EXPECT_TRUE(fired_.empty());
}

TEST_F(ORBGCDTimerTest, CreatedOffTheMainThreadStartsWhenMainRunsTheRequest) {
  std::shared_ptr<ORBGCDTimer> timer;
  std::thread maker([&] {
    timer = ORBGCDTimer::scheduledTimer(1.0, true, nullptr,
                                        [&](const std::shared_ptr<ORBGCDTimer>&) { fired_.push_back(ElapsedMs()); });
  });
  // The join comes before timer is read, since the other thread assigns it.
  maker.join();
  EXPECT_FALSE(timer->isFire());
  platform::MainQueueRunOnce();  // the start request
  EXPECT_TRUE(timer->isFire());
  clock_.Advance(1s);
  // The clock had not moved when the start request ran, so the first firing is at 0.
  EXPECT_EQ(fired_, (std::vector<long long>{0, 1000}));
}

TEST_F(ORBGCDTimerTest, InvalidatedBeforeTheStartRequestRanNeverStarts) {
  std::shared_ptr<ORBGCDTimer> timer;
  std::thread maker([&] {
    timer = ORBGCDTimer::scheduledTimer(1.0, true, nullptr,
                                        [&](const std::shared_ptr<ORBGCDTimer>&) { fired_.push_back(ElapsedMs()); });
    // Runs while the start request is still waiting for the main queue, so the request must notice
    // the invalidation when its turn comes.
    timer->invalidate();
  });
  maker.join();
  platform::MainQueueRunOnce();
  EXPECT_FALSE(timer->isFire());
  clock_.Advance(3s);
  EXPECT_TRUE(fired_.empty());
}

TEST_F(ORBGCDTimerTest, BlockMayDropTheLastReference) {
  // The block owns the holder and the holder owns the timer, a cycle that is broken by the reset
  // inside the block. The timer has to survive until that call returns, and no second firing may
  // follow.
  auto holder = std::make_shared<std::shared_ptr<ORBGCDTimer>>();
  *holder = ORBGCDTimer::scheduledTimer(1.0, true, nullptr, [&, holder](const std::shared_ptr<ORBGCDTimer>&) {
    fired_.push_back(ElapsedMs());
    holder->reset();
  });
  clock_.Advance(5s);
  EXPECT_EQ(fired_.size(), 1u);
}

}  // namespace
