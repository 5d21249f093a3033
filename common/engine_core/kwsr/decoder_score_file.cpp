/*
 * Writes a decoder's debug lines to an optional file and applies the duration limits of the CTC
 * decoders, noting each refusal there.
 */
#include "common/engine_core/kwsr/decoder_score_file.h"

#include <cstdarg>

#include "convsdk/utils/log.h"

namespace quor {
namespace {
using convsdk::logsdk::LogMessage;
const char kSource[] = "common/engine_core/kwsr/decoder_score_file";
}  // namespace

void DecoderScoreFile::Open(bool debug_mode, const std::string& path, const char* owner) {
  // Closes the previous file first, so a call with debug mode off or an empty path ends the
  // logging.
  file_.reset();
  if (!debug_mode || path.empty()) return;
  file_.reset(fopen(path.c_str(), "w+"));
  if (!file_) {
    LogMessage("Warning", owner, kSource, __LINE__) << "unable to open the file: " << path;
  }
}

void DecoderScoreFile::Printf(const char* format, ...) const {
  // Makes the call a no-op without a file, so callers need not test IsOpen().
  if (!file_) return;
  va_list args;
  va_start(args, format);
  vfprintf(file_.get(), format, args);
  va_end(args);
}

bool IsCtcPathDurationAcceptable(const KwsrDetection& detection, const Keyword& keyword,
                                 int num_tokens, const DecoderScoreFile& score_file) {
  // Both comparisons are strict: a duration equal to either limit passes.
  if (detection.pduration > keyword.max_dur) {
    score_file.Printf("detect duration too long, rejected\n");
    return false;
  }
  if (num_tokens >= 2 && detection.pduration < keyword.min_dur) {
    score_file.Printf("detect duration too short, rejected\n");
    return false;
  }
  return true;
}

}  // namespace quor
