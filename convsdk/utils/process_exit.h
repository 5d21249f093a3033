#ifndef CONVSDK_UTILS_PROCESS_EXIT_H_
#define CONVSDK_UTILS_PROCESS_EXIT_H_

#include <chrono>

namespace convsdk {

// Process exit waits for the library's own work (a dialog's queued teardown, threads on their
// way out) at most this long in all, so that exit as a whole stays within 2 s; whatever is
// still running then is left to the process's end.
constexpr std::chrono::milliseconds kProcessExitWait{1900};

// The moment exit's waits end: fixed by the first call, kProcessExitWait after it. Every exit
// handler of the library waits until then at the latest, so together they stay within the
// bound. Thread-safe; usable during exit.
std::chrono::steady_clock::time_point ProcessExitDeadline();

}  // namespace convsdk

#endif  // CONVSDK_UTILS_PROCESS_EXIT_H_
