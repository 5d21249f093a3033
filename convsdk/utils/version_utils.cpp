/*
 * Builds the version, build and event texts from the constants below and the compiler's date and
 * time macros. GetVersion without arguments passes __DATE__ to the overload that takes a date,
 * which picks the parts out by position and by month name. The event line is put together as a
 * JSON object and returned as text, so the caller decides where it goes.
 */
#include "convsdk/utils/version_utils.h"

#include <cstdio>
#include <cstring>

#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/text_utils.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "VersionUtils";
constexpr int kMajor = 1;
constexpr int kMiddle = 4;
constexpr int kMinor = 4;
constexpr const char* kAppCode = "02E";
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal number in `text[pos, pos + len)`, blanks allowed around it; 0 when the
// range is missing or holds anything else.
int NumberAt(const std::string& text, size_t pos, size_t len) {
  // Comparing len with what remains after pos, rather than pos + len with the size, cannot
  // overflow; the first test keeps the subtraction from going below zero.
  if (pos > text.size() || len > text.size() - pos) return 0;
  int value = 0;
  bool digits = false;
  bool done = false;
  for (size_t i = pos; i < pos + len; ++i) {
    const char c = text[i];
    if (c == ' ') {
      // A blank after a digit ends the number, so " 1" gives 1 and "1 " gives 1, but "1 2" gives
      // 0.
      if (digits) done = true;
    } else if (c >= '0' && c <= '9' && !done) {
      value = value * 10 + (c - '0');
      digits = true;
    } else {
      return 0;
    }
  }
  return value;
}

// Months are tried in calendar order and the search is case-sensitive, so a text with two month
// names gives the earlier month of the year, wherever each stands.
int MonthOf(const std::string& text) {
  for (int i = 0; i < 12; ++i) {
    if (text.find(kMonths[i]) != std::string::npos) return i + 1;
  }
  return 0;
}

}  // namespace

std::string VersionUtils::GetVersion() { return GetVersion(__DATE__); }

std::string VersionUtils::GetVersion(const std::string& build_date) {
  const std::string major = TextUtils::to_string(kMajor);
  const std::string middle = TextUtils::to_string(kMiddle);
  const std::string minor = TextUtils::to_string(kMinor);
  logsdk::Log::v(kTag, __LINE__, "VersionUtils::GetVersion major %s middle %s minor %s",
                 major.c_str(), middle.c_str(), minor.c_str());
  // The size test keeps the unsigned subtraction from wrapping on texts shorter than four
  // characters. "Dec  1 2025" has 11 characters, so the year is read from position 7.
  const int year = build_date.size() >= 4 ? NumberAt(build_date, build_date.size() - 4, 4) : 0;
  const int month = MonthOf(build_date);
  const int day = NumberAt(build_date, 4, 2);
  char date[48];  // room for any int the compiler may assume
  // Zero padding keeps the date at eight digits: 2025, 12 and 1 give "20251201", and a text with
  // no usable part gives "00000000".
  snprintf(date, sizeof(date), "%04d%02d%02d", year, month, day);
  const std::string version = "V" + major + "." + middle + "." + minor + "-" + kAppCode + "-" + date;
  logsdk::Log::v(kTag, __LINE__, "VersionUtils::GetVersion is %s", version.c_str());
  return version;
}

std::string VersionUtils::GetAppCode() { return kAppCode; }

std::string VersionUtils::GetGitCommitInfo() {
  std::string info = "veritalk V" + TextUtils::to_string(kMajor) + "." +
                     TextUtils::to_string(kMiddle) + "." + TextUtils::to_string(kMinor) + " " +
                     kAppCode + ", built " __DATE__ " " __TIME__;
#ifdef VERITALK_GIT_COMMIT
  info += ", commit " VERITALK_GIT_COMMIT;
#endif
#ifdef __VERSION__
  info += ", compiler " __VERSION__;
#endif
  return info;
}

std::string VersionUtils::ShowEventTrackerLog(std::string event, std::string interaction_type,
                                              std::string taskid) {
  convjson::Value root(convjson::objectValue);
  root["loginfo"] = "mobile_voice_keypoint";
  root["event"] = event;
  root["interaction_type"] = interaction_type;
  root["taskid"] = taskid;
  root["log_layer"] = "sdk";
  // The cast makes the stamp a JSON integer; the double already holds whole milliseconds, so
  // nothing is lost.
  root["timestamp"] = static_cast<convjson::Int64>(TimeUtils::GetTimeMilliseconds());
  return json::WriteCompactLine(root);
}

}  // namespace convsdk
