// A transition model (with its topology) read from arbitrary bytes in the form the first byte
// picks. A model that loads answers every query on every identifier and writes back to the
// same bytes in the binary form.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/engine_core/kaldi/transition_model.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  if (size == 0 || size > 1 << 16) return 0;
  const bool binary = (data[0] & 1) != 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  quor::kaldi::TransitionModel model;
  try {
    model.Read(is, binary);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (int t = 1; t <= model.NumTransitionIds(); ++t) {
    const int s = model.TransitionIdToTransitionState(t);
    const int index = model.TransitionIdToTransitionIndex(t);
    if (model.PairToTransitionId(s, index) != t) __builtin_trap();
    model.TransitionIdToPhone(t);
    model.TransitionIdToHmmState(t);
    model.TransitionIdToPdf(t);
    model.IsSelfLoop(t);
    model.SelfLoopOf(s);
    model.GetTransitionLogProb(t);
    model.GetNonSelfLoopLogProb(s);
    model.GetTopo().NumPdfClasses(model.TransitionStateToPhone(s));
  }
  std::stringstream first;
  model.Write(first, true);
  quor::kaldi::TransitionModel again;
  again.Read(first, true);  // a model that loaded must load again: a throw here is a finding
  std::ostringstream second;
  again.Write(second, true);
  if (second.str() != first.str()) __builtin_trap();
  return 0;
}
