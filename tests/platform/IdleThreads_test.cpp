// The platform's own threads sleep while they have nothing to do: an idle serial queue, the
// global pool, the thread reaper and the timer thread (with a timer due far ahead) wake no
// time while nothing is submitted. Counted, not timed: the wait below only gives a thread that
// polls the chance to show it (support/thread_switches.h).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/GlobalQueue.h"
#include "platform/ThreadReaper.h"
#include "platform/Timer.h"
#include "support/thread_switches.h"

namespace {

// Wake-ups of each named thread between two snapshots (threads of one name added up).
std::map<std::string, long> WakeUps(const std::map<int, testing_support::ThreadSwitches>& before,
                                    const std::map<int, testing_support::ThreadSwitches>& after) {
  std::map<std::string, long> out;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    if (was == before.end()) continue;  // a thread started in between is not idle
    out[t.name] += t.voluntary - was->second.voluntary;
  }
  return out;
}

TEST(IdleThreadsTest, PlatformThreadsDoNotWakeWithoutWork) {
  auto queue = platform::DispatchQueue::CreateSerial("idle.queue");
  ASSERT_TRUE(queue->Sync([] {}));
  // Each of the shared threads has run once and is now waiting for its next piece of work.
  std::mutex m;
  std::condition_variable cv;
  bool global_ran = false;
  platform::GlobalAsync([&] {
    std::lock_guard<std::mutex> lock(m);
    global_ran = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return global_ran; }));
  }
  std::thread finishing([] {});
  platform::AdoptFinishingThread(std::move(finishing));
  std::atomic<bool> fired{false};
  auto far = platform::DispatchTimer::Create(queue, [&] { fired = true; });
  far->SetTimer(platform::SteadyNow() + std::chrono::hours(1), std::chrono::nanoseconds(0));
  far->Resume();
  // Lets the reaper join its thread and every thread reach its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto before = testing_support::ThreadSwitchesNow();
  // A thread that re-checks once a second would wake three times or more here.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const auto after = testing_support::ThreadSwitchesNow();
  const auto wakes = WakeUps(before, after);
  // The global pool has four threads under one name.
  for (const char* name : {"idle.queue", "platform.global", "platform.reaper", "platform.timers"}) {
    const auto it = wakes.find(name);
    ASSERT_NE(it, wakes.end()) << name << " is not running";
    // One stray wake-up (a signal, the kernel's own reasons) is not a poll.
    EXPECT_LE(it->second, 1) << name;
  }
  EXPECT_FALSE(fired.load());
  far->Cancel();
}

}  // namespace
