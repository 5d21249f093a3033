#ifndef CONVSDK_UTILS_TEXT_UTILS_H_
#define CONVSDK_UTILS_TEXT_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace convsdk {

// Small text helpers. All functions are reentrant.
class TextUtils {
 public:
  // Removes ' ', '\t', '\n', '\v', '\f' and '\r' from both ends, in place; a null pointer
  // is ignored and all-blank text becomes empty.
  static void trim(std::string* text);
  // True for null or "".
  static bool IsEmpty(const char* text);
  // Converts `in_len` bytes of `in` from encoding `from` to encoding `to` (iconv names,
  // such as "UTF-8", "GBK") into `out`, which is zeroed first. Returns 0 on success, -1
  // when the converter cannot be opened, an argument is null, the input is invalid or
  // incomplete, or the output does not fit in `out_len` bytes. The output is
  // NUL-terminated only when it leaves room for the terminator.
  static int code_convert(const char* from, const char* to, const char* in, size_t in_len,
                          char* out, size_t out_len);
  // `text` (UTF-8) in GBK. Throws util::ExceptionWithString("convert to utf8 error", 318)
  // when the text is not valid UTF-8 or holds a character GBK lacks.
  static std::string UTF8ToGBK(const std::string& text);
  // True when the bytes are well-formed UTF-8: no overlong forms, no surrogates (U+D800 to
  // U+DFFF), nothing beyond U+10FFFF, no cut-off sequence. NUL bytes are valid characters.
  static bool IsValidUtf8(const char* data, size_t len);
  static bool IsValidUtf8(const std::string& text) { return IsValidUtf8(text.data(), text.size()); }

  // The text that an output string stream writes for `value`.
  template <typename T>
  static std::string to_string(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
  }
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_TEXT_UTILS_H_
