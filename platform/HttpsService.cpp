#include "platform/HttpsService.h"

#include <curl/curl.h>
#include <pthread.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/HttpsTransfer.h"
#include "platform/ThreadReaper.h"

namespace platform {

const char kHttpsCancelled[] = "the transfer was cancelled";

namespace {

constexpr char kShutDown[] = "the HTTPS service was shut down";

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// A transfer with the id its DataTask() returned.
struct Task {
  uint64_t id = 0;
  std::unique_ptr<HttpsTransfer> transfer;
};

struct HttpsService::Core {
  std::mutex mutex;
  std::deque<Task> incoming;     // guarded by mutex
  std::set<uint64_t> cancelled;  // guarded by mutex: ids to end at the next turn of the loop
  uint64_t next_id = 0;          // guarded by mutex
  bool stopping = false;         // guarded by mutex
  // Driven by the service thread only; other threads only wake it (curl_multi_wakeup), under
  // mutex so the handle cannot be cleaned up meanwhile. Null once the thread is done.
  CURLM* multi = nullptr;  // guarded by mutex for the wake-up and the clean-up

  void Wake() {
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // Moves what was handed over since the last call to the end of `out`; true when the
  // service stops.
  bool TakeIncoming(std::deque<Task>* out, std::set<uint64_t>* cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& t : incoming) out->push_back(std::move(t));
    incoming.clear();
    if (cancel != nullptr) cancel->insert(cancelled.begin(), cancelled.end());
    cancelled.clear();
    return stopping;
  }

  void Run();
};

void HttpsService::Core::Run() {
  pthread_setname_np(pthread_self(), "platform.https");
  std::map<CURL*, Task> active;
  std::deque<Task> fresh;
  std::set<uint64_t> cancel;
  auto fail = [](Task& t, const char* why) {
    HttpsReply reply;
    reply.error = why;
    t.transfer->Complete(std::move(reply));
  };
  for (;;) {
    if (TakeIncoming(&fresh, &cancel)) break;
    // Cancelled before or while running: ended here, once; ids already finished are dropped.
    for (auto it = fresh.begin(); it != fresh.end();) {
      if (cancel.count(it->id) != 0) {
        Task t = std::move(*it);
        it = fresh.erase(it);
        fail(t, kHttpsCancelled);
      } else {
        ++it;
      }
    }
    for (auto it = active.begin(); it != active.end();) {
      if (cancel.count(it->second.id) != 0) {
        curl_multi_remove_handle(multi, it->first);
        Task t = std::move(it->second);
        it = active.erase(it);
        fail(t, kHttpsCancelled);
      } else {
        ++it;
      }
    }
    cancel.clear();
    while (!fresh.empty()) {
      Task t = std::move(fresh.front());
      fresh.pop_front();
      const std::string refused = t.transfer->Prepare();
      if (!refused.empty()) {
        fail(t, refused.c_str());
        continue;
      }
      if (curl_multi_add_handle(multi, t.transfer->easy()) != CURLM_OK) {
        fail(t, "cannot start the transfer");
        continue;
      }
      CURL* easy = t.transfer->easy();
      active[easy] = std::move(t);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;  // msg is invalid after the removal below
      auto it = active.find(easy);
      if (it == active.end()) continue;
      Task t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, easy);
      t.transfer->Complete(t.transfer->Finish(result));
    }
    // Woken at once by a new task, a cancel or the stop; the bound keeps the loop alive
    // without them.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  // Stopping: every task still pending gets its error completion. Completions may hand over
  // new tasks meanwhile; they are ended the same way.
  for (auto& entry : active) {
    curl_multi_remove_handle(multi, entry.first);
    fail(entry.second, kShutDown);
  }
  active.clear();
  for (;;) {
    TakeIncoming(&fresh, nullptr);
    if (fresh.empty()) break;
    while (!fresh.empty()) {
      Task t = std::move(fresh.front());
      fresh.pop_front();
      fail(t, kShutDown);
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  curl_multi_cleanup(multi);
  multi = nullptr;
}

HttpsService::HttpsService() : core_(std::make_shared<Core>()) {
  GlobalInitOnce();
  core_->multi = curl_multi_init();
  // Without a multi handle every task fails at once on the thread (see DataTask).
  if (core_->multi != nullptr) thread_ = std::thread([core = core_] { core->Run(); });
}

HttpsService::~HttpsService() {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->stopping = true;
    core_->Wake();
  }
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from a completion: the loop ends after it returns.
    AdoptFinishingThread(std::move(thread_));
  } else {
    thread_.join();
  }
}

uint64_t HttpsService::DataTask(HttpsRequest request, HttpsCompletion completion) {
  auto t = std::make_unique<HttpsTransfer>(std::move(request), std::move(completion));
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    id = ++core_->next_id;
    if (core_->multi != nullptr) {
      core_->incoming.push_back(Task{id, std::move(t)});
      core_->Wake();
      return id;
    }
  }
  // Only when libcurl could not make its multi handle: there is no thread to run the task.
  HttpsReply reply;
  reply.error = "the HTTPS client is not available";
  t->Complete(std::move(reply));
  return id;
}

void HttpsService::Cancel(uint64_t task) {
  if (task == 0) return;
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->multi == nullptr || task > core_->next_id) return;
  core_->cancelled.insert(task);
  core_->Wake();
}

HttpsService& HttpsService::Shared() {
  static auto* shared = new HttpsService;  // never destroyed: tasks may be started at exit
  return *shared;
}

}  // namespace platform
