/*
 * Joins threads that cannot join themselves, using one background thread fed by a locked list. The
 * first adoption starts that thread, which then loops for the life of the process and joins in
 * order of arrival.
 */
#include "platform/ThreadReaper.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

namespace {

class ThreadReaper {
 public:
  static ThreadReaper& Instance() {
    static auto* reaper = new ThreadReaper;  // never destroyed: workers may hand over at exit
    return *reaper;
  }

  void Adopt(std::thread thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::move(thread));
    // Started under the lock, so simultaneous first adoptions create a single reaper; its loop
    // waits for this lock before it reads the list.
    if (!reaper_.joinable()) reaper_ = std::thread([this] { Loop(); });
    cv_.notify_all();
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "platform.reaper");
    for (;;) {
      std::thread next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !threads_.empty(); });
        next = std::move(threads_.front());
        threads_.erase(threads_.begin());
      }
      // Joined with the mutex free, so a slow thread delays later joins but not callers of
      // Adopt(). The join must precede the end of the scope, because destroying a joinable
      // std::thread terminates the program.
      if (next.joinable()) next.join();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::thread reaper_;                // guarded by mutex_
};

}  // namespace

void AdoptFinishingThread(std::thread thread) {
  if (thread.joinable()) ThreadReaper::Instance().Adopt(std::move(thread));
}

}  // namespace platform
