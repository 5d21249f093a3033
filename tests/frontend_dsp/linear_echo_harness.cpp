// Runs the linear echo chain on files: raw 16-bit little-endian mono PCM at 16 kHz in, the
// echo-free microphone (kLatency samples late) out, and per 10 ms block TDE_delay() as text.
//
//   linear_echo_harness --mic M.pcm --ref R.pcm --out O.pcm [--delays D.txt] [--echo E.pcm]
//                       [--tde-ref T.pcm] [--no-pwfres] [--tde-fixed MS] [--tde-auto MS]
//                       [--update-code C] [--forgetting F] [--aec-blocks N]
//                       [--engine-defaults]
//
// --engine-defaults runs the engine's default front end's linear stage (later options still
// apply on top).
// --tde-ref writes the reference as the delay estimator left it (aligned with the echo).
//
// The reference is read as long as the microphone; a shorter one is padded with silence.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "linear_echo_chain.h"

namespace {

bool ReadPcm(const std::string& path, std::vector<int16_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  out->resize(bytes.size() / 2);
  for (size_t i = 0; i < out->size(); ++i)
    (*out)[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return true;
}

bool WritePcm(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  for (int16_t s : samples) {
    const char b[2] = {static_cast<char>(s & 0xff), static_cast<char>((s >> 8) & 0xff)};
    f.write(b, 2);
  }
  return static_cast<bool>(f);
}

int Usage() {
  std::fprintf(stderr,
               "usage: linear_echo_harness --mic M.pcm --ref R.pcm --out O.pcm [--delays D.txt]"
               " [--echo E.pcm] [--tde-ref T.pcm] [--no-pwfres] [--tde-fixed MS] [--tde-auto MS]"
               " [--update-code C] [--aec-blocks N] [--engine-defaults]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mic_path, ref_path, out_path, delays_path, echo_path, tde_ref_path;
  linear_echo::ChainOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--mic" && value(&mic_path)) continue;
    if (a == "--ref" && value(&ref_path)) continue;
    if (a == "--out" && value(&out_path)) continue;
    if (a == "--delays" && value(&delays_path)) continue;
    if (a == "--echo" && value(&echo_path)) continue;
    if (a == "--tde-ref" && value(&tde_ref_path)) continue;
    if (a == "--no-pwfres") {
      options.pwfres = false;
      continue;
    }
    if (a == "--tde-fixed" && value(&v)) {
      options.tde_fixed_ms = std::atoi(v.c_str());
      continue;
    }
    if (a == "--tde-auto" && value(&v)) {
      options.tde_auto_ms = std::atoi(v.c_str());
      continue;
    }
    if (a == "--engine-defaults") {
      options = linear_echo::EngineDefaults();
      continue;
    }
    if (a == "--aec-blocks" && value(&v)) {
      options.aec_blocks = std::atoi(v.c_str());
      continue;
    }
    if (a == "--forgetting" && value(&v)) {
      options.forgetting = std::strtof(v.c_str(), nullptr);
      continue;
    }
    if (a == "--update-code" && value(&v)) {
      options.update_code = std::strtof(v.c_str(), nullptr);
      continue;
    }
    return Usage();
  }
  if (mic_path.empty() || ref_path.empty() || out_path.empty()) return Usage();
  std::vector<int16_t> mic, ref;
  if (!ReadPcm(mic_path, &mic) || !ReadPcm(ref_path, &ref)) {
    std::fprintf(stderr, "linear_echo_harness: cannot read the input files\n");
    return 1;
  }
  const size_t blocks = mic.size() / linear_echo::kBlock;
  ref.resize(mic.size(), 0);
  linear_echo::Chain chain;
  int rc = chain.Init(options);
  if (rc != 0) {
    std::fprintf(stderr, "linear_echo_harness: chain init failed (%d)\n", rc);
    return 1;
  }
  std::vector<int16_t> out(blocks * linear_echo::kBlock), echo(out.size()), tde_ref(out.size());
  std::vector<int> delays(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = b * linear_echo::kBlock;
    delays[b] = chain.Process(&mic[at], &ref[at], &out[at],
                              echo_path.empty() ? nullptr : &echo[at],
                              tde_ref_path.empty() ? nullptr : &tde_ref[at]);
  }
  if (!WritePcm(out_path, out) || (!echo_path.empty() && !WritePcm(echo_path, echo)) ||
      (!tde_ref_path.empty() && !WritePcm(tde_ref_path, tde_ref))) {
    std::fprintf(stderr, "linear_echo_harness: cannot write the output\n");
    return 1;
  }
  if (!delays_path.empty()) {
    std::ofstream d(delays_path);
    for (int x : delays) d << x << '\n';
    if (!d) {
      std::fprintf(stderr, "linear_echo_harness: cannot write the delays\n");
      return 1;
    }
  }
  return 0;
}
