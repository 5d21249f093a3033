// The example host's WAV reader on arbitrary bytes: never a crash or an out-of-bounds read;
// whatever it accepts is whole 16-bit frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  example::WavAudio wav;
  std::string error;
  if (example::ParseWav(bytes, &wav, &error)) {
    if (wav.channels < 1 || wav.samples.size() % static_cast<size_t>(wav.channels) != 0 ||
        wav.samples.size() * 2 > size) {
      __builtin_trap();
    }
  } else if (error.empty()) {
    __builtin_trap();
  }
  return 0;
}
