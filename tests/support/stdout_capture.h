#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// Captures everything the process writes to one standard stream (standard output or
// standard error) through a pipe while it lives. A reader thread drains the pipe, so large
// outputs never block the writer. Child processes started meanwhile inherit the pipe; Stop()
// waits until they close it. Not nestable per stream; one capture of a stream at a time.
class StreamCapture {
 public:
  // `fd` is STDOUT_FILENO or STDERR_FILENO; `stream` the matching FILE (flushed around it).
  StreamCapture(int fd, FILE* stream);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Flushes the stream, restores the original descriptor and returns all captured text.
  // Later calls return the same text.
  std::string Stop();

 private:
  int fd_;
  FILE* stream_;
  int saved_fd_ = -1;
  int read_fd_ = -1;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

// Standard output (file descriptor 1).
class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture();
};

// Standard error (file descriptor 2), where the engine log's console lines go.
class StderrCapture : public StreamCapture {
 public:
  StderrCapture();
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
