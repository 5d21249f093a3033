#ifndef CONVSDK_UTILS_VERSION_UTILS_H_
#define CONVSDK_UTILS_VERSION_UTILS_H_

#include <string>

namespace convsdk {

// The engine's version, application code and build information, and the event-tracker
// lines. Every function builds its text on each call and may be called from any thread.
class VersionUtils {
 public:
  // "V1.4.4-02E-YYYYMMDD" with the library's build date.
  static std::string GetVersion();
  // The same for a build date in the compiler's __DATE__ form ("Dec  1 2025"): the year is
  // the number in the last four characters, the month 1 + the index of the first of
  // "Jan".."Dec" found in the text (0 when none is), the day the number in the two
  // characters after the first four. Parts that are missing or not numbers give 0.
  static std::string GetVersion(const std::string& build_date);
  // "02E".
  static std::string GetAppCode();
  // Free-form build information for the engine's start-up log.
  static std::string GetGitCommitInfo();
  // One line of compact JSON (members in ascending key order, a newline at the end):
  // {"event", "interaction_type", "log_layer":"sdk", "loginfo":"mobile_voice_keypoint",
  //  "taskid", "timestamp": wall-clock ms}. Writes nothing itself.
  static std::string ShowEventTrackerLog(std::string event, std::string interaction_type,
                                         std::string taskid);
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_VERSION_UTILS_H_
