/*
 * Wraps one connected descriptor with bounded, interruptible reads and single-attempt sends. A
 * read waits in WaitIo() without holding ioMutex_, then takes the lock for one non-blocking recv,
 * so a waiting reader does not hold up a writer. Shutdown() first takes the descriptor out of
 * _sockfd, then raises the wake signal, and closes under ioMutex_. Failures reach the caller as
 * errno from Send() and as exceptions from the receive calls.
 */
#include "speech_client/transport/Socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/text_utils.h"
#include "speech_client/transport/SocketFuncs.h"

namespace transport {

namespace {
constexpr const char* kTag = "Socket";
constexpr int kDefaultRecvTimeoutMs = 12000;
}  // namespace

Socket::Socket(util::SocketHandle fd, int recv_timeout_ms, std::shared_ptr<WakeSignal> wake)
    : _sockfd(fd.release()),
      recvTimeoutSec(0),
      recvTimeoutMs_(recv_timeout_ms >= 1 ? recv_timeout_ms : kDefaultRecvTimeoutMs),
      wake_(wake ? std::move(wake) : std::make_shared<WakeSignal>()) {
  // Set in the body because this member is declared, and so initialised, before recvTimeoutMs_.
  // Division drops the rest: 1500 ms gives 1.
  recvTimeoutSec = recvTimeoutMs_ / 1000;
  const int s = _sockfd.load();
  if (s >= 0) {
    int flags = ::fcntl(s, F_GETFL, 0);
    // send and recv run under ioMutex_; a blocking call would hold up the other direction and the
    // close in Shutdown().
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  }
}

Socket::~Socket() {
  // Inside a destructor this runs Socket's own Shutdown(), not an override.
  if (CheckSockfdValid()) Shutdown();
}

int Socket::getLastErrorCode() const { return errno; }

int Socket::CheckSocketReturn(int result, int error) {
  if (result != -1) return result;
  // Read before the text is built, since those calls may change errno. The number in the message
  // comes from errno, the wording from the error argument.
  const int now = errno;
  std::string text = "Socket encounter error: " + convsdk::TextUtils::to_string(now) +
                     " error=>" + std::strerror(error) + "\n";
  convsdk::logsdk::Log::e(kTag, __LINE__, "%s", text.c_str());
  throw util::ExceptionWithString(text, now);
}

int Socket::SetSocketOption(int level, int name, unsigned value) {
  return SocketFuncs::SetSocketOption(_sockfd.load(), level, name, static_cast<int>(value));
}

int Socket::SetSocketOption(int level, int name, const char* value, unsigned length) {
  return SocketFuncs::SetSocketOption(_sockfd.load(), level, name, value, static_cast<int>(length));
}

int Socket::GetSocketOption(int level, int name, char* value, unsigned* length) {
  return SocketFuncs::GetSocketOption(_sockfd.load(), level, name, value, length);
}

int Socket::GetSocketOption(int level, int name, unsigned* value) {
  return SocketFuncs::GetSocketOption(_sockfd.load(), level, name, value);
}

int Socket::Send(const unsigned char* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(ioMutex_);
  // Loaded under the lock: Shutdown() needs the same lock to close, so a descriptor seen here
  // stays open until the send returns.
  const int s = _sockfd.load();
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  ssize_t r;
  do {
    r = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

int Socket::WaitIo(short events, int timeout_ms, bool interruptible) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Checked on each round, which also covers a wake signal that has no descriptor to poll.
    if (interruptible && wake_->Raised()) return kInterrupted;
    const int s = _sockfd.load();
    if (s < 0) return -1;
    pollfd fds[2];
    fds[0] = {s, events, 0};
    nfds_t n = 1;
    if (interruptible && wake_->fd() >= 0) {
      fds[1] = {wake_->fd(), POLLIN, 0};
      n = 2;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The rest is rounded down to whole milliseconds, so a bound of 0 returns here without
    // polling, even when data is ready.
    if (left <= 0) return kTimedOut;
    int r = ::poll(fds, n, static_cast<int>(left));
    if (r < 0) {
      // The next round works out the remaining time from the fixed deadline, so signals do not
      // lengthen the wait.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return kTimedOut;
    // An interrupt wins over data that is ready at the same moment.
    if (n == 2 && (fds[1].revents & POLLIN)) return kInterrupted;
    // Errors and hang-ups count as ready: the following call reports them.
    if (fds[0].revents != 0) return 1;
  }
}

int Socket::Recv(unsigned char* buffer, int length) { return RecvFor(buffer, length, recvTimeoutMs_); }

int Socket::RecvFor(unsigned char* buffer, int length, int timeout_ms) {
  if (buffer == nullptr || length <= 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const int w = WaitIo(POLLIN, left > 0 ? static_cast<int>(left) : 0, true);
    if (w == kTimedOut || w == kInterrupted) return w;
    ssize_t r;
    int err;
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      const int s = _sockfd.load();
      if (s < 0) {
        r = -1;
        err = EBADF;
      } else {
        r = ::recv(s, buffer, static_cast<size_t>(length), 0);
        // Copied at once, because later calls may overwrite errno before it is examined.
        err = errno;
      }
    }
    if (r > 0) return static_cast<int>(r);
    if (r == 0) throw util::ExceptionWithString("Socket has been closed gracefully!", err);
    // Readiness can prove false by the time of the read; the loop then waits again for what is
    // left of the deadline.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    convsdk::logsdk::Log::w(kTag, __LINE__, "recv error with %d(%s) and ret %d, try count is %d.",
                            err, std::strerror(err), static_cast<int>(r), 0);
    // Logging may have changed errno, and CheckSocketReturn() reads it again for the exception
    // code.
    errno = err;
    return CheckSocketReturn(static_cast<int>(r), err);
  }
}

void Socket::Interrupt() { wake_->Raise(); }

void Socket::Shutdown() {
  // The exchange hands the descriptor to a single caller, so concurrent calls cannot close it
  // twice.
  const int s = _sockfd.exchange(-1);
  if (s < 0) {
    convsdk::logsdk::Log::d(kTag, __LINE__, "SOCKET ALREADY RELEASED");
    return;
  }
  // Raised before the shutdown so that a polling reader gets kInterrupted instead of taking the
  // local shutdown for a close by the peer. Other users of a shared wake signal are interrupted
  // too.
  Interrupt();
  // Shutting down first wakes a thread that polls the descriptor; the close waits for the
  // I/O call in progress, so the number is free only when nobody can still use it.
  const int r = ::shutdown(s, SHUT_RDWR);
  const int err = errno;
  std::lock_guard<std::mutex> lock(ioMutex_);
  // A failure such as ENOTCONN still leaves a descriptor to release. EBADF and ENOTSOCK mean the
  // number is not an open socket, so it is left alone.
  if (r == 0 || (err != EBADF && err != ENOTSOCK)) ::close(s);
}

}  // namespace transport
