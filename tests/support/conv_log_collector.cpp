/*
 * Hooks into the engine log for the lifetime of an object and answers questions about the lines
 * seen. The constructor saves the current callback, user data and threshold before putting its own
 * in place, and the destructor hands them back. Lines arrive through OnLineThunk and OnLine, and
 * every access to the list takes the same mutex. ConsoleAtLeast does a similar save and restore
 * for the separate console threshold.
 */
#include "support/conv_log_collector.h"

#include "convsdk/utils/log.h"

namespace testing_support {

using convsdk::logsdk::Log;

ConvLogCollector::ConvLogCollector() {
  // All three values must be read before InitEventTrackLog below, or the destructor would restore
  // this collector's own settings.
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

namespace {

// The level letter of a line, which starts "[<tag id>] <level letter> "; '\0' if none.
char LevelOf(const std::string& line) {
  // The first "] " ends the tag: in "[7] W text" it is found at 2, and the letter is at 4.
  const size_t head = line.find("] ");
  if (head == std::string::npos || head + 2 >= line.size()) return '\0';
  return line[head + 2];
}

}  // namespace

int ConvLogCollector::Count(char level, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const std::string& line : lines_) {
    if (LevelOf(line) != level) continue;
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

size_t ConvLogCollector::Longest(const std::string& levels) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t longest = 0;
  for (const std::string& line : lines_) {
    const char level = LevelOf(line);
    if (level == '\0' || levels.find(level) == std::string::npos) continue;
    if (line.size() > longest) longest = line.size();
  }
  return longest;
}

// Every line gets a newline, the last included; with no lines the result is empty.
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

ConsoleAtLeast::ConsoleAtLeast(int level) : saved_(Log::silence_log_level.load()) {
  // Only ever raises: a console already at this level or above is left alone.
  if (level > saved_) Log::SetLogLevel(static_cast<convsdk::logsdk::LogLevel>(level));
}

ConsoleAtLeast::~ConsoleAtLeast() {
  Log::SetLogLevel(static_cast<convsdk::logsdk::LogLevel>(saved_));
}

}  // namespace testing_support
