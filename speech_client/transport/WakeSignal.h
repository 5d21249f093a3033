#ifndef SPEECH_CLIENT_TRANSPORT_WAKESIGNAL_H_
#define SPEECH_CLIENT_TRANSPORT_WAKESIGNAL_H_

#include <atomic>

namespace transport {

// A one-way signal that ends waits on a socket: once raised it stays raised, and its
// descriptor (an eventfd) stays readable, so a poll() that watches it returns at once.
// One signal may be shared by a connection attempt and the connection it makes: whoever
// wants to give up on either (a cancel, a teardown) raises it, whatever stage the connection
// is in. Thread-safe; Raise() never blocks.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Raise();
  bool Raised() const { return raised_.load(); }
  // The descriptor to poll for POLLIN; -1 when no eventfd could be made (then only Raised()
  // tells, and waits end at their own bound).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_WAKESIGNAL_H_
