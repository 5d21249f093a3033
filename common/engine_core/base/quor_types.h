#ifndef COMMON_ENGINE_CORE_BASE_QUOR_TYPES_H_
#define COMMON_ENGINE_CORE_BASE_QUOR_TYPES_H_

#include <string>

namespace quor {

// Typed conversion of option values from and to text. Defined for the pairs below only:
//  - text to bool: "true", "t", "1" and "" give true, "false", "f" and "0" false (any letter
//    case); anything else logs a Warning and gives false;
//  - text to int: strtol with base 0 (0x hexadecimal, leading-zero octal, sign, leading
//    white space, trailing text ignored), taken to 32 bits; no digit: Warning and 0;
//  - text to float: strtod rounded to single precision; no number: Warning and 0;
//  - bool to "true"/"false"; int to decimal.
template <typename To, typename From>
class LexicalConvert;

template <>
class LexicalConvert<bool, std::string> {
 public:
  static bool Convert(const std::string& from);
};

template <>
class LexicalConvert<int, std::string> {
 public:
  static int Convert(const std::string& from);
};

template <>
class LexicalConvert<float, std::string> {
 public:
  static float Convert(const std::string& from);
};

template <>
class LexicalConvert<std::string, bool> {
 public:
  static std::string Convert(const bool& from);
};

template <>
class LexicalConvert<std::string, int> {
 public:
  static std::string Convert(const int& from);
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_QUOR_TYPES_H_
