/*
 * Checks how confidence classifier models are read from script text, files and a pack, and what
 * confidence they give a detection. A model set is filled first, a model is taken from it by name
 * or as the word-independent one, and a classifier built on that model writes cc_confidence into
 * the detection. Read results are compared as plain codes, 0 for success, and captured log text
 * confirms which failure was met.
 */
#include "common/engine_core/kwsr/confidence_classifier.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/engine_core/kwsr/kwsr_detection.h"
#include "support/runtime_log_capture.h"

namespace {

using quor::ConfidenceClassifier;
using quor::ConfidenceClassifierModel;
using quor::ConfidenceClassifierModelSet;
using quor::KwsrDetection;

const std::string kDir = CC_MODEL_DIR;

// The detection whose word-independent vector make_cc_models.py scores with numpy.
KwsrDetection RandDetection() {
  KwsrDetection d;
  d.pduration = 0.5f;
  d.pam = -1.25f;
  d.pam_maxam = -0.75f;
  d.pam_sil = 0.25f;
  d.pam_gbg = 1.5f;
  d.psil_gbg = -0.5f;
  d.segments.resize(1);
  d.segments[0].am_maxam = -0.75f;
  d.segments[0].duration = 0.3f;
  return d;
}

// The script comes from text, while model paths such as cc/bias55 are resolved against kDir. The
// two empty arguments ask for float weights and no pack.
int ReadText(ConfidenceClassifierModelSet& set, const std::string& text) {
  std::istringstream is(text);
  return set.ReadFromScpStream(is, kDir, "", "");
}

TEST(ConfidenceClassifierTest, ParsesTheTypeExactly) {
  EXPECT_EQ(ConfidenceClassifierModel::ParseCCType("WD-CC"), 1);
  EXPECT_EQ(ConfidenceClassifierModel::ParseCCType("WI-CC"), 2);
  EXPECT_EQ(ConfidenceClassifierModel::ParseCCType("wd-cc"), 0);
  EXPECT_EQ(ConfidenceClassifierModel::ParseCCType("WD-CC "), 0);
  EXPECT_EQ(ConfidenceClassifierModel::ParseCCType(""), 0);
}

// Blank lines are skipped, and tabs or repeated spaces separate the three fields. A bad line fails
// the whole read: in the fifth row the valid first line is not kept either, so the size is 0. A
// repeated name is no error but leaves one model.
TEST(ConfidenceClassifierTest, ScriptLinesTable) {
  struct Case {
    const char* text;
    int result;
    size_t models;
  } cases[] = {
      {"", 0, 0},
      {"\n   \n\t\n", 0, 0},
      {"a WI-CC cc/bias55\n\n  b\tWD-CC\tcc/hey  \n", 0, 2},
      {"hey\n", 2, 0},
      {"a WI-CC cc/bias55\nb wd-cc cc/hey\n", 2, 0},
      {"a WI-CC cc/bias55 extra\n", 2, 0},
      {"a WI-CC\n", 2, 0},
      {"a WI-CC cc/none\n", 2, 0},
      {"a WI-CC cc/bias55\na WI-CC cc/bias35\n", 0, 1},
  };
  for (const Case& c : cases) {
    ConfidenceClassifierModelSet set;
    EXPECT_EQ(ReadText(set, c.text), c.result) << c.text;
    EXPECT_EQ(set.Size(), c.models) << c.text;
  }
}

TEST(ConfidenceClassifierTest, NameOnlyLineNamesItsNumberAndText) {
  testing_support::RuntimeLogCapture log;
  ConfidenceClassifierModelSet set;
  EXPECT_EQ(ReadText(set, "  hey  \nb WD-CC cc/hey\n"), 2);
  // The number counts from 1, and the quoted text has lost its outer blanks.
  EXPECT_TRUE(log.Contains("Invalid 1'th line in script file:\"hey\""));
}

TEST(ConfidenceClassifierTest, LaterLineOfOneNameWinsAndWIModelIsFound) {
  ConfidenceClassifierModelSet set;
  ASSERT_EQ(ReadText(set, "z WI-CC cc/bias55\nm WI-CC cc/bias55\nm WI-CC cc/bias35\n"), 0);
  ASSERT_NE(set.GetWIModel(), nullptr);
  // z stands first in the script, yet m is returned, so script order does not decide. The 35
  // percent below shows that the second m line replaced the first, which would have given 55.
  EXPECT_EQ(set.GetWIModel()->name, "m");
  KwsrDetection d = RandDetection();
  ConfidenceClassifier cc(*set.GetWIModel());
  cc.ComputeConfidence(d);
  EXPECT_NEAR(d.cc_confidence, 35.0f, 1e-3f);

  ConfidenceClassifierModelSet wd_only;
  ASSERT_EQ(ReadText(wd_only, "hey WD-CC cc/hey\n"), 0);
  EXPECT_EQ(wd_only.GetWIModel(), nullptr);
}

TEST(ConfidenceClassifierTest, ConfidenceIsOutputOneInPercent) {
  struct Case {
    const char* model;
    float percent;
  } cases[] = {{"cc/bias55", 55.0f}, {"cc/bias45", 45.0f}, {"cc/bias35", 35.0f}};
  for (const Case& c : cases) {
    ConfidenceClassifierModelSet set;
    ASSERT_EQ(ReadText(set, std::string("w WI-CC ") + c.model + "\n"), 0);
    // The same detection goes through each net, so the three results differ by model alone.
    KwsrDetection d = RandDetection();
    ConfidenceClassifier cc(*set.Find("w"));
    cc.ComputeConfidence(d);
    EXPECT_NEAR(d.cc_confidence, c.percent, 1e-3f) << c.model;
  }
  // Word-dependent: a log-posterior of -0.105 is about 90 percent.
  ConfidenceClassifierModelSet set;
  ASSERT_EQ(ReadText(set, "hey WD-CC cc/hey\n"), 0);
  KwsrDetection d = RandDetection();
  ConfidenceClassifier cc(*set.Find("hey"));
  cc.ComputeConfidence(d);
  // exp(-0.105) is 0.9003, hence 90.03 after scaling to percent.
  EXPECT_NEAR(d.cc_confidence, 90.03f, 0.01f);
}

TEST(ConfidenceClassifierTest, MatchesNumpyFromFilesAndFromThePack) {
  std::ifstream expected(kDir + "/expected.txt");
  std::string name;
  double want = 0.0;
  ASSERT_TRUE(expected >> name >> want);
  for (const char* quant : {"", "16bit"}) {
    ConfidenceClassifierModelSet from_files;
    ASSERT_EQ(from_files.ReadFromScp(kDir + "/cc/cc.scp", kDir, quant, ""), 0);
    ConfidenceClassifierModelSet from_pack;
    // In the pack the script is named cc/cc.scp with an empty root, while the file read above
    // needs kDir in front.
    ASSERT_EQ(from_pack.ReadFromScp("cc/cc.scp", "", quant, kDir + "/cc.pack"), 0);
    for (ConfidenceClassifierModelSet* set : {&from_files, &from_pack}) {
      ASSERT_EQ(set->Size(), 2u);
      ASSERT_NE(set->GetWIModel(), nullptr);
      KwsrDetection d = RandDetection();
      ConfidenceClassifier cc(*set->GetWIModel());
      cc.ComputeConfidence(d);
      // Float weights to 1e-3 percent; 16-bit weights and inputs to half a percent.
      EXPECT_NEAR(d.cc_confidence, want, quant[0] == '\0' ? 1e-3 : 0.5) << quant;
    }
  }
}

TEST(ConfidenceClassifierTest, ScriptAndPackFailures) {
  testing_support::RuntimeLogCapture log;
  ConfidenceClassifierModelSet set;
  // Code 4 means the script file could not be opened; the pack and stream failures below give 8,
  // and only the log text tells those apart.
  EXPECT_EQ(set.ReadFromScp(kDir + "/cc/none.scp", kDir, "", ""), 4);
  EXPECT_TRUE(log.Contains("open cc model set scp file " + kDir + "/cc/none.scpfailed"));
  EXPECT_EQ(set.ReadFromScp("cc/none.scp", "", "", kDir + "/cc.pack"), 8);
  EXPECT_TRUE(log.Contains("get scp file stream from pack file failed"));
  // The pack holds the scp but not the bias nets.
  std::istringstream missing("a WI-CC cc/bias55\n");
  EXPECT_EQ(set.ReadFromScpStream(missing, "", "", kDir + "/cc.pack"), 8);
  EXPECT_TRUE(log.Contains("get config stream from pack file failed"));
  std::istringstream broken;
  // A stream already in the failed state has to be reported, or it would look like an empty
  // script, which reads as success with no models.
  broken.setstate(std::ios::failbit);
  EXPECT_EQ(set.ReadFromScpStream(broken, kDir, "", ""), 8);
  EXPECT_TRUE(log.Contains("Input scp stream is broken"));
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ConfidenceClassifierTest, AnInputSizeThatDoesNotFitCountsAsNoModel) {
  testing_support::RuntimeLogCapture log;
  ConfidenceClassifierModelSet set;
  // The word-dependent net takes one sub-segment; a word-independent use of a 13-input net
  // and a two-segment detection do not fit.
  ASSERT_EQ(ReadText(set, "hey WD-CC cc/hey\nwi13 WI-CC cc/hey\n"), 0);
  KwsrDetection two = RandDetection();
  two.segments.resize(2);
  ConfidenceClassifier wd(*set.Find("hey"));
  wd.ComputeConfidence(two);
  // 100 is the confidence given when no model can be used, so a misfit does not lower the score.
  EXPECT_EQ(two.cc_confidence, 100.0f);
  KwsrDetection one = RandDetection();
  ConfidenceClassifier wi(*set.Find("wi13"));
  wi.ComputeConfidence(one);
  EXPECT_EQ(one.cc_confidence, 100.0f);
  wi.ComputeConfidence(one);
  // Three misfits but two messages: wd logs once and wi once, its second call staying silent. A
  // message per call would count 3.
  EXPECT_EQ(log.Count("treated as no model"), 2);
  // The fitting detection still scores.
  wd.ComputeConfidence(one);
  EXPECT_NEAR(one.cc_confidence, 90.03f, 0.01f);
}

}  // namespace
