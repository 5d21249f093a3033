/*
 * Checks the strict JSON reader and the checked writers against each other and against Python.
 * Table rows pass through CheckReads, which tries each text in both root modes and demands an
 * untouched output on refusal. SampleValue supplies a tree with escapes, extreme numbers and empty
 * containers; the writer tests send it through both text forms and back, or spoil one spot in it
 * and expect no text. The tests share no state, so they can run in any order.
 */
#include "convsdk/utils/json_strict.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "support/temp_dir.h"

namespace convsdk {
namespace {

using json::StrictRoot;

// One text and its verdict under each root mode. std::string carries its own length, so a text can
// hold a zero byte.
struct ReadCase {
  std::string text;
  bool fragments_ok;  // accepted with StrictRoot::kFragmentsAllowed
  bool root_ok;       // accepted with StrictRoot::kObjectOrArray
};

// Parses one text in both modes. The output starts as "untouched", so a refused parse that wrote a
// partial result would show up.
void CheckReads(const ReadCase& c) {
  for (StrictRoot mode : {StrictRoot::kFragmentsAllowed, StrictRoot::kObjectOrArray}) {
    const bool expect = mode == StrictRoot::kFragmentsAllowed ? c.fragments_ok : c.root_ok;
    convjson::Value v("untouched");
    std::string err;
    const bool ok = json::ParseStrict(c.text, mode, &v, &err);
    EXPECT_EQ(ok, expect) << testing::PrintToString(c.text) << " mode " << static_cast<int>(mode) << ": " << err;
    if (!ok) {
      EXPECT_EQ(v, convjson::Value("untouched")) << "a refused text changed the output";
      EXPECT_FALSE(err.empty());
    }
  }
}

// A scalar at the root passes in fragments mode but fails where an object or array is demanded;
// white space around the value is accepted in both.
TEST(JsonStrictTest, ScalarsOnlyInFragmentsMode) {
  const ReadCase cases[] = {
      {"1", true, false},
      {"-0.5e3", true, false},
      {"\"text\"", true, false},
      {"true", true, false},
      {"false", true, false},
      {"null", true, false},
      {" \t\r\n 7 \n", true, false},
      {"{}", true, true},
      {"[]", true, true},
      {" {\"a\": [1, 2.5, \"x\", null, true, {}]} ", true, true},
  };
  for (const ReadCase& c : cases) CheckReads(c);
}

TEST(JsonStrictTest, TrailingTextAndCommentsRefusedInBothModes) {
  const ReadCase cases[] = {
      {"{} x", false, false},    {"{}x", false, false},       {"[]]", false, false},
      {"{}{}", false, false},    {"1 2", false, false},       {"\"a\" \"b\"", false, false},
      {"{}//c", false, false},   {"{} // c", false, false},   {"/*c*/{}", false, false},
      {"{\"a\":1 /*c*/}", false, false}, {"# c\n{}", false, false},
  };
  for (const ReadCase& c : cases) CheckReads(c);
  // The explicit length 3 keeps the zero byte after the braces. Built from the plain literal, the
  // string would end at 2 bytes and be a valid object.
  CheckReads({std::string("{}\0", 3), false, false});
}

TEST(JsonStrictTest, GrammarRefusals) {
  // Each row fails in both modes, so the cause is the text and not the kind of root. 1e999 fits
  // the number grammar but overflows a double, and a repeated member name is refused rather than
  // letting one of the two win.
  const ReadCase cases[] = {
      {"", false, false},
      {"   ", false, false},
      {"01", false, false},
      {"[01]", false, false},
      {"-01", false, false},
      {"+1", false, false},
      {"1.", false, false},
      {".5", false, false},
      {"-", false, false},
      {"1e", false, false},
      {"1e+", false, false},
      {"0x10", false, false},
      {"[NaN]", false, false},
      {"[Infinity]", false, false},
      {"[-Infinity]", false, false},
      {"[1e999]", false, false},
      {"[-1e999]", false, false},
      {"[1,]", false, false},
      {"[,1]", false, false},
      {"{\"a\":1,}", false, false},
      {"{\"a\" 1}", false, false},
      {"{a:1}", false, false},
      {"{1:2}", false, false},
      {"{'a':1}", false, false},
      {"['a']", false, false},
      {"[tru]", false, false},
      {"[nul]", false, false},
      {"[True]", false, false},
      {"{\"a\":1,\"a\":2}", false, false},
      {"[\"a\tb\"]", false, false},     // raw tab inside a text
      {"[\"a\nb\"]", false, false},     // raw line break inside a text
      {"[\"\x01\"]", false, false},
      {"[\"\\x41\"]", false, false},
      {"[\"\\u12\"]", false, false},
      {"[\"\\uZZZZ\"]", false, false},
      {"[\"\\udc00\"]", false, false},  // lone low surrogate
      {"[\"\\ud800\"]", false, false},  // lone high surrogate
      {"[\"\\ud800\\u0041\"]", false, false},
      {"[\"\\ud800x\"]", false, false},
      {"[\"unterminated]", false, false},
      {"[\"\xff\"]", false, false},         // not UTF-8
      {"[\"\xed\xa0\x80\"]", false, false}, // an encoded surrogate
      {"\xef\xbb\xbf{}", false, false},     // byte-order mark
      {"[", false, false},
      {"{", false, false},
      {"{\"a\":", false, false},
      {"[1}", false, false},
      {"{\"a\":1]", false, false},
  };
  for (const ReadCase& c : cases) CheckReads(c);
}

TEST(JsonStrictTest, AcceptedValuesReadExactly) {
  convjson::Value v;
  // The pair d83d, de00 joins to 10000 + (3d << 10) + 200 = 1f600 in hexadecimal, which is F0 9F
  // 98 80 in UTF-8. The last text is raw UTF-8 and must pass through unchanged.
  ASSERT_TRUE(json::ParseStrict("[\"\\ud83d\\ude00\", \"\\u0000\", \"\\u00e9\\/\\\"\", \"\xe4\xbd\xa0\"]",
                                StrictRoot::kObjectOrArray, &v));
  EXPECT_EQ(v[0].asString(), "\xf0\x9f\x98\x80");
  // Built by count, since a literal holding just a zero byte would convert to an empty string.
  EXPECT_EQ(v[1].asString(), std::string(1, '\0'));
  EXPECT_EQ(v[2].asString(), "\xc3\xa9/\"");
  EXPECT_EQ(v[3].asString(), "\xe4\xbd\xa0");

  ASSERT_TRUE(json::ParseStrict("[-9223372036854775808, 18446744073709551615, 0.1, -0, 1E2]",
                                StrictRoot::kObjectOrArray, &v));
  // The lowest int64 and the highest uint64 must come back exactly; held as a double,
  // 18446744073709551615 would round up to 2^64.
  EXPECT_EQ(v[0].asInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v[1].asUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v[2].asDouble(), 0.1);
  EXPECT_EQ(v[3].asInt(), 0);
  EXPECT_EQ(v[4].asDouble(), 100.0);
}

TEST(JsonStrictTest, NestingLimit) {
  // kStrictMaxDepth brackets are the deepest nesting accepted; the text called deep adds one more
  // and must fail.
  const std::string ok = std::string(json::kStrictMaxDepth, '[') + std::string(json::kStrictMaxDepth, ']');
  const std::string deep = "[" + ok + "]";
  convjson::Value v;
  EXPECT_TRUE(json::ParseStrict(ok, StrictRoot::kObjectOrArray, &v));
  EXPECT_FALSE(json::ParseStrict(deep, StrictRoot::kObjectOrArray, &v));
  // A reader that recursed for each of these 200000 brackets could exhaust the stack, so the depth
  // limit has to end the parse early.
  EXPECT_FALSE(json::ParseStrict(std::string(200000, '['), StrictRoot::kFragmentsAllowed, &v));
  // A null pointer with length 0 is treated as a refusal, like empty text.
  EXPECT_FALSE(json::ParseStrict(nullptr, 0, StrictRoot::kFragmentsAllowed, &v));
}

// A value of every kind, with texts that need escaping.
convjson::Value SampleValue() {
  convjson::Value v(convjson::objectValue);
  v["text"] = "quote \" backslash \\ slash / tab \t line\n bell \x07 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80";
  // The length 3 keeps the zero byte in the middle; from the plain literal the text would be just
  // "a".
  v["nul"] = std::string("a\0b", 3);
  v["int"] = static_cast<convjson::Int64>(-1234567890123LL);
  v["real"] = 0.1;
  v["tiny"] = -2.5e-300;
  // The largest finite double, which comes back equal only if the writer prints enough digits.
  v["huge"] = 1.7976931348623157e308;
  v["bool"] = false;
  v["null"] = convjson::Value();
  v["empty_object"] = convjson::Value(convjson::objectValue);
  v["empty_array"] = convjson::Value(convjson::arrayValue);
  v["\xc3\xa9t\xc3\xa9"] = "member name outside ASCII";
  convjson::Value arr(convjson::arrayValue);
  arr.append(1);
  arr.append("two");
  arr.append(convjson::Value(convjson::objectValue));
  // Index 2 is the empty object appended above. It becomes {"deep":[3.5]}, so the number sits four
  // containers down, counting the root.
  arr[2]["deep"].append(3.5);
  v["array"] = arr;
  return v;
}

TEST(JsonStrictTest, WritersRoundTripThroughTheStrictReader) {
  const convjson::Value v = SampleValue();
  // Both forms must read back equal to the source, so neither may lose digits, escapes or empty
  // containers.
  for (const auto& text : {json::WriteCompactChecked(v), json::WritePrettyChecked(v)}) {
    ASSERT_TRUE(text.has_value());
    convjson::Value back;
    std::string err;
    ASSERT_TRUE(json::ParseStrict(*text, StrictRoot::kObjectOrArray, &back, &err)) << err << "\n" << *text;
    EXPECT_EQ(back, v);
  }
}

TEST(JsonStrictTest, CompactAndPrettyForms) {
  convjson::Value v(convjson::objectValue);
  v["b"]["c"] = 1;
  v["a"] = "x";
  // Member names come out sorted: "b" was set first, yet "a" is written first.
  EXPECT_EQ(json::WriteCompactChecked(v).value_or("?"), "{\"a\":\"x\",\"b\":{\"c\":1}}");
  EXPECT_EQ(json::WritePrettyChecked(v).value_or("?"), "{\n  \"a\" : \"x\",\n  \"b\" : \n  {\n    \"c\" : 1\n  }\n}");
  // The compact writer takes a bare scalar as root, although the reader's kObjectOrArray mode
  // would refuse the result.
  EXPECT_EQ(json::WriteCompactChecked(convjson::Value("s")).value_or("?"), "\"s\"");
  EXPECT_EQ(json::WriteCompactChecked(convjson::Value()).value_or("?"), "null");
}

TEST(JsonStrictTest, WritersGiveNoTextForNonFiniteNumbersAndBrokenUtf8) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    convjson::Value value;
  };
  std::vector<Case> cases;
  cases.push_back({"nan", convjson::Value(kNan)});
  cases.push_back({"+inf", convjson::Value(kInf)});
  cases.push_back({"-inf", convjson::Value(-kInf)});
  {
    convjson::Value v = SampleValue();
    // The bad number is buried inside the sample, so the check has to walk through arrays and
    // objects and not just look at the root.
    v["array"][2]["deep"].append(kNan);
    cases.push_back({"nested nan", v});
  }
  {
    convjson::Value v = SampleValue();
    v["x"]["y"]["z"] = -kInf;
    cases.push_back({"nested -inf", v});
  }
  {
    convjson::Value v = SampleValue();
    // E4 announces a three-byte character, but the text stops after two bytes.
    v["array"].append("cut \xe4\xbd");
    cases.push_back({"cut-off sequence in a text", v});
  }
  {
    convjson::Value v = SampleValue();
    // C0 AF is a two-byte spelling of the slash, 2F, which fits in one byte; UTF-8 forbids such
    // overlong forms.
    v["bad"] = "\xc0\xaf";
    cases.push_back({"overlong form", v});
  }
  {
    convjson::Value v = SampleValue();
    // Member names are checked as well as values; the byte FF cannot occur in UTF-8.
    v["k\xff"] = 1;
    cases.push_back({"member name", v});
  }
  for (const Case& c : cases) {
    EXPECT_FALSE(json::WriteCompactChecked(c.value).has_value()) << c.name;
    EXPECT_FALSE(json::WritePrettyChecked(c.value).has_value()) << c.name;
    std::string why;
    EXPECT_FALSE(json::IsWritable(c.value, &why)) << c.name;
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  convjson::Value v = SampleValue();
  // The message must name the exact place, starting at $ for the root, with members after dots and
  // array positions in brackets.
  v["x"]["y"][1] = kNan;
  EXPECT_FALSE(json::IsWritable(v, &why));
  EXPECT_EQ(why, "non-finite number at $.x.y[1]");
}

// Python's json module, a reader we did not write, reads the pretty text back to the same value.
TEST(JsonStrictTest, PrettyTextReadByPython) {
  testing_support::TempDir dir;
  const convjson::Value v = SampleValue();
  const auto pretty = json::WritePrettyChecked(v);
  ASSERT_TRUE(pretty.has_value());
  ASSERT_TRUE(testing_support::WriteFile(dir.File("in.json"), *pretty));
  // errors='strict' makes Python raise on bad UTF-8, and allow_nan=False makes it raise on a
  // non-finite number. Either ends the script with a non-zero status, which the check on
  // std::system catches.
  const std::string script =
      "import json,sys\n"
      "src=open(sys.argv[1],encoding='utf-8',errors='strict').read()\n"
      "v=json.loads(src)\n"
      "open(sys.argv[2],'w',encoding='utf-8').write(json.dumps(v,ensure_ascii=False,allow_nan=False,sort_keys=True))\n";
  ASSERT_TRUE(testing_support::WriteFile(dir.File("read.py"), script));
  const std::string cmd = std::string(VERITALK_PYTHON) + " " + dir.File("read.py") + " " + dir.File("in.json") +
                          " " + dir.File("out.json");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  convjson::Value back;
  std::string err;
  ASSERT_TRUE(json::ParseStrict(testing_support::ReadFile(dir.File("out.json")), StrictRoot::kObjectOrArray, &back,
                                &err))
      << err;
  // Python sorts and respaces the text, so the values are compared and not the bytes.
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace convsdk
