#ifndef TESTS_SUPPORT_WS_PROTOCOL_TEST_SUPPORT_H_
#define TESTS_SUPPORT_WS_PROTOCOL_TEST_SUPPORT_H_

// Helpers for the WebSocket interaction protocol's tests: a service configuration that
// points at the local dialog service, and a log of the engine events a listener received.
// Header-only, so that the support library needs none of the engine's archives.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/qsp_config.h"
#include "convsdk/utils/json_utils.h"
#include "support/dialog_service.h"

namespace testing_support {

// The members of a connect configuration for `service` speaking `version` (1, 2, 3): its
// URL for that flavour and its credential as API key and token. No braces.
inline std::string ServiceConfigMembers(const DialogService& service, int version) {
  return "\"url\":\"" + service.Url(version) + "\",\"apikey\":\"" + service.api_key() +
         "\",\"token\":\"" + service.api_key() +
         "\",\"app_id\":\"app\",\"workspace_id\":\"ws\",\"appkey\":\"ak\",\"ws_version\":" +
         std::to_string(version);
}

// A service configuration for `service` and `version`, plus `extra` members.
inline convsdk::QspConfig ServiceQspConfig(const DialogService& service, int version, int mode = 1,
                                           const std::string& extra = "") {
  std::string text = "{" + ServiceConfigMembers(service, version);
  if (!extra.empty()) text += "," + extra;
  text += "}";
  convjson::Value root;
  convsdk::json::ParseObject(text, &root);
  convsdk::QspConfig config;
  config.UpdateQspConfig(root, static_cast<convsdk::ConvMode>(mode), convsdk::kChainModeWebsocket);
  return config;
}

// The OS name of the calling thread (at most 15 characters).
inline std::string ThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The engine events a listener saw, with the thread each came on. Thread-safe.
class ConvEventLog {
 public:
  struct Entry {
    int type = 0;
    int status = 0;
    bool terminate = false;
    int dialog_state = 0;
    std::string task_id;
    std::string error;
    std::string thread;
    int binary_bytes = 0;
  };

  void Add(const convsdk::ConvEvent& event) {
    Entry e;
    e.type = event.GetMsgType();
    e.status = event.GetStatusCode();
    e.terminate = event.GetTerminate();
    e.dialog_state = event.GetDialogStateChanged();
    e.task_id = event.GetTaskId();
    e.error = event.GetErrorMessage();
    e.thread = ThreadName();
    e.binary_bytes = event.GetBinaryDataSize();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(e);
    }
    cond_.notify_all();
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<Entry> OfType(int type) {
    std::vector<Entry> out;
    for (const auto& e : Entries()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& done, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return done(entries_); });
  }
  bool WaitForType(int type, size_t count, int timeout_ms) {
    return WaitFor(
        [&](const std::vector<Entry>& entries) {
          size_t n = 0;
          for (const auto& e : entries) n += e.type == type ? 1 : 0;
          return n >= count;
        },
        timeout_ms);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_WS_PROTOCOL_TEST_SUPPORT_H_
