#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// Captures everything the process writes to standard output (file descriptor 1), or to
// standard error when built with STDERR_FILENO, through a pipe while it lives. A reader
// thread drains the pipe, so large outputs never block the writer. Child processes started
// meanwhile inherit the pipe; Stop() waits until they close it. Not nestable; only one
// capture of a descriptor at a time per process.
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Flushes the stream, restores the original descriptor and returns all captured text.
  // Later calls return the same text.
  std::string Stop();

 private:
  int fd_ = 1;  // the descriptor captured: 1 or 2
  int saved_fd_ = -1;
  int read_fd_ = -1;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
