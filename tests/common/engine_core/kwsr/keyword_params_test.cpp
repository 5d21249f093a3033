// Keyword parameter updates and default thresholds of a compiled graph.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/keyword_list.h"
#include "common/engine_core/kwsr/kwsr_graph.h"
#include "support/conv_log_collector.h"

namespace {

using quor::Keyword;
using quor::KeywordList;
using quor::KwsrGraph;
using testing_support::ConvLogCollector;

// Checks how JSON updates and default rules rewrite the thresholds and other fields of keywords.
// The tests build keywords with Named, then either hand a plain vector to the static KeywordList
// functions or wrap it with Graph and read the result back through Keywords(). In the default
// rules a threshold of 0 means unset, so a keyword made by Named without numbers is one that a
// default may fill. The tests expect 0 from a successful update and 2 from a JSON update that
// fails.
Keyword Named(const std::string& name, float t1 = 0.0f, float t2 = 0.0f) {
  Keyword k;
  k.name = name;
  k.threshold1 = t1;
  k.threshold2 = t2;
  return k;
}

// A graph over an empty WFST holding `keywords`.
KwsrGraph Graph(std::vector<Keyword> keywords) {
  // Ids follow the position in the vector. The parameter is taken by value, so the numbering never
  // reaches the caller's keywords.
  for (size_t i = 0; i < keywords.size(); ++i) keywords[i].id = static_cast<int>(i);
  return KwsrGraph(nullptr, 0, 0, 1, {}, {}, keywords);
}

// One JSON element updates each stored keyword whose name is equal once white space is removed
// from both sides, so a single entry can change several keywords.
TEST(ResetKeywordListParamsTest, NamesAreComparedWithoutWhiteSpace) {
  std::vector<Keyword> k = {Named("nihao"), Named("ni hao"), Named("ni"), Named("ni\thao ")};
  ConvLogCollector log;
  EXPECT_EQ(KeywordList::ResetKeywordListParams(
                R"({"word_list":[{"name":"ni hao","threshold1":-0.3}]})", &k),
            0);
  EXPECT_FLOAT_EQ(k[0].threshold1, -0.3f);
  EXPECT_FLOAT_EQ(k[1].threshold1, -0.3f);
  // "ni" is a prefix of the stripped name but not equal to it, so it keeps its threshold.
  EXPECT_EQ(k[2].threshold1, 0.0f);
  EXPECT_FLOAT_EQ(k[3].threshold1, -0.3f);
  EXPECT_EQ(k[1].name, "ni hao");  // names never change
  EXPECT_EQ(k[3].name, "ni\thao ");
  // The three matches log identical text: the name as written in the JSON, then the two stripped
  // names. The stored spelling does not appear, otherwise the messages would differ.
  EXPECT_EQ(log.Count('V', "set keywords name: ni hao compare nihao with nihao"), 3);
}

TEST(ResetKeywordListParamsTest, EveryKeyReplacesItsField) {
  std::vector<Keyword> k = {Named("a")};
  // A value that is not empty, so that a field left alone can be told from one that null has
  // cleared.
  k[0].pinyin = "old";
  EXPECT_EQ(KeywordList::ResetKeywordListParams(
                R"({"word_list":[{"name":"a","lm_boost":1,"am_boost":2,"threshold1":-0.5,
                "threshold1_beam":0.1,"amscore_thres":-3,"amscore_avg_thres":-4,
                "vec_threshold1_transmit":"-0.1|-0.2","threshold2":30,"threshold2_beam":5,
                "vec_threshold2_transmit":"40|50","transmit_level":1,"endtime_offset":0.25,
                "cc_name":"c","pinyin":null,"is_main":true,"subseg_threshold":-1,
                "subseg_threshold_beam":0.5,"min_dur":0.2,"min_dur_beam":0.05,"max_dur":4,
                "each_subseg_min_dur":"0.1","each_subseg_max_dur":"1|2","each_subseg_threshold":"-0.5",
                "type":"action","enable_dynamic_thresh":true,"activation":false,"self_define":true,
                "high_threshold":0.75}]})",
                &k),
            0);
  const Keyword& a = k[0];
  EXPECT_EQ(a.lm_boost, 1.0f);
  EXPECT_EQ(a.am_boost, 2.0f);
  EXPECT_EQ(a.threshold1, -0.5f);
  // 0.1 has no exact binary form, so this needs a tolerant comparison. Values such as -0.5 and
  // 0.25 are exact and can use EXPECT_EQ.
  EXPECT_FLOAT_EQ(a.threshold1_beam, 0.1f);
  EXPECT_EQ(a.amscore_thres, -3.0f);
  EXPECT_EQ(a.amscore_avg_thres, -4.0f);
  EXPECT_EQ(a.vec_threshold1_transmit.size(), 2u);
  EXPECT_EQ(a.threshold2, 30.0f);
  EXPECT_EQ(a.threshold2_beam, 5.0f);
  EXPECT_EQ(a.transmit_level, 1);
  // transmit_level is a zero-based index into both lists: level 1 picks -0.2 from "-0.1|-0.2" and
  // 50 from "40|50". The plain threshold1 and threshold2 keep their own values, -0.5 and 30.
  EXPECT_FLOAT_EQ(a.threshold1_transmit, -0.2f);
  EXPECT_EQ(a.threshold2_transmit, 50.0f);
  EXPECT_EQ(a.endtime_offset, 0.25f);
  EXPECT_EQ(a.cc_name, "c");
  EXPECT_EQ(a.pinyin, "old");  // null leaves the field
  EXPECT_TRUE(a.is_main);
  EXPECT_EQ(a.subseg_threshold, -1.0f);
  EXPECT_EQ(a.subseg_threshold_beam, 0.5f);
  EXPECT_FLOAT_EQ(a.min_dur, 0.2f);
  EXPECT_FLOAT_EQ(a.min_dur_beam, 0.05f);
  EXPECT_EQ(a.max_dur, 4.0f);
  EXPECT_EQ(a.each_subseg_min_dur.size(), 1u);
  EXPECT_EQ(a.each_subseg_max_dur, (std::vector<float>{1, 2}));
  EXPECT_EQ(a.each_subseg_threshold, std::vector<float>{-0.5f});
  EXPECT_EQ(a.type, "action");
  EXPECT_TRUE(a.enable_dynamic_thresh);
  EXPECT_FALSE(a.activation);
  EXPECT_TRUE(a.self_define);
  EXPECT_EQ(a.high_threshold, 0.75f);
}

TEST(ResetKeywordListParamsTest, TransmitLevelIsClampedToTheLists) {
  std::vector<Keyword> k = {Named("a")};
  EXPECT_EQ(KeywordList::ResetKeywordListParams(
                R"({"word_list":[{"name":"a","vec_threshold1_transmit":"-0.1|-0.2|-0.3",
                "vec_threshold2_transmit":"10|20|30","transmit_level":7}]})",
                &k),
            0);
  // Level 7 exceeds the last index of a list of three, so 2 is stored and the third entries, -0.3
  // and 30, become the transmit values.
  EXPECT_EQ(k[0].transmit_level, 2);
  EXPECT_FLOAT_EQ(k[0].threshold1_transmit, -0.3f);
  EXPECT_EQ(k[0].threshold2_transmit, 30.0f);
  // A new first list alone, longer than the stored second one: the level it reaches is beyond
  // the second list, so the transmit values stay.
  ConvLogCollector log;
  EXPECT_EQ(KeywordList::ResetKeywordListParams(
                R"({"word_list":[{"name":"a","vec_threshold1_transmit":"-0.1|-0.2|-0.3|-0.4",
                "transmit_level":3}]})",
                &k),
            0);
  // The level is clamped against the new list of four, so 3 is kept even though the stored second
  // list ends at index 2. The call still returns 0, and the transmit values remain those from
  // level 2.
  EXPECT_EQ(k[0].transmit_level, 3);
  EXPECT_FLOAT_EQ(k[0].threshold1_transmit, -0.3f);
  EXPECT_EQ(k[0].threshold2_transmit, 30.0f);
  EXPECT_EQ(log.Count("transmit thresholds unchanged"), 1);
}

// Elements are applied in order and the first bad one ends the update. Keywords changed before it
// keep their new values, so a failed call can leave the list partly updated.
TEST(ResetKeywordListParamsTest, Failures) {
  struct Case {
    const char* name;
    const char* text;
    // -0.5 where a valid element for "a" came before the failing one, otherwise the initial 0.
    float first;   // threshold1 of keyword "a" afterwards
    // Stays 0 in every case. Even where "b" has a valid threshold1 of -0.7 next to a bad field,
    // nothing of that element is applied.
    float second;  // threshold1 of keyword "b" afterwards
    const char* log;
  } cases[] = {
      {"not JSON", "{", 0, 0, "Failed parsing keyword/filler Json"},
      {"no list", R"({"word_list":5})", 0, 0, "Expecting a list in keyword/filler Json {\"word_list\":5}"},
      {"element without name stops", R"({"word_list":[{"name":"a","threshold1":-0.5},{"threshold1":-0.6},
          {"name":"b","threshold1":-0.7}]})", -0.5f, 0, "wrong keyword format"},
      {"wrong type leaves that keyword", R"({"word_list":[{"name":"a","threshold1":-0.5},
          {"name":"b","threshold1":-0.7,"is_main":"x"}]})", -0.5f, 0,
       R"(wrong value type in keyword/filler Json: is_main of keyword "b": )"},
      {"transmit lengths differ", R"({"word_list":[{"name":"b","threshold1":-0.7,
          "vec_threshold1_transmit":"1|2","vec_threshold2_transmit":"1"}]})", 0, 0, "differ in length"},
      {"element not an object", R"({"word_list":[3]})", 0, 0,
       "wrong value type in keyword/filler Json: a keyword: not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh keywords and a fresh collector for each case, so that neither values nor messages
    // carry over.
    std::vector<Keyword> k = {Named("a"), Named("b")};
    ConvLogCollector log;
    EXPECT_EQ(KeywordList::ResetKeywordListParams(c.text, &k), 2);
    EXPECT_EQ(k[0].threshold1, c.first);
    EXPECT_EQ(k[1].threshold1, c.second);
    EXPECT_EQ(log.Count(c.log), 1) << log.All();
  }
}

// The graph method follows the same name matching and passes on the same result codes, 0 and 2,
// while changing the keywords the graph holds.
TEST(ResetKeywordListParamsTest, GraphAppliesToItsKeywords) {
  KwsrGraph graph = Graph({Named("hi there")});
  EXPECT_EQ(graph.ResetKeywordListParams(R"({"word_list":[{"name":"hithere","threshold2":42}]})"), 0);
  EXPECT_EQ(graph.Keywords()[0].threshold2, 42.0f);
  EXPECT_EQ(graph.ResetKeywordListParams("nope"), 2);
}

// A keyword's threshold is kept when in range, replaced by the caller's default when unset, and
// replaced by a fixed fallback, -0.15 or 20, when out of range. The range is -1 to 0 for
// threshold1 and 0 to 100 for threshold2.
TEST(DefaultThresholdTest, CrossEntropyDefaults) {
  {
    KwsrGraph graph = Graph({Named("a")});
    EXPECT_EQ(graph.SetDefaultCeThreshold(0.5f, 150.0f), 0);
    // 0.5 clamps to 0, which counts as unset; 150 clamps to 100, which is within range.
    EXPECT_FLOAT_EQ(graph.Keywords()[0].threshold1, -0.15f);
    EXPECT_EQ(graph.Keywords()[0].threshold2, 100.0f);
  }
  // Each keyword stands for one case: in range, above the range, unset, almost zero, and below the
  // range.
  KwsrGraph graph = Graph({Named("set", -0.2f, 50.0f), Named("out", 0.3f, 120.0f),
                           Named("unset"), Named("tiny", 1e-8f, -1e-8f), Named("low", -1.5f, -3.0f)});
  EXPECT_EQ(graph.SetDefaultCeThreshold(-0.4f, 30.0f), 0);
  const std::vector<Keyword>& k = graph.Keywords();
  EXPECT_FLOAT_EQ(k[0].threshold1, -0.2f);
  EXPECT_EQ(k[0].threshold2, 50.0f);
  EXPECT_FLOAT_EQ(k[1].threshold1, -0.15f);
  EXPECT_EQ(k[1].threshold2, 20.0f);
  EXPECT_FLOAT_EQ(k[2].threshold1, -0.4f);
  EXPECT_EQ(k[2].threshold2, 30.0f);
  // 1e-8 lies just above the range and -1e-8 just below it, yet both count as unset. They get the
  // defaults -0.4 and 30, not the fallbacks, so the test for zero has a tolerance and takes
  // precedence over the range check.
  EXPECT_FLOAT_EQ(k[3].threshold1, -0.4f);
  EXPECT_EQ(k[3].threshold2, 30.0f);
  EXPECT_FLOAT_EQ(k[4].threshold1, -0.15f);
  EXPECT_EQ(k[4].threshold2, 20.0f);
}

// The same rule with both ranges running from 0 to 1 and with other fallbacks: 0.01 for threshold1
// and 1 for threshold2.
TEST(DefaultThresholdTest, CtcDefaults) {
  KwsrGraph graph = Graph({Named("unset"), Named("set", 0.3f, 0.6f), Named("out", 1.5f, -0.5f)});
  EXPECT_EQ(graph.SetDefaultCtcThreshold(2.0f, 0.0f), 0);
  const std::vector<Keyword>& k = graph.Keywords();
  EXPECT_EQ(k[0].threshold1, 1.0f);  // 2 clamps to 1
  EXPECT_EQ(k[0].threshold2, 1.0f);  // default 0 is unset
  EXPECT_FLOAT_EQ(k[1].threshold1, 0.3f);
  EXPECT_FLOAT_EQ(k[1].threshold2, 0.6f);
  // 1.5 is out of range, so the keyword gets the fallback 0.01 and not the clamped default 1.
  EXPECT_FLOAT_EQ(k[2].threshold1, 0.01f);
  EXPECT_EQ(k[2].threshold2, 1.0f);
}

TEST(DefaultThresholdTest, EndtimeOffsetDefaultsOnlyWhereAKeywordHasNone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Offsets outside the accepted range are ignored, not clamped: 1.5 leaves the keyword at 0. NaN
  // needs its own case because ordered comparisons with it are false.
  for (float bad : {-0.1f, 1.5f, nan}) {
    KwsrGraph graph = Graph({Named("unset")});
    graph.SetDefaultEndtimeOffset(bad);
    EXPECT_EQ(graph.Keywords()[0].endtime_offset, 0.0f) << bad;
  }
  Keyword own = Named("own");
  own.endtime_offset = 0.05f;
  KwsrGraph graph = Graph({Named("unset"), own});
  EXPECT_EQ(graph.SetDefaultEndtimeOffset(0.12f), 0);
  EXPECT_FLOAT_EQ(graph.Keywords()[0].endtime_offset, 0.12f);
  EXPECT_FLOAT_EQ(graph.Keywords()[1].endtime_offset, 0.05f);
}

// NaN compares false with both bounds, so a check written as "below the minimum or above the
// maximum" would let it through. Here it must end in the fallbacks.
TEST(DefaultThresholdTest, NanThresholdsCountAsOutOfRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  KwsrGraph graph = Graph({Named("n", nan, nan)});
  graph.SetDefaultCeThreshold(nan, nan);
  EXPECT_FLOAT_EQ(graph.Keywords()[0].threshold1, -0.15f);
  EXPECT_EQ(graph.Keywords()[0].threshold2, 20.0f);
}

TEST(AverageThresholdTest, Averages) {
  const std::vector<Keyword> base = {Named("a", -0.2f, 0.0f), Named("b", -0.4f, 100.0f),
                                     Named("c", 0.1f, 60.0f), Named("d", 0.0f, 30.0f)};
  // Only -0.2 and -0.4 count: (-0.2 - 0.4) / 2 = -0.3. The unset 0 and the positive 0.1 are
  // skipped.
  EXPECT_FLOAT_EQ(KeywordList::DcdPathThresholdByAveraging(base), -0.3f);
  // Both ends of the range are skipped here, 0 and 100, which leaves (60 + 30) / 2 = 45.
  EXPECT_FLOAT_EQ(KeywordList::CCThresholdByAveraging(base), 45.0f);
  // With no usable value there is no average, and NaN reports that. Callers must test for it with
  // isnan, since NaN is not equal even to itself.
  EXPECT_TRUE(std::isnan(KeywordList::DcdPathThresholdByAveraging({})));
  EXPECT_TRUE(std::isnan(KeywordList::CCThresholdByAveraging({})));
  EXPECT_TRUE(std::isnan(KeywordList::DcdPathThresholdByAveraging({Named("z", 0.5f)})));
  EXPECT_TRUE(std::isnan(KeywordList::CCThresholdByAveraging({Named("z", 0, 100.0f)})));

  KwsrGraph graph = Graph({Named("unset"), Named("set", -0.9f, 80.0f)});
  EXPECT_EQ(graph.SetCeAndCCThreshByAvg(base, 0.1f, 10.0f), 0);
  // The average plus the offset: -0.3 + 0.1 = -0.2, and below 45 + 10 = 55. The second keyword has
  // thresholds of its own and keeps them.
  EXPECT_FLOAT_EQ(graph.Keywords()[0].threshold1, -0.2f);
  EXPECT_FLOAT_EQ(graph.Keywords()[0].threshold2, 55.0f);
  EXPECT_FLOAT_EQ(graph.Keywords()[1].threshold1, -0.9f);
  EXPECT_EQ(graph.Keywords()[1].threshold2, 80.0f);
}

TEST(AverageThresholdTest, MissingAveragesGiveTheUpperBounds) {
  KwsrGraph graph = Graph({Named("unset")});
  // Neither keyword offers a usable threshold, so both averages are NaN. The results are then 0
  // and 100, and the negative offsets have no effect.
  graph.SetCeAndCCThreshByAvg({Named("x", 0.5f, 0.0f), Named("y", 0.0f, 100.0f)}, -0.5f, -5.0f);
  EXPECT_EQ(graph.Keywords()[0].threshold1, 0.0f);
  EXPECT_EQ(graph.Keywords()[0].threshold2, 100.0f);
  KwsrGraph clamped = Graph({Named("unset")});
  // The sums leave the range and are clamped: -0.9 - 0.5 = -1.4 becomes -1, and 95 + 10 = 105
  // becomes 100.
  clamped.SetCeAndCCThreshByAvg({Named("x", -0.9f, 95.0f)}, -0.5f, 10.0f);
  EXPECT_EQ(clamped.Keywords()[0].threshold1, -1.0f);
  EXPECT_EQ(clamped.Keywords()[0].threshold2, 100.0f);
}

// The input holds all six characters that isspace accepts in the C locale, including ones at both
// ends.
TEST(NoWhiteSpaceStrTest, RemovesEveryWhiteSpaceCharacter) {
  EXPECT_EQ(quor::NoWhiteSpaceStr(" a\tb\nc\rd\fe\vf "), "abcdef");
  EXPECT_EQ(quor::NoWhiteSpaceStr(""), "");
}

}  // namespace
