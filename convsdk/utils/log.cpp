/*
 * Formats log lines and sends them to standard error, an optional file and an optional host
 * callback, each with its own level threshold. The level functions go through Log::p, which
 * filters first, formats once, writes console and file under mutex_, and then calls the host under
 * callback_mutex_. InitLogSave, UpdateLogFile and StopLogSave change the file under mutex_, and
 * SetEventTrackLog swaps the callback under callback_mutex_. LogMessage collects a streamed text
 * and logs it when destroyed.
 */
#include "convsdk/utils/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "convsdk/utils/time_utils.h"

namespace convsdk {
namespace logsdk {

// Indexed by the level, so a level must be checked against Verbose..Error before it is used here.
const char* const PosixLogLevels[5] = {"V", "D", "I", "W", "E"};
const char* const kFileTag = "Quor::LogMessage";

std::atomic<int> Log::silence_log_level{LogLevelInfo};
// -1 is no level, which makes FileThreshold() follow the console's threshold.
std::atomic<int> Log::silence_log_file_level{-1};
std::atomic<int> Log::silence_log_handler_level{LogLevelInfo};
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

constexpr const char* kLogTag = "Log";
// Longer console texts are split into several lines, each with the full head; the file and the
// callback get the text whole.
constexpr int kConsolePieceBytes = 1000;

// Set while this thread runs the host callback, so that a line the callback logs does not
// call it again.
thread_local bool in_log_callback = false;

// Resets the flag on leaving the scope, however that happens. The destructor can store plain false
// because p() returns before making a second guard on the same thread.
class CallbackGuard {
 public:
  CallbackGuard() { in_log_callback = true; }
  ~CallbackGuard() { in_log_callback = false; }
};

// Byte length of a UTF-8 character from its first byte; 0 for an invalid first byte.
size_t Utf8Length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// The thread handle shown as an unsigned 32-bit number, as every console line has it.
unsigned ThreadNumber() { return static_cast<uint32_t>(pthread_self()); }

std::string Prefix(const char* tag, int line) {
  std::string prefix = "Lumora::";
  if (tag != nullptr) {
    prefix += tag;
    prefix += ":";
    prefix += std::to_string(line);
  }
  return prefix;
}

// A text as one console line: line breaks inside become spaces, those at its end go. The
// callback and the file keep the text as it is.
std::string OneConsoleLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string line = text.substr(0, end);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

int FileThreshold() {
  const int file = Log::silence_log_file_level.load();
  return file >= LogLevelVerbose && file <= LogLevelNone ? file : Log::silence_log_level.load();
}

}  // namespace

Log& Log::instance() {
  static Log log;
  return log;
}

namespace {
// Kept per thread, so a RepeatScope quiets the thread that made it and no other.
thread_local bool t_repeating = false;

// Inside a RepeatScope, info and warning lines drop to debug; errors keep their level, so failures
// still show.
LogLevel Demoted(LogLevel level) {
  return t_repeating && (level == LogLevelInfo || level == LogLevelWarning) ? LogLevelDebug
                                                                             : level;
}
}  // namespace

// The former state is saved and put back, so the end of an inner scope does not end an outer one.
Log::RepeatScope::RepeatScope() : outer_(t_repeating) { t_repeating = true; }
Log::RepeatScope::~RepeatScope() { t_repeating = outer_; }

#define LOG_LEVEL_FORWARD(name, level)                              \
  void Log::name(const char* tag, int line, const char* fmt, ...) { \
    va_list args;                                                   \
    va_start(args, fmt);                                            \
    instance().p(Demoted(level), tag, line, fmt, args);             \
    va_end(args);                                                   \
  }
LOG_LEVEL_FORWARD(v, LogLevelVerbose)
LOG_LEVEL_FORWARD(d, LogLevelDebug)
LOG_LEVEL_FORWARD(i, LogLevelInfo)
LOG_LEVEL_FORWARD(w, LogLevelWarning)
LOG_LEVEL_FORWARD(e, LogLevelError)
#undef LOG_LEVEL_FORWARD

bool Log::Enabled(LogLevel level) {
  // The same conditions as the filter in p(); the two must be changed together, or callers would
  // skip lines that p() would have written.
  if (level < LogLevelVerbose || level > LogLevelError) return false;
  const ConvEventTrackCallback method = log_method.load();
  return level >= silence_log_level.load() ||
         (debug_to_file.load() && level >= FileThreshold()) ||
         (method != nullptr && level >= silence_log_handler_level.load());
}

void Log::p(LogLevel level, const char* tag, int line, const char* fmt, va_list args) {
  if (fmt == nullptr || level < LogLevelVerbose || level > LogLevelError) return;
  // Filter before any formatting: a line below both thresholds costs two comparisons.
  const ConvEventTrackCallback method = log_method.load();
  const int console_level = silence_log_level.load();
  const int handler_level = silence_log_handler_level.load();
  const bool to_handler = method != nullptr && level >= handler_level;
  // A line the callback receives goes to the file as well, even below the file's threshold: with
  // the file at error and the handler at info, an info line reaches both.
  const bool to_file = debug_to_file.load() && (level >= FileThreshold() || to_handler);
  if (level < console_level && !to_file && !to_handler) return;

  const std::string prefix = Prefix(tag, line);

  va_list measure;
  // Formatting reads the arguments twice, and a va_list cannot be reused after vsnprintf has
  // consumed it, so the measuring pass works on a copy.
  va_copy(measure, args);
  const int len = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (len < 0) return;
  // One byte more for the NUL that vsnprintf writes; the resize below drops it again.
  std::string text(static_cast<size_t>(len) + 1, '\0');
  vsnprintf(&text[0], text.size(), fmt, args);
  text.resize(static_cast<size_t>(len));

  const std::string now = TimeUtils::GetTime();
  const char* letter = PosixLogLevels[level];
  const unsigned pid = static_cast<unsigned>(getpid());
  const unsigned tid = ThreadNumber();

  {
    // Keeps the pieces of one message together and the file stream from being swapped while it is
    // written. It is released before the callback runs, so a slow handler does not hold up other
    // threads' console output.
    std::lock_guard<std::mutex> lock(mutex_);
    if (level >= console_level) {
      std::vector<std::string> pieces;
      truncateUTF8(OneConsoleLine(text).c_str(), kConsolePieceBytes, pieces);
      // A library's console is standard error: standard output belongs to the host.
      for (const auto& piece : pieces) {
        fprintf(stderr, "%s %u %u %s [%s] %s\n", letter, pid, tid, now.c_str(), prefix.c_str(),
                piece.c_str());
      }
      fflush(stderr);
    }
    // `to_file` was worked out before the lock was taken; the stream may have been closed since.
    if (to_file && debug_stream.is_open()) {
      debug_stream << letter << " " << now << " [" << prefix << "] " << text << "\n";
      debug_stream.flush();
    }
  }

  // The in_log_callback test must precede the lock below: a handler that logs would otherwise wait
  // for the callback_mutex_ its own thread holds.
  if (method == nullptr || level < handler_level || in_log_callback) return;
  // The whole line, however long: nothing is cut from what the host receives.
  std::string cb_line;
  cb_line.reserve(text.size() + prefix.size() + tag_id.size() + 96);
  cb_line.append("[").append(tag_id).append("] ").append(letter).append(" ");
  cb_line.append(std::to_string(pid)).append(" ").append(std::to_string(tid)).append(" ");
  cb_line.append(now).append(" [").append(prefix).append("] ").append(text);
  std::lock_guard<std::mutex> lock(callback_mutex_);
  // Taken again under the lock: a handler replaced meanwhile is never called once its
  // replacement has returned.
  const ConvEventTrackCallback current = log_method.load();
  if (current == nullptr) return;
  CallbackGuard guard;
  current(static_cast<ConvLogLevel>(level), cb_line.c_str(), user_handler.load());
}

std::string Log::ConsoleLine(LogLevel level, const char* tag, int line, const std::string& text) {
  if (level < LogLevelVerbose || level > LogLevelError) return std::string();
  char head[64];
  // At most 1 + 10 + 10 characters and three blanks, 24 in all, so the 64-byte buffer does not cut
  // the head.
  std::snprintf(head, sizeof(head), "%s %u %u ", PosixLogLevels[level],
                static_cast<unsigned>(getpid()), ThreadNumber());
  return head + TimeUtils::GetTime() + " [" + Prefix(tag, line) + "] " + OneConsoleLine(text);
}

bool Log::ConsoleEnabled(LogLevel level) { return level >= silence_log_level.load(); }

// Waits for a handler call in progress. Once this returns, the former handler is no longer called,
// so what it used can be released. Handlers run with this lock held, so one must not call this
// function itself.
void Log::SetEventTrackLog(ConvEventTrackCallback method, LogLevel level, void* user_handler_in) {
  Log& log = instance();
  std::lock_guard<std::mutex> lock(log.callback_mutex_);
  log_method.store(method);
  silence_log_handler_level.store(level);
  user_handler.store(user_handler_in);
}

// A null `method` keeps the present handler and changes its level and user pointer.
void Log::InitEventTrackLog(void* method, LogLevel level, void* user_handler_in) {
  SetEventTrackLog(method != nullptr ? reinterpret_cast<ConvEventTrackCallback>(method)
                                     : log_method.load(),
                   level, user_handler_in);
  if (user_handler_in != nullptr) {
    // Logged after SetEventTrackLog has released callback_mutex_, which this line may need to
    // reach the handler.
    d(kLogTag, __LINE__, "InitEventTrackLog attach to %p", user_handler_in);
  }
}

void Log::SetLogLevel(LogLevel level) { silence_log_level.store(level); }
void Log::SetFileLogLevel(int level) { silence_log_file_level.store(level); }

// Returns 0 when the file is open, -1 for bad arguments and -2 when the file cannot be opened.
int Log::InitLogSave(const char* dir, const char* name, int count, int size_mb) {
  if (dir == nullptr || name == nullptr || count < 1 || size_mb < 1) return -1;
  Log& log = instance();
  std::lock_guard<std::mutex> lock(log.mutex_);
  debug_dir_path = dir;
  file_tag = name;
  max_file_count = count;
  max_file_size = size_mb;
  // A log already open goes on in its present file; the new size limit takes effect at the next
  // UpdateLogFile().
  if (debug_to_file.load() && debug_stream.is_open()) return 0;
  debug_file_name = debug_dir_path + "/" + file_tag;
  debug_stream.open(debug_file_name, std::ios::out | std::ios::app);
  if (!debug_stream.is_open()) return -2;
  debug_to_file.store(true);
  return 0;
}

// Moves a full log aside and reopens it. p() does not look at the size, so the file can pass its
// limit between calls.
int Log::UpdateLogFile() {
  std::string failed;
  {
    Log& log = instance();
    std::lock_guard<std::mutex> lock(log.mutex_);
    if (!debug_to_file.load()) return 0;
    // Closed before the rename, since an open stream would follow the renamed file and go on
    // writing into the backup.
    debug_stream.close();
    std::ifstream in(debug_file_name, std::ios::in | std::ios::ate | std::ios::binary);
    if (in.is_open()) {
      // Opened at its end, so the position is the file's size.
      const long long size = static_cast<long long>(in.tellg());
      in.close();
      // Counted in MiB: 50 means 52,428,800 bytes. The product is made in long long because 2048
      // MiB would already overflow an int.
      if (size >= static_cast<long long>(max_file_size) * 1048576LL) {
        const std::string backup = debug_file_name + ".1";
        // On POSIX the rename replaces an earlier ".1" file, whose lines are then gone.
        rename(debug_file_name.c_str(), backup.c_str());
      }
    }
    debug_stream.open(debug_file_name, std::ios::out | std::ios::app);
    if (!debug_stream.is_open()) {
      // Turns file output off, so later lines do not count the file as a destination.
      debug_to_file.store(false);
      failed = debug_file_name;
    }
  }
  // Logged after the lock is released: the output lock is not recursive.
  if (!failed.empty()) e(kLogTag, __LINE__, "cannot open debug log %s.", failed.c_str());
  return 0;
}

void Log::StopLogSave() {
  Log& log = instance();
  std::lock_guard<std::mutex> lock(log.mutex_);
  debug_to_file.store(false);
  if (debug_stream.is_open()) debug_stream.close();
  debug_stream.clear();
}

std::string Log::FileTag() {
  Log& log = instance();
  std::lock_guard<std::mutex> lock(log.mutex_);
  // Copied under the lock, because InitLogSave() may assign the text from another thread.
  return file_tag;
}

// Appends to `pieces` and returns its whole size, earlier entries included. Characters of 1, 2, 3
// and 1 bytes with a limit of 4 give pieces of 3 and 4 bytes: the third character would make 6, so
// it starts a new piece.
int Log::truncateUTF8(const char* text, int max_bytes, std::vector<std::string>& pieces) {
  if (text == nullptr) return static_cast<int>(pieces.size());
  const size_t limit = max_bytes < 0 ? 0 : static_cast<size_t>(max_bytes);
  const size_t total = strlen(text);
  // A text that fits is passed on without looking at its bytes. An empty one gives one empty
  // piece, so an empty message still prints its line.
  if (total <= limit) {
    pieces.emplace_back(text, total);
    return static_cast<int>(pieces.size());
  }
  size_t start = 0;  // first byte of the current piece
  size_t pos = 0;
  while (pos < total) {
    const size_t n = Utf8Length(static_cast<unsigned char>(text[pos]));
    // An invalid first byte, or a sequence cut short by the end of the text, ends the walk.
    if (n == 0 || n > total - pos) break;
    // A character longer than the limit still makes a piece of its own.
    if (pos > start && pos + n - start > limit) {
      pieces.emplace_back(text + start, pos - start);
      start = pos;
    }
    pos += n;
  }
  if (pos > start) pieces.emplace_back(text + start, pos - start);
  return static_cast<int>(pieces.size());
}

LogMessage::LogMessage(const char* type, const char* function, const char* file, int line)
    : type_(type != nullptr ? type : ""), line_(line) {
  // The log tag is the same for all LogMessage lines, so errors and warnings carry their function
  // and file in the text.
  if (type_ == "Error" || type_ == "Warning") {
    stream_ << (function != nullptr ? function : "") << " " << (file != nullptr ? file : "")
            << " " << line << " ";
  }
}

LogMessage::~LogMessage() {
  const std::string text = stream_.str();
  // "Warning" is written at info level, as the speech components have always done.
  if (type_ == "Error") {
    // Passed through "%s" so that percent signs in the text are not read as formats.
    Log::e(kFileTag, line_, "%s", text.c_str());
  } else if (type_ == "Verbose") {
    Log::v(kFileTag, line_, "%s", text.c_str());
  } else {
    Log::i(kFileTag, line_, "%s", text.c_str());
  }
}

}  // namespace logsdk
}  // namespace convsdk
