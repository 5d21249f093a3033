/*
 * Checks how notifications reach their observers: on the posting thread, in the order of
 * registration, filtered by name and optionally by sender. Most of the tests change the observer
 * list while a post is under way, from the handler itself or from another thread. Together they
 * fix what RemoveObserver promises: once it returns, the handler is not running on another thread
 * and won't be called again, and a handler may still remove itself.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_pump.h"

namespace {

using platform::Notification;
using platform::NotificationCenter;

TEST(NotificationCenterTest, PostCallsMatchingHandlersSynchronouslyInOrder) {
  NotificationCenter center;
  std::vector<std::string> calls;
  std::thread::id handler_thread;
  int sender_a = 0, sender_b = 0;
  center.AddObserver("n", [&](const Notification& n) {
    calls.push_back("any:" + n.name);
    handler_thread = std::this_thread::get_id();
  });
  // The last argument limits the handler to one sender. Only the address counts, so two plain ints
  // serve as senders.
  center.AddObserver("n", [&](const Notification&) { calls.push_back("from-a"); }, &sender_a);
  center.AddObserver("other", [&](const Notification&) { calls.push_back("other"); });
  center.Post("n", &sender_b);
  EXPECT_EQ(calls, (std::vector<std::string>{"any:n"}));
  center.Post("n", &sender_a);
  EXPECT_EQ(calls, (std::vector<std::string>{"any:n", "any:n", "from-a"}));
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
}

TEST(NotificationCenterTest, BadRegistrationsAreRefused) {
  NotificationCenter center;
  // 0 is the answer to a refused registration, for an empty name as for a null handler.
  EXPECT_EQ(center.AddObserver("", [](const Notification&) {}), 0u);
  EXPECT_EQ(center.AddObserver("n", nullptr), 0u);
  center.RemoveObserver(12345);  // unknown id: ignored
  center.Post("n");
}

TEST(NotificationCenterTest, HandlerMayUnsubscribeItselfAndOthersDuringAPost) {
  NotificationCenter center;
  std::vector<int> calls;
  platform::ObserverId first = 0, second = 0;
  // first and second are captured by reference because neither id is known yet when the lambda is
  // made; both are set before the first Post.
  first = center.AddObserver("n", [&](const Notification&) {
    calls.push_back(1);
    center.RemoveObserver(first);
    center.RemoveObserver(second);  // removed before its turn: not called
  });
  second = center.AddObserver("n", [&](const Notification&) { calls.push_back(2); });
  center.Post("n");
  center.Post("n");
  EXPECT_EQ(calls, (std::vector<int>{1}));
}

TEST(NotificationCenterTest, HandlerMaySubscribeAndPostDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  center.AddObserver("n", [&](const Notification&) {
    calls.push_back("n");
    // Only the first call subscribes and posts. Without this test each later post of n would add
    // one more late observer.
    if (calls.size() == 1) {
      center.AddObserver("n", [&](const Notification&) { calls.push_back("late"); });
      center.Post("m");
    }
  });
  center.AddObserver("m", [&](const Notification&) { calls.push_back("m"); });
  center.Post("n");  // the late observer joins from the next post on
  EXPECT_EQ(calls, (std::vector<std::string>{"n", "m"}));
  center.Post("n");
  EXPECT_EQ(calls, (std::vector<std::string>{"n", "m", "n", "late"}));
}

TEST(NotificationCenterTest, RemoveWaitsForAHandlerRunningOnAnotherThread) {
  NotificationCenter center;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> handler_done{false};
  auto id = center.AddObserver("n", [&](const Notification&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    // Sleeping here frees the mutex, so the test can see entered and the releaser can set release.
    // The deadline keeps a failure from hanging the test.
    cv.wait_for(lock, testing_support::kWaitDeadline, [&] { return release; });
    handler_done = true;
  });
  std::thread poster([&] { center.Post("n"); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, testing_support::kWaitDeadline, [&] { return entered; }));
  }
  // A thread of its own has to release the handler, because the test's thread is about to block in
  // RemoveObserver.
  std::thread releaser([&] {
    // Lets the handler finish only once the remover is (very likely) waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  });
  center.RemoveObserver(id);
  EXPECT_TRUE(handler_done) << "RemoveObserver returned while the handler still ran";
  poster.join();
  releaser.join();
}

TEST(NotificationCenterTest, ObjectReleasedByItsHandlerIsSafe) {
  NotificationCenter center;
  struct Owner {
    NotificationCenter* center;
    platform::ObserverId id = 0;
    int* calls;
    ~Owner() { center->RemoveObserver(id); }  // an object unsubscribes before it is freed
  };
  int calls = 0;
  // The temporary Owner is copied and then destroyed, so its destructor already calls
  // RemoveObserver once here, with id 0, before any observer is registered.
  auto owner = std::make_unique<Owner>(Owner{&center, 0, &calls});
  Owner* raw = owner.get();
  raw->id = center.AddObserver("n", [&owner, raw](const Notification&) {
    // Must come before the reset, which leaves raw dangling. The counter itself is a local of the
    // test and outlives the owner.
    ++*raw->calls;
    // Runs ~Owner, and with it RemoveObserver, from inside the handler being removed. Waiting for
    // that handler to finish, as a removal from another thread does, would never end here.
    owner.reset();  // frees the object whose handler this is
  });
  center.Post("n");
  center.Post("n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(owner, nullptr);
}

TEST(NotificationCenterTest, LifecycleNamesAreTheHostsTexts) {
  // Compares the text and not the pointer, since observers are matched by name.
  EXPECT_STREQ(platform::kApplicationDidBecomeActiveNotification, "UIApplicationDidBecomeActiveNotification");
  EXPECT_STREQ(platform::kApplicationWillResignActiveNotification, "UIApplicationWillResignActiveNotification");
  EXPECT_STREQ(platform::kApplicationDidReceiveMemoryWarningNotification,
               "UIApplicationDidReceiveMemoryWarningNotification");
  EXPECT_EQ(&NotificationCenter::Default(), &NotificationCenter::Default());
}

}  // namespace
