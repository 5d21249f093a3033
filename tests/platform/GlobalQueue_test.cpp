/*
 * Checks that tasks handed to the global pool run in parallel and off the calling thread, for each
 * QoS value listed here, and that an installed share presenter can be fetched, called and removed.
 * The pool tasks capture test locals by reference, so each pool test waits on a Counter before
 * those locals go out of scope.
 */
#include "platform/GlobalQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/ShareHook.h"
#include "support/platform_pump.h"

namespace {

TEST(GlobalQueueTest, RunsTasksConcurrentlyOffTheCallersThread) {
  // All pool threads must be able to wait at once for the last task to start.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  testing_support::Counter finished;
  for (int i = 0; i < platform::kGlobalPoolThreads; ++i) {
    platform::GlobalAsync([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        cv.notify_all();
        // wait_for gives up the mutex while it sleeps, which lets the other tasks in to count
        // themselves. If fewer tasks could run at once, started would stop short and this wait
        // would run to its deadline.
        cv.wait_for(lock, testing_support::kWaitDeadline,
                    [&] { return started == platform::kGlobalPoolThreads; });
        EXPECT_EQ(started, platform::kGlobalPoolThreads);
      }
      // Counted once the lock is released: the last count lets the test return and destroy
      // the mutex at once.
      finished.Add();
    });
  }
  EXPECT_TRUE(finished.WaitFor(platform::kGlobalPoolThreads));
}

TEST(GlobalQueueTest, EveryQosClassRuns) {
  testing_support::Counter ran;
  std::thread::id self = std::this_thread::get_id();
  for (auto qos : {platform::QoS::kBackground, platform::QoS::kUtility, platform::QoS::kDefault,
                   platform::QoS::kUserInitiated, platform::QoS::kUserInteractive}) {
    platform::GlobalAsync([&, self] {
      EXPECT_NE(std::this_thread::get_id(), self);
      ran.Add();
    }, qos);
  }
  platform::GlobalAsync(platform::Task());  // ignored
  EXPECT_TRUE(ran.WaitFor(5));
}

TEST(ShareHookTest, InstalledPresenterIsReturnedUntilRemoved) {
  std::string presented;
  auto presenter = platform::MakeSharePresenter([&](const std::string& path, std::function<void()> closed) {
    presented = path;
    closed();
  });
  platform::InstallSharePresenter(presenter);
  EXPECT_EQ(platform::InstalledSharePresenter(), presenter);
  bool closed = false;
  platform::InstalledSharePresenter()->present("/tmp/x.log", [&] { closed = true; });
  EXPECT_EQ(presented, "/tmp/x.log");
  EXPECT_TRUE(closed);
  // The presenter refers to the local presented, so it must leave the slot before this test
  // returns.
  platform::InstallSharePresenter(nullptr);
  EXPECT_EQ(platform::InstalledSharePresenter(), nullptr);
}

}  // namespace
