#ifndef COMMON_ENGINE_CORE_KWSR_DECODER_H_
#define COMMON_ENGINE_CORE_KWSR_DECODER_H_

#include <string>
#include <vector>

#include "common/engine_core/kwsr/kwsr_detection.h"

namespace quor {

class ynnFloatRuntimeMatrix;

// One word of a decoder's best path. Times in seconds.
struct KwsWordAlignment {
  float start = 0.0f;
  float end = 0.0f;
  float score = 0.0f;
  std::string word;
};

// What the recognizer drives a keyword decoder through (the WFST decoder and the two CTC
// decoders): utterances of frames in, accepted detections out. A decoder is used by one thread
// at a time. Detections appended to an output list belong to that list's owner.
class Decoder {
 public:
  virtual ~Decoder();

  // Resets the per-utterance state; the next frame processed is frame 0.
  virtual void BeginUtterance() = 0;
  // Consumes `num_frames` new frames (scores from the acoustic scorer or from `frames`, as each
  // decoder says) and appends every accepted detection to `detections`. With a null list, or
  // with kws mode off, the decoder still searches but reports nothing.
  virtual void ProcessFrames(const ynnFloatRuntimeMatrix& frames, int num_frames,
                             std::vector<KwsrDetection*>* detections) = 0;
  // Runs the detection decision for the current frame; with `flush`, releases what is held
  // back instead of deciding.
  virtual void ProcessDetectionsDcdPath(std::vector<KwsrDetection*>* detections, bool flush) = 0;
  // The last processed frame, -1 right after BeginUtterance.
  virtual int CurFrame() const = 0;
  // End of input: tells the scorer that the utterance ended.
  virtual void EndUtterance() = 0;
  // The keyword's end-time offset in seconds.
  virtual float GetKeywordEndTimeOffset(int keyword_id) const = 0;
  virtual float GetFrameShiftSec() const = 0;
  // The best path as text, and word by word (WFST decoder only).
  virtual std::string GetAsrResult() = 0;
  virtual std::vector<KwsWordAlignment> GetAlignResult() = 0;
  // Processes what is still buffered at the end of input (window decoder).
  virtual void LastProcessFrames() = 0;
  // Set once by the recognizer after creating the decoder.
  virtual void SetFrameShiftSec(float seconds) = 0;
  // Dynamic-threshold state: 0 normal, 1 pre-low, 2 low. 0 here.
  virtual int GetThresholdStatus() const;
  // Restarts the low-threshold period; nothing here.
  virtual void ClearThresholdStatusLow();
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_DECODER_H_
