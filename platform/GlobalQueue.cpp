/*
 * Runs tasks on a fixed set of threads sharing one first-in, first-out queue. GlobalAsync() drops
 * empty tasks and passes the rest to Submit(), which wakes a worker; Loop() takes a task under the
 * mutex and runs it unlocked, so tasks can overlap.
 */
#include "platform/GlobalQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Console.h"

namespace platform {
namespace {

class GlobalPool {
 public:
  static GlobalPool& Instance() {
    // Never destroyed: work may be submitted while the process exits.
    static auto* pool = new GlobalPool;
    return *pool;
  }

  void Submit(Task task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      // Checked under the mutex, so simultaneous first calls start one set of threads. New workers
      // wait for this lock before touching the queue.
      if (threads_.empty()) {
        for (int i = 0; i < kGlobalPoolThreads; ++i) threads_.emplace_back([this] { Loop(); });
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "platform.global");
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // An exception leaving a thread's function would terminate the process, so it is logged here
      // and the worker carries on.
      try {
        task();
      } catch (const std::exception& e) {
        ConsoleWriteLine(std::string("platform: a global task threw: ") + e.what());
      } catch (...) {
        ConsoleWriteLine("platform: a global task threw");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;             // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
};

}  // namespace

void GlobalAsync(Task task, QoS /*qos*/) {
  if (!task) return;
  GlobalPool::Instance().Submit(std::move(task));
}

}  // namespace platform
