/*
 * Checks where and when OLQueueManager::runOn and the orb_dispatch functions run a block: inline,
 * on another queue, on the main thread or after a delay. RunOnFrom does the work for calls made
 * from inside a queue and returns an Outcome to compare. Gates hold a block back so that "returned
 * before it ran" does not hang on timing, and the delay tests move a test clock instead of
 * sleeping. Blocks capture test locals by reference, so a test must see its block finish before it
 * returns.
 */
#include "Source/Base/OLQueueManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "support/platform_pump.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Counter;

using Gate = testing_support::QueueGate;

// What happened to a block passed to runOn from inside a queue.
struct Outcome {
  bool ran_before_return = false;
  // Compared by address with the queue's own pointer, and not dereferenced.
  platform::DispatchQueue* ran_on = nullptr;
};

// From inside `from`, calls runOn(`target`, isAsync) and records whether the block ran before
// runOn returned and on which queue it ran.
Outcome RunOnFrom(const OLQueue& from, const OLQueue& target, bool isAsync) {
  auto outcome = std::make_shared<Outcome>();
  Counter done;
  std::atomic<bool> ran{false};
  // An asynchronous block on another thread waits until the caller has looked, so that a
  // submitted block cannot pass for one run before runOn returned.
  Gate looked;
  // Synchronous, so the outer block has finished and `looked` is open before the wait below
  // starts.
  OLQueueManager::runOn(from, false, [&] {
    const std::thread::id caller = std::this_thread::get_id();
    // `caller` is copied because it is a local of the outer block, which has already ended when a
    // deferred block runs.
    OLQueueManager::runOn(target, isAsync, [&, outcome, caller] {
      // A block that runs inside the runOn call must not wait here: the gate opens after that call
      // returns, so it would wait forever.
      if (isAsync && std::this_thread::get_id() != caller) looked.Wait();
      ran = true;
      outcome->ran_on = platform::DispatchQueue::Current();
      // Comes last, so that `ran_on` is written before the waiting test thread reads it.
      done.Add();
    });
    // Must be read before the gate opens; afterwards a submitted block could run and look like an
    // inline one.
    outcome->ran_before_return = ran.load();
    looked.Open();
  });
  // Keeps the locals captured by reference in place until the block has run.
  EXPECT_TRUE(done.WaitFor(1));
  return *outcome;
}

TEST(OLQueueManagerTest, RunOnFromInsideQueues) {
  OLQueue a = OLQueueManager::createQueue("test.qm.a");
  OLQueue b = OLQueueManager::createQueue("test.qm.b");
  struct Case {
    const char* name;
    OLQueue from, target;
    bool isAsync;
    // Means "ran before runOn returned". It is therefore also true for the synchronous call from a
    // to b, although that block runs on b and not inline.
    bool inline_expected;
  } cases[] = {
      {"async onto its own queue runs inline", a, a, true, true},
      {"sync onto its own queue runs inline", a, a, false, true},
      {"async onto another queue is submitted", a, b, true, false},
      {"sync onto another queue runs there", a, b, false, true},
  };
  for (const auto& c : cases) {
    Outcome o = RunOnFrom(c.from, c.target, c.isAsync);
    EXPECT_EQ(o.ran_before_return, c.inline_expected) << c.name;
    EXPECT_EQ(o.ran_on, c.target.get()) << c.name;
  }
}

TEST(OLQueueManagerTest, SyncFromAnotherThreadWaitsForTheBlock) {
  OLQueue q = OLQueueManager::createQueue("test.qm.sync");
  std::atomic<bool> finished{false};
  // Needs no atomic: the synchronous call returns after the block has written it.
  std::thread::id ran_on;
  OLQueueManager::runOn(q, false, [&] {
    ran_on = std::this_thread::get_id();
    finished = true;
  });
  EXPECT_TRUE(finished);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(OLQueueManagerTest, DefaultRunOnFromAnotherThreadDoesNotWait) {
  OLQueue q = OLQueueManager::createQueue("test.qm.async");
  Gate gate;
  Counter ran;
  OLQueueManager::runOn(q, [&] {
    gate.Wait();
    ran.Add();
  });
  EXPECT_EQ(ran.Get(), 0);  // returned while the block still waits on the queue
  gate.Open();
  // Also keeps `gate` and `ran` alive until the block has used them.
  EXPECT_TRUE(ran.WaitFor(1));
}

TEST(OLQueueManagerTest, ReusedLabelRecognisesOnlyTheLaterQueue) {
  OLQueue earlier = OLQueueManager::createQueue("test.qm.reused");
  OLQueue later = OLQueueManager::createQueue("test.qm.reused");
  // The later queue owns the label: its own async runOn is inline.
  EXPECT_TRUE(RunOnFrom(later, later, true).ran_before_return);
  // The earlier queue is no longer recognised: async from it onto itself is deferred...
  Outcome deferred = RunOnFrom(earlier, earlier, true);
  // The queue is serial, so the submitted block cannot start until the block that submitted it has
  // ended.
  EXPECT_FALSE(deferred.ran_before_return);
  EXPECT_EQ(deferred.ran_on, earlier.get());
  // ...but a synchronous one runs inline instead of waiting on itself.
  Outcome sync = RunOnFrom(earlier, earlier, false);
  EXPECT_TRUE(sync.ran_before_return);
  EXPECT_EQ(sync.ran_on, earlier.get());
}

TEST(OLQueueManagerTest, QueueNotMadeByCreateQueueIsNeverRecognisedButSyncDoesNotDeadlock) {
  // Made directly and not through createQueue, so the manager has no record of it. A synchronous
  // call from it onto itself must still run inline, since a serial queue that waits on itself
  // would not go on.
  OLQueue plain = platform::DispatchQueue::CreateSerial("test.qm.plain");
  EXPECT_FALSE(RunOnFrom(plain, plain, true).ran_before_return);
  EXPECT_TRUE(RunOnFrom(plain, plain, false).ran_before_return);
}

TEST(OLQueueManagerTest, NullQueueOrBlockDoesNothing) {
  OLQueueManager::runOn(nullptr, false, [] { FAIL() << "ran"; });
  OLQueue q = OLQueueManager::createQueue("test.qm.null");
  // There is nothing to check afterwards; the test passes by coming back from the call.
  OLQueueManager::runOn(q, false, OLBlock());
}

TEST(OLQueueManagerTest, DispatchMainOnTheMainThreadRunsAtOnce) {
  testing_support::HostMainLoop loop;
  bool ran = false;
  orb_dispatch_main([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(OLQueueManagerTest, DispatchMainFromABackgroundThreadRunsLaterOnMain) {
  testing_support::HostMainLoop loop;
  std::atomic<bool> returned{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> on_main{false};
  std::thread bg([&] {
    orb_dispatch_main([&] {
      on_main = platform::IsMainThread();
      ran = true;
    });
    returned = true;
  });
  // If orb_dispatch_main waited for its block, this join would hang, because the main thread is
  // not pumping its queue yet. For the same reason `ran` must still be false after it.
  bg.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(testing_support::PumpMainUntil([&] { return ran.load(); }));
  EXPECT_TRUE(on_main);
}

TEST(OLQueueManagerTest, DispatchAfterTruncatesToWholeNanoseconds) {
  testing_support::HostMainLoop loop;
  platform::TestClock clock;
  std::vector<int> ran;
  // 1.5 nanoseconds, cut down to 1, so the block is due after the first 1 ns step.
  orb_dispatch_after(0.0000000015, [&] { ran.push_back(1); });
  orb_dispatch_after(2.0, platform::MainQueue(), [&] { ran.push_back(2); });
  orb_dispatch_after(-1.0, [&] { ran.push_back(3); });
  clock.Advance(0ns);  // the negative delay was submitted at once
  EXPECT_EQ(ran, (std::vector<int>{3}));
  clock.Advance(1ns);
  EXPECT_EQ(ran, (std::vector<int>{3, 1}));
  // Brings the total to 2 s less 1 ns, so the two-second block is not due yet; the next nanosecond
  // releases it.
  clock.Advance(2s - 2ns);
  EXPECT_EQ(ran.size(), 2u);
  clock.Advance(1ns);
  EXPECT_EQ(ran, (std::vector<int>{3, 1, 2}));
}

TEST(OLQueueManagerTest, DispatchAfterOnAWorkerQueue) {
  testing_support::HostMainLoop loop;
  platform::TestClock clock;
  OLQueue q = OLQueueManager::createQueue("test.qm.after");
  // Atomic because it is written on the worker queue and read here.
  std::atomic<platform::DispatchQueue*> ran_on{nullptr};
  orb_dispatch_after(0.5, q, [&] { ran_on = platform::DispatchQueue::Current(); });
  clock.Advance(500ms);
  EXPECT_EQ(ran_on.load(), q.get());
}

TEST(OLQueueManagerTest, DispatchAfterRefusesANanDelayAndClampsHugeOnes) {
  testing_support::HostMainLoop loop;
  platform::TestClock clock;
  testing_support::ConsoleCapture console;
  bool ran_nan = false, ran_huge = false, ran_past = false;
  orb_dispatch_after(std::nan(""), [&] { ran_nan = true; });
  // Far beyond what a 64-bit count of nanoseconds holds (about 292 years), and converting such a
  // double to an integer is undefined in C++. The clamped delay must still lie beyond the 1000
  // hours advanced below.
  orb_dispatch_after(1e300, [&] { ran_huge = true; });
  orb_dispatch_after(-1e300, [&] { ran_past = true; });  // long past: at once
  clock.Advance(1000h);
  EXPECT_FALSE(ran_nan);
  EXPECT_FALSE(ran_huge);
  EXPECT_TRUE(ran_past);
  int refusals = 0;
  // Looks for warnings with this exact text; a count of one shows that the two huge delays were
  // not refused in the same way.
  for (const auto& line : console.RawLines()) {
    if (testing_support::ConsoleCapture::LevelOf(line) == 'W' &&
        line.find("orb_dispatch_after: the delay is not a number; the block is dropped") != std::string::npos) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1);
}

TEST(OLQueueManagerTest, DispatchGlobalRunsOffTheCallersThread) {
  Counter ran;
  std::thread::id self = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  orb_dispatch_global([&] {
    // Stored before the count goes up, so it is settled once WaitFor returns.
    other_thread = std::this_thread::get_id() != self;
    ran.Add();
  });
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_TRUE(other_thread);
}

}  // namespace
