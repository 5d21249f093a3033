/*
 * Routes log lines from a plain callback to the capture object that is currently active. The
 * global mutex guards the pointer to that object, and each capture's own mutex guards its lines;
 * the callback takes them in that order.
 */
#include "support/runtime_log_capture.h"

#include <atomic>

#include "convsdk/utils/log.h"

namespace testing_support {

namespace {

std::mutex g_active_mutex;
RuntimeLogCapture* g_active = nullptr;  // guarded by g_active_mutex

void OnLogLine(convsdk::ConvLogLevel, const char* line, void*) {
  // Held through Add, so the capture cannot finish its destructor while a line is being stored.
  std::lock_guard<std::mutex> lock(g_active_mutex);
  if (g_active != nullptr && line != nullptr) g_active->Add(line);
}

}  // namespace

RuntimeLogCapture::RuntimeLogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_active_mutex);
    // Set before the callback is registered, so the first line already finds its capture.
    g_active = this;
  }
  convsdk::logsdk::Log::InitEventTrackLog(reinterpret_cast<void*>(&OnLogLine),
                                          convsdk::logsdk::LogLevelVerbose, nullptr);
}

RuntimeLogCapture::~RuntimeLogCapture() {
  // The log keeps a registered callback; silencing it is the only way to let go.
  convsdk::logsdk::Log::InitEventTrackLog(nullptr, convsdk::logsdk::LogLevelNone, nullptr);
  // Waits out a callback in progress; later ones find null and drop their line.
  std::lock_guard<std::mutex> lock(g_active_mutex);
  g_active = nullptr;
}

void RuntimeLogCapture::Add(const char* line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(line);
}

bool RuntimeLogCapture::Contains(const std::string& text) { return Count(text) > 0; }

int RuntimeLogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> RuntimeLogCapture::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void RuntimeLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testing_support
