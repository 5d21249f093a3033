#ifndef COMMON_ENGINE_CORE_AM_YNN_AM_SCORER_H_
#define COMMON_ENGINE_CORE_AM_YNN_AM_SCORER_H_

#include <cstdint>
#include <memory>

#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"

namespace quor {

struct YNNAcousticModelScorerOpt {
  // Frames per pushed window, the net's right context included (add it with
  // ynnNet::ReviseNetConfigs).
  int32_t in_batch_frames = 0;
  // Frames scored per window; also the window shift.
  int32_t out_batch_frames = 0;
  // Factor of the scores of GetFrameScore on the full path.
  float scale = 1.0f;
  // Compute the last layer's outputs one unit at a time, on demand (the last layer must
  // implement forwardPropRange: log-softmax or block softmax).
  bool lazy = false;
};

// The acoustic-model scorer over a ynnNet: windows of features go in through PushFeatures and
// scores come out per frame, through an evaluator of its own (window size in_batch_frames,
// shift out_batch_frames; blocks of out_batch_frames frames, or of 8 on the lazy path). Scores
// of frames outside the pushed window, of pdfs out of range, or of columns the net did not
// produce are ynnAmEvaluator::kInvalidScore (GetFrameScore) or null (GetFrameScores).
//
// The net is not owned: it must outlive the scorer and not change while it exists, and the
// scorer's window values are written into its recurrent and FSMN layers (the last scorer or
// evaluator built on a net decides them). Single-threaded.
class YNNAcousticModelScorer : public AcousticModelScorer {
 public:
  YNNAcousticModelScorer(const YNNAcousticModelScorerOpt& opt, ynnNet* net);
  ~YNNAcousticModelScorer() override;
  YNNAcousticModelScorer(const YNNAcousticModelScorer&) = delete;
  YNNAcousticModelScorer& operator=(const YNNAcousticModelScorer&) = delete;

  // The last layer's output dimension; 0 for an empty net.
  int NumPdfs() const override;
  void PushFeatures(int start_frame, const ynnFloatRuntimeMatrix& feats) override;
  float GetFrameScore(int frame, int pdf) override;
  const float* GetFrameScores(int frame) override;
  // `bytes` / 8 = d per-dimension means then d deviations (native floats); installed in place
  // of the net's first layer when d equals that layer's input and output dimension. No data,
  // or a wrong dimension, logs a Warning and gives false (a refused record leaves none
  // installed; no data leaves the previous one).
  bool LoadSentenceCmvn(const char* data, int bytes) override;
  bool UnLoadSentenceCmvn() override;
  // A new utterance: nothing pushed, layer states reset and output rings emptied; returns 0.
  int BeginUtterance() override;
  int EndUtterance() override;
  void ClearBuff() override;

  ynnAmEvaluator& evaluator() { return *evaluator_; }

 private:
  bool lazy_;
  ynnNet* net_;
  std::unique_ptr<ynnAmEvaluator> evaluator_;
  YNNAcousticModelScorerOpt opt_;
  std::unique_ptr<ynnNormalizationLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>>
      sentence_cmvn_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_AM_SCORER_H_
