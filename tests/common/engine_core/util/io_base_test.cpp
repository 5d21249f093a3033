/*
 * Checks the string reading and writing of IOBase in its two forms. The binary form is a 4-byte
 * length followed by the bytes, and the text form is one word that ends at a blank. Broken input
 * goes through seekable and unseekable streams, and through both the std::string and the char*
 * overload, since each of these takes its own course on failure. The log collector confirms that a
 * broken read is reported once.
 */
#include "common/engine_core/util/io_base.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "common/engine_core/base/result_code.h"
#include "support/conv_log_collector.h"

namespace {

using quor::IOBase;
using testing_support::ConvLogCollector;

// The length is written as given and need not match the body, so the tests can build frames that
// lie about their size.
std::string Framed(int32_t length, const std::string& body) {
  std::string out(4, '\0');
  memcpy(&out[0], &length, 4);
  return out + body;
}

// With both seek functions returning -1 the reader cannot learn how many bytes remain and has to
// find the end by reading.
class UnseekableBuf : public std::stringbuf {
 public:
  explicit UnseekableBuf(const std::string& s) : std::stringbuf(s, std::ios::in) {}

 protected:
  pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return -1; }
  pos_type seekpos(pos_type, std::ios::openmode) override { return -1; }
};

TEST(IOBaseTest, BinaryStringRoundTrip) {
  // The 300-character text needs more than one byte of the length field.
  for (const std::string& text : {std::string(), std::string("hello"), std::string(300, 'z')}) {
    std::ostringstream os;
    IOBase::WriteString(os, text, true);
    EXPECT_EQ(os.str(), Framed(static_cast<int32_t>(text.size()), text));
    std::istringstream is(os.str());
    // A non-empty start value shows that reading an empty string really clears the target.
    std::string back = "stale";
    EXPECT_EQ(IOBase::ReadString(is, &back, true), quor::kOk);
    EXPECT_EQ(back, text);
  }
  std::ostringstream os;
  // The count decides, not the terminating zero: three of the six characters are written.
  IOBase::WriteCString(os, "abcdef", 3);
  EXPECT_EQ(os.str(), Framed(3, "abc"));
  std::istringstream is(os.str());
  char* buffer = nullptr;
  ASSERT_EQ(IOBase::ReadString(is, &buffer), quor::kOk);
  EXPECT_STREQ(buffer, "abc");
  // This overload allocates the buffer with new[], and the caller has to free it.
  delete[] buffer;
}

TEST(IOBaseTest, BinaryStringEndsAtAZeroByte) {
  // The explicit size 5 is needed, because the literal would otherwise end at its zero byte.
  std::istringstream is(Framed(5, std::string("ab\0cd", 5)));
  std::string out;
  EXPECT_EQ(IOBase::ReadString(is, &out, true), quor::kOk);
  EXPECT_EQ(out, "ab");
}

TEST(IOBaseTest, BrokenBinaryStringsGive8AndLeaveTheTargetAlone) {
  struct Case {
    std::string input;
    bool seekable;
  };
  const Case cases[] = {
      {std::string("\x05\x00", 2), true},  // ends inside the length
      {Framed(5, "abc"), true},            // ends inside the bytes
      {Framed(5, "abc"), false},
      {Framed(-1, "abc"), true},
      {Framed(-1, "abc"), false},
      {Framed(std::numeric_limits<int32_t>::max(), "abc"), true},  // refused up front
      {Framed(std::numeric_limits<int32_t>::max(), "abc"), false},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + (c.seekable ? " seekable" : " pipe"));
    // Form 0 reads into a std::string, form 1 into a char*. Streams are rebuilt for each form,
    // since a failed read leaves them unusable.
    for (int form = 0; form < 2; ++form) {
      ConvLogCollector log;
      std::istringstream seekable(c.input);
      UnseekableBuf buf(c.input);
      std::istream pipe(&buf);
      std::istream& is = c.seekable ? static_cast<std::istream&>(seekable) : pipe;
      if (form == 0) {
        std::string out = "unchanged";
        EXPECT_EQ(IOBase::ReadString(is, &out, true), quor::kStreamBroken);
        EXPECT_EQ(out, "unchanged");
      } else {
        char* buffer = reinterpret_cast<char*>(&log);  // any non-null value
        EXPECT_EQ(IOBase::ReadString(is, &buffer), quor::kStreamBroken);
        // Unlike the std::string target, the pointer is overwritten with null on failure, so a
        // caller's delete[] stays harmless.
        EXPECT_EQ(buffer, nullptr);
      }
      EXPECT_EQ(log.Count('E', "ReadString common/engine_core/util/io_base "), 1) << log.All();
      EXPECT_EQ(log.Count('E', "error reading from stream at position: "), 1);
    }
  }
  // A failed stream reports its position as -1.
  ConvLogCollector log;
  // One byte where the length needs four sets failbit, and tellg on a failed stream gives -1.
  std::istringstream cut(std::string("\x05", 1));
  std::string out;
  EXPECT_EQ(IOBase::ReadString(cut, &out, true), quor::kStreamBroken);
  EXPECT_EQ(log.Count('E', "error reading from stream at position: -1"), 1) << log.All();
}

TEST(IOBaseTest, TextFormIsOneWord) {
  std::ostringstream os;
  // The writer does not escape the blank, so this text comes back as two reads.
  IOBase::WriteString(os, "two words", false);
  EXPECT_EQ(os.str(), "two words");
  std::istringstream is(os.str());
  std::string out;
  EXPECT_EQ(IOBase::ReadString(is, &out, false), quor::kOk);
  EXPECT_EQ(out, "two");
  EXPECT_EQ(IOBase::ReadString(is, &out, false), quor::kOk);
  EXPECT_EQ(out, "words");
  ConvLogCollector log;
  out = "kept";
  EXPECT_EQ(IOBase::ReadString(is, &out, false), quor::kStreamBroken);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(log.Count('E', "error reading from stream at position: -1"), 1) << log.All();
}

TEST(IOBaseTest, ReadAllText) {
  std::istringstream is("line one\nline two");
  is.get();  // the whole stream is read, from its start
  std::string out;
  IOBase::ReadAllText(is, &out);
  EXPECT_EQ(out, "line one\nline two");
  ConvLogCollector log;
  std::istringstream broken("data");
  // With failbit set the call returns without touching out.
  broken.setstate(std::ios::failbit);
  out = "untouched";
  IOBase::ReadAllText(broken, &out);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(log.Count('E', "Input stream is broken"), 1);
}

TEST(IOBaseTest, WritesToAFailedStreamAreReported) {
  ConvLogCollector log;
  std::ostringstream os;
  os.setstate(std::ios::badbit);
  IOBase::WriteString(os, "x", true);
  // The binary form passes through WriteCString and logs two errors there. The text form logs a
  // single one under WriteString, which makes three in total.
  EXPECT_EQ(log.Count('E', "WriteCString common/engine_core/util/io_base "), 2);
  IOBase::WriteString(os, "x", false);
  EXPECT_EQ(log.Count('E', "WriteString common/engine_core/util/io_base "), 1);
  EXPECT_EQ(log.Count('E', "error writing to stream"), 3);

  std::ostringstream fine;
  IOBase::WriteCString(fine, "abc", -1);
  // A null pointer with a positive count is an error and writes no bytes.
  IOBase::WriteCString(fine, nullptr, 2);
  EXPECT_TRUE(fine.fail());
  EXPECT_EQ(fine.str(), "");
  // Null with a zero count only has to return without a crash.
  IOBase::WriteCString(os, nullptr, 0);
}

}  // namespace
