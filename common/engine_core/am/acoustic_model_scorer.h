#ifndef COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_
#define COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_

namespace quor {

class ynnFloatRuntimeMatrix;

// What a decoder asks of an acoustic model while it walks an utterance: the score of a
// (frame, pdf) pair or all pdf scores of a frame. Frames are numbered from 0 in each utterance;
// the caller pushes windows of feature frames and asks for frames of the window last pushed.
// Single-threaded: one caller at a time.
class AcousticModelScorer {
 public:
  // Number of score classes (pdfs).
  virtual int NumPdfs() const = 0;
  // The window to score: column c of `feats` is frame start_frame + c (copied).
  virtual void PushFeatures(int start_frame, const ynnFloatRuntimeMatrix& feats) = 0;
  // The score of `pdf` in `frame`.
  virtual float GetFrameScore(int frame, int pdf) = 0;
  // The NumPdfs() scores of `frame`, contiguous; null when the frame cannot be scored. Valid
  // until the next push or score request.
  virtual const float* GetFrameScores(int frame) = 0;
  // Installs a per-sentence input normalisation from a raw record; true when installed.
  virtual bool LoadSentenceCmvn(const char* data, int bytes) = 0;
  virtual bool UnLoadSentenceCmvn() = 0;
  virtual int BeginUtterance() = 0;
  virtual int EndUtterance() = 0;
  // Drops the buffered network state (the end of an utterance).
  virtual void ClearBuff() = 0;
  virtual ~AcousticModelScorer() = default;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_
