/*
 * Checks that ImageReader reads binary fields in order and tests counts against the bytes left. A
 * seekable stream gives that number up front, while on a pipe Left() is -1 and only a short read
 * reveals the end. A failed read turns ok() false, and later reads are then refused.
 */
#include "common/engine_core/util/image_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using quor::ImageReader;

// A stream buffer over bytes that cannot seek, like a pipe.
class PipeBuffer : public std::streambuf {
 public:
  // The base class answers seeks with -1, which makes the buffer unseekable. The get area points
  // into bytes_, so the string must not change afterwards.
  explicit PipeBuffer(std::string bytes) : bytes_(std::move(bytes)) {
    setg(&bytes_[0], &bytes_[0], &bytes_[0] + bytes_.size());
  }

 private:
  std::string bytes_;
};

TEST(ImageReaderTest, ReadsFieldsInOrderAndKnowsTheBytesLeft) {
  std::string bytes("\x01\x00\x00\x00\x02\x00\x03\x00\x04\x00", 10);
  std::istringstream is(bytes);
  ImageReader in(is);
  EXPECT_EQ(in.Left(), 10);
  int32_t first = 0;
  ASSERT_TRUE(in.Read(&first));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(in.Left(), 6);
  // Six bytes are left: 3 x 2 fits and 4 x 2 does not. Asking does not count as a failure.
  EXPECT_TRUE(in.Fits(3, 2));
  EXPECT_FALSE(in.Fits(4, 2));
  std::vector<uint16_t> rest;
  ASSERT_TRUE(in.ReadArray(3, &rest));
  EXPECT_EQ(rest, (std::vector<uint16_t>{2, 3, 4}));
  EXPECT_EQ(in.Left(), 0);
  EXPECT_TRUE(in.ok());
}

TEST(ImageReaderTest, CountsBeyondTheBytesAreRefusedBeforeAnyAllocation) {
  std::istringstream is(std::string(16, 'x'));
  ImageReader in(is);
  // 2^63 x 2 wraps to 0 in 64 bits, which would seem to fit.
  EXPECT_FALSE(in.Fits(std::numeric_limits<uint64_t>::max() / 2 + 1, 2));  // product overflows
  std::vector<uint64_t> out = {7};
  EXPECT_FALSE(in.ReadArray(uint64_t{1} << 60, &out));
  // The old element 7 must go too.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(in.ok());
  char c = 0;
  EXPECT_FALSE(in.ReadBytes(&c, 1));  // failed for good
}

TEST(ImageReaderTest, UnseekableStreamGrowsOnlyWithTheBytesThatArrive) {
  PipeBuffer buffer(std::string(10, '\x05'));
  std::istream is(&buffer);
  ImageReader in(is);
  EXPECT_EQ(in.Left(), -1);
  EXPECT_TRUE(in.Fits(uint64_t{1} << 40, 1));  // cannot tell
  std::vector<uint8_t> out;
  EXPECT_FALSE(in.ReadArray(uint64_t{1} << 40, &out));  // reads one piece, then stops
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(in.ok());
}

TEST(ImageReaderTest, ShortReadFails) {
  PipeBuffer buffer(std::string(3, '\x01'));
  std::istream is(&buffer);
  ImageReader in(is);
  uint32_t value = 0;
  EXPECT_FALSE(in.Read(&value));
  EXPECT_FALSE(in.ok());
}

TEST(ImageReaderTest, StreamAlreadyFailedReadsNothing) {
  std::istringstream is("abcd");
  is.setstate(std::ios::failbit);
  ImageReader in(is);
  EXPECT_FALSE(in.ok());
  char c[4];
  EXPECT_FALSE(in.ReadBytes(c, 4));
}

}  // namespace
