// Feeds arbitrary bytes to the engine's text helpers: UTF-8 cutting of log lines, path
// normalising, build-date parsing and GBK conversion.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/text_utils.h"
#include "convsdk/utils/version_utils.h"

using convsdk::logsdk::Log;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int max_bytes = size > 0 ? static_cast<int>(data[0] % 16) - 2 : 1000;

  // The C-string helpers see the text up to its first NUL, in an exact-size buffer.
  std::vector<char> c_text(text.c_str(), text.c_str() + text.size() + 1);
  std::vector<std::string> pieces;
  Log::truncateUTF8(c_text.data(), max_bytes, pieces);
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (total > strlen(c_text.data())) __builtin_trap();

  std::vector<char> buf(c_text.size() + 1, '\0');
  memcpy(buf.data(), c_text.data(), c_text.size());
  convsdk::Path::Normalize(buf.data(), size % 2 == 0, size % 3 == 0 ? '\\' : 0);
  std::vector<char> dir(c_text.size(), '\0');
  convsdk::Path::GetDirectoryName(c_text.data(), dir.data());
  std::string s = text;
  convsdk::Path::Normalize(s, true, '/');
  (void)convsdk::Path::Combine(text, text);
  (void)convsdk::Path::IsSamePath(text, s);

  (void)convsdk::VersionUtils::GetVersion(text);
  try {
    (void)convsdk::TextUtils::UTF8ToGBK(text);
  } catch (const util::ExceptionWithString&) {
  }
  Log::w("Fuzz", 1, "%s", c_text.data());
  return 0;
}
