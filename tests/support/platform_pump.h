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

#include "convsdk/utils/log.h"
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

// Collects the API layer's console lines instead of printing them, while it lives, at every
// level (a sink gets them all; the console threshold is lowered to verbose meanwhile too).
// Lines() and Count() see each line's text: for a line of the console's shape
// "<L> <pid> <thread> <time> [Lumora::<file>:<line>] <text>" the part after the bracket;
// RawLines() the whole lines.
class ConsoleCapture {
 public:
  ConsoleCapture()
      : state_(std::make_shared<State>()),
        saved_level_(convsdk::logsdk::Log::silence_log_level.load()) {
    auto state = state_;
    platform::SetConsoleSink([state](const std::string& line) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.push_back(line);
    });
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelVerbose);
  }
  ~ConsoleCapture() {
    platform::SetConsoleSink(nullptr);
    convsdk::logsdk::Log::SetLogLevel(static_cast<convsdk::logsdk::LogLevel>(saved_level_));
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> texts;
    for (const std::string& line : RawLines()) texts.push_back(TextOf(line));
    return texts;
  }
  std::vector<std::string> RawLines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
  }
  // Number of lines whose text equals `line`.
  int Count(const std::string& line) const {
    const std::vector<std::string> texts = Lines();
    return static_cast<int>(std::count(texts.begin(), texts.end(), line));
  }

  // The text of one console line (the whole line when it has not the console's shape).
  static std::string TextOf(const std::string& line) {
    if (line.size() < 2 || std::string("VDIWE").find(line[0]) == std::string::npos || line[1] != ' ') {
      return line;
    }
    size_t at = 2;
    for (int field = 0; field < 3; ++field) {  // process, thread, time
      const size_t end = line.find(' ', at);
      if (end == std::string::npos || end == at) return line;
      if (field < 2 && line.find_first_not_of("0123456789", at) != end) return line;
      at = end + 1;
    }
    if (line.compare(at, 9, "[Lumora::") != 0) return line;
    const size_t close = line.find("] ", at);
    return close == std::string::npos ? line : line.substr(close + 2);
  }
  // The level letter of a console line, or '?' when it has not the console's shape.
  static char LevelOf(const std::string& line) {
    return TextOf(line).size() == line.size() ? '?' : line[0];
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  int saved_level_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PLATFORM_PUMP_H_
