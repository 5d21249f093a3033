#ifndef TESTS_SUPPORT_PLATFORM_PUMP_H_
#define TESTS_SUPPORT_PLATFORM_PUMP_H_

// Header-only (it calls the platform library, which test programs link after the support
// library).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/MainQueue.h"

namespace testing_support {

// Generous deadline for conditions in threaded tests; never a pass/fail timing bound.
constexpr std::chrono::seconds kWaitDeadline{30};

// Makes the calling (test) thread the main thread, pumped by the helpers below; restores the
// main queue's own thread on destruction.
class HostMainLoop {
 public:
  HostMainLoop() { platform::UseHostMainLoop(); }
  ~HostMainLoop() {
    // Leave nothing queued for a later test.
    platform::MainQueueRunOnce();
    platform::UseOwnMainThread();
  }
  HostMainLoop(const HostMainLoop&) = delete;
  HostMainLoop& operator=(const HostMainLoop&) = delete;
};

// Runs main-queue tasks on the calling thread until `done()` is true or the deadline passes.
// Returns done(). Requires HostMainLoop on this thread.
inline bool PumpMainUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds deadline = kWaitDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    platform::MainQueueRunOnce(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (without pumping) until `done()` is true, re-checking every few milliseconds.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = kWaitDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds the threads that call Wait() (a queue's task, say) until Open(). A held thread
// gives up after kWaitDeadline, so a failing test cannot hang.
class QueueGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kWaitDeadline, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mutex_
};

// A counter that threads bump and tests wait on.
class Counter {
 public:
  void Add(int n = 1) {
    // Notifies under the lock: a waiter that returns may destroy the counter at once.
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += n;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits until the count reaches `n`; false when the deadline passes first.
  bool WaitFor(int n, std::chrono::milliseconds deadline = kWaitDeadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// Collects the API layer's console lines instead of printing them, while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() : state_(std::make_shared<State>()) {
    auto state = state_;
    platform::SetConsoleSink([state](const std::string& line) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.push_back(line);
    });
  }
  ~ConsoleCapture() { platform::SetConsoleSink(nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
  }
  // Number of lines equal to `line`.
  int Count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(std::count(state_->lines.begin(), state_->lines.end(), line));
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PLATFORM_PUMP_H_
