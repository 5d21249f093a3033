// Feeds arbitrary option text to the option registry, as a string and as a stream, into one
// option of each type.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/base/result_code.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

}  // namespace

// Binds six locals of different types to one registry and reads the same text into them twice,
// first as a string and then as a stream. Both reads must return the same code, and the second
// starts from whatever values the first left behind. The locals are declared before the registry
// that takes their addresses, so they outlive it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  const std::string text(reinterpret_cast<const char*>(data), size);

  bool flag = false;
  int count = 3;
  unsigned int size_opt = 7;
  float scale = 1.5f;
  double ratio = 0.25;
  std::string name = "def";
  quor::ParseOptions po("fuzz");
  po.Register("Comp::flag", &flag, "a flag");
  po.Register("Comp::count", &count, "a count");
  po.Register("Comp::size", &size_opt, "a size");
  po.Register("Comp::scale", &scale, "a scale");
  po.Register("Comp::ratio", &ratio, "a ratio");
  po.Register("Comp::name", &name, "a name");

  const int r1 = po.ReadConfigString(text);
  std::istringstream is(text);
  const int r2 = po.ReadConfigFile(is);
  const bool known = [](int r) {
    return r == quor::kOk || r == quor::kStreamBroken || r == quor::kCheckFailed;
  }(r1);
  // Only r1 is tested against the three codes, since equality then covers r2 as well.
  if (!known || r1 != r2) __builtin_trap();
  return 0;
}
