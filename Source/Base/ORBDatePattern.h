#ifndef SOURCE_BASE_ORBDATEPATTERN_H_
#define SOURCE_BASE_ORBDATEPATTERN_H_

#include <cstdint>
#include <optional>
#include <string>

// Date patterns with the date field symbols of Unicode Technical Standard #35, rendered and
// parsed in the process's current time zone (TZ, re-read on every call) with the "zh_CN"
// locale's texts. Supported fields: y (yy two digits, otherwise at least as many digits as
// letters), M (M/MM numbers, MMM and longer "N月"), d, H (0-23), h (1-12), K (0-11),
// k (1-24), m, s, S (fraction of a second, truncated to as many digits as letters),
// a ("上午"/"下午"), E ("周一" ... "周日"; EEEE "星期一" ...). Text in single quotes is literal
// ('' is a quote); other characters are literal. Stateless and thread-safe.
namespace orb_date {

// Renders the instant `epoch_ms` milliseconds after 1970-01-01 00:00:00 UTC. Instants the
// system cannot break down give the empty text.
std::string Render(const std::string& pattern, std::int64_t epoch_ms);

// Seconds since 1970 (with fraction) to whole milliseconds, rounding down; non-finite or
// out-of-range values give nullopt.
std::optional<std::int64_t> SecondsToMs(double epoch_seconds);

// Parses `text`, which must match `pattern` as a whole with valid field values (no lenient
// roll-over: month 13 or 30 February fail). Missing fields default to 1970-01-01 00:00:00.000.
// Returns seconds since 1970 (with fraction), or nullopt.
std::optional<double> Parse(const std::string& text, const std::string& pattern);

}  // namespace orb_date

#endif  // SOURCE_BASE_ORBDATEPATTERN_H_
