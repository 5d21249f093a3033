#include "support/conv_log_collector.h"

#include "convsdk/utils/log.h"

namespace testing_support {

using convsdk::logsdk::Log;

ConvLogCollector::ConvLogCollector() {
  saved_method_ = reinterpret_cast<void*>(Log::log_method.load());
  saved_user_ = Log::user_handler.load();
  saved_level_ = Log::silence_log_handler_level.load();
  convsdk::ConvEventTrackCallback callback = &OnLineThunk;
  Log::InitEventTrackLog(reinterpret_cast<void*>(callback), convsdk::logsdk::LogLevelVerbose, this);
}

ConvLogCollector::~ConvLogCollector() {
  // Waits out a line another thread is handing to this collector.
  Log::SetEventTrackLog(reinterpret_cast<convsdk::ConvEventTrackCallback>(saved_method_),
                        static_cast<convsdk::logsdk::LogLevel>(saved_level_), saved_user_);
}

void ConvLogCollector::OnLineThunk(convsdk::ConvLogLevel level, const char* line, void* self) {
  OnLine(static_cast<int>(level), line, self);
}

void ConvLogCollector::OnLine(int /*level*/, const char* line, void* self) {
  auto* collector = static_cast<ConvLogCollector*>(self);
  if (collector == nullptr || line == nullptr) return;
  std::lock_guard<std::mutex> lock(collector->mutex_);
  collector->lines_.emplace_back(line);
}

std::vector<std::string> ConvLogCollector::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int ConvLogCollector::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

int ConvLogCollector::Count(char level, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& line : lines_) {
    // A line starts "[<tag id>] <level letter> ".
    const size_t head = line.find("] ");
    if (head == std::string::npos || head + 2 >= line.size() || line[head + 2] != level) continue;
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::string ConvLogCollector::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& line : lines_) {
    all += line;
    all += '\n';
  }
  return all;
}

void ConvLogCollector::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testing_support
