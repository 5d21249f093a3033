// The voice activity detector's outside input: the service's JSON settings and the engine's
// option text with its model bytes. The input's first byte picks the form:
//  - even: the rest is a JSON file given to VadImplCfg::LoadConfig;
//  - odd: the rest is split at the first 0 byte into option text and model bytes; an engine
//    is built from them (never through the model cache, which keeps models for good) and,
//    when it is not refused, runs half a second of audio in both calling styles.
// Never a crash, a hang, a read past the input or a leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/utils/log.h"
#include "frontend_dsp/QspOptNet.h"

namespace {

std::string TempFile(const char* stem, const uint8_t* data, size_t size) {
  const std::string path = std::string("/tmp/vad_config_fuzz_") + stem + "_" + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

void Callback(void*, int, bool) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    const std::string path = TempFile("json", rest, n);
    vkssdk::VadImplCfg cfg;
    cfg.LoadConfig(path.c_str());
    std::remove(path.c_str());
    return 0;
  }
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(rest, 0, n));
  const size_t text_len = zero != nullptr ? static_cast<size_t>(zero - rest) : n;
  const size_t model_off = zero != nullptr ? text_len + 1 : n;
  const std::string cfg = TempFile("cfg", rest, text_len);
  QspOptModel* model = QspOpt_CreateModelFromMem(rest + model_off, n - model_off);
  {
    quor::NNVad vad(cfg.c_str(), model);
    if (vad.Refusal().empty()) {
      vad.SetVoiceStartWithSignCallback(&Callback, nullptr);
      vad.SetVoiceEndWithSignCallback(&Callback, nullptr);
      vad.BeginUtterance();
      std::vector<short> audio(8000);
      for (size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<short>((n ? rest[i % n] : 0) * 97 - 12000);
      }
      vad.SetData(audio.data(), 8000);
      vad.DoDetect(false);
      vad.SetData2(audio.data() + 4000, 8000, true);
      VksVadResult* r = vad.DoDetect2();
      VksVadResult_Release(&r);
    }
  }
  QspOpt_ReleaseModel(model);
  std::remove(cfg.c_str());
  return 0;
}
