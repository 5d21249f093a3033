#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// Captures everything the process writes to standard output (file descriptor 1) through a
// pipe while it lives. A reader thread drains the pipe, so large outputs never block the
// writer. Child processes started meanwhile inherit the pipe; Stop() waits until they
// close it. Not nestable; only one capture at a time per process.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Flushes stdout, restores the original descriptor and returns all captured text.
  // Later calls return the same text.
  std::string Stop();

 private:
  int saved_fd_ = -1;
  int read_fd_ = -1;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
