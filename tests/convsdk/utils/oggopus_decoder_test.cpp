/*
 * Tests a streaming Ogg Opus decoder by feeding it byte slices of a stream and checking the PCM it
 * returns by size, content and logged messages. Streams come from three sources: the project's own
 * encoder, the opusenc tool, and pages assembled by hand with libogg for layouts the other two do
 * not give. Expected sizes are worked out from the stream itself, either as full packets less the
 * pre-skip or as the final granule position less the pre-skip. Granules and pre-skip count 48 kHz
 * samples whatever the output rate, so at 16 kHz they are divided by three. Tests that need an
 * external tool skip themselves when it is not installed.
 */
#include "convsdk/utils/oggopus_decoder.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_encoder.h"
#include "convsdk/utils/opus_header.h"
#include "support/codec_log_capture.h"
#include "support/codec_test_audio.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::OggPage;

const char kOpusenc[] = "/usr/bin/opusenc";

// Builds Ogg pages by hand for streams our writer does not make.
class OggBuilder {
 public:
  explicit OggBuilder(int serial) { ogg_stream_init(&os_, serial); }
  ~OggBuilder() { ogg_stream_clear(&os_); }
  // Queues one packet without making a page. The granule is the stream position at the end of the
  // packet, in 48 kHz samples. Packets added between two Flush calls share a page where libogg
  // allows it, which is how the tests choose page layout.
  void Add(const std::string& packet, bool bos, bool eos, int64_t granule) {
    ogg_packet op{};
    // libogg takes a non-const pointer but only copies the bytes into its own buffer, so the
    // const_cast does not let the string change and the packet need not outlive this call.
    op.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(packet.data()));
    op.bytes = static_cast<long>(packet.size());
    op.b_o_s = bos ? 1 : 0;
    op.e_o_s = eos ? 1 : 0;
    op.granulepos = granule;
    op.packetno = packetno_++;
    ogg_stream_packetin(&os_, &op);
  }
  // Forces out everything queued, even if it does not fill a page. The loop is needed because one
  // call can give several pages. Each page points into the stream state's memory, so it is copied
  // out before the next libogg call.
  std::string Flush() {
    std::string out;
    ogg_page og;
    while (ogg_stream_flush(&os_, &og) != 0) {
      out.append(reinterpret_cast<const char*>(og.header), static_cast<size_t>(og.header_len));
      out.append(reinterpret_cast<const char*>(og.body), static_cast<size_t>(og.body_len));
    }
    return out;
  }

 private:
  ogg_stream_state os_{};
  int64_t packetno_ = 0;
};

// Builds an identification header with an identity channel map. Family 0 allows one stream,
// coupled only for stereo, so nb_coupled is 0 for one channel and 1 for two. Other families get
// one uncoupled stream per channel here. The default pre-skip of 312 is 104 samples at 16 kHz.
std::string OpusHeadPacket(int channels, int family, int preskip = 312) {
  OpusHeader h;
  h.channels = channels;
  h.preskip = static_cast<uint16_t>(preskip);
  h.channel_mapping = family;
  h.nb_streams = family == 0 ? 1 : channels;
  h.nb_coupled = family == 0 ? channels - 1 : 0;
  for (int i = 0; i < channels; ++i) h.channel_map[i] = static_cast<unsigned char>(i);
  unsigned char buf[kOpusHeadMaxBytes];
  const int n = OpusHeaderToPacket(&h, buf, sizeof(buf));
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string OpusTagsPacket() {
  std::vector<unsigned char> tags;
  OpusTagsInit(&tags, "test");
  return std::string(tags.begin(), tags.end());
}

// 20 ms raw Opus packets of 16 kHz mono audio.
std::vector<std::string> EncodePackets(const std::vector<int16_t>& pcm) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<std::string> packets;
  // 320 samples are 20 ms at 16 kHz. A tail shorter than one frame is dropped, so callers pass
  // multiples of 320 to have all of their audio encoded. One encoder serves all packets, so each
  // packet depends on those before it and they must be decoded in order.
  for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    unsigned char buf[1500];
    const int n = opus_encode(enc, pcm.data() + at, 320, buf, sizeof(buf));
    packets.emplace_back(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  opus_encoder_destroy(enc);
  return packets;
}

// Audio packets of the first Opus stream in `stream` (after its two header packets).
std::vector<std::string> AudioPackets(const std::string& stream) {
  std::vector<OggPage> pages;
  EXPECT_TRUE(testing_support::ParseOggPages(stream, &pages));
  std::vector<std::string> packets;
  for (const auto& page : pages) {
    for (const auto& p : page.packets) packets.push_back(p);
  }
  // The first two packets are OpusHead and OpusTags and hold no audio.
  if (packets.size() >= 2) packets.erase(packets.begin(), packets.begin() + 2);
  return packets;
}

// PCM bytes the packets decode to, each in full.
size_t PacketBytes(const std::vector<std::string>& packets, int rate, int channels) {
  size_t total = 0;
  for (const auto& p : packets) {
    // The sample count is per channel and read from the packet's own header, without decoding. The
    // last factor of 2 is the size of a 16-bit sample.
    total +=
        static_cast<size_t>(opus_packet_get_nb_samples(
            reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()), rate)) *
        static_cast<size_t>(channels) * 2;
  }
  return total;
}

// PCM bytes of the pre-skip of the stream's OpusHead, at `rate`.
size_t PreskipBytes(const std::string& stream, int rate, int channels) {
  const int preskip = testing_support::OpusPreskip(stream);
  EXPECT_GE(preskip, 0);
  // Multiplying before dividing keeps the precision: 312 * 16000 / 48000 is 104 samples, or 208
  // bytes in mono.
  return static_cast<size_t>(preskip) * static_cast<size_t>(rate) / 48000 *
         static_cast<size_t>(channels) * 2;
}

// PCM bytes of a whole stream that ends with an end-of-stream page: its final granule
// position less its pre-skip (RFC 7845), at `rate`.
size_t TrimmedBytes(const std::string& stream, int rate, int channels) {
  std::vector<OggPage> pages;
  EXPECT_TRUE(testing_support::ParseOggPages(stream, &pages));
  if (pages.empty()) return 0;
  // Bit 4 of the header type marks the end of the stream. Without it the last granule does not
  // trim the audio, so this helper suits opusenc streams, while the tests on WriterStream output
  // use PreskipBytes.
  EXPECT_TRUE(pages.back().header_type & 4) << "no end-of-stream page";
  // The last granule counts from the start of the stream and includes the pre-skip. A final
  // granule of 144312 with a pre-skip of 312 leaves 144000 samples, which is 3 s, or 48000 samples
  // at 16 kHz. This holds only for streams whose granules start at zero.
  const int64_t samples = pages.back().granule - testing_support::OpusPreskip(stream);
  return static_cast<size_t>(samples * rate / 48000) * static_cast<size_t>(channels) * 2;
}

std::string RunOpusenc(const std::vector<int16_t>& samples, int rate, int channels,
                       const std::string& args = "") {
  testing_support::TempDir dir;
  const std::string wav = dir.File("in.wav");
  const std::string opus = dir.File("out.opus");
  EXPECT_TRUE(testing_support::WriteWav(wav, samples, rate, channels));
  std::string log;
  const int status = testing_support::RunCommand(
      std::string(kOpusenc) + " --quiet " + args + " '" + wav + "' '" + opus + "'", &log);
  EXPECT_EQ(status, 0) << log;
  return testing_support::ReadFile(opus);
}

// Our own writer's stream: `chunks` 100 ms chunks of a tone.
std::string WriterStream(int chunks, bool restart_and_repeat = false) {
  std::string stream;
  OggOpusDataEncoder writer;
  EXPECT_EQ(writer.OggopusEncoderCreate(testing_support::AppendToString, &stream, 16000, 1), 0);
  // One 100 ms chunk is 1600 samples, or 3200 bytes, at 16 kHz mono. The decoded audio is one
  // chunk longer than what is fed in, because a silent lead of the same length comes first.
  const std::string tone = testing_support::SamplesToBytes(
      testing_support::MakeSine(440.0, 16000, chunks * 1600, 8000.0));
  for (int round = 0; round < (restart_and_repeat ? 2 : 1); ++round) {
    if (round == 1) {
      // After the restart the same tone is sent again behind new headers, so the result is two
      // chained streams, each with its own lead.
      EXPECT_EQ(writer.OggopusSoftRestart(), 0);
    }
    for (int i = 0; i < chunks; ++i) {
      EXPECT_EQ(writer.OggopusEncode(tone.data() + i * 3200, 3200, false), 0);
    }
  }
  return stream;
}

// Decodes the whole stream in a single call. The vector starts empty, so the returned byte count
// must equal its size. A negative error code becomes a huge size_t and fails that check too.
std::vector<uint8_t> DecodeAll(OggOpusDataDecoder* reader, const std::string& stream) {
  std::vector<uint8_t> pcm;
  const int n = reader->OggopusDecode(reinterpret_cast<const unsigned char*>(stream.data()),
                                      static_cast<int>(stream.size()), &pcm);
  EXPECT_EQ(static_cast<size_t>(n), pcm.size());
  return pcm;
}

class OggOpusDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { logsdk::Log::SetLogLevel(logsdk::LogLevelNone); }
  // GTEST_SKIP returns only from the function it is in. A test that calls this helper must
  // therefore check IsSkipped() and return itself, or it would go on without the tool.
  void RequireOpusenc() {
    if (!testing_support::ToolPresent(kOpusenc)) GTEST_SKIP() << "opusenc not installed";
  }
};

class OggOpusDecoderRateTest : public OggOpusDecoderTest,
                               public ::testing::WithParamInterface<int> {};

// Decodes one stream three ways: whole, in random slices into a vector, and in random slices into
// a fixed buffer. All three must give identical bytes, which requires the decoder to keep partial
// pages and its trim state between calls.
TEST_P(OggOpusDecoderRateTest, RandomSlicesDecodeLikeOneSliceTrimmedToTheGranules) {
  RequireOpusenc();
  if (IsSkipped()) return;
  const int rate = GetParam();
  const std::string stream =
      RunOpusenc(testing_support::MakeSine(440.0, 16000, 16000 * 3, 9000.0), 16000, 1);
  ASSERT_FALSE(stream.empty());
  const std::vector<std::string> packets = AudioPackets(stream);
  ASSERT_GT(packets.size(), 100u);

  OggOpusDataDecoder whole;
  ASSERT_EQ(whole.OggopusDecoderCreate(rate, 1), 0);
  const std::vector<uint8_t> reference = DecodeAll(&whole, stream);
  // Pre-skip and end trim: what the final granule position says, not every packet in full.
  EXPECT_EQ(reference.size(), TrimmedBytes(stream, rate, 1));
  EXPECT_LT(reference.size(), PacketBytes(packets, rate, 1));
  const std::vector<int16_t> samples =
      testing_support::BytesToSamples(reference.data(), reference.size());
  // Measures 2 s starting half a second in, which stays inside the 3 s of audio and clear of the
  // codec's settling at the start and of the trimmed end.
  EXPECT_NEAR(testing_support::EstimateFrequency(samples.data() + rate / 2, rate * 2, rate), 440.0,
              2.0);

  // The seed differs on each run, so it goes into the trace; a failing slice pattern can be
  // replayed by putting the reported seed here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // A slice can be a single byte, so page headers and bodies get cut at arbitrary points.
  std::uniform_int_distribution<int> slice(1, 4096);
  OggOpusDataDecoder sliced;
  ASSERT_EQ(sliced.OggopusDecoderCreate(rate, 1), 0);
  std::vector<uint8_t> pcm;
  // 1 MiB is more than the whole decode, about 288000 bytes for 3 s at 48 kHz mono, so the limit
  // cannot cut any call in the fixed-buffer part.
  std::vector<uint8_t> buffer(1 << 20);
  std::vector<uint8_t> via_pointer;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(stream.size() - at, static_cast<size_t>(slice(rng)));
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    // The vector form appends, so pcm gathers the output of all slices. A return of 0 is normal
    // for a slice that completes no page.
    ASSERT_GE(sliced.OggopusDecode(p, static_cast<int>(n), &pcm), 0);
    at += n;
  }
  EXPECT_EQ(pcm, reference);

  // The fixed-buffer form gives the same bytes when its limit is large enough.
  OggOpusDataDecoder fixed;
  ASSERT_EQ(fixed.OggopusDecoderCreate(rate, 1), 0);
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(stream.size() - at, static_cast<size_t>(slice(rng)));
    const int got =
        fixed.OggopusDecode(reinterpret_cast<const unsigned char*>(stream.data() + at),
                            static_cast<int>(n), buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_GE(got, 0);
    via_pointer.insert(via_pointer.end(), buffer.begin(), buffer.begin() + got);
    at += n;
  }
  EXPECT_EQ(via_pointer, reference);
}

// At 16000 granules have to be scaled by a third, while at 48000 they map one to one.
INSTANTIATE_TEST_SUITE_P(Rates, OggOpusDecoderRateTest, ::testing::Values(16000, 48000));

TEST_F(OggOpusDecoderTest, OutputLimitCutsAndWritesNothingPastIt) {
  const std::string stream = WriterStream(3);  // lead + 3 packets of 100 ms
  OggOpusDataDecoder reference;
  ASSERT_EQ(reference.OggopusDecoderCreate(16000, 1), 0);
  const std::vector<uint8_t> full = DecodeAll(&reference, stream);
  ASSERT_EQ(full.size(), 4u * 3200u - PreskipBytes(stream, 16000, 1));

  testing_support::CodecLogCapture capture;
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  // The 64 bytes past the limit hold a marker value, so a write beyond the limit shows up as a
  // changed byte.
  std::vector<uint8_t> out(1000 + 64, 0xEE);
  const int n = reader.OggopusDecode(reinterpret_cast<const unsigned char*>(stream.data()),
                                     static_cast<int>(stream.size()), out.data(), 1000);
  EXPECT_EQ(n, 1000);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, full.begin()));
  for (size_t i = 1000; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
  EXPECT_EQ(capture.Count("Now modify decoded bytes to 1000."), 1);
  // The lead packet alone is longer than 1000 bytes, so it is the one cut short and logged once
  // above. The three packets after it find the buffer already full, and each logs this line.
  EXPECT_EQ(capture.Count("Out buffer is overflow!! Offset is 1000 and limited buffer 1000."), 3);
}

TEST_F(OggOpusDecoderTest, HeadersAndTwoAudioPagesInOneSlice) {
  const std::string stream = WriterStream(1);  // OpusHead, OpusTags, lead, chunk
  std::vector<OggPage> pages;
  ASSERT_TRUE(testing_support::ParseOggPages(stream, &pages));
  ASSERT_EQ(pages.size(), 4u);
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  const std::vector<uint8_t> pcm = DecodeAll(&reader, stream);
  ASSERT_EQ(pcm.size(), 2u * 3200u - PreskipBytes(stream, 16000, 1));
  const std::vector<int16_t> s = testing_support::BytesToSamples(pcm.data(), pcm.size());
  // The silent lead, then the tone (both 1600 samples, less the pre-skip off the front).
  ASSERT_EQ(s.size(), 3200u - PreskipBytes(stream, 16000, 1) / 2);
  // With a pre-skip of 312 the lead ends at sample 1600 - 104 = 1496, so the first window of 1400
  // samples is all silence. The second covers 1700 to 2999 of 3096 samples, all tone. A sine of
  // amplitude 8000 has an RMS near 5657, well above the bound.
  EXPECT_LT(testing_support::Rms(s.data(), 1400), 200.0);
  EXPECT_GT(testing_support::Rms(s.data() + 1700, 1300), 3000.0);
}

TEST_F(OggOpusDecoderTest, APageWithThreePacketsYieldsAllInOrder) {
  std::vector<int16_t> pcm(960, 0);
  const std::vector<int16_t> tone = testing_support::MakeSine(440.0, 16000, 320, 12000.0);
  std::copy(tone.begin(), tone.end(), pcm.begin() + 320);  // quiet, loud, quiet
  const std::vector<std::string> packets = EncodePackets(pcm);
  ASSERT_EQ(packets.size(), 3u);
  OggBuilder b(5);
  b.Add(OpusHeadPacket(1, 0), true, false, 0);
  std::string stream = b.Flush();
  b.Add(OpusTagsPacket(), false, false, 0);
  stream += b.Flush();
  // No flush between the packets, so all three land on one page, which carries the last packet's
  // granule, 2880.
  for (int i = 0; i < 3; ++i) b.Add(packets[static_cast<size_t>(i)], false, false, 960 * (i + 1));
  stream += b.Flush();

  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  const std::vector<uint8_t> out = DecodeAll(&reader, stream);
  ASSERT_EQ(out.size(), 3u * 640u - PreskipBytes(stream, 16000, 1));
  const std::vector<int16_t> s = testing_support::BytesToSamples(out.data(), out.size());
  const double quiet = testing_support::Rms(s.data(), 200);
  // Dropping the 104 samples of pre-skip cancels the encoder's delay, so the loud packet sits at
  // samples 320 to 639 again. The windows 0 to 199 and 400 to 599 are thus wholly quiet and wholly
  // loud.
  const double loud = testing_support::Rms(s.data() + 400, 200);
  // The added 1.0 keeps the bound above zero when the quiet part decodes to pure silence.
  EXPECT_GT(loud, 10.0 * (quiet + 1.0));
}

TEST_F(OggOpusDecoderTest, OpusHeadSplitOverTwoSlicesCompletesOnTheSecond) {
  const std::string stream = WriterStream(1);
  std::vector<OggPage> pages;
  ASSERT_TRUE(testing_support::ParseOggPages(stream, &pages));
  // An Ogg page is a fixed 27-byte header, then the lacing table, then the body.
  const size_t head_page = 27 + pages[0].lacing.size() + pages[0].body.size();
  const size_t tags_page = 27 + pages[1].lacing.size() + pages[1].body.size();
  testing_support::CodecLogCapture capture;
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  std::vector<uint8_t> pcm;
  const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
  // 20 bytes are less than the fixed page header, so the decoder can only store them and wait. The
  // next call starts at byte 20 and must not repeat them.
  EXPECT_EQ(reader.OggopusDecode(p, 20, &pcm), 0);
  EXPECT_EQ(reader.OggopusDecode(p + 20, static_cast<int>(head_page + tags_page - 20), &pcm), 0);
  EXPECT_EQ(capture.Count("Parse header failed!"), 0);
  EXPECT_EQ(capture.Count("Skipped comment packet."), 1);
  const int n = reader.OggopusDecode(p + head_page + tags_page,
                                     static_cast<int>(stream.size() - head_page - tags_page), &pcm);
  EXPECT_EQ(static_cast<size_t>(n), 2u * 3200u - PreskipBytes(stream, 16000, 1));
}

TEST_F(OggOpusDecoderTest, PagesOfAnotherStreamBeforeOpusHeadAreSkipped) {
  OggBuilder other(7);
  // The explicit length is needed because the text has NUL bytes in it, and a plain C string would
  // end at the first one.
  other.Add(std::string("fishead\0\0\0\0\0\0\0\0\0", 16), true, false, 0);
  std::string stream = other.Flush();
  other.Add("not opus data", false, false, 10);
  stream += other.Flush();
  stream += WriterStream(2);
  testing_support::CodecLogCapture capture;
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  EXPECT_EQ(DecodeAll(&reader, stream).size(), 3u * 3200u - PreskipBytes(stream, 16000, 1));
  EXPECT_EQ(capture.Count("Skipped page."), 2);
}

TEST_F(OggOpusDecoderTest, GarbageBetweenPagesIsSkipped) {
  const std::string clean = WriterStream(3);
  std::vector<OggPage> pages;
  ASSERT_TRUE(testing_support::ParseOggPages(clean, &pages));
  std::string dirty;
  size_t at = 0;
  for (const auto& page : pages) {
    const size_t len = 27 + page.lacing.size() + page.body.size();
    // The junk contains the OggS capture pattern, so matching the pattern alone would find a false
    // page start. It also follows the last page, where no further page comes to resynchronise on.
    dirty += clean.substr(at, len) + "garbage OggS junk";
    at += len;
  }
  OggOpusDataDecoder a;
  OggOpusDataDecoder b;
  ASSERT_EQ(a.OggopusDecoderCreate(16000, 1), 0);
  ASSERT_EQ(b.OggopusDecoderCreate(16000, 1), 0);
  const std::vector<uint8_t> want = DecodeAll(&a, clean);
  EXPECT_EQ(want.size(), 4u * 3200u - PreskipBytes(clean, 16000, 1));
  EXPECT_EQ(DecodeAll(&b, dirty), want);
}

TEST_F(OggOpusDecoderTest, ABadPacketIsSkippedAndTheNextOnesDecode) {
  const std::vector<std::string> good =
      EncodePackets(testing_support::MakeSine(440.0, 16000, 640, 8000.0));
  OggBuilder b(1);
  b.Add(OpusHeadPacket(1, 0), true, false, 0);
  // Both headers are queued before one Flush, yet they end up on separate pages, because libogg
  // puts the first packet of a stream on a page of its own.
  b.Add(OpusTagsPacket(), false, false, 0);
  std::string stream = b.Flush();
  b.Add(good[0], false, false, 960);
  // The bad packet repeats granule 960 since it adds no playable time. The page ends at 1920,
  // which matches the two good packets of 960 granules each.
  b.Add(std::string("\xFF\xFF", 2), false, false, 960);  // 120 frames: not a valid packet
  b.Add(good[1], false, false, 1920);
  stream += b.Flush();
  testing_support::CodecLogCapture capture;
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  EXPECT_EQ(DecodeAll(&reader, stream).size(), 2u * 640u - PreskipBytes(stream, 16000, 1));
  // -4 is libopus's OPUS_INVALID_PACKET. The error costs only that packet: the decoder goes on to
  // the next one on the same page, and the call still returns the good audio.
  EXPECT_EQ(capture.Count("Decode packet failed: ret=-4!"), 1);
}

TEST_F(OggOpusDecoderTest, ShortIdentificationHeaderIsRefused) {
  OggBuilder b(1);
  // The magic matches but only two bytes follow it, so the packet is taken for an OpusHead and
  // then fails to parse. The call yields no PCM and no error code.
  b.Add("OpusHead\x01\x01", true, false, 0);
  std::string stream = b.Flush();
  testing_support::CodecLogCapture capture;
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  EXPECT_EQ(DecodeAll(&reader, stream).size(), 0u);
  EXPECT_EQ(capture.Count("Parse header failed!"), 1);
}

TEST_F(OggOpusDecoderTest, ChainedStreamsDecodeOneAfterTheOther) {
  // Our own writer after a soft restart: same serial, headers again.
  const std::string restarted = WriterStream(2, true);
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  // Each stream of the chain drops its own pre-skip.
  EXPECT_EQ(DecodeAll(&reader, restarted).size(), 6u * 3200u - 2 * PreskipBytes(restarted, 16000, 1));

  // The part above needs no tool, so it has already run when a missing opusenc skips the rest.
  RequireOpusenc();
  if (IsSkipped()) return;
  const std::string first =
      RunOpusenc(testing_support::MakeSine(300.0, 16000, 8000, 8000.0), 16000, 1);
  const std::string second =
      RunOpusenc(testing_support::MakeSine(600.0, 16000, 8000, 8000.0), 16000, 1);
  OggOpusDataDecoder chained;
  ASSERT_EQ(chained.OggopusDecoderCreate(16000, 1), 0);
  // Here both streams end with an end-of-stream page, so each is trimmed at both ends by its own
  // pre-skip and final granule. Trim state carried over from the first would change the size of
  // the second.
  EXPECT_EQ(DecodeAll(&chained, first + second).size(),
            TrimmedBytes(first, 16000, 1) + TrimmedBytes(second, 16000, 1));
}

TEST_F(OggOpusDecoderTest, StereoStreamDecodesWithItsOwnLayout) {
  RequireOpusenc();
  if (IsSkipped()) return;
  // Different tones left and right, so swapped or mixed channels show up as a wrong frequency.
  const std::vector<int16_t> left = testing_support::MakeSine(440.0, 16000, 16000, 8000.0);
  const std::vector<int16_t> right = testing_support::MakeSine(880.0, 16000, 16000, 8000.0);
  std::vector<int16_t> inter;
  for (size_t i = 0; i < left.size(); ++i) {
    inter.push_back(left[i]);
    inter.push_back(right[i]);
  }
  const std::string stream = RunOpusenc(inter, 16000, 2, "--bitrate 64");
  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 2), 0);
  const std::vector<uint8_t> pcm = DecodeAll(&reader, stream);
  ASSERT_EQ(pcm.size(), TrimmedBytes(stream, 16000, 2));
  const std::vector<int16_t> s = testing_support::BytesToSamples(pcm.data(), pcm.size());
  std::vector<int16_t> l;
  std::vector<int16_t> r;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    l.push_back(s[i]);
    r.push_back(s[i + 1]);
  }
  EXPECT_NEAR(testing_support::EstimateFrequency(l.data() + 4000, 8000, 16000), 440.0, 3.0);
  EXPECT_NEAR(testing_support::EstimateFrequency(r.data() + 4000, 8000, 16000), 880.0, 3.0);
}

// Agreement with opusdec: the same number of samples, sample-aligned (the correlation of
// the two decodes peaks within a sample of lag 0; an untrimmed start would put it at -104
// at 16 kHz), and
// equal within the codec's tolerance. At 48 kHz the two decodes are the same but for
// rounding (measured 118 dB); at 16 kHz opusdec decodes at 48 kHz and resamples while the
// reader decodes at 16 kHz, which leaves them a fraction of a sample apart (measured about
// 0.6 samples, 19 dB).
class OggOpusDecoderOpusdecTest : public OggOpusDecoderTest,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(OggOpusDecoderOpusdecTest, TrimmedOutputIsSampleAlignedWithOpusdec) {
  RequireOpusenc();
  if (IsSkipped()) return;
  if (!testing_support::ToolPresent("/usr/bin/opusdec")) GTEST_SKIP() << "opusdec not installed";
  const int rate = GetParam();
  testing_support::TempDir dir;
  // The extra 123 samples make the length no multiple of the 320-sample frame, so the end trim has
  // to fall inside a packet.
  const std::string stream =
      RunOpusenc(testing_support::MakeSpeechLike(16000, 16000 * 2 + 123, 7), 16000, 1);
  const std::string opus_path = dir.File("in.opus");
  {
    std::FILE* f = std::fopen(opus_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), f), stream.size());
    // Closing the file writes out buffered data, so it must happen before opusdec reads the file.
    std::fclose(f);
  }
  std::string log;
  // Dither would add random noise to the reference and lower the measured SNR.
  ASSERT_EQ(testing_support::RunCommand("/usr/bin/opusdec --quiet --no-dither --rate " +
                                            std::to_string(rate) + " '" + opus_path + "' '" +
                                            dir.File("ref.wav") + "'",
                                        &log),
            0)
      << log;
  std::vector<int16_t> ref;
  int ref_rate = 0, ref_channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(dir.File("ref.wav"), &ref, &ref_rate, &ref_channels));
  ASSERT_EQ(ref_rate, rate);
  ASSERT_EQ(ref_channels, 1);

  OggOpusDataDecoder reader;
  ASSERT_EQ(reader.OggopusDecoderCreate(rate, 1), 0);
  const std::vector<uint8_t> pcm = DecodeAll(&reader, stream);
  const std::vector<int16_t> ours = testing_support::BytesToSamples(pcm.data(), pcm.size());
  ASSERT_EQ(ours.size(), ref.size());
  // 2 s + 123 samples of 16 kHz input, at the output rate.
  EXPECT_EQ(ours.size(), static_cast<size_t>((16000 * 2 + 123) * (rate / 16000)));

  const double offset = testing_support::AlignmentOffset(ours, ref, 160);
  RecordProperty("offset_samples", std::to_string(offset));
  // The looser bound at 16 kHz leaves room for the fraction of a sample that resampling adds, yet
  // is far below the 104 samples a missing pre-skip trim would give.
  EXPECT_LT(std::fabs(offset), rate == 48000 ? 0.1 : 1.0) << "peak at lag " << offset;
  const double snr_db = testing_support::SnrDb(ref, ours);
  RecordProperty("snr_db", std::to_string(snr_db));
  // Both bounds lie well under the measured values, so they catch a real mismatch and not small
  // changes in rounding or resampling.
  EXPECT_GT(snr_db, rate == 48000 ? 60.0 : 12.0) << "SNR " << snr_db << " dB";
}

INSTANTIATE_TEST_SUITE_P(Rates, OggOpusDecoderOpusdecTest, ::testing::Values(16000, 48000));

// A 48 kHz granule stream at 16 kHz: three 20 ms packets (960 granules each).
std::string ThreePacketStream(int preskip, int64_t first_granule, int64_t last_granule,
                              bool eos) {
  const std::vector<std::string> packets =
      EncodePackets(testing_support::MakeSine(440.0, 16000, 960, 8000.0));
  OggBuilder b(3);
  b.Add(OpusHeadPacket(1, 0, preskip), true, false, 0);
  std::string stream = b.Flush();
  b.Add(OpusTagsPacket(), false, false, 0);
  stream += b.Flush();
  // The first packet gets its own page, so the final page has a known granule before it from which
  // its trim is counted.
  b.Add(packets[0], false, false, first_granule);
  stream += b.Flush();
  // -1 means no granule is given. It does not reach the page header, because the next packet ends
  // on the same page and sets the page's granule.
  b.Add(packets[1], false, false, -1);
  b.Add(packets[2], false, eos, last_granule);
  stream += b.Flush();
  return stream;
}

TEST_F(OggOpusDecoderTest, EndTrimComesFromTheFinalPageOnly) {
  struct Case {
    const char* what;
    int preskip;
    int64_t first_granule;
    int64_t last_granule;
    bool eos;
    size_t samples;  // at 16 kHz
  };
  // Each packet is 320 samples at 16 kHz. On a marked final page, the samples kept are the granule
  // gap to the page before, divided by three: 2180 - 960 = 1220 gives 406, plus the first packet's
  // 320 makes 726. The result stays between nothing and the decoded 640, so 9000 adds no padding
  // and 100 drops the whole page. A pre-skip of 1500 removes 500 samples, all of the first packet
  // and 180 of the second.
  const Case cases[] = {
      {"granules as decoded, no pre-skip", 0, 960, 2880, true, 960},
      {"final page 700 granules short", 0, 960, 2180, true, 320 + 1220 / 3},
      {"the same page without the end-of-stream mark", 0, 960, 2180, false, 960},
      {"final granule beyond the audio", 0, 960, 9000, true, 960},
      {"final granule before the previous page", 0, 960, 100, true, 320},
      {"pre-skip longer than one packet", 1500, 960, 2880, true, 960 - 500},
      {"pre-skip and end trim", 312, 960, 2580, true, 320 + 1620 / 3 - 104},
      // A stream that starts later (a live stream): the trim is relative to the page before.
      {"stream starting at granule 96000", 0, 96960, 96960 + 1000, true, 320 + 1000 / 3},
  };
  for (const Case& c : cases) {
    const std::string stream = ThreePacketStream(c.preskip, c.first_granule, c.last_granule, c.eos);
    OggOpusDataDecoder reader;
    ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
    // Two bytes per sample, as the output is 16-bit mono.
    EXPECT_EQ(DecodeAll(&reader, stream).size(), 2 * c.samples) << c.what;
  }
}

TEST_F(OggOpusDecoderTest, TrimmedSamplesAreTheFirstAndTheLastOnes) {
  // Untrimmed and trimmed decodes of the same packets: the trimmed one is the untrimmed one
  // less its first 100 and last 140 samples.
  const std::string full = ThreePacketStream(0, 960, 2880, false);
  // A pre-skip of 300 granules is 100 samples and the 420 missing at the end are 140, which leaves
  // 720 of 960.
  const std::string trimmed = ThreePacketStream(300, 960, 2880 - 420, true);
  OggOpusDataDecoder a;
  OggOpusDataDecoder b;
  ASSERT_EQ(a.OggopusDecoderCreate(16000, 1), 0);
  ASSERT_EQ(b.OggopusDecoderCreate(16000, 1), 0);
  const std::vector<uint8_t> whole = DecodeAll(&a, full);
  const std::vector<uint8_t> cut = DecodeAll(&b, trimmed);
  ASSERT_EQ(whole.size(), 2u * 960u);
  ASSERT_EQ(cut.size(), 2u * (960u - 100u - 140u));
  // 200 bytes are the 100 skipped samples. The bytes match exactly only if the skipped samples are
  // still decoded and then thrown away, since later packets build on the decoder state they leave.
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin() + 200));
}

TEST_F(OggOpusDecoderTest, BadArgumentsAndLifecycle) {
  testing_support::CodecLogCapture capture;
  OggOpusDataDecoder reader;
  unsigned char data[4] = {1, 2, 3, 4};
  unsigned char out[16];
  std::vector<uint8_t> vec;
  // A decode before creation returns its own code, unlike the bad arguments below, which return 0.
  EXPECT_EQ(reader.OggopusDecode(data, 4, out, 16), kOggOpusNoPage);  // not created
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  struct Case {
    const unsigned char* data;
    int length;
    unsigned char* out;
    int limit;
  } cases[] = {{nullptr, 4, out, 16},
               {data, 0, out, 16},
               {data, -1, out, 16},
               {data, 4, nullptr, 16},
               {data, 4, out, 0}};
  for (const auto& c : cases) EXPECT_EQ(reader.OggopusDecode(c.data, c.length, c.out, c.limit), 0);
  EXPECT_EQ(reader.OggopusDecode(nullptr, 4, &vec), 0);
  EXPECT_EQ(reader.OggopusDecode(data, 4, nullptr), 0);
  // Five calls on the buffer form and two on the vector form. The capture was already active for
  // the call before creation, so this count also shows that call does not log the message.
  EXPECT_EQ(capture.Count("invalid params"), 7);
  EXPECT_EQ(reader.OggopusDestroy(), 0);
  // Destroying twice is allowed, and the same object can be created again afterwards.
  EXPECT_EQ(reader.OggopusDestroy(), 0);
  // 44100 is not a rate Opus can decode to. The failed creation leaves the object usable, as the
  // next line creates it again.
  EXPECT_EQ(reader.OggopusDecoderCreate(44100, 1), kCodecCreateFailed);
  EXPECT_EQ(reader.OggopusDecoderCreate(48000, 0), 0);  // below 2 means mono
  EXPECT_EQ(reader.channels(), 1);
  EXPECT_EQ(reader.OpusDecoderTryCreate(48000, 1), 0);
}

}  // namespace
}  // namespace convsdk
