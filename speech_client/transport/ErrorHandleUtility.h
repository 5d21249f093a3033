#ifndef SPEECH_CLIENT_TRANSPORT_ERRORHANDLEUTILITY_H_
#define SPEECH_CLIENT_TRANSPORT_ERRORHANDLEUTILITY_H_

#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"

namespace util {

// Throws util::ExceptionWithString(message, code).
struct ThrowWithoutDumpBehavior {
  [[noreturn]] void operator()(const std::string& message, int code) const {
    throw ExceptionWithString(message, code);
  }
};

// Holds a message and throws it with a code through the behaviour B.
template <typename B>
class Ensure_Guard {
 public:
  explicit Ensure_Guard(std::string message) : message_(std::move(message)) {}
  [[noreturn]] void operator()(int code) const { B()(message_, code); }

 private:
  std::string message_;
};

// A narrow string of the same length whose characters are the wide characters cut to
// 8 bits (no encoding conversion).
std::string wstr2str(const std::wstring& text);

// Calls (obj->*fn)(); every exception is swallowed and logged with `text`.
template <typename T>
void MuteAllExceptions(void (T::*fn)(), T* obj, const std::string& text) {
  try {
    (obj->*fn)();
  } catch (...) {
    convsdk::logsdk::Log::d("ErrorHandleUtility", __LINE__, "Exception Catched: %s\n", text.c_str());
  }
}

}  // namespace util

#endif  // SPEECH_CLIENT_TRANSPORT_ERRORHANDLEUTILITY_H_
