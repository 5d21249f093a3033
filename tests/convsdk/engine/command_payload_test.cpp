#include "convsdk/engine/command_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using convsdk::EasyMessage;

TEST(CommandPayloadTest, TextCarriesItsTerminator) {
  EasyMessage msg;
  ASSERT_TRUE(convsdk::AttachTextPayload(msg, "{\"a\":1}"));
  EXPECT_EQ(8, msg.len);
  EXPECT_EQ(0, std::memcmp(msg.data, "{\"a\":1}", 8));
  EXPECT_EQ("{\"a\":1}", convsdk::TakeTextPayload(msg));
  EXPECT_EQ(nullptr, msg.data);
  EXPECT_EQ(0, msg.len);
  EXPECT_EQ("", convsdk::TakeTextPayload(msg));
}

TEST(CommandPayloadTest, NullTextAttachesNothing) {
  EasyMessage msg;
  EXPECT_TRUE(convsdk::AttachTextPayload(msg, nullptr));
  EXPECT_EQ(nullptr, msg.data);
  EXPECT_EQ(0, msg.len);
}

struct BytesCase {
  std::string data;
  bool null_data;
  unsigned long count;
  bool terminate;
  std::vector<unsigned char> expected;  // empty with attached false: nothing attached
  bool attached;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const BytesCase& c, std::ostream* os) {
  *os << (c.null_data ? std::string("null") : "\"" + c.data + "\"") << ", count " << c.count
      << (c.terminate ? ", terminated" : "");
}

class BytesPayloadTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(BytesPayloadTest, CopiesExactly) {
  const BytesCase& c = GetParam();
  EasyMessage msg;
  const auto* p = c.null_data ? nullptr : reinterpret_cast<const unsigned char*>(c.data.data());
  ASSERT_TRUE(convsdk::AttachBytesPayload(msg, p, c.count, c.terminate));
  EXPECT_EQ(c.attached, msg.data != nullptr);
  EXPECT_EQ(static_cast<int32_t>(c.expected.size()), msg.len);
  EXPECT_EQ(c.expected, convsdk::TakeBytesPayload(msg));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BytesPayloadTest,
    ::testing::Values(BytesCase{"abc", false, 3, true, {'a', 'b', 'c', 0}, true},
                      BytesCase{"abc", false, 3, false, {'a', 'b', 'c'}, true},
                      BytesCase{"abc", false, 0, false, {}, false},
                      BytesCase{"", true, 5, false, {}, false},
                      BytesCase{"", true, 5, true, {0}, true}));

TEST(CommandPayloadTest, TextStopsAtTheLengthWithoutATerminator) {
  EasyMessage msg;
  ASSERT_TRUE(convsdk::AttachBytesPayload(msg, reinterpret_cast<const unsigned char*>("xyz"), 3,
                                          false));
  EXPECT_EQ("xyz", convsdk::TakeTextPayload(msg));
}

TEST(CommandPayloadTest, FreeClearsAndIsRepeatable) {
  EasyMessage msg;
  ASSERT_TRUE(convsdk::AttachTextPayload(msg, "x"));
  convsdk::FreeCommandPayload(msg);
  convsdk::FreeCommandPayload(msg);
  EXPECT_EQ(nullptr, msg.data);
}

}  // namespace
