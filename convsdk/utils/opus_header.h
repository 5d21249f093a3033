#ifndef CONVSDK_UTILS_OPUS_HEADER_H_
#define CONVSDK_UTILS_OPUS_HEADER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace convsdk {

// Fields of the Ogg Opus identification header (RFC 7845, section 5.1).
struct OpusHeader {
  int version = 1;
  int channels = 1;  // 1..255
  int preskip = 0;   // samples at 48 kHz to drop at the start
  uint32_t input_sample_rate = 16000;
  int gain = 0;             // Q7.8 dB
  int channel_mapping = 0;  // mapping family
  int nb_streams = 1;
  int nb_coupled = 0;
  unsigned char channel_map[255] = {0};
};

// Longest OpusHead packet: 21 bytes + a 255-entry channel map.
inline constexpr int kOpusHeadMaxBytes = 276;

// Serialises `header` into `out` as an OpusHead packet: 19 bytes for mapping family 0,
// 21 + channels otherwise; byte 8 (version) is always 1. Returns the length, or 0 when
// `header` or `out` is null, `capacity` is too small or `channels` is outside 1..255.
int OpusHeaderToPacket(const OpusHeader* header, unsigned char* out, int capacity);

// Reads an OpusHead packet. False, leaving `header` unspecified, when the packet is
// shorter than its form needs, lacks the magic, has a major version other than 0, no
// channels, or a stream layout that cannot be decoded (family 0 with more than 2
// channels, coupled streams above streams, map entries past the streams).
bool OpusHeaderParse(const unsigned char* packet, int length, OpusHeader* header);

// Starts an OpusTags packet: "OpusTags", the vendor length (LE32) and text, a comment
// count of 0. Replaces whatever `packet` held.
void OpusTagsInit(std::vector<unsigned char>* packet, const std::string& vendor);

// Appends the comment "<tag><value>" (tag given with its '=', e.g. "ENCODE=") and adds 1
// to the comment count. False when `packet` does not start as OpusTagsInit leaves it.
bool OpusTagsAdd(std::vector<unsigned char>* packet, const std::string& tag,
                 const std::string& value);

}  // namespace convsdk

#endif  // CONVSDK_UTILS_OPUS_HEADER_H_
