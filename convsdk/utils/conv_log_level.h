#ifndef CONVSDK_UTILS_CONV_LOG_LEVEL_H_
#define CONVSDK_UTILS_CONV_LOG_LEVEL_H_

namespace convsdk {

// Public log levels of the engine API; the engine log uses the same numbering.
enum ConvLogLevel {
  kLogLevelVerbose = 0,
  kLogLevelDebug = 1,
  kLogLevelInfo = 2,
  kLogLevelWarning = 3,
  kLogLevelError = 4,
  kLogLevelNone = 5,
};

// Host log callback: one whole line per call, on the logging thread.
typedef void (*ConvEventTrackCallback)(ConvLogLevel level, const char* line, void* user_data);

}  // namespace convsdk

#endif  // CONVSDK_UTILS_CONV_LOG_LEVEL_H_
