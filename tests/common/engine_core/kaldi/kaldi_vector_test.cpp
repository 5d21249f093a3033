/*
 * Exercises the numeric vector: its binary and text forms, conversion between float and double on
 * reading, resizing, and the messages for bad input. Most tests build a vector with Make, pass it
 * through a string stream or an operation, and compare a copy of its elements taken by Elements.
 * Targets of a read often start non-empty, to show that success replaces the old contents and
 * failure leaves them alone. Warnings go to cerr and are compared with N for the line number.
 */
#include "common/engine_core/kaldi/kaldi_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "support/cerr_capture.h"
#include "support/kaldi_error_text.h"

namespace {

using quor::kaldi::kKeepData;
using quor::kaldi::kNoInit;
using quor::kaldi::kZeroFill;
using quor::kaldi::Vector;
using testing_support::CerrCapture;
using testing_support::KaldiErrorOf;

template <typename Real>
Vector<Real> Make(std::initializer_list<Real> values) {
  // The size has to be set first, because v(i) writes to an existing element and does not grow the
  // vector.
  Vector<Real> v(static_cast<int>(values.size()));
  int i = 0;
  for (Real x : values) v(i++) = x;
  return v;
}

template <typename Real>
std::vector<Real> Elements(const Vector<Real>& v) {
  // An empty vector has null data and dimension 0, which forms a valid empty range.
  return std::vector<Real>(v.Data(), v.Data() + v.Dim());
}

std::string Raw(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

TEST(KaldiVector, BinaryFormOfTwoFloats) {
  std::ostringstream os;
  Make<float>({1, 2}).Write(os, true);
  const float data[2] = {1, 2};
  // Layout: the token "FV ", a width byte 4 for the count, the count 2 in four bytes, then the raw
  // floats. The literal needs its explicit length 5 because it contains zero bytes.
  EXPECT_EQ(os.str(), std::string("FV ") + std::string("\x04\x02\x00\x00\x00", 5) + Raw(data, 8));
}

TEST(KaldiVector, RoundTripsInBothForms) {
  for (bool binary : {true, false}) {
    std::stringstream ss;
    Make<float>({1, 2.5f, -3, 0.125f}).Write(ss, binary);
    // The empty vector shares the stream, so the first Read must stop exactly at the end of its
    // own data.
    Vector<float>().Write(ss, binary);
    Vector<float> a, b = Make<float>({9});
    a.Read(ss, binary);
    b.Read(ss, binary);
    EXPECT_EQ(Elements(a), (std::vector<float>{1, 2.5f, -3, 0.125f})) << binary;
    EXPECT_EQ(b.Dim(), 0);
    EXPECT_EQ(b.Data(), nullptr);
  }
}

TEST(KaldiVector, ReadsTheOtherPrecision) {
  // DV announces doubles where FV announces floats; the reader has to follow the token and not its
  // own element type.
  std::string dv = std::string("DV ") + std::string("\x04\x03\x00\x00\x00", 5);
  const double d[3] = {0.1, -2, 1e300};
  dv += Raw(d, sizeof(d));
  std::istringstream is(dv);
  Vector<float> f;
  f.Read(is, true);
  ASSERT_EQ(f.Dim(), 3);
  EXPECT_EQ(f(0), static_cast<float>(0.1));
  EXPECT_EQ(f(1), -2.0f);
  // 1e300 is beyond the float range, about 3.4e38, so narrowing gives infinity.
  EXPECT_TRUE(std::isinf(f(2)));

  std::ostringstream os;
  Make<float>({0.1f, 4}).Write(os, true);
  std::istringstream back(os.str());
  Vector<double> wide;
  wide.Read(back, true);
  ASSERT_EQ(wide.Dim(), 2);
  EXPECT_EQ(wide(0), static_cast<double>(0.1f));
}

TEST(KaldiVector, TextForms) {
  struct Case {
    std::string text;
    std::vector<float> expected;
    // The complete expected output on cerr; an empty string means the read must be silent.
    std::string warnings;
  };
  const std::string w = "WARNING (Read():kaldi/kaldi-vector:N) ";
  const Case cases[] = {
      {" [ 1 2.5 -3 ]\n", {1, 2.5f, -3}, ""},
      {"[]", {}, ""},
      {"[ ]", {}, ""},
      {"[\t4\t]\r\n", {4}, ""},
      {"[ inf 1 ]",
       {std::numeric_limits<float>::infinity(), 1},
       w + "Reading infinite value into vector.\n"},
      {"[ -2 INFINITY ]",
       {-2, std::numeric_limits<float>::infinity()},
       w + "Reading infinite value into vector.\n"},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.text);
    // Two elements at the start, so that even the empty inputs have to change the vector.
    Vector<float> v = Make<float>({7, 7});
    CerrCapture capture;
    v.Read(is, false);
    EXPECT_EQ(Elements(v), c.expected) << c.text;
    EXPECT_EQ(testing_support::WithoutLineNumbers(capture.Text()), c.warnings) << c.text;
  }
}

TEST(KaldiVector, TextNanIsTheDefaultQuietNan) {
  std::istringstream is("[ NaN ]");
  Vector<float> v;
  CerrCapture capture;
  v.Read(is, false);
  ASSERT_EQ(v.Dim(), 1);
  uint32_t bits = 0;
  std::memcpy(&bits, v.Data(), 4);
  // NaN compares unequal to everything, itself included, so the bits are checked: sign clear,
  // exponent all ones, and only the top fraction bit set.
  EXPECT_EQ(bits, 0x7FC00000u);
  EXPECT_EQ(testing_support::WithoutLineNumbers(capture.Text()),
            "WARNING (Read():kaldi/kaldi-vector:N) Reading NaN value into vector.\n");
}

TEST(KaldiVector, ReadErrorTexts) {
  struct Case {
    std::string input;
    bool binary;
    std::string reason;
  };
  const std::string bad =
      "ERROR (Read():kaldi/kaldi-vector:N) Failed to read vector from stream.  ";
  // Positions show what was consumed. In "[ 1\n2 ]" the newline is still unread at 3, while the x
  // in "[ 1 x ]" has been taken at 5. In binary form 8 is the three token bytes plus five of
  // header, so a count the stream cannot hold is refused before the data: 3 floats are announced
  // and one is present.
  const Case cases[] = {
      {"[ 1\n2 ]", false,
       "Newline found while reading vector (maybe it's a matrix?) File position at start is 0, "
       "currently 3"},
      {"[ 1,2 ]", false,
       "Expected whitespace after number. File position at start is 0, currently 3"},
      {"[ 1 x ]", false,
       "Expecting numeric vector data, got x File position at start is 0, currently 5"},
      {"[ 1 2 ", false, "EOF while reading vector data. File position at start is 0, currently -1"},
      {"[ 1 2", false,
       "Expected whitespace after number. File position at start is 0, currently -1"},
      {"", false, "EOF while trying to read vector. File position at start is 0, currently -1"},
      {"( 1 )", false, "Expected \"[\" but got ( File position at start is 0, currently 1"},
      {"[ - ]", false, "Failed to read number. File position at start is 0, currently -1"},
      {"XV \x04\x01\x00\x00\x00", true,
       ": Expected token FV, got XV File position at start is 0, currently 3"},
      {std::string("FV \x04\x03\x00\x00\x00\x00\x00\x80\x3f", 12), true,
       "Error reading vector data (binary mode); truncated stream? (size = 3) File position at "
       "start is 0, currently 8"},
      {std::string("FV \x04\xff\xff\xff\xff", 8), true,
       "Error reading vector data (binary mode); truncated stream? (size = -1) File position at "
       "start is 0, currently 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::istringstream is(c.input);
    Vector<float> v = Make<float>({5});
    EXPECT_EQ(KaldiErrorOf([&] { v.Read(is, c.binary); }), bad + c.reason);
    EXPECT_EQ(Elements(v), std::vector<float>{5});  // nothing sized before the data is known
  }
}

TEST(KaldiVector, ReadWithAdd) {
  std::istringstream four("[ 1 2 3 4 ]");
  Vector<float> empty;
  // With the last argument true the data is added to the vector. An empty vector takes its size
  // from the data; a non-empty one must already match, as the 3 vs. 4 case below shows.
  empty.Read(four, false, true);
  EXPECT_EQ(Elements(empty), (std::vector<float>{1, 2, 3, 4}));
  std::istringstream again("[ 1 1 1 1 ]");
  empty.Read(again, false, true);
  EXPECT_EQ(Elements(empty), (std::vector<float>{2, 3, 4, 5}));

  std::istringstream mismatch("[ 1 2 3 4 ]");
  Vector<float> three(3);
  EXPECT_EQ(KaldiErrorOf([&] { three.Read(mismatch, false, true); }),
            "ERROR (Read():kaldi/kaldi-vector:N) Vector<Real>::Read, adding but dimensions "
            "mismatch 3 vs. 4");
}

TEST(KaldiVector, Resize) {
  Vector<float> v = Make<float>({1, 2, 3});
  v.Resize(5, kKeepData);
  // Growing with kKeepData keeps the old values and fills the new tail with zeros.
  EXPECT_EQ(Elements(v), (std::vector<float>{1, 2, 3, 0, 0}));
  v.Resize(2, kKeepData);
  EXPECT_EQ(Elements(v), (std::vector<float>{1, 2}));
  v.Resize(3, kZeroFill);
  EXPECT_EQ(Elements(v), (std::vector<float>{0, 0, 0}));
  // The buffer must start on a 16-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.Data()) % 16, 0u);
  v.Resize(3, kNoInit);
  // With kNoInit the contents are unspecified, so only the dimension can be checked.
  EXPECT_EQ(v.Dim(), 3);
  v.Resize(0);
  EXPECT_EQ(v.Data(), nullptr);
  v.Resize(1, kKeepData);  // empty: behaves as zero fill
  EXPECT_EQ(Elements(v), std::vector<float>{0});
}

TEST(KaldiVector, ResizeBeyondTheLimitThrowsBadAlloc) {
  Vector<float> v = Make<float>({1, 2});
  // 536870912 floats of four bytes are 2147483648 bytes, one more than the largest 32-bit int. The
  // double case below reaches the same size with half the count.
  EXPECT_THROW(v.Resize(536870912, kKeepData), std::bad_alloc);
  EXPECT_EQ(Elements(v), (std::vector<float>{1, 2}));  // unchanged under kKeepData
  EXPECT_THROW(v.Resize(-1), std::bad_alloc);
  // Without kKeepData the old contents are gone even though the resize failed, and the vector is
  // left empty.
  EXPECT_EQ(v.Dim(), 0);
  Vector<double> d;
  EXPECT_THROW(d.Resize(268435456), std::bad_alloc);
  EXPECT_EQ(d.Dim(), 0);
}

TEST(KaldiVector, WriteToABadStreamRaises) {
  std::ostringstream os;
  // The end-of-file bit alone makes good() false but leaves fail() false, so the writer has to
  // test good() to notice it.
  os.setstate(std::ios::eofbit);
  EXPECT_EQ(
      KaldiErrorOf([&] { Make<float>({1}).Write(os, true); }),
      "ERROR (Write():kaldi/kaldi-vector:N) Failed to write vector to stream: stream not good");
}

TEST(KaldiVector, AddVecScales) {
  Vector<double> a = Make<double>({1, 2});
  a.AddVec(0.5, Make<double>({4, 8}));
  // 1 + 0.5 * 4 = 3 and 2 + 0.5 * 8 = 6.
  EXPECT_EQ(Elements(a), (std::vector<double>{3, 6}));
}

}  // namespace
