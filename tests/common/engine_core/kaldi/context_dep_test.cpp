/*
 * Reads context-dependency objects from text or bytes and checks what is built on them: the pdf
 * that Compute finds for a phone window and pdf-class, the pdf count, and the form that Write
 * gives back. ReadCtx sends its input through the real Read, so the trees here are spelled as a
 * stream would hold them. Refused input is compared with the exact error text, and a Read that
 * fails must leave the object as it was.
 */
#include "common/engine_core/kaldi/context_dep.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/cerr_capture.h"
#include "support/kaldi_error_text.h"

namespace {

using quor::kaldi::ContextDependency;
using testing_support::CerrCapture;
using testing_support::KaldiErrorOf;

ContextDependency ReadCtx(const std::string& text, bool binary = false) {
  std::istringstream is(text);
  ContextDependency ctx;
  ctx.Read(is, binary);
  return ctx;
}

// Key -1 selects by pdf-class, and keys 0 and 2 are positions in the phone window. Window {2, 2,
// 1} with class 1 takes the second table entry, finds 1 outside [ 2 3 ] and ends at pdf 3.
const char kTriphone[] =
    "ContextDependency 3 1 ToPdf TE -1 2 ( SE 0 [ 1 ] { CE 0 CE 1 } SE 2 [ 2 3 ] { CE 2 CE 3 } "
    ") EndContextDependency ";

TEST(ContextDependency, ComputesPdfsOfWindows) {
  const ContextDependency ctx = ReadCtx(kTriphone);
  EXPECT_EQ(ctx.ContextWidth(), 3);
  EXPECT_EQ(ctx.CentralPosition(), 1);
  EXPECT_EQ(ctx.NumPdfs(), 4);
  int pdf = -5;
  EXPECT_TRUE(ctx.Compute({1, 2, 3}, 0, &pdf));
  EXPECT_EQ(pdf, 0);
  EXPECT_TRUE(ctx.Compute({2, 2, 3}, 0, &pdf));
  EXPECT_EQ(pdf, 1);
  EXPECT_TRUE(ctx.Compute({2, 2, 3}, 1, &pdf));
  EXPECT_EQ(pdf, 2);
  EXPECT_TRUE(ctx.Compute({2, 2, 1}, 1, &pdf));
  EXPECT_EQ(pdf, 3);
  // The table has entries for classes 0 and 1, so class 2 has no answer.
  EXPECT_FALSE(ctx.Compute({2, 2, 1}, 2, &pdf));
}

TEST(ContextDependency, SingleConstant) {
  const ContextDependency ctx = ReadCtx("ContextDependency 1 0 ToPdf CE 5 EndContextDependency ");
  int pdf = 0;
  EXPECT_TRUE(ctx.Compute({9}, 3, &pdf));
  EXPECT_EQ(pdf, 5);
  // The count is the largest pdf plus one, even though pdfs 0 to 4 do not occur in this tree.
  EXPECT_EQ(ctx.NumPdfs(), 6);
}

TEST(ContextDependency, ToLengthIsReadAndIgnored) {
  const ContextDependency ctx = ReadCtx(
      "ContextDependency 3 1 ToLength TE 1 2 ( NULL CE 3 ) ToPdf CE 2 EndContextDependency ");
  // Pdf 2 gives a count of 3; the ToLength tree does not take part in it, and Write leaves it out.
  EXPECT_EQ(ctx.NumPdfs(), 3);
  std::ostringstream os;
  ctx.Write(os, false);
  EXPECT_EQ(os.str(), "ContextDependency 3 1 ToPdf CE 2 EndContextDependency ");
}

TEST(ContextDependency, RoundTripsAndCopies) {
  const ContextDependency ctx = ReadCtx(kTriphone);
  for (bool binary : {true, false}) {
    std::ostringstream os;
    ctx.Write(os, binary);
    const ContextDependency again = ReadCtx(os.str(), binary);
    std::ostringstream os2;
    again.Write(os2, binary);
    // Comparing the two outputs avoids the need for an equality test on trees.
    EXPECT_EQ(os2.str(), os.str());
  }
  auto copy = ctx.Copy();
  int a = 0, b = 0;
  for (int l = 0; l < 4; ++l) {
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 2; ++c) {
        // The centre phone can stay fixed because the tree has no question on key 1. Left and
        // right values 0 to 3 reach both sides of each split.
        EXPECT_EQ(copy->Compute({l, 2, r}, c, &a), ctx.Compute({l, 2, r}, c, &b));
        EXPECT_EQ(a, b);
      }
    }
  }
}

TEST(ContextDependency, Rejections) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The central position must lie from 0 to width - 1, so a width of 0 has no legal one. ToLength
  // may come once and ToPdf must follow, which is why a second ToLength is an unexpected token.
  const std::string r = "ERROR (Read():kaldi/context-dep:N) ";
  const Case cases[] = {
      {"ContextDependency 3 3 ToPdf CE 1 EndContextDependency ",
       r + "ContextDependency::Read, central position 3 is outside a context of width 3."},
      {"ContextDependency 3 -1 ToPdf CE 1 EndContextDependency ",
       r + "ContextDependency::Read, central position -1 is outside a context of width 3."},
      {"ContextDependency 0 0 ToPdf CE 1 EndContextDependency ",
       r + "ContextDependency::Read, central position 0 is outside a context of width 0."},
      {"ContextDependency 3 1 ToPdf NULL EndContextDependency ",
       r + "ContextDependency::Read, the pdf tree is NULL."},
      {"ContextDependency 3 1 ToPdfs CE 1 EndContextDependency ",
       r + "Got unexpected token ToPdfs reading context-dependency object."},
      {"ContextDependency 3 1 ToLength CE 1 ToLength CE 1 EndContextDependency ",
       r + "Got unexpected token ToLength reading context-dependency object."},
      {"ContextDependency 3 1 ToPdf CE 1 End ",
       "ERROR (ExpectToken():kaldi/io-funcs:N) Expected token \"EndContextDependency\", got "
       "instead \"End\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KaldiErrorOf([&] { ReadCtx(c.text); }), c.error);
  }
}

TEST(ContextDependency, FailedReadKeepsTheOldTree) {
  ContextDependency ctx = ReadCtx(kTriphone);
  // The stream ends after a complete tree but before the closing token. Read must therefore
  // replace the members last of all, or the width would be 5 and the pdf count 10.
  std::istringstream bad("ContextDependency 5 2 ToPdf CE 9 ");
  CerrCapture capture;
  EXPECT_THROW(ctx.Read(bad, false), std::runtime_error);
  EXPECT_EQ(ctx.ContextWidth(), 3);
  EXPECT_EQ(ctx.NumPdfs(), 4);
}

TEST(ContextDependency, EmptyHasNoPdfs) {
  ContextDependency ctx;
  EXPECT_EQ(ctx.NumPdfs(), 0);
  EXPECT_EQ(ctx.ToPdfMap(), nullptr);
}

}  // namespace
