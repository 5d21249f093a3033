/*
 * Overlays per-pdf thresholds from a text file onto a vector that the caller has already sized and
 * filled with defaults. ReadPdfThresholdFile opens and closes the file, and ReadPdfThresholdTable
 * parses it line by line. Bad lines are logged and skipped, so only a file that cannot be used
 * makes the load fail.
 */
#include "common/engine_core/kwsr/pdf_threshold_table.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/engine_core/base/text_helpers.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/pdf_threshold_table";
constexpr int kMaxLine = 1024;

// A whole decimal integer within the int range.
bool ParseInt(const std::string& text, long* value) {
  // Without this test an empty text would pass the end check below and count as 0.
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not reset it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || v < INT_MIN || v > INT_MAX) return false;
  *value = v;
  return true;
}

}  // namespace

int ReadPdfThresholdTable(FILE* file, std::vector<float>* thresholds) {
  const long num_pdfs = static_cast<long>(thresholds->size());
  char line[kMaxLine + 1];
  std::vector<std::string> fields;
  while (GetLine(file, line, sizeof(line)) != nullptr && line[0] != '\0') {
    SplitStringToVector(line, " \t", true, fields);
    if (fields.size() != 2) {
      LogMessage("Error", "ReadPdfidThreshold", kSource, __LINE__)
          << "more than 2 field: " << line;
      continue;
    }
    long id = 0;
    float value = 0.0f;
    if (!ParseInt(fields[0], &id) || !ConvertStringToReal(fields[1], &value)) {
      LogMessage("Error", "ReadPdfidThreshold", kSource, __LINE__)
          << "no pdf id and threshold: " << line;
      continue;
    }
    // With 10 pdfs the ids 0 to 9 are accepted and 10 is skipped. A repeated id keeps its last
    // value.
    if (id < 0 || id >= num_pdfs) {
      LogMessage("Error", "ReadPdfidThreshold", kSource, __LINE__)
          << "am numpdf num=" << num_pdfs << ", index is " << id << ", model maybe is not match";
      continue;
    }
    (*thresholds)[static_cast<size_t>(id)] = value;
  }
  for (size_t i = 0; i < thresholds->size(); ++i) {
    const float v = (*thresholds)[i];
    // Checks the whole vector, including defaults the file did not touch. The negated form also
    // catches NaN, for which both comparisons are false.
    if (!(v <= 0.0f && v >= -1.0f)) {
      LogMessage("Warning", "ReadPdfidThreshold", kSource, __LINE__)
          << "the threshold1 valid value is (-1,0)," << i << "-th pdfid threshold is " << v;
    }
  }
  return 0;
}

int ReadPdfThresholdFile(const std::string& path, std::vector<float>* thresholds) {
  if (path.empty()) return 0;
  // A device, FIFO or oversized file is refused (logged, naming it) before it is opened.
  if (convsdk::CheckInputFile(path, convsdk::limits::kMaxModelTableBytes, "threshold table") ==
      convsdk::InputFileCheck::kRefused) {
    return -1;
  }
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    LogMessage("Error", "ReadPdfidThreshold", kSource, __LINE__) << "open file fail" << path;
    return -1;
  }
  ReadPdfThresholdTable(file, thresholds);
  fclose(file);
  return 0;
}

}  // namespace quor
