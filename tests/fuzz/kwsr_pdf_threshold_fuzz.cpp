// The per-pdf threshold1 table of custom keywords from arbitrary text: every line is either
// taken within the table's size or refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/pdf_threshold_table.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* file = fmemopen(&text[0], text.size(), "r");
  if (file == nullptr) return 0;
  std::vector<float> thresholds(15, -1.0f);
  quor::ReadPdfThresholdTable(file, &thresholds);
  fclose(file);
  if (thresholds.size() != 15) __builtin_trap();
  return 0;
}
