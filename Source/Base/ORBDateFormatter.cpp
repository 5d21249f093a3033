/*
 * Turns instants into text and back through orb_date, in the current time zone; durations are
 * split by plain division and involve no zone.
 */
#include "Source/Base/ORBDateFormatter.h"

#include <cstdio>

#include "Source/Base/ORBDatePattern.h"

std::string ORBDateFormatter::format(double time, const std::string& pattern) {
  auto ms = orb_date::SecondsToMs(time);
  if (!ms) return std::string();
  return orb_date::Render(pattern, *ms);
}

std::string ORBDateFormatter::formatMinSec(double time) { return format(time, "mm:ss"); }

std::string ORBDateFormatter::formatHourMinSec(std::int64_t time, bool hideZeroHour) {
  // 3725 splits into 1, 2 and 5, giving "01:02:05"; 125 gives "02:05", or "00:02:05" when
  // hideZeroHour is false.
  long long hours = time / 3600;
  long long minutes = (time % 3600) / 60;
  long long seconds = time % 60;
  char buf[96];
  if (hideZeroHour && hours == 0) {
    std::snprintf(buf, sizeof(buf), "%02lld:%02lld", minutes, seconds);
  } else {
    std::snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld", hours, minutes, seconds);
  }
  return buf;
}

std::optional<double> ORBDateFormatter::format(const std::string& timeStr, const std::string& pattern) {
  return orb_date::Parse(timeStr, pattern);
}
