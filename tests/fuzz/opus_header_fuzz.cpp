// Opus identification and comment headers and the encoded-ring record header, read from
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "convsdk/utils/audio_encoder.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/opus_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  // The cap keeps the cast to int in range.
  const int length = size > 4096 ? 4096 : static_cast<int>(size);
  convsdk::OpusHeader header;
  if (convsdk::OpusHeaderParse(data, length, &header)) {
    unsigned char packet[convsdk::kOpusHeadMaxBytes];
    const int n = convsdk::OpusHeaderToPacket(&header, packet, sizeof(packet));
    convsdk::OpusHeader again;
    // The order matters: a failed write gives no usable length, so n is tested before the packet
    // is parsed again. Only the channel and stream counts are compared.
    if (n <= 0 || !convsdk::OpusHeaderParse(packet, n, &again) ||
        again.channels != header.channels || again.nb_streams != header.nb_streams) {
      __builtin_trap();
    }
  }
  std::vector<unsigned char> tags(data, data + length);
  convsdk::OpusTagsAdd(&tags, "ENCODE=", "x");
  // Taken from the input again, because tags may have been changed by the call above.
  std::vector<unsigned char> copy(data, data + length);
  unsigned short payload = 0;
  // The length travels as one byte, so it is capped first: 300 becomes 255, where a bare cast
  // would give 44.
  convsdk::AudioEncoder::GetBytesFromOggOpusHeaderInfo(
      copy.empty() ? nullptr : copy.data(), static_cast<unsigned char>(length > 255 ? 255 : length),
      &payload);
  return 0;
}
