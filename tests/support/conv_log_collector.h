#ifndef TESTS_SUPPORT_CONV_LOG_COLLECTOR_H_
#define TESTS_SUPPORT_CONV_LOG_COLLECTOR_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/utils/conv_log_level.h"

namespace testing_support {

// Collects every engine log line (all levels, through the host log callback) while it
// lives, and restores the previous callback and threshold afterwards. One at a time per
// process.
class ConvLogCollector {
 public:
  ConvLogCollector();
  ~ConvLogCollector();
  ConvLogCollector(const ConvLogCollector&) = delete;
  ConvLogCollector& operator=(const ConvLogCollector&) = delete;

  std::vector<std::string> Lines();
  // Number of lines containing `text`.
  int Count(const std::string& text);
  bool Contains(const std::string& text) { return Count(text) > 0; }
  // Number of lines at `level` (its letter: 'V', 'D', 'I', 'W' or 'E') containing `text`.
  int Count(char level, const std::string& text);
  // Bytes of the longest line at one of `levels` (letters as for Count), 0 when none.
  size_t Longest(const std::string& levels);
  // All lines joined with '\n'.
  std::string All();
  void Clear();

 private:
  static void OnLineThunk(convsdk::ConvLogLevel level, const char* line, void* self);
  static void OnLine(int level, const char* line, void* self);

  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  void* saved_method_ = nullptr;
  void* saved_user_ = nullptr;
  int saved_level_ = 0;
};

// Raises the console's threshold to at least `level` while it lives, then restores it.
class ConsoleAtLeast {
 public:
  explicit ConsoleAtLeast(int level);
  ~ConsoleAtLeast();
  ConsoleAtLeast(const ConsoleAtLeast&) = delete;
  ConsoleAtLeast& operator=(const ConsoleAtLeast&) = delete;

 private:
  int saved_ = 0;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CONV_LOG_COLLECTOR_H_
