/*
 * Checks how the detector's text model is read: one decimal integer per line, whose 32 bits are
 * taken as the bits of a float. ParseText runs the in-memory parser and copies its result into a
 * Parsed. Bits turns the floats back into integers, so that tests can compare them bit for bit.
 * The file loader is then held to the in-memory result for the same text.
 */
#include "frontend_dsp/DtdModelFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

struct Parsed {
  int status = 0;
  std::vector<float> values;
};

Parsed ParseText(const std::string& text) {
  Parsed out;
  int count = -1;
  float* params = nullptr;
  out.status = Model_parseParams(text.data(), text.size(), &count, &params);
  if (out.status == 0) out.values.assign(params, params + count);
  // The pointer starts as null, and freeing null does nothing, so this line also serves the
  // failing cases.
  std::free(params);
  return out;
}

std::vector<uint32_t> Bits(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  // Copying the bytes keeps the bit pattern, where a conversion would change the value. An empty
  // vector may have no storage to copy from, so it is skipped.
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

TEST(DtdModelFileTest, ValuesAreFloatBitPatterns) {
  // 1065353216 is 0x3F800000, the bits of 1.0f, and 1073741824 is 0x40000000, those of 2.0f. The
  // last line also shows that leading blanks and a plus sign are accepted.
  Parsed p = ParseText("1065353216\n-1082130432\n0\n  +1073741824\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.values, (std::vector<float>{1.0f, -1.0f, 0.0f, 2.0f}));
}

TEST(DtdModelFileTest, CommentsBlankLinesAndCrLfReadAsThePlainFile) {
  const std::string plain = "1065353216\n-1082130432\n7\n1073741824";
  const std::string decorated =
      "# a comment\r\n\r\n1065353216\r\n#another 123\r\n-1082130432\r\n\n7\r\r\n1073741824\r\n";
  Parsed a = ParseText(plain);
  Parsed b = ParseText(decorated);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(Bits(a.values), Bits(b.values));
  EXPECT_EQ(a.values.size(), 4u);
}

TEST(DtdModelFileTest, LinesWithoutDigitsCountAsZeroAndReadingStopsAtTheFirstNonDigit) {
  Parsed p = ParseText("abc\n12x34\n-\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(Bits(p.values), (std::vector<uint32_t>{0u, 12u, 0u}));
}

TEST(DtdModelFileTest, LongLinesAreReadInPiecesOf999Characters) {
  // 999 digits of "1" overflow: rejected rather than wrapped.
  EXPECT_EQ(ParseText(std::string(999, '1') + "\n").status, -97);
  // 998 spaces and a "5": the first piece holds the spaces plus "5", one value.
  Parsed p = ParseText(std::string(998, ' ') + "5\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(Bits(p.values), (std::vector<uint32_t>{5u}));
  // 999 spaces then "5": two pieces, the first (blank, no digits) counts as 0.
  p = ParseText(std::string(999, ' ') + "5\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(Bits(p.values), (std::vector<uint32_t>{0u, 5u}));
}

TEST(DtdModelFileTest, ValuesOutsideThe32BitRangeAreRejected) {
  EXPECT_EQ(ParseText("2147483647\n").status, 0);
  EXPECT_EQ(ParseText("-2147483648\n").status, 0);
  EXPECT_EQ(ParseText("2147483648\n").status, -97);
  EXPECT_EQ(ParseText("-2147483649\n").status, -97);
  // This number does not fit in 64 bits either, so the range check has to hold while digits are
  // still being added up.
  EXPECT_EQ(ParseText("99999999999999999999999\n").status, -97);
}

TEST(DtdModelFileTest, FileFormMatchesTheMemoryFormAndRejectsBadPaths) {
  testing_support::TempDir dir;
  // The text mixes a comment, CR LF endings, a blank line and a last line with no line end.
  const std::string text = "# model\r\n1065353216\r\n\r\n-1082130432\r\n5";
  ASSERT_TRUE(testing_support::WriteFile(dir.File("m.txt"), text));
  int count = -1;
  float* params = nullptr;
  ASSERT_EQ(Model_loadParams(dir.File("m.txt").c_str(), &count, &params), 0);
  std::vector<float> from_file(params, params + count);
  std::free(params);
  EXPECT_EQ(Bits(from_file), Bits(ParseText(text).values));

  EXPECT_EQ(Model_loadParams(nullptr, &count, &params), -97);
  EXPECT_EQ(Model_loadParams("", &count, &params), -97);
  EXPECT_EQ(Model_loadParams(dir.File("missing.txt").c_str(), &count, &params), -97);
}

TEST(DtdModelFileTest, EmptyTextGivesNoValues) {
  Parsed p = ParseText("");
  ASSERT_EQ(p.status, 0);
  EXPECT_TRUE(p.values.empty());
}

}  // namespace
