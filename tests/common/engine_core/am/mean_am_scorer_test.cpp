// The mean of two scorers: the pdf scores of a frame averaged, one that the second scorer
// cannot score taken from the first alone, and utterance calls passed to both.
#include "common/engine_core/am/mean_am_scorer.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace {

using quor::MeanAcousticModelScorer;
using quor::ynnAmEvaluator;

// Scores frame f, pdf p as base + 10 f + p for the frames of its window [first, last].
class FakeScorer : public quor::AcousticModelScorer {
 public:
  FakeScorer(float base, int pdfs, int first, int last)
      : base_(base), pdfs_(pdfs), first_(first), last_(last) {}
  int NumPdfs() const override { return pdfs_; }
  void PushFeatures(int start_frame, const quor::ynnFloatRuntimeMatrix& feats) override {
    first_ = start_frame;
    last_ = start_frame + static_cast<int>(feats.NumCols()) - 1;
    ++pushes;
  }
  float GetFrameScore(int frame, int pdf) override {
    return In(frame) ? base_ + 10.0f * frame + pdf : ynnAmEvaluator::kInvalidScore;
  }
  const float* GetFrameScores(int frame) override {
    if (!In(frame)) return nullptr;
    out_.clear();
    for (int p = 0; p < pdfs_; ++p) out_.push_back(GetFrameScore(frame, p));
    return out_.data();
  }
  bool LoadSentenceCmvn(const char*, int) override { return ++cmvn > 0 && cmvn_ok; }
  bool UnLoadSentenceCmvn() override { return ++cmvn > 0; }
  int BeginUtterance() override { return ++begins, 0; }
  int EndUtterance() override { return ++ends, 0; }
  void ClearBuff() override { ++clears; }

  int pushes = 0, begins = 0, ends = 0, clears = 0, cmvn = 0;
  bool cmvn_ok = true;

 private:
  bool In(int frame) const { return frame >= first_ && frame <= last_; }
  float base_;
  int pdfs_, first_, last_;
  std::vector<float> out_;
};

TEST(MeanAcousticModelScorerTest, AveragesWhereBothScoreAndFallsBackToTheFirst) {
  FakeScorer a(0.0f, 3, 0, 9), b(1.0f, 3, 0, 4);
  MeanAcousticModelScorer mean(&a, &b);
  EXPECT_EQ(mean.NumPdfs(), 3);
  const float* s = mean.GetFrameScores(2);
  ASSERT_NE(s, nullptr);
  for (int p = 0; p < 3; ++p) EXPECT_FLOAT_EQ(s[p], 20.5f + p);
  EXPECT_FLOAT_EQ(mean.GetFrameScore(2, 1), 21.5f);
  // Beyond the second scorer's window: the first alone.
  s = mean.GetFrameScores(7);
  ASSERT_NE(s, nullptr);
  EXPECT_FLOAT_EQ(s[2], 72.0f);
  EXPECT_FLOAT_EQ(mean.GetFrameScore(7, 2), 72.0f);
  // Beyond the first's: nothing.
  EXPECT_EQ(mean.GetFrameScores(12), nullptr);
  EXPECT_EQ(mean.GetFrameScore(12, 0), ynnAmEvaluator::kInvalidScore);
  // A second scorer of other pdfs is never mixed in.
  FakeScorer wide(1.0f, 4, 0, 9);
  MeanAcousticModelScorer odd(&a, &wide);
  EXPECT_FLOAT_EQ(odd.GetFrameScores(2)[1], 21.0f);
  EXPECT_FLOAT_EQ(odd.GetFrameScore(2, 1), 21.0f);
}

TEST(MeanAcousticModelScorerTest, PushesGoToTheFirstAndUtteranceCallsToBoth) {
  FakeScorer a(0.0f, 2, 0, 0), b(0.0f, 2, 0, 0);
  MeanAcousticModelScorer mean(&a, &b);
  quor::ynnFloatRuntimeMatrix feats;
  feats.Resize(4, 8);
  mean.PushFeatures(16, feats);
  EXPECT_EQ(a.pushes, 1);
  EXPECT_EQ(b.pushes, 0);
  EXPECT_EQ(mean.BeginUtterance(), 0);
  EXPECT_EQ(mean.EndUtterance(), 0);
  mean.ClearBuff();
  for (const FakeScorer* f : {&a, &b}) {
    EXPECT_EQ(f->begins, 1);
    EXPECT_EQ(f->ends, 1);
    EXPECT_EQ(f->clears, 1);
  }
  EXPECT_TRUE(mean.LoadSentenceCmvn("x", 1));
  b.cmvn_ok = false;
  EXPECT_FALSE(mean.LoadSentenceCmvn("x", 1));
  EXPECT_EQ(a.cmvn, 2);
  EXPECT_EQ(b.cmvn, 2);
  EXPECT_TRUE(mean.UnLoadSentenceCmvn());
}

}  // namespace
