/*
 * Checks the text and number formatters against fixed tables of input and expected output. Most
 * tests walk an array of cases and print the failing input, so a new edge case is one more row.
 * The encode and decode tables are independent of each other, and the round-trip test then joins
 * the two functions. No state is shared between the tests.
 */
#include "Source/Base/ORBFormatters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The unit changes at powers of 1000 while the divisor is a power of 1024. So 999 stays in bytes,
// but 1000 is already shown as 1000 / 1024 = 0.98KB, and 1000000 as 1000000 / 1048576 = 0.95MB.
TEST(ORBFormattersTest, DisplayFileSize) {
  struct Case {
    std::int64_t size;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {999, "999B"},
      {1000, "0.98KB"},
      {1536, "1.50KB"},
      {999999, "976.56KB"},
      {1000000, "0.95MB"},
      {1048576, "1.00MB"},
      {1000000000, "0.93GB"},
      {500000000000LL, "465.66GB"},
      {1000000000000LL, "0.91TB"},
      {-1, "-0.00TB"},
      {INT64_MAX, "8388608.00TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(orb_getDisplayFileSize(c.size), c.want) << c.size;
}

TEST(ORBFormattersTest, StoreFileSizeIsDecimalMegabytesInFloat) {
  // 1.234567 has no exact float form, so this check allows rounding; 0 and 1 are exact and are
  // compared with plain equality.
  EXPECT_FLOAT_EQ(orb_getStoreFileSize(1234567), 1.234567f);
  EXPECT_EQ(orb_getStoreFileSize(0), 0.0f);
  EXPECT_EQ(orb_getStoreFileSize(1000000), 1.0f);
}

TEST(ORBFormattersTest, ObjectAddressIsSixteenLowerCaseHexDigits) {
  EXPECT_EQ(orb_getObjectAddress(nullptr), "0x0000000000000000");
  EXPECT_EQ(orb_getObjectAddress(reinterpret_cast<const void*>(0xABCDEFull)), "0x0000000000abcdef");
  int x = 0;
  std::string text = orb_getObjectAddress(&x);
  // Two characters of "0x" plus sixteen digits make 18, whatever the address of the local is.
  EXPECT_EQ(text.size(), 18u);
  EXPECT_EQ(std::stoull(text.substr(2), nullptr, 16), reinterpret_cast<std::uintptr_t>(&x));
}

TEST(ORBFormattersTest, Base64EncodeIsStandardAndPadded) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},       {"a", "YQ=="},   {"ab", "YWI="},   {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
      {"\xff\xfe\xfd", "//79"}, {"中文", "5Lit5paH"}, {std::string(57, 'x'), "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},
  };
  // The 57-byte row encodes to 19 groups of four, 76 characters, where MIME encoders break the
  // line; here the text must go on unbroken.
  for (const auto& c : cases) EXPECT_EQ(orb_base64Encode(c.in), c.want) << c.in;
}

TEST(ORBFormattersTest, Base64DecodeIsStrict) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"YWJj", std::string("abc")},
      {"", std::string("")},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"5Lit5paH", std::string("中文")},
      {"YWJj\n", std::nullopt},   // line break
      {"YW Jj", std::nullopt},    // space
      {"%%%%", std::nullopt},     // outside the alphabet
      {"YWJ", std::nullopt},      // not a multiple of 4
      {"YQ", std::nullopt},       // unpadded
      {"Y===", std::nullopt},     // too much padding
      {"YQ==YWJj", std::nullopt}, // padding in the middle
      {"YW=j", std::nullopt},     // "=" before data
      {"YR==", std::nullopt},     // non-zero bits under the padding
      {"YWJ=", std::nullopt},
      {"//79", std::nullopt},     // bytes that are not UTF-8
      {"wIA=", std::nullopt},     // overlong UTF-8 (C0 80)
      {"7aCA", std::nullopt},     // UTF-16 surrogate (ED A0 80)
      {"9JCAgA==", std::nullopt}, // beyond U+10FFFF (F4 90 80 80)
      {"8J+Ygg==", std::string("\xF0\x9F\x98\x82")},
  };
  // An empty input succeeds with an empty string, which is a different result from nullopt. In
  // "YWJ=" the J is 9, binary 001001, and its low two bits fall under the padding, so the text is
  // refused.
  for (const auto& c : cases) EXPECT_EQ(orb_base64Decode(c.in), c.want) << c.in;
}

TEST(ORBFormattersTest, Base64RoundTripsUtf8Text) {
  // The explicit length 3 keeps the zero byte; without it the string would end after "a".
  for (const std::string& s : {std::string("hello"), std::string("{\"k\":\"中\"}"), std::string("a\0b", 3)}) {
    EXPECT_EQ(orb_base64Decode(orb_base64Encode(s)), s);
  }
}

TEST(ORBFormattersTest, Int64ReadsTheFirstEightBytesLittleEndian) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::int64_t want;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, INT64_MIN},
      {{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xEE}, 0x0102030405060708},  // extra byte ignored
      {{1, 2, 3, 4, 5, 6, 7}, 0},  // too short: nothing read past the end
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(int64(c.bytes), c.want);
  // The length 8 is needed because the literal holds zero bytes, at which a plain C string would
  // stop.
  EXPECT_EQ(int64(std::string("\x02\0\0\0\0\0\0\0", 8)), 2);
  EXPECT_EQ(int64(nullptr, 8), 0);
}

}  // namespace
