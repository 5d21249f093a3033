#ifndef TESTS_SUPPORT_RUNTIME_LOG_CAPTURE_H_
#define TESTS_SUPPORT_RUNTIME_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// Collects the engine log's lines (through its host callback, every level) while it lives.
// One capture at a time per process; lines from any thread are kept.
class RuntimeLogCapture {
 public:
  RuntimeLogCapture();
  ~RuntimeLogCapture();
  RuntimeLogCapture(const RuntimeLogCapture&) = delete;
  RuntimeLogCapture& operator=(const RuntimeLogCapture&) = delete;

  // True when a captured line contains `text`.
  bool Contains(const std::string& text);
  // Number of captured lines that contain `text`.
  int Count(const std::string& text);
  std::vector<std::string> Lines();
  void Clear();

  // Called by the log callback.
  void Add(const char* line);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RUNTIME_LOG_CAPTURE_H_
