/*
 * Formats API-layer log records, keeps a bounded history and passes records on to handlers and the
 * console. The level-named methods funnel into OLLogger::log, which stores the entry and copies
 * the handler list under one mutex, then releases it before queueing handlers and printing.
 * OLConsolePrint also works on its own and then stores nothing.
 */
#include "Source/Base/OLLogger.h"

#include "Source/Base/ORBDatePattern.h"
#include "convsdk/utils/log.h"
#include "platform/Console.h"
#include "platform/GlobalQueue.h"

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
  }
  // Reached only by a value outside the four enumerators.
  return "DEBUG";
}

std::optional<LogLevel> LogLevelFromName(const std::string& name) {
  // Searching through LogLevelName keeps both directions in step; a new level has to be added to
  // this list as well.
  for (LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}) {
    if (name == LogLevelName(level)) return level;
  }
  return std::nullopt;
}

LogEntry::LogEntry(platform::WallTimePoint timestamp, LogLevel level, std::string message, std::string file,
                   std::string function, std::int64_t line)
    : timestamp(timestamp),
      level(level),
      message(std::move(message)),
      file(std::move(file)),
      function(std::move(function)),
      line(line) {}

std::string LogEntry::description() const {
  // Rounds down even before the epoch: -0.5 ms becomes -1, not 0.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();
  std::string out = "[";
  out += orb_date::Render("yyyy-MM-dd HH:mm:ss.SSS", ms);
  out += "] [";
  out += LogLevelName(level);
  out += "] [";
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ' ';
  out += function;
  out += "] ";
  out += message;
  return out;
}

void OLConsolePrint(LogLevel level, const char* tag, std::int64_t line, const std::string& message) {
  using convsdk::logsdk::Log;
  // Indexed by the numeric value of LogLevel (warning is 2), so the order must match that enum.
  static constexpr convsdk::logsdk::LogLevel kLevels[] = {
      convsdk::logsdk::LogLevelDebug, convsdk::logsdk::LogLevelInfo,
      convsdk::logsdk::LogLevelWarning, convsdk::logsdk::LogLevelError};
  const convsdk::logsdk::LogLevel at = kLevels[static_cast<int>(level)];
  if (!Log::ConsoleEnabled(at) && !platform::ConsoleHasSink()) return;
  platform::ConsoleWriteLine(Log::ConsoleLine(at, tag, static_cast<int>(line), message));
}

OLLogger& OLLogger::shared() {
  // Never destroyed: objects dying during exit may still log.
  static auto* logger = new OLLogger;
  return *logger;
}

void OLLogger::log(LogLevel level, const std::string& message, const std::string& file, const std::string& function,
                   std::int64_t line) {
  LogEntry entry(platform::WallNow(), level, message, file, function, line);
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // LogEntry has const members and cannot be assigned; adding at the back and removing at the
    // front of a deque needs no assignment.
    logs_.push_back(entry);
    // Bounded history: the oldest entries go first.
    while (logs_.size() > kMaxEntries) logs_.pop_front();
    // Copied under the same lock as the append, so a handler registered later does not receive
    // this entry.
    handlers = logHandlers_;
  }
  notifyHandlers(entry, handlers);
  OLConsolePrint(level, OLFileName(file.c_str()), line, message);
}

void OLLogger::notifyHandlers(const LogEntry& entry, const std::vector<std::shared_ptr<LogHandler>>& handlers) {
  for (const auto& handler : handlers) {
    // The task can run after log() has returned, so it holds its own copy of the entry and a share
    // of the handler.
    platform::GlobalAsync([handler, entry] { (*handler)(entry); });
  }
}

void OLLogger::debug(const std::string& message, const std::string& file, const std::string& function,
                     std::int64_t line) {
  log(LogLevel::debug, message, file, function, line);
}

void OLLogger::info(const std::string& message, const std::string& file, const std::string& function,
                    std::int64_t line) {
  log(LogLevel::info, message, file, function, line);
}

void OLLogger::warning(const std::string& message, const std::string& file, const std::string& function,
                       std::int64_t line) {
  log(LogLevel::warning, message, file, function, line);
}

void OLLogger::error(const std::string& message, const std::string& file, const std::string& function,
                     std::int64_t line) {
  log(LogLevel::error, message, file, function, line);
}

void OLLogger::addLogHandler(LogHandler handler) {
  // Calling an empty std::function would throw later on the global queue, so it is refused here.
  if (!handler) return;
  std::lock_guard<std::mutex> lock(mutex_);
  logHandlers_.push_back(std::make_shared<LogHandler>(std::move(handler)));
}

std::vector<LogEntry> OLLogger::getAllLogs() const {
  // Held for the whole copy, so concurrent log calls wait meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<LogEntry>(logs_.begin(), logs_.end());
}
