#ifndef COMMON_ENGINE_CORE_UTIL_IO_BASE_H_
#define COMMON_ENGINE_CORE_UTIL_IO_BASE_H_

#include <istream>
#include <ostream>
#include <string>

namespace quor {

// String input and output of the keyword-spotting and acoustic-model files.
// Binary string form: a signed 32-bit little-endian length n, then n bytes, no terminator.
// Text form: the bare characters when written, one white-space separated word when read.
// Failures are results (quor::ResultCode) and Error lines of the engine log; the streams
// keep their failed state for the caller to see. Nothing throws.
class IOBase {
 public:
  // Reads a binary string into a new zero-terminated buffer of n + 1 bytes that the caller
  // frees with delete[]. kOk, or kStreamBroken with *out null: the stream ends early, the
  // length is negative, or a seekable stream holds fewer than n bytes (refused before
  // anything is allocated).
  static int ReadString(std::istream& is, char** out);
  // Binary or text form into `*out`; the binary text ends at its first zero byte. kOk, or
  // kStreamBroken with `*out` unchanged.
  static int ReadString(std::istream& is, std::string* out, bool binary);
  // The whole stream from its start into `*out`; a stream not good on entry logs an Error
  // and leaves `*out` untouched.
  static void ReadAllText(std::istream& is, std::string* out);
  // The binary form of the first `len` bytes of `str`. A negative length, or a null text
  // with len > 0, writes nothing and fails the stream.
  static void WriteCString(std::ostream& os, const char* str, int len);
  // The binary form (through WriteCString) or the bare characters.
  static void WriteString(std::ostream& os, const std::string& str, bool binary);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_UTIL_IO_BASE_H_
