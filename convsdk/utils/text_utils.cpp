/*
 * Trims text, converts it between character encodings through iconv, and checks that bytes are
 * well-formed UTF-8. Both conversions open a converter, run the whole input through one shared
 * routine and close the converter by scope. They differ in how they fail: the buffer version
 * returns -1, the string version throws. The UTF-8 check is independent of iconv.
 */
#include "convsdk/utils/text_utils.h"

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <memory>

#include "convsdk/utils/exception_with_string.h"

namespace convsdk {

namespace {

constexpr char kBlanks[] = " \t\n\v\f\r";
constexpr int kConvertError = 318;

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// iconv_open takes the target first, hence the swapped order. It signals failure with -1, not
// null, so that value is mapped to an empty handle; otherwise the closer would run on an invalid
// descriptor.
IconvHandle OpenConverter(const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return IconvHandle();
  return IconvHandle(cd);
}

// Converts the whole input; returns the number of output bytes, or -1.
long ConvertAll(iconv_t cd, const char* in, size_t in_len, char* out, size_t out_len) {
  char* in_ptr = const_cast<char*>(in);  // iconv's signature, the input is not written
  size_t in_left = in_len;
  char* out_ptr = out;
  size_t out_left = out_len;
  // Fails on an invalid or incomplete sequence and also when the output is full, so -1 does not
  // tell these cases apart.
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) return -1;
  // Flush any shift state of stateful encodings.
  if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1)) return -1;
  return static_cast<long>(out_len - out_left);
}

}  // namespace

void TextUtils::trim(std::string* text) {
  if (text == nullptr) return;
  const size_t first = text->find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    text->clear();
    return;
  }
  const size_t last = text->find_last_not_of(kBlanks);
  *text = text->substr(first, last - first + 1);
}

bool TextUtils::IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

int TextUtils::code_convert(const char* from, const char* to, const char* in, size_t in_len,
                            char* out, size_t out_len) {
  if (from == nullptr || to == nullptr || out == nullptr || (in == nullptr && in_len > 0)) {
    return -1;
  }
  IconvHandle cd = OpenConverter(from, to);
  if (!cd) return -1;
  // Zeroing first leaves the output terminated as long as the result is shorter than out_len; a
  // result that fills the buffer has no terminator. After a failed conversion the buffer may hold
  // the part already converted.
  memset(out, 0, out_len);
  if (in_len == 0) return 0;
  return ConvertAll(static_cast<iconv_t>(cd.get()), in, in_len, out, out_len) < 0 ? -1 : 0;
}

std::string TextUtils::UTF8ToGBK(const std::string& text) {
  IconvHandle cd = OpenConverter("UTF-8", "GBK");
  if (!cd) throw util::ExceptionWithString("convert to utf8 error", kConvertError);
  // GBK never needs more bytes than UTF-8 for the same character; the slack is only for
  // a shift-state flush.
  std::string out(text.size() * 2 + 16, '\0');
  const long n =
      ConvertAll(static_cast<iconv_t>(cd.get()), text.data(), text.size(), &out[0], out.size());
  if (n < 0) throw util::ExceptionWithString("convert to utf8 error", kConvertError);
  // Cuts the oversized buffer down to the bytes iconv really produced.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decodes each character to its code point, because the lead byte alone does not reveal all bad
// forms. Zero bytes count as valid, and null data passes only with length 0.
bool TextUtils::IsValidUtf8(const char* data, size_t len) {
  if (data == nullptr) return len == 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < len) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond U+10FFFF
    }
    // Rejects a sequence cut off by the end of the data before its bytes are read; i < len here,
    // so the subtraction cannot wrap.
    if (n > len - i) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = bytes[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // E0 80 80 decodes to 0 and is refused here. Two-byte forms need no such test, as their lead
    // starts at C2.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;                         // surrogate
    // Needed although leads stop at F4: F4 90 80 80 decodes to 0x110000.
    if (cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

}  // namespace convsdk
