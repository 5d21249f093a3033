#include "platform/ExitBarrier.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable idle;
  int inside = 0;  // guarded by mutex
};

// Never destroyed: it is used by the exit handler and by threads that finish during exit.
State& Shared() {
  static State* state = new State;
  return *state;
}

void WaitAtExit() {
  const auto left = convsdk::ProcessExitDeadline() - std::chrono::steady_clock::now();
  ExitBarrier::WaitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL registers its clean-up when it is first initialised: initialised first, it is
    // cleaned up after this handler has run.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(&WaitAtExit);
  });
}

}  // namespace

void ExitBarrier::Enter() {
  State& s = Shared();
  RegisterOnce();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.inside;
}

void ExitBarrier::Leave() {
  State& s = Shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.inside == 0) return;
    --s.inside;
    if (s.inside != 0) return;
  }
  s.idle.notify_all();
}

bool ExitBarrier::WaitIdle(std::chrono::milliseconds timeout) {
  State& s = Shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.idle.wait_for(lock, timeout, [&s] { return s.inside == 0; });
}

int ExitBarrier::Inside() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.inside;
}

}  // namespace platform
