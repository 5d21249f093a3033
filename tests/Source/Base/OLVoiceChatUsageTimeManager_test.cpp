/*
 * Checks a counter that adds a fixed step per elapsed period, reports each new total through a
 * callback, and credits time spent away from the app. TestClock replaces real waiting: Advance()
 * makes the ticks fall due, while SetWall() moves only the date. Resign() and BecomeActive() post
 * the app's notifications to a private centre, and the callback collects the totals in reported_,
 * which the tests compare as a whole.
 */
#include "Source/Base/OLVoiceChatUsageTimeManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "support/platform_pump.h"

namespace {

using namespace std::chrono_literals;

class UsageTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWall(platform::WallTimePoint(std::chrono::seconds(1700000000)));
    counter_ = std::make_unique<OLVoiceChatUsageTimeManager>(center_);
    counter_->setDurationSecondsChanged([this](std::int64_t total) {
      reported_.push_back(total);
      // One report from another thread turns this false for the rest of the test, as later calls
      // cannot set it back.
      on_main_ = on_main_ && platform::IsMainThread();
    });
  }

  void Resign() { center_.Post(platform::kApplicationWillResignActiveNotification); }
  void BecomeActive() { center_.Post(platform::kApplicationDidBecomeActiveNotification); }

  testing_support::HostMainLoop loop_;
  platform::TestClock clock_;
  platform::NotificationCenter center_;
  std::unique_ptr<OLVoiceChatUsageTimeManager> counter_;
  std::vector<std::int64_t> reported_;
  bool on_main_ = true;
};

TEST_F(UsageTimeTest, NewCounterIsIdle) {
  EXPECT_EQ(counter_->durationSeconds(), 0);
  EXPECT_FALSE(counter_->isTiming());
  EXPECT_TRUE(static_cast<bool>(counter_->durationSecondsChanged()));
}

TEST_F(UsageTimeTest, TicksEveryStepOnTheMainQueue) {
  // The step is both the period and the amount added. With step 2 nothing is due after 1999 ms,
  // the first tick comes at exactly 2000 ms, and 5000 ms gives 2 and 4 with the last second
  // unreported.
  struct Case {
    std::int64_t step;
    std::chrono::milliseconds run;
    std::vector<std::int64_t> totals;
  } cases[] = {
      {1, 3200ms, {1, 2, 3}},
      {2, 1999ms, {}},
      {2, 2000ms, {2}},
      {2, 5000ms, {2, 4}},
  };
  for (const auto& c : cases) {
    reported_.clear();
    // Stops the timer of the previous case and zeroes the total, which start() alone would carry
    // over.
    counter_->cancel(true);
    counter_->start(c.step);
    EXPECT_TRUE(counter_->isTiming());
    clock_.Advance(c.run);
    EXPECT_EQ(reported_, c.totals) << "step " << c.step;
    EXPECT_EQ(counter_->durationSeconds(), c.totals.empty() ? 0 : c.totals.back());
  }
  EXPECT_TRUE(on_main_);
}

TEST_F(UsageTimeTest, StartWhileTimingKeepsTheTotalWithOneTimer) {
  counter_->start();
  clock_.Advance(2500ms);
  counter_->start();  // restarts the period from now
  clock_.Advance(2s);
  // The first 2.5 s give 1 and 2, and the restart drops the open half second. The new period ticks
  // at 3.5 s and 4.5 s. A leftover first timer would add reports of its own.
  EXPECT_EQ(reported_, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(UsageTimeTest, CancelKeepsOrResetsTheTotalWithoutACallback) {
  counter_->start();
  clock_.Advance(3s);
  counter_->cancel();
  EXPECT_EQ(counter_->durationSeconds(), 3);
  EXPECT_FALSE(counter_->isTiming());
  clock_.Advance(3s);
  EXPECT_EQ(counter_->durationSeconds(), 3);
  counter_->cancel(true);
  // The second call finds an idle counter at zero and must change nothing; neither reset is
  // reported.
  counter_->cancel(true);
  EXPECT_EQ(counter_->durationSeconds(), 0);
  EXPECT_EQ(reported_, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(UsageTimeTest, TimeAwayIsCreditedInWholeSecondsOnce) {
  counter_->start();
  clock_.Advance(2s);
  Resign();
  EXPECT_FALSE(counter_->isTiming());
  clock_.Advance(10700ms);  // no ticks while away
  EXPECT_EQ(reported_, (std::vector<std::int64_t>{1, 2}));
  BecomeActive();
  // Of the 10.7 s away 10 whole seconds count, so 2 + 10 = 12 arrives as one report.
  EXPECT_EQ(reported_, (std::vector<std::int64_t>{1, 2, 12}));
  EXPECT_EQ(counter_->durationSeconds(), 12);
  EXPECT_FALSE(counter_->isTiming()) << "timing does not resume by itself";
  BecomeActive();  // nothing more to credit
  clock_.Advance(5s);
  EXPECT_EQ(reported_.size(), 3u);
}

TEST_F(UsageTimeTest, LeavingWhileIdleChangesNothing) {
  Resign();
  clock_.Advance(30s);
  BecomeActive();
  EXPECT_EQ(counter_->durationSeconds(), 0);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(UsageTimeTest, WallClockSetBackWhileAwayCreditsNothing) {
  counter_->start();
  Resign();
  // The clock now reads earlier than at the moment of leaving, so the time away is negative and
  // must not lower the total.
  clock_.SetWall(platform::WallTimePoint(std::chrono::seconds(1600000000)));
  BecomeActive();
  EXPECT_EQ(counter_->durationSeconds(), 0);
  EXPECT_TRUE(reported_.empty());
  // The stamp was cleared: a later activation credits nothing either.
  clock_.SetWall(platform::WallTimePoint(std::chrono::seconds(1800000000)));
  BecomeActive();
  EXPECT_EQ(counter_->durationSeconds(), 0);
}

TEST_F(UsageTimeTest, CreditPostedOffTheMainThreadIsReportedOnMain) {
  counter_->start();
  Resign();
  clock_.Advance(5s);
  std::thread host([&] { BecomeActive(); });
  host.join();
  // The total is updated on the posting thread, but the report waits in the main queue until that
  // runs.
  EXPECT_EQ(counter_->durationSeconds(), 5);
  EXPECT_TRUE(reported_.empty());
  platform::MainQueueRunOnce();
  EXPECT_EQ(reported_, (std::vector<std::int64_t>{5}));
  EXPECT_TRUE(on_main_);
}

TEST_F(UsageTimeTest, ReleasedCounterStopsTickingAndUnsubscribes) {
  counter_->start();
  clock_.Advance(1s);
  counter_.reset();
  clock_.Advance(5s);
  Resign();
  BecomeActive();
  EXPECT_EQ(reported_, (std::vector<std::int64_t>{1}));
}

TEST_F(UsageTimeTest, StepsBelowOneAreRefused) {
  testing_support::ConsoleCapture console;
  counter_->start(0);
  counter_->start(-5);
  EXPECT_FALSE(counter_->isTiming());
  clock_.Advance(5s);
  EXPECT_TRUE(reported_.empty());
  // One console line for each refused start.
  EXPECT_EQ(console.Lines().size(), 2u);
}

// Uses the default constructor, without the fixture, whose counter listens to a private centre.
TEST(UsageTimeDefaultCenterTest, ListensToTheProcessWideCentre) {
  testing_support::HostMainLoop loop;
  platform::TestClock clock;
  OLVoiceChatUsageTimeManager counter;
  counter.start();
  platform::NotificationCenter::Default().Post(platform::kApplicationWillResignActiveNotification);
  EXPECT_FALSE(counter.isTiming());
}

}  // namespace
