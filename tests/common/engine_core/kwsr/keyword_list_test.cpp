/*
 * Checks both directions of the keyword list's JSON: text, a stream or a parsed object into
 * Keyword records, and records back into text. Whole records are compared by turning each into a
 * line of text, so one comparison covers all fields. The reader appends to the caller's vector and
 * returns 0 or 2, so failures are judged by the return value, the number of records and the
 * captured log together. Two tests let Python's json write or judge the text, so that reader and
 * writer are not only measured against each other.
 */
#include "common/engine_core/kwsr/keyword_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/conv_log_collector.h"
#include "support/fs_probe.h"
#include "support/temp_dir.h"

namespace {

using quor::Keyword;
using quor::KeywordList;
using testing_support::ConvLogCollector;

// Each call starts from an empty vector, so the first keyword kept has id 0. Callers set the
// result to -1 beforehand, so a 0 afterwards must come from this read.
std::vector<Keyword> Read(const std::string& text, int* result) {
  std::vector<Keyword> keywords;
  *result = KeywordList::ReadJson(text.c_str(), &keywords);
  return keywords;
}

// Every field of two keywords, as text, for whole-record comparisons.
std::string Fields(const Keyword& k) {
  // The stream prints six significant digits by default, so 1234.5678 shows as 1234.57 and smaller
  // differences go unseen. A new Keyword field must be added here too, or the record comparisons
  // pass over it.
  std::ostringstream os;
  // A comma follows each value, so {1, 2} gives [1,2,] and an empty list gives []; lists of
  // different lengths cannot look alike.
  auto list = [&os](const std::vector<float>& v) {
    os << "[";
    for (float f : v) os << f << ",";
    os << "]";
  };
  os << k.id << " " << k.lm_boost << " " << k.am_boost << " " << k.threshold1 << " "
     << k.threshold1_beam << " " << k.enable_dynamic_thresh << " " << k.threshold1_transmit << " "
     << k.subseg_threshold << " " << k.subseg_threshold_beam << " " << k.amscore_thres << " "
     << k.amscore_avg_thres << " " << k.min_dur << " " << k.min_dur_beam << " " << k.max_dur << " "
     << k.high_threshold << " " << k.threshold2 << " " << k.threshold2_beam << " "
     << k.threshold2_transmit << " " << k.endtime_offset << " ";
  list(k.vec_threshold1_transmit);
  list(k.vec_threshold2_transmit);
  os << " " << k.transmit_level << " " << k.is_main << " " << k.activation << " ";
  list(k.each_subseg_threshold);
  list(k.each_subseg_min_dur);
  list(k.each_subseg_max_dur);
  os << " [" << k.name << "] [" << k.type << "] [" << k.cc_name << "] [" << k.pinyin << "] "
     << k.self_define;
  return os.str();
}

// Other tests start from a default Keyword and change only some fields, so a changed default would
// slip into their expected records unnoticed; this test pins the values themselves.
TEST(KeywordTest, Defaults) {
  const Keyword k;
  EXPECT_EQ(k.id, -1);
  EXPECT_EQ(k.type, "wakeup");
  EXPECT_TRUE(k.activation);
  EXPECT_FALSE(k.is_main);
  EXPECT_FALSE(k.self_define);
  EXPECT_FALSE(k.enable_dynamic_thresh);
  EXPECT_EQ(k.amscore_thres, -10.0f);
  EXPECT_EQ(k.amscore_avg_thres, -10.0f);
  EXPECT_EQ(k.max_dur, 10.0f);
  EXPECT_EQ(k.threshold1_transmit, 1.0f);
  EXPECT_EQ(k.threshold2_transmit, 101.0f);
  for (float v : {k.lm_boost, k.am_boost, k.threshold1, k.threshold1_beam, k.subseg_threshold,
                  k.subseg_threshold_beam, k.min_dur, k.min_dur_beam, k.high_threshold,
                  k.threshold2, k.threshold2_beam, k.endtime_offset}) {
    EXPECT_EQ(v, 0.0f);
  }
  EXPECT_EQ(k.transmit_level, 0);
  EXPECT_TRUE(k.vec_threshold1_transmit.empty() && k.vec_threshold2_transmit.empty() &&
              k.each_subseg_threshold.empty() && k.each_subseg_min_dur.empty() &&
              k.each_subseg_max_dur.empty());
  EXPECT_TRUE(k.name.empty() && k.cc_name.empty() && k.pinyin.empty());
}

// The id does not come from the JSON: it is the keyword's position in the vector, 0 here. The
// unknown key beside word_list is passed over.
TEST(KeywordListTest, NameAloneKeepsEveryDefault) {
  int result = -1;
  std::vector<Keyword> k = Read(R"({"word_list":[{"name":" hi there "}], "other": 1})", &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(k.size(), 1u);
  Keyword expected;
  expected.id = 0;
  expected.name = " hi there ";  // kept with its blanks
  EXPECT_EQ(Fields(k[0]), Fields(expected));
}

// The numbers are whole or binary fractions such as 0.125 and 0.0625, so no rounding blurs the
// comparison. The four list separators, |, &, tab and comma, each occur once.
TEST(KeywordListTest, EveryKeyIsStored) {
  int result = -1;
  std::vector<Keyword> k = Read(R"({"word_list":[{"name":"A B","type":"action",
      "activation":false,"is_main":true,"self_define":true,"lm_boost":1.5,"am_boost":-2,
      "threshold1":-0.25,"threshold1_beam":0.125,"vec_threshold1_transmit":"0.5|0.75",
      "threshold2":20,"threshold2_beam":3,"vec_threshold2_transmit":"30&40",
      "transmit_level":1,"endtime_offset":0.5,"amscore_thres":-4,"amscore_avg_thres":-3,
      "cc_name":"cc1","pinyin":"a b","enable_dynamic_thresh":true,"subseg_threshold":-1,
      "subseg_threshold_beam":0.25,"min_dur":0.5,"min_dur_beam":0.0625,"max_dur":2,
      "each_subseg_min_dur":"0.25\t0.5","each_subseg_max_dur":"1,2","each_subseg_threshold":"-0.5",
      "high_threshold":0.875}]})",
                                &result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(k.size(), 1u);
  Keyword e;
  e.id = 0;
  e.name = "A B";
  e.type = "action";
  e.activation = false;
  e.is_main = true;
  e.self_define = true;
  e.lm_boost = 1.5f;
  e.am_boost = -2;
  e.threshold1 = -0.25f;
  e.threshold1_beam = 0.125f;
  e.vec_threshold1_transmit = {0.5f, 0.75f};
  e.threshold2 = 20;
  e.threshold2_beam = 3;
  e.vec_threshold2_transmit = {30, 40};
  e.transmit_level = 1;
  // These two are derived and not read: transmit_level 1 picks index 1 of each list, so {0.5,
  // 0.75} gives 0.75 and {30, 40} gives 40.
  e.threshold1_transmit = 0.75f;
  e.threshold2_transmit = 40;
  e.endtime_offset = 0.5f;
  e.amscore_thres = -4;
  e.amscore_avg_thres = -3;
  e.cc_name = "cc1";
  e.pinyin = "a b";
  e.enable_dynamic_thresh = true;
  e.subseg_threshold = -1;
  e.subseg_threshold_beam = 0.25f;
  e.min_dur = 0.5f;
  e.min_dur_beam = 0.0625f;
  e.max_dur = 2;
  e.each_subseg_min_dur = {0.25f, 0.5f};
  e.each_subseg_max_dur = {1, 2};
  e.each_subseg_threshold = {-0.5f};
  e.high_threshold = 0.875f;
  EXPECT_EQ(Fields(k[0]), Fields(e));
}

// A keyword without a usable name is skipped with a log line and the read still gives 0, while
// text that does not parse or has no word_list array gives 2. transmit_level is held inside the
// lists: with three values, 5 becomes 2 and picks 0.7, and -3 becomes 0 and picks 0.5. Without
// lists, level 4 falls back to 0.
TEST(KeywordListTest, EdgeCases) {
  struct Case {
    const char* name;
    const char* text;
    int result;
    size_t count;
    const char* log;  // a text one log line holds
    float transmit1;  // threshold1_transmit of the first keyword
    int level;
    // Empty items do not count: "0.5,,0.6" gives two values, which lets it match the two in "1|2".
    size_t list_size;  // values in vec_threshold1_transmit
  } cases[] = {
      {"blank name", R"({"word_list":[{"name":"  \t"}]})", 0, 0, "bad keyword string found", 0, 0, 0},
      {"word_list an object", R"({"word_list":{}})", 2, 0, "Expecting a list in keyword/filler Json", 0, 0, 0},
      {"no word_list", R"({"words":[]})", 2, 0, "Expecting a list in keyword/filler Json", 0, 0, 0},
      {"root an array", R"([{"name":"a"}])", 2, 0, "Expecting a list in keyword/filler Json", 0, 0, 0},
      {"not JSON", R"({"word_list":[)", 2, 0, "Failed parsing keyword/filler Json", 0, 0, 0},
      {"no name", R"({"word_list":[{"type":"action"},{"name":"x"}]})", 0, 1, "wrong keyword format", 1.0f, 0, 0},
      {"null name", R"({"word_list":[{"name":null}]})", 0, 0, "wrong keyword format", 0, 0, 0},
      {"empty list", R"({"word_list":[]})", 0, 0, nullptr, 0, 0, 0},
      {"level above the list", R"({"word_list":[{"name":"x","vec_threshold1_transmit":"0.5|0.6|0.7",
          "vec_threshold2_transmit":"1|2|3","transmit_level":5}]})", 0, 1, nullptr, 0.7f, 2, 3},
      {"negative level", R"({"word_list":[{"name":"x","vec_threshold1_transmit":"0.5|0.6|0.7",
          "vec_threshold2_transmit":"1|2|3","transmit_level":-3}]})", 0, 1, nullptr, 0.5f, 0, 3},
      {"empty list items skipped", R"({"word_list":[{"name":"x","vec_threshold1_transmit":"0.5,,0.6",
          "vec_threshold2_transmit":"1|2"}]})", 0, 1, nullptr, 0.5f, 0, 2},
      {"level without lists", R"({"word_list":[{"name":"x","transmit_level":4}]})", 0, 1, nullptr, 1.0f, 0, 0},
      {"number as list text", R"({"word_list":[{"name":"x","vec_threshold1_transmit":0.25,
          "vec_threshold2_transmit":"9"}]})", 0, 1, nullptr, 0.25f, 0, 1},
      {"first list without the second", R"({"word_list":[{"name":"x",
          "vec_threshold1_transmit":"0.5|0.6"}]})", 0, 1, "transmit thresholds unchanged", 1.0f, 0, 2},
      {"type logged", R"({"word_list":[{"name":"A B","type":"prefix"}]})", 0, 1, "keyword: A B, type prefix", 1.0f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvLogCollector log;
    int result = -1;
    std::vector<Keyword> k = Read(c.text, &result);
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(k.size(), c.count);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1) << log.All();
    }
    if (c.count > 0) {
      // When only the first list is given, it is stored with its two values but
      // threshold1_transmit stays at 1; a value is picked only when both lists are there.
      EXPECT_FLOAT_EQ(k[0].threshold1_transmit, c.transmit1);
      EXPECT_EQ(k[0].transmit_level, c.level);
      EXPECT_EQ(k[0].vec_threshold1_transmit.size(), c.list_size);
    }
  }
}

TEST(KeywordListTest, KeywordsAreAppendedWithTheirIndex) {
  // Three records are already in the vector, so new ids begin at 3. The blank name takes no place
  // and no id: "b" gets 4, not 5.
  std::vector<Keyword> keywords(3);
  EXPECT_EQ(KeywordList::ReadJson(R"({"word_list":[{"name":"a"},{"name":" "},{"name":"b"}]})",
                                  &keywords),
            0);
  ASSERT_EQ(keywords.size(), 5u);
  EXPECT_EQ(keywords[3].id, 3);
  EXPECT_EQ(keywords[3].name, "a");
  EXPECT_EQ(keywords[4].id, 4);
  EXPECT_EQ(keywords[4].name, "b");
  // The cast picks the overload for text. Null text is answered with 2 and leaves the five records
  // as they are.
  EXPECT_EQ(KeywordList::ReadJson(static_cast<const char*>(nullptr), &keywords), 2);
  EXPECT_EQ(keywords.size(), 5u);
}

// A host list never ends the process: a value of the wrong type, or transmit lists of
// different lengths, gives 2 with one Warning; the keywords read before stay.
TEST(KeywordListTest, WrongTypesGiveTwo) {
  // Each element, and what its one Warning names: the key and the keyword, so that a host
  // finds the value in a long list.
  const struct {
    const char* element;
    const char* named;
  } bad[] = {
      {R"({"name":["a"]})", "wrong value type in keyword/filler Json: name: "},
      {R"({"name":{"a":1}})", "wrong value type in keyword/filler Json: name: "},
      {R"({"name":"k","threshold1":"high"})", R"(: threshold1 of keyword "k": )"},
      {R"({"name":"k","lm_boost":[1]})", R"(: lm_boost of keyword "k": )"},
      {R"({"name":"k","is_main":"yes"})", R"(: is_main of keyword "k": )"},
      {R"({"name":"k","activation":{}})", R"(: activation of keyword "k": )"},
      {R"({"name":"k","pinyin":{}})", R"(: pinyin of keyword "k": )"},
      {R"({"name":"k","cc_name":[]})", R"(: cc_name of keyword "k": )"},
      {R"({"name":"k","each_subseg_threshold":[0.5]})", R"(: each_subseg_threshold of keyword "k": )"},
      {R"({"name":"k","transmit_level":"2"})", R"(: transmit_level of keyword "k": )"},
      {R"({"name":"k","transmit_level":1e20})", R"(: transmit_level of keyword "k": )"},
      {R"({"name":"k","vec_threshold1_transmit":[7]})", R"(: vec_threshold1_transmit of keyword "k": )"},
      {R"({"name":"k","vec_threshold2_transmit":{}})", R"(: vec_threshold2_transmit of keyword "k": )"},
      {R"({"name":"k","threshold1":1e39})", "value of threshold1 beyond the float range"},
      {R"({"name":"k","max_dur":-1e300})", "value of max_dur beyond the float range"},
      {R"({"name":"k","vec_threshold1_transmit":"1|2","vec_threshold2_transmit":"1"})", "differ in length"},
      {R"({"name":"k","vec_threshold2_transmit":"1"})", "differ in length"},
      {R"(7)", "wrong value type in keyword/filler Json: a keyword: not a JSON object"},
      {R"("k")", "wrong value type in keyword/filler Json: a keyword: not a JSON object"},
      {R"([])", "wrong value type in keyword/filler Json: a keyword: not a JSON object"},
  };
  // A second transmit list without the first ends in 2, since one value stands against none; a
  // first list alone, as in EdgeCases, gives 0. Numbers can fail by size too: 1e20 is more than a
  // 64-bit integer holds, and 1e39 lies above the largest float, about 3.4e38.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.element);
    ConvLogCollector log;
    std::vector<Keyword> keywords;
    const std::string text =
        std::string(R"({"word_list":[{"name":"first"},)") + c.element + R"(,{"name":"last"}]})";
    EXPECT_EQ(KeywordList::ReadJson(text.c_str(), &keywords), 2);
    // Reading stops at the bad element: "first" was stored before it, and "last" never arrives.
    ASSERT_EQ(keywords.size(), 1u);
    EXPECT_EQ(keywords[0].name, "first");
    // Each row may cause a type message or a length message but not both, so the two counts must
    // add up to one.
    EXPECT_EQ(log.Count('I', "wrong value type in keyword/filler Json") +
                  log.Count('I', "differ in length"),
              1)
        << log.All();
    EXPECT_EQ(log.Count('I', c.named), 1) << log.All();

    // The overload for a single object must refuse the same element. It runs after the counts, so
    // messages from this second read do not disturb them.
    Keyword one;
    convjson::Value object;
    // A bare 7 or "k" is a complete JSON text, so parsing has to succeed even for the rows that
    // are no objects; the 2 below then comes from ReadJson itself.
    ASSERT_TRUE(convsdk::json::Parse(c.element, &object));
    EXPECT_EQ(KeywordList::ReadJson(object, &one), 2);
  }
}

TEST(KeywordListTest, StreamForm) {
  std::istringstream good(R"({"word_list":[{"name":"a"}]})");
  std::vector<Keyword> keywords;
  EXPECT_EQ(KeywordList::ReadJson(good, &keywords), 0);
  EXPECT_EQ(keywords.size(), 1u);
  std::istringstream broken("{}");
  // The text {} would also give 2 for want of a word_list, so it is the message that shows the
  // stream's state was looked at.
  broken.setstate(std::ios::failbit);
  ConvLogCollector log;
  EXPECT_EQ(KeywordList::ReadJson(broken, &keywords), 2);
  EXPECT_EQ(log.Count("input json stream failed"), 1);
  // This stream is in good order but holds no text, which fails as JSON. Neither failure touches
  // the one keyword read before.
  std::istringstream empty("");
  EXPECT_EQ(KeywordList::ReadJson(empty, &keywords), 2);
  EXPECT_EQ(keywords.size(), 1u);
}

TEST(KeywordListTest, KitListsRead) {
  for (const char* file : {KWS_KIT_DIR "/keywords.json", KWS_KIT_DIR "/fillers.json"}) {
    // A file that cannot be opened leaves the stream failed, so the read gives 2 and the message
    // names the path.
    std::ifstream is(file);
    std::vector<Keyword> keywords;
    EXPECT_EQ(KeywordList::ReadJson(is, &keywords), 0) << file;
    EXPECT_EQ(keywords.size(), 1u);
  }
  std::ifstream is(KWS_KIT_DIR "/keywords.json");
  std::vector<Keyword> keywords;
  KeywordList::ReadJson(is, &keywords);
  EXPECT_EQ(keywords[0].name, "A B");
  EXPECT_TRUE(keywords[0].is_main);
  EXPECT_FLOAT_EQ(keywords[0].threshold1, -0.5f);
  EXPECT_FLOAT_EQ(keywords[0].threshold2, 20.0f);
}

TEST(KeywordListTest, WriterFormatsListsWithSixDecimals) {
  Keyword k;
  k.name = "x";
  k.each_subseg_threshold = {0.5f, 0.25f};
  // 1e20 has no exact float: the nearest one is 100000002004087734272, and "%f" writes all 21
  // digits before the point, so a list item can be far longer than the usual ones.
  k.each_subseg_max_dur = {1e20f};
  // The old content has to be replaced; text appended to it would not parse below.
  std::string out = "old";
  ConvLogCollector log;
  KeywordList::KeywordVecToJson(out, {k});
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::Parse(out, &root));
  const convjson::Value& item = root["word_list"][0];
  EXPECT_EQ(item["each_subseg_threshold"].asString(), "0.500000|0.250000");
  EXPECT_EQ(item["each_subseg_min_dur"].asString(), "");
  EXPECT_EQ(item["each_subseg_max_dur"].asString(), "100000002004087734272.000000");
  // The transmit lists, the level, the two values picked with it and the id are left out of the
  // text. Writing one more field changes this number.
  EXPECT_EQ(item.size(), 26u);
  EXPECT_FALSE(item.isMember("vec_threshold1_transmit"));
  EXPECT_FALSE(item.isMember("transmit_level"));
  EXPECT_FALSE(item.isMember("id"));
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(log.Count('V', "kws_engine: keywords size = 1"), 1);
}

// The first keyword differs from the defaults in every field, the second only in id and name, so
// set values and defaults both pass through the writer. Fractions such as 0.1 have no exact float
// form, which makes narrowing and widening visible.
std::vector<Keyword> VariedKeywords() {
  std::vector<Keyword> list(2);
  Keyword& a = list[0];
  a.id = 0;
  a.name = "ni hao \xe5\xb0\x8f";
  a.type = "action";
  a.is_main = true;
  a.activation = false;
  a.self_define = true;
  a.enable_dynamic_thresh = true;
  a.lm_boost = 0.1f;
  a.am_boost = -1.5f;
  a.threshold1 = -0.3f;
  a.threshold1_beam = 0.05f;
  a.threshold2 = 55.5f;
  a.threshold2_beam = 2;
  a.subseg_threshold = -0.7f;
  a.subseg_threshold_beam = 0.2f;
  a.endtime_offset = 0.15f;
  a.amscore_thres = -7;
  a.amscore_avg_thres = -2.25f;
  a.min_dur = 0.3f;
  a.min_dur_beam = 0.1f;
  a.max_dur = 3;
  a.high_threshold = 0.9f;
  a.cc_name = "cc \"quoted\"";
  a.pinyin = "ni3 hao3";
  a.each_subseg_threshold = {0.1f, -0.2f, 1234.5678f};
  a.each_subseg_min_dur = {0.05f};
  a.each_subseg_max_dur = {1, 2};
  a.vec_threshold1_transmit = {0.5f, 0.6f};  // not written
  a.vec_threshold2_transmit = {1, 2};
  a.transmit_level = 1;
  a.threshold1_transmit = 0.6f;
  a.threshold2_transmit = 2;
  list[1].id = 1;
  list[1].name = "B";
  return list;
}

// Python's json reads our text to the dictionary Python builds from the same values (float32
// values widened, "%f" lists), with the members of each object in ascending key order.
TEST(KeywordListTest, WriterTextEqualsWhatPythonBuilds) {
  std::string out;
  KeywordList::KeywordVecToJson(out, VariedKeywords());
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("list.json"), out));
  const char* script = R"PY(
import json, struct, sys
f = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]
lst = lambda vs: "|".join("%f" % f(v) for v in vs)
def keyword(name, **kw):
    d = {"name": name, "is_main": False, "lm_boost": 0.0, "am_boost": 0.0, "threshold1": 0.0,
         "threshold1_beam": 0.0, "enable_dynamic_thresh": False, "amscore_thres": -10.0,
         "amscore_avg_thres": -10.0, "cc_name": "", "pinyin": "", "threshold2": 0.0,
         "threshold2_beam": 0.0, "subseg_threshold": 0.0, "subseg_threshold_beam": 0.0,
         "endtime_offset": 0.0, "each_subseg_threshold": "", "each_subseg_min_dur": "",
         "each_subseg_max_dur": "", "min_dur": 0.0, "min_dur_beam": 0.0, "max_dur": 10.0,
         "type": "wakeup", "activation": True, "high_threshold": 0.0, "self_define": False}
    for k, v in kw.items():
        d[k] = f(v) if isinstance(v, float) else v
    return d
expected = {"word_list": [
    keyword("ni hao \u5c0f", type="action", is_main=True, activation=False, self_define=True,
            enable_dynamic_thresh=True, lm_boost=0.1, am_boost=-1.5, threshold1=-0.3,
            threshold1_beam=0.05, threshold2=55.5, threshold2_beam=2.0, subseg_threshold=-0.7,
            subseg_threshold_beam=0.2, endtime_offset=0.15, amscore_thres=-7.0,
            amscore_avg_thres=-2.25, min_dur=0.3, min_dur_beam=0.1, max_dur=3.0,
            high_threshold=0.9, cc_name='cc "quoted"', pinyin="ni3 hao3",
            each_subseg_threshold=lst([0.1, -0.2, 1234.5678]), each_subseg_min_dur=lst([0.05]),
            each_subseg_max_dur=lst([1, 2])),
    keyword("B")]}
text = open(sys.argv[1], encoding="utf-8").read()
got = json.loads(text)
if got != expected:
    print("DIFF", json.dumps(got, sort_keys=True), json.dumps(expected, sort_keys=True))
    sys.exit(1)
def check_order(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        print("ORDER", keys); sys.exit(1)
    return dict(pairs)
json.loads(text, object_pairs_hook=check_order)
print("OK")
)PY";
  ASSERT_TRUE(testing_support::WriteFile(dir.File("check.py"), script));
  std::string output;
  // A difference or members out of order make the script exit with 1, and its DIFF or ORDER line
  // then appears in the failure message.
  EXPECT_EQ(testing_support::RunShell(std::string(VERITALK_PYTHON) + " " + dir.File("check.py") +
                                          " " + dir.File("list.json"),
                                      &output),
            0)
      << output;
  EXPECT_EQ(output, "OK\n");
}

TEST(KeywordListTest, WriterTextReadsBackWithoutTheTransmitFields) {
  const std::vector<Keyword> original = VariedKeywords();
  std::string out;
  KeywordList::KeywordVecToJson(out, original);
  std::vector<Keyword> back;
  ASSERT_EQ(KeywordList::ReadJson(out.c_str(), &back), 0);
  ASSERT_EQ(back.size(), original.size());
  for (size_t i = 0; i < original.size(); ++i) {
    // The writer leaves the transmit fields out, so they come back as defaults. The id is not
    // written either, but matches because the reader numbers the records 0 and 1, as
    // VariedKeywords does.
    Keyword expected = original[i];
    expected.vec_threshold1_transmit.clear();
    expected.vec_threshold2_transmit.clear();
    expected.transmit_level = 0;
    expected.threshold1_transmit = 1.0f;
    expected.threshold2_transmit = 101.0f;
    EXPECT_EQ(Fields(back[i]), Fields(expected));
    // The lists pass through "%f": six decimals.
    EXPECT_EQ(back[i].each_subseg_threshold.size(), expected.each_subseg_threshold.size());
  }
}

// A list written by Python's json reads to the float32 values Python expects.
TEST(KeywordListTest, PythonWrittenListReads) {
  testing_support::TempDir dir;
  const char* script = R"PY(
import json, struct, sys
f = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]
doc = {"version": 2, "word_list": [
  {"name": "\u4f60\u597d\u5c0f\u660e", "threshold1": -0.123456789, "threshold2": 73,
   "lm_boost": 1e-3, "am_boost": 12345.678, "is_main": True, "max_dur": 2.5,
   "each_subseg_threshold": "0.1|0.2&0.3,0.4\t0.5", "type": "dynamic", "transmit_level": 1,
   "vec_threshold1_transmit": "-0.1|-0.2", "vec_threshold2_transmit": "50|60"},
  {"name": "b", "high_threshold": None, "activation": False}]}
open(sys.argv[1], "w", encoding="utf-8").write(json.dumps(doc, ensure_ascii=(sys.argv[2] == "1")))
print(repr(f(-0.123456789)), repr(f(1e-3)), repr(f(12345.678)), repr(f(0.1)), repr(f(-0.2)))
)PY";
  ASSERT_TRUE(testing_support::WriteFile(dir.File("make.py"), script));
  for (const char* ascii : {"0", "1"}) {
    SCOPED_TRACE(ascii);
    std::string output;
    ASSERT_EQ(testing_support::RunShell(std::string(VERITALK_PYTHON) + " " + dir.File("make.py") +
                                            " " + dir.File("list.json") + " " + ascii,
                                        &output),
              0)
        << output;
    // Python's repr gives enough digits to restore a double exactly, and each number is already a
    // float32 value, so the casts below lose nothing and exact comparison works.
    std::istringstream expected(output);
    double t1 = 0, lm = 0, am = 0, tenth = 0, minus_fifth = 0;
    expected >> t1 >> lm >> am >> tenth >> minus_fifth;
    std::ifstream is(dir.File("list.json"));
    std::vector<Keyword> k;
    ASSERT_EQ(KeywordList::ReadJson(is, &k), 0);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].name, "\xe4\xbd\xa0\xe5\xa5\xbd\xe5\xb0\x8f\xe6\x98\x8e");
    EXPECT_EQ(k[0].threshold1, static_cast<float>(t1));
    EXPECT_EQ(k[0].threshold2, 73.0f);
    EXPECT_EQ(k[0].lm_boost, static_cast<float>(lm));
    EXPECT_EQ(k[0].am_boost, static_cast<float>(am));
    EXPECT_TRUE(k[0].is_main);
    EXPECT_EQ(k[0].max_dur, 2.5f);
    EXPECT_EQ(k[0].type, "dynamic");
    // The text uses all four separators once, which parts it into five values.
    ASSERT_EQ(k[0].each_subseg_threshold.size(), 5u);
    EXPECT_EQ(k[0].each_subseg_threshold[0], static_cast<float>(tenth));
    // transmit_level 1 picks the second value of each list, -0.2 and 60.
    EXPECT_EQ(k[0].threshold1_transmit, static_cast<float>(minus_fifth));
    EXPECT_EQ(k[0].threshold2_transmit, 60.0f);
    EXPECT_EQ(k[1].name, "b");
    EXPECT_EQ(k[1].high_threshold, 0.0f);  // null leaves the default
    EXPECT_FALSE(k[1].activation);
  }
}

// A name of plain letters such as "hello" stays whole, while the mixed "hi5" is taken apart into
// single characters. A hyphen only separates, so "a-b" becomes "a b"; with "--" nothing would be
// left, and the name stays as it was.
TEST(KeywordListSplitTest, SpellsOutIdeographNames) {
  struct Case {
    const char* name;
    const char* split;
  } cases[] = {
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0 \xE5\xA5\xBD"},
      {"hello", "hello"},
      {"a b", "a b"},
      {"\xE4\xBD\xA0 \xE5\xA5\xBD", "\xE4\xBD\xA0 \xE5\xA5\xBD"},  // already several pieces
      {"\xE4\xBD\xA0", "\xE4\xBD\xA0"},                              // one character stays
      {"hi5", "h i 5"},
      {"a-b", "a b"},
      {"--", "--"},  // nothing kept: unchanged
  };
  // All names go through one call, so a name left unchanged must not stop the ones after it, and
  // the result is 0 even with "--" in the list.
  std::vector<quor::Keyword> keywords;
  for (const Case& c : cases) {
    quor::Keyword k;
    k.name = c.name;
    keywords.push_back(k);
  }
  EXPECT_EQ(quor::KeywordList::SplitKeywordNameStrings(&keywords), 0);
  for (size_t i = 0; i < keywords.size(); ++i) EXPECT_EQ(keywords[i].name, cases[i].split) << i;
}

}  // namespace
