/*
 * Drives OggOpusDataEncoder with 16 kHz sine tones and checks the Ogg pages that come out. The
 * fixture's sink collects the accepted bytes in one string, which is parsed back into pages so
 * that granules, flags, sequence numbers and packet durations can be compared with exact values.
 * Granules count 48 kHz samples, so each 16 kHz input sample adds 3 and a 100 ms chunk adds 4800.
 * A stream opens with two header pages and 100 ms of silence, and ends on an empty call or the
 * finish flag. Later tests cover restart, write failures, bad setups, the output queue, stereo and
 * decoding with the external tools.
 */
#include "convsdk/utils/oggopus_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/log.h"
#include "support/codec_log_capture.h"
#include "support/codec_test_audio.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::OggPage;

// This is a size in bytes: 1600 samples of 2 bytes each. The fixture's Tone() counts samples
// instead, so the same chunk is Tone(1600) there.
constexpr int kChunk = 3200;  // 100 ms of 16 kHz mono

// Asks libopus itself for the encoder delay, so the expected pre-skip follows the installed
// library. The result is in 16 kHz samples, and callers multiply it by 3 to get 48 kHz units: a
// delay of 104 gives a pre-skip of 312.
int EncoderLookahead() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(enc);
  return lookahead;
}

// Duration in samples at 48 kHz of a single-stream Opus packet.
int PacketSamples48k(const std::string& packet) {
  return opus_packet_get_nb_samples(reinterpret_cast<const unsigned char*>(packet.data()),
                                    static_cast<opus_int32>(packet.size()), 48000);
}

// Each test gets a fresh mono encoder whose output lands in out_. Tests clear out_ between steps
// so that Pages() shows just the pages written since then.
class OggOpusEncoderTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can rely on an open
  // mono stream.
  void SetUp() override {
    logsdk::Log::SetLogLevel(logsdk::LogLevelWarning);
    ASSERT_EQ(Create(1), 0);
  }

  // Can be called again on a writer that already has an encoder, as the stereo test does to change
  // the channel count.
  int Create(int channels) {
    writer_.SetBitrate(27800);
    writer_.SetEnableVbr(true);
    return writer_.OggopusEncoderCreate(&OggOpusEncoderTest::Sink, this, 16000, channels);
  }

  // Stands in for the caller's output. Returning 0 instead of the length reports a failed write,
  // and a refused block leaves nothing in out_.
  static unsigned long Sink(const unsigned char* data, int length, void* user) {
    auto* self = static_cast<OggOpusEncoderTest*>(user);
    if (self->fail_writes_ > 0) {
      --self->fail_writes_;
      return 0;
    }
    self->out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return static_cast<unsigned long>(length);
  }

  // Starts the sine at the phase reached by the samples fed so far, so consecutive chunks join
  // without a jump. After 1500 samples at 440 Hz, for example, the next chunk starts 41.25 cycles
  // in.
  std::string Tone(int samples, double freq = 440.0) {
    return testing_support::SamplesToBytes(testing_support::MakeSine(
        freq, 16000, samples, 8000.0, 2.0 * M_PI * freq * tone_pos_ / 16000.0));
  }
  // The tone position moves on even when the encoder refuses the chunk. The division by 2 turns
  // bytes into mono samples, so interleaved stereo has to bypass this helper.
  int Feed(const std::string& pcm, bool finish = false) {
    tone_pos_ += static_cast<int>(pcm.size() / 2);
    return writer_.OggopusEncode(pcm.data(), static_cast<int>(pcm.size()), finish);
  }

  // Parses the whole of out_, which must therefore begin on a page boundary. Clearing it between
  // encoder calls keeps that true, because the encoder hands over complete pages.
  std::vector<OggPage> Pages() {
    std::vector<OggPage> pages;
    EXPECT_TRUE(testing_support::ParseOggPages(out_, &pages));
    return pages;
  }

  OggOpusDataEncoder writer_;
  std::string out_;
  // Number of coming sink calls to refuse; it counts calls, not pages or bytes.
  int fail_writes_ = 0;
  // Mono samples passed to Feed() so far, used for the phase of the next tone.
  int tone_pos_ = 0;
};

// One 1600-sample chunk must give four pages: two headers, the silent lead and the chunk. Nothing
// is held back until a second chunk arrives.
TEST_F(OggOpusEncoderTest, FirstChunkWritesHeadersSilentLeadAndTheChunk) {
  ASSERT_EQ(Feed(Tone(1600)), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 4u);
  // OpusHead: its own page, beginning of stream, granule 0, serial 0.
  EXPECT_EQ(pages[0].header_type, 2);
  EXPECT_EQ(pages[0].granule, 0);
  EXPECT_EQ(pages[0].serial, 0u);
  EXPECT_EQ(pages[0].sequence, 0u);
  ASSERT_EQ(pages[0].packets.size(), 1u);
  const std::string& head = pages[0].packets[0];
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head.substr(0, 8), "OpusHead");
  EXPECT_EQ(head[8], 1);  // version
  EXPECT_EQ(head[9], 1);  // channels
  // The pre-skip is stored low byte first: 312 is 0x38, 0x01. The casts stop a byte above 0x7F
  // from being sign-extended where char is signed.
  const int preskip =
      static_cast<unsigned char>(head[10]) | (static_cast<unsigned char>(head[11]) << 8);
  EXPECT_EQ(preskip, 3 * EncoderLookahead());
  // The explicit length of 4 is needed because the string holds zero bytes, at which the plain
  // constructor would stop.
  EXPECT_EQ(head.substr(12, 4), std::string("\x80\x3E\0\0", 4));  // 16000
  EXPECT_EQ(head[18], 0);                                         // mapping family
  // OpusTags: vendor is the library version, one ENCODE= comment.
  ASSERT_EQ(pages[1].packets.size(), 1u);
  const std::string& tags = pages[1].packets[0];
  const std::string vendor = opus_get_version_string();
  EXPECT_EQ(tags.substr(0, 8), "OpusTags");
  // The vendor text starts at offset 12, after the 8-byte magic and a 4-byte length.
  EXPECT_EQ(tags.substr(12, vendor.size()), vendor);
  EXPECT_NE(tags.find("ENCODE=opusenc from opus-tools of Vekgroup Lumora 1.3.5"),
            std::string::npos);
  // Silent lead, then the chunk itself: one packet per page, 100 ms each.
  EXPECT_EQ(pages[2].granule, 4800);
  EXPECT_EQ(pages[3].granule, 9600);
  for (int i = 2; i < 4; ++i) {
    ASSERT_EQ(pages[static_cast<size_t>(i)].packets.size(), 1u);
    EXPECT_EQ(PacketSamples48k(pages[static_cast<size_t>(i)].packets[0]), 4800);
    // Bit 4 of the header type marks the end of the stream, which an ordinary chunk must not set.
    EXPECT_EQ(pages[static_cast<size_t>(i)].header_type & 4, 0);
  }
}

// A stream has to start with a whole 1600-sample frame. The refused 1500 samples must not be
// buffered, and the empty call before any stream exists must succeed without ending anything, so
// the next whole chunk still opens a normal stream at sequence 0.
TEST_F(OggOpusEncoderTest, FirstChunkOfAnotherSizeWritesNothing) {
  EXPECT_EQ(Feed(Tone(1500)), kOggOpusEncodeFailed);
  EXPECT_EQ(writer_.OggopusEncode(nullptr, 0, false), 0);
  EXPECT_TRUE(out_.empty());
  ASSERT_EQ(Feed(Tone(1600)), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].sequence, 0u);
  EXPECT_EQ(pages[0].header_type, 2);
}

// Follows the leftover between calls. 3200 samples make two packets; 2000 make one and leave 400;
// the next 1200 complete that remainder to 1600. Each packet adds 4800 to the granule, which stood
// at 9600 after the first chunk.
TEST_F(OggOpusEncoderTest, EveryWholeFrameOfALongerChunkIsEncoded) {
  ASSERT_EQ(Feed(Tone(1600)), 0);
  out_.clear();
  ASSERT_EQ(Feed(Tone(3200)), 0);
  std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].granule, 14400);
  EXPECT_EQ(pages[1].granule, 19200);
  // A partial frame waits for the rest instead of being padded mid-stream.
  out_.clear();
  ASSERT_EQ(Feed(Tone(2000)), 0);
  pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].granule, 24000);
  out_.clear();
  ASSERT_EQ(Feed(Tone(1200)), 0);
  pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].granule, 28800);
}

// An empty call ends a running stream even though its finish argument is false. With a delay of
// 104 samples the last granule is 6 * 4800 + 312 = 29112, and the 104 padding samples fit in a
// 320-sample frame, which is 960 at 48 kHz.
TEST_F(OggOpusEncoderTest, EmptyCallEndsTheStreamWithAPaddedFrame) {
  const int chunks = 5;
  for (int i = 0; i < chunks; ++i) ASSERT_EQ(Feed(Tone(1600)), 0);
  out_.clear();
  ASSERT_EQ(writer_.OggopusEncode(nullptr, 0, false), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].header_type & 4, 4);
  const int preskip = 3 * EncoderLookahead();
  // Input samples (silent lead included) at 48 kHz plus the pre-skip.
  EXPECT_EQ(pages[0].granule, (chunks + 1) * 4800 + preskip);
  // The padding (pre-skip / 3 samples) fits in the smallest 20 ms frame.
  ASSERT_EQ(pages[0].packets.size(), 1u);
  EXPECT_EQ(PacketSamples48k(pages[0].packets[0]), 960);
  // The stream is over.
  EXPECT_EQ(Feed(Tone(1600)), kOggOpusEncodeFailed);
  EXPECT_EQ(writer_.OggopusEncode(nullptr, 0, false), kOggOpusEncodeFailed);
}

// The 500 samples are less than a frame, so they are accepted without output and wait for the end
// call. The final granule counts the lead, two chunks and the rest: 5300 * 3 + 312 = 16212, not
// the full length of the 640-sample frame.
TEST_F(OggOpusEncoderTest, ShortLastChunkBecomesOneShortenedFinalFrame) {
  ASSERT_EQ(Feed(Tone(1600)), 0);
  ASSERT_EQ(Feed(Tone(1600)), 0);
  out_.clear();
  ASSERT_EQ(Feed(Tone(500)), 0);
  EXPECT_TRUE(out_.empty());
  ASSERT_EQ(writer_.OggopusEncode(nullptr, 0, false), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].packets.size(), 1u);
  // 500 samples + 104 predicted, rounded up to 640 (40 ms).
  EXPECT_EQ(PacketSamples48k(pages[0].packets[0]), 1920);
  EXPECT_EQ(pages[0].granule, (3 * 1600 + 500) * 3 + 3 * EncoderLookahead());
}

// Finishing with data takes two packets, since the chunk fills its own frame and the delay padding
// needs another. The end granule is 14400 + 312 = 14712, while the 20 ms end frame reaches 15360,
// so the decoder has enough samples to trim.
TEST_F(OggOpusEncoderTest, FinishWithDataFlushesTheEncoderDelay) {
  ASSERT_EQ(Feed(Tone(1600)), 0);
  out_.clear();
  ASSERT_EQ(Feed(Tone(1600), true), 0);
  const std::vector<OggPage> pages = Pages();
  // The chunk's own packet, then the end frame holding the padding.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].granule, 14400);
  EXPECT_EQ(pages[0].header_type & 4, 0);
  EXPECT_EQ(pages[1].header_type & 4, 4);
  const int64_t end_granule = 3 * 4800 + 3 * EncoderLookahead();
  EXPECT_EQ(pages[1].granule, end_granule);
  // Every sample the granule promises is really in the stream.
  EXPECT_GE(14400 + PacketSamples48k(pages[1].packets[0]), end_granule);
}

// Start and end happen inside a single call here, so headers, lead, chunk and end frame must all
// come out of it in that order.
TEST_F(OggOpusEncoderTest, FinishOnTheFirstChunkMakesAWholeShortStream) {
  ASSERT_EQ(Feed(Tone(1600), true), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 5u);  // OpusHead, OpusTags, silent lead, chunk, end frame
  EXPECT_EQ(pages[2].granule, 4800);
  EXPECT_EQ(pages[3].granule, 9600);
  EXPECT_EQ(pages[4].header_type & 4, 4);
  EXPECT_EQ(pages[4].granule, 9600 + 3 * EncoderLookahead());
}

// A restart writes new headers with the sequence back at 0 but keeps counting granules. The lead
// and two chunks reached 14400, so the new lead ends at 19200 and its first chunk at 24000. The
// refused 1000 samples add nothing to that count.
TEST_F(OggOpusEncoderTest, SoftRestartStartsAStreamOnTheSameSerialWithGranulesGoingOn) {
  ASSERT_EQ(Feed(Tone(1600)), 0);
  ASSERT_EQ(Feed(Tone(1600)), 0);
  out_.clear();
  ASSERT_EQ(writer_.OggopusSoftRestart(), 0);
  EXPECT_EQ(Feed(Tone(1000)), kOggOpusEncodeFailed);  // a stream starts with a whole frame
  ASSERT_EQ(Feed(Tone(1600)), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].header_type, 2);
  EXPECT_EQ(pages[0].sequence, 0u);
  EXPECT_EQ(pages[0].serial, 0u);
  EXPECT_EQ(pages[0].packets[0].substr(0, 8), "OpusHead");
  EXPECT_EQ(pages[1].packets[0].substr(0, 8), "OpusTags");
  EXPECT_EQ(pages[2].granule, 14400 + 4800);  // silent lead of the new stream
  EXPECT_EQ(pages[3].granule, 14400 + 9600);
  EXPECT_EQ(pages[3].serial, 0u);
}

// After an end, further chunks are refused until a soft restart. Clearing out_ after the restart
// leaves the four pages of the new stream to be counted.
TEST_F(OggOpusEncoderTest, SoftRestartAfterTheEndAllowsANewStream) {
  ASSERT_EQ(Feed(Tone(1600)), 0);
  ASSERT_EQ(writer_.OggopusEncode(nullptr, 0, false), 0);
  ASSERT_EQ(writer_.OggopusSoftRestart(), 0);
  out_.clear();
  ASSERT_EQ(Feed(Tone(1600)), 0);
  EXPECT_EQ(Pages().size(), 4u);
}

// Both refusals must be used up by the failing call, or the following chunk would fail too. The
// lost chunk still counts in the granule: 9600, then 14400 for the dropped page, then 19200 for
// the next one.
TEST_F(OggOpusEncoderTest, WriteFailureIsReportedAndTheNextChunkStillEncodes) {
  ASSERT_EQ(Feed(Tone(1600)), 0);
  out_.clear();
  fail_writes_ = 2;  // header and body of the next page
  EXPECT_EQ(Feed(Tone(1600)), kOggOpusEncodeFailed);
  EXPECT_TRUE(out_.empty());
  ASSERT_EQ(Feed(Tone(1600)), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].granule, 19200);
}

// If the headers don't get through, the next chunk must write them again from sequence 0. out_ is
// cleared first so that anything accepted after the refused write can't spoil the parse.
TEST_F(OggOpusEncoderTest, HeaderWriteFailureLeavesTheStreamUnstarted) {
  fail_writes_ = 1;
  EXPECT_EQ(Feed(Tone(1600)), kOggOpusEncodeFailed);
  out_.clear();
  ASSERT_EQ(Feed(Tone(1600)), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].sequence, 0u);
  EXPECT_EQ(pages[0].header_type, 2);
}

TEST_F(OggOpusEncoderTest, BadInputIsRefused) {
  EXPECT_EQ(writer_.OggopusEncode(nullptr, kChunk, false), kOggOpusEncodeFailed);
  EXPECT_EQ(writer_.OggopusEncode("x", -1, false), kOggOpusEncodeFailed);
  EXPECT_TRUE(out_.empty());
}

// Without a stream, encoding and destroying report kOggOpusNoStream, but a soft restart returns 0.
// A failed create must leave the writer in that same state and still able to open a valid stream
// later.
TEST(OggOpusEncoderCreateTest, StreamlessCallsAndBadSetups) {
  logsdk::Log::SetLogLevel(logsdk::LogLevelNone);
  OggOpusDataEncoder writer;
  char pcm[kChunk] = {0};
  EXPECT_EQ(writer.OggopusEncode(pcm, kChunk, false), kOggOpusNoStream);
  EXPECT_EQ(writer.OggopusDestroy(), kOggOpusNoStream);
  EXPECT_EQ(writer.OggopusSoftRestart(), 0);
  auto sink = [](const unsigned char*, int length, void*) -> unsigned long {
    return static_cast<unsigned long>(length);
  };
  struct Case {
    bool with_sink;
    int rate;
    int channels;
  } bad[] = {{false, 16000, 1}, {true, 48000, 1}, {true, 8000, 1},
             {true, 0, 1},      {true, 16000, 0}, {true, 16000, 256}};
  for (const auto& c : bad) {
    EXPECT_EQ(
        writer.OggopusEncoderCreate(c.with_sink ? +sink : nullptr, nullptr, c.rate, c.channels),
        kCodecCreateFailed)
        << c.rate << " " << c.channels;
    EXPECT_FALSE(writer.HasStream());
    EXPECT_EQ(writer.OggopusEncode(pcm, kChunk, false), kOggOpusNoStream);
  }
  ASSERT_EQ(writer.OggopusEncoderCreate(+sink, nullptr, 16000, 1), 0);
  EXPECT_EQ(writer.OggopusEncode(pcm, kChunk, false), 0);
  EXPECT_EQ(writer.OggopusDestroy(), 0);
  EXPECT_EQ(writer.OggopusDestroy(), kOggOpusNoStream);
}

// The output queue works without an encoder. Reads may cut across pushed blocks: after 5 and 2
// bytes go in, taking 3 leaves 4, 5, 1, 2, and asking for 8 returns those four.
TEST(OggOpusEncoderOutputTest, GetOutputMovesTheFrontAndKeepsTheRestInOrder) {
  OggOpusDataEncoder writer;
  EXPECT_EQ(writer.OggopusPushEncodedData(nullptr, 3), -1);
  const unsigned char a[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(writer.OggopusPushEncodedData(a, 0), -1);
  ASSERT_EQ(writer.OggopusPushEncodedData(a, 5), 0);
  ASSERT_EQ(writer.OggopusPushEncodedData(a, 2), 0);
  EXPECT_EQ(writer.OggopusGetOuputSize(), 7);
  unsigned char out[8] = {0};
  EXPECT_EQ(writer.OggopusGetOuput(nullptr, 4), 0);
  EXPECT_EQ(writer.OggopusGetOuput(out, 0), 0);
  ASSERT_EQ(writer.OggopusGetOuput(out, 3), 3);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 3), (std::vector<unsigned char>{1, 2, 3}));
  ASSERT_EQ(writer.OggopusGetOuput(out, 8), 4);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{4, 5, 1, 2}));
  EXPECT_EQ(writer.OggopusGetOuputSize(), 0);
}

TEST_F(OggOpusEncoderTest, DebugModeTracesPages) {
  testing_support::CodecLogCapture capture;
  writer_.SetDebugMode(true);
  ASSERT_EQ(Feed(Tone(1600)), 0);
  // 28 bytes is the fixed 27-byte Ogg page header plus one segment length, and 19 is the mono
  // OpusHead body.
  EXPECT_GE(capture.Count("Write header 28bytes and body 19bytes."), 1);
  EXPECT_GE(capture.Count("Page num: 000"), 1);
  EXPECT_GE(capture.Count("ogg_packet granulepos:9600"), 1);
  writer_.SetDebugMode(false);
  capture.Clear();
  ASSERT_EQ(Feed(Tone(1600)), 0);
  EXPECT_EQ(capture.Count("Write header"), 0);
}

// Two channels go out as two uncoupled streams. The head grows from 19 to 23 bytes: a stream
// count, a coupled count and one mapping byte per channel. The granule counts samples per channel,
// so it matches the mono value.
TEST_F(OggOpusEncoderTest, StereoStreamUsesTwoStreams) {
  ASSERT_EQ(Create(2), 0);
  out_.clear();
  const std::string left = Tone(1600);
  std::string chunk;
  // Copies each 2-byte sample into both channels, giving 1600 interleaved pairs or 6400 bytes.
  for (size_t i = 0; i < left.size(); i += 2) chunk += left.substr(i, 2) + left.substr(i, 2);
  ASSERT_EQ(writer_.OggopusEncode(chunk.data(), static_cast<int>(chunk.size()), false), 0);
  const std::vector<OggPage> pages = Pages();
  ASSERT_EQ(pages.size(), 4u);
  const std::string& head = pages[0].packets[0];
  ASSERT_EQ(head.size(), 23u);
  EXPECT_EQ(head[9], 2);
  EXPECT_EQ(head[18], 1);  // family 1
  EXPECT_EQ(head[19], 2);  // streams
  EXPECT_EQ(head[20], 0);  // coupled
  EXPECT_EQ(pages[3].granule, 9600);
}

// Checks the stream with independent tools instead of this project's own parser. The last granule
// is 31 * 4800 plus the pre-skip; the decoder drops the pre-skip, leaving 148800 samples at 48
// kHz, or 49600 at 16 kHz.
TEST(OggOpusEncoderToolsTest, OpusToolsAcceptTheStreamAndDecodeItsExactLength) {
  if (!testing_support::ToolPresent("/usr/bin/opusinfo") ||
      !testing_support::ToolPresent("/usr/bin/opusdec")) {
    GTEST_SKIP() << "opus-tools not installed";
  }
  logsdk::Log::SetLogLevel(logsdk::LogLevelWarning);
  std::string stream;
  OggOpusDataEncoder writer;
  writer.SetBitrate(27800);
  writer.SetEnableVbr(true);
  ASSERT_EQ(writer.OggopusEncoderCreate(testing_support::AppendToString, &stream, 16000, 1), 0);
  const int chunks = 30;
  const std::string tone = testing_support::SamplesToBytes(
      testing_support::MakeSine(440.0, 16000, chunks * 1600, 10000.0));
  for (int i = 0; i < chunks; ++i) {
    ASSERT_EQ(writer.OggopusEncode(tone.data() + i * kChunk, kChunk, false), 0) << i;
  }
  ASSERT_EQ(writer.OggopusEncode(nullptr, 0, false), 0);

  testing_support::TempDir dir;
  const std::string opus_path = dir.File("tone.opus");
  const std::string wav_path = dir.File("tone.wav");
  ASSERT_TRUE(testing_support::WriteFile(opus_path, stream));
  std::string info;
  EXPECT_EQ(testing_support::RunCommand("/usr/bin/opusinfo '" + opus_path + "'", &info), 0) << info;
  // The printed report is searched as well as the exit status, so a mere warning also fails the
  // test.
  EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
  EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;

  std::string dec;
  ASSERT_EQ(
      testing_support::RunCommand(
          "/usr/bin/opusdec --quiet --rate 16000 '" + opus_path + "' '" + wav_path + "'", &dec),
      0)
      << dec;
  std::vector<int16_t> pcm;
  int rate = 0;
  int channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(wav_path, &pcm, &rate, &channels));
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  // The silent lead is part of the stream: (chunks + 1) x 100 ms exactly.
  EXPECT_EQ(pcm.size(), static_cast<size_t>((chunks + 1) * 1600));
  // Measures 1200 of the 1600 lead samples, staying 400 short of where the tone begins.
  EXPECT_LT(testing_support::Rms(pcm.data(), 1200), 300.0);
  // Skips the lead and the first tone chunk, and below also the last chunk, so that start and end
  // effects don't disturb the measurements. A sine of amplitude 10000 has an RMS of about 7071.
  const size_t from = 2 * 1600;
  const size_t count = pcm.size() - from - 1600;
  EXPECT_NEAR(testing_support::EstimateFrequency(pcm.data() + from, count, 16000), 440.0, 2.0);
  EXPECT_NEAR(testing_support::Rms(pcm.data() + from, count), 10000.0 / std::sqrt(2.0), 1500.0);
}

}  // namespace
}  // namespace convsdk
