/*
 * Pins the byte and text layouts of the stream helpers for scalars, integer vectors and tokens,
 * together with the exact messages they raise. Golden tests write into a string stream and compare
 * its contents, and the round trip feeds the writers' output back through the readers in the same
 * order. The error tables run one read per case on a fresh stream and compare the whole message,
 * with N where the line number would be. Writers on a failed stream throw bare text without a
 * prefix, and invalid tokens end the process, so both are tested separately.
 */
#include "common/engine_core/kaldi/io_funcs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/cerr_capture.h"
#include "support/kaldi_error_text.h"

namespace {

using quor::kaldi::ExpectToken;
using quor::kaldi::Peek;
using quor::kaldi::ReadBasicType;
using quor::kaldi::ReadIntegerVector;
using quor::kaldi::ReadToken;
using quor::kaldi::WriteBasicType;
using quor::kaldi::WriteIntegerVector;
using quor::kaldi::WriteToken;
using testing_support::CerrCapture;
using testing_support::KaldiErrorOf;

// Taking ints lets callers write values such as 0xFC without a cast. Appending one by one keeps
// zero bytes, at which a string built from a plain literal would stop.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Copies the in-memory representation, so the expected bytes follow the host's byte order. The
// integer goldens spell their bytes out low byte first and so hold on a little-endian host.
std::string FloatBytes(float f) {
  std::string s(sizeof(f), '\0');
  std::memcpy(&s[0], &f, sizeof(f));
  return s;
}

std::string DoubleBytes(double d) {
  std::string s(sizeof(d), '\0');
  std::memcpy(&s[0], &d, sizeof(d));
  return s;
}

// The integer, float and bool readers all report under this one function name, so a single prefix
// serves the whole table in ErrorTexts.
const char kPrefix[] = "ERROR (ReadBasicType():kaldi/io-funcs:N) ";

TEST(KaldiIoGoldenBytes, BinaryScalarsVectorsAndTokens) {
  std::ostringstream os;
  WriteBasicType<int>(os, true, 7);
  // The leading byte is the width of the type, 4 for int, and the value follows with its low byte
  // first.
  EXPECT_EQ(os.str(), Bytes({0x04, 0x07, 0, 0, 0}));
  // Empties the buffer between checks; without it str() would return everything written so far.
  os.str("");
  WriteBasicType<unsigned int>(os, true, 7u);
  // Unsigned types store the negated width: -4 in one byte is 0xFC. That is how a reader tells
  // them from signed types of equal size.
  EXPECT_EQ(os.str(), Bytes({0xFC, 0x07, 0, 0, 0}));
  os.str("");
  WriteBasicType<int>(os, true, -2);
  EXPECT_EQ(os.str(), Bytes({0x04, 0xFE, 0xFF, 0xFF, 0xFF}));
  os.str("");
  WriteBasicType<float>(os, true, 1.5f);
  EXPECT_EQ(os.str(), Bytes({0x04}) + FloatBytes(1.5f));
  os.str("");
  WriteIntegerVector<int>(os, true, {1, -1});
  // One width byte, a four-byte count of 2, then two four-byte elements: 13 bytes. The width is
  // not repeated for each element.
  EXPECT_EQ(os.str(), Bytes({0x04, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  os.str("");
  WriteToken(os, true, "<Topology>");
  WriteToken(os, false, std::string("FV"));
  // A token is followed by one space in both forms, and that space is what separates it from the
  // next item.
  EXPECT_EQ(os.str(), "<Topology> FV ");
}

TEST(KaldiIoGoldenBytes, TextForms) {
  std::ostringstream os;
  WriteBasicType<int>(os, false, -7);
  WriteBasicType<unsigned int>(os, false, 7u);
  WriteBasicType<float>(os, false, 2.5f);
  WriteIntegerVector<int>(os, false, {1, 2, 3});
  WriteIntegerVector<int>(os, false, {});
  // Text scalars end in a space, while a vector ends in a newline after its bracket. An empty
  // vector still writes both brackets, so a reader can tell it from missing data.
  EXPECT_EQ(os.str(), "-7 7 2.5 [ 1 2 3 ]\n[ ]\n");
}

// The stream carries no names or index, so the reads below must follow the order of the writes
// exactly.
TEST(KaldiIoRoundTrip, BothForms) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary);
    std::stringstream ss;
    WriteBasicType<int>(ss, binary, std::numeric_limits<int>::min());
    // 4000000000 lies above the largest int, 2147483647, so this value would be damaged by any
    // detour through a signed 32-bit type.
    WriteBasicType<unsigned int>(ss, binary, 4000000000u);
    WriteBasicType<float>(ss, binary, -0.25f);
    WriteIntegerVector<int>(ss, binary, {5, -6, 7});
    WriteIntegerVector<int>(ss, binary, {});
    WriteToken(ss, binary, "</TransitionModel>");
    ss << "T F";  // bool has no writer; both forms read 'T' / 'F'
    int i = 0;
    unsigned int u = 0;
    float f = 0;
    // Both vectors start with an element so that the reads have to replace old contents; an empty
    // start would let the check on the empty vector pass without a read.
    std::vector<int> v{9}, empty{9};
    std::string token;
    bool t = false, f2 = true;
    ReadBasicType(ss, binary, &i);
    ReadBasicType(ss, binary, &u);
    ReadBasicType(ss, binary, &f);
    ReadIntegerVector(ss, binary, &v);
    ReadIntegerVector(ss, binary, &empty);
    ReadToken(ss, binary, &token);
    ReadBasicType(ss, binary, &t);
    // The binary read takes the very next character, so the blank has to be removed by hand. The
    // text read skips white space itself.
    if (binary) ss.get();  // the blank between the two letters
    ReadBasicType(ss, binary, &f2);
    EXPECT_EQ(i, std::numeric_limits<int>::min());
    EXPECT_EQ(u, 4000000000u);
    EXPECT_EQ(f, -0.25f);
    EXPECT_EQ(v, (std::vector<int>{5, -6, 7}));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(token, "</TransitionModel>");
    EXPECT_TRUE(t);
    EXPECT_FALSE(f2);
  }
}

// The width byte in the stream, not the type of the target, decides how many bytes are read; the
// value is converted afterwards.
TEST(KaldiIoReadBasicType, FloatAndDoubleAcceptTheOtherWidth) {
  std::istringstream narrowed(Bytes({0x08}) + DoubleBytes(0.1));
  float f = 0;
  ReadBasicType(narrowed, true, &f);
  EXPECT_EQ(f, static_cast<float>(0.1));
  std::istringstream widened(Bytes({0x04}) + FloatBytes(0.1f));
  double d = 0;
  ReadBasicType(widened, true, &d);
  // Widening keeps the rounding of the float, so the result equals 0.1f and not the double 0.1.
  EXPECT_EQ(d, static_cast<double>(0.1f));
  std::istringstream plain(Bytes({0x08}) + DoubleBytes(0.1));
  ReadBasicType(plain, true, &d);
  EXPECT_EQ(d, 0.1);
  // End of stream here shows that all nine bytes, one width byte and eight of data, were consumed.
  EXPECT_EQ(plain.peek(), EOF);
}

TEST(KaldiIoReadBasicType, ErrorTexts) {
  // The read is a function because the type of its local variable selects the overload under test.
  struct Case {
    std::string input;
    std::function<void(std::istream&)> read;
    std::string text;
  };
  // The first two cases swap signed and unsigned: 0xFC as a signed byte is -4, so the types do not
  // match although both are four bytes wide.
  const std::vector<Case> cases = {
      {Bytes({0xFC, 7, 0, 0, 0}),
       [](std::istream& is) {
         int i;
         ReadBasicType(is, true, &i);
       },
       "ReadBasicType: did not get expected integer type, -4 vs. 4.  You can change this code "
       "to successfully read it later, if needed."},
      {Bytes({0x04, 7, 0, 0, 0}),
       [](std::istream& is) {
         unsigned u;
         ReadBasicType(is, true, &u);
       },
       "ReadBasicType: did not get expected integer type, 4 vs. -4.  You can change this code "
       "to successfully read it later, if needed."},
      {"",
       [](std::istream& is) {
         int i;
         ReadBasicType(is, true, &i);
       },
       "ReadBasicType: encountered end of stream."},
      {Bytes({0x04, 7, 0}),
       [](std::istream& is) {
         // The width byte is right but only two of four value bytes follow. The read fails, and a
         // failed stream reports -1 both as its position and as its next character.
         int i;
         ReadBasicType(is, true, &i);
       },
       "Read failure in ReadBasicType, file position is -1, next char is -1"},
      {"abc",
       [](std::istream& is) {
         int i;
         ReadBasicType(is, false, &i);
       },
       "Read failure in ReadBasicType, file position is -1, next char is -1"},
      {Bytes({0x05, 0, 0, 0, 0}),
       [](std::istream& is) {
         // 5 is neither the width of a float nor of a double. Position 0 in the message shows that
         // the offending byte is still in the stream.
         float f;
         ReadBasicType(is, true, &f);
       },
       "ReadBasicType: expected float, saw 5, at file position 0"},
      {"",
       [](std::istream& is) {
         double d;
         ReadBasicType(is, true, &d);
       },
       "ReadBasicType: expected float, saw -1, at file position -1"},
      {Bytes({0x04, 0, 0}),
       [](std::istream& is) {
         float f;
         ReadBasicType(is, true, &f);
       },
       "ReadBasicType: failed to read, at file position -1"},
      {"x",
       [](std::istream& is) {
         // The rejected character is not consumed either, hence position 0. The next case shows
         // that an unprintable one is reported by its code.
         bool b;
         ReadBasicType(is, true, &b);
       },
       "Read failure in ReadBasicType<bool>, file position is 0, next char is 'x'"},
      {"\x07",
       [](std::istream& is) {
         bool b;
         ReadBasicType(is, true, &b);
       },
       "Read failure in ReadBasicType<bool>, file position is 0, next char is [character 7]"},
      {"  t",
       [](std::istream& is) {
         // The text form skips the two blanks first, so the position is 2. Only capital T and F
         // are accepted.
         bool b;
         ReadBasicType(is, false, &b);
       },
       "Read failure in ReadBasicType<bool>, file position is 2, next char is 't'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream is(c.input);
    EXPECT_EQ(KaldiErrorOf([&] { c.read(is); }), kPrefix + c.text);
  }
}

TEST(KaldiIoReadBasicType, BoolConsumesOneCharacterAndRejectsNull) {
  std::istringstream is("TF");
  bool b = false;
  ReadBasicType(is, true, &b);
  EXPECT_TRUE(b);
  EXPECT_EQ(is.tellg(), 1);
  // Set up before the call so that anything the call printed would show in the last check.
  CerrCapture capture;
  try {
    // A null target throws a runtime_error with empty text and prints nothing, so it cannot go in
    // the table above, where each case expects the prefix.
    ReadBasicType<bool>(is, true, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(capture.Text(), "");
}

TEST(KaldiIoIntegerVector, TextForms) {
  struct Case {
    std::string input;
    std::vector<int> expected;
  };
  // The third input shows that newlines and tabs count as white space before and after the
  // bracket, and that the last number may touch the closing bracket.
  for (const Case& c :
       std::vector<Case>{{"[ 1 2 3 ]", {1, 2, 3}}, {"[]", {}}, {"\n [\t-4\n5]", {-4, 5}}}) {
    std::istringstream is(c.input);
    std::vector<int> v{42};
    ReadIntegerVector(is, false, &v);
    EXPECT_EQ(v, c.expected) << c.input;
  }
}

TEST(KaldiIoIntegerVector, ErrorTexts) {
  struct Case {
    std::string input;
    bool binary;
    std::string text;
  };
  const std::string p = "ERROR (ReadIntegerVector():kaldi/io-funcs:N) ";
  // 49 is the character code of '1'. Position 5 is just past the width byte and the four count
  // bytes, so a bad count is refused before an element is read: FF FF FF FF is -1, and FF FF FF 7F
  // is 2147483647 with no data behind it.
  const std::vector<Case> cases = {
      {"[ 1 a 3 ]", false, p + "ReadIntegerVector: read failure at file position -1"},
      {"[ 1 2", false, p + "ReadIntegerVector: read failure at file position -1"},
      {"1 2 3", false, p + "ReadIntegerVector: expected to see [, saw 49, at file position 0"},
      {Bytes({0x08, 1, 0, 0, 0}), true,
       p + "ReadIntegerVector: expected to see type of size 4, saw instead 8, at file position 0"},
      {Bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}), true,
       p + "ReadIntegerVector: read failure at file position 5"},
      // Three elements announced, two present: refused before anything is sized.
      {Bytes({0x04, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), true,
       p + "ReadIntegerVector: read failure at file position 5"},
      {Bytes({0x04, 0xFF, 0xFF, 0xFF, 0x7F}), true,
       p + "ReadIntegerVector: read failure at file position 5"},
      {Bytes({0x04, 1, 0}), true, p + "ReadIntegerVector: read failure at file position -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream is(c.input);
    std::vector<int> v{42};
    EXPECT_EQ(KaldiErrorOf([&] { ReadIntegerVector(is, c.binary, &v); }), c.text);
    // A failed text read must leave the target as it was, which means elements may not reach it
    // before the closing bracket is seen.
    if (!c.binary) {
      EXPECT_EQ(v, std::vector<int>{42});
    } else {
      // In binary form the old contents may be kept or dropped, but the vector must not have grown
      // to the announced count.
      EXPECT_LE(v.size(), 1u);
    }
  }
}

TEST(KaldiIoToken, ReadAndExpect) {
  std::istringstream two("<Topology> <TopologyEntry> ");
  std::string token;
  ReadToken(two, true, &token);
  EXPECT_EQ(token, "<Topology>");
  // The space after the first token went with ReadToken, so '<' is next. Peek leaves it in place,
  // or ExpectToken would miss the start of its token.
  EXPECT_EQ(Peek(two, true), '<');
  ExpectToken(two, true, "<TopologyEntry>");
  EXPECT_EQ(two.peek(), EOF);

  std::istringstream text("  \n FV\n");
  // In text form Peek skips leading white space, newlines included, before it looks.
  EXPECT_EQ(Peek(text, false), 'F');
  ExpectToken(text, false, std::string("FV"));
  EXPECT_EQ(text.peek(), EOF);
}

TEST(KaldiIoToken, ErrorTexts) {
  const std::string p = "ERROR (ReadToken():kaldi/io-funcs:N) ";
  const std::string e = "ERROR (ExpectToken():kaldi/io-funcs:N) ";
  std::string token;
  std::istringstream at_end("<Topology>");
  // A token that ends with the stream is an error because its trailing space is missing. The end
  // marker -1 turned into a char prints as the byte 0xFF.
  EXPECT_EQ(KaldiErrorOf([&] { ReadToken(at_end, true, &token); }),
            p + "ReadToken, expected space after token, saw instead \xFF, at file position -1");
  std::istringstream empty("   ");
  EXPECT_EQ(KaldiErrorOf([&] { ReadToken(empty, false, &token); }),
            p + "ReadToken, failed to read token at file position -1");
  std::istringstream glued("<Topology>x ");
  // Only white space ends a token, so the glued x becomes part of it and the comparison fails.
  EXPECT_EQ(KaldiErrorOf([&] { ExpectToken(glued, true, "<Topology>"); }),
            e + "Expected token \"<Topology>\", got instead \"<Topology>x\".");
  std::istringstream nothing("");
  // The start position is taken before the read, so the message shows 0 and not the -1 of a failed
  // stream.
  EXPECT_EQ(KaldiErrorOf([&] { ExpectToken(nothing, true, "<Topology>"); }),
            e + "Failed to read token [started at file position 0], expected <Topology>");
}

TEST(KaldiIoWriters, ThrowOnAFailedStreamWithoutPrinting) {
  std::ostringstream os;
  os.setstate(std::ios::badbit);
  CerrCapture capture;
  // Returns the bare exception text, or a marker if nothing was thrown, so both outcomes can be
  // compared as strings.
  auto text_of = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<no throw>";
  };
  EXPECT_EQ(text_of([&] { WriteBasicType<int>(os, true, 1); }), "Write failure in WriteBasicType.");
  EXPECT_EQ(text_of([&] { WriteBasicType<unsigned int>(os, false, 1); }),
            "Write failure in WriteBasicType.");
  EXPECT_EQ(text_of([&] { WriteIntegerVector<int>(os, true, {1}); }),
            "Write failure in WriteIntegerType.");
  EXPECT_EQ(text_of([&] { WriteToken(os, true, "CE"); }), "Write failure in WriteToken.");
  // Unlike the integer, vector and token writers, the float writer returns normally on the failed
  // stream.
  EXPECT_EQ(text_of([&] { WriteBasicType<float>(os, true, 1.0f); }), "<no throw>");
  EXPECT_EQ(capture.Text(), "");
}

TEST(KaldiIoDeathTest, InvalidTokenEndsTheProcess) {
  // This style runs the test binary anew for each death check instead of continuing in a bare
  // fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::ostringstream os;
  // Tokens are split at white space when read, so one that contains a blank or is empty could not
  // be read back.
  EXPECT_DEATH(WriteToken(os, true, "two words"),
               "KALDI_ASSERT: at CheckToken:kaldi/io-funcs:[0-9]+, failed: ");
  EXPECT_DEATH(WriteToken(os, true, ""), "KALDI_ASSERT: at CheckToken:kaldi/io-funcs:[0-9]+");
}

}  // namespace
