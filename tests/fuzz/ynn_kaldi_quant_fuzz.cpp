// The Kaldi network loaders as the recognisers call them, from files: an nnet2 model (or a
// <QuantNnet> file) through LoadKaldiAndQuant, an nnet1 triple (.net, .prior, .mvn) through
// LoadKaldiNnet1AndQuant, each then quantised as asked. The Kaldi reading error is caught; a
// net that loads evaluates a block of zeros.
//
// Input: byte 0 picks the loader (bit 0: nnet1), the quantisation (bits 1-2: "16bit", "8bit",
// "float", "") and the log-softmax flag (bit 3); nnet1 then has the layout of the nnet1 target
// (u16 transform length, u16 prior length, transform, prior, net; a zero prior length leaves
// the prior file out), nnet2 the model file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/engine_core/am/ynn_net.h"
#include "convsdk/utils/log.h"
#include "tests/fuzz/fuzz_temp_dir.h"
#include "tests/fuzz/ynn_kaldi_nnet_fuzz_common.h"

namespace {

const char* const kQuant[] = {"16bit", "8bit", "float", ""};

const std::string& Dir() {
  static const fuzz_temp::Dir dir("ynn_kaldi_quant_fuzz");
  return dir.path();
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 1 << 16) return 0;
  const bool nnet1 = (data[0] & 1) != 0;
  const std::string quant = kQuant[(data[0] >> 1) & 3];
  const bool log_softmax = (data[0] & 8) != 0;
  const std::string base = Dir() + "/net";
  std::unique_ptr<quor::ynnNet> net;
  try {
    if (nnet1) {
      if (size < 5) return 0;
      const uint8_t* p = data + 5;
      const size_t rest = size - 5;
      const size_t mvn_len = std::min<size_t>(data[1] | (data[2] << 8), rest);
      const size_t prior_len = std::min<size_t>(data[3] | (data[4] << 8), rest - mvn_len);
      Write(base + ".mvn", p, mvn_len);
      if (prior_len > 0) {
        Write(base + ".prior", p + mvn_len, prior_len);
      } else {
        (void)unlink((base + ".prior").c_str());
      }
      Write(base + ".net", p + mvn_len + prior_len, rest - mvn_len - prior_len);
      net.reset(quor::ynnNet::LoadKaldiNnet1AndQuant(base, quant, log_softmax));
    } else {
      Write(base + ".mdl", data + 1, size - 1);
      net.reset(quor::ynnNet::LoadKaldiAndQuant(base + ".mdl", quant, log_softmax));
    }
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!net) return 0;
  if (net->layers_.empty()) __builtin_trap();
  ynn_kaldi_fuzz::EvaluateZeros(*net);
  return 0;
}
