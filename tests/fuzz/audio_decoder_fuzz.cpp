// Downstream audio from the service: Ogg Opus in arbitrary slices and raw Opus chunks in
// each framing, through both decoding forms.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "convsdk/utils/audio_decoder.h"
#include "convsdk/utils/log.h"

// Turns one input into a decoder setup and a run of slices fed to that one decoder. The first byte
// picks format, rate and channels: 0x16 gives "opu2", 48000 and 2 channels. Slices start at the
// third byte and alternate between the growing-vector and fixed-buffer calls, so both forms work
// on the same decoder state.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  static const char* const kFormats[] = {"opus", "opu", "opu2", "raw-opus"};
  static const int kRates[] = {16000, 48000, 8000, 24000};
  const char* format = kFormats[data[0] & 3];
  const int rate = kRates[(data[0] >> 2) & 3];
  const int channels = (data[0] & 0x10) ? 2 : 1;
  convsdk::AudioDecoder dec;
  if (dec.TryCreateAudioDecoder(format, channels, rate, nullptr) != 0) return 0;
  size_t at = 2;
  std::vector<uint8_t> pcm;
  std::vector<unsigned char> out(4096);
  bool fixed = false;
  while (at < size) {
    // Each slice: one length byte (1..256), then that many bytes.
    const size_t want = static_cast<size_t>(data[at]) + 1;
    ++at;
    // A last slice is cut to the bytes left; a length byte at the very end leaves none and ends
    // the loop.
    const size_t n = want < size - at ? want : size - at;
    if (n == 0) break;
    if (fixed) {
      // The second byte's low bit holds for the whole input, so capacity is 0 in every fixed call
      // or in none.
      const int capacity = (data[1] & 1) ? 0 : static_cast<int>(out.size());
      if (capacity == 0) out.assign(100 * n, 0);
      const int got = dec.AudioDecoding(data + at, static_cast<int>(n), out.data(), capacity);
      if (got > static_cast<int>(out.size())) __builtin_trap();
    } else {
      pcm.clear();
      const int got = dec.AudioDecoding(data + at, static_cast<int>(n), &pcm);
      // The sign is tested first because a negative result cast to size_t would look like a huge
      // length.
      if (got > 0 && static_cast<size_t>(got) > pcm.size()) __builtin_trap();
    }
    fixed = !fixed;
    at += n;
  }
  return 0;
}
