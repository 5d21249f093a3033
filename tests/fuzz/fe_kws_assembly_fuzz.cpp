// The echo-cancelling front end assembled from its model files as the engine builds it:
// fe_kws_init with a residual-echo model, a noise model and a double-talk model of any bytes
// (each sized against the others and the feature settings), then a few blocks of microphone and
// reference audio and the release.
//
// Input: byte 0 the stage switches (bit 0 echo canceller, bit 1 delay estimation, bit 2
// alignment, bit 3 ramps, bit 4 betas from the configuration, bits 5-7 the double-talk delay
// in 10 ms); then three u16 lengths (little-endian) of the residual-echo, noise and double-talk
// model files (0xffff: no such stage); then the three files; the rest is audio.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include "frontend_dsp/FeEngine.h"
#include "frontend_dsp/FeKws.h"
}

#include "tests/fuzz/fuzz_temp_dir.h"

namespace {

constexpr int kBlockBytes = 320;  // 10 ms at 16 kHz, 16-bit

const std::string& Dir() {
  static const fuzz_temp::Dir dir("fe_kws_assembly_fuzz");
  return dir.path();
}

std::string Put(const char* name, const uint8_t* data, size_t size) {
  const std::string path = Dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) __builtin_trap();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  size_t lens[3];
  size_t at = 7;
  for (int i = 0; i < 3; ++i) lens[i] = data[1 + 2 * i] | (data[2 + 2 * i] << 8);
  std::string paths[3];
  const char* const names[3] = {"aes.bin", "ns.bin", "dtd.txt"};
  bool present[3];
  for (int i = 0; i < 3; ++i) {
    present[i] = lens[i] != 0xffff;
    if (!present[i]) continue;
    const size_t n = std::min(lens[i], size - at);
    paths[i] = Put(names[i], data + at, n);
    at += n;
  }

  fe_config cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  if (fe_get_defaultParams(&cfg) != 0) __builtin_trap();
  cfg.alg_AEC_enable = flags & 1;
  cfg.alg_TDE_enable = (flags >> 1) & 1;
  cfg.alg_AES_alignEn = (flags >> 2) & 1;
  cfg.alg_RAMP_enable = (flags >> 3) & 1;
  if ((flags & 16) != 0) {
    cfg.alg_AES_beta_vad = 0.5f;
    cfg.alg_AES_beta_asr = 1.0f;
  } else {
    cfg.alg_AES_beta_vad = -1.0f;
    cfg.alg_AES_beta_asr = -1.0f;
  }
  cfg.alg_VAD_delay = 10 * (flags >> 5);
  cfg.aes_model_file = present[0] ? paths[0].c_str() : nullptr;
  cfg.nnmask_model_file = present[1] ? paths[1].c_str() : nullptr;
  cfg.vad_model_file = present[2] ? paths[2].c_str() : nullptr;

  FeAecHandle* h = fe_kws_init(&cfg);
  if (h == nullptr) return 0;
  // Microphone and reference of four blocks from the rest of the input (zeros past its end).
  std::vector<char> mic(4 * kBlockBytes, 0), ref(4 * kBlockBytes, 0);
  for (size_t i = 0; i < mic.size() && at + 2 * i + 1 < size; ++i) {
    mic[i] = static_cast<char>(data[at + 2 * i]);
    ref[i] = static_cast<char>(data[at + 2 * i + 1]);
  }
  std::vector<short> out(mic.size() / 2), out2(mic.size() / 2);
  int out_len = 0;
  (void)fe_kws_process_micref(h, mic.data(), ref.data(), static_cast<int>(mic.size()), out.data(),
                              out2.data(), &out_len);
  if (out_len < 0 || out_len > static_cast<int>(mic.size())) __builtin_trap();
  if (fe_kws_uninit(&h) != 0 || h != nullptr) __builtin_trap();
  return 0;
}
