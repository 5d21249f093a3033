// A context-dependency tree read from arbitrary bytes in the form the first byte picks. A
// tree that loads is queried, transformed and written back; the binary form must read back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/context_dep.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

void Exercise(const quor::kaldi::EventMap& tree) {
  std::vector<int> answers;
  tree.MultiMap({{0, 1}}, &answers);
  tree.MaxResult();
  auto pruned = tree.Prune();
  const quor::kaldi::ConstantEventMap leaf(7);
  auto copied = tree.Copy({nullptr, &leaf});
  try {
    auto mapped = tree.MapValues({-1, 0, 1}, {{0, 1}, {1, 2}, {2, 0}, {3, 3}});
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  if (size == 0 || size > 1 << 16) return 0;
  const bool binary = (data[0] & 1) != 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  quor::kaldi::ContextDependency ctx;
  try {
    ctx.Read(is, binary);
  } catch (const std::runtime_error&) {
    return 0;
  }
  ctx.NumPdfs();
  Exercise(*ctx.ToPdfMap());
  if (ctx.ContextWidth() <= 6) {
    std::vector<int> window(ctx.ContextWidth());
    for (int phone = 0; phone < 4; ++phone) {
      for (int& p : window) p = phone;
      for (int pdf_class = -1; pdf_class < 4; ++pdf_class) {
        int pdf = 0;
        ctx.Compute(window, pdf_class, &pdf);
      }
    }
  }
  std::stringstream first;
  ctx.Write(first, true);
  quor::kaldi::ContextDependency again;
  again.Read(first, true);  // a tree that loaded must load again: a throw here is a finding
  std::ostringstream second;
  again.Write(second, true);
  if (second.str() != first.str()) __builtin_trap();
  return 0;
}
