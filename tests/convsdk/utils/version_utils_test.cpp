/*
 * Checks the version string, the build information and the one-line JSON event record. The version
 * is a fixed prefix followed by a date rewritten from "Mmm dd yyyy" to yyyymmdd. Given dates are
 * compared exactly, whereas the library's own build date is only checked for shape and range. The
 * event line is compared as text first and then parsed, so both its key order and its validity as
 * JSON are covered.
 */
#include "convsdk/utils/version_utils.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace {

TEST(VersionUtilsTest, VersionFromBuildDate) {
  // Each part of the date is converted by itself, and a part that is missing or not a number gives
  // zeros. "Feb 3x 20a5" keeps month 02, but "3x" becomes 00, not 3.
  struct Case {
    std::string date;
    std::string version;
  } cases[] = {
      {"Dec  1 2025", "V1.4.4-02E-20251201"},
      {"Jan 31 2024", "V1.4.4-02E-20240131"},
      {"Sep 10 1999", "V1.4.4-02E-19990910"},
      {"Xyz 15 2024", "V1.4.4-02E-20240015"},  // no month: 00
      {"", "V1.4.4-02E-00000000"},
      {"May", "V1.4.4-02E-00000500"},
      {"Feb 3x 20a5", "V1.4.4-02E-00000200"},  // not numbers: 0
  };
  for (const auto& c : cases) EXPECT_EQ(VersionUtils::GetVersion(c.date), c.version) << c.date;
}

// The library and this test are compiled apart (across midnight, or an
// incremental build that leaves the library alone), so their dates may
// differ: only a real calendar date is asked of the library's.
TEST(VersionUtilsTest, LibraryVersionUsesItsBuildDate) {
  const std::string v = VersionUtils::GetVersion();
  // 11 characters of prefix plus 8 digits. These two ASSERTs must come first, since substr and
  // stoi below throw on a short or non-numeric string.
  ASSERT_EQ(v.size(), 19u) << v;
  EXPECT_EQ(v.substr(0, 11), "V1.4.4-02E-");
  ASSERT_EQ(v.find_first_not_of("0123456789", 11), std::string::npos) << v;
  const int year = std::stoi(v.substr(11, 4));
  const int month = std::stoi(v.substr(15, 2));
  const int day = std::stoi(v.substr(17, 2));
  EXPECT_GE(year, 2024) << v;
  EXPECT_GE(month, 1) << v;
  EXPECT_LE(month, 12) << v;
  EXPECT_GE(day, 1) << v;
  EXPECT_LE(day, 31) << v;
}

TEST(VersionUtilsTest, AppCodeAndBuildInfo) {
  EXPECT_EQ(VersionUtils::GetAppCode(), "02E");
  EXPECT_NE(VersionUtils::GetGitCommitInfo().find("1.4.4"), std::string::npos);
}

TEST(VersionUtilsTest, EventTrackerLine) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t before = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  const std::string line = VersionUtils::ShowEventTrackerLog("StartDialog", "duplex", "t1\"x");
  gettimeofday(&tv, nullptr);
  const int64_t after = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;

  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline is also the last character, so the record is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const std::string head =
      R"({"event":"StartDialog","interaction_type":"duplex","log_layer":"sdk",)"
      R"("loginfo":"mobile_voice_keypoint","taskid":"t1\"x","timestamp":)";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  // The 2 leaves out the closing brace and the newline.
  const std::string stamp = line.substr(head.size(), line.size() - head.size() - 2);
  EXPECT_EQ(line.substr(line.size() - 2), "}\n");
  ASSERT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  const int64_t ts = std::stoll(stamp);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  convjson::Value root;
  ASSERT_TRUE(json::ParseObject(line, &root));
  EXPECT_TRUE(root["timestamp"].isInt64());
  // Five members in the head plus the timestamp: nothing else may be added.
  EXPECT_EQ(root.size(), 6u);
}

}  // namespace
}  // namespace convsdk
