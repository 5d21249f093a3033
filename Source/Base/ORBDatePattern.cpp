/*
 * Renders instants and parses texts by walking the same token list, so both directions agree on
 * what a pattern means. Tokenize splits the pattern into field runs and literal text; Render
 * appends one piece per token, while Parse moves a position through the text and collects fields.
 * Parse checks ranges itself before calling mktime, which would otherwise normalise impossible
 * dates. Both directions refresh the time zone and convert under one mutex.
 */
#include "Source/Base/ORBDatePattern.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

namespace orb_date {
namespace {

struct Token {
  char letter = 0;  // 0 for literal text
  int count = 0;
  std::string literal;
};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A run of one letter becomes one token whose count is its length: "yyyy-MM" gives y with 4, the
// literal "-", and M with 2. Neighbouring literals are merged into one token.
std::vector<Token> Tokenize(const std::string& pattern) {
  std::vector<Token> tokens;
  auto add_literal = [&tokens](const std::string& text) {
    if (text.empty()) return;
    if (!tokens.empty() && tokens.back().letter == 0) {
      tokens.back().literal += text;
    } else {
      Token t;
      t.literal = text;
      tokens.push_back(t);
    }
  };
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        add_literal("'");
        i += 2;
        continue;
      }
      // Quoted text up to the closing quote ('' inside stands for one quote).
      std::string text;
      ++i;
      // A quote that is never closed takes the rest of the pattern as literal text.
      while (i < pattern.size()) {
        if (pattern[i] == '\'') {
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += pattern[i++];
      }
      add_literal(text);
      continue;
    }
    // Letters outside this set fall through to the literal branch, so an unquoted T stands for
    // itself.
    if (IsAsciiLetter(c) && std::string("yMdHhKkmsSaE").find(c) != std::string::npos) {
      Token t;
      t.letter = c;
      while (i < pattern.size() && pattern[i] == c) {
        ++t.count;
        ++i;
      }
      tokens.push_back(t);
      continue;
    }
    add_literal(std::string(1, c));
    ++i;
  }
  return tokens;
}

// The width is a minimum for the digits and excludes the sign: Pad(-5, 3) gives "-005", and
// Pad(2024, 1) keeps all four digits.
std::string Pad(long long value, int width) {
  bool negative = value < 0;
  std::string digits = std::to_string(negative ? -value : value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return negative ? "-" + digits : digits;
}

const char* const kWeekShort[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
const char* const kWeekLong[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
const char* const kAm = "上午";
const char* const kPm = "下午";

// Rounds toward negative infinity, where C++ division truncates toward zero: FloorDiv(-1, 1000) is
// -1, not 0.
long long FloorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Three or more M count as non-numeric because the month is followed by "月", which separates it
// from the next field.
bool IsNumericToken(const Token& t) {
  if (t.letter == 0 || t.letter == 'a' || t.letter == 'E') return false;
  return !(t.letter == 'M' && t.count >= 3);
}

// Requires a month from 1 to 12, as it indexes the table directly.
int DaysInMonth(long long year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool StartsWith(const std::string& text, size_t pos, const std::string& prefix) {
  // compare() throws if pos is beyond the end of the text. Parse keeps to this by advancing only
  // over text that has matched; a remainder that is too short simply compares unequal.
  return text.compare(pos, prefix.size(), prefix) == 0;
}

// Reads digits at `*pos`: exactly `exact` of them when `exact` > 0, else 1 to `max`. A field
// that stands next to another takes as many digits as its letters, so a long letter run can
// ask for more than a long long holds: such a number fails like any other bad text.
bool ReadNumber(const std::string& text, size_t* pos, int exact, int max, long long* value, int* ndigits) {
  size_t p = *pos;
  int limit = exact > 0 ? exact : max;
  long long v = 0;
  int n = 0;
  while (p < text.size() && n < limit && text[p] >= '0' && text[p] <= '9') {
    const int digit = text[p] - '0';
    // Tested before multiplying, since signed overflow is undefined. The outputs stay untouched on
    // failure.
    if (v > (std::numeric_limits<long long>::max() - digit) / 10) return false;
    v = v * 10 + digit;
    ++p;
    ++n;
  }
  if (n == 0 || (exact > 0 && n != exact)) return false;
  *pos = p;
  *value = v;
  *ndigits = n;
  return true;
}

// tzset() replaces the C library's copy of the time-zone name each time it runs (under a lock
// of the library's own that race detectors cannot see): one caller at a time here.
std::mutex g_tz_mutex;

}  // namespace

std::optional<std::int64_t> SecondsToMs(double epoch_seconds) {
  if (!std::isfinite(epoch_seconds)) return std::nullopt;
  // Floors so that times before 1970 keep their order: -0.0015 seconds becomes -2 ms, not -1.
  double ms = std::floor(epoch_seconds * 1000.0);
  // Bounds well inside what the system can break down.
  if (ms < -1.0e17 || ms > 1.0e17) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::string Render(const std::string& pattern, std::int64_t epoch_ms) {
  // Flooring keeps the millisecond part within 0 to 999 before 1970 as well: -1 ms gives second -1
  // and 999 ms.
  long long secs = FloorDiv(epoch_ms, 1000);
  long long millis = epoch_ms - secs * 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  {
    std::lock_guard<std::mutex> lock(g_tz_mutex);
    tzset();  // the time zone may have changed since the last call
    if (localtime_r(&t, &tm) == nullptr) return std::string();
  }
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  std::string out;
  for (const Token& tok : Tokenize(pattern)) {
    int n = tok.count;
    switch (tok.letter) {
      case 0:
        out += tok.literal;
        break;
      case 'y':
        // Two letters give the last two digits, 2024 as "24"; adding 100 keeps the result
        // non-negative for negative years. Other counts set a minimum width and never shorten the
        // year.
        out += n == 2 ? Pad(((year % 100) + 100) % 100, 2) : Pad(year, n);
        break;
      case 'M':
        out += n >= 3 ? std::to_string(tm.tm_mon + 1) + "月" : Pad(tm.tm_mon + 1, n);
        break;
      case 'd':
        out += Pad(tm.tm_mday, n);
        break;
      case 'H':
        out += Pad(tm.tm_hour, n);
        break;
      case 'h':
        // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1.
        out += Pad(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n);
        break;
      case 'K':
        out += Pad(tm.tm_hour % 12, n);
        break;
      case 'k':
        out += Pad(tm.tm_hour == 0 ? 24 : tm.tm_hour, n);
        break;
      case 'm':
        out += Pad(tm.tm_min, n);
        break;
      case 's':
        out += Pad(tm.tm_sec, n);
        break;
      case 'S': {
        // The fraction truncated to n digits (known to the millisecond, zeros beyond).
        std::string frac = Pad(millis, 3);
        // With 45 ms, "S" gives "0", "SS" gives "04" and "SSSSS" gives "04500".
        if (n <= 3) {
          out += frac.substr(0, n);
        } else {
          out += frac + std::string(n - 3, '0');
        }
        break;
      }
      case 'a':
        out += tm.tm_hour < 12 ? kAm : kPm;
        break;
      case 'E':
        out += n >= 4 ? kWeekLong[tm.tm_wday] : kWeekShort[tm.tm_wday];
        break;
      default:
        break;
    }
  }
  return out;
}

// Fields absent from the pattern keep their defaults, so "HH:mm" yields a time on 1970-01-01.
std::optional<double> Parse(const std::string& text, const std::string& pattern) {
  std::vector<Token> tokens = Tokenize(pattern);
  long long year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  // Kept apart from hour until the loop ends, because the day-period marker may stand before or
  // after the hour.
  long long hour12 = -1;  // from h or K, combined with a
  int pm = -1;            // from a: 0 am, 1 pm
  double fraction = 0;
  size_t pos = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& tok = tokens[i];
    if (tok.letter == 0) {
      if (!StartsWith(text, pos, tok.literal)) return std::nullopt;
      pos += tok.literal.size();
      continue;
    }
    if (tok.letter == 'a') {
      if (StartsWith(text, pos, kAm)) {
        pm = 0;
        pos += std::string(kAm).size();
      } else if (StartsWith(text, pos, kPm)) {
        pm = 1;
        pos += std::string(kPm).size();
      } else {
        return std::nullopt;
      }
      continue;
    }
    // The weekday must be a known name but is then dropped; it is not compared with the date.
    if (tok.letter == 'E') {
      bool matched = false;
      for (int w = 0; w < 7 && !matched; ++w) {
        for (const char* name : {kWeekLong[w], kWeekShort[w]}) {
          if (StartsWith(text, pos, name)) {
            pos += std::string(name).size();
            matched = true;
            break;
          }
        }
      }
      if (!matched) return std::nullopt;
      continue;
    }
    // Adjacent numeric fields cannot be told apart by a separator: each takes its width.
    bool adjacent = i + 1 < tokens.size() && IsNumericToken(tokens[i + 1]);
    // For "yyyyMMdd" and "20240131", y takes exactly 4 digits and M exactly 2, as a number follows
    // each. The last field, d, has no numeric neighbour and takes one or two.
    int exact = adjacent && IsNumericToken(tok) ? tok.count : 0;
    long long v = 0;
    int nd = 0;
    if (tok.letter == 'M' && tok.count >= 3) {
      if (!ReadNumber(text, &pos, 0, 2, &v, &nd) || !StartsWith(text, pos, "月")) return std::nullopt;
      pos += std::string("月").size();
      month = static_cast<int>(v);
      continue;
    }
    int max = tok.letter == 'y' ? 9 : (tok.letter == 'S' ? 9 : 2);
    if (!ReadNumber(text, &pos, exact, max, &v, &nd)) return std::nullopt;
    switch (tok.letter) {
      case 'y':
        // If the current year is 2030, "45" becomes 2045, while "55" gives 2055, beyond 2050, and
        // so becomes 1955. A number that is not two digits long is taken as the full year.
        if (tok.count == 2 && nd == 2) {
          // Two-digit years fall within 80 years before and 20 after the current year.
          std::time_t now = std::time(nullptr);
          std::tm tm{};
          localtime_r(&now, &tm);
          long long current = tm.tm_year + 1900LL;
          long long candidate = (current / 100) * 100 + v;
          if (candidate > current + 20) candidate -= 100;
          if (candidate <= current - 80) candidate += 100;
          year = candidate;
        } else {
          year = v;
        }
        break;
      case 'M':
        if (v > std::numeric_limits<int>::max()) return std::nullopt;  // no wrap into range
        month = static_cast<int>(v);
        break;
      case 'd':
        if (v > std::numeric_limits<int>::max()) return std::nullopt;
        day = static_cast<int>(v);
        break;
      case 'H':
        if (v > 23) return std::nullopt;
        hour = static_cast<int>(v);
        break;
      case 'k':
        if (v < 1 || v > 24) return std::nullopt;
        hour = static_cast<int>(v % 24);
        break;
      case 'h':
        if (v < 1 || v > 12) return std::nullopt;
        // 12 maps to 0, so 12 am becomes hour 0 and 12 pm becomes 0 + 12.
        hour12 = v % 12;
        break;
      case 'K':
        if (v > 11) return std::nullopt;
        hour12 = v;
        break;
      case 'm':
        if (v > 59) return std::nullopt;
        minute = static_cast<int>(v);
        break;
      case 's':
        if (v > 59) return std::nullopt;
        second = static_cast<int>(v);
        break;
      case 'S':
        // Scales by the digits actually read, leading zeros included: "5" is 0.5 and "045" is
        // 0.045.
        fraction = static_cast<double>(v) / std::pow(10.0, nd);
        break;
      default:
        return std::nullopt;
    }
  }
  // Leftover text after the last token fails the parse.
  if (pos != text.size()) return std::nullopt;
  // An hour from h or K overrides one from H or k, and counts as morning without a marker.
  // Otherwise a pm marker lifts hours below 12, so 3 becomes 15 and 15 stays.
  if (hour12 >= 0) hour = static_cast<int>(hour12 + (pm == 1 ? 12 : 0));
  else if (pm == 1 && hour < 12) hour += 12;
  if (year < 1 || year > 99999) return std::nullopt;
  if (month < 1 || month > 12) return std::nullopt;
  // The month is checked first because DaysInMonth depends on it. Without this check mktime would
  // turn 31 April into 1 May.
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  std::time_t t;
  {
    std::lock_guard<std::mutex> lock(g_tz_mutex);
    tzset();
    // -1 is also a valid result, one second before 1970 UTC, so errno is cleared first and tells a
    // failure apart.
    errno = 0;
    t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  }
  return static_cast<double>(t) + fraction;
}

}  // namespace orb_date
