#ifndef COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_
#define COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_

namespace quor {

// Scores of an acoustic model, per frame and class (pdf), as the keyword decoders ask for
// them. Frames are numbered from 0 in each utterance. One thread at a time.
class AcousticModelScorer {
 public:
  // The number of score classes.
  virtual int NumPdfs() const = 0;
  // The score of one class in one frame.
  virtual float GetFrameScore(int frame, int pdf) = 0;
  // The NumPdfs() scores of a frame, contiguous; valid until the next call on the scorer.
  virtual const float* GetFrameScores(int frame) = 0;
  // Start and end of an utterance; 0.
  virtual int BeginUtterance() = 0;
  virtual int EndUtterance() = 0;
  virtual ~AcousticModelScorer() = default;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_ACOUSTIC_MODEL_SCORER_H_
