// Pushes arbitrary feature data into pass-by front ends. The first three bytes choose the
// feature dimension, mel-bin count and mode; then each push takes a length byte, a format
// byte and that many bytes of data. Frames must keep the front end's dimension and the
// pending count must never go negative.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/fe/pass_by_frondend/pass_by_frondend.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string config = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    char path[] = "/tmp/pass_by_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    return std::string(path);
  }();
  if (size < 3 || size > 8192) return 0;
  const int dim = data[0] % 40;
  const int mel = data[1] % 12;
  const bool direct = (data[2] & 1) != 0;
  {
    std::ofstream out(config, std::ios::trunc);
    out << "--PassByFrondEnd.featureDim=" << dim << "\n--PassByFrondEnd.melBins=" << mel
        << "\n--PassByFrondEnd.state_two=" << (direct ? "true" : "false") << "\n";
  }
  quor::PassByFrondEnd fe("PassByFrondEnd");
  const int code = fe.Init(config);
  if (code != 0 && code != 8 && code != 14) __builtin_trap();
  fe.BeginUtterance();
  quor::ynnFloatRuntimeMatrix m;
  size_t at = 3;
  while (at + 2 <= size) {
    const size_t len = std::min<size_t>(data[at], size - at - 2);
    const int format = data[at + 1] & 1 ? 3 : (data[at + 1] & 2 ? 9999 : data[at + 1]);
    fe.PushAudio(data + at + 2, static_cast<int>(len),
                 static_cast<quor::QUOR_FE_AUDIOFORMAT>(format));
    at += 2 + len;
    if (fe.NumFrames() < 0) __builtin_trap();
    const int n = fe.PeekNFrames(2, m);
    if (n > 0 && static_cast<int>(m.NumRows()) != fe.FeatureDim()) __builtin_trap();
    if ((data[at - 1] & 4) != 0) fe.PopNFrames(1, m);
    if ((data[at - 1] & 8) != 0) fe.BeginUtterance();
  }
  return 0;
}
