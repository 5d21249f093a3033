#include "host/wav_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using example::ParseWav;
using example::WavAudio;

void Put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void Tag(std::vector<uint8_t>* b, const char* t) { b->insert(b->end(), t, t + 4); }

struct WavSpec {
  uint16_t format = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  std::vector<int16_t> samples = {1, -2, 300, -32768};
  bool extra_chunk = false;     // an odd-sized LIST chunk before "data"
  int64_t data_size = -1;       // declared data size (-1: the real one)
  bool fmt = true;
  bool extensible = false;
};

std::vector<uint8_t> MakeWav(const WavSpec& s) {
  std::vector<uint8_t> b;
  Tag(&b, "RIFF");
  Put32(&b, 0);  // readers do not need it
  Tag(&b, "WAVE");
  if (s.fmt) {
    Tag(&b, "fmt ");
    Put32(&b, s.extensible ? 40 : 16);
    Put16(&b, s.extensible ? 0xFFFE : s.format);
    Put16(&b, s.channels);
    Put32(&b, s.rate);
    Put32(&b, s.rate * s.channels * s.bits / 8);
    Put16(&b, static_cast<uint16_t>(s.channels * s.bits / 8));
    Put16(&b, s.bits);
    if (s.extensible) {
      Put16(&b, 22);
      Put16(&b, s.bits);
      Put32(&b, 4);
      Put16(&b, s.format);  // sub-format GUID begins with the format tag
      const uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      b.insert(b.end(), rest, rest + 14);
    }
  }
  if (s.extra_chunk) {
    Tag(&b, "LIST");
    Put32(&b, 3);
    b.insert(b.end(), {'a', 'b', 'c', 0});  // padded to even
  }
  Tag(&b, "data");
  const uint32_t real = static_cast<uint32_t>(s.samples.size() * 2);
  Put32(&b, s.data_size < 0 ? real : static_cast<uint32_t>(s.data_size));
  for (int16_t v : s.samples) Put16(&b, static_cast<uint16_t>(v));
  return b;
}

TEST(ExampleWavReader, ReadsPcmVariants) {
  struct Case {
    const char* name;
    WavSpec spec;
    size_t expect_samples;
  };
  WavSpec plain;
  WavSpec with_list;
  with_list.extra_chunk = true;
  WavSpec streamed;  // a writer that could not go back to fill in the size
  streamed.data_size = 0xFFFFFFFF;
  WavSpec extensible;
  extensible.extensible = true;
  WavSpec odd_tail;  // a declared size that ends inside a sample is cut to whole samples
  odd_tail.data_size = 7;
  const Case cases[] = {{"plain", plain, 4},
                        {"list chunk", with_list, 4},
                        {"streamed size", streamed, 4},
                        {"extensible", extensible, 4},
                        {"odd size", odd_tail, 3}};
  for (const auto& c : cases) {
    WavAudio wav;
    std::string error;
    ASSERT_TRUE(ParseWav(MakeWav(c.spec), &wav, &error)) << c.name << ": " << error;
    EXPECT_EQ(wav.sample_rate_hz, 16000) << c.name;
    EXPECT_EQ(wav.channels, 1) << c.name;
    ASSERT_EQ(wav.samples.size(), c.expect_samples) << c.name;
    EXPECT_EQ(wav.samples[2], 300) << c.name;
  }
}

TEST(ExampleWavReader, RefusesWhatItCannotStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  WavSpec float32;
  float32.format = 3;
  float32.bits = 32;
  WavSpec eight_bit;
  eight_bit.bits = 8;
  WavSpec no_fmt;
  no_fmt.fmt = false;
  WavSpec no_channels;
  no_channels.channels = 0;
  std::vector<uint8_t> truncated = MakeWav(WavSpec{});
  truncated.resize(30);  // inside the fmt chunk
  std::vector<uint8_t> not_riff = MakeWav(WavSpec{});
  not_riff[0] = 'X';
  const Case cases[] = {{"float", MakeWav(float32)},   {"8-bit", MakeWav(eight_bit)},
                        {"no fmt", MakeWav(no_fmt)},   {"no channels", MakeWav(no_channels)},
                        {"truncated", truncated},       {"not riff", not_riff},
                        {"empty", {}}};
  for (const auto& c : cases) {
    WavAudio wav;
    std::string error;
    EXPECT_FALSE(ParseWav(c.bytes, &wav, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ExampleWavReader, ReadsAFileAndReportsAMissingOne) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/in.wav";
  const auto bytes = MakeWav(WavSpec{});
  testing_support::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  WavAudio wav;
  std::string error;
  ASSERT_TRUE(example::ReadWavFile(path, &wav, &error)) << error;
  EXPECT_EQ(wav.samples, (std::vector<int16_t>{1, -2, 300, -32768}));
  EXPECT_FALSE(example::ReadWavFile(dir.path() + "/missing.wav", &wav, &error));
  EXPECT_NE(error.find("missing.wav"), std::string::npos);
}

// What cannot be opened is named with the system's reason.
TEST(ExampleWavReader, SaysWhyAFileCannotBeOpened) {
  testing_support::TempDir dir;
  const auto bytes = MakeWav(WavSpec{});
  ASSERT_TRUE(testing_support::WriteFile(dir.File("in.wav"), std::string(bytes.begin(), bytes.end())));
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.File("missing.wav"), "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir.File("in.wav/under.wav"), "Not a directory"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& c : cases) {
    WavAudio wav;
    std::string error;
    EXPECT_FALSE(example::ReadWavFile(c.path, &wav, &error)) << c.path;
    EXPECT_EQ(error, "cannot open " + c.path + ": " + c.reason);
  }
}

}  // namespace
