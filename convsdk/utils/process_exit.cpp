#include "convsdk/utils/process_exit.h"

#include <mutex>

namespace convsdk {

std::chrono::steady_clock::time_point ProcessExitDeadline() {
  // Trivially destructible state only: exit handlers and static destructors may call it late.
  static std::once_flag once;
  static std::chrono::steady_clock::time_point deadline;
  std::call_once(once, [] { deadline = std::chrono::steady_clock::now() + kProcessExitWait; });
  return deadline;
}

}  // namespace convsdk
