/*
 * Reads two clocks and turns wall-clock time into local-time text. The texts and epoch stamps come
 * from gettimeofday or time, which jump when the system clock is set; GetSteadyMilliseconds reads
 * the monotonic clock instead. Nothing is kept between calls, and the text functions use the
 * reentrant localtime_r and asctime_r with buffers on the stack.
 */
#include "convsdk/utils/time_utils.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <limits>

namespace convsdk {

void TimeUtils::Usleep(int microseconds) {
  // A negative count cast to the unsigned useconds_t would become a very long sleep.
  if (microseconds <= 0) return;
  usleep(static_cast<useconds_t>(microseconds));
}

double TimeUtils::GetTimeMilliseconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The integer division drops the fraction, so the double holds whole milliseconds: 1999
  // microseconds add 1.
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec / 1000);
}

int64_t TimeUtils::GetTimeMicrosecond() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

double TimeUtils::GetSteadyMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string TimeUtils::GetTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm t;
  localtime_r(&tv.tv_sec, &t);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%02d:%02d:%02d.%06ld", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<long>(tv.tv_usec));
  return buf;
}

std::string TimeUtils::GetDateFromTimestampMs(uint64_t ms) {
  // Seconds beyond time_t's range cannot be represented; clamp rather than wrap.
  const uint64_t secs = ms / 1000;
  // With a 64-bit time_t this limit is out of reach, since even the largest ms / 1000 is about
  // 1.8e16; it matters for a 32-bit time_t.
  const uint64_t max_secs = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  const time_t sec = static_cast<time_t>(secs > max_secs ? max_secs : secs);
  struct tm t;
  if (localtime_r(&sec, &t) == nullptr) return "";
  char buf[96];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%02d:%02d:%02d.%03d", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<int>(ms % 1000));
  return buf;
}

std::string TimeUtils::GetDateTime(DateTimeFormat format) {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  if (format == kCompactDateTime) {
    char buf[32];
    const size_t n = strftime(buf, sizeof(buf), "%Y%m%d_%H%M%S", &t);
    // strftime returns the length written, 15 here, as in "20250131_235959".
    return std::string(buf, n);
  }
  if (format == kAsctime) {
    char buf[64];  // asctime_r needs at least 26 bytes
    if (asctime_r(&t, buf) == nullptr) return "";
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return "";
}

}  // namespace convsdk
