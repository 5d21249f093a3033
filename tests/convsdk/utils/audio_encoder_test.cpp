/*
 * Feeds generated 16 kHz tones to AudioEncoder and checks the bytes that come back. A format word
 * picks the encoder, PCM goes in through AudioEncoding, and a byte count or an error code comes
 * out. Ogg output is split into pages or decoded again, while raw output is judged by its prefix,
 * packet size or decoded tone. An Ogg writer carries its page position and pending bytes from call
 * to call, so the order of calls inside a test matters. The last tests cover the nine-byte record
 * header helpers and encoding while another thread swaps the encoder.
 */
#include "convsdk/utils/audio_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_decoder.h"
#include "support/codec_log_capture.h"
#include "support/codec_test_audio.h"

namespace convsdk {
namespace {

using testing_support::CodecLogCapture;
using testing_support::OggPage;

constexpr int kRawChunk = 640;   // 20 ms of 16 kHz mono
constexpr int kOggChunk = 3200;  // 100 ms

// Takes a count of samples, while the encoder takes bytes. Each sample is two bytes, so 320
// samples fill one kRawChunk of 640 bytes and 1600 samples fill one kOggChunk of 3200.
std::string ToneBytes(int samples, double freq = 440.0, double amplitude = 8000.0) {
  return testing_support::SamplesToBytes(
      testing_support::MakeSine(freq, 16000, samples, amplitude));
}

// Returns the encoder's own result, so tests can compare it with error codes. On success out is
// cut to the bytes written and can be appended to a stream as it is. On a negative result it keeps
// its full capacity of zeros or leftovers and must not be read as output.
int Encode(AudioEncoder* enc, const std::string& pcm, std::vector<unsigned char>* out,
           int capacity = 4000) {
  out->assign(static_cast<size_t>(capacity), 0);
  const int n = enc->AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data()),
                                   static_cast<int>(pcm.size()), out->data(), capacity);
  if (n >= 0) out->resize(static_cast<size_t>(n));
  return n;
}

// Each test gets its own encoder, which starts without a writer.
class AudioEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { logsdk::Log::SetLogLevel(logsdk::LogLevelNone); }
  AudioEncoder enc_;
  // Starts at a value that is neither OPUS_OK nor OPUS_BAD_ARG, so a later check for one of these
  // proves that the create call stored it.
  int error_ = 12345;
};

// Asking for the format already in use must keep the writer and its stream position, while asking
// for another Opus format must replace it.
TEST_F(AudioEncoderTest, OpusTwiceCreatesOnceAndSwitchingReplacesTheWriter) {
  ASSERT_EQ(enc_.TryCreateAudioEncoder("opus", 1, 16000, &error_), 0);
  EXPECT_EQ(enc_.type(), kEncoderTypeOggOpus);
  std::vector<unsigned char> out;
  // The first chunk also brings out the two header pages and a lead page, which is why only the
  // output of the second chunk is parsed below.
  ASSERT_GT(Encode(&enc_, ToneBytes(1600), &out), 0);
  ASSERT_EQ(enc_.TryCreateAudioEncoder("opus", 1, 16000, &error_), 0);
  // Same writer: the next chunk continues the stream instead of writing new headers.
  ASSERT_GT(Encode(&enc_, ToneBytes(1600), &out), 0);
  std::vector<OggPage> pages;
  ASSERT_TRUE(testing_support::ParseOggPages(std::string(out.begin(), out.end()), &pages));
  ASSERT_EQ(pages.size(), 1u);
  // Ogg Opus granules count 48 kHz samples, so 100 ms is 4800. Lead page, first chunk and second
  // chunk give 3 x 4800 = 14400; a freshly made writer would have restarted with headers.
  EXPECT_EQ(pages[0].granule, 14400);

  ASSERT_EQ(enc_.TryCreateAudioEncoder("opu", 1, 16000, &error_), 0);
  EXPECT_EQ(enc_.type(), kEncoderTypeOpu);
  EXPECT_EQ(error_, OPUS_OK);
  EXPECT_EQ(enc_.PendingOutputBytes(), 0);
  // More than 1, because the one-byte prefix alone would not be a packet.
  ASSERT_GT(Encode(&enc_, ToneBytes(320), &out), 1);
}

// TryCreateAudioEncoder treats a word that needs no encoder as success and leaves the current one
// in place. RecreateAudioEncoder drops the current one first, so "pcm" leaves nothing to encode
// with.
TEST_F(AudioEncoderTest, PcmAndUnknownWordsKeepTheEncoderRecreatePcmRemovesIt) {
  CodecLogCapture capture;
  ASSERT_EQ(enc_.TryCreateAudioEncoder("raw-opus", 1, 16000, &error_), 0);
  EXPECT_EQ(enc_.TryCreateAudioEncoder("pcm", 1, 16000, &error_), 0);
  EXPECT_EQ(enc_.TryCreateAudioEncoder("speex", 1, 16000, &error_), 0);
  EXPECT_EQ(enc_.type(), kEncoderTypeRawOpus);
  EXPECT_EQ(capture.Count("The format of audio is pcm, donnot need AudioEncoder."), 1);
  EXPECT_EQ(capture.Count("The format of audio is speex, donnot need AudioEncoder."), 1);
  EXPECT_EQ(enc_.RecreateAudioEncoder("pcm", 1, 16000, &error_), 0);
  EXPECT_EQ(enc_.type(), kEncoderTypePcm);
  std::vector<unsigned char> out;
  // With the writer gone, encoding fails with its own error code and logs it, instead of passing
  // the PCM through.
  EXPECT_EQ(Encode(&enc_, ToneBytes(320), &out), kCodecNoEncoder);
  EXPECT_EQ(capture.Count("audio_encoder_ is inexistent, pls create first"), 1);
}

// libopus itself accepts 8000, 24000 and 48000 Hz, so these refusals come from the encoder's own
// rule, as the log line shows. The Ogg format reports a different error code from the raw ones.
TEST_F(AudioEncoderTest, OpusFormatsNeedSixteenKilohertz) {
  struct Case {
    const char* format;
    int rate;
    int result;
  } cases[] = {{"opus", 48000, kCodecCreateFailed},
               {"opu", 8000, kCodecEncoderCreateFailed},
               {"opu2", 24000, kCodecEncoderCreateFailed},
               {"raw-opus", 48000, kCodecEncoderCreateFailed}};
  for (const auto& c : cases) {
    CodecLogCapture capture;
    // Each round leaves a working encoder behind, so this also shows that a failed recreate has
    // already given up the old one: the type falls back to PCM.
    EXPECT_EQ(enc_.RecreateAudioEncoder(c.format, 1, c.rate, &error_), c.result) << c.format;
    EXPECT_EQ(enc_.type(), kEncoderTypePcm) << c.format;
    EXPECT_EQ(capture.Count("upstream opus needs 16000"), 1) << c.format;
    // Nothing was kept, so asking again at the right rate succeeds.
    EXPECT_EQ(enc_.TryCreateAudioEncoder(c.format, 1, 16000, &error_), 0) << c.format;
  }
  // PCM upstream works at any rate; a rate below 1 means 16000.
  EXPECT_EQ(enc_.RecreateAudioEncoder("pcm", 1, 48000, &error_), 0);
  // A rate of 0 passes the 16000 check only because it is replaced before the check is made.
  EXPECT_EQ(enc_.RecreateAudioEncoder("opu", 1, 0, &error_), 0);
  EXPECT_EQ(enc_.type(), kEncoderTypeOpu);
}

// The three raw formats carry the same packet and differ in what precedes it: "opu2" writes a
// two-byte length, low byte first, "opu" one byte, and "raw-opus" nothing.
TEST_F(AudioEncoderTest, RawFramingsFollowTheTables) {
  // Constant bitrate makes the packet sizes exact: 28 kbit/s -> 70 bytes, 120 kbit/s -> 300.
  enc_.SetEnableVbr(false);
  struct Case {
    const char* format;
    int bitrate;
    std::vector<unsigned char> prefix;
  } cases[] = {
      {"opu2", 28000, {0x46, 0x00}}, {"opu", 28000, {0x46}},         {"raw-opus", 28000, {}},
      {"opu", 120000, {0x2C}},       {"opu2", 120000, {0x2C, 0x01}}, {"raw-opus", 120000, {}},
  };
  for (const auto& c : cases) {
    // The bitrate is set before the encoder is made, and the exact sizes below show that each new
    // encoder picks it up, along with the constant bitrate setting made once above.
    enc_.SetBitrate(c.bitrate);
    ASSERT_EQ(enc_.RecreateAudioEncoder(c.format, 1, 16000, &error_), 0) << c.format;
    std::vector<unsigned char> out;
    const int n = Encode(&enc_, ToneBytes(320), &out);
    // Bits per second times 20 ms, turned into bytes: 28000 * 20 / 1000 / 8 = 70, which is 0x46.
    // 120000 gives 300, which is 0x012C; "opu2" stores it as 2C 01, and "opu" has room for 2C
    // alone.
    const int packet = c.bitrate * 20 / 1000 / 8;
    ASSERT_EQ(n, packet + static_cast<int>(c.prefix.size())) << c.format << " " << c.bitrate;
    EXPECT_EQ(
        std::vector<unsigned char>(out.begin(), out.begin() + static_cast<long>(c.prefix.size())),
        c.prefix)
        << c.format << " " << c.bitrate;
    // What follows the prefix is one valid 20 ms packet.
    EXPECT_EQ(opus_packet_get_nb_samples(out.data() + c.prefix.size(), packet, 16000), 320);
  }
}

// Decodes with plain libopus, which shows that "raw-opus" output is a bare packet that needs no
// unwrapping.
TEST_F(AudioEncoderTest, RawEncodeThenDecodeKeepsFrequencyAndLevel) {
  ASSERT_EQ(enc_.TryCreateAudioEncoder("raw-opus", 1, 16000, &error_), 0);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  const int frames = 50;
  // The tone is made in one piece and then cut into frames, so its phase runs on across frame
  // borders. 50 frames of 20 ms make one second.
  const std::string pcm = ToneBytes(320 * frames, 500.0, 10000.0);
  std::vector<int16_t> decoded;
  for (int i = 0; i < frames; ++i) {
    std::vector<unsigned char> out;
    const int n = Encode(&enc_, pcm.substr(static_cast<size_t>(i) * kRawChunk, kRawChunk), &out);
    ASSERT_GT(n, 0);
    int16_t frame[320];
    // Opus keeps state between packets, so the same decoder must take the frames in the order they
    // were encoded.
    ASSERT_EQ(opus_decode(dec, out.data(), n, frame, 320, 0), 320);
    decoded.insert(decoded.end(), frame, frame + 320);
  }
  opus_decoder_destroy(dec);
  // 3200 of the 16000 samples are 200 ms, which leaves 800 ms to measure.
  const size_t skip = 3200;  // settle past the codec's start-up
  EXPECT_NEAR(
      testing_support::EstimateFrequency(decoded.data() + skip, decoded.size() - skip, 16000),
      500.0, 2.0);
  // The RMS of a sine is its amplitude divided by the square root of 2, here about 7071. The wide
  // margin allows for lossy coding.
  EXPECT_NEAR(testing_support::Rms(decoded.data() + skip, decoded.size() - skip),
              10000.0 / std::sqrt(2.0), 1200.0);
}

// Raw formats do no buffering: one call is one packet, so the chunk length must be a frame length
// that Opus knows. 300 samples would be 18.75 ms. Errors come back as libopus codes and leave the
// encoder usable.
TEST_F(AudioEncoderTest, RawChunksMustBeOneOpusFrame) {
  ASSERT_EQ(enc_.TryCreateAudioEncoder("opu", 1, 16000, &error_), 0);
  std::vector<unsigned char> out;
  EXPECT_EQ(Encode(&enc_, ToneBytes(300), &out), OPUS_BAD_ARG);              // not a frame size
  EXPECT_EQ(Encode(&enc_, ToneBytes(3200), &out), OPUS_BAD_ARG);             // 200 ms: too long
  EXPECT_EQ(Encode(&enc_, ToneBytes(320), &out, 1), OPUS_BUFFER_TOO_SMALL);  // prefix only
  EXPECT_GT(Encode(&enc_, ToneBytes(320), &out), 0);                         // still usable
  const std::string odd = ToneBytes(320) + "x";  // a stray byte is ignored
  EXPECT_GT(Encode(&enc_, odd, &out), 0);
}

// Bytes that do not fit are kept and handed out by later calls, ahead of newer data. Joining the
// outputs in call order must therefore rebuild an unbroken stream, even when pages are cut in the
// middle.
TEST_F(AudioEncoderTest, OggOutputLargerThanTheBufferStaysPending) {
  ASSERT_EQ(enc_.TryCreateAudioEncoder("opus", 1, 16000, &error_), 0);
  std::string stream;
  std::vector<unsigned char> out;
  const int first = Encode(&enc_, ToneBytes(1600), &out, 100);
  ASSERT_EQ(first, 100);
  stream.append(out.begin(), out.end());
  EXPECT_GT(enc_.PendingOutputBytes(), 0);
  for (int i = 0; i < 4; ++i) {
    // Each call adds another 100 ms of audio while taking out at most 100 bytes. The result may be
    // 0 or more, but not an error.
    ASSERT_GE(Encode(&enc_, ToneBytes(1600), &out, 100), 0);
    stream.append(out.begin(), out.end());
  }
  // The next call with room takes everything still pending, in order.
  ASSERT_GT(Encode(&enc_, ToneBytes(1600), &out, 100000), 100);
  stream.append(out.begin(), out.end());
  EXPECT_EQ(enc_.PendingOutputBytes(), 0);
  std::vector<OggPage> pages;
  ASSERT_TRUE(testing_support::ParseOggPages(stream, &pages));
  ASSERT_EQ(pages.size(), 9u);  // head, tags, lead + six chunks
  EXPECT_EQ(pages[0].packets[0].substr(0, 8), "OpusHead");
  // Page 2 is the lead, so the loop starts at the first chunk page and compares it with the lead.
  // A lost or repeated chunk would break the steps of 4800.
  for (size_t i = 3; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].granule, pages[i - 1].granule + 4800) << i;
  }
}

TEST_F(AudioEncoderTest, OggStreamThroughTheEncoderDecodes) {
  ASSERT_EQ(enc_.TryCreateAudioEncoder("opus", 1, 16000, &error_), 0);
  std::string stream;
  const std::string pcm = ToneBytes(1600 * 10, 440.0, 9000.0);
  for (int i = 0; i < 10; ++i) {
    std::vector<unsigned char> out;
    ASSERT_GT(
        Encode(&enc_, pcm.substr(static_cast<size_t>(i) * kOggChunk, kOggChunk), &out, kOggChunk),
        0);
    stream.append(out.begin(), out.end());
  }
  OggOpusDataDecoder reader;
  // The decoder is created for 16 kHz mono, so its output can be compared with the input sample
  // for sample.
  ASSERT_EQ(reader.OggopusDecoderCreate(16000, 1), 0);
  std::vector<uint8_t> decoded;
  // Ten chunks and the lead are 11 x 3200 bytes of 16 kHz PCM. The pre-skip counts 48 kHz samples,
  // so it is divided by 3 for the rate and doubled for bytes; a pre-skip of 312 would take off 104
  // samples, or 208 bytes.
  ASSERT_EQ(reader.OggopusDecode(reinterpret_cast<const unsigned char*>(stream.data()),
                                 static_cast<int>(stream.size()), &decoded),
            11 * 3200 - testing_support::OpusPreskip(stream) / 3 * 2);
  const std::vector<int16_t> s = testing_support::BytesToSamples(decoded.data(), decoded.size());
  EXPECT_NEAR(testing_support::EstimateFrequency(s.data() + 3200, 12800, 16000), 440.0, 2.0);
}

// A soft restart keeps the encoder but makes the next chunk open with headers and a lead page
// again. With no encoder it is an error.
TEST_F(AudioEncoderTest, SoftRestartStartsANewOggStream) {
  EXPECT_EQ(enc_.AudioEncoderSoftRestart(), kCodecNoEncoder);
  ASSERT_EQ(enc_.TryCreateAudioEncoder("opus", 1, 16000, &error_), 0);
  std::vector<unsigned char> out;
  ASSERT_GT(Encode(&enc_, ToneBytes(1600), &out), 0);
  CodecLogCapture capture;
  ASSERT_EQ(enc_.AudioEncoderSoftRestart(), 0);
  EXPECT_EQ(capture.Count("Softrestart AudioEncoder ..."), 1);
  EXPECT_EQ(capture.Count("remainder opus data 0bytes in AudioEncoder, will reset."), 1);
  ASSERT_GT(Encode(&enc_, ToneBytes(1600), &out), 0);
  std::vector<OggPage> pages;
  ASSERT_TRUE(testing_support::ParseOggPages(std::string(out.begin(), out.end()), &pages));
  ASSERT_EQ(pages.size(), 4u);
  // 2 is the Ogg flag for the first page of a logical stream.
  EXPECT_EQ(pages[0].header_type, 2);
  // The first stream ended at 9600 (lead and one chunk). The new lead and chunk add another 9600,
  // giving 19200.
  EXPECT_EQ(pages[3].granule, 9600 + 9600);  // granules go on across the restart

  ASSERT_EQ(enc_.RecreateAudioEncoder("opu", 1, 16000, &error_), 0);
  EXPECT_EQ(enc_.AudioEncoderSoftRestart(), 0);
}

// Bad arguments to AudioEncoding give 0 and a log line, not a negative code, so a caller sees them
// as "no output". Destroying twice is harmless but reports that no encoder was there.
TEST_F(AudioEncoderTest, DestroyAndBadArguments) {
  CodecLogCapture capture;
  EXPECT_EQ(enc_.DestroyAudioEncoder(), kCodecNoEncoder);
  EXPECT_EQ(capture.Count("audio_encoder is inexistent in DestroyAudioEncoder."), 1);
  // The error pointer is optional.
  ASSERT_EQ(enc_.TryCreateAudioEncoder("opu2", 1, 16000, nullptr), 0);
  unsigned char pcm[kRawChunk] = {0};
  unsigned char out[100];
  EXPECT_EQ(enc_.AudioEncoding(nullptr, kRawChunk, out, 100), 0);
  EXPECT_EQ(enc_.AudioEncoding(pcm, 0, out, 100), 0);
  EXPECT_EQ(enc_.AudioEncoding(pcm, kRawChunk, nullptr, 100), 0);
  EXPECT_EQ(enc_.AudioEncoding(pcm, kRawChunk, out, 0), 0);
  EXPECT_EQ(enc_.AudioEncoding(pcm, -5, out, 100), 0);
  EXPECT_EQ(capture.Count("invalid params"), 5);
  EXPECT_EQ(enc_.DestroyAudioEncoder(), 0);
  EXPECT_EQ(enc_.type(), kEncoderTypePcm);
  EXPECT_EQ(capture.Count("destroy audio encoder(4) done."), 1);
  EXPECT_EQ(enc_.DestroyAudioEncoder(), kCodecNoEncoder);
  // More channels than raw Opus carries.
  EXPECT_EQ(enc_.TryCreateAudioEncoder("opu", 3, 16000, &error_), kCodecEncoderCreateFailed);
  EXPECT_EQ(error_, OPUS_BAD_ARG);
  EXPECT_EQ(enc_.type(), kEncoderTypePcm);
}

// The record header is nine bytes: seven for the tag and two for the length, low byte first. 258
// is 0x0102, so it is stored as 02 01; writing and reading back must agree up to 65535.
TEST(OggOpusRecordHeaderTest, FillWritesTagAndLittleEndianLength) {
  struct Case {
    unsigned short length;
    unsigned char lo;
    unsigned char hi;
  } cases[] = {{1, 0x01, 0x00}, {258, 0x02, 0x01}, {65535, 0xFF, 0xFF}};
  for (const auto& c : cases) {
    unsigned char buf[9] = {0};
    ASSERT_TRUE(AudioEncoder::FillOggOpusHeaderInfo(buf, 9, c.length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "OggOpus");
    EXPECT_EQ(buf[7], c.lo);
    EXPECT_EQ(buf[8], c.hi);
    unsigned short back = 0;
    ASSERT_TRUE(AudioEncoder::GetBytesFromOggOpusHeaderInfo(buf, 9, &back));
    EXPECT_EQ(back, c.length);
  }
}

TEST(OggOpusRecordHeaderTest, BadInputIsRefused) {
  logsdk::Log::SetLogLevel(logsdk::LogLevelNone);
  CodecLogCapture capture;
  unsigned char buf[16] = {0};
  unsigned short len = 0;
  // A length of 0 is refused even though the buffer is large enough.
  EXPECT_FALSE(AudioEncoder::FillOggOpusHeaderInfo(buf, 9, 0));
  EXPECT_FALSE(AudioEncoder::FillOggOpusHeaderInfo(buf, 8, 10));
  EXPECT_FALSE(AudioEncoder::FillOggOpusHeaderInfo(nullptr, 9, 10));
  EXPECT_EQ(capture.Count("invalid input in FillOggOpusHeaderInfo!"), 3);
  EXPECT_FALSE(AudioEncoder::GetBytesFromOggOpusHeaderInfo(nullptr, 9, &len));
  EXPECT_FALSE(AudioEncoder::GetBytesFromOggOpusHeaderInfo(buf, 9, nullptr));
  EXPECT_FALSE(AudioEncoder::GetBytesFromOggOpusHeaderInfo(buf, 8, &len));
  EXPECT_EQ(capture.Count("invalid input in GetBytesFromOggOpusHeaderInfo!"), 3);
  // A tag that differs in any letter, case included, is refused without a log line.
  capture.Clear();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(AudioEncoder::FillOggOpusHeaderInfo(buf, 9, 300));
    // Flipping bit 0x20 switches an ASCII letter between upper and lower case. The header is
    // filled anew in each round, so exactly one letter is wrong at a time.
    buf[i] = static_cast<unsigned char>(buf[i] ^ 0x20);
    EXPECT_FALSE(AudioEncoder::GetBytesFromOggOpusHeaderInfo(buf, 9, &len)) << i;
  }
  EXPECT_TRUE(capture.Lines().empty());
}

// Restarts and recreates the encoder while a worker keeps encoding, so the calls have to exclude
// each other inside AudioEncoder.
TEST(AudioEncoderThreadTest, EncodingWhileAnotherThreadRestartsAndRecreates) {
  logsdk::Log::SetLogLevel(logsdk::LogLevelNone);
  AudioEncoder enc;
  ASSERT_EQ(enc.TryCreateAudioEncoder("opus", 1, 16000, nullptr), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> encoded{0};
  std::thread worker([&] {
    const std::string chunk = ToneBytes(1600);
    std::vector<unsigned char> out(kOggChunk);
    while (!stop.load()) {
      const int n = enc.AudioEncoding(reinterpret_cast<const unsigned char*>(chunk.data()),
                                      kOggChunk, out.data(), kOggChunk);
      // Counts only calls that produced bytes, whichever encoder was in place at that moment.
      if (n > 0) encoded.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(enc.AudioEncoderSoftRestart(), 0);
    ASSERT_EQ(enc.RecreateAudioEncoder(i % 2 ? "opus" : "opu", 1, 16000, nullptr), 0);
    std::this_thread::yield();
  }
  ASSERT_EQ(enc.RecreateAudioEncoder("opus", 1, 16000, nullptr), 0);
  // Wait (bounded) until the worker has encoded with the final writer too.
  const int before = encoded.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Without the time limit, a worker that got no more output would keep this loop running for
  // good. With it, the loop ends and the last check fails.
  while (encoded.load() <= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag must be set before the join, since the worker leaves its loop only when it sees it.
  // The join must come before enc goes out of scope, because the worker uses it by reference.
  stop.store(true);
  worker.join();
  EXPECT_GT(encoded.load(), before);
}

}  // namespace
}  // namespace convsdk
