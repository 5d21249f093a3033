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
  LogLevelNone = 5,  // as a threshold: silences an output
};

// Level letters by level: "V", "D", "I", "W", "E".
extern const char* const PosixLogLevels[5];
// Tag of the lines written by LogMessage: "Quor::LogMessage".
extern const char* const kFileTag;

// Process-wide engine log. A line at level 0..4 goes
//  - to standard error (the console; standard output is the host's), cut into pieces of at
//    most 1000 bytes on UTF-8 boundaries:
//    "<L> <pid> <thread> <time> [Lumora::<tag>:<line>] <piece>", when level >= the console
//    threshold (silence_log_level);
//  - to the host's log callback as one whole line "[<tag_id>] <L> <pid> <thread> <time>
//    [<prefix>] <text>", when one is set and level >= silence_log_handler_level;
//  - to "debug.log" in the debug directory as "<L> <time> [<prefix>] <text>", when saving
//    is on and the line reached the file threshold or the callback's.
// Thread-safe. Lines from different threads never interleave in any output. The host
// callback runs on the logging thread, one call at a time, never under the console/file
// lock, so console and file output never wait for the host; a line logged from inside the
// callback on the same thread reaches the console and the file but not the callback again.
class Log {
 public:
  static Log& instance();
  // While one lives on a thread, that thread's info and warning lines are written as debug
  // lines: for work that repeats what was just logged (a configuration read a second time).
  class RepeatScope {
   public:
    RepeatScope();
    ~RepeatScope();
    RepeatScope(const RepeatScope&) = delete;
    RepeatScope& operator=(const RepeatScope&) = delete;

   private:
    bool outer_;
  };

  static void v(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void d(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void i(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void w(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  static void e(const char* tag, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // True when a line at `level` reaches an output now: lets a caller on a hot path skip
  // building arguments (texts) of a line that would be dropped.
  static bool Enabled(LogLevel level);

  // Writes one line; a null `fmt` or a level outside 0..4 writes nothing. `tag` may be null.
  void p(LogLevel level, const char* tag, int line, const char* fmt, va_list args);

  // The console's one line shape, for the layers that print through a console of their own
  // (the API layer): "<L> <pid> <thread> <time> [Lumora::<tag>:<line>] <text>", the text on
  // one line. Empty for a level outside 0..4.
  static std::string ConsoleLine(LogLevel level, const char* tag, int line, const std::string& text);
  // True when a line at `level` reaches the console (the console threshold).
  static bool ConsoleEnabled(LogLevel level);

  // `method` (a ConvEventTrackCallback) becomes the host callback unless it is null, which
  // keeps the previous one; `level` is the callback threshold; `user_handler` is passed
  // back on every call.
  static void InitEventTrackLog(void* method, LogLevel level, void* user_handler);
  // Replaces the host handler, its threshold and user data at once. When it returns, no call
  // to the previous handler is running or will start. Not to be called from inside a handler.
  static void SetEventTrackLog(ConvEventTrackCallback method, LogLevel level, void* user_handler);
  // Console threshold.
  static void SetLogLevel(LogLevel level);
  // File threshold: a line at or above it, or one that reaches the host callback, goes to
  // the file while saving is on, so the console may be set to show less than the file gets.
  // A value outside 0..5 (-1 at load) makes the file follow the console threshold.
  static void SetFileLogLevel(int level);
  // Starts file output to "<dir>/<name>" (appending). Returns -1 for a null `dir` or
  // `name`, `count` < 1 or `size_mb` < 1 (nothing changes), -2 when the file cannot be
  // opened, 0 on success or when file output is already on (the open file is kept).
  static int InitLogSave(const char* dir, const char* name, int count, int size_mb);
  // When file output is on: moves a file of at least max_file_size MiB to "<file>.1"
  // (replacing an older backup) and reopens the file; a failed reopen turns file output
  // off and logs "cannot open debug log %s.". Returns 0.
  static int UpdateLogFile();
  // Closes the debug file and turns file output off (test and shutdown use).
  static void StopLogSave();
  // The current log file name (file_tag), read under the output lock.
  static std::string FileTag();
  // Appends to `pieces` the text cut into pieces of at most max_bytes bytes on UTF-8
  // boundaries (a character longer than max_bytes is a piece of its own); an invalid or
  // truncated sequence ends the cutting and the rest is dropped. A null text adds nothing.
  // Returns the number of pieces in `pieces`.
  static int truncateUTF8(const char* text, int max_bytes, std::vector<std::string>& pieces);

  // Console threshold, info at load: debug lines reach the console only once a host asks
  // for them (the connect configuration's log_level).
  static std::atomic<int> silence_log_level;
  static std::atomic<int> silence_log_file_level;     // file threshold, -1 (the console's) at load
  static std::atomic<int> silence_log_handler_level;  // callback threshold, 2 at load
  static std::atomic<ConvEventTrackCallback> log_method;
  static std::atomic<void*> user_handler;
  // Head of every callback line; set it, if at all, before any line is logged.
  static std::string tag_id;
  static std::atomic<bool> debug_to_file;
  static std::ofstream debug_stream;    // guarded by instance().mutex_
  static std::string file_tag;          // guarded by instance().mutex_
  static std::string debug_dir_path;    // guarded by instance().mutex_
  static std::string debug_file_name;   // guarded by instance().mutex_
  static int max_file_count;            // stored only; one backup is kept. mutex_
  static int max_file_size;             // MiB; guarded by instance().mutex_

 private:
  Log() = default;
  std::mutex mutex_;           // serialises console and file output
  std::mutex callback_mutex_;  // keeps host callback calls one at a time
};

// Stream-style front end for the speech components: collects text with << and writes it
// through Log under kFileTag when destroyed. `type` "Error" logs at error level, "Warning"
// and "Information" (and any other word) at info, "Verbose" at verbose; "Error" and
// "Warning" texts start with "<function> <file> <line> ".
class LogMessage {
 public:
  LogMessage(const char* type, const char* function, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return stream_; }
  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  std::ostringstream stream_;
  std::string type_;
  int line_;
};

}  // namespace logsdk
}  // namespace convsdk

#endif  // CONVSDK_UTILS_LOG_H_
