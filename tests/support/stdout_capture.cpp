#include "support/stdout_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace testing_support {

namespace {

// C++ streams buffer apart from stdio: flush both, so text written either way is captured.
void FlushBoth(FILE* stream) {
  if (stream == stderr) {
    std::cerr.flush();
  } else {
    std::cout.flush();
  }
  fflush(stream);
}

}  // namespace

StreamCapture::StreamCapture(int fd, FILE* stream) : fd_(fd), stream_(stream) {
  FlushBoth(stream_);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    perror("pipe2");
    abort();
  }
  saved_fd_ = dup(fd_);
  dup2(fds[1], fd_);
  close(fds[1]);
  read_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(read_fd_, buf, sizeof(buf));
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;  // every write end closed (Stop() restored the stream), or a read error
      }
    }
  });
}

StreamCapture::~StreamCapture() { Stop(); }

std::string StreamCapture::Stop() {
  if (!stopped_) {
    stopped_ = true;
    FlushBoth(stream_);
    // Putting the saved descriptor back closes the last write end of the pipe.
    dup2(saved_fd_, fd_);
    close(saved_fd_);
    reader_.join();
    close(read_fd_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

StdoutCapture::StdoutCapture() : StreamCapture(STDOUT_FILENO, stdout) {}

StderrCapture::StderrCapture() : StreamCapture(STDERR_FILENO, stderr) {}

}  // namespace testing_support
