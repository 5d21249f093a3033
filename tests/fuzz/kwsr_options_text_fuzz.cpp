// The keyword recognizer's option file from arbitrary text, then its paths, the copy into the
// decoder records and the range check.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/kwsr/kwsr_recognizer_options.h"
#include "convsdk/utils/log.h"

namespace {

// Swallows the usage text the registry prints for every bad value.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullBuf null_buf;
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    std::cerr.rdbuf(&null_buf);
    return true;
  }();
  (void)quiet;
  if (size > 1 << 16) return 0;
  quor::KwsrRecognizerOptions options;
  quor::ParseOptions po("KeywordSpotter");
  options.Register(&po, "", "KwsrRecognizer::");
  po.ReadConfigString(std::string(reinterpret_cast<const char*>(data), size));
  options.FixPath("/res/kws");
  options.Transfer();
  options.Validate();
  quor::KwsrRecognizerOptions copy(options);
  if (copy.wfst_opts.kws_mode != options.kws_mode) __builtin_trap();
  return 0;
}
