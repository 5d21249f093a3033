// A scorer over a table of posteriors, one row of `classes` values per frame, for the CTC
// decoders' fuzz targets. A frame outside the table cannot be scored (null row, score 0).
// No member is marked override, like the decoder tests' scorer.
#ifndef TESTS_FUZZ_POSTERIOR_TABLE_SCORER_H_
#define TESTS_FUZZ_POSTERIOR_TABLE_SCORER_H_

#include <cstddef>
#include <utility>
#include <vector>

#include "common/engine_core/am/acoustic_model_scorer.h"

namespace {

class PosteriorTableScorer : public quor::AcousticModelScorer {
 public:
  // Rows past the last whole one are dropped.
  PosteriorTableScorer(int classes, std::vector<float> table)
      : classes_(classes), table_(std::move(table)) {
    table_.resize(table_.size() / static_cast<size_t>(classes_) * static_cast<size_t>(classes_));
  }
  int Frames() const { return static_cast<int>(table_.size() / static_cast<size_t>(classes_)); }
  int NumPdfs() const { return classes_; }
  void PushFeatures(int, const quor::ynnFloatRuntimeMatrix&) {}
  float GetFrameScore(int frame, int pdf) {
    const float* row = GetFrameScores(frame);
    return row != nullptr && pdf >= 0 && pdf < classes_ ? row[pdf] : 0.0f;
  }
  const float* GetFrameScores(int frame) {
    return frame >= 0 && frame < Frames()
               ? table_.data() + static_cast<size_t>(frame) * static_cast<size_t>(classes_)
               : nullptr;
  }
  bool LoadSentenceCmvn(const char*, int) { return false; }
  bool UnLoadSentenceCmvn() { return true; }
  int BeginUtterance() { return 0; }
  int EndUtterance() { return 0; }
  void ClearBuff() {}

 private:
  int classes_;
  std::vector<float> table_;
};

}  // namespace

#endif  // TESTS_FUZZ_POSTERIOR_TABLE_SCORER_H_
