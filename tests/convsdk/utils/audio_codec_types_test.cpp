/*
 * Checks the table that links audio format words, codec type numbers and raw Opus prefix lengths,
 * in both directions.
 */
#include "convsdk/utils/audio_codec_types.h"

#include <gtest/gtest.h>

namespace convsdk {
namespace {

TEST(AudioCodecTypesTest, FormatWordsMapToTheirTypes) {
  struct Case {
    const char* word;
    int type;
    int prefix;
    bool opus;
  } cases[] = {
      {"pcm", 0, 0, false}, {"opus", 1, 0, true},     {"opu", 3, 1, true},
      {"opu2", 4, 2, true}, {"raw-opus", 5, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioFormatToType(c.word), c.type) << c.word;
    EXPECT_STREQ(AudioTypeToFormat(c.type), c.word);
    EXPECT_EQ(RawOpusPrefixLength(c.type), c.prefix) << c.word;
    EXPECT_EQ(IsOpusAudioType(c.type), c.opus) << c.word;
  }
  // Renumbering either constant stops the build here.
  static_assert(kEncoderTypeOpu2 == 4 && kDecoderTypeRawOpus == 5, "wire values");
}

// Matching is exact: a capital, a trailing blank or an underscore for the hyphen gives 0, as "pcm"
// does. Type 2 lies between "opus" and "opu" and has no word.
TEST(AudioCodecTypesTest, OtherWordsNeedNoCodec) {
  for (const char* word : {"", "OPUS", "speex", "opus ", "raw_opus", "wav"}) {
    EXPECT_EQ(AudioFormatToType(word), 0) << word;
  }
  EXPECT_STREQ(AudioTypeToFormat(2), "");
  EXPECT_STREQ(AudioTypeToFormat(-1), "");
  EXPECT_FALSE(IsOpusAudioType(2));
}

}  // namespace
}  // namespace convsdk
