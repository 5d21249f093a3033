#ifndef SOURCE_BASE_OLLOGGER_H_
#define SOURCE_BASE_OLLOGGER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"

// Severity of an API-layer log entry; its name is the upper-case text.
enum class LogLevel { debug, info, warning, error };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* LogLevelName(LogLevel level);
// The level whose name is exactly `name` (case-sensitive); nullopt for any other text.
std::optional<LogLevel> LogLevelFromName(const std::string& name);

// One API-layer log record. Immutable value.
struct LogEntry {
  LogEntry(platform::WallTimePoint timestamp, LogLevel level, std::string message, std::string file,
           std::string function, std::int64_t line);

  // "[yyyy-MM-dd HH:mm:ss.SSS] [LEVEL] [<file>:<line> <function>] <message>", the time in the
  // current time zone; no newline.
  std::string description() const;

  const platform::WallTimePoint timestamp;  // wall clock at the log call
  const LogLevel level;
  const std::string message;
  const std::string file;      // the caller's source path, whole
  const std::string function;  // the caller's function as passed
  const std::int64_t line;
};

// Prints `message` as one console line of the engine log's shape and threshold (see
// convsdk::logsdk::Log::ConsoleLine), tagged "<tag>:<line>": the whole process has one
// console format. A console sink (platform::SetConsoleSink) gets every level. Thread-safe.
void OLConsolePrint(LogLevel level, const char* tag, std::int64_t line, const std::string& message);

// The last "/"-separated component of a path, at compile time for __FILE__: no build folder
// reaches a log line.
constexpr const char* OLFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

// The API layer's process-wide logger (the public dialog class and the session managers).
// Every call prints one console line (OLConsolePrint: standard error, from the console
// threshold on) at once, on the caller's thread, and keeps the entry; registered handlers get each entry on the global concurrent queue. No level filter.
// Keeps the newest kMaxEntries entries, dropping the oldest. Every operation is thread-safe and
// never blocks on handlers.
class OLLogger {
 public:
  static constexpr std::size_t kMaxEntries = 50000;
  // The label of the logger's (conceptual) queue.
  static constexpr const char* kQueueLabel = "com.sdk.logger.queue";

  using LogHandler = std::function<void(const LogEntry&)>;

  static OLLogger& shared();

  void log(LogLevel level, const std::string& message, const std::string& file, const std::string& function,
           std::int64_t line);
  void debug(const std::string& message, const std::string& file, const std::string& function, std::int64_t line);
  void info(const std::string& message, const std::string& file, const std::string& function, std::int64_t line);
  void warning(const std::string& message, const std::string& file, const std::string& function, std::int64_t line);
  void error(const std::string& message, const std::string& file, const std::string& function, std::int64_t line);

  // Adds a handler for entries logged from now on; never removed. A handler added twice is
  // called twice. Handlers run on the global queue, possibly concurrently and in any order.
  void addLogHandler(LogHandler handler);
  // A copy of the kept entries, oldest first; includes every entry whose log() call returned
  // before this call began.
  std::vector<LogEntry> getAllLogs() const;

 private:
  OLLogger() = default;
  void notifyHandlers(const LogEntry& entry, const std::vector<std::shared_ptr<LogHandler>>& handlers);

  mutable std::mutex mutex_;
  std::deque<LogEntry> logs_;                            // guarded by mutex_
  std::vector<std::shared_ptr<LogHandler>> logHandlers_;  // guarded by mutex_
};

// Logging with the caller's location (the source file's name, without its folders).
#define OLLOG_DEBUG(msg) OLLogger::shared().debug((msg), OLFileName(__FILE__), __func__, __LINE__)
#define OLLOG_INFO(msg) OLLogger::shared().info((msg), OLFileName(__FILE__), __func__, __LINE__)
#define OLLOG_WARNING(msg) OLLogger::shared().warning((msg), OLFileName(__FILE__), __func__, __LINE__)
#define OLLOG_ERROR(msg) OLLogger::shared().error((msg), OLFileName(__FILE__), __func__, __LINE__)
// A console line only (not kept, no handlers), with the caller's location.
#define OLCONSOLE(level, msg) OLConsolePrint(LogLevel::level, OLFileName(__FILE__), __LINE__, (msg))

#endif  // SOURCE_BASE_OLLOGGER_H_
