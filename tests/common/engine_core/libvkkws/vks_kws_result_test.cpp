// Detections into interface records: texts, keyword types, credibility, times.
#include <gtest/gtest.h>

#include <string>

#include "common/engine_core/libvkkws/vks_kws_result.h"

namespace {

// Each row changes one or two inputs and the rest stay fixed. Type names match exactly, so
// "Wakeup" with a capital gives -1, as does an empty type. Credibility 0, 1 and 2 pass through,
// while the 5 and -3 rows become -1. The tag depends on is_main alone.
TEST(VksKwsResultTest, ConvertResultTable) {
  struct Case {
    const char* name;
    std::string keyword;
    std::string type;
    int credibility;
    bool is_main;
    std::string want_keyword;
    int want_type;
    int want_credibility;
    const char* want_tag;
  } cases[] = {
      {"two English words", "hello world", "wakeup", 0, true, "helloworld", 0, 0,
       "main_keyword"},
      {"tab and newline", "A\tB\nC\r\v\fD", "action", 1, false, "ABCD", 1, 1, "other_keyword"},
      {"CJK kept byte for byte", "\xe4\xbd\xa0\xe5\xa5\xbd \xe5\xb0\x8f", "prefix", 2, false,
       "\xe4\xbd\xa0\xe5\xa5\xbd\xe5\xb0\x8f", 2, 2, "other_keyword"},
      {"dynamic", "A B", "dynamic", 0, true, "AB", 3, 0, "main_keyword"},
      {"oneshot", "A", "wakeup_oneshot", 0, true, "A", 4, 0, "main_keyword"},
      {"unknown type", "A", "Wakeup", 0, true, "A", -1, 0, "main_keyword"},
      {"empty type", "A", "", 0, true, "A", -1, 0, "main_keyword"},
      {"credibility 5", "A", "wakeup", 5, true, "A", 0, -1, "main_keyword"},
      {"credibility -3", "A", "wakeup", -3, true, "A", 0, -1, "main_keyword"},
      {"only blanks", " \t ", "wakeup", 0, false, "", 0, 0, "other_keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quor::KwsrDetection d;
    d.keyword = c.keyword;
    d.type = c.type;
    d.credibility = c.credibility;
    d.is_main = c.is_main;
    d.pinyin = "a b";
    // The numbers differ from one another so that a field copied into the wrong place would be
    // noticed.
    d.pam_maxam = -0.25f;
    d.cc_confidence = 55.0f;
    d.threshold1 = -0.5f;
    d.threshold2 = 20.0f;
    d.threshold1_transmit = -0.75f;
    d.threshold2_transmit = 10.0f;
    d.transmit_level = 2;
    d.start_time = 0.12f;
    d.end_time = 0.63f;
    d.oneshot_boundary_time = -1.0f;
    d.dynamic_lowered = true;
    VksKwsResult r;
    // The record starts out uninitialized, so it is preset before it is filled; `reserved` is
    // expected to be 0 afterwards.
    VekSpeech::PresetResult(&r);
    // A shift of 0 leaves the times as they are; the next test covers the shifted case.
    VekSpeech::ConvertResult(d, 0.0f, &r);
    EXPECT_EQ(c.want_keyword, std::string(r.keyword));
    EXPECT_EQ(c.want_type, r.keyword_type);
    EXPECT_EQ(c.want_credibility, r.credibility);
    EXPECT_STREQ(c.want_tag, r.tag);
    EXPECT_STREQ("a b", r.pinyin);  // pinyin is copied as it is
    EXPECT_FLOAT_EQ(-0.25f, r.pam_maxam);
    EXPECT_FLOAT_EQ(55.0f, r.cc_confidence);
    EXPECT_FLOAT_EQ(-0.5f, r.threshold1);
    EXPECT_FLOAT_EQ(20.0f, r.threshold2);
    EXPECT_FLOAT_EQ(-0.75f, r.threshold1_transmit);
    EXPECT_FLOAT_EQ(10.0f, r.threshold2_transmit);
    EXPECT_EQ(2, r.transmit_level);
    EXPECT_FLOAT_EQ(0.12f, r.start_time);
    EXPECT_FLOAT_EQ(0.63f, r.end_time);
    EXPECT_FLOAT_EQ(-1.0f, r.oneshot_boundary_time);
    EXPECT_EQ(1, r.dynamic_lowered);
    EXPECT_EQ(0, r.reserved);
    // Frees the three texts and sets their pointers to null, so no pointer to freed memory stays
    // in the record.
    VekSpeech::FreeKwsResultTexts(&r);
    EXPECT_EQ(nullptr, r.keyword);
    EXPECT_EQ(nullptr, r.tag);
    EXPECT_EQ(nullptr, r.pinyin);
  }
}

// First checks the values that a record holds before any conversion, then reuses the same record
// for a detection with shifted times.
TEST(VksKwsResultTest, PresetValuesAndShiftedTimes) {
  VksKwsResult r;
  VekSpeech::PresetResult(&r);
  EXPECT_FLOAT_EQ(-1.0f, r.pam_maxam);
  EXPECT_FLOAT_EQ(0.0f, r.cc_confidence);
  EXPECT_FLOAT_EQ(1.0f, r.threshold1_transmit);
  EXPECT_FLOAT_EQ(101.0f, r.threshold2_transmit);
  EXPECT_EQ(-1, r.keyword_type);
  EXPECT_EQ(-1, r.credibility);
  EXPECT_EQ(nullptr, r.keyword);
  EXPECT_EQ(nullptr, r.tag);
  // A replay that began at frame 120 of 10 ms frames moves every time by 1.2 s, the missing
  // oneshot boundary (-1) too.
  quor::KwsrDetection d;
  d.start_time = 0.3f;
  d.end_time = 0.8f;
  d.oneshot_boundary_time = -1.0f;
  VekSpeech::ConvertResult(d, 1.2f, &r);
  EXPECT_FLOAT_EQ(1.5f, r.start_time);
  EXPECT_FLOAT_EQ(2.0f, r.end_time);
  EXPECT_FLOAT_EQ(0.2f, r.oneshot_boundary_time);
  // The conversion gave the record its own texts, so they are freed even though this test does not
  // look at them.
  VekSpeech::FreeKwsResultTexts(&r);
}

// Blanks go wherever they stand, not just at the ends.
TEST(VksKwsResultTest, SimpleItnDropsOnlyAsciiSpace) {
  EXPECT_EQ("", VekSpeech::DoSimpleITN(""));
  EXPECT_EQ("ab", VekSpeech::DoSimpleITN(" a \t\n\v\f\rb "));
  // 0xA0 and 0x85 are blanks in some single-byte locales; here they are UTF-8 bytes.
  EXPECT_EQ("\xc2\xa0x\xc2\x85", VekSpeech::DoSimpleITN("\xc2\xa0 x\xc2\x85"));
}

// Only the word changes; times and score are copied as they are.
TEST(VksKwsResultTest, AlignmentWordLosesItsBlanks) {
  quor::KwsWordAlignment w;
  w.word = "A B";
  w.start = 0.1f;
  w.end = 0.4f;
  w.score = -2.5f;
  VksKwsAlignResult r{};
  VekSpeech::ConvertAlignment(w, &r);
  EXPECT_STREQ("AB", r.word);
  EXPECT_FLOAT_EQ(0.1f, r.start);
  EXPECT_FLOAT_EQ(0.4f, r.end);
  EXPECT_FLOAT_EQ(-2.5f, r.score);
  // The converted word is a separate array that the caller owns, so it has to be released with the
  // array form of delete.
  delete[] r.word;
}

}  // namespace
