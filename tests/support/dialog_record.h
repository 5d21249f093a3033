#ifndef TESTS_SUPPORT_DIALOG_RECORD_H_
#define TESTS_SUPPORT_DIALOG_RECORD_H_

// The local dialog service's record, parsed. Header-only so that the support library itself
// needs no JSON library: a test that includes this links convsdk_utils (the JSON helpers).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/json_utils.h"
#include "support/dialog_service.h"

namespace testing_support {

// One entry per record line, in order. Every entry has "kind", "conn" (1-based number of the
// connection, in upgrade order) and "t" (seconds since the service started); the other
// members depend on the kind (tests/service/README.md lists them). Received: "upgrade",
// "text" ("name", "len", "text", "json"), "binary" ("size", "sha256", "hex" when small),
// "ping", "pong", "close", "disconnect". Sent by the service: "send_text", "send_binary",
// "send_ping", "send_close", "drop". Script trouble: "error".
class DialogRecord {
 public:
  DialogRecord() = default;
  explicit DialogRecord(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      convjson::Value entry;
      if (convsdk::json::ParseObject(line, &entry)) entries_.push_back(std::move(entry));
    }
  }
  static DialogRecord Read(const DialogService& service) {
    return DialogRecord(service.RecordLines());
  }

  const std::vector<convjson::Value>& entries() const { return entries_; }

  // Entries of `kind` on connection `conn` (0: any connection).
  std::vector<convjson::Value> Of(const std::string& kind, int conn = 0) const {
    std::vector<convjson::Value> out;
    for (const auto& e : entries_) {
      if (IsKind(e, kind, conn)) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& kind, int conn = 0) const {
    size_t n = 0;
    for (const auto& e : entries_) n += IsKind(e, kind, conn) ? 1 : 0;
    return n;
  }

  // Received text frames whose command name is `name` ("*": all). The name is "header"."name"
  // in flavours 1 and 2 and "payload"."input"."directive" in flavour 3 ("Start"/"Stop" for a
  // run-task/finish-task without one, "Custom" for a continue-task without one); "" for an
  // empty or non-JSON text.
  std::vector<convjson::Value> Commands(const std::string& name, int conn = 0) const {
    std::vector<convjson::Value> out;
    for (const auto& e : entries_) {
      if (IsKind(e, "text", conn) && (name == "*" || NameOf(e) == name)) out.push_back(e);
    }
    return out;
  }
  size_t CountCommands(const std::string& name, int conn = 0) const {
    return Commands(name, conn).size();
  }
  std::vector<std::string> CommandNames(int conn = 0) const {
    std::vector<std::string> out;
    for (const auto& e : Commands("*", conn)) out.push_back(NameOf(e));
    return out;
  }

  // Heartbeats the client sent: "HeartBeat" commands (flavour 3) plus the empty text frames
  // that a flavour-2 heartbeat action puts on the wire (that flavour has no heartbeat text).
  size_t CountHeartbeats(int conn = 0) const {
    size_t n = 0;
    for (const auto& e : Commands("*", conn)) {
      int len = -1;
      convsdk::json::GetInt(e, "len", &len);
      n += (NameOf(e) == "HeartBeat" || len == 0) ? 1 : 0;
    }
    return n;
  }

  // Upstream audio bytes received.
  size_t AudioBytes(int conn = 0) const {
    size_t total = 0;
    for (const auto& e : Of("binary", conn)) {
      int64_t size = 0;
      convsdk::json::GetInt64(e, "size", &size);
      total += static_cast<size_t>(size);
    }
    return total;
  }

  // Names of the text messages the service sent (event names, "TaskFailed", "json", "raw").
  std::vector<std::string> SentNames(int conn = 0) const {
    std::vector<std::string> out;
    for (const auto& e : Of("send_text", conn)) out.push_back(NameOf(e));
    return out;
  }

  static std::string NameOf(const convjson::Value& entry) {
    std::string name;
    convsdk::json::GetString(entry, "name", &name);
    return name;
  }

 private:
  static bool IsKind(const convjson::Value& e, const std::string& kind, int conn) {
    std::string k;
    int c = 0;
    convsdk::json::GetString(e, "kind", &k);
    convsdk::json::GetInt(e, "conn", &c);
    return k == kind && (conn == 0 || c == conn);
  }

  std::vector<convjson::Value> entries_;
};

// Polls the service's record until `done(record)` holds or `timeout` passes; the last record
// read goes to `out` when given.
template <typename Pred>
bool WaitForDialogRecord(const DialogService& service, Pred done, std::chrono::milliseconds timeout,
                         DialogRecord* out = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DialogRecord record = DialogRecord::Read(service);
    const bool ok = done(record);
    if (out) *out = std::move(record);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Keeps a host that pushes frames into one open turn at most `window` frames ahead of what
// the service has received. A real-time host never runs that far ahead, but a test thread
// that was held up on a loaded machine catches up in a burst, and the engine's transfer ring
// keeps 32 pushes: the burst waits for the engine instead of overrunning it. The record is
// read only when the window is full.
class UpstreamWindow {
 public:
  UpstreamWindow(const DialogService& service, size_t frame_bytes, size_t window)
      : service_(service), frame_bytes_(frame_bytes), window_(window) {}
  // Before the push after `pushed` frames: false when the service fell `window` frames
  // behind and did not catch up within `timeout`.
  bool BeforePush(size_t pushed, std::chrono::milliseconds timeout) {
    if (pushed < received_ + window_) return true;
    DialogRecord record;
    const bool ok = WaitForDialogRecord(
        service_,
        [&](const DialogRecord& r) { return pushed < r.AudioBytes() / frame_bytes_ + window_; },
        timeout, &record);
    received_ = record.AudioBytes() / frame_bytes_;
    return ok;
  }

 private:
  const DialogService& service_;
  size_t frame_bytes_;
  size_t window_;
  size_t received_ = 0;  // frames the service had at the last look
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_DIALOG_RECORD_H_
