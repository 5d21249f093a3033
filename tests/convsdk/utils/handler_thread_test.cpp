#include "convsdk/utils/handler_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "convsdk/utils/n_thread.h"
#include "support/runtime_log_capture.h"

namespace convsdk {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Runs a function per message and lets the test wait for a number of handled messages.
class FnHandler : public EasyHandler {
 public:
  explicit FnHandler(std::function<void(EasyMessage&)> fn = nullptr) : fn_(std::move(fn)) {}
  int HandleMessage(EasyMessage& msg) override {
    if (fn_) fn_(msg);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      whats_.push_back(msg.what);
      thread_ids_.push_back(std::this_thread::get_id());
    }
    cond_.notify_all();
    return 0;
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kDeadline, [&] { return whats_.size() >= n; });
  }
  std::vector<int> Whats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return whats_;
  }
  std::vector<std::thread::id> ThreadIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_ids_;
  }

 private:
  std::function<void(EasyMessage&)> fn_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<int> whats_;                    // guarded by mutex_
  std::vector<std::thread::id> thread_ids_;  // guarded by mutex_
};

EasyMessage Msg(int what) {
  EasyMessage m;
  m.what = what;
  return m;
}

TEST(HandlerThreadTest, StartRunsHandlersOnTheNamedThreadAndJoinEndsIt) {
  auto thread = std::make_shared<HandlerThread>("conv_engine_thread_with_a_long_name");
  std::string os_name;
  auto handler = std::make_shared<FnHandler>([&](EasyMessage& m) {
    if (m.what == 1) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      os_name = buf;
    }
  });
  ASSERT_EQ(thread->Start(thread), 0);
  EXPECT_TRUE(thread->IsRunning());
  auto looper = thread->GetLooper();
  ASSERT_NE(looper, nullptr);
  for (int i = 1; i <= 50; ++i) looper->SendMessage(handler, Msg(i));
  ASSERT_TRUE(handler->WaitFor(50));
  std::vector<int> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(handler->Whats(), expected);
  for (auto id : handler->ThreadIds()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(os_name, "conv_engine_thr");  // cut to 15 characters for the OS only
  EXPECT_EQ(thread->GetName(), "conv_engine_thread_with_a_long_name");

  thread->RequestExit();  // the thread is idle: the request must wake it
  EXPECT_EQ(thread->Join(), 0);
  EXPECT_FALSE(thread->IsRunning());
}

TEST(HandlerThreadTest, GetLooperOnlyWhileRunning) {
  testing_support::RuntimeLogCapture logs;
  auto thread = std::make_shared<HandlerThread>("audio_process_thread");
  EXPECT_EQ(thread->GetLooper(), nullptr);
  EXPECT_TRUE(logs.Contains("cannot get looper, thread not run"));
  ASSERT_EQ(thread->Start(thread), 0);
  EXPECT_NE(thread->GetLooper(), nullptr);
  thread->RequestExit();
  EXPECT_EQ(thread->Join(), 0);
  logs.Clear();
  EXPECT_EQ(thread->GetLooper(), nullptr);
  EXPECT_TRUE(logs.Contains("cannot get looper, thread not run"));
}

TEST(HandlerThreadTest, StartRefusals) {
  testing_support::RuntimeLogCapture logs;
  auto unnamed = std::make_shared<HandlerThread>("");
  std::weak_ptr<HandlerThread> weak = unnamed;
  EXPECT_EQ(unnamed->Start(unnamed), 1);
  EXPECT_TRUE(logs.Contains("thread name is empty"));
  unnamed.reset();
  EXPECT_TRUE(weak.expired());  // a refused start does not keep the object alive

  auto thread = std::make_shared<HandlerThread>("conv_policy_thread");
  auto other = std::make_shared<HandlerThread>("other");
  EXPECT_EQ(thread->Start(other), 1);  // must be a pointer to itself
  ASSERT_EQ(thread->Start(thread), 0);
  EXPECT_EQ(thread->Start(thread), 1);
  EXPECT_TRUE(logs.Contains("thread already run"));
  thread->RequestExit();
  EXPECT_EQ(thread->Join(), 0);
}

TEST(HandlerThreadTest, RestartAfterEndPreparesANewLooper) {
  auto thread = std::make_shared<HandlerThread>("ws_int_pro_thread");
  auto handler = std::make_shared<FnHandler>();
  ASSERT_EQ(thread->Start(thread), 0);
  auto first = thread->GetLooper();
  first->SendMessage(handler, Msg(1));
  ASSERT_TRUE(handler->WaitFor(1));
  thread->RequestExit();
  EXPECT_EQ(thread->Join(), 0);

  ASSERT_EQ(thread->Start(thread), 0);
  auto second = thread->GetLooper();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  second->SendMessage(handler, Msg(2));
  ASSERT_TRUE(handler->WaitFor(2));
  thread->RequestExit();
  EXPECT_EQ(thread->Join(), 0);
}

// The owners' release commands: the handler asks its own thread to end and the thread stops
// after that message, so later messages stay queued.
TEST(HandlerThreadTest, ExitRequestedFromAHandlerEndsAfterThatPass) {
  auto thread = std::make_shared<HandlerThread>("abs_callback_thread");
  ASSERT_EQ(thread->Start(thread), 0);
  auto looper = thread->GetLooper();
  int join_from_self = -1;
  auto handler = std::make_shared<FnHandler>([&](EasyMessage& m) {
    if (m.what == 1) {
      join_from_self = thread->Join();  // on the thread itself: returns at once
      thread->RequestExit();
    }
  });
  testing_support::RuntimeLogCapture logs;
  looper->SendMessage(handler, Msg(1));
  ASSERT_TRUE(handler->WaitFor(1));
  EXPECT_EQ(thread->Join(), 0);
  EXPECT_EQ(join_from_self, 3);
  EXPECT_TRUE(logs.Contains("call Join in self may block"));
  looper->SendMessage(handler, Msg(2));  // nobody polls any more
  EXPECT_EQ(handler->Whats(), std::vector<int>{1});
  EXPECT_EQ(looper->GetMessageCount(), 1u);
}

TEST(HandlerThreadTest, HeldSelfKeepsTheObjectUntilItsThreadEnds) {
  auto thread = std::make_shared<HandlerThread>("held_thread");
  ASSERT_EQ(thread->Start(thread), 0);
  std::weak_ptr<HandlerThread> weak = thread;
  auto looper = thread->GetLooper();
  auto handler = std::make_shared<FnHandler>();
  thread.reset();
  ASSERT_FALSE(weak.expired());  // the running thread holds it
  looper->SendMessage(handler, Msg(1));
  ASSERT_TRUE(handler->WaitFor(1));
  if (auto t = weak.lock()) t->RequestExit();
  // The thread ends holding the last reference; it hands itself over and the next owner
  // operation joins and frees it. Wait for that with a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    NThread::JoinHandedOver();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(weak.expired());
}

// Records where its object dies, and lets the test know when its loop has ended.
class WatchedThread : public HandlerThread {
 public:
  struct Record {
    std::mutex mutex;
    std::condition_variable cond;
    std::thread::id thread_id;      // the thread's own id, from ReadyToRun
    std::thread::id destroyed_on;   // where the destructor ran
    bool loop_ended = false;
  };
  WatchedThread(const char* name, std::shared_ptr<Record> record)
      : HandlerThread(name), record_(std::move(record)) {}
  ~WatchedThread() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->destroyed_on = std::this_thread::get_id();
  }

 protected:
  int ReadyToRun() override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->thread_id = std::this_thread::get_id();
    }
    return HandlerThread::ReadyToRun();
  }
  bool ThreadLoop() override {
    const bool go_on = HandlerThread::ThreadLoop();
    if (ExitPending() || !go_on) {
      {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->loop_ended = true;
      }
      record_->cond.notify_all();
    }
    return go_on;
  }

 private:
  std::shared_ptr<Record> record_;
};

// A thread whose owner let go from inside one of its own handlers, so that it ends holding the
// last reference to itself, is neither destroyed on its own thread nor left unjoined: the next
// owner operation (here JoinHandedOver) joins it and frees the object on the caller's thread.
TEST(HandlerThreadTest, ThreadHoldingItsLastReferenceIsJoinedByTheNextOwnerOperation) {
  auto record = std::make_shared<WatchedThread::Record>();
  auto thread = std::make_shared<WatchedThread>("released_itself", record);
  ASSERT_EQ(thread->Start(thread), 0);
  std::weak_ptr<WatchedThread> weak = thread;
  auto looper = thread->GetLooper();
  std::shared_ptr<WatchedThread> owner = std::move(thread);
  auto handler = std::make_shared<FnHandler>([&owner](EasyMessage&) {
    owner->RequestExit();
    owner.reset();  // the owner is released on the thread itself
  });
  looper->SendMessage(handler, Msg(1));
  ASSERT_TRUE(handler->WaitFor(1));
  {
    std::unique_lock<std::mutex> lock(record->mutex);
    ASSERT_TRUE(record->cond.wait_for(lock, kDeadline, [&] { return record->loop_ended; }));
  }
  // It hands itself over as its very last step, which an earlier operation may precede.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    NThread::JoinHandedOver();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(weak.expired());
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->destroyed_on, std::this_thread::get_id());
  EXPECT_NE(record->destroyed_on, record->thread_id);
}

// An owner released on the thread hands it over at once; the next owner operation waits for
// the thread to finish its turn, joins it and frees it, and never joins the calling thread.
TEST(HandlerThreadTest, HandedOverThreadIsJoinedByTheNextOwnerOperation) {
  auto record = std::make_shared<WatchedThread::Record>();
  auto thread = std::make_shared<WatchedThread>("handed_over", record);
  ASSERT_EQ(thread->Start(thread), 0);
  std::weak_ptr<WatchedThread> weak = thread;
  auto looper = thread->GetLooper();
  std::shared_ptr<WatchedThread> owner = std::move(thread);
  std::promise<void> handed;
  std::promise<void> finish_turn;
  std::shared_future<void> turn_may_end = finish_turn.get_future().share();
  auto handler = std::make_shared<FnHandler>([&](EasyMessage&) {
    owner->RequestExit();
    NThread::HandOver(owner);
    owner.reset();
    NThread::JoinHandedOver();  // on the handed-over thread itself: skips it
    handed.set_value();
    turn_may_end.wait();  // still inside its turn
  });
  looper->SendMessage(handler, Msg(1));
  ASSERT_EQ(handed.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(weak.expired());
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finish_turn.set_value();
  });
  NThread::JoinHandedOver();  // waits for the turn to finish
  let_go.join();
  EXPECT_TRUE(weak.expired());
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_TRUE(record->loop_ended);
  EXPECT_EQ(record->destroyed_on, std::this_thread::get_id());
}

TEST(HandlerThreadTest, DestroyingAStartedButReleasedThreadIsClean) {
  // Owner-held thread without HoldSelf semantics misuse: stop, join, destroy.
  auto thread = std::make_shared<HandlerThread>("short_lived");
  ASSERT_EQ(thread->Start(thread), 0);
  thread->RequestExit();
  EXPECT_EQ(thread->Join(), 0);
  EXPECT_EQ(thread->Join(), 0);  // a second join returns at once
  thread.reset();
}

// NThread itself: start refusals, status and exception handling.
class ScriptedThread : public NThread {
 public:
  int ready_result = 0;
  int turns_before_stop = -1;  // -1: run until exit is requested
  bool throw_in_loop = false;
  std::atomic<int> turns{0};

 protected:
  int ReadyToRun() override { return ready_result; }
  bool ThreadLoop() override {
    const int n = ++turns;
    if (throw_in_loop) throw std::runtime_error("loop failed");
    if (turns_before_stop >= 0 && n >= turns_before_stop) return false;
    std::this_thread::yield();
    return true;
  }
};

TEST(NThreadTest, RunRefusesEmptyNameAndSecondRun) {
  testing_support::RuntimeLogCapture logs;
  ScriptedThread t;
  EXPECT_EQ(t.Run("", 0), 1);
  EXPECT_EQ(t.Run(nullptr, 0), 1);
  EXPECT_EQ(logs.Count("thread name is empty"), 2);
  EXPECT_EQ(t.Join(), 0);  // never ran
  ASSERT_EQ(t.Run("scripted", 0), 0);
  EXPECT_EQ(t.Run("scripted", 0), 1);
  EXPECT_TRUE(logs.Contains("thread already run"));
  t.RequestExit();
  EXPECT_EQ(t.Join(), 0);
  EXPECT_FALSE(t.IsRunning());
}

TEST(NThreadTest, ReadyToRunFailureSkipsTheLoopAndIsTheJoinStatus) {
  ScriptedThread t;
  t.ready_result = 7;
  ASSERT_EQ(t.Run("failing_ready", 0), 0);
  EXPECT_EQ(t.Join(), 7);
  EXPECT_EQ(t.turns.load(), 0);
}

TEST(NThreadTest, LoopReturningFalseEndsTheThread) {
  ScriptedThread t;
  t.turns_before_stop = 5;
  ASSERT_EQ(t.Run("five_turns", 0), 0);
  EXPECT_EQ(t.Join(), 0);
  EXPECT_EQ(t.turns.load(), 5);
}

TEST(NThreadTest, ExceptionEndsTheThreadAndReleasesJoiners) {
  testing_support::RuntimeLogCapture logs;
  ScriptedThread t;
  t.throw_in_loop = true;
  ASSERT_EQ(t.Run("throwing", 0), 0);
  EXPECT_EQ(t.Join(), 0);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(logs.Contains("occur expcetion force exit loop failed"));
  // It can run again.
  t.throw_in_loop = false;
  t.turns_before_stop = 1;
  ASSERT_EQ(t.Run("throwing", 0), 0);
  EXPECT_EQ(t.Join(), 0);
}

TEST(NThreadTest, BaseLoopLogsAndStops) {
  testing_support::RuntimeLogCapture logs;
  NThread t;
  ASSERT_EQ(t.Run("base", 0), 0);
  EXPECT_EQ(t.Join(), 0);
  EXPECT_TRUE(logs.Contains("should not enter here"));
}

TEST(NThreadTest, ConcurrentJoinersAllReturnAfterTheEnd) {
  ScriptedThread t;
  ASSERT_EQ(t.Run("joined_twice", 0), 0);
  std::atomic<int> done{0};
  std::vector<std::thread> joiners;
  for (int i = 0; i < 4; ++i) {
    joiners.emplace_back([&] {
      EXPECT_EQ(t.Join(), 0);
      EXPECT_FALSE(t.IsRunning());
      ++done;
    });
  }
  t.RequestExit();
  for (auto& j : joiners) j.join();
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace convsdk
