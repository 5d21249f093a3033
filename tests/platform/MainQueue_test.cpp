/*
 * Checks the two ways the main queue can run: on a thread of its own, or on a host thread that
 * pumps it by hand. HostMainLoop puts a test in host mode, where tasks wait until MainQueueRunOnce
 * is called on that thread. The mode is shared by the process, so each test chooses its own first.
 */
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/platform_pump.h"

namespace {

using testing_support::Counter;

TEST(MainQueueTest, OwnThreadIsTheMainThread) {
  platform::UseOwnMainThread();
  EXPECT_FALSE(platform::IsMainThread());
  std::atomic<bool> on_main{false};
  std::thread::id main_id;
  ASSERT_TRUE(platform::MainQueue()->Sync([&] {
    on_main = platform::IsMainThread();
    main_id = std::this_thread::get_id();
  }));
  EXPECT_TRUE(on_main);
  EXPECT_NE(main_id, std::this_thread::get_id());
  EXPECT_EQ(platform::MainQueueRunOnce(), 0u);  // nothing to pump in own-thread mode
}

TEST(MainQueueTest, HostLoopMakesTheCallerTheMainThread) {
  testing_support::HostMainLoop loop;
  EXPECT_TRUE(platform::IsMainThread());
  std::thread::id ran_on;
  std::thread poster([&] {
    EXPECT_FALSE(platform::IsMainThread());
    platform::MainQueue()->Async([&] { ran_on = std::this_thread::get_id(); });
  });
  poster.join();
  // Still the default id, which stands for no thread: Async has only queued the task, though its
  // poster has already ended.
  EXPECT_EQ(ran_on, std::thread::id());
  EXPECT_EQ(platform::MainQueueRunOnce(), 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainQueueTest, SwitchingModesKeepsQueuedTasks) {
  Counter ran;
  {
    testing_support::HostMainLoop loop;
    platform::MainQueue()->Async([&] { ran.Add(); });
    platform::UseOwnMainThread();  // the own thread picks the queued task up
    EXPECT_TRUE(ran.WaitFor(1));
    platform::UseHostMainLoop();
    platform::MainQueue()->Async([&] { ran.Add(); });
    // Back in host mode this thread has to pump; a plain blocking wait would keep the task from
    // running.
    EXPECT_TRUE(testing_support::PumpMainUntil([&] { return ran.Get() == 2; }));
  }
  EXPECT_EQ(ran.Get(), 2);
}

TEST(MainQueueTest, RunOnceFromAnotherThreadDoesNothing) {
  testing_support::HostMainLoop loop;
  bool ran = false;
  platform::MainQueue()->Async([&] { ran = true; });
  // Starts at 1 so that the 0 expected below can only come from the call.
  std::size_t other_ran = 1;
  std::thread other([&] { other_ran = platform::MainQueueRunOnce(); });
  other.join();
  EXPECT_EQ(other_ran, 0u);
  EXPECT_FALSE(ran);
  EXPECT_EQ(platform::MainQueueRunOnce(), 1u);
  EXPECT_TRUE(ran);
}

}  // namespace
