#ifndef PLATFORM_EXIT_BARRIER_H_
#define PLATFORM_EXIT_BARRIER_H_

#include <chrono>

#include "convsdk/utils/process_exit.h"

namespace platform {

// Keeps process exit from tearing down what the library's threads still use. Work that must
// finish before exit (a dialog's teardown that a host queued with stop() and then returned
// from main) is bracketed by Enter() and Leave(). The first Enter() makes sure OpenSSL is
// initialised and then registers an exit handler; handlers run in the reverse order of their
// registration, so it runs before OpenSSL's own clean-up and before the destructors of every
// static made before it. That handler waits until no work is inside, at most until the end of
// the library's exit bound (convsdk::ProcessExitDeadline, which the exit's other waits share).
//
// Thread-safe; its state is never destroyed, so late calls during exit are harmless.
class ExitBarrier {
 public:
  static constexpr std::chrono::milliseconds kExitWait = convsdk::kProcessExitWait;

  static void Enter();
  // One per Enter(); more Leave() calls than Enter() calls are ignored.
  static void Leave();
  // Waits until no work is inside or `timeout` has passed; true when none is.
  static bool WaitIdle(std::chrono::milliseconds timeout);
  // Work inside now.
  static int Inside();
};

}  // namespace platform

#endif  // PLATFORM_EXIT_BARRIER_H_
