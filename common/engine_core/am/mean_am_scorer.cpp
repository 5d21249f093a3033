/*
 * Averages the scores of two scorers pdf by pdf, with the first in the lead: when it has no score
 * there is no result, and the second only adjusts what the first could give. The scores of a whole
 * frame are built in a buffer owned here, which the next such request overwrites.
 */
#include "common/engine_core/am/mean_am_scorer.h"

#include <algorithm>
#include <cstddef>

#include "common/engine_core/am/ynn_net.h"

namespace quor {

namespace {

bool Scored(float score) { return score != ynnAmEvaluator::kInvalidScore; }

}  // namespace

MeanAcousticModelScorer::MeanAcousticModelScorer(AcousticModelScorer* a, AcousticModelScorer* b)
    : a_(a), b_(b) {}

void MeanAcousticModelScorer::PushFeatures(int start_frame, const ynnFloatRuntimeMatrix& feats) {
  a_->PushFeatures(start_frame, feats);
}

float MeanAcousticModelScorer::GetFrameScore(int frame, int pdf) {
  const float a = a_->GetFrameScore(frame, pdf);
  // With different pdf counts one index would name different classes in the two scorers, so b is
  // not asked.
  if (!Scored(a) || b_->NumPdfs() != a_->NumPdfs()) return a;
  const float b = b_->GetFrameScore(frame, pdf);
  return Scored(b) ? 0.5f * (a + b) : a;
}

const float* MeanAcousticModelScorer::GetFrameScores(int frame) {
  const float* a = a_->GetFrameScores(frame);
  if (a == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(std::max(0, a_->NumPdfs()));
  // Copied so that the averaging can run in place without writing into a's own scores. Values of
  // -1.0 and -3.0 give -2.0.
  mean_.assign(a, a + n);
  const float* b = b_->NumPdfs() == a_->NumPdfs() ? b_->GetFrameScores(frame) : nullptr;
  if (b != nullptr) {
    for (size_t i = 0; i < n; ++i) mean_[i] = 0.5f * (mean_[i] + b[i]);
  }
  return mean_.data();
}

bool MeanAcousticModelScorer::LoadSentenceCmvn(const char* data, int bytes) {
  // Both results are stored before they are combined; a direct && would skip b whenever a refused.
  const bool a = a_->LoadSentenceCmvn(data, bytes);
  const bool b = b_->LoadSentenceCmvn(data, bytes);
  return a && b;
}

bool MeanAcousticModelScorer::UnLoadSentenceCmvn() {
  const bool a = a_->UnLoadSentenceCmvn();
  const bool b = b_->UnLoadSentenceCmvn();
  return a && b;
}

int MeanAcousticModelScorer::BeginUtterance() {
  b_->BeginUtterance();
  return a_->BeginUtterance();
}

int MeanAcousticModelScorer::EndUtterance() {
  b_->EndUtterance();
  return a_->EndUtterance();
}

void MeanAcousticModelScorer::ClearBuff() {
  b_->ClearBuff();
  a_->ClearBuff();
}

}  // namespace quor
