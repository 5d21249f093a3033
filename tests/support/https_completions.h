#ifndef TESTS_SUPPORT_HTTPS_COMPLETIONS_H_
#define TESTS_SUPPORT_HTTPS_COMPLETIONS_H_

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/HttpsService.h"

namespace testing_support {

// Collects the completions of HTTPS data tasks by task number: the reply, how many times the
// completion ran and the name of the thread it ran on. Thread-safe.
class HttpsCompletions {
 public:
  struct Entry {
    platform::HttpsReply reply;
    int calls = 0;
    std::string thread_name;
  };

  platform::HttpsCompletion For(int id) {
    return [this, id](platform::HttpsReply reply) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::lock_guard<std::mutex> lock(mutex_);
      Entry& e = entries_[id];
      e.reply = std::move(reply);
      e.calls += 1;
      e.thread_name = name;
      cv_.notify_all();
    };
  }

  // Waits until task `id` has completed at least once.
  bool WaitFor(int id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return entries_.count(id) != 0; });
  }

  bool Done(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(id) != 0;
  }

  Entry Get(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it == entries_.end() ? Entry() : it->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, Entry> entries_;  // guarded by mutex_
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HTTPS_COMPLETIONS_H_
