/*
 * Checks date formatting and parsing against fixed texts in chosen time zones, together with the
 * pattern functions in orb_date. The same name, format(), turns a number into text and a text into
 * an optional number, so the type of the argument picks the direction. ScopedTz sets the zone for
 * the process and restores it when it goes out of scope.
 */
#include "Source/Base/ORBDateFormatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Source/Base/ORBDatePattern.h"

namespace {

// Sets TZ (POSIX rule texts, so no time-zone database is needed) for one test.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    // Tells an unset variable from an empty one, so the destructor can restore either.
    had_ = old != nullptr;
    // Copied before setenv() runs, which may invalidate the text that getenv() returned.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(ORBDateFormatterTest, FormatRendersInTheCurrentTimeZone) {
  // POSIX zone texts count the other way round: "CST-8" is eight hours ahead of UTC and "EST5"
  // five behind. Fractions are cut and not rounded, so .9999 does not push second 20 to 21, and
  // half a second before 1970 falls on 23:59:59.500. The hour letter k runs from 1 to 24 and K
  // from 0 to 11, which makes midnight 24 and 22 o'clock 10 respectively.
  struct Case {
    const char* tz;
    double time;
    const char* pattern;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "yyyy-MM-dd HH:mm:ss", "1970-01-01 00:00:00"},
      {"CST-8", 0, "yyyy-MM-dd HH:mm:ss", "1970-01-01 08:00:00"},
      {"EST5", 0, "yyyy-MM-dd HH:mm:ss", "1969-12-31 19:00:00"},
      {"UTC0", 1700000000.123, "yyyy-MM-dd HH:mm:ss.SSS", "2023-11-14 22:13:20.123"},
      {"CST-8", 1700000000.123, "yyyy-MM-dd HH_mm_ss.SSS", "2023-11-15 06_13_20.123"},
      {"CST-8", 1700000000.9999, "yyyy-MM-dd-HH_mm_ss", "2023-11-15-06_13_20"},
      {"UTC0", 1700000000.987, "S SS SSSS", "9 98 9870"},  // truncated, never rounded
      {"UTC0", -0.5, "yyyy-MM-dd HH:mm:ss.SSS", "1969-12-31 23:59:59.500"},
      {"UTC0", 1700000000, "yy/M/d h:m:s a", "23/11/14 10:13:20 下午"},
      {"UTC0", 1700000000, "EEE EEEE MMM 'at' HH 'o''clock' ''", "周二 星期二 11月 at 22 o'clock '"},
      {"UTC0", 1700000000, "k K", "22 10"},
      {"UTC0", 0, "k", "24"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(ORBDateFormatter::format(c.time, c.pattern), c.want) << c.tz << " " << c.pattern;
  }
}

TEST(ORBDateFormatterTest, FormatMinSecShowsElapsedTimesUnderAnHour) {
  ScopedTz tz("CST-8");
  EXPECT_EQ(ORBDateFormatter::formatMinSec(75), "01:15");
  EXPECT_EQ(ORBDateFormatter::formatMinSec(3599), "59:59");
  // A full hour starts again at zero, as only minutes and seconds are shown. The zone's offset is
  // a whole number of hours and does not disturb them.
  EXPECT_EQ(ORBDateFormatter::formatMinSec(3600), "00:00");
}

TEST(ORBDateFormatterTest, FormatOfNonFiniteTimesIsEmpty) {
  EXPECT_EQ(ORBDateFormatter::format(std::nan(""), "yyyy"), "");
  EXPECT_EQ(ORBDateFormatter::format(std::numeric_limits<double>::infinity(), "yyyy"), "");
  // Finite, but far beyond what a millisecond count can hold, so it is treated like the non-finite
  // times.
  EXPECT_EQ(ORBDateFormatter::format(1e300, "yyyy"), "");
}

TEST(ORBDateFormatterTest, FormatHourMinSec) {
  // 3725 is 1 hour, 2 minutes and 5 seconds. Hours are not folded into days, so 360000 gives 100.
  // For negative times each part carries its own sign and loses its leading zero, as in -125
  // giving "-2:-5".
  struct Case {
    std::int64_t time;
    bool hide;
    const char* want;
  } cases[] = {
      {3725, true, "01:02:05"}, {125, true, "02:05"},         {125, false, "00:02:05"},
      {360000, true, "100:00:00"}, {0, true, "00:00"},        {59, false, "00:00:59"},
      {-125, true, "-2:-5"},    {-3725, true, "-1:-2:-5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ORBDateFormatter::formatHourMinSec(c.time, c.hide), c.want) << c.time;
  }
  EXPECT_EQ(ORBDateFormatter::formatHourMinSec(3725), "01:02:05");  // default hides a zero hour only
}

TEST(ORBDateFormatterTest, ParseAcceptsOnlyValidDatesMatchingThePattern) {
  ScopedTz tz("UTC0");
  // The text has to match from its first to its last character, so one space at either end fails.
  // 2024 is a leap year and 2023 is not, which decides the two February 29 cases. Fields absent
  // from the pattern count from 1970-01-01 00:00:00, so the quoted literal alone parses to 0.
  struct Case {
    const char* text;
    const char* pattern;  // nullptr: the default pattern
    std::optional<double> want;
  } cases[] = {
      {"1970-01-01 00:00:00", nullptr, 0.0},
      {"2023-11-14 22:13:20", nullptr, 1700000000.0},
      {"2024-02-29 00:00:00", nullptr, 1709164800.0},
      {"2024-13-01 00:00:00", nullptr, std::nullopt},
      {"2023-02-29 00:00:00", nullptr, std::nullopt},
      {"2024-01-01 24:00:00", nullptr, std::nullopt},
      {"2024-01-01 00:60:00", nullptr, std::nullopt},
      {"2024-01-01", nullptr, std::nullopt},
      {"2024-01-01 00:00:00 ", nullptr, std::nullopt},
      {" 2024-01-01 00:00:00", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"2024-01-01", "yyyy-MM-dd", 1704067200.0},
      {"20240101093000", "yyyyMMddHHmmss", 1704101400.0},
      {"2023-11-14 22:13:20.250", "yyyy-MM-dd HH:mm:ss.SSS", 1700000000.25},
      {"2023-11-14 10:13:20 下午", "yyyy-MM-dd hh:mm:ss a", 1700000000.0},
      {"abc", "'abc'", 0.0},
  };
  for (const auto& c : cases) {
    auto got = c.pattern ? ORBDateFormatter::format(std::string(c.text), c.pattern)
                         : ORBDateFormatter::format(std::string(c.text));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ORBDateFormatterTest, ParseUsesTheCurrentTimeZone) {
  ScopedTz tz("CST-8");
  EXPECT_EQ(ORBDateFormatter::format(std::string("1970-01-01 08:00:00")), 0.0);
  auto t = ORBDateFormatter::format(std::string("2023-11-15 06:13:20"));
  ASSERT_TRUE(t.has_value());
  // Formatting the parsed time returns the same text, so both directions apply the same offset.
  EXPECT_EQ(ORBDateFormatter::format(*t, "yyyy-MM-dd HH:mm:ss"), "2023-11-15 06:13:20");
}

TEST(ORBDateFormatterTest, ConcurrentCallsGiveConsistentTexts) {
  // Set before the threads start and restored after they are joined, because changing the
  // environment while other threads read it is a data race.
  ScopedTz tz("CST-8");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Odd and even threads use different patterns, so state shared between calls would show up
        // as a wrong text.
        std::string pattern = (t % 2) ? "yyyy-MM-dd HH:mm:ss.SSS" : "mm:ss";
        std::string want = (t % 2) ? "1970-01-01 08:00:01.000" : "00:01";
        if (ORBDateFormatter::format(1.0, pattern) != want) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A field next to another reads as many digits as its letters; a number that does not fit
// fails the parse instead of overflowing or wrapping into a valid value. The first case is the
// fuzzer's minimised input (text, newline, pattern).
TEST(ORBDatePatternTest, NumbersThatDoNotFitFailTheParse) {
  ScopedTz tz("UTC0");
  const std::string fuzz_input = "11517840115178464564\nHHHHHHHHHHHHHHHHHHHHh";
  const size_t nl = fuzz_input.find('\n');
  // Twenty letters claim exactly twenty digits, and the digits after them go to the next field.
  // The texts below are split at that point.
  const std::string twenty_d(20, 'd');
  struct Case {
    std::string text;
    std::string pattern;
    std::optional<double> want;
  } cases[] = {
      {fuzz_input.substr(0, nl), fuzz_input.substr(nl + 1), std::nullopt},
      {"99999999999999999999" "1", std::string(20, 'H') + "h", std::nullopt},
      // 4294967297 wraps to day 1 in a 32-bit int.
      {"00000000004294967297" "0", twenty_d + "H", std::nullopt},
      {"09223372036854775807" "0", twenty_d + "H", std::nullopt},
      // Numbers that fit keep their results, however many leading zeros.
      {"00000000000000000001" "0", twenty_d + "H", 0.0},
      {"00000000000000000002" "01", twenty_d + "HH", 86400.0 + 3600.0},
      {"0000000000000000023" "00", std::string(19, 'H') + "mm", 23 * 3600.0},
  };
  for (const auto& c : cases) {
    // Both entry points have to agree on each case.
    EXPECT_EQ(orb_date::Parse(c.text, c.pattern), c.want) << c.text << " / " << c.pattern;
    EXPECT_EQ(ORBDateFormatter::format(c.text, c.pattern), c.want) << c.text;
  }
}

TEST(ORBDatePatternTest, SecondsToMsRoundsDown) {
  // 1234.5 ms goes down to 1234, and -0.5 ms goes down to -1; cutting off the fraction would give
  // 0 there.
  EXPECT_EQ(orb_date::SecondsToMs(1.2345), 1234);
  EXPECT_EQ(orb_date::SecondsToMs(-0.0005), -1);
  EXPECT_EQ(orb_date::SecondsToMs(std::nan("")), std::nullopt);
}

}  // namespace
