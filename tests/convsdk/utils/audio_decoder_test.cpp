/*
 * Feeds the decoder real encoder output, hand-built silence packets, sliced Ogg streams and bad
 * input, and checks return codes, log lines and the decoded sound. For the raw framings a sine is
 * turned into bytes, encoded in 20 ms chunks and decoded again, and its frequency and level are
 * compared with the original. AudioDecoding has two forms, one writing to a fixed buffer with a
 * capacity and one appending to a vector, and the Ogg test holds them to the same result. The last
 * test shares one decoder between two threads.
 */
#include "convsdk/utils/audio_decoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/audio_encoder.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_encoder.h"
#include "support/codec_log_capture.h"
#include "support/codec_test_audio.h"

namespace convsdk {
namespace {

using testing_support::CodecLogCapture;

// A CELT silence frame (fullband, 20 ms): what peers send while nobody speaks.
const std::vector<unsigned char> kSilence3 = {0xF8, 0xFF, 0xFE};

// Samples are 16-bit, mono at 16 kHz, so the string is twice as long as the sample count: 320
// samples give 640 bytes, or 20 ms.
std::string ToneBytes(int samples, double freq = 440.0, double amplitude = 8000.0) {
  return testing_support::SamplesToBytes(
      testing_support::MakeSine(freq, 16000, samples, amplitude));
}

// Raw 20 ms packets of a tone, framed for `format`.
std::vector<std::vector<unsigned char>> EncodeChunks(const std::string& format,
                                                     const std::string& pcm) {
  AudioEncoder enc;
  EXPECT_EQ(enc.TryCreateAudioEncoder(format, 1, 16000, nullptr), 0);
  std::vector<std::vector<unsigned char>> chunks;
  // Takes whole 640-byte frames only; a shorter remainder at the end of the tone is left out.
  for (size_t at = 0; at + 640 <= pcm.size(); at += 640) {
    std::vector<unsigned char> out(1500);
    const int n = enc.AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data() + at), 640,
                                    out.data(), static_cast<int>(out.size()));
    EXPECT_GT(n, 0);
    // EXPECT lets the loop go on after a failed encode, so a negative n is raised to 0 to keep the
    // range valid.
    chunks.emplace_back(out.begin(), out.begin() + std::max(n, 0));
  }
  return chunks;
}

// Puts the format's length prefix before a packet. The 3-byte silence frame becomes 03 F8 FF FE
// for "opu" and 03 00 F8 FF FE for "opu2"; "raw-opus" gets no prefix.
std::vector<unsigned char> Framed(const std::string& format,
                                  const std::vector<unsigned char>& packet) {
  std::vector<unsigned char> out;
  if (format == "opu") out.push_back(static_cast<unsigned char>(packet.size() % 256));
  if (format == "opu2") {
    // Low byte first: a 300-byte packet would start with 2C 01.
    out.push_back(static_cast<unsigned char>(packet.size() & 0xFF));
    out.push_back(static_cast<unsigned char>(packet.size() >> 8));
  }
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

class AudioDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { logsdk::Log::SetLogLevel(logsdk::LogLevelNone); }
  AudioDecoder dec_;
  // Starts as something other than OPUS_OK, so finding OPUS_OK later proves that the decoder wrote
  // it.
  int error_ = 12345;
};

// TryCreate replaces a decoder only when the word asks for a different codec type; Recreate
// replaces it in any case.
TEST_F(AudioDecoderTest, CreationKeepsTheSameTypeAndSwitchesOthers) {
  ASSERT_EQ(dec_.TryCreateAudioDecoder("opus", 1, 16000, &error_), 0);
  EXPECT_EQ(dec_.type(), kDecoderTypeOggOpus);
  EXPECT_EQ(dec_.TryCreateAudioDecoder("opus", 1, 48000, &error_), 0);  // kept as it is
  EXPECT_EQ(dec_.sample_rate(), 16000);
  // Neither word needs a codec, so TryCreate succeeds without touching the Ogg decoder it holds.
  // Recreate with "pcm", at the end of this test, does drop the decoder.
  EXPECT_EQ(dec_.TryCreateAudioDecoder("pcm", 1, 16000, &error_), 0);
  EXPECT_EQ(dec_.TryCreateAudioDecoder("mp3", 1, 16000, &error_), 0);
  EXPECT_EQ(dec_.type(), kDecoderTypeOggOpus);
  ASSERT_EQ(dec_.TryCreateAudioDecoder("opu2", 1, 24000, &error_), 0);
  EXPECT_EQ(dec_.type(), kDecoderTypeOpu2);
  EXPECT_EQ(error_, OPUS_OK);
  // The same type at a new rate, which TryCreate would have ignored, moves the rate from 24000 to
  // 48000.
  ASSERT_EQ(dec_.RecreateAudioDecoder("opu2", 1, 48000, &error_), 0);
  EXPECT_EQ(dec_.sample_rate(), 48000);
  ASSERT_EQ(dec_.RecreateAudioDecoder("pcm", 1, 48000, &error_), 0);
  EXPECT_EQ(dec_.type(), kDecoderTypePcm);
}

TEST_F(AudioDecoderTest, BadRateKeepsNoDecoder) {
  CodecLogCapture capture;
  EXPECT_EQ(dec_.TryCreateAudioDecoder("opu", 1, 0, &error_), kCodecCreateFailed);
  EXPECT_EQ(capture.Count("decoder create failed with invalid sample_rate 0"), 1);
  // Type pcm also stands for holding no decoder, which is why decoding is refused next.
  EXPECT_EQ(dec_.type(), kDecoderTypePcm);
  unsigned char data[4] = {1, 2, 3, 4};
  unsigned char out[4000];
  EXPECT_EQ(dec_.AudioDecoding(data, 4, out, sizeof(out)), kCodecNoDecoder);
  EXPECT_EQ(capture.Count("audio_decoder is inexistent in AudioDecoding."), 1);
}

TEST_F(AudioDecoderTest, FailedCreationReturnsTheLibraryErrorAndIsRetried) {
  CodecLogCapture capture;
  // Opus supports 8, 12, 16, 24 and 48 kHz, so 44100 passes the decoder's own check for a bad rate
  // and is turned down by the library.
  EXPECT_EQ(dec_.TryCreateAudioDecoder("opu", 1, 44100, &error_), OPUS_BAD_ARG);
  EXPECT_EQ(error_, OPUS_BAD_ARG);
  EXPECT_EQ(capture.Count("decoder create failed, invalid argument"), 1);
  EXPECT_EQ(dec_.type(), kDecoderTypePcm);
  // The same format again really tries again.
  ASSERT_EQ(dec_.TryCreateAudioDecoder("opu", 1, 16000, &error_), 0);
  EXPECT_EQ(dec_.type(), kDecoderTypeOpu);
  EXPECT_EQ(error_, OPUS_OK);

  // The working "opu" decoder is gone after this failure: Recreate does not fall back to the old
  // one. The Ogg decoder reports kCodecCreateFailed for the rate where the raw one passed on the
  // library's code.
  EXPECT_EQ(dec_.RecreateAudioDecoder("opus", 1, 44100, &error_), kCodecCreateFailed);
  EXPECT_EQ(dec_.type(), kDecoderTypePcm);
  EXPECT_EQ(dec_.TryCreateAudioDecoder("opus", 1, 48000, &error_), 0);
  EXPECT_EQ(dec_.type(), kDecoderTypeOggOpus);
}

TEST_F(AudioDecoderTest, RawFramingsDecodeEachChunkToAFrame) {
  for (const char* format : {"opu", "opu2", "raw-opus"}) {
    AudioDecoder dec;
    ASSERT_EQ(dec.TryCreateAudioDecoder(format, 1, 16000, nullptr), 0) << format;
    const auto chunks = EncodeChunks(format, ToneBytes(320 * 40, 600.0, 9000.0));
    std::vector<uint8_t> pcm;
    std::vector<unsigned char> out(640 * 3);
    for (const auto& chunk : chunks) {
      const int n = dec.AudioDecoding(chunk.data(), static_cast<int>(chunk.size()), out.data(),
                                      static_cast<int>(out.size()));
      ASSERT_EQ(n, 640) << format;
      pcm.insert(pcm.end(), out.begin(), out.begin() + n);
    }
    const auto s = testing_support::BytesToSamples(pcm.data(), pcm.size());
    // The first 3200 samples, 200 ms, are skipped so that the codec's start-up does not disturb
    // the measurement. Of the 12800 decoded samples 9600 remain.
    EXPECT_NEAR(testing_support::EstimateFrequency(s.data() + 3200, s.size() - 3200, 16000), 600.0,
                2.0)
        << format;
    // A sine's RMS is its amplitude divided by the square root of 2, here about 6364, so levels
    // from roughly 5164 to 7564 pass.
    EXPECT_NEAR(testing_support::Rms(s.data() + 3200, s.size() - 3200), 9000.0 / std::sqrt(2.0),
                1200.0)
        << format;
  }
}

TEST_F(AudioDecoderTest, ShortSilencePacketsDecodeToAFullFrame) {
  struct Case {
    const char* format;
    std::vector<unsigned char> packet;
  } cases[] = {
      {"raw-opus", kSilence3},
      {"opu", kSilence3},
      {"opu2", kSilence3},
      {"raw-opus", {0x48}},  // DTX: the table-of-contents byte alone
  };
  for (const auto& c : cases) {
    AudioDecoder dec;
    ASSERT_EQ(dec.TryCreateAudioDecoder(c.format, 1, 16000, nullptr), 0);
    const std::vector<unsigned char> chunk = Framed(c.format, c.packet);
    std::vector<uint8_t> pcm = {1, 2};  // appended to, not replaced
    EXPECT_EQ(dec.AudioDecoding(chunk.data(), static_cast<int>(chunk.size()), &pcm), 640)
        << c.format;
    // The two bytes already there plus one frame of 320 samples, 640 bytes.
    ASSERT_EQ(pcm.size(), 642u);
    EXPECT_EQ(pcm[0], 1);
    const auto s = testing_support::BytesToSamples(pcm.data() + 2, 640);
    EXPECT_LT(testing_support::Rms(s.data(), s.size()), 50.0) << c.format;
  }
}

TEST_F(AudioDecoderTest, FixedBufferNeverOverflows) {
  ASSERT_EQ(dec_.TryCreateAudioDecoder("raw-opus", 1, 16000, nullptr), 0);
  CodecLogCapture capture;
  // With capacity 0 the limit is 100 x 3 bytes: a 20 ms frame (640 bytes) does not fit.
  std::vector<unsigned char> out(300 + 64, 0xEE);
  EXPECT_EQ(dec_.AudioDecoding(kSilence3.data(), 3, out.data(), 0), OPUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(capture.Count("opus_decode failed, ret -2"), 1);
  for (unsigned char b : out) ASSERT_EQ(b, 0xEE);
  // One byte short of a frame: 639 bytes hold 319 whole samples and the frame has 320. The next
  // buffer, of exactly 640 bytes, is accepted.
  std::vector<unsigned char> small(639 + 16, 0xEE);
  EXPECT_EQ(dec_.AudioDecoding(kSilence3.data(), 3, small.data(), 639), OPUS_BUFFER_TOO_SMALL);
  for (unsigned char b : small) ASSERT_EQ(b, 0xEE);
  std::vector<unsigned char> enough(640);
  EXPECT_EQ(dec_.AudioDecoding(kSilence3.data(), 3, enough.data(), 640), 640);
}

TEST_F(AudioDecoderTest, ChunksHoldingOnlyTheirPrefixAreRefused) {
  for (const char* format : {"opu", "opu2"}) {
    AudioDecoder dec;
    ASSERT_EQ(dec.TryCreateAudioDecoder(format, 1, 16000, nullptr), 0);
    const unsigned char chunk[2] = {0x03, 0x00};
    unsigned char out[2000];
    std::vector<uint8_t> vec;
    const int prefix = format == std::string("opu") ? 1 : 2;
    EXPECT_EQ(dec.AudioDecoding(chunk, prefix, out, sizeof(out)), OPUS_INVALID_PACKET) << format;
    // For "opu2" a single byte is even shorter than the prefix, so the packet length must not be
    // worked out as 1 - 2 and used. The vector stays empty.
    EXPECT_EQ(dec.AudioDecoding(chunk, 1, &vec), OPUS_INVALID_PACKET) << format;
    EXPECT_TRUE(vec.empty());
  }
}

TEST_F(AudioDecoderTest, OggChunksDecodeLikeTheReader) {
  std::string stream;
  OggOpusDataEncoder writer;
  ASSERT_EQ(writer.OggopusEncoderCreate(testing_support::AppendToString, &stream, 16000, 1), 0);
  const std::string pcm = ToneBytes(1600 * 4);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(writer.OggopusEncode(pcm.data() + i * 3200, 3200, false), 0);

  AudioDecoder a;
  AudioDecoder b;
  ASSERT_EQ(a.TryCreateAudioDecoder("opus", 1, 16000, nullptr), 0);
  ASSERT_EQ(b.TryCreateAudioDecoder("opus", 1, 16000, nullptr), 0);
  std::vector<uint8_t> via_vector;
  std::vector<uint8_t> via_buffer;
  CodecLogCapture capture;
  // Slices of 150 bytes ignore page and packet borders, so the decoder has to carry unfinished
  // data from one call to the next, and a call may rightly return 0.
  for (size_t at = 0; at < stream.size(); at += 150) {
    const int n = static_cast<int>(std::min<size_t>(150, stream.size() - at));
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    ASSERT_GE(a.AudioDecoding(p, n, &via_vector), 0);
    // Capacity 0 lets the decoder write up to 100 times the input size, so the buffer is made that
    // large: 15000 bytes for a full slice.
    std::vector<unsigned char> out(100 * static_cast<size_t>(n));
    const int got = b.AudioDecoding(p, n, out.data(), 0);
    ASSERT_GE(got, 0);
    via_buffer.insert(via_buffer.end(), out.begin(), out.begin() + got);
  }
  // The lead and four chunks, less the stream's pre-skip.
  const size_t preskip_bytes = static_cast<size_t>(testing_support::OpusPreskip(stream)) / 3 * 2;
  EXPECT_EQ(via_vector.size(), 5u * 3200u - preskip_bytes);
  EXPECT_EQ(via_buffer, via_vector);
  EXPECT_GE(capture.Count("OggopusDecode fetch, ret 0"), 1);  // slices that completed no packet
}

TEST_F(AudioDecoderTest, DestroyAndBadArguments) {
  CodecLogCapture capture;
  EXPECT_EQ(dec_.DestroyAudioDecoder(), kCodecNoDecoder);
  EXPECT_EQ(capture.Count("audio_decoder is inexistent in DestroyAudioDecoder."), 1);
  ASSERT_EQ(dec_.TryCreateAudioDecoder("opu", -3, 16000, nullptr), 0);  // negative -> mono
  EXPECT_EQ(dec_.channels(), 1);
  unsigned char data[4] = {3, 0xF8, 0xFF, 0xFE};
  unsigned char out[1000];
  std::vector<uint8_t> vec;
  // Five calls, each with one bad argument, return 0 and log once, hence the count of 5. The valid
  // call after them shows that the decoder is still usable.
  EXPECT_EQ(dec_.AudioDecoding(nullptr, 4, out, 1000), 0);
  EXPECT_EQ(dec_.AudioDecoding(data, 0, out, 1000), 0);
  EXPECT_EQ(dec_.AudioDecoding(data, 4, nullptr, 1000), 0);
  EXPECT_EQ(dec_.AudioDecoding(data, 4, out, -1), 0);
  EXPECT_EQ(dec_.AudioDecoding(data, 4, nullptr), 0);
  EXPECT_EQ(capture.Count("invalid params"), 5);
  EXPECT_EQ(dec_.AudioDecoding(data, 4, &vec), 640);
  EXPECT_EQ(dec_.DestroyAudioDecoder(), 0);
  // The 3 is the type number of "opu", so the type has to be read before the decoder is dropped.
  EXPECT_EQ(capture.Count("destroy audio decoder(3) done."), 1);
  EXPECT_EQ(dec_.DestroyAudioDecoder(), kCodecNoDecoder);
  // Channel count 0 stays 0, which the raw decoder refuses.
  EXPECT_EQ(dec_.TryCreateAudioDecoder("opu", 0, 16000, &error_), OPUS_BAD_ARG);
  EXPECT_EQ(dec_.type(), kDecoderTypePcm);
}

// The worker decodes without pause while this thread replaces the decoder 40 times. Each decode
// must see either the old decoder or the new one, complete.
TEST(AudioDecoderThreadTest, DecodingWhileAnotherThreadRecreates) {
  logsdk::Log::SetLogLevel(logsdk::LogLevelNone);
  AudioDecoder dec;
  ASSERT_EQ(dec.TryCreateAudioDecoder("opu", 1, 16000, nullptr), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> decoded{0};
  std::thread worker([&] {
    const std::vector<unsigned char> chunk = Framed("opu", kSilence3);
    std::vector<uint8_t> pcm;
    while (!stop.load()) {
      // AudioDecoding appends, so without this the vector would grow for as long as the loop runs.
      pcm.clear();
      if (dec.AudioDecoding(chunk.data(), static_cast<int>(chunk.size()), &pcm) > 0) {
        decoded.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The rate alternates, 48000 for even i and 16000 for odd, so each round brings a decoder with
    // a different frame size.
    ASSERT_EQ(dec.RecreateAudioDecoder("opu", 1, i % 2 ? 16000 : 48000, nullptr), 0);
    std::this_thread::yield();
  }
  // Read after the last replacement, so the wait below proves that decoding still works with the
  // final decoder. The deadline turns a stuck worker count into a failed check.
  const int before = decoded.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (decoded.load() <= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  worker.join();
  EXPECT_GT(decoded.load(), before);
}

}  // namespace
}  // namespace convsdk
