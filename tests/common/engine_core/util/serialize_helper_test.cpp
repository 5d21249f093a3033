/*
 * Checks SerializeHelper as a byte buffer that is appended to by Serialize and consumed from the
 * front by Deserialize. Values have to be read back in the order and with the types they were
 * written, because the bytes carry no type marks. A failed read clears its target, leaves the
 * cursor where it was and sets a flag that later successful reads do not reset. Read fills the
 * buffer from a stream that holds a 4-byte length and then that many bytes.
 */
#include "common/engine_core/util/serialize_helper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quor::SerializeHelper;

// Built from pointer and size, so zero bytes inside the data survive.
std::string Bytes(const SerializeHelper& h) { return std::string(h.Data(), h.Size()); }

// A stream that cannot seek, as a pipe or a socket is.
class UnseekableBuf : public std::stringbuf {
 public:
  explicit UnseekableBuf(const std::string& s) : std::stringbuf(s, std::ios::in) {}

 protected:
  pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return -1; }
  pos_type seekpos(pos_type, std::ios::openmode) override { return -1; }
};

TEST(SerializeHelperTest, MixedRecordMatchesHandWrittenBytes) {
  SerializeHelper h(1024);
  h.Serialize(0x01020304u);  // unsigned int
  h.Serialize(-2);           // int
  h.Serialize(1.0f);         // float
  h.Serialize(true);         // bool
  h.Serialize(false);
  h.Serialize(0x1122334455667788ul);  // unsigned long
  h.Serialize(static_cast<unsigned long long>(5));
  h.Serialize(std::vector<int>{1, -1});
  h.Serialize(std::vector<int>{});
  h.Serialize("raw", 3);
  // Little-endian values without padding, 49 bytes in all. A vector is a 4-byte count and then its
  // elements, so {1, -1} takes 12 bytes and an empty one 4. The explicit length keeps the literal
  // from ending at its first zero.
  const std::string expected(
      "\x04\x03\x02\x01"
      "\xfe\xff\xff\xff"
      "\x00\x00\x80\x3f"
      "\x01"
      "\x00"
      "\x88\x77\x66\x55\x44\x33\x22\x11"
      "\x05\x00\x00\x00\x00\x00\x00\x00"
      "\x02\x00\x00\x00\x01\x00\x00\x00\xff\xff\xff\xff"
      "\x00\x00\x00\x00"
      "raw",
      4 + 4 + 4 + 1 + 1 + 8 + 8 + 12 + 4 + 3);
  EXPECT_EQ(Bytes(h), expected);

  unsigned int u = 0;
  int i = 0;
  float f = 0;
  bool t = false, fl = true;
  unsigned long ul = 0;
  unsigned long long ull = 0;
  // Targets start with the opposite of what is expected, so a read that did nothing would be
  // noticed.
  std::vector<int> v, empty = {9};
  char raw[3] = {};
  EXPECT_TRUE(h.Deserialize(u));
  EXPECT_TRUE(h.Deserialize(i));
  EXPECT_TRUE(h.Deserialize(f));
  EXPECT_TRUE(h.Deserialize(t));
  EXPECT_TRUE(h.Deserialize(fl));
  EXPECT_TRUE(h.Deserialize(ul));
  EXPECT_TRUE(h.Deserialize(ull));
  EXPECT_TRUE(h.Deserialize(v));
  EXPECT_TRUE(h.Deserialize(empty));
  EXPECT_TRUE(h.Deserialize(raw, 3));
  EXPECT_EQ(u, 0x01020304u);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(f, 1.0f);
  EXPECT_TRUE(t);
  EXPECT_FALSE(fl);
  EXPECT_EQ(ul, 0x1122334455667788ul);
  EXPECT_EQ(ull, 5u);
  EXPECT_EQ(v, std::vector<int>({1, -1}));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(std::string(raw, 3), "raw");
  EXPECT_EQ(h.Remaining(), 0u);
  EXPECT_FALSE(h.Failed());
}

TEST(SerializeHelperTest, ReadsPastTheEndFailCleanly) {
  SerializeHelper h(16);
  h.Serialize(7);
  h.Serialize(static_cast<uint8_t>(1));
  uint64_t big = 123;
  EXPECT_FALSE(h.Deserialize(big));  // 8 asked, 5 left
  // A failed read sets the target to zero and does not leave the 123.
  EXPECT_EQ(big, 0u);
  EXPECT_TRUE(h.Failed());
  EXPECT_EQ(h.ReadPosition(), 0u);
  int seven = 0;
  EXPECT_TRUE(h.Deserialize(seven));  // the cursor did not move; the flag stays
  EXPECT_EQ(seven, 7);
  EXPECT_TRUE(h.Failed());
  char buf[4] = {1, 2, 3, 4};
  // One byte is left after the int. It is not handed out as a partial result; the whole buffer is
  // zeroed.
  EXPECT_FALSE(h.Deserialize(buf, 4));
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  // One byte is still unread, so it is the null target that is refused and not the length.
  EXPECT_FALSE(h.Deserialize(nullptr, 1));
}

TEST(SerializeHelperTest, VectorCountBeyondTheDataFailsBeforeResizing) {
  SerializeHelper h(16);
  // The count would need almost 16 GiB, but four bytes follow it. Comparing before the resize
  // avoids that allocation.
  h.Serialize(0xFFFFFFFFu);  // four billion elements announced
  h.Serialize(1);
  std::vector<int> v = {5, 6};
  EXPECT_FALSE(h.Deserialize(v));
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(h.Failed());

  SerializeHelper cut(16);
  cut.Serialize(std::vector<int>{1, 2, 3});
  SerializeHelper shorter(16);
  // 15 of 16 bytes are copied: the count says 3, which needs 12 bytes, and 11 remain. The two
  // complete elements are not returned either.
  shorter.Serialize(cut.Data(), cut.Size() - 1);
  EXPECT_FALSE(shorter.Deserialize(v));
  EXPECT_TRUE(v.empty());

  SerializeHelper nothing(0);
  // Here even the count is missing.
  EXPECT_FALSE(nothing.Deserialize(v));
}

std::string Framed(int32_t length, const std::string& body) {
  std::string out(4, '\0');
  memcpy(&out[0], &length, 4);
  return out + body;
}

TEST(SerializeHelperTest, ReadTakesALengthAndThatManyBytes) {
  SerializeHelper h(1024);
  h.Serialize(99);  // dropped by Read
  // The trailing text shows that Read takes exactly the announced bytes and leaves the stream
  // ready for the next reader.
  std::istringstream in(Framed(6, "abcdef") + "tail");
  EXPECT_TRUE(h.Read(in));
  EXPECT_EQ(Bytes(h), "abcdef");
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");

  std::istringstream zero(Framed(0, ""));
  SerializeHelper z(8);
  // A length of zero is a valid empty record, not a failure.
  EXPECT_TRUE(z.Read(zero));
  EXPECT_EQ(z.Size(), 0u);
  EXPECT_FALSE(z.Failed());

  UnseekableBuf buf(Framed(3, "xyz"));
  std::istream pipe(&buf);
  SerializeHelper p(8);
  EXPECT_TRUE(p.Read(pipe));
  EXPECT_EQ(Bytes(p), "xyz");
}

TEST(SerializeHelperTest, NegativeOrShortReadsEmptyTheData) {
  struct Case {
    std::string input;
    bool seekable;
  };
  // The large and the unseekable cases matter most: the announced size cannot be trusted, and
  // without seeking it cannot be checked beforehand either.
  const Case cases[] = {
      {Framed(-1, "abc"), true},
      {Framed(std::numeric_limits<int32_t>::min(), ""), true},
      {Framed(10, "abc"), true},
      {Framed(10, "abc"), false},
      {Framed(std::numeric_limits<int32_t>::max(), "abc"), true},
      {Framed(std::numeric_limits<int32_t>::max(), "abc"), false},
      {std::string("\x01\x00", 2), true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + (c.seekable ? " seekable" : " pipe"));
    SerializeHelper h(8);
    // Old content is put in first, so a size of 0 afterwards shows that a failed Read drops it as
    // well.
    h.Serialize(1);
    std::istringstream seekable(c.input);
    UnseekableBuf buf(c.input);
    std::istream pipe(&buf);
    EXPECT_FALSE(h.Read(c.seekable ? static_cast<std::istream&>(seekable) : pipe));
    EXPECT_EQ(h.Size(), 0u);
    EXPECT_TRUE(h.Failed());
  }
}

}  // namespace
