#ifndef CONVSDK_UTILS_EXCEPTION_WITH_STRING_H_
#define CONVSDK_UTILS_EXCEPTION_WITH_STRING_H_

#include <string>
#include <utility>

namespace util {

// The exception of the speech service client and the transport: a message text and the
// engine error code it stands for (such as 310 unsupported mode, 311 bad JSON, 312 TLS
// set-up, 318 text conversion). Thrown by value and caught by type at the client's boundary;
// it deliberately has no base class, so a generic std::exception handler never swallows it.
class ExceptionWithString {
 public:
  ExceptionWithString(std::string text, int error_code)
      : text_(std::move(text)), error_code_(error_code) {}

  // The message; valid while the exception lives.
  const char* what() const noexcept { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  int getErrorcode() const noexcept { return error_code_; }

 private:
  std::string text_;
  int error_code_;
};

}  // namespace util

#endif  // CONVSDK_UTILS_EXCEPTION_WITH_STRING_H_
