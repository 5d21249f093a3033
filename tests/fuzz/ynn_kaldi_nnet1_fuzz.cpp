// One input split into an nnet1 net, transform and prior stream (two u16 lengths first) into
// ynnNet::loadKaldiNnet1. The Kaldi reading error is caught; a failed load keeps no layer; a
// net that loads evaluates a block of zeros.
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
  if (size > 1 << 16 || size < 4) return 0;
  const size_t mvn_len = std::min<size_t>(data[0] | (data[1] << 8), size - 4);
  const size_t prior_len = std::min<size_t>(data[2] | (data[3] << 8), size - 4 - mvn_len);
  const char* p = reinterpret_cast<const char*>(data) + 4;
  std::istringstream mvn(std::string(p, mvn_len));
  std::istringstream prior(std::string(p + mvn_len, prior_len));
  std::istringstream net_bytes(std::string(p + mvn_len + prior_len, size - 4 - mvn_len - prior_len));
  quor::ynnNet net;
  int width = 0;
  bool ok = false;
  try {
    ok = net.loadKaldiNnet1(net_bytes, prior, mvn, &width, (data[0] & 1) == 0, 1);
  } catch (const std::runtime_error&) {
    ok = false;
  }
  if (!ok) {
    if (!net.layers_.empty()) __builtin_trap();
    return 0;
  }
  ynn_kaldi_fuzz::EvaluateZeros(net);
  return 0;
}
