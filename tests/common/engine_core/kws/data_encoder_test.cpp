/*
 * Encodes a generated tone with two Opus encoders and hands the result to independent decoders.
 * Both encoders deliver output through the Collect callback, which keeps each delivery as a
 * separate string. The Ogg test joins the deliveries into a file for the command-line Opus tools
 * and compares the decoded sound with the input, while the raw test decodes each delivery by
 * itself with libopus. Encoding is expected to fail with a fixed code until Start has succeeded.
 */
#include "common/engine_core/kws/data_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// The user pointer given to Start comes back here as the vector to fill. One element per call
// preserves packet boundaries, which the raw test relies on; the return value reports all bytes as
// taken.
unsigned long Collect(const unsigned char* data, int bytes, void* user) {
  auto* pieces = static_cast<std::vector<std::string>*>(user);
  pieces->emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
  return static_cast<unsigned long>(bytes);
}

// `ms` of a 440 Hz tone at 16 kHz, as little-endian bytes.
std::string Tone(int ms, double amp = 8000.0) {
  std::string out;
  // 16 samples per millisecond, two bytes each: 20 ms is 320 samples or 640 bytes, and 1000 ms is
  // 32000 bytes.
  const int n = 16 * ms;
  for (int i = 0; i < n; ++i) {
    const auto s = static_cast<short>(amp * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return out;
}

// Returns what the command printed and stores the wait status from pclose. If the pipe cannot be
// opened, the result is empty and the status keeps the caller's value. For a pipeline, the status
// is that of its last command by default.
std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(DataEncoderTest, TypeTableAndFactory) {
  EXPECT_EQ(1, vkssdk::GetEncoderType("OPU"));
  EXPECT_EQ(0, vkssdk::GetEncoderType("Opus"));
  EXPECT_EQ(-1, vkssdk::GetEncoderType("mp3"));
  EXPECT_EQ(-1, vkssdk::GetEncoderType(nullptr));
  for (int t = 2; t <= 4; ++t) {
    // Types 2 to 4 have no encoder behind them, and Create answers with null.
    EXPECT_EQ(nullptr, vkssdk::DataEncoder::Create(static_cast<vkssdk::DataEncoderType>(t)));
  }
  vkssdk::DataEncoder* e = vkssdk::DataEncoder::Create(vkssdk::kDataEncoderRawOpus);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1, e->Type());
  EXPECT_EQ(0, vkssdk::DataEncoder::Destroy(&e));
  EXPECT_EQ(0, vkssdk::DataEncoder::Destroy(nullptr));
}

TEST(DataEncoderTest, OggOpusStreamPassesOpusToolsAndKeepsTheTone) {
  TempDir dir;
  std::vector<std::string> pieces;
  vkssdk::OggOpusDataEncoderImpl enc;
  // Before Start, each call is refused with its own code, and the same object can still be started
  // afterwards.
  EXPECT_EQ(106, enc.Encode("x", 1));
  EXPECT_EQ(708, enc.Finish());
  EXPECT_EQ(709, enc.Stop());
  enc.SetSampleRate(16000);
  enc.SetBitrate(32000);
  enc.SetComplexity(2);
  ASSERT_EQ(0, enc.Start(&Collect, &pieces, 16000));
  EXPECT_EQ(640, enc.ChunkBytes());
  const int ms = 1000;
  const std::string pcm = Tone(ms);
  // 32000 bytes divide into exactly 50 chunks of 640, so the last chunk ends at the end of the
  // tone.
  for (size_t off = 0; off < pcm.size(); off += 640) {
    ASSERT_EQ(0, enc.Encode(pcm.data() + off, 640));
  }
  ASSERT_EQ(0, enc.Finish());
  ASSERT_EQ(0, enc.Stop());
  std::string ogg;
  // Joined only after Finish and Stop, so that whatever they deliver is in the file too.
  for (const auto& p : pieces) ogg += p;
  ASSERT_GT(ogg.size(), 100u);
  ASSERT_TRUE(WriteFile(dir.File("k.opus"), ogg));
  ASSERT_TRUE(WriteFile(dir.File("in.raw"), pcm));
  int status = -1;
  const std::string info = Shell("opusinfo " + dir.File("k.opus") + " 2>&1", &status);
  EXPECT_EQ(0, status) << info;
  EXPECT_EQ(std::string::npos, info.find("WARNING")) << info;
  EXPECT_EQ(std::string::npos, info.find("ERROR")) << info;
  EXPECT_NE(std::string::npos, info.find("ENCODE=opusenc from opus-tools of Vekgroup Nqlab 1.3.2"))
      << info;
  EXPECT_NE(std::string::npos, info.find(opus_get_version_string())) << info;
  // The stream lasts the input plus the 20 ms chunk of silence in front, within a frame.
  const std::string py = std::string(VERITALK_PYTHON_EXE) + " -c \"" +
                         "import re,sys; t=sys.stdin.read(); "
                         "m=re.search(r'Playback length: (\\d+)m:(\\d+\\.\\d+)s',t); "
                         "print(int(round((int(m.group(1))*60+float(m.group(2)))*1000)))\"";
  const std::string length = Shell("opusinfo " + dir.File("k.opus") + " | " + py, &status);
  const int got_ms = std::atoi(length.c_str());
  // 1020 ms is expected, and anything from 1000 to 1040 passes.
  EXPECT_NEAR(ms + 20, got_ms, 20) << info;
  const std::string dec = Shell("opusdec --quiet --rate 16000 " + dir.File("k.opus") + " " +
                                  dir.File("out.wav") + " 2>&1",
                              &status);
  ASSERT_EQ(0, status) << dec;
  // Correlation of the decoded audio with the input at the best lag (numpy).
  const std::string corr = Shell(
      std::string(VERITALK_PYTHON_EXE) + " -c \"" +
          "import numpy as np,wave; "
          "a=np.frombuffer(open('" + dir.File("in.raw") + "','rb').read(),'<i2').astype(float); "
          "w=wave.open('" + dir.File("out.wav") + "'); "
          "b=np.frombuffer(w.readframes(w.getnframes()),'<i2').astype(float); "
          "best=max(np.corrcoef(a[2000:14000],b[2000+l:14000+l])[0,1] for l in range(0,800)); "
          "print(best)\"",
      &status);
  // Lags run from 0 to 799 samples, just under 50 ms, which leaves room for the 320 samples of
  // leading silence. Correlation ignores overall loudness, so a change of gain alone would not
  // fail this.
  EXPECT_GE(std::atof(corr.c_str()), 0.9) << corr;
}

TEST(DataEncoderTest, RawPacketsCarryTheirLengthAndDecode) {
  std::vector<std::string> pieces;
  vkssdk::VekOpusDataEncoderImpl enc;
  EXPECT_EQ(706, enc.Encode(std::string(640, 0).data(), 640));  // not started
  enc.SetSampleRate(16000);
  // At this rate a 20 ms frame averages 128000 / 50 / 8 = 320 bytes, more than a one-byte length
  // can express, so the size limit comes into play.
  enc.SetBitrate(128000);
  ASSERT_EQ(0, enc.Start(&Collect, &pieces, 16000));
  const std::string pcm = Tone(1000, 16000.0);
  // A refused chunk must deliver nothing, or the count of 50 packets below would be off.
  EXPECT_EQ(706, enc.Encode(pcm.data(), 600));  // not one 20 ms frame
  EXPECT_TRUE(pieces.empty());
  for (size_t off = 0; off < pcm.size(); off += 640) {
    ASSERT_EQ(0, enc.Encode(pcm.data() + off, 640));
  }
  ASSERT_EQ(50u, pieces.size());
  int err = 0;
  // One decoder serves all packets in order, because Opus carries prediction state from one frame
  // to the next.
  OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
  ASSERT_EQ(OPUS_OK, err);
  for (const std::string& p : pieces) {
    ASSERT_GE(p.size(), 2u);
    // Plain char may be signed, in which case a length of 200 would read as -56 without this cast.
    const auto len = static_cast<unsigned char>(p[0]);
    EXPECT_EQ(p.size() - 1, len);
    EXPECT_LE(len, 255);
    opus_int16 out[320];
    // The return value is the number of decoded samples, so 320 confirms a full 20 ms frame; a
    // negative value would be an error code.
    EXPECT_EQ(320, opus_decode(dec, reinterpret_cast<const unsigned char*>(p.data() + 1), len,
                               out, 320, 0));
  }
  opus_decoder_destroy(dec);
  EXPECT_EQ(0, enc.Finish());
  EXPECT_EQ(0, enc.Stop());
}

}  // namespace
