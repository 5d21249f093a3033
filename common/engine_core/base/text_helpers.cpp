/*
 * Breaks raw text into lines, pieces, numbers and single characters. SplitStringToFloats chains
 * two of the other helpers: SplitStringToVector cuts the text, then ConvertStringToReal checks the
 * pieces in order up to the first failure. Results go to objects the caller supplies, and nothing
 * is kept between calls.
 */
#include "common/engine_core/base/text_helpers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/engine_core/base/encode_converter.h"
#include "convsdk/utils/text_utils.h"

namespace quor {

namespace {

const char kWhiteSpace[] = " \t\n\v\f\r";

// strchr also matches the terminator of kWhiteSpace, so without the first test a zero byte would
// count as white space.
bool IsWhite(char c) { return c != '\0' && strchr(kWhiteSpace, c) != nullptr; }

}  // namespace

char* GetLine(FILE* file, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return nullptr;
  if (file == nullptr || fgets(buffer, size, file) == nullptr) {
    buffer[0] = '\0';
    return nullptr;
  }
  size_t len = strlen(buffer);
  if (len >= static_cast<size_t>(size) - 1) {
    fprintf(stderr, "input line too long (max. %d characters allowed", size - 1);
  }
  if (len > 0 && buffer[len - 1] == '\n') buffer[--len] = '\0';
  if (len > 0 && buffer[len - 1] == '\r') buffer[--len] = '\0';
  return buffer;
}

void SplitStringToVector(const std::string& full, const char* delim, bool omit_empty_strings,
                         std::vector<std::string>& out) {
  out.clear();
  const std::string delims = delim != nullptr ? delim : "";
  size_t start = 0;
  for (;;) {
    const size_t found = delims.empty() ? std::string::npos : full.find_first_of(delims, start);
    const size_t end = found == std::string::npos ? full.size() : found;
    if (!omit_empty_strings || (end > start && start != full.size())) {
      out.push_back(full.substr(start, end - start));
    }
    if (found == std::string::npos) break;
    // A delimiter at the very end leaves start at full.size(), so one more pass adds a last empty
    // piece: "a," gives "a" and "" when empty pieces are kept.
    start = found + 1;
  }
}

template <typename F>
bool SplitStringToFloats(const std::string& full, const char* delim, bool omit_empty_strings,
                         std::vector<F>* out) {
  if (out == nullptr) throw std::runtime_error("");
  if (full.empty() || full[0] == '\0') {
    out->clear();
    return true;
  }
  std::vector<std::string> pieces;
  SplitStringToVector(full, delim, omit_empty_strings, pieces);
  // Sized before converting, so after a failure the elements from the failing piece on hold their
  // former values, or zero if new.
  out->resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    float value = 0;
    if (!ConvertStringToReal(pieces[i], &value)) return false;
    (*out)[i] = static_cast<F>(value);
  }
  return true;
}

template bool SplitStringToFloats<float>(const std::string&, const char*, bool,
                                         std::vector<float>*);

bool ConvertStringToReal(const std::string& str, float* out) {
  if (out == nullptr) return false;
  const char* begin = str.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  const double v = strtod(begin, &end);
  if (end == begin || errno != 0) return false;
  // The number must be the whole text; an embedded zero byte ends nothing early.
  for (size_t i = static_cast<size_t>(end - begin); i < str.size(); ++i) {
    if (!IsWhite(str[i])) return false;
  }
  *out = static_cast<float>(v);
  return true;
}

void Trim(std::string* str) { convsdk::TextUtils::trim(str); }

void SplitStringOnFirstSpace(const std::string& str, std::string* first, std::string* rest) {
  const size_t first_nonwhite = str.find_first_not_of(kWhiteSpace);
  if (first_nonwhite == std::string::npos) {
    first->clear();
    rest->clear();
    return;
  }
  size_t first_end = str.find_first_of(kWhiteSpace, first_nonwhite);
  if (first_end == std::string::npos) first_end = str.size();
  *first = str.substr(first_nonwhite, first_end - first_nonwhite);
  const size_t rest_start = str.find_first_not_of(kWhiteSpace, first_end);
  if (rest_start == std::string::npos) {
    rest->clear();
    return;
  }
  // Cannot be npos, since rest_start was found. For "ab c d " the four indexes are 0, 2, 3 and 5,
  // giving "ab" and "c d".
  const size_t last_nonwhite = str.find_last_not_of(kWhiteSpace);
  *rest = str.substr(rest_start, last_nonwhite + 1 - rest_start);
}

void KeepCnCharsOrNumsOrAlphabetsAndSplit(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  // Valid text never needs more UTF-16 units than it has UTF-8 bytes; the extra unit keeps the
  // buffer non-empty for an empty text.
  std::vector<uint16_t> units(text.size() + 1);
  const size_t n =
      EncodeConverter::Utf8ToUtf16(text.data(), text.size(), units.data(), units.size());
  for (size_t i = 0; i < n; ++i) {
    const uint16_t u = units[i];
    // Surrogates start at 0xD800, outside these ranges, so characters above U+FFFF are dropped and
    // a kept unit needs at most the three bytes of `bytes`.
    const bool keep = (u >= 0x3400 && u <= 0x9FFF) || (u >= '0' && u <= '9') ||
                      (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!keep) continue;
    char bytes[3];
    const int len = EncodeConverter::Utf16ToUtf8(&u, bytes);
    out.emplace_back(bytes, static_cast<size_t>(len));
  }
}

}  // namespace quor
