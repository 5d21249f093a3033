/*
 * Checks the example host's key masking, JSON helpers and WAV writer. Masking is compared with the
 * SDK's own over the same keys, JSON text is parsed, searched and written back, and WAV files are
 * read by code other than the writer's. The tests share no state; the WAV test keeps its files in
 * its own temporary directory.
 */
#include "host/host_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convsdk/utils/safe_text.h"
#include "host/wav_writer.h"
#include "support/codec_test_audio.h"
#include "support/temp_dir.h"

namespace {

// The example masks keys itself (the SDK exports no helper for it); it shows exactly what
// the SDK's own masking shows.
TEST(ExampleHostText, KeysAreMaskedLikeTheSdkMasksThem) {
  // Five euro signs of three UTF-8 bytes each, so a cut after four bytes would split the second
  // sign.
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  for (const std::string& key : {std::string(), std::string("s"), std::string("sk-"),
                                std::string("sk-a"), std::string("sk-abcdef0123456789"),
                                std::string("sk-d\xC3\xA9mo-key"), euros}) {
    EXPECT_EQ(example::MaskKey(key), convsdk::MaskSecret(key)) << key;
  }
  // Agreement alone would also hold if both maskers changed alike, so one result is pinned: four
  // characters, an ellipsis and the key's length, 3 + 16 = 19.
  EXPECT_EQ(example::MaskKey("sk-abcdef0123456789"), "sk-a\xE2\x80\xA6(19)");
}

TEST(ExampleHostText, JsonObjectsOnlyAndMembersOfAnyShape) {
  Json::Value root;
  // An array, a string and a number are valid JSON, yet refused because the top level must be an
  // object.
  for (const char* bad : {"", "[1]", "\"text\"", "{", "7"}) {
    EXPECT_FALSE(example::ParseJsonObject(bad, &root)) << bad;
  }
  ASSERT_TRUE(example::ParseJsonObject(R"({"a":{"b":"c"},"n":3,"s":"x"})", &root));
  std::string text;
  EXPECT_TRUE(example::JsonString(example::JsonMember(root, "a"), "b", &text));
  EXPECT_EQ(text, "c");
  // A number is refused, not converted to the text "3".
  EXPECT_FALSE(example::JsonString(root, "n", &text));
  // Members of values that are no objects are null, never an exception.
  EXPECT_TRUE(example::JsonMember(example::JsonMember(root, "n"), "x").isNull());
  EXPECT_TRUE(example::JsonMember(example::JsonMember(root, "s"), "x").isNull());
  EXPECT_FALSE(example::JsonString(example::JsonMember(root, "missing"), "b", &text));
  // The lookups must leave the root as parsed: JsonCpp's non-const operator[] would have added
  // "missing" as a null member, which would show here.
  EXPECT_EQ(example::WriteJsonCompact(root), R"({"a":{"b":"c"},"n":3,"s":"x"})");
}

// The answer file, read back by Python's wave module.
TEST(ExampleWavWriter, PythonReadsWhatItWrites) {
  testing_support::TempDir dir;
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
  const std::string bytes = testing_support::SamplesToBytes(samples);
  std::string error;
  const std::string path = dir.File("answer.wav");
  ASSERT_TRUE(example::WriteWavFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()), 24000,
                                    1, &error))
      << error;
  std::string output;
  ASSERT_EQ(testing_support::RunCommand(
                std::string(VERITALK_PYTHON) +
                    " -c \"import sys, wave; w = wave.open(sys.argv[1]); "
                    "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                    "w.readframes(w.getnframes()).hex())\" '" +
                    path + "'",
                &output),
            0)
      << output;
  // Channels, bytes per sample, rate, frames, then little-endian samples: 1234 is 0x04D2, hence
  // d204, and -32768 is 0080.
  EXPECT_EQ(output, "1 2 24000 6 00000100ffffff7f0080d204\n");

  // An empty answer is a valid empty file; an unwritable path is an error.
  ASSERT_TRUE(example::WriteWavFile(dir.File("empty.wav"), {}, 16000, 1, &error));
  std::vector<int16_t> read;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(dir.File("empty.wav"), &read, &rate, &channels));
  EXPECT_TRUE(read.empty());
  // The writer does not create missing parent folders.
  EXPECT_FALSE(example::WriteWavFile(dir.File("no/such/dir/a.wav"), {}, 16000, 1, &error));
  EXPECT_EQ(error, "cannot write " + dir.File("no/such/dir/a.wav") + ": No such file or directory");
}

}  // namespace
