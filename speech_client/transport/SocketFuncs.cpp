/*
 * Wraps setsockopt and getsockopt with two ways of handling failure. The buffer setter logs the
 * errno text and hands back the result; the other three go through ThrowOptionError, which narrows
 * the failed check's text and throws it, so their callers only ever see 0 returned.
 */
#include "speech_client/transport/SocketFuncs.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "convsdk/utils/log.h"
#include "speech_client/transport/ErrorHandleUtility.h"

namespace util {

// Keeps the low byte of each character: ASCII passes unchanged, while U+4E2D would become the
// single byte 0x2D.
std::string wstr2str(const std::wstring& text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xff);
  return out;
}

}  // namespace util

namespace transport {

namespace {
constexpr const char* kTag = "SocketFuncs";

[[noreturn]] void ThrowOptionError(const wchar_t* message) {
  util::Ensure_Guard<util::ThrowWithoutDumpBehavior> guard(util::wstr2str(message));
  guard(0);
}
}  // namespace

int SocketFuncs::SetSocketOption(int fd, int level, int name, const char* value, int length) {
  int r = ::setsockopt(fd, level, name, value, static_cast<socklen_t>(length));
  if (r != 0) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "line:%d setsockopt failed since %s", 350,
                            std::strerror(errno));
  }
  return r;
}

int SocketFuncs::SetSocketOption(int fd, int level, int name, int value) {
  int r = ::setsockopt(fd, level, name, &value, sizeof(value));
  if (r != 0) {
    ThrowOptionError(L"SOCKET_ERROR != setsockopt(sockfd, level, optName, (char *)&optVal, sizeof(optVal))");
  }
  return r;
}

int SocketFuncs::GetSocketOption(int fd, int level, int name, unsigned* value) {
  socklen_t len = sizeof(*value);
  // A null target skips the system call and takes the same throwing path as a failed one.
  int r = value == nullptr ? -1 : ::getsockopt(fd, level, name, value, &len);
  if (r != 0) {
    ThrowOptionError(L"SOCKET_ERROR != getsockopt(sockfd, level, optName, (char *)optVal, &optLen)");
  }
  return r;
}

int SocketFuncs::GetSocketOption(int fd, int level, int name, char* value, unsigned* length) {
  int r = -1;
  if (value != nullptr && length != nullptr) {
    socklen_t len = *length;
    r = ::getsockopt(fd, level, name, value, &len);
    // Goes in as the buffer's capacity and comes back as the bytes written; a failure leaves the
    // caller's value untouched.
    if (r == 0) *length = len;
  }
  if (r != 0) {
    ThrowOptionError(L"SOCKET_ERROR != getsockopt(sockfd, level, optName, optVal, optLen)");
  }
  return r;
}

}  // namespace transport
