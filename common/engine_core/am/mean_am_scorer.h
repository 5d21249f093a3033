#ifndef COMMON_ENGINE_CORE_AM_MEAN_AM_SCORER_H_
#define COMMON_ENGINE_CORE_AM_MEAN_AM_SCORER_H_

#include <vector>

#include "common/engine_core/am/acoustic_model_scorer.h"

namespace quor {

// The mean of two scorers' outputs over the same frames: two views of one utterance (e.g.
// the same net on plain and on warped features) heard as one. Windows pushed here go to `a`;
// `b` is fed by its owner, frame numbers alike. A frame `b` cannot score scores as `a` alone,
// as does every frame when `b` has another number of pdfs. Neither scorer is owned; both must
// outlive this one. Utterance and normalisation calls go to both.
class MeanAcousticModelScorer : public AcousticModelScorer {
 public:
  MeanAcousticModelScorer(AcousticModelScorer* a, AcousticModelScorer* b);

  int NumPdfs() const override { return a_->NumPdfs(); }
  void PushFeatures(int start_frame, const ynnFloatRuntimeMatrix& feats) override;
  float GetFrameScore(int frame, int pdf) override;
  const float* GetFrameScores(int frame) override;
  bool LoadSentenceCmvn(const char* data, int bytes) override;
  bool UnLoadSentenceCmvn() override;
  int BeginUtterance() override;
  int EndUtterance() override;
  void ClearBuff() override;

 private:
  AcousticModelScorer* a_;
  AcousticModelScorer* b_;
  std::vector<float> mean_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_MEAN_AM_SCORER_H_
