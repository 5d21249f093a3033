#ifndef CONVSDK_UTILS_TIME_UTILS_H_
#define CONVSDK_UTILS_TIME_UTILS_H_

#include <cstdint>
#include <string>

namespace convsdk {

// Clocks and time texts. All functions are reentrant and may be called from any thread.
// The wall-clock functions serve texts and stamps only; measure durations and due times
// with GetSteadyMilliseconds (or std::chrono::steady_clock) instead.
class TimeUtils {
 public:
  enum DateTimeFormat : int {  // fixed type: callers may pass any int, answered with ""
    kAsctime = 0,        // the C library's asctime text without its newline
    kCompactDateTime = 1,  // "%Y%m%d_%H%M%S"
  };

  // Sleeps the calling thread; a value <= 0 returns at once.
  static void Usleep(int microseconds);
  // Wall-clock milliseconds since 1970 (seconds * 1000 + microseconds / 1000).
  static double GetTimeMilliseconds();
  // Wall-clock microseconds since 1970.
  static int64_t GetTimeMicrosecond();
  // Monotonic milliseconds (CLOCK_MONOTONIC), with fractions: for elapsed-time measurement.
  static double GetSteadyMilliseconds();
  // Local now as "YYYY-MM-DD_hh:mm:ss.uuuuuu" (microseconds last); used by every log line.
  static std::string GetTime();
  // Local time of `ms` (milliseconds since 1970) as "YYYY-MM-DD_hh:mm:ss.mmm".
  static std::string GetDateFromTimestampMs(uint64_t ms);
  // Local now in `format`; any other value gives "".
  static std::string GetDateTime(DateTimeFormat format);
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_TIME_UTILS_H_
