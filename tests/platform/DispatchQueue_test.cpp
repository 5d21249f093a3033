/*
 * Exercises the serial task queue in its two forms, one with a worker thread of its own and one
 * that runs tasks only when its pump thread asks. A gate holds a task open so that a busy queue is
 * a certainty and not a matter of timing, and a counter tells the test thread how many tasks have
 * got that far. An empty Sync often serves as a barrier: tasks run in order, so once it returns
 * the earlier ones are over and what they wrote can be read without a lock.
 */
#include "platform/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/platform_pump.h"
#include "support/thread_switches.h"

namespace {

using platform::DispatchQueue;
using testing_support::Counter;

using Gate = testing_support::QueueGate;

TEST(DispatchQueueTest, RunsTasksInSubmissionOrderOnOneThread) {
  auto q = DispatchQueue::CreateSerial("test.order");
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  Counter done;
  for (int i = 0; i < 200; ++i) {
    // i is captured by value because the loop moves on while tasks wait; the rest is by reference
    // and must outlive them.
    q->Async([&, i] {
      seen.push_back(i);
      threads.push_back(std::this_thread::get_id());
      done.Add();
    });
  }
  ASSERT_TRUE(done.WaitFor(200));
  // The counter reaches 200 inside the last task, before that task has returned; this waits until
  // it has.
  ASSERT_TRUE(q->Sync([] {}));
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(DispatchQueueTest, SyncReturnsAfterTheTaskRanOnTheQueue) {
  auto q = DispatchQueue::CreateSerial("test.sync");
  std::atomic<bool> ran{false};
  DispatchQueue* current = nullptr;
  ASSERT_TRUE(q->Sync([&] {
    current = DispatchQueue::Current();
    ran = true;
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(current, q.get());
  // The test thread is running no queue's task, so it has no current queue.
  EXPECT_EQ(DispatchQueue::Current(), nullptr);
}

TEST(DispatchQueueTest, SyncOnItsOwnQueueRunsInlineWithoutDeadlock) {
  auto q = DispatchQueue::CreateSerial("test.self");
  std::vector<int> order;
  ASSERT_TRUE(q->Sync([&] {
    order.push_back(1);
    EXPECT_TRUE(q->IsCurrent());
    // The worker is still inside the outer task, so waiting for it here would never end. Running
    // inline puts 2 between 1 and 3.
    EXPECT_TRUE(q->Sync([&] { order.push_back(2); }));
    order.push_back(3);
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueueTest, SpecificsAreReadFromTheQueueTheCallerRunsOn) {
  auto a = DispatchQueue::CreateSerial("test.a");
  auto b = DispatchQueue::CreateSerial("test.b");
  auto key = platform::NewQueueSpecificKey();
  EXPECT_NE(key, 0u);
  a->SetSpecific(key, "a.value");
  // The value is set on a, but this thread is on no queue, so nothing is found.
  EXPECT_EQ(DispatchQueue::GetSpecific(key), std::nullopt);
  std::optional<std::string> on_a, on_b, nested;
  ASSERT_TRUE(a->Sync([&] {
    on_a = DispatchQueue::GetSpecific(key);
    // A synchronous hop to b runs on b: b's (absent) value is what counts there.
    EXPECT_TRUE(b->Sync([&] { nested = DispatchQueue::GetSpecific(key); }));
  }));
  ASSERT_TRUE(b->Sync([&] { on_b = DispatchQueue::GetSpecific(key); }));
  EXPECT_EQ(on_a, "a.value");
  EXPECT_EQ(on_b, std::nullopt);
  EXPECT_EQ(nested, std::nullopt);
}

TEST(DispatchQueueTest, TaskMayReleaseTheLastReferenceToItsQueue) {
  // Counts across the rounds, two tasks in each, so the waits below are for 2, 4 and 6.
  Counter done;
  std::atomic<bool> later_ran{false};
  for (int round = 0; round < 3; ++round) {
    Gate gate;
    auto q = DispatchQueue::CreateSerial("test.selfrelease");
    // The extra shared_ptr layer lets the task drop the queue reference: a lambda's captures are
    // const, but what holder points to is not.
    auto holder = std::make_shared<std::shared_ptr<DispatchQueue>>(q);
    std::atomic<long> worker{0};
    q->Async([holder, &gate, &done, &worker] {
      worker = testing_support::CurrentThreadId();
      // Held until the second task is queued and q is reset; otherwise the reset below might not
      // drop the last reference.
      gate.Wait();
      // The test thread has let go: this drops the last reference, inside the queue's task.
      holder->reset();
      EXPECT_EQ(DispatchQueue::Current(), nullptr);
      done.Add();
    });
    q->Async([&] {
      later_ran = true;
      done.Add();
    });
    q.reset();
    gate.Open();
    // Each released worker is joined by the platform, not by its own thread.
    ASSERT_TRUE(done.WaitFor(2 * (round + 1)));
    // The task queued behind the releasing one still ran, although no reference to the queue was
    // left.
    EXPECT_TRUE(later_ran);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !testing_support::ThreadRunning(worker); }));
  }
}

// An idle queue runs the task on the caller's thread, as its own task; a busy one queues it
// in order; while a caller runs one inline the worker starts nothing.
TEST(DispatchQueueTest, AsyncOrInlineRunsOnTheCallerOnlyWhileTheQueueIsIdle) {
  auto q = DispatchQueue::CreateSerial("test.inline");
  std::thread::id ran_on;
  DispatchQueue* current = nullptr;
  q->AsyncOrInline([&] {
    ran_on = std::this_thread::get_id();
    current = DispatchQueue::Current();
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(current, q.get());

  // The adds come from the worker and from the caller thread, so the vector needs a lock.
  std::mutex mutex;
  std::vector<int> order;
  auto add = [&](int i) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(i);
  };
  Gate gate;
  // Keeps the queue busy, so the next AsyncOrInline has to queue its task behind this one.
  q->Async([&] {
    gate.Wait();
    add(1);
  });
  std::thread::id queued_on;
  q->AsyncOrInline([&] {
    queued_on = std::this_thread::get_id();
    add(2);
  });
  gate.Open();
  ASSERT_TRUE(q->Sync([] {}));
  EXPECT_NE(queued_on, std::this_thread::get_id());

  Gate inside;
  Counter started;
  std::thread caller([&] {
    q->AsyncOrInline([&] {
      started.Add();
      inside.Wait();
      add(3);
    });
  });
  // The inline task must have begun before 4 is queued, or 4 could run first and the order would
  // prove nothing.
  ASSERT_TRUE(started.WaitFor(1));
  q->Async([&] { add(4); });  // must wait for the inline task
  inside.Open();
  caller.join();
  ASSERT_TRUE(q->Sync([] {}));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(DispatchQueueTest, DestroyingFromAnotherThreadRunsQueuedTasksFirst) {
  // Declared outside the block because the tasks still write to it while the queue is being
  // destroyed.
  std::atomic<int> ran{0};
  {
    auto q = DispatchQueue::CreateSerial("test.drain");
    for (int i = 0; i < 50; ++i) q->Async([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(DispatchQueueTest, SyncGivesUpOnATaskThatCannotStartAndNeverRunsIt) {
  auto q = DispatchQueue::CreateSerial("test.blocked");
  Gate gate;
  q->Async([&] { gate.Wait(); });
  std::atomic<bool> ran{false};
  // The worker is stuck at the gate, so the 20 ms pass before this task can start. After a false
  // return the task must not run later, since it refers to the caller's locals.
  EXPECT_FALSE(q->Sync([&] { ran = true; }, std::chrono::milliseconds(20)));
  gate.Open();
  // An abandoned task still in the queue would run before this one and set ran.
  ASSERT_TRUE(q->Sync([] {}));
  EXPECT_FALSE(ran);
}

TEST(DispatchQueueTest, ThrowingTaskDoesNotStopTheQueue) {
  testing_support::ConsoleCapture console;
  auto q = DispatchQueue::CreateSerial("test.throw");
  q->Async([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  // Passing this also means the throwing task is over, so its message can be counted below.
  ASSERT_TRUE(q->Sync([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(console.Count("platform: a task on queue test.throw threw: boom"), 1);
}

TEST(DispatchQueueTest, PumpedQueueRunsOnlyWhenPumped) {
  auto q = DispatchQueue::CreatePumped("test.pumped");
  // Names this thread as the pump, which is what lets its own Sync run inline further down.
  q->SetPumpThread(std::this_thread::get_id());
  int ran = 0;
  q->Async([&] {
    ++ran;
    q->Async([&] { ++ran; });  // queued meanwhile: runs in the same pump
  });
  EXPECT_EQ(ran, 0);
  // Only the outer task is waiting yet; the inner one joins during the pump, so RunPending returns
  // 2.
  EXPECT_EQ(q->pending(), 1u);
  EXPECT_EQ(q->RunPending(), 2u);
  EXPECT_EQ(ran, 2);
  // The pump thread's synchronous call runs inline instead of waiting on itself.
  EXPECT_TRUE(q->Sync([&] { ++ran; }));
  EXPECT_EQ(ran, 3);
}

TEST(DispatchQueueTest, PumpedQueueServesSyncFromAnotherThread) {
  auto q = DispatchQueue::CreatePumped("test.pumped2");
  q->SetPumpThread(std::this_thread::get_id());
  std::atomic<bool> returned{false};
  std::thread other([&] {
    EXPECT_TRUE(q->Sync([] {}));
    returned = true;
  });
  // Pumping before the other thread's task has arrived would find nothing to run and leave that
  // thread waiting at the join.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return q->pending() == 1; }));
  EXPECT_FALSE(returned);
  EXPECT_EQ(q->RunPending(), 1u);
  other.join();
  EXPECT_TRUE(returned);
}

TEST(DispatchQueueTest, EmptyTasksAreIgnored) {
  auto q = DispatchQueue::CreatePumped("test.empty");
  q->Async(platform::Task());
  EXPECT_EQ(q->pending(), 0u);
  // Nothing pumps this queue, so an empty task has to succeed without being queued.
  EXPECT_TRUE(q->Sync(platform::Task()));
}

}  // namespace
