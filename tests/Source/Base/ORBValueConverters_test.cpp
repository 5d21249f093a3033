/*
 * Pins down how loosely typed JSON values become strings, integers, floats, objects and arrays,
 * how two objects are merged and how a URL parameter is read. The converters share one pattern: a
 * value of an unsuitable kind or form gives the caller's default, or an empty or zero result if
 * none is given. The tables therefore pass a default that no valid row produces, which makes a
 * fallback visible. The merge and URL tests cover replacement, decoding and refusal in the same
 * table style.
 */
#include "Source/Base/ORBValueConverters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using convjson::Value;

// Reports a parse failure without stopping the test: the fatal ASSERT macros need a function
// returning void, and this one returns the value.
Value Json(const std::string& text) {
  Value v;
  EXPECT_TRUE(convsdk::json::Parse(text, &v)) << text;
  return v;
}

TEST(ORBValueConvertersTest, ORBStringDescribesEveryKind) {
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value("abc"), "abc"},
      {Value(""), ""},
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(static_cast<convjson::UInt64>(18446744073709551615ull)), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(1e20), "1e+20"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Json("{\"b\":1,\"a\":[1,2]}"), "{\"a\":[1,2],\"b\":1}"},
      {Json("[1,\"x\"]"), "[1,\"x\"]"},
  };
  // Containers come out as compact JSON with sorted keys, so "b" before "a" in the source text is
  // written with "a" first.
  for (const auto& c : cases) EXPECT_EQ(ORBString(c.value), c.want);
  EXPECT_EQ(ORBString(nullptr), "");
  EXPECT_EQ(ORBString(nullptr, "dflt"), "dflt");
  EXPECT_EQ(ORBString(Value(), "dflt"), "dflt");  // JSON null counts as absent
}

// A text must be an optional sign and digits from end to end, with no spaces, and the result must
// fit 64 bits. Doubles need a whole value in range: -2^63 is accepted, 2^63 is one too many.
TEST(ORBValueConvertersTest, ORBIntTakesExactIntegersAndStrictDigitTexts) {
  struct Case {
    Value value;
    std::int64_t want;
  } cases[] = {
      {Value("42"), 42},
      {Value("+7"), 7},
      {Value("-12"), -12},
      {Value(42), 42},
      {Value(42.0), 42},
      {Value(-3.0), -3},
      {Value(" 42"), 99},
      {Value("42 "), 99},
      {Value("4.2"), 99},
      {Value(4.2), 99},
      {Value(""), 99},
      {Value("+"), 99},
      {Value("0x10"), 99},
      {Value("9223372036854775807"), INT64_MAX},
      {Value("-9223372036854775808"), INT64_MIN},
      {Value("9223372036854775808"), 99},
      {Value(static_cast<convjson::UInt64>(9223372036854775808ull)), 99},
      {Value(9223372036854775808.0), 99},
      {Value(-9223372036854775808.0), INT64_MIN},
      {Value(std::nan("")), 99},
      {Value(true), 1},
      {Value(false), 0},
      {Json("{}"), 99},
      {Json("[]"), 99},
  };
  // The default 99 is not the valid result of any row, so a refused value cannot be mistaken for a
  // converted one, as 0 could for false.
  for (const auto& c : cases) EXPECT_EQ(ORBInt(c.value, 99), c.want) << convsdk::json::WriteCompact(c.value);
  EXPECT_EQ(ORBInt(nullptr), 0);
  EXPECT_EQ(ORBInt(nullptr, 5), 5);
}

// The decimal grammar allows a missing digit on one side of the point, as in "+.5" and "5.", but
// not on both. Hex floats, "inf" and "nan" are refused, and "1e50" falls back because it exceeds
// the float range.
TEST(ORBValueConvertersTest, ORBFloatTakesNumbersAndDecimalTexts) {
  struct Case {
    Value value;
    float want;
  } cases[] = {
      {Value("1.5"), 1.5f},   {Value("-2"), -2.0f},   {Value("+.5"), 0.5f},  {Value("5."), 5.0f},
      {Value("1e3"), 1000.0f}, {Value("2.5E-1"), 0.25f}, {Value(1.5), 1.5f},   {Value(3), 3.0f},
      {Value(0.1), 0.1f},     {Value(true), 1.0f},    {Value("abc"), 2.0f},  {Value(""), 2.0f},
      {Value("."), 2.0f},     {Value("1e"), 2.0f},    {Value("inf"), 2.0f},  {Value("nan"), 2.0f},
      {Value("0x1p3"), 2.0f}, {Value(" 1"), 2.0f},    {Value("1e50"), 2.0f}, {Json("[]"), 2.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(ORBFloat(c.value, 2.0f), c.want) << convsdk::json::WriteCompact(c.value);
  EXPECT_EQ(ORBFloat(nullptr), 0.0f);
}

TEST(ORBValueConvertersTest, ORBDictionaryAndORBArrayKeepOnlyTheirKind) {
  Value dict = Json("{\"a\":1}");
  Value arr = Json("[1,2]");
  EXPECT_EQ(ORBDictionary(dict), dict);
  EXPECT_EQ(ORBDictionary(arr), Value(convjson::objectValue));
  // The pointer form takes the given default when the kind is wrong; with no default the result is
  // an empty container of the wanted kind.
  EXPECT_EQ(ORBDictionary(&arr, dict), dict);
  EXPECT_EQ(ORBDictionary(nullptr), Value(convjson::objectValue));
  EXPECT_EQ(ORBArray(arr), arr);
  EXPECT_EQ(ORBArray(dict), Value(convjson::arrayValue));
  EXPECT_EQ(ORBArray(Value("x"), arr), arr);
  EXPECT_EQ(ORBArray(nullptr), Value(convjson::arrayValue));
}

// Where both sides hold an object under a key the merge descends, otherwise the other side's value
// replaces the receiver's. In the first row x survives and y goes from 2 to 3. Arrays are replaced
// whole, and null is a value that gets written. A receiver that is no object counts as empty, and
// an other that is no object changes nothing.
TEST(ORBValueConvertersTest, DeepMerge) {
  struct Case {
    const char* receiver;
    const char* other;
    const char* want;
  } cases[] = {
      {R"({"a":{"x":1,"y":2},"b":1})", R"({"a":{"y":3},"c":4})", R"({"a":{"x":1,"y":3},"b":1,"c":4})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":9}}})", R"({"a":{"b":{"c":9,"d":2}}})"},
      {R"({})", R"({"a":null})", R"({"a":null})"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"([2])", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Value receiver = Json(c.receiver);
    // Kept to show that the merge works on a copy and leaves its receiver untouched.
    Value before = receiver;
    Value other = Json(c.other);
    EXPECT_EQ(convsdk::json::WriteCompact(deepMerge(receiver, other)), c.want) << c.receiver << " + " << c.other;
    EXPECT_EQ(receiver, before);
  }
}

// Keys are matched after percent-decoding and with case. The pair is split at its first "=", so
// "a=1=2" gives "1=2", and a name without "=" counts as absent although "a=" gives an empty text.
// The first of two equal names wins. "+" is not turned into a space, and raw spaces or non-ASCII
// bytes make the URL invalid.
TEST(ORBValueConvertersTest, GetURLParameter) {
  struct Case {
    const char* url;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"https://h/p?token=a%2Bb&x=1", "token", std::string("a+b")},
      {"https://h/p?token=a%2Bb&x=1", "Token", std::nullopt},
      {"https://h/p?token=a%2Bb&x=1", "x", std::string("1")},
      {"https://h/p?flag&x=1", "flag", std::nullopt},
      {"https://h/p?x=1&x=2", "x", std::string("1")},
      {"https://h/p?a=b+c", "a", std::string("b+c")},
      {"https://h/p?a=", "a", std::string("")},
      {"https://h/p?a=1=2", "a", std::string("1=2")},
      {"https://h/p?a%20b=1", "a b", std::string("1")},
      {"https://h/p?a=%E4%B8%AD", "a", std::string("中")},
      {"https://h/p?a=1#x=2", "x", std::nullopt},
      {"https://h/p#frag?a=1", "a", std::nullopt},  // "?" inside the fragment
      {"https://h/p", "a", std::nullopt},
      {"https://h/p?", "a", std::nullopt},
      {"https://h/p?a=1 2", "a", std::nullopt},   // a space: not a URL
      {"https://h/p?a=%zz", "a", std::nullopt},   // broken escape
      {"https://h/p?a=%4", "a", std::nullopt},
      {"https://h/p?a=%FF", "a", std::nullopt},   // not UTF-8
      {"https://h/p?a=\xE4\xB8\xAD", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ORBGetURLParameter(c.url, c.key), c.want) << c.url << " " << c.key;
}

}  // namespace
