#ifndef SOURCE_BASE_ORBDATEFORMATTER_H_
#define SOURCE_BASE_ORBDATEFORMATTER_H_

#include <cstdint>
#include <optional>
#include <string>

// Dates and durations as texts. Patterns use the date field symbols of Unicode Technical
// Standard #35 (see ORBDatePattern.h), the "zh_CN" locale and the process's current time zone
// (TZ). Every operation may be called from any thread at once: each call works on its own
// formatter state.
class ORBDateFormatter {
 public:
  ORBDateFormatter() = delete;

  // The instant `time` seconds after 1970-01-01 00:00:00 UTC rendered with `pattern`
  // ("yyyy-MM-dd HH:mm:ss.SSS" ...). A non-finite or far out-of-range time gives "".
  static std::string format(double time, const std::string& pattern);
  // format(time, "mm:ss").
  static std::string formatMinSec(double time);
  // `time` seconds as "HH:mm:ss" (each part "%02lld", so 100 hours give "100:00:00"), or
  // "mm:ss" when `hideZeroHour` and the hours are 0. Integer parts truncate toward zero.
  static std::string formatHourMinSec(std::int64_t time, bool hideZeroHour = true);
  // Parses `timeStr` with `pattern` in the current time zone; seconds since 1970, or nullopt
  // when the text does not match the pattern or holds an invalid date.
  static std::optional<double> format(const std::string& timeStr, const std::string& pattern = "yyyy-MM-dd HH:mm:ss");
};

#endif  // SOURCE_BASE_ORBDATEFORMATTER_H_
