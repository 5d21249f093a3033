#ifndef COMMON_ENGINE_CORE_KWSR_DECODER_SCORE_FILE_H_
#define COMMON_ENGINE_CORE_KWSR_DECODER_SCORE_FILE_H_

#include <cstdio>
#include <memory>
#include <string>

#include "common/engine_core/kwsr/keyword.h"
#include "common/engine_core/kwsr/kwsr_detection.h"

namespace quor {

// A keyword decoder's debug score file: opened only in debug mode with a path; without one,
// writes go nowhere.
class DecoderScoreFile {
 public:
  // Opens `path` for writing when `debug_mode` is on and the path is set; a file that cannot
  // be opened is one Warning naming `owner`.
  void Open(bool debug_mode, const std::string& path, const char* owner);
  bool IsOpen() const { return file_ != nullptr; }
  FILE* get() const { return file_.get(); }
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  struct Closer {
    void operator()(FILE* f) const {
      if (f != nullptr) fclose(f);
    }
  };
  std::unique_ptr<FILE, Closer> file_;
};

// The CTC decoders' path-level duration check: a detection longer than the keyword's max_dur
// is refused, and one shorter than its min_dur when the keyword has two tokens or more; each
// refusal is one line in the score file.
bool IsCtcPathDurationAcceptable(const KwsrDetection& detection, const Keyword& keyword,
                                 int num_tokens, const DecoderScoreFile& score_file);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_DECODER_SCORE_FILE_H_
