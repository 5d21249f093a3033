// The keyword recognizer's option file from arbitrary text, then its paths, the copy into the
// decoder records and the range check.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/kwsr/kwsr_recognizer_options.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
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
