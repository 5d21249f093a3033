/*
 * Checks that the keyword spotter factory is used while a ScopedFakeKws is alive and that Create
 * fails without one, then pins the layout of the result struct.
 */
#include "convsdk/engine/kws.h"

#include <gtest/gtest.h>

#include "support/audio_doubles.h"
#include "support/conv_log_collector.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::ScopedFakeKws;

TEST(KwsTest, WithoutSpotterCreateFailsWithItsLogLines) {
  ConvLogCollector logs;
  EXPECT_EQ(nullptr, vkssdk::Kws::Create(nullptr, "/ws", nullptr, "default", nullptr));
  EXPECT_TRUE(logs.Contains("kws create [begin]"));
  EXPECT_TRUE(logs.Contains("fail to initialize"));
  EXPECT_FALSE(logs.Contains("kws create [done]"));
}

// Covers both forms of nothing: a null address and the address of a null pointer.
TEST(KwsTest, DestroyOfNothingSucceeds) {
  EXPECT_EQ(0, vkssdk::Kws::Destroy(nullptr));
  vkssdk::Kws* none = nullptr;
  EXPECT_EQ(0, vkssdk::Kws::Destroy(&none));
}

TEST(KwsTest, InstalledFactoryIsUsedAndRemoved) {
  ConvLogCollector logs;
  {
    ScopedFakeKws fake;
    vkssdk::Kws* kws = vkssdk::Kws::Create(nullptr, "/ws", nullptr, "default", nullptr);
    ASSERT_NE(nullptr, kws);
    EXPECT_TRUE(logs.Contains("kws create [done]"));
    // A code other than 0 shows that Destroy passes on the spotter's own result, and it still
    // clears the caller's pointer.
    fake.probe->release_result = 3;
    EXPECT_EQ(3, vkssdk::Kws::Destroy(&kws));
    EXPECT_EQ(nullptr, kws);
  }
  // The scope has ended, so the factory must be gone again.
  EXPECT_EQ(nullptr, vkssdk::Kws::Create(nullptr, "/ws", nullptr, "default", nullptr));
}

// Listener code copies these fields by size, so 128 and 32 are part of the contract.
TEST(KwsTest, SdkResultFieldsHaveTheirFixedSizes) {
  vkssdk::SdkKwsResult result;
  EXPECT_EQ(128u, sizeof(result.keyword_buf));
  EXPECT_EQ(32u, sizeof(result.tag_buf));
  EXPECT_EQ('\0', result.keyword_buf[0]);
  EXPECT_EQ(nullptr, result.keyword);
  EXPECT_EQ(-1, result.keyword_type);
}

}  // namespace
