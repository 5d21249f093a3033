/*
 * Appends raw bytes to one file through a POSIX descriptor. The methods lock the mutex and then
 * work on fd_, where -1 means closed; Open passes through CloseLocked first, so a stream never
 * holds two descriptors. Writes go straight to the descriptor, with no buffer of its own to flush.
 */
#include "convsdk/interaction/debug_dump_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace convsdk {

DebugDumpStream::~DebugDumpStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

bool DebugDumpStream::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
  if (path.empty()) return false;
  // O_NOFOLLOW: a link planted under a dump name must not redirect the recording elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  bytes_written_ = 0;
  return true;
}

void DebugDumpStream::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

// Needs mutex_ held. bytes_written_ is kept, so the total can still be read after closing.
void DebugDumpStream::CloseLocked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool DebugDumpStream::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

bool DebugDumpStream::Write(const void* data, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  if (bytes == 0) return true;
  if (data == nullptr) return false;
  const char* p = static_cast<const char*>(data);
  size_t left = bytes;
  while (left > 0) {
    // A write may take only part: of 1000 bytes, 600 may go now and 400 in the next round.
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
    bytes_written_ += static_cast<uint64_t>(n);
  }
  return true;
}

std::string DebugDumpStream::GetPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

uint64_t DebugDumpStream::BytesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_written_;
}

}  // namespace convsdk
