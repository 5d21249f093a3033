#include "common/engine_core/kaldi/convert_string.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace quor {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

template <>
bool ConvertStringToInteger<int>(const std::string& str, int* out) {
  const char* begin = str.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return false;
  while (IsBlank(*end)) ++end;
  // An embedded zero byte also ends the scan short of the string's length.
  if (end != begin + str.size()) return false;
  if (errno == ERANGE) return false;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

}  // namespace quor
