// Builds front ends from arbitrary option text; those that initialise run a short utterance
// of a tone. Init must answer 0, 8 or 14 and never throw; frames must have the front end's
// dimension.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  static const std::vector<int16_t> tone = [] {
    std::vector<int16_t> t(8000);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<int16_t>(6000 * std::sin(0.07 * i));
    return t;
  }();
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  quor::FrontendPipeline fe("");
  const int code = fe.Init(text, "", false);
  if (code != 0 && code != 8 && code != 14) __builtin_trap();
  if (code != 0) return 0;
  const quor::QUOR_FE_AUDIOFORMAT format =
      fe.SampleRate() == 8000 ? quor::QUOR_FE_PCM_8K_16BIT : quor::QUOR_FE_PCM_16K_16BIT;
  fe.BeginUtterance();
  quor::ynnFloatRuntimeMatrix m;
  for (size_t at = 0; at < tone.size(); at += 1000) {
    fe.PushAudio(tone.data() + at, 2000, format);
    const int n = fe.PopNFrames(fe.NumFrames(), m);
    if (n > 0 && static_cast<int>(m.NumRows()) != fe.FeatureDim()) __builtin_trap();
  }
  fe.EndUtterance();
  const int n = fe.PopNFrames(fe.NumFrames(), m);
  if (n > 0 && static_cast<int>(m.NumRows()) != fe.FeatureDim()) __builtin_trap();
  return 0;
}
