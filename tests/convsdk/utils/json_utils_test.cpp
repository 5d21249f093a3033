/*
 * Tests the lenient JSON helpers: sorted compact output, parsing that reports failure by its
 * return value, and typed getters that leave the caller's variable alone on a wrong type.
 */
#include "convsdk/utils/json_utils.h"

#include <gtest/gtest.h>

namespace convsdk {
namespace {

TEST(JsonUtilsTest, CompactWriterSortsKeysAndKeepsUtf8) {
  convjson::Value v;
  v["b"] = 1;
  v["a"] = "\xE4\xBD\xA0\xE5\xA5\xBD";
  EXPECT_EQ(json::WriteCompact(v), "{\"a\":\"\xE4\xBD\xA0\xE5\xA5\xBD\",\"b\":1}");
  EXPECT_EQ(json::WriteCompactLine(v), "{\"a\":\"\xE4\xBD\xA0\xE5\xA5\xBD\",\"b\":1}\n");
}

TEST(JsonUtilsTest, BadInputNeverThrows) {
  // Without a nesting limit, 100000 open brackets could make a parser throw or run out of stack.
  const std::string deep(100000, '[');
  for (const std::string& text : {std::string("{"), std::string("nope"), deep, std::string()}) {
    convjson::Value v;
    std::string err;
    EXPECT_FALSE(json::Parse(text, &v, &err)) << text.substr(0, 10);
  }
  convjson::Value v;
  EXPECT_FALSE(json::ParseObject("[]", &v));
  EXPECT_FALSE(json::ParseObject("123", &v));
  // This parser accepts a trailing comment, which ParseStrict refuses.
  EXPECT_TRUE(json::ParseObject("{\"a\":1} // comment", &v));
}

TEST(JsonUtilsTest, TypedGettersTreatMistypedAsAbsent) {
  convjson::Value v;
  ASSERT_TRUE(json::Parse("{\"s\":\"x\",\"i\":3,\"b\":true,\"n\":null}", &v));
  std::string s = "keep";
  int i = -1;
  bool b = false;
  // Member i exists but holds a number, so it counts as absent for a text.
  EXPECT_FALSE(json::GetString(v, "i", &s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(json::GetInt(v, "s", &i));
  EXPECT_TRUE(json::GetInt(v, "i", &i));
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(json::GetBool(v, "b", &b));
  EXPECT_TRUE(b);
  convjson::Value arr(convjson::arrayValue);
  // An array has no named members, so lookups give false or null instead of failing.
  EXPECT_FALSE(json::Has(arr, "x"));
  EXPECT_TRUE(json::Member(arr, "x").isNull());
}

}  // namespace
}  // namespace convsdk
