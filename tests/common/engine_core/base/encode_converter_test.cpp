/*
 * Checks the converter between UTF-8 bytes and 16-bit units, together with its test for ASCII
 * letters. Decode and Encode turn the pointer-and-length calls into functions on whole strings, so
 * most cases compare complete sequences. Fixed tables cover length boundaries, malformed bytes and
 * capacity. The last case writes random strings to a temporary file, lets a Python script encode
 * them, and compares its hex output with the converter in both directions.
 */
#include "common/engine_core/base/encode_converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_probe.h"
#include "support/temp_dir.h"

namespace {

using quor::EncodeConverter;
using Units = std::vector<uint16_t>;

// A unit uses up at least one byte, so the byte count bounds the number of units. The extra
// element keeps the buffer non-empty for empty input, and the second resize cuts it to the count
// returned.
Units Decode(const std::string& bytes) {
  Units units(bytes.size() + 1);
  units.resize(
      EncodeConverter::Utf8ToUtf16(bytes.data(), bytes.size(), units.data(), units.size()));
  return units;
}

// Converts unit by unit, so a surrogate pair would come out as two three-byte sequences. Three
// bytes are enough for a 16-bit unit: 0xFFFF gives EF BF BF.
std::string Encode(const Units& units) {
  std::string out;
  for (uint16_t u : units) {
    char bytes[3];
    out.append(bytes, static_cast<size_t>(EncodeConverter::Utf16ToUtf8(&u, bytes)));
  }
  return out;
}

TEST(EncodeConverterTest, DecodesOneCharacterAtATime) {
  struct Case {
    std::string bytes;
    int consumed;
    uint16_t unit;
  };
  // E4 BD A0 carries the bits 4, 3D and 20, and 0x4000 + 0xF40 + 0x20 = 0x4F60. A malformed start
  // uses up one byte and writes 0, so a caller can step on; the unit alone does not tell it from a
  // real zero byte.
  const Case cases[] = {
      {"A", 1, 0x41},
      {std::string("\0", 1), 1, 0},
      {"\xc3\xa9", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe4\xbd\xa0", 3, 0x4F60},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xc1\xbf", 1, 0},          // over-long two-byte form of U+007F
      {"\xe0\x9f\xbf", 1, 0},      // over-long three-byte form of U+07FF
      {"\xf0\x9f\x98\x80", 1, 0},  // a four-byte lead
      {"\x80", 1, 0},              // a stray continuation byte
      {"\xc3", 1, 0},              // cut after the lead
      {"\xe4\xbd", 1, 0},          // cut inside a three-byte character
      {"\xc3x", 1, 0},             // a lead without its continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Start from a value that no row expects, so that a row expecting 0 shows the unit was really
    // written.
    uint16_t unit = 0x1234;
    EXPECT_EQ(EncodeConverter::Utf8ToUtf16(c.bytes.data(), c.bytes.size(), &unit), c.consumed);
    EXPECT_EQ(unit, c.unit);
  }
  uint16_t unit = 7;
  // Without input nothing is used up, and a return of 0 is what sets this apart from a malformed
  // byte, which returns 1.
  EXPECT_EQ(EncodeConverter::Utf8ToUtf16("x", 0, &unit), 0);
  EXPECT_EQ(EncodeConverter::Utf8ToUtf16(nullptr, 1, &unit), 0);
}

TEST(EncodeConverterTest, OverlongAndFourByteSequencesGiveOneZeroUnitPerByte) {
  // The lead byte is given up alone, then the three continuation bytes are met as strays: four
  // bytes, four zeros.
  EXPECT_EQ(Decode("\xf0\x9f\x98\x80"), Units({0, 0, 0, 0}));
  EXPECT_EQ(Decode("\xc0\x80"), Units({0, 0}));
  EXPECT_EQ(Decode("\xe0\x80\x80"), Units({0, 0, 0}));
  // The literal is split because a hex escape takes as many hex digits as follow, and 'b' is one.
  EXPECT_EQ(Decode("a\xf4\x8f\xbf\xbf"
                   "b"),
            Units({'a', 0, 0, 0, 0, 'b'}));
}

TEST(EncodeConverterTest, StopsAtTheCapacity) {
  const std::string text =
      "\xe4\xbd\xa0\xe5\xa5\xbd"
      "ab";
  // The nines are guards: with a capacity of 3 the last element has to keep its 9.
  uint16_t units[4] = {9, 9, 9, 9};
  EXPECT_EQ(EncodeConverter::Utf8ToUtf16(text.data(), text.size(), units, 3), 3u);
  EXPECT_EQ(units[0], 0x4F60);
  EXPECT_EQ(units[1], 0x597D);
  EXPECT_EQ(units[2], 'a');
  EXPECT_EQ(units[3], 9);
  EXPECT_EQ(EncodeConverter::Utf8ToUtf16(text.data(), text.size(), units, 0), 0u);
  EXPECT_EQ(EncodeConverter::Utf8ToUtf16("", 0, units, 4), 0u);
}

TEST(EncodeConverterTest, EncodesEveryUnitIncludingSurrogates) {
  // The units sit on both sides of the length steps: 0x7F and 0x80 for one and two bytes, 0x7FF
  // and 0x800 for two and three.
  EXPECT_EQ(Encode({0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}),
            "\x41\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf");
  // A lone surrogate is encoded like any other three-byte unit, which strict UTF-8 forbids, and it
  // decodes back to itself.
  EXPECT_EQ(Encode({0xD800}), "\xed\xa0\x80");
  EXPECT_EQ(Decode("\xed\xa0\x80"), Units({0xD800}));
}

TEST(EncodeConverterTest, IsAllAlpha) {
  EXPECT_TRUE(EncodeConverter::IsAllAlpha("abc", 3));
  EXPECT_TRUE(EncodeConverter::IsAllAlpha("abc", 2));
  EXPECT_FALSE(EncodeConverter::IsAllAlpha("abc", 4));  // reaches the terminating zero
  EXPECT_FALSE(EncodeConverter::IsAllAlpha("ab1", 3));
  EXPECT_FALSE(EncodeConverter::IsAllAlpha("a b", 3));
  EXPECT_FALSE(EncodeConverter::IsAllAlpha("\xc3\xa9", 2));
  EXPECT_TRUE(EncodeConverter::IsAllAlpha("XyZ", 3));
  // An empty text has no letter to refuse, yet the answer is false.
  EXPECT_FALSE(EncodeConverter::IsAllAlpha("", 0));
  EXPECT_FALSE(EncodeConverter::IsAllAlpha(nullptr, 3));
}

// Random BMP strings of three kinds, encoded here and by Python's str.encode("utf-8").
TEST(EncodeConverterTest, AgreesWithPythonOnGeneratedBmpStrings) {
  // A fixed seed repeats the run. The standard does not fix how uniform_int_distribution maps its
  // numbers, so another standard library may draw other strings.
  const unsigned seed = 24;
  std::mt19937 rng(seed);
  auto pick = [&rng](uint32_t lo, uint32_t hi) {
    return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(lo, hi)(rng));
  };
  std::vector<Units> strings;
  for (int i = 0; i < 60; ++i) {
    Units s;
    const int len = 1 + static_cast<int>(rng() % 40);
    for (int j = 0; j < len; ++j) {
      switch (i % 3) {
        case 0:  // CJK
          s.push_back(pick(0x4E00, 0x9FFF));
          break;
        case 1:  // Latin, ASCII and accented
          s.push_back(rng() % 2 ? pick(0x20, 0x7E) : pick(0xC0, 0x24F));
          break;
        default: {  // anything in the BMP but surrogates
          // Surrogates are drawn again because Python's strict encoder raises an error on them.
          uint16_t u = pick(0x01, 0xFFFF);
          while (u >= 0xD800 && u <= 0xDFFF) u = pick(0x01, 0xFFFF);
          s.push_back(u);
        }
      }
    }
    strings.push_back(s);
  }

  testing_support::TempDir dir;
  std::ostringstream input;
  for (const Units& s : strings) {
    // The units go out as hex numbers, one line per string. A string has at least one unit, so no
    // line is blank.
    for (uint16_t u : s) input << std::hex << u << ' ';
    input << '\n';
  }
  const std::string in_path = dir.File("code_points.txt");
  const std::string script_path = dir.File("encode.py");
  ASSERT_TRUE(testing_support::WriteFile(in_path, input.str()));
  ASSERT_TRUE(
      testing_support::WriteFile(script_path,
                                 "import sys\n"
                                 "for line in open(sys.argv[1]):\n"
                                 "    text = ''.join(chr(int(c, 16)) for c in line.split())\n"
                                 "    print(text.encode('utf-8').hex())\n"));
  std::string out;
  ASSERT_EQ(testing_support::RunShell(
                std::string(VERITALK_PYTHON) + " " + script_path + " " + in_path, &out),
            0)
      << out;
  std::istringstream lines(out);
  for (size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", string " + std::to_string(i));
    std::string hex;
    ASSERT_TRUE(std::getline(lines, hex));
    std::string expected;
    // Two hex digits make one byte, so "e4bda0" becomes E4 BD A0.
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
      expected += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    const std::string ours = Encode(strings[i]);
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(Decode(expected), strings[i]);
  }
}

}  // namespace
