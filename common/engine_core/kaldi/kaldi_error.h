#ifndef COMMON_ENGINE_CORE_KALDI_KALDI_ERROR_H_
#define COMMON_ENGINE_CORE_KALDI_KALDI_ERROR_H_

#include <sstream>
#include <string>

namespace quor {
namespace kaldi {

// The part of `path` after its second-to-last '/' (the last directory and the file name);
// a path with one '/' or none is returned whole. Points into `path`; null gives "".
const char* GetShortFileName(const char* path);

// Collects one warning line; its destruction writes
// "WARNING (<operation>():<short file>:<line>) <text>" and a newline to standard error.
class KaldiWarnMessage {
 public:
  KaldiWarnMessage(const char* operation, const char* file, int line);
  ~KaldiWarnMessage();
  KaldiWarnMessage(const KaldiWarnMessage&) = delete;
  KaldiWarnMessage& operator=(const KaldiWarnMessage&) = delete;
  std::ostream& stream() { return stream_; }
  template <typename T>
  KaldiWarnMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  std::ostringstream stream_;
};

// Collects one error; its destruction writes "ERROR (<operation>():<short file>:<line>) <text>"
// and a newline to standard error, then throws std::runtime_error carrying the same text
// (without the newline). Use it only as a full-expression temporary. Should it be destroyed
// while another exception is already unwinding, it prints and does not throw.
class KaldiErrorMessage {
 public:
  KaldiErrorMessage(const char* operation, const char* file, int line);
  ~KaldiErrorMessage() noexcept(false);
  KaldiErrorMessage(const KaldiErrorMessage&) = delete;
  KaldiErrorMessage& operator=(const KaldiErrorMessage&) = delete;
  std::ostream& stream() { return stream_; }
  template <typename T>
  KaldiErrorMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  std::ostringstream stream_;
  int uncaught_at_start_;
};

// Reports a broken internal invariant ("KALDI_ASSERT: at <operation>:<short file>:<line>,
// failed: <condition>") on standard error and ends the process. Only for conditions the
// callers guarantee; nothing read from a file may reach it.
[[noreturn]] void KaldiAssertFailure_(const char* operation, const char* file, int line,
                                      const char* condition);

}  // namespace kaldi
}  // namespace quor

// `operation` is the name printed in the prefix (spelled out: __func__ of a template
// specialisation carries its arguments); `src` is the short source name, e.g. "kaldi/io-funcs".
#define QUOR_KALDI_ERR(operation, src) ::quor::kaldi::KaldiErrorMessage(operation, src, __LINE__)
#define QUOR_KALDI_WARN(operation, src) ::quor::kaldi::KaldiWarnMessage(operation, src, __LINE__)
#define QUOR_KALDI_ASSERT(cond, src)                                                 \
  do {                                                                               \
    if (!(cond)) ::quor::kaldi::KaldiAssertFailure_(__func__, src, __LINE__, #cond); \
  } while (0)

#endif  // COMMON_ENGINE_CORE_KALDI_KALDI_ERROR_H_
