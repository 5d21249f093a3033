#include "convsdk/utils/log.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace convsdk {
namespace logsdk {

const char* const PosixLogLevels[5] = {"V", "D", "I", "W", "E"};
const char* const kFileTag = "Quor::LogMessage";

std::atomic<int> Log::silence_log_level{0};
std::atomic<int> Log::silence_log_handler_level{2};
std::atomic<ConvEventTrackCallback> Log::log_method{nullptr};
std::atomic<void*> Log::user_handler{nullptr};
std::string Log::tag_id;
std::atomic<bool> Log::debug_to_file{false};
std::ofstream Log::debug_stream;
std::string Log::file_tag = "debug.log";
std::string Log::debug_dir_path;
std::string Log::debug_file_name;
int Log::max_file_count = 10;
int Log::max_file_size = 50;

namespace {

thread_local bool in_log_callback = false;

std::string LocalTimeText() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm_now;
  localtime_r(&tv.tv_sec, &tm_now);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%02d:%02d:%02d.%06ld", tm_now.tm_year + 1900,
           tm_now.tm_mon + 1, tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec,
           static_cast<long>(tv.tv_usec));
  return buf;
}

}  // namespace

Log& Log::instance() {
  static Log log;
  return log;
}

#define LOG_LEVEL_FORWARD(name, level)                     \
  void Log::name(const char* tag, int line, const char* fmt, ...) { \
    va_list args;                                          \
    va_start(args, fmt);                                   \
    instance().p(level, tag, line, fmt, args);             \
    va_end(args);                                          \
  }
LOG_LEVEL_FORWARD(v, LogLevelVerbose)
LOG_LEVEL_FORWARD(d, LogLevelDebug)
LOG_LEVEL_FORWARD(i, LogLevelInfo)
LOG_LEVEL_FORWARD(w, LogLevelWarning)
LOG_LEVEL_FORWARD(e, LogLevelError)
#undef LOG_LEVEL_FORWARD

void Log::p(LogLevel level, const char* tag, int line, const char* fmt, va_list args) {
  if (fmt == nullptr || level < LogLevelVerbose || level > LogLevelError) return;
  ConvEventTrackCallback method = log_method.load();
  const int console_level = silence_log_level.load();
  const int handler_level = silence_log_handler_level.load();
  if (level < console_level && (method == nullptr || level < handler_level)) return;

  std::string prefix = "Lumora::";
  if (tag != nullptr) {
    prefix += tag;
    prefix += ":";
    prefix += std::to_string(line);
  }

  va_list measure;
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (len < 0) return;
  std::string text(static_cast<size_t>(len) + 1, '\0');
  vsnprintf(&text[0], text.size(), fmt, args);
  text.resize(static_cast<size_t>(len));

  const std::string now = LocalTimeText();
  const char* letter = PosixLogLevels[level];
  const unsigned pid = static_cast<unsigned>(getpid());
  const unsigned tid = static_cast<unsigned>(reinterpret_cast<uintptr_t>(
      reinterpret_cast<void*>(pthread_self())));

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (level >= console_level) {
      std::vector<std::string> pieces;
      truncateUTF8(text.c_str(), 1000, pieces);
      for (const auto& piece : pieces) {
        printf("%s %u %u %s [%s] %s\n", letter, pid, tid, now.c_str(), prefix.c_str(),
               piece.c_str());
      }
      fflush(stdout);
    }
    if (debug_to_file.load() && debug_stream.is_open()) {
      debug_stream << letter << " " << now << " [" << prefix << "] " << text << "\n";
      debug_stream.flush();
    }
  }

  if (method != nullptr && level >= handler_level && !in_log_callback) {
    std::string cb_line = "[" + tag_id + "] " + letter + " " + std::to_string(pid) + " " +
                          std::to_string(tid) + " " + now + " [" + prefix + "] " + text;
    std::lock_guard<std::mutex> lock(callback_mutex_);
    in_log_callback = true;
    method(static_cast<ConvLogLevel>(level), cb_line.c_str(), user_handler.load());
    in_log_callback = false;
  }
}

void Log::InitEventTrackLog(void* method, LogLevel level, void* user_handler_in) {
  if (method != nullptr) log_method.store(reinterpret_cast<ConvEventTrackCallback>(method));
  silence_log_handler_level.store(level);
  user_handler.store(user_handler_in);
  if (user_handler_in != nullptr) d("Log", __LINE__, "InitEventTrackLog attach to %p", user_handler_in);
}

void Log::SetLogLevel(LogLevel level) { silence_log_level.store(level); }

int Log::InitLogSave(const char* dir, const char* name, int count, int size_mb) {
  if (dir == nullptr || name == nullptr || count < 1 || size_mb < 1) return -1;
  Log& log = instance();
  std::lock_guard<std::mutex> lock(log.mutex_);
  debug_dir_path = dir;
  file_tag = name;
  max_file_count = count;
  max_file_size = size_mb;
  if (debug_to_file.load()) return 0;
  debug_file_name = debug_dir_path + "/" + file_tag;
  debug_stream.open(debug_file_name, std::ios::out | std::ios::app);
  if (!debug_stream.is_open()) return -2;
  debug_to_file.store(true);
  return 0;
}

int Log::UpdateLogFile() {
  std::string failed;
  {
    Log& log = instance();
    std::lock_guard<std::mutex> lock(log.mutex_);
    if (!debug_to_file.load()) return 0;
    debug_stream.close();
    std::ifstream in(debug_file_name, std::ios::in | std::ios::ate | std::ios::binary);
    if (in.is_open()) {
      long long size = static_cast<long long>(in.tellg());
      in.close();
      if (size >= static_cast<long long>(max_file_size) * 1048576LL) {
        std::string backup = debug_file_name + ".1";
        rename(debug_file_name.c_str(), backup.c_str());
      }
    }
    debug_stream.open(debug_file_name, std::ios::out | std::ios::app);
    if (!debug_stream.is_open()) {
      debug_to_file.store(false);
      failed = debug_file_name;
    }
  }
  if (!failed.empty()) e("Log", __LINE__, "cannot open debug log %s.", failed.c_str());
  return 0;
}

int Log::truncateUTF8(const char* text, int max_bytes, std::vector<std::string>& pieces) {
  if (text == nullptr) return 0;
  const size_t total = strlen(text);
  if (total <= static_cast<size_t>(max_bytes)) {
    pieces.emplace_back(text, total);
    return static_cast<int>(pieces.size());
  }
  std::string current;
  size_t pos = 0;
  while (pos < total) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    size_t n;
    if (b < 0x80) n = 1;
    else if ((b & 0xE0) == 0xC0) n = 2;
    else if ((b & 0xF0) == 0xE0) n = 3;
    else if ((b & 0xF8) == 0xF0) n = 4;
    else break;
    // A sequence cut short by the end of the text counts as an invalid first byte.
    if (pos + n > total) break;
    if (current.size() + n > static_cast<size_t>(max_bytes)) {
      pieces.push_back(current);
      current.clear();
    }
    current.append(text + pos, n);
    pos += n;
  }
  if (!current.empty()) pieces.push_back(current);
  return static_cast<int>(pieces.size());
}

LogMessage::LogMessage(const char* type, const char* function, const char* file, int line)
    : type_(type ? type : "") {
  if (type_ == "Error" || type_ == "Warning") {
    stream_ << (function ? function : "") << " " << (file ? file : "") << " " << line << " ";
  }
}

LogMessage::~LogMessage() {
  LogLevel level = LogLevelInfo;
  if (type_ == "Error") level = LogLevelError;
  else if (type_ == "Verbose") level = LogLevelVerbose;
  const std::string text = stream_.str();
  switch (level) {
    case LogLevelError: Log::e(kFileTag, 0, "%s", text.c_str()); break;
    case LogLevelVerbose: Log::v(kFileTag, 0, "%s", text.c_str()); break;
    default: Log::i(kFileTag, 0, "%s", text.c_str()); break;
  }
}

}  // namespace logsdk
}  // namespace convsdk
