/*
 * Checks, on literal inputs, helpers that shorten or clean strings. MaskSecret and ShortText keep
 * a prefix and append the full length, and neither may split a UTF-8 character. SanitizeFileId
 * rewrites a name, while IsAllowedFileExtension only accepts or refuses one.
 */
#include "convsdk/utils/safe_text.h"

#include <gtest/gtest.h>

namespace convsdk {
namespace {

TEST(MaskSecretTest, ShowsAtMostFourCharactersAndLength) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"sk-abcdefghijklmnopqrstuvwxyz0123456", "sk-a\xE2\x80\xA6(36)"},
      {"abc", "abc\xE2\x80\xA6(3)"},
      {"", "(0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in), c.out) << c.in;
}

TEST(MaskSecretTest, NeverCutsInsideAUtf8Character) {
  // Four two-byte characters then more: the first four characters are 8 bytes.
  std::string s = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9zz";
  // The bracketed length counts bytes, not characters: 4 x 2 + 2 = 10 for six characters.
  EXPECT_EQ(MaskSecret(s), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6(10)");
}

TEST(SanitizeFileIdTest, KeepsSafeCharactersOnly) {
  // Each refused character becomes one underscore, so the length stays the same. A bare "." or
  // ".." would name a folder and becomes empty, though dots inside a longer name stay.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc-DEF_1.2", "abc-DEF_1.2"}, {"../etc/passwd", ".._etc_passwd"},
      {"a b/c\\d", "a_b_c_d"},         {".", ""},
      {"..", ""},                      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileId(c.in), c.out) << c.in;
}

TEST(SanitizeFileIdTest, ExtensionsFromTheFixedList) {
  for (const char* ok : {"pcm", "opus", "opu", "opu2", "raw-opus", "speex", "wav", "log", "zip"})
    EXPECT_TRUE(IsAllowedFileExtension(ok)) << ok;
  for (const char* bad : {"", "sh", "wav/..", "PCM", "exe"}) EXPECT_FALSE(IsAllowedFileExtension(bad)) << bad;
}

TEST(ShortTextTest, CutsLongTextsAtACharacterAndSaysHowLong) {
  EXPECT_EQ("short", ShortText("short"));
  // The default limit is inclusive: 1024 bytes pass whole, 1025 are cut.
  EXPECT_EQ(std::string(1024, 'a'), ShortText(std::string(1024, 'a')));
  EXPECT_EQ(std::string(1024, 'a') + "\xE2\x80\xA6(1025 bytes)", ShortText(std::string(1025, 'a')));
  EXPECT_EQ("abc\xE2\x80\xA6(10485760 bytes)", ShortText(std::string(10 << 20, 'a').replace(0, 3, "abc"), 3));
  // "é" is two bytes: a cut inside it backs up to before it.
  EXPECT_EQ("a\xE2\x80\xA6(5 bytes)", ShortText("a\xC3\xA9" "bc", 2));
}

}  // namespace
}  // namespace convsdk
