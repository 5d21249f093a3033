/*
 * Runs CountdownTimer on a clock the tests move by hand and checks its ticks, its time-out and its
 * refusals. The fixture's Start hooks the timer up to ticks_, timeouts_ and running_in_timeout_; a
 * test then advances clock_ and compares what was gathered. The captured console is part of the
 * contract: some operations must print an exact line, others must stay silent.
 */
#include "Source/Base/CountdownTimer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "support/platform_pump.h"

namespace {

using namespace std::chrono_literals;

class CountdownTimerTest : public ::testing::Test {
 protected:
  // Starts `timer`, recording ticks and the time-out (with isRunning() as seen inside it).
  void Start(CountdownTimer& timer) {
    // Both callbacks hold references to the fixture and to `timer`, so the timer must stay in
    // place for as long as the countdown can fire.
    timer.start([this](double remaining) { ticks_.push_back(remaining); },
                [this, &timer] {
                  ++timeouts_;
                  // Taken inside the callback, because a look after Advance could not tell whether
                  // the timer had stopped before or after calling it.
                  running_in_timeout_ = timer.isRunning();
                });
  }

  testing_support::HostMainLoop loop_;
  platform::TestClock clock_;
  testing_support::ConsoleCapture console_;
  std::vector<double> ticks_;
  int timeouts_ = 0;
  // Starts as true, so an expectation of false fails unless a time-out has stored its own reading.
  bool running_in_timeout_ = true;
};

TEST_F(CountdownTimerTest, CountsDownInWholeSecondsAndTimesOutAtZero) {
  // Each tick is one less than the one before, and the run ends with the first value at or below
  // zero, which is reported unclamped: 2.5 gives 1.5, 0.5 and then -0.5. A duration of 0.25 still
  // takes a full second to end, at -0.75.
  struct Case {
    double duration;
    std::vector<double> ticks;
  } cases[] = {
      {5.0, {5.0, 4.0, 3.0, 2.0, 1.0, 0.0}},
      {2.5, {2.5, 1.5, 0.5, -0.5}},
      {1.0, {1.0, 0.0}},
      {0.25, {0.25, -0.75}},
  };
  for (const auto& c : cases) {
    ticks_.clear();
    timeouts_ = 0;
    CountdownTimer timer;
    timer.setDuration(c.duration);
    Start(timer);
    EXPECT_EQ(ticks_, std::vector<double>{c.duration}) << "the first tick comes at once";
    EXPECT_TRUE(timer.isRunning());
    // Longer than the longest case, so a tick or a second time-out after the end would show up in
    // the counts.
    clock_.Advance(10s);
    EXPECT_EQ(ticks_, c.ticks) << c.duration;
    EXPECT_EQ(timeouts_, 1);
    EXPECT_FALSE(running_in_timeout_);
    EXPECT_FALSE(timer.isRunning());
  }
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(CountdownTimerTest, TicksComeOneSecondApart) {
  CountdownTimer timer;
  timer.setDuration(3.0);
  Start(timer);
  clock_.Advance(999ms);
  EXPECT_EQ(ticks_, (std::vector<double>{3.0}));
  clock_.Advance(1ms);
  EXPECT_EQ(ticks_, (std::vector<double>{3.0, 2.0}));
  EXPECT_DOUBLE_EQ(timer.getRemainingTime(), 2.0);
}

TEST_F(CountdownTimerTest, ZeroNegativeOrNanDurationsDoNothingSilently) {
  for (double d : {0.0, -3.0, std::nan("")}) {
    CountdownTimer timer;
    timer.setDuration(d);
    // NaN does not compare equal to itself, so this also shows that a NaN duration reads back as
    // zero.
    EXPECT_EQ(timer.getRemainingTime(), 0.0);
    Start(timer);
    EXPECT_FALSE(timer.isRunning());
  }
  clock_.Advance(5s);
  EXPECT_TRUE(ticks_.empty());
  EXPECT_EQ(timeouts_, 0);
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(CountdownTimerTest, StartAndSetDurationAreRefusedWhileRunning) {
  CountdownTimer timer;
  timer.setDuration(5.0);
  Start(timer);
  clock_.Advance(1s);
  std::vector<double> other_ticks;
  timer.start([&](double r) { other_ticks.push_back(r); }, [] {});
  timer.setDuration(100.0);
  // Both refusals are reported in call order: the first line comes from start, the second from
  // setDuration.
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{"timer is running", "invalid setDuration"}));
  clock_.Advance(10s);
  EXPECT_TRUE(other_ticks.empty()) << "the old callbacks stay";
  EXPECT_EQ(ticks_, (std::vector<double>{5.0, 4.0, 3.0, 2.0, 1.0, 0.0}));
  EXPECT_EQ(timeouts_, 1);
}

TEST_F(CountdownTimerTest, CancelKeepsTheRemainingTimeAndPrintsOnce) {
  CountdownTimer timer;
  timer.setDuration(5.0);
  Start(timer);
  clock_.Advance(2s);
  timer.cancel();
  EXPECT_DOUBLE_EQ(timer.getRemainingTime(), 3.0);
  EXPECT_FALSE(timer.isRunning());
  // Cancelling a stopped timer adds no second line to the console.
  timer.cancel();
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{"cancel timer"}));
  clock_.Advance(10s);
  EXPECT_EQ(timeouts_, 0);
  // The ticks 5, 4 and 3 came at 0, 1 and 2 seconds; nothing follows the cancel.
  EXPECT_EQ(ticks_.size(), 3u);
  ticks_.clear();
  Start(timer);  // a later start counts the whole duration again
  EXPECT_EQ(ticks_, (std::vector<double>{5.0}));
}

TEST_F(CountdownTimerTest, ResetStopsSilentlyAndRestoresTheDuration) {
  CountdownTimer timer;
  timer.setDuration(5.0);
  Start(timer);
  clock_.Advance(2s);
  timer.reset();
  EXPECT_DOUBLE_EQ(timer.getRemainingTime(), 5.0);
  EXPECT_FALSE(timer.isRunning());
  clock_.Advance(10s);
  EXPECT_EQ(ticks_.size(), 3u);
  EXPECT_EQ(timeouts_, 0);
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(CountdownTimerTest, DestroyingARunningCountdownStopsItsCallbacks) {
  auto timer = std::make_unique<CountdownTimer>();
  timer->setDuration(5.0);
  timer->start([this](double r) { ticks_.push_back(r); }, [this] { ++timeouts_; });
  clock_.Advance(1s);
  // This is the smart pointer's reset, which destroys the timer, and not CountdownTimer::reset.
  timer.reset();
  clock_.Advance(10s);
  EXPECT_EQ(ticks_, (std::vector<double>{5.0, 4.0}));
  EXPECT_EQ(timeouts_, 0);
}

TEST_F(CountdownTimerTest, CallbacksMayRestartOrCancelTheCountdown) {
  CountdownTimer timer;
  timer.setDuration(2.0);
  int runs = 0;
  // Restarting from the time-out works because the timer no longer counts as running there. Three
  // runs of 2 seconds take 6 of the 10 seconds advanced, and the third call leaves the timer
  // stopped.
  std::function<void()> again = [&] {
    if (++runs < 3) timer.start(nullptr, again);
  };
  timer.start(nullptr, again);
  clock_.Advance(10s);
  EXPECT_EQ(runs, 3);
  // A tick callback that cancels at zero ends the run without a time-out.
  timer.start([&](double r) {
    if (r <= 0) timer.cancel();
  }, [&] { ++timeouts_; });
  clock_.Advance(10s);
  EXPECT_EQ(timeouts_, 0);
  EXPECT_FALSE(timer.isRunning());
}

}  // namespace
