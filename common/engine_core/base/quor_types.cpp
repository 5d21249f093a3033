/*
 * Converts single option values between text and bool, int or float. Each conversion from text
 * answers unusable input with a Warning and false or 0, so the result alone does not tell a bad
 * text from a real zero. The functions are static and share just the log source name.
 */
#include "common/engine_core/base/quor_types.h"

#include <cstdio>
#include <cstdlib>

#include "convsdk/utils/log.h"

namespace quor {

namespace {

const char kSource[] = "common/engine_core/base/quor_types";

}  // namespace

bool LexicalConvert<bool, std::string>::Convert(const std::string& from) {
  std::string lower = from;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true" || lower == "t" || lower == "1" || lower.empty()) return true;
  if (lower == "false" || lower == "f" || lower == "0") return false;
  convsdk::logsdk::LogMessage("Warning", "Convert", kSource, __LINE__)
      << "Invalid format for bool argument [expected true or false]: " << lower;
  return false;
}

int LexicalConvert<int, std::string>::Convert(const std::string& from) {
  char* end = nullptr;
  const long v = strtol(from.c_str(), &end, 0);
  if (end == from.c_str()) {
    convsdk::logsdk::LogMessage("Warning", "Convert", kSource, __LINE__)
        << "Invalid integer option \"" << from << "\"";
    return 0;
  }
  // Keeps the low 32 bits: where long has 64 bits, "4294967297" gives 1 and "0xFFFFFFFF" gives -1.
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(v)));
}

float LexicalConvert<float, std::string>::Convert(const std::string& from) {
  char* end = nullptr;
  const double v = strtod(from.c_str(), &end);
  if (end == from.c_str()) {
    convsdk::logsdk::LogMessage("Warning", "Convert", kSource, __LINE__)
        << "Invalid floating-point option \"" << from << "\"";
    return 0;
  }
  return static_cast<float>(v);
}

std::string LexicalConvert<std::string, bool>::Convert(const bool& from) {
  return from ? "true" : "false";
}

std::string LexicalConvert<std::string, int>::Convert(const int& from) {
  // The longest result, "-2147483648", needs 12 bytes with its terminator.
  char buf[16];
  snprintf(buf, sizeof(buf), "%d", from);
  return buf;
}

}  // namespace quor
