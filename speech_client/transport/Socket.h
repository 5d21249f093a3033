#ifndef SPEECH_CLIENT_TRANSPORT_SOCKET_H_
#define SPEECH_CLIENT_TRANSPORT_SOCKET_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "speech_client/transport/SmartHandle.h"
#include "speech_client/transport/WakeSignal.h"

namespace transport {

// One connected descriptor. The descriptor is non-blocking; waits use poll() with bounded
// timeouts, and a wait also ends when Interrupt() is called (or the wake signal the socket
// was made with is raised elsewhere), so a reader or a writer can be told to stop without
// closing the socket under it.
//
// Thread-safety: one reader thread and one writer thread may use the socket at the same
// time; Shutdown() may come from any thread, any number of times. Every system call on the
// descriptor runs under ioMutex_, and Shutdown() closes it under the same lock, so a
// descriptor number that the system has reused is never read or written.
class Socket {
 public:
  // Results of the waiting operations besides a byte count.
  static constexpr int kTimedOut = 0;
  static constexpr int kInterrupted = -2;

  // Takes over `fd`. `recv_timeout_ms` bounds each wait of Recv(); values below 1 use
  // 12000 ms. `wake` is the signal Interrupt() raises; null makes one of the socket's own.
  Socket(util::SocketHandle fd, int recv_timeout_ms, std::shared_ptr<WakeSignal> wake = nullptr);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual int SetSocketOption(int level, int name, unsigned value);
  virtual int SetSocketOption(int level, int name, const char* value, unsigned length);
  virtual int GetSocketOption(int level, int name, char* value, unsigned* length);
  virtual int GetSocketOption(int level, int name, unsigned* value);
  // One non-blocking send (no SIGPIPE). Returns the count written, or -1 with errno set
  // (EAGAIN when the send buffer is full, EBADF after Shutdown()).
  virtual int Send(const unsigned char* data, int length);
  // Waits up to the receive timeout for data, then reads once. Returns the count read (> 0),
  // kTimedOut (0) when nothing arrived, or kInterrupted after Interrupt(). Throws
  // util::ExceptionWithString "Socket has been closed gracefully!" when the peer closed, and
  // "Socket encounter error: ..." (code errno) when the read failed for good.
  virtual int Recv(unsigned char* buffer, int length);
  // Shuts the descriptor down both ways and closes it, once; later calls only log.
  virtual void Shutdown();

  // Recv() with its own wait bound in ms.
  int RecvFor(unsigned char* buffer, int length, int timeout_ms);
  // Ends every present and future wait with kInterrupted. Thread-safe, idempotent.
  void Interrupt();
  bool Interrupted() const { return wake_->Raised(); }

  bool CheckSockfdValid() const { return _sockfd.load() >= 0; }
  int getSockfd() const { return _sockfd.load(); }
  int getLastErrorCode() const;
  int getRecvTimeoutMs() const { return recvTimeoutMs_; }
  // Returns `result` unless it is -1; for -1 logs and throws
  // "Socket encounter error: <errno> error=><text of error>\n" with errno as the code.
  int CheckSocketReturn(int result, int error);

 protected:
  // Waits for `events` (POLLIN / POLLOUT) on the descriptor for at most `timeout_ms`.
  // Returns 1 ready, kTimedOut, kInterrupted (only when `interruptible`), or -1 when the
  // descriptor is gone or poll failed.
  int WaitIo(short events, int timeout_ms, bool interruptible);

  std::atomic<int> _sockfd;
  int recvTimeoutSec;      // whole seconds of the receive timeout, for logs
  int recvTimeoutMs_;      // receive wait bound
  mutable std::mutex ioMutex_;  // held around every call on the descriptor and around close
  const std::shared_ptr<WakeSignal> wake_;  // raised by Interrupt(); never null
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_SOCKET_H_
