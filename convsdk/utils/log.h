#ifndef CONVSDK_UTILS_LOG_H_
#define CONVSDK_UTILS_LOG_H_

#include <atomic>
#include <cstdarg>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "convsdk/utils/conv_log_level.h"

namespace convsdk {
namespace logsdk {

enum LogLevel {
  LogLevelVerbose = 0,
  LogLevelDebug = 1,
  LogLevelInfo = 2,
  LogLevelWarning = 3,
  LogLevelError = 4,
  LogLevelNone = 5,
};

// Level letters by level.
extern const char* const PosixLogLevels[5];
// Tag of the lines written by LogMessage.
extern const char* const kFileTag;

// Process-wide engine log. A line goes to standard output (cut into pieces of at most
// 1000 bytes on UTF-8 boundaries), to the host's log callback (one whole line) and to
// "debug.log" in the debug directory when saving is on. Thread-safe: lines from different
// threads never interleave in any output. The host callback runs on the logging thread,
// one call at a time, never under the output lock; a line logged from inside the callback
// on the same thread reaches the console and the file but not the callback again.
class Log {
 public:
  static Log& instance();

  static void v(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void d(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void i(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void w(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void e(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  void p(LogLevel level, const char* tag, int line, const char* fmt, va_list args);

  // A null method keeps the previous callback; level is the callback threshold.
  static void InitEventTrackLog(void* method, LogLevel level, void* user_handler);
  static void SetLogLevel(LogLevel level);
  // -1 bad arguments, -2 file not opened, 0 success (or file output already on).
  static int InitLogSave(const char* dir, const char* name, int count, int size_mb);
  // Moves a full "debug.log" to "debug.log.1" and reopens; returns 0.
  static int UpdateLogFile();
  // Cuts text into pieces of at most max_bytes on UTF-8 boundaries; returns the count.
  static int truncateUTF8(const char* text, int max_bytes, std::vector<std::string>& pieces);

  static std::atomic<int> silence_log_level;
  static std::atomic<int> silence_log_handler_level;
  static std::atomic<ConvEventTrackCallback> log_method;
  static std::atomic<void*> user_handler;
  static std::string tag_id;
  static std::atomic<bool> debug_to_file;
  static std::ofstream debug_stream;    // guarded by instance().mutex_
  static std::string file_tag;          // guarded by instance().mutex_
  static std::string debug_dir_path;    // guarded by instance().mutex_
  static std::string debug_file_name;   // guarded by instance().mutex_
  static int max_file_count;            // guarded by instance().mutex_
  static int max_file_size;             // MiB; guarded by instance().mutex_

 private:
  Log() = default;
  std::mutex mutex_;           // serialises console and file output
  std::mutex callback_mutex_;  // keeps host callback calls one at a time
};

// Stream-style front end for the speech components: collects text with << and writes it
// through Log under kFileTag when destroyed.
class LogMessage {
 public:
  LogMessage(const char* type, const char* function, const char* file, int line);
  ~LogMessage();
  std::ostream& stream() { return stream_; }
  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  std::ostringstream stream_;
  std::string type_;
};

}  // namespace logsdk
}  // namespace convsdk

#endif  // CONVSDK_UTILS_LOG_H_
