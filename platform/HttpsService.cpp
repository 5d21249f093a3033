#include "platform/HttpsService.h"

#include <curl/curl.h>
#include <pthread.h>

#include <deque>
#include <map>
#include <mutex>

#include "platform/HttpsTransfer.h"
#include "platform/ThreadReaper.h"

namespace platform {

namespace {

constexpr char kShutDown[] = "the HTTPS service was shut down";

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpsService::Core {
  std::mutex mutex;
  std::deque<std::unique_ptr<HttpsTransfer>> incoming;  // guarded by mutex
  bool stopping = false;                                // guarded by mutex
  // Driven by the service thread only; other threads only wake it (curl_multi_wakeup), under
  // mutex so the handle cannot be cleaned up meanwhile. Null once the thread is done.
  CURLM* multi = nullptr;  // guarded by mutex for the wake-up and the clean-up

  void Wake() {
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // Moves what was handed over since the last call to the end of `out`; true when the
  // service stops.
  bool TakeIncoming(std::deque<std::unique_ptr<HttpsTransfer>>* out) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& t : incoming) out->push_back(std::move(t));
    incoming.clear();
    return stopping;
  }

  void Run();
};

void HttpsService::Core::Run() {
  pthread_setname_np(pthread_self(), "platform.https");
  std::map<CURL*, std::unique_ptr<HttpsTransfer>> active;
  std::deque<std::unique_ptr<HttpsTransfer>> fresh;
  for (;;) {
    if (TakeIncoming(&fresh)) break;
    while (!fresh.empty()) {
      std::unique_ptr<HttpsTransfer> t = std::move(fresh.front());
      fresh.pop_front();
      const std::string refused = t->Prepare();
      if (!refused.empty()) {
        HttpsReply reply;
        reply.error = refused;
        t->Complete(std::move(reply));
        continue;
      }
      if (curl_multi_add_handle(multi, t->easy()) != CURLM_OK) {
        HttpsReply reply;
        reply.error = "cannot start the transfer";
        t->Complete(std::move(reply));
        continue;
      }
      active[t->easy()] = std::move(t);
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
      std::unique_ptr<HttpsTransfer> t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, easy);
      t->Complete(t->Finish(result));
    }
    // Woken at once by a new task or the stop; the bound keeps the loop alive without them.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  // Stopping: every task still pending gets its error completion. Completions may hand over
  // new tasks meanwhile; they are ended the same way.
  for (auto& entry : active) {
    curl_multi_remove_handle(multi, entry.first);
    HttpsReply reply;
    reply.error = kShutDown;
    entry.second->Complete(std::move(reply));
  }
  active.clear();
  for (;;) {
    TakeIncoming(&fresh);
    if (fresh.empty()) break;
    while (!fresh.empty()) {
      std::unique_ptr<HttpsTransfer> t = std::move(fresh.front());
      fresh.pop_front();
      HttpsReply reply;
      reply.error = kShutDown;
      t->Complete(std::move(reply));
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

void HttpsService::DataTask(HttpsRequest request, HttpsCompletion completion) {
  auto t = std::make_unique<HttpsTransfer>(std::move(request), std::move(completion));
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->multi != nullptr) {
      core_->incoming.push_back(std::move(t));
      core_->Wake();
      return;
    }
  }
  // Only when libcurl could not make its multi handle: there is no thread to run the task.
  HttpsReply reply;
  reply.error = "the HTTPS client is not available";
  t->Complete(std::move(reply));
}

HttpsService& HttpsService::Shared() {
  static auto* shared = new HttpsService;  // never destroyed: tasks may be started at exit
  return *shared;
}

}  // namespace platform
