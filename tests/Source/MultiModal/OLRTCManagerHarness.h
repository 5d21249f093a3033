#ifndef TESTS_SOURCE_MULTIMODAL_OLRTCMANAGERHARNESS_H_
#define TESTS_SOURCE_MULTIMODAL_OLRTCMANAGERHARNESS_H_

// Shared helpers of the RTC session tests: the loopback kit installed for a test, the API
// layer's log lines read back from the captured console, and small waits.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/OLRTCManager.h"
#include "platform/RtcKitCalls.h"
#include "support/platform_pump.h"
#include "support/rtc_loopback.h"

namespace olrtc_harness {

// One line of the API layer's logger, as printed.
struct LoggedLine {
  std::string level;    // "DEBUG", "INFO", "WARNING", "ERROR"
  std::string message;
};

// The debug collector's console lines carry this tag.
constexpr const char* kDebuggerTag = "[Lumora::OLVoiceChat:";

// The logger's lines among the console's (`raw`: "<L> <pid> <thread> <time> [Lumora::<file>:<line>]
// message"), the debug collector's left out.
inline std::vector<LoggedLine> LoggerLines(const std::vector<std::string>& raw) {
  std::vector<LoggedLine> out;
  for (const auto& line : raw) {
    const char letter = testing_support::ConsoleCapture::LevelOf(line);
    if (letter == '?' || line.find(kDebuggerTag) != std::string::npos) continue;
    const char* level = letter == 'D' ? "DEBUG" : letter == 'I' ? "INFO" : letter == 'W' ? "WARNING" : "ERROR";
    out.push_back({level, testing_support::ConsoleCapture::TextOf(line)});
  }
  return out;
}

// Messages logged at `level`.
inline std::vector<std::string> Logged(const testing_support::ConsoleCapture& console, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : LoggerLines(console.RawLines())) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

// Every logger message, whatever its level.
inline std::vector<std::string> LoggedAny(const testing_support::ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const auto& l : LoggerLines(console.RawLines())) out.push_back(l.message);
  return out;
}

// The debug collector's messages ("... [Lumora::OLVoiceChat:<line>] <file> <function> | message").
inline std::vector<std::string> DebuggerLines(const testing_support::ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const auto& line : console.RawLines()) {
    size_t tag = line.find(kDebuggerTag);
    if (tag == std::string::npos) continue;
    size_t bar = line.find(" | ", tag);
    if (bar != std::string::npos) out.push_back(line.substr(bar + 3));
  }
  return out;
}

inline int CountOf(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l == text ? 1 : 0;
  return n;
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The loopback kit installed for the test's life, the console captured. The test thread is
// the main thread when `host_main_loop` (pumped by the test), else the main queue runs on its
// own thread.
class LoopbackSessionFixture {
 public:
  explicit LoopbackSessionFixture(bool host_main_loop) {
    if (host_main_loop) loop_ = std::make_unique<testing_support::HostMainLoop>();
  }
  ~LoopbackSessionFixture() {
    installation_.reset();
    StopNotifications();
  }

  // Ends the loopback's notifications (waiting for one in progress). A derived fixture whose
  // members the callbacks touch calls it first thing in its destructor.
  void StopNotifications() {
    if (auto engine = kit_->LastEngine()) engine->Shutdown();
  }

  std::shared_ptr<testing_support::LoopbackRtcEngine> Engine() const { return kit_->Engine(); }

  // The credentials the tests use; the kit accepts exactly these.
  static RTCAuthInfo Auth() { return RTCAuthInfo("app-1", "chan-1", "user-1", "", 1700000000, "tok-secret-123"); }
  static testing_support::LoopbackCredentials Issued() {
    return {"app-1", "chan-1", "user-1", "", 1700000000, "tok-secret-123"};
  }

  testing_support::ConsoleCapture console_;
  std::shared_ptr<testing_support::LoopbackRtcKit> kit_ = testing_support::LoopbackRtcKit::Create();

 private:
  std::unique_ptr<testing_support::HostMainLoop> loop_;
  std::unique_ptr<testing_support::LoopbackRtcKit::Installation> installation_ = kit_->Install();
};

}  // namespace olrtc_harness

#endif  // TESTS_SOURCE_MULTIMODAL_OLRTCMANAGERHARNESS_H_
