#ifndef COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_
#define COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_

namespace quor {

class ynnFloatRuntimeMatrix;

// Scores of an acoustic model, per frame and class (pdf), for the keyword decoders. Frames are
// numbered from 0 in each utterance; a caller pushes a window of feature frames and then asks
// for scores of frames inside it, in increasing order. One thread at a time.
class AcousticModelScorer {
 public:
  // The number of score classes.
  virtual int NumPdfs() const = 0;
  // The frames to score next: column c of `feats` is frame `start_frame` + c.
  virtual void PushFeatures(int start_frame, const ynnFloatRuntimeMatrix& feats) = 0;
  // The score of one class in one frame of the pushed window.
  virtual float GetFrameScore(int frame, int pdf) = 0;
  // The NumPdfs() scores of a frame, contiguous; valid until the next call on the scorer.
  virtual const float* GetFrameScores(int frame) = 0;
  // Installs a per-utterance normalisation of the input (2 x d floats: means, deviations);
  // true when installed.
  virtual bool LoadSentenceCmvn(const char* data, int bytes) = 0;
  virtual bool UnLoadSentenceCmvn() = 0;
  // Start and end of an utterance; 0.
  virtual int BeginUtterance() = 0;
  virtual int EndUtterance() = 0;
  // Drops the buffered network state, so the next window shares nothing with the last.
  virtual void ClearBuff() = 0;
  virtual ~AcousticModelScorer() = default;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_
