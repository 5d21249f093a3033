/*
 * Turns the first Raise() into one eventfd write; nothing here reads the counter back, so the
 * descriptor stays readable for later polls.
 */
#include "speech_client/transport/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace transport {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::Raise() {
  if (raised_.exchange(true)) return;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof(one));
    (void)ignored;
  }
}

}  // namespace transport
