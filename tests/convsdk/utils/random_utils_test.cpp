/*
 * Checks that random_uuid gives 32 lower-case hex digits without hyphens, does not repeat within
 * 1000 draws, and carries the version and variant digits of a random UUID.
 */
#include "convsdk/utils/random_utils.h"

#include <gtest/gtest.h>

#include <set>

namespace convsdk {
namespace {

TEST(RandomUtilsTest, UuidIs32LowerHexDigits) {
  for (int i = 0; i < 100; ++i) {
    const std::string id = RandomUtils::random_uuid();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(RandomUtilsTest, UuidsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(RandomUtils::random_uuid());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomUtilsTest, UuidIsRandomVersion4) {
  // libuuid's random form marks the version nibble 4 and the RFC 4122 variant.
  const std::string id = RandomUtils::random_uuid();
  EXPECT_EQ(id[12], '4') << id;
  // The variant fixes the top two bits of this digit at 10, leaving 8 to b.
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
}

}  // namespace
}  // namespace convsdk
