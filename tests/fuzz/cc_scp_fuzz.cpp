// Reads arbitrary classifier script text. Models are looked up in a pack that does not
// exist, so only the script parser runs; the result must be 0, 2 or 8, and a failed read
// must leave the set empty.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/engine_core/kwsr/confidence_classifier.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size > 8192) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  quor::ConfidenceClassifierModelSet set;
  const int r = set.ReadFromScpStream(is, "cc", "", "/nonexistent/cc_scp_fuzz.pack");
  if (r != 0 && r != 2 && r != 8) __builtin_trap();
  if (r != 0 && set.Size() != 0) __builtin_trap();
  return 0;
}
