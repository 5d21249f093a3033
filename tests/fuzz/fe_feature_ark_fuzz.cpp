// Feeds arbitrary bytes as a Kaldi feature archive to raw-feature front ends of 3 and 40
// columns; every frame that comes out must have the front end's dimension.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

std::string TempPath() {
  char tmpl[] = "/tmp/fe_ark_fuzz_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) std::abort();
  close(fd);
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  static const std::string path = TempPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (const char* type : {"--output-type=FE_RAW3\n", "--output-type=FE_RAW40\n"}) {
    quor::FrontendPipeline fe("");
    if (fe.Init(std::string("--input-type=FE_RAW\n") + type, "", false) != 0) __builtin_trap();
    fe.BeginUtterance();
    fe.LoadKaldiFeatureArk(path);
    quor::ynnFloatRuntimeMatrix m;
    const int n = fe.PopNFrames(fe.NumFrames(), m);
    if (n > 0 && static_cast<int>(m.NumRows()) != fe.FeatureDim()) __builtin_trap();
  }
  return 0;
}
