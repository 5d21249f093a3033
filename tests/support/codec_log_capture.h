#ifndef TESTS_SUPPORT_CODEC_LOG_CAPTURE_H_
#define TESTS_SUPPORT_CODEC_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "convsdk/utils/conv_log_level.h"

namespace testing_support {

// Collects engine log lines (all levels) through the host log callback while it lives.
// One at a time per process.
class CodecLogCapture {
 public:
  CodecLogCapture();
  ~CodecLogCapture();
  CodecLogCapture(const CodecLogCapture&) = delete;
  CodecLogCapture& operator=(const CodecLogCapture&) = delete;
  std::vector<std::string> Lines();
  int Count(const std::string& text);
  void Clear();

 private:
  static void OnLine(convsdk::ConvLogLevel level, const char* line, void* self);
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CODEC_LOG_CAPTURE_H_
