#ifndef COMMON_ENGINE_CORE_FE_FRONT_END_H_
#define COMMON_ENGINE_CORE_FE_FRONT_END_H_

#include <string>

namespace quor {

class ynnFloatRuntimeMatrix;

// Input data formats of a front end.
enum QUOR_FE_AUDIOFORMAT : int {
  QUOR_FE_PCM_8K_16BIT = 1,   // 16-bit little-endian PCM at 8 kHz
  QUOR_FE_PCM_16K_16BIT = 2,  // 16-bit little-endian PCM at 16 kHz
  QUOR_FE_FEATURE_FLOAT = 3,  // float feature data (pass-by front end only)
  QUOR_FE_FEATURE = 9999,     // float feature data (pass-by front end only)
};

// The feature front end the recognisers program against: audio (or features) in, feature
// frames out. Single-threaded: the owner calls it from one thread at a time. Nothing throws.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // Builds the front end from option text: `config` is a file path (`is_path` true) or the
  // text itself; `unused` is ignored. 0 on success, else an error code (8 not read, 14 bad).
  virtual int Init(const std::string& config, const std::string& unused, bool is_path) = 0;
  // From an option file.
  virtual int Init(const std::string& config_path) = 0;
  // From the member `member` of the model pack `pack_path`.
  virtual int Init(const std::string& member, const std::string& pack_path) = 0;
  virtual bool BeginUtterance() = 0;
  virtual bool EndUtterance() = 0;
  // `bytes` bytes of `format` data; false when not all of it could be turned into frames.
  virtual bool PushAudio(const void* data, int bytes, QUOR_FE_AUDIOFORMAT format) = 0;
  // Moves up to n of the oldest finished frames into `frames` (dimension x count, one frame
  // per column) and removes them; returns the count.
  virtual int PopNFrames(int n, ynnFloatRuntimeMatrix& frames) = 0;
  // Removes up to n frames without copying; returns the count.
  virtual int PopNFrames(int n) = 0;
  // Copies up to n of the oldest frames without removing them; returns the count.
  virtual int PeekNFrames(int n, ynnFloatRuntimeMatrix& frames) = 0;
  virtual int NumFrames() = 0;
  virtual int NumSamplePerFrameShift() = 0;
  virtual int NumSamplePerFrameWindow() = 0;
  virtual int FrameShiftInMs() = 0;
  virtual std::string StrInputType() = 0;
  virtual int GetMelBins() = 0;
  // Feeds the frames of a Kaldi binary feature archive through the front end.
  virtual bool LoadKaldiFeatureArk(const std::string& path) = 0;

  // Output feature dimension: -1 until a successful Init.
  int FeatureDim() const { return feature_dim_; }
  // 0 (raw features), 8000 or 16000 after Init; -1 before.
  int SampleRate() const { return sample_rate_; }

 protected:
  int feature_dim_ = -1;
  int sample_rate_ = -1;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_FRONT_END_H_
