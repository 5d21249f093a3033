/*
 * Writes and reads the OpusHead packet and builds the OpusTags packet, with multi-byte numbers
 * stored low byte first whatever the host's byte order. The head is written into a buffer of the
 * caller's, and the parser reads the same layout back with stricter checks on the stream layout.
 * The tags packet is a growing vector: OpusTagsInit lays down the start, then each OpusTagsAdd
 * appends at the end and raises the count in place, so nothing else may be appended after the
 * comments.
 */
#include "convsdk/utils/opus_header.h"

#include <cstring>

namespace convsdk {

namespace {

// The array also holds a terminating zero, so copies and comparisons name 8 bytes explicitly.
constexpr char kOpusHeadMagic[] = "OpusHead";
constexpr char kOpusTagsMagic[] = "OpusTags";

void PutLe16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// Widening before the shift keeps a top byte of 0x80 or more from overflowing a signed int.
uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void AppendLe32(std::vector<unsigned char>* out, uint32_t v) {
  unsigned char b[4];
  PutLe32(b, v);
  out->insert(out->end(), b, b + 4);
}

}  // namespace

// The checks come before the first write, so `out` is untouched when 0 is returned. Stream counts
// and the map are copied as given; the caller must make them consistent.
int OpusHeaderToPacket(const OpusHeader* header, unsigned char* out, int capacity) {
  if (header == nullptr || out == nullptr) return 0;
  if (header->channels < 1 || header->channels > 255) return 0;
  const int needed = header->channel_mapping == 0 ? 19 : 21 + header->channels;
  if (capacity < needed) return 0;
  std::memcpy(out, kOpusHeadMagic, 8);
  out[8] = 1;
  out[9] = static_cast<unsigned char>(header->channels);
  PutLe16(out + 10, static_cast<unsigned>(header->preskip));
  PutLe32(out + 12, header->input_sample_rate);
  // The conversion keeps the two's complement bits: a gain of -256 is stored as 00 FF, and the
  // parser's int16_t cast restores it.
  PutLe16(out + 16, static_cast<unsigned>(header->gain));
  out[18] = static_cast<unsigned char>(header->channel_mapping);
  if (header->channel_mapping == 0) return 19;
  out[19] = static_cast<unsigned char>(header->nb_streams);
  out[20] = static_cast<unsigned char>(header->nb_coupled);
  std::memcpy(out + 21, header->channel_map, static_cast<size_t>(header->channels));
  return needed;
}

bool OpusHeaderParse(const unsigned char* packet, int length, OpusHeader* header) {
  if (packet == nullptr || header == nullptr || length < 19) return false;
  if (std::memcmp(packet, kOpusHeadMagic, 8) != 0) return false;
  header->version = packet[8];
  // The upper four bits are the major version, so 1 to 15 pass and 16 is refused.
  if ((header->version & 0xF0) != 0) return false;
  header->channels = packet[9];
  if (header->channels < 1) return false;
  header->preskip = packet[10] | (packet[11] << 8);
  header->input_sample_rate = GetLe32(packet + 12);
  header->gain = static_cast<int16_t>(packet[16] | (packet[17] << 8));
  header->channel_mapping = packet[18];
  if (header->channel_mapping == 0) {
    if (header->channels > 2) return false;
    // Family 0 carries no stream table, so the layout follows from the channel count: one stream,
    // coupled for stereo and uncoupled for mono.
    header->nb_streams = 1;
    header->nb_coupled = header->channels - 1;
    header->channel_map[0] = 0;
    header->channel_map[1] = 1;
    return true;
  }
  // Only 19 bytes were assured so far; the counts and the map lie beyond them.
  if (length < 21 + header->channels) return false;
  header->nb_streams = packet[19];
  header->nb_coupled = packet[20];
  if (header->nb_streams < 1 || header->nb_coupled > header->nb_streams ||
      header->nb_streams + header->nb_coupled > 255) {
    return false;
  }
  // A coupled stream decodes to two channels, so 4 streams with 2 coupled give 6, and map entries
  // 0 to 5 are valid. Entry 255 marks a silent output channel.
  const int decoded_channels = header->nb_streams + header->nb_coupled;
  for (int i = 0; i < header->channels; ++i) {
    const int entry = packet[21 + i];
    if (entry != 255 && entry >= decoded_channels) return false;
    header->channel_map[i] = static_cast<unsigned char>(entry);
  }
  return true;
}

void OpusTagsInit(std::vector<unsigned char>* packet, const std::string& vendor) {
  packet->assign(kOpusTagsMagic, kOpusTagsMagic + 8);
  AppendLe32(packet, static_cast<uint32_t>(vendor.size()));
  packet->insert(packet->end(), vendor.begin(), vendor.end());
  // With an empty vendor text the packet is 16 bytes, the least OpusTagsAdd accepts.
  AppendLe32(packet, 0);
}

bool OpusTagsAdd(std::vector<unsigned char>* packet, const std::string& tag,
                 const std::string& value) {
  if (packet == nullptr || packet->size() < 16 ||
      std::memcmp(packet->data(), kOpusTagsMagic, 8) != 0) {
    return false;
  }
  const size_t vendor_length = GetLe32(packet->data() + 8);
  // The vendor text starts at byte 12, so a 10-byte vendor puts the count at 22 and the first
  // comment at 26.
  const size_t count_at = 12 + vendor_length;
  // Testing the vendor length by itself also catches a value so large that count_at would wrap
  // where size_t has 32 bits.
  if (vendor_length > packet->size() || count_at + 4 > packet->size()) return false;
  const uint32_t count = GetLe32(packet->data() + count_at);
  AppendLe32(packet, static_cast<uint32_t>(tag.size() + value.size()));
  packet->insert(packet->end(), tag.begin(), tag.end());
  packet->insert(packet->end(), value.begin(), value.end());
  // Raised last, so the count covers only comments that are complete; data() is fetched again
  // because the appends may have moved the storage.
  PutLe32(packet->data() + count_at, count + 1);
  return true;
}

}  // namespace convsdk
