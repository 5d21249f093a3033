// Bytes into ynnNet::loadKaldi (an nnet2 model or a <QuantNnet> file). The Kaldi reading error
// is caught; a failed load keeps no layer; a net that loads evaluates a block of zeros, and a
// float one is also quantised to 16 and 8 bits and evaluated again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "convsdk/utils/log.h"
#include "tests/fuzz/ynn_kaldi_nnet_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size > 1 << 16) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  quor::ynnNet net;
  int width = 0;
  bool ok = false;
  try {
    ok = net.loadKaldi(is, &width);
  } catch (const std::runtime_error&) {
    ok = false;
  }
  if (!ok) {
    if (!net.layers_.empty()) __builtin_trap();
    return 0;
  }
  ynn_kaldi_fuzz::EvaluateZeros(net);
  if (width == 32) {
    for (int bits : {16, 8}) {
      quor::ynnNet q;
      const bool done = bits == 16 ? q.quantizeFloat16(net) : q.quantizeFloat8(net);
      if (!done) {
        if (!q.layers_.empty()) __builtin_trap();
        continue;
      }
      ynn_kaldi_fuzz::EvaluateZeros(q);
    }
  }
  return 0;
}
