/*
 * Converts between UTF-8 bytes and 16-bit units. The buffer overload repeats the single-character
 * decoder and advances by its return value. Malformed input still consumes one byte, so that loop
 * moves forward until the source or the destination is used up.
 */
#include "common/engine_core/base/encode_converter.h"

namespace quor {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

int EncodeConverter::Utf8ToUtf16(const char* src, size_t src_len, uint16_t* dst) {
  if (src == nullptr || dst == nullptr || src_len == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  if (s[0] < 0x80) {
    *dst = s[0];
    return 1;
  }
  if ((s[0] & 0xE0) == 0xC0 && src_len >= 2 && IsContinuation(s[1])) {
    // Five bits from the lead and six from the continuation: C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    const uint16_t v = static_cast<uint16_t>(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
    if (v < 0x80) {  // over-long form
      *dst = 0;
      return 1;
    }
    *dst = v;
    return 2;
  }
  if ((s[0] & 0xF0) == 0xE0 && src_len >= 3 && IsContinuation(s[1]) && IsContinuation(s[2])) {
    // E2 82 AC gives 0x2000 | 0x0080 | 0x002C = 0x20AC.
    const uint16_t v =
        static_cast<uint16_t>(((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    if (v < 0x800) {  // over-long form
      *dst = 0;
      return 1;
    }
    *dst = v;
    return 3;
  }
  *dst = 0;
  return 1;
}

size_t EncodeConverter::Utf8ToUtf16(const char* src, size_t src_len, uint16_t* dst,
                                    size_t dst_capacity) {
  if (src == nullptr || dst == nullptr) return 0;
  size_t read = 0;
  size_t written = 0;
  while (read < src_len && written < dst_capacity) {
    // The remaining length is passed on, so a sequence cut off by the end of the source becomes
    // one zero unit per byte left.
    read += static_cast<size_t>(Utf8ToUtf16(src + read, src_len - read, dst + written));
    ++written;
  }
  return written;
}

int EncodeConverter::Utf16ToUtf8(const uint16_t* src, char* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  const uint16_t u = *src;
  if (u < 0x80) {
    dst[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (u >> 6));
    dst[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  // The reverse split: 0x20AC becomes E2 82 AC.
  dst[0] = static_cast<char>(0xE0 | (u >> 12));
  dst[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  dst[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

bool EncodeConverter::IsAllAlpha(const char* text, size_t len) {
  if (text == nullptr || len == 0) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace quor
