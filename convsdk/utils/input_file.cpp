/*
 * Guards the reading of files by admitting regular files up to a size limit. OpenChecked does the
 * opening and testing; the C++ readers and the C entry points for layer models build on it. The
 * outcome is three-way: a file that cannot be opened is reported apart from one that was opened
 * and refused. Refusals also leave a text in a per-thread slot, which TakeInputRefusal must
 * collect on the same thread that made the call.
 */
#include "convsdk/utils/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "InputFile";

// Holds one text per thread: a newer refusal overwrites one that was not collected.
thread_local std::string tls_refusal;

// Closes on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns kRefused so that a failing check can log, record and leave in a single return statement.
InputFileCheck Refuse(const std::string& path, const char* kind, const std::string& cause,
                      std::string* why) {
  const std::string text =
      std::string(kind != nullptr ? kind : "file") + " " + path + " refused: " + cause;
  logsdk::Log::e(kTag, __LINE__, "%s", text.c_str());
  NoteInputRefusal(text);
  if (why) *why = text;
  return InputFileCheck::kRefused;
}

}  // namespace

// Opens without blocking (a FIFO without a writer, a terminal) and checks type and size.
static InputFileCheck OpenChecked(const std::string& path, uint64_t max_bytes, const char* kind,
                           std::string* why, int* fd_out, uint64_t* size_out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A failed open is neither logged nor put in the refusal slot; the reason reaches the caller
    // through `why` alone.
    if (why) *why = std::string(kind != nullptr ? kind : "file") + " " + path + " cannot be opened: " +
                    std::strerror(errno);
    return InputFileCheck::kUnopenable;
  }
  // Closes this descriptor on success too, which is why the caller is handed a duplicate.
  Fd guard(fd);
  struct stat st;
  // Examines the open descriptor instead of the path, so type and size belong to the very file
  // that is read later, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Refuse(path, kind, std::strerror(errno), why);
  if (!S_ISREG(st.st_mode)) {
    const char* type = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    return Refuse(path, kind, std::string("not a regular file (") + type + ")", why);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The limit itself is allowed: with max_bytes 10, a 10-byte file passes and an 11-byte file is
  // refused.
  if (size > max_bytes) {
    return Refuse(path, kind,
                  std::to_string(size) + " bytes, more than the limit of " +
                      std::to_string(max_bytes),
                  why);
  }
  if (size_out) *size_out = size;
  if (fd_out) {
    // Reads of a regular file never block; the descriptor goes back to blocking mode so the
    // reader sees ordinary short-read semantics.
    const int flags = ::fcntl(fd, F_GETFL);
    // Status flags belong to the open file description, which duplicates share, so clearing the
    // flag here also covers the descriptor the caller gets.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *fd_out = ::dup(fd);
  }
  return InputFileCheck::kOk;
}

InputFileCheck CheckInputFile(const std::string& path, uint64_t max_bytes, const char* kind,
                              std::string* why) {
  return OpenChecked(path, max_bytes, kind, why, nullptr, nullptr);
}

bool ReadInputFile(const std::string& path, uint64_t max_bytes, const char* kind,
                   std::string* out, std::string* why) {
  int fd = -1;
  uint64_t size = 0;
  if (OpenChecked(path, max_bytes, kind, why, &fd, &size) != InputFileCheck::kOk) return false;
  // OpenChecked can return kOk with a descriptor of -1 when the duplication fails.
  if (fd < 0) {
    if (why) *why = std::string(kind) + " " + path + " cannot be opened";
    return false;
  }
  Fd guard(fd);
  std::string data;
  data.resize(static_cast<size_t>(size));
  size_t got = 0;
  // The file may still grow or shrink while it is read: never more than its checked size.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, &data[got], data.size() - got);
    // A signal arriving before any data was read is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero filling when the file shrank: 100 bytes checked but 60 read leaves a string
  // of 60.
  data.resize(got);
  *out = std::move(data);
  return true;
}

bool OpenInputStream(const std::string& path, uint64_t max_bytes, const char* kind,
                     std::ifstream* stream, std::ios::openmode mode, bool* refused) {
  if (stream->is_open()) stream->close();
  // Error and end-of-file bits from an earlier use would otherwise make a freshly opened stream
  // test as failed.
  stream->clear();
  const bool refuse = CheckInputFile(path, max_bytes, kind) == InputFileCheck::kRefused;
  if (refused) *refused = refuse;
  // An unopenable file still gets here; the stream's own open then fails, and `refused` stays
  // false.
  if (!refuse) stream->open(path.c_str(), mode);
  if (stream->is_open()) return true;
  // After a refusal open was never called, so the bit is set by hand and callers can test the
  // stream alone.
  stream->setstate(std::ios::failbit);
  return false;
}

void NoteInputRefusal(const std::string& text) { tls_refusal = text; }

std::string TakeInputRefusal() {
  std::string text;
  // Swapping with an empty string also clears the slot, so a second call returns "" until another
  // refusal is noted.
  text.swap(tls_refusal);
  return text;
}

}  // namespace convsdk

// Returns 0 for a refused file only; a null or unopenable path gives 1, so 1 does not promise that
// the file exists.
extern "C" int InputFile_CheckLayerModel(const char* path) {
  if (path == nullptr) return 1;
  return convsdk::CheckInputFile(path, convsdk::limits::kMaxLayerModelBytes, "model file") ==
                 convsdk::InputFileCheck::kRefused
             ? 0
             : 1;
}

// The caller owns the returned stream and closes it with fclose, which also closes the descriptor.
// `size` is written on success only.
extern "C" FILE* InputFile_OpenLayerModel(const char* path, long* size) {
  if (path == nullptr || size == nullptr) return nullptr;
  int fd = -1;
  uint64_t checked = 0;
  if (convsdk::OpenChecked(path, convsdk::limits::kMaxLayerModelBytes, "model file", nullptr, &fd,
                           &checked) != convsdk::InputFileCheck::kOk ||
      fd < 0) {
    return nullptr;
  }
  FILE* f = fdopen(fd, "rb");
  // When fdopen fails it has not taken over the descriptor, so it must be closed here.
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  *size = static_cast<long>(checked);
  return f;
}

// Lets C code that found bad content in a file record it in the same per-thread slot as the type
// and size refusals. Nothing is logged here.
extern "C" void InputFile_NoteDamaged(const char* path, const char* kind) {
  if (path == nullptr) return;
  convsdk::NoteInputRefusal(std::string(kind != nullptr ? kind : "file") + " " + path +
                            " refused: damaged or not in its format");
}
