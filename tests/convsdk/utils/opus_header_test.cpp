/*
 * Pins down the bytes of the OpusHead and OpusTags packets. Writer tests compare sizes and fixed
 * offsets. Parser tests start from packets the writer has just made, whole or with one byte or the
 * length changed, so a broken writer makes them fail too. Tags tests begin a packet with
 * OpusTagsInit and grow it with OpusTagsAdd, which works only on a packet already begun.
 */
#include "convsdk/utils/opus_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace convsdk {
namespace {

// Takes an explicit length because the packets contain zero bytes, at which a C string would end.
std::string AsText(const unsigned char* p, int n) {
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

TEST(OpusHeaderToPacketTest, MonoFamilyZeroIsNineteenBytes) {
  OpusHeader h;
  h.version = 7;  // not written: the packet always says version 1
  h.channels = 1;
  h.preskip = 312;
  h.input_sample_rate = 16000;
  h.gain = 0;
  h.channel_mapping = 0;
  unsigned char out[kOpusHeadMaxBytes];
  // 8 magic bytes, 1 version, 1 channel count, 2 pre-skip, 4 sample rate, 2 gain and 1 mapping
  // family make 19.
  ASSERT_EQ(OpusHeaderToPacket(&h, out, sizeof(out)), 19);
  // Numbers are little-endian: 312 is 0x0138, stored as 38 01, and 16000 is 0x3E80, stored as 80
  // 3E 00 00.
  const unsigned char expected[19] = {'O',  'p',  'u',  's',  'H',  'e',  'a', 'd', 1, 1,
                                      0x38, 0x01, 0x80, 0x3E, 0x00, 0x00, 0,   0,   0};
  EXPECT_EQ(AsText(out, 19), AsText(expected, 19));
}

TEST(OpusHeaderToPacketTest, OtherFamiliesCarryStreamsAndMap) {
  OpusHeader h;
  h.channels = 3;
  h.channel_mapping = 1;
  h.nb_streams = 3;
  h.nb_coupled = 0;
  h.channel_map[0] = 0;
  h.channel_map[1] = 1;
  h.channel_map[2] = 2;
  unsigned char out[kOpusHeadMaxBytes];
  // The 19 fixed bytes, then a stream count, a coupled count and one map byte per channel: 19 + 2
  // + 3 = 24.
  ASSERT_EQ(OpusHeaderToPacket(&h, out, sizeof(out)), 24);
  EXPECT_EQ(out[18], 1);
  EXPECT_EQ(out[19], 3);
  EXPECT_EQ(out[20], 0);
  EXPECT_EQ(out[21], 0);
  EXPECT_EQ(out[22], 1);
  EXPECT_EQ(out[23], 2);
}

TEST(OpusHeaderToPacketTest, CapacityTooSmallGivesZero) {
  // Family 0 needs 19 bytes whatever the capacity beyond that; the others need 21 plus the channel
  // count, so 23 for 2 channels and 276 for 255. One byte less gives 0, not a shortened packet.
  struct Case {
    int family;
    int channels;
    int capacity;
    int expected;
  } cases[] = {
      {0, 1, 18, 0}, {0, 1, 19, 19}, {0, 2, 0, 0},       {1, 2, 19, 0},        {1, 2, 20, 0},
      {1, 2, 22, 0}, {1, 2, 23, 23}, {255, 255, 275, 0}, {255, 255, 276, 276},
  };
  for (const auto& c : cases) {
    OpusHeader h;
    h.channels = c.channels;
    h.channel_mapping = c.family;
    h.nb_streams = c.channels;
    // The spare byte keeps data() non-null at capacity 0, so that case tests the capacity and not
    // the null check.
    std::vector<unsigned char> out(static_cast<size_t>(c.capacity) + 1);
    EXPECT_EQ(OpusHeaderToPacket(&h, out.data(), c.capacity), c.expected)
        << "family " << c.family << " capacity " << c.capacity;
  }
  OpusHeader h;
  unsigned char out[32];
  EXPECT_EQ(OpusHeaderToPacket(nullptr, out, 32), 0);
  EXPECT_EQ(OpusHeaderToPacket(&h, nullptr, 32), 0);
  h.channels = 0;
  EXPECT_EQ(OpusHeaderToPacket(&h, out, 32), 0);
}

TEST(OpusHeaderParseTest, RoundTripsWhatTheWriterMakes) {
  for (int family : {0, 1}) {
    OpusHeader h;
    h.channels = 2;
    h.preskip = 3840;
    h.input_sample_rate = 48000;
    // A negative gain checks the sign: -256 is stored as 00 FF, which read as unsigned would come
    // back as 65280.
    h.gain = -256;
    h.channel_mapping = family;
    // A family 0 packet stops at byte 18 and carries no stream counts, so the parser has to fill
    // in one coupled stream for stereo by itself. These values are what it is expected to supply.
    h.nb_streams = family == 0 ? 1 : 2;
    h.nb_coupled = family == 0 ? 1 : 0;
    h.channel_map[0] = 0;
    h.channel_map[1] = 1;
    unsigned char out[kOpusHeadMaxBytes];
    const int n = OpusHeaderToPacket(&h, out, sizeof(out));
    OpusHeader parsed;
    ASSERT_TRUE(OpusHeaderParse(out, n, &parsed)) << family;
    EXPECT_EQ(parsed.channels, 2);
    EXPECT_EQ(parsed.preskip, 3840);
    EXPECT_EQ(parsed.input_sample_rate, 48000u);
    EXPECT_EQ(parsed.gain, -256);
    EXPECT_EQ(parsed.channel_mapping, family);
    EXPECT_EQ(parsed.nb_streams, h.nb_streams);
    EXPECT_EQ(parsed.nb_coupled, h.nb_coupled);
    EXPECT_EQ(parsed.channel_map[1], 1);
  }
}

TEST(OpusHeaderParseTest, RefusesMalformedHeaders) {
  OpusHeader h;
  h.channels = 2;
  h.channel_mapping = 1;
  h.nb_streams = 2;
  h.channel_map[1] = 1;
  unsigned char good[kOpusHeadMaxBytes];
  const int n = OpusHeaderToPacket(&h, good, sizeof(good));
  ASSERT_EQ(n, 23);
  // Each case spoils one thing in a valid 23-byte packet. Byte 8 is the version, where a set upper
  // half is refused; 9 is the channel count, 19 the streams, 20 the coupled streams, and 21 and 22
  // the map.
  struct Case {
    const char* name;
    int offset;  // -1: only shorten
    unsigned char value;
    int length;
  } cases[] = {
      {"short", -1, 0, 18},      {"short map", -1, 0, 22},
      {"magic", 0, 'X', 23},     {"major version", 8, 0x10, 23},
      {"no channels", 9, 0, 23}, {"coupled above streams", 20, 3, 23},
      {"no streams", 19, 0, 23}, {"map past streams", 22, 2, 23},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> p(good, good + n);
    if (c.offset >= 0) p[static_cast<size_t>(c.offset)] = c.value;
    OpusHeader out;
    EXPECT_FALSE(OpusHeaderParse(p.data(), c.length, &out)) << c.name;
  }
  // Family 0 describes at most two channels.
  unsigned char mono[kOpusHeadMaxBytes];
  OpusHeader m;
  ASSERT_EQ(OpusHeaderToPacket(&m, mono, sizeof(mono)), 19);
  // Only the channel count changes, and 19 bytes is still the full length for family 0, so the
  // refusal comes from the count.
  mono[9] = 3;
  OpusHeader out;
  EXPECT_FALSE(OpusHeaderParse(mono, 19, &out));
  EXPECT_FALSE(OpusHeaderParse(nullptr, 19, &out));
  // A silent (255) map entry is allowed.
  std::vector<unsigned char> p(good, good + n);
  p[22] = 255;
  EXPECT_TRUE(OpusHeaderParse(p.data(), n, &out));
}

TEST(OpusTagsTest, BuildsVendorAndComments) {
  std::vector<unsigned char> tags;
  OpusTagsInit(&tags, "libopus 1.3.1");
  // Each add appends its text at the end and also raises the comment count that sits right after
  // the vendor string.
  ASSERT_TRUE(OpusTagsAdd(&tags, "ENCODE=", "opusenc from x 1.0"));
  ASSERT_TRUE(OpusTagsAdd(&tags, "A=", "b"));
  std::string expected = "OpusTags";
  // The explicit size of 4 keeps the zero bytes of the length field. 0x0D is the 13 characters of
  // the vendor; 0x19 below is 25, the 7 of the key plus the 18 of the value.
  expected += std::string("\x0D\0\0\0", 4) + "libopus 1.3.1";
  expected += std::string("\x02\0\0\0", 4);
  expected += std::string("\x19\0\0\0", 4) + "ENCODE=opusenc from x 1.0";
  expected += std::string("\x03\0\0\0", 4) + "A=b";
  EXPECT_EQ(std::string(tags.begin(), tags.end()), expected);
}

TEST(OpusTagsTest, AddRefusesAnythingButATagsPacket) {
  // Sixteen bytes leave room for both the vendor length and the comment count, so the wrong magic
  // is the reason for the refusal.
  std::vector<unsigned char> tags = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd',
                                     0,   0,   0,   0,   0,   0,   0,   0};
  EXPECT_FALSE(OpusTagsAdd(&tags, "A=", "b"));
  std::vector<unsigned char> short_tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  EXPECT_FALSE(OpusTagsAdd(&short_tags, "A=", "b"));
  // A vendor length pointing past the end.
  std::vector<unsigned char> lying;
  OpusTagsInit(&lying, "v");
  // Byte 8 is the low byte of the vendor length: it turns 1 into 255 in a packet of 17 bytes.
  lying[8] = 0xFF;
  EXPECT_FALSE(OpusTagsAdd(&lying, "A=", "b"));
  EXPECT_FALSE(OpusTagsAdd(nullptr, "A=", "b"));
}

}  // namespace
}  // namespace convsdk
