// The voice activity detector as the engine starts it: option file and model file in a work
// folder, read by VadImpl::Init through the process-wide model cache (a model is loaded once per
// path and kept), then a detection over a tenth of a second of audio. The cache keeps what
// loads for good, so the inputs share eight folders: a folder whose model loaded reuses it, one
// whose model was refused loads again.
//
// Input: byte 0 picks the folder (low 3 bits) and leaves out the model file (bit 3) or the
// option file (bit 4); the rest is split at the first 0 byte into option text and model bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/utils/log.h"
#include "tests/fuzz/fuzz_temp_dir.h"

namespace {

const std::string& Root() {
  static const fuzz_temp::Dir root("vad_init_fuzz");
  return root.path();
}

void Put(const std::string& path, const uint8_t* data, size_t size, bool present) {
  if (!present) {
    (void)unlink(path.c_str());
    return;
  }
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
  if (size < 1 || size > (1u << 20)) return 0;
  const std::string dir = Root() + "/w" + std::to_string(data[0] & 7) + "/";
  (void)mkdir(dir.c_str(), 0700);
  (void)mkdir((dir + "ol_vad").c_str(), 0700);
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(rest, 0, n));
  const size_t text_len = zero != nullptr ? static_cast<size_t>(zero - rest) : n;
  const size_t model_off = zero != nullptr ? text_len + 1 : n;
  Put(dir + "ol_vad/ol_vad.cfg", rest, text_len, (data[0] & 16) == 0);
  Put(dir + "ol_vad.bin", rest + model_off, n - model_off, (data[0] & 8) == 0);

  convsdk::VadImpl vad(nullptr, "fuzz");
  if (vad.Init(dir.c_str()) != convsdk::kVadSuccess) {
    if (vad.Engine() != nullptr) __builtin_trap();
    return 0;
  }
  if (vad.Engine() == nullptr) __builtin_trap();
  if (vad.Start("fuzz") == convsdk::kVadSuccess) {
    std::vector<short> audio(1600);  // 100 ms: a few frames of every stage
    for (size_t i = 0; i < audio.size(); ++i) {
      audio[i] = static_cast<short>((n ? rest[i % n] : 0) * 97 - 12000);
    }
    (void)vad.UpdateData(audio.data(), audio.size());
    VksVadResult* result = nullptr;
    (void)vad.UpdateData(audio.data(), audio.size() / 2, &result);
    (void)vad.VadResultRelease(&result);
    (void)vad.FinishDetection();
    (void)vad.Stop();
  }
  (void)vad.Release();
  return 0;
}
