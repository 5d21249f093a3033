// The acoustic-model factory on two streams cut from arbitrary bytes: a 4-byte little-endian
// tree length, the tree file, then the model file. A model that loads answers GetHMM for small
// windows and every query on every transition identifier.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

// Counts combo in base 5, lowest digit first, to fill the window with phones 0 to 4: at width 3,
// combo 38 gives 3, 2, 1. The 64 combinations cover only part of the 125 windows of that width.
void Windows(const quor::AcousticModel& am, int width) {
  std::vector<unsigned short> window(width);
  for (int combo = 0; combo < 64; ++combo) {
    int code = combo;
    for (int i = 0; i < width; ++i) {
      window[i] = static_cast<unsigned short>(code % 5);
      code /= 5;
    }
    quor::PhysicalHmm hmm;
    // A window may be refused with a runtime_error and the next is tried; an exception of another
    // type leaves the harness.
    try {
      am.GetHMM(window, hmm);
    } catch (const std::runtime_error&) {
      continue;
    }
    for (const auto& state : hmm.states) {
      for (int t : state.transition_ids) {
        // Real identifiers start at 1, so a 0 entry is skipped before it reaches the lookup.
        if (t != 0 && am.TransitionIdToPdf(t) != state.pdf_id) __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  if (size < 4 || size > 1 << 16) return 0;
  uint32_t tree_size = 0;
  std::memcpy(&tree_size, data, 4);
  const size_t rest = size - 4;
  // An oversized length is cut to what is there: 10 input bytes claiming a tree of 100 give a
  // 6-byte tree and an empty model.
  if (tree_size > rest) tree_size = static_cast<uint32_t>(rest);
  const char* bytes = reinterpret_cast<const char*>(data) + 4;
  std::istringstream tree(std::string(bytes, tree_size));
  std::istringstream mdl(std::string(bytes + tree_size, rest - tree_size));
  std::unique_ptr<quor::AcousticModel> am = quor::AcousticModelMaker::MakeFromBinaryFile(tree, mdl);
  if (am == nullptr) return 0;
  am->NumPdfs();
  am->GetMaxEmittingState();
  const int width = 2 * am->ContextSize() + 1;
  if (width <= 5) Windows(*am, width);
  // Identifiers run from 1 to NumTransitionIds() inclusive. Results are dropped; a throw or a
  // crash is what shows here.
  for (int t = 1; t <= am->NumTransitionIds(); ++t) {
    am->TransitionIdToPhone(t);
    am->TransitionIdToHmmState(t);
    am->TransitionIdToTransitionState(t);
    am->TransitionIdToTransitionIndex(t);
    am->TransitionIdToPdf(t);
    am->IsSelfLoop(t);
    am->IsLeftRight(t);
    am->SelfLoopOfSrcHmmState(t);
    am->GetTransitionLogProb(t);
  }
  return 0;
}
