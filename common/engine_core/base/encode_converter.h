#ifndef COMMON_ENGINE_CORE_BASE_ENCODE_CONVERTER_H_
#define COMMON_ENGINE_CORE_BASE_ENCODE_CONVERTER_H_

#include <cstddef>
#include <cstdint>

namespace quor {

// UTF-8 / UTF-16 conversion for the Basic Multilingual Plane only: one 16-bit unit per
// character, characters of one to three UTF-8 bytes. Every decoded character, valid or not,
// gives exactly one unit; anything that is not a well-formed one-, two- or three-byte
// sequence (a stray continuation byte, an over-long form, a four-byte lead, a truncated
// sequence) gives the unit 0 and consumes one byte. Stateless and reentrant.
class EncodeConverter {
 public:
  // Decodes the character at `src` (`src_len` bytes available) into `*dst`. Returns the
  // bytes consumed (1 to 3), or 0 (nothing written) for a null argument or src_len 0.
  static int Utf8ToUtf16(const char* src, size_t src_len, uint16_t* dst);
  // Decodes from the start of `src` while bytes remain and fewer than `dst_capacity` units
  // have been written. Returns the number of units written.
  static size_t Utf8ToUtf16(const char* src, size_t src_len, uint16_t* dst, size_t dst_capacity);
  // Encodes the unit `*src` into 1 to 3 bytes at `dst` (room for 3 needed; no terminator).
  // Surrogate units are encoded like any other. Returns the bytes written, 0 for null.
  static int Utf16ToUtf8(const uint16_t* src, char* dst);
  // True when each of the first `len` bytes is an ASCII letter; false for null or len 0 (a
  // zero byte within `len` gives false).
  static bool IsAllAlpha(const char* text, size_t len);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_ENCODE_CONVERTER_H_
