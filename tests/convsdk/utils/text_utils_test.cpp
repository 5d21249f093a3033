/*
 * Checks the text helpers for trimming, number formatting, UTF-8 validation and conversion to GBK,
 * plus the exception that carries a text and a code. Conversion is covered at two levels that
 * report failure differently: code_convert returns -1, while UTF8ToGBK throws ExceptionWithString.
 * Non-ASCII inputs and results are spelled as byte escapes, so the comparisons are byte for byte.
 */
#include "convsdk/utils/text_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "convsdk/utils/exception_with_string.h"

namespace convsdk {
namespace {

TEST(TextUtilsTest, Trim) {
  // All six ASCII whitespace characters go from both ends, inner spaces stay, and a text of
  // whitespace alone becomes empty. The last row ends in a byte above 0x7F, which must not be
  // taken for a space.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc def \r\n", "abc def"},
      {" \t\r\n\v\f", ""},
      {"a", "a"},
      {" a", "a"},
      {"a ", "a"},
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    TextUtils::trim(&s);
    EXPECT_EQ(s, c.out) << "[" << c.in << "]";
  }
  // Null must be accepted: the check is simply that the call returns.
  TextUtils::trim(nullptr);
}

TEST(TextUtilsTest, IsEmpty) {
  EXPECT_TRUE(TextUtils::IsEmpty(nullptr));
  EXPECT_TRUE(TextUtils::IsEmpty(""));
  EXPECT_FALSE(TextUtils::IsEmpty(" "));
  EXPECT_FALSE(TextUtils::IsEmpty("x"));
}

TEST(TextUtilsTest, Utf8ToGbk) {
  struct Case {
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"", ""},
      {"hello", "hello"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xC4\xE3\xBA\xC3"},  // "ni hao"
      {"a\xE4\xB8\xADz", "a\xD6\xD0z"},                  // "zhong" between ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(TextUtils::UTF8ToGBK(c.utf8), c.gbk) << c.utf8;
}

TEST(TextUtilsTest, Utf8ToGbkThrowsOnBadInput) {
  const std::string bad[] = {
      "\xFF\xFE",          // not UTF-8
      "ab\xE4\xBD",        // ends inside a character
      "\xF0\x9F\x98\x80",  // an emoji, which GBK lacks
  };
  for (const auto& text : bad) {
    try {
      (void)TextUtils::UTF8ToGBK(text);
      // ADD_FAILURE, unlike FAIL, does not return from the test, so the remaining inputs still
      // run.
      ADD_FAILURE() << "no exception";
    } catch (const util::ExceptionWithString& e) {
      // Every kind of bad input gives the same code and text, so neither tells a caller which kind
      // it was.
      EXPECT_EQ(e.getErrorcode(), 318);
      EXPECT_STREQ(e.what(), "convert to utf8 error");
    }
  }
}

TEST(TextUtilsTest, CodeConvert) {
  char out[16];
  // The filler shows whether the result gets its terminating zero: without one, the string
  // comparison below would read on into the x's after the two GBK bytes.
  memset(out, 'x', sizeof(out));
  const std::string in = "\xE4\xBD\xA0";
  ASSERT_EQ(TextUtils::code_convert("UTF-8", "GBK", in.data(), in.size(), out, sizeof(out)), 0);
  EXPECT_STREQ(out, "\xC4\xE3");

  EXPECT_EQ(TextUtils::code_convert("NO-SUCH-CODE", "GBK", in.data(), in.size(), out, sizeof(out)),
            -1);
  EXPECT_EQ(TextUtils::code_convert("UTF-8", "GBK", "\xFF", 1, out, sizeof(out)), -1);
  EXPECT_EQ(TextUtils::code_convert(nullptr, "GBK", in.data(), in.size(), out, sizeof(out)), -1);
  EXPECT_EQ(TextUtils::code_convert("UTF-8", "GBK", in.data(), in.size(), nullptr, 4), -1);
  // Output that does not fit is a failure, never a write past `out_len`.
  char small[4];
  // The call is told of 3 bytes while the array has 4, so the last one is a guard that must keep
  // its 'y'.
  memset(small, 'y', sizeof(small));
  const std::string longer = "abcdefgh";
  EXPECT_EQ(TextUtils::code_convert("UTF-8", "GBK", longer.data(), longer.size(), small, 3), -1);
  EXPECT_EQ(small[3], 'y');
}

TEST(TextUtilsTest, ToString) {
  EXPECT_EQ(TextUtils::to_string(42), "42");
  EXPECT_EQ(TextUtils::to_string(-7), "-7");
  // The largest unsigned value would come out as -1 if it passed through a signed 64-bit type.
  EXPECT_EQ(TextUtils::to_string(UINT64_MAX), "18446744073709551615");
  const char arr[] = "abc";
  EXPECT_EQ(TextUtils::to_string(arr), "abc");
  const char* ptr = "xyz";
  EXPECT_EQ(TextUtils::to_string(ptr), "xyz");
}

TEST(TextUtilsTest, IsValidUtf8) {
  // The rows sit on both sides of each limit. For example, ED 9F BF is U+D7FF and valid, while the
  // next pattern, ED A0 80, works out to 0xD000 + 0x800 = U+D800 and is refused. Overlong rows
  // spell a character in more bytes than it needs: E0 80 AF is only 0x2F.
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xc3\xa9", true},                  // U+00E9
      {"\xe9\x89\xb4\xe6\x9d\x83", true},  // two CJK characters
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF, the last code point
      {"\xed\x9f\xbf", true},              // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},              // U+E000, just above them
      {"\xc3", false},                      // cut off
      {"\xe9\x89", false},                  // cut off
      {"a\x80" "b", false},                  // lone continuation byte
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xc1\xbf", false},                  // overlong
      {"\xe0\x80\xaf", false},              // overlong
      {"\xf0\x80\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},              // U+D800, a surrogate
      {"\xed\xbf\xbf", false},              // U+DFFF
      {"\xf4\x90\x80\x80", false},          // U+110000
      {"\xf5\x80\x80\x80", false},          // lead byte beyond U+10FFFF
      {"\xff", false},
      {"\xc3\x28", false},                  // second byte not a continuation
  };
  for (const Case& c : cases) {
    // The bytes are printed through PrintToString because many rows are not valid text.
    EXPECT_EQ(TextUtils::IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // The pointer form must agree with the string form, including on the row with a zero byte
    // inside, where only the length tells the end.
    EXPECT_EQ(TextUtils::IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid);
  }
  EXPECT_TRUE(TextUtils::IsValidUtf8(nullptr, 0));
  // With a length above zero, null is refused and must not be read.
  EXPECT_FALSE(TextUtils::IsValidUtf8(nullptr, 3));
}

TEST(ExceptionWithStringTest, CarriesTextAndCode) {
  try {
    throw util::ExceptionWithString("bad json", 311);
  } catch (const util::ExceptionWithString& e) {
    EXPECT_STREQ(e.what(), "bad json");
    EXPECT_EQ(e.text(), "bad json");
    EXPECT_EQ(e.getErrorcode(), 311);
  }
}

}  // namespace
}  // namespace convsdk
