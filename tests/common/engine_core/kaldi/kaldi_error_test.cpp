/*
 * Checks how diagnostics are collected, printed and raised. A message object gathers text through
 * << and acts when the temporary is destroyed at the end of the statement: a warning prints and
 * execution goes on, while an error prints and throws the same text as a runtime_error. An error
 * destroyed during unwinding only prints, and a failed assertion prints and ends the process.
 */
#include "common/engine_core/kaldi/kaldi_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/cerr_capture.h"

namespace {

using quor::kaldi::GetShortFileName;
using quor::kaldi::KaldiErrorMessage;
using quor::kaldi::KaldiWarnMessage;
using testing_support::CerrCapture;

TEST(KaldiShortFileName, KeepsOneDirectory) {
  struct Case {
    const char* path;
    const char* expected;
  };
  for (const Case& c : {Case{"/src/common/engine_core/kaldi/hmm-topology", "kaldi/hmm-topology"},
                        Case{"a/b/c", "b/c"}, Case{"kaldi/io-funcs", "kaldi/io-funcs"},
                        Case{"io-funcs", "io-funcs"}, Case{"", ""}}) {
    EXPECT_STREQ(GetShortFileName(c.path), c.expected) << c.path;
  }
  const char* path = "x/y/z";
  // No copy is made: the result points past "x/", so it is valid only as long as the path itself.
  EXPECT_EQ(GetShortFileName(path), path + 2);  // a pointer into the path
}

TEST(KaldiMessages, WarningPrintsPrefixAndTextAndGoesOn) {
  CerrCapture capture;
  KaldiWarnMessage("Check", "/x/common/engine_core/kaldi/hmm-topology", 123)
      << "Total probability for state " << 2 << " in topology entry is " << 0.5;
  EXPECT_EQ(capture.Text(),
            "WARNING (Check():kaldi/hmm-topology:123) Total probability for state 2 in topology "
            "entry is 0.5\n");
}

TEST(KaldiMessages, ErrorThrowsTheCollectedTextToTheCaller) {
  CerrCapture capture;
  std::string what;
  try {
    // The throw comes from the temporary's destructor at the semicolon, after the last << has
    // added its text.
    KaldiErrorMessage("Read", "kaldi/kaldi-vector", 7) << "bad " << 3 << " things";
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "ERROR (Read():kaldi/kaldi-vector:7) bad 3 things");
  EXPECT_EQ(capture.Text(), what + "\n");
}

// Makes a << chain fail halfway, while the message object to its left already exists and holds
// text.
struct ThrowsWhenStreamed {};
std::ostream& operator<<(std::ostream& os, const ThrowsWhenStreamed&) {
  throw std::logic_error("streaming failed");
  return os;
}

TEST(KaldiMessages, ErrorDestroyedByAnotherExceptionPrintsWithoutThrowing) {
  CerrCapture capture;
  // Without the guard the message would throw from its destructor while the logic_error
  // unwinds, which ends the process.
  try {
    KaldiErrorMessage("Read", "kaldi/x", 1) << "partial " << ThrowsWhenStreamed{};
    ADD_FAILURE() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "streaming failed");
  }
  // The text streamed before the failure is still printed, up to the blank after "partial".
  EXPECT_EQ(capture.Text(), "ERROR (Read():kaldi/x:1) partial \n");
}

TEST(KaldiMessagesDeathTest, AssertReportsAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(quor::kaldi::KaldiAssertFailure_("Lookup", "/a/kaldi/event-map", 42, "x < y"),
               "^KALDI_ASSERT: at Lookup:kaldi/event-map:42, failed: x < y\n");
  int v = 1;
  // The macro reports the condition as written; the enclosing function name comes from the test
  // framework, so the pattern leaves it open.
  EXPECT_DEATH(QUOR_KALDI_ASSERT(v == 2, "kaldi/test"),
               "KALDI_ASSERT: at [A-Za-z_]+:kaldi/test:[0-9]+, failed: v == 2");
}

}  // namespace
