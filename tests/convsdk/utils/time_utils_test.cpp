#include "convsdk/utils/time_utils.h"

// GCC 12's <regex> gives a false -Wmaybe-uninitialized when built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace convsdk {
namespace {

class TimeUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed zone so that local-time texts of given stamps are known.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TimeUtilsTest, GetTimeHasMicrosecondShape) {
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{6})");
  EXPECT_TRUE(std::regex_match(TimeUtils::GetTime(), shape)) << TimeUtils::GetTime();
}

TEST_F(TimeUtilsTest, DateFromTimestampMs) {
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01_00:00:00.000"},
      {1700000000123ULL, "2023-11-14_22:13:20.123"},
      {1764547199999ULL, "2025-11-30_23:59:59.999"},
      {1000, "1970-01-01_00:00:01.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeUtils::GetDateFromTimestampMs(c.ms), c.text) << c.ms;
}

TEST_F(TimeUtilsTest, HugeTimestampDoesNotCrash) {
  // Far beyond any calendar year the C library can show; only asks for no crash.
  (void)TimeUtils::GetDateFromTimestampMs(UINT64_MAX);
}

TEST_F(TimeUtilsTest, DateTimeFormats) {
  EXPECT_TRUE(std::regex_match(TimeUtils::GetDateTime(TimeUtils::kCompactDateTime),
                               std::regex(R"(\d{8}_\d{6})")));
  const std::string asc = TimeUtils::GetDateTime(TimeUtils::kAsctime);
  EXPECT_TRUE(std::regex_match(asc, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} \d{4})")))
      << asc;
  EXPECT_EQ(TimeUtils::GetDateTime(static_cast<TimeUtils::DateTimeFormat>(7)), "");
}

TEST_F(TimeUtilsTest, WallClockAgreesWithTime) {
  // Bounds from the fine real-time clock: time() may read the kernel's coarse clock, which
  // lags by up to a tick and so can sit a second behind a reading taken just after it.
  const auto now_us = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  };
  const int64_t before = now_us();
  const double ms = TimeUtils::GetTimeMilliseconds();
  const int64_t us = TimeUtils::GetTimeMicrosecond();
  const int64_t after = now_us();
  EXPECT_GE(ms, static_cast<double>(before / 1000));
  EXPECT_LE(ms, static_cast<double>(after / 1000));
  EXPECT_GE(us, before);
  EXPECT_LE(us, after);
  // Whole milliseconds: microseconds are truncated, not kept as a fraction.
  EXPECT_EQ(ms, static_cast<double>(static_cast<int64_t>(ms)));
}

TEST_F(TimeUtilsTest, SteadyClockNeverGoesBack) {
  double last = TimeUtils::GetSteadyMilliseconds();
  for (int i = 0; i < 1000; ++i) {
    const double now = TimeUtils::GetSteadyMilliseconds();
    EXPECT_GE(now, last);
    last = now;
  }
}

TEST_F(TimeUtilsTest, UsleepOfZeroOrNegativeReturns) {
  TimeUtils::Usleep(0);
  TimeUtils::Usleep(-5);
  TimeUtils::Usleep(1);
}

}  // namespace
}  // namespace convsdk
