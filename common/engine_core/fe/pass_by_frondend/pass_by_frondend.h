#ifndef COMMON_ENGINE_CORE_FE_PASS_BY_FRONDEND_PASS_BY_FRONDEND_H_
#define COMMON_ENGINE_CORE_FE_PASS_BY_FRONDEND_PASS_BY_FRONDEND_H_

#include <functional>
#include <string>
#include <vector>

#include "common/engine_core/fe/front_end.h"

namespace quor {

class ParseOptions;

// A front end for features computed elsewhere: pushed float data is stored frame by frame
// ("state_two" true) or spliced from filterbank vectors, three vectors per new frame.
// Options are "<name>.featureDim", ".sampleRate", ".melBins" and ".state_two".
// Init returns 0, 8 (configuration not read) or 14 (bad dimensions). Nothing throws.
class PassByFrondEnd : public FrontEnd {
 public:
  explicit PassByFrondEnd(const std::string& name);
  ~PassByFrondEnd() override;
  PassByFrondEnd(const PassByFrondEnd&) = delete;
  PassByFrondEnd& operator=(const PassByFrondEnd&) = delete;

  int Init(const std::string& config, const std::string& unused, bool is_path) override;
  int Init(const std::string& config_path) override;
  int Init(const std::string& member, const std::string& pack_path) override;
  bool BeginUtterance() override;
  bool EndUtterance() override;
  bool PushAudio(const void* data, int bytes, QUOR_FE_AUDIOFORMAT format) override;
  int PopNFrames(int n, ynnFloatRuntimeMatrix& frames) override;
  int PopNFrames(int n) override;
  int PeekNFrames(int n, ynnFloatRuntimeMatrix& frames) override;
  int NumFrames() override;
  int NumSamplePerFrameShift() override;
  int NumSamplePerFrameWindow() override;
  int FrameShiftInMs() override;
  std::string StrInputType() override;
  int GetMelBins() override;
  bool LoadKaldiFeatureArk(const std::string& path) override;

  // Vectors a spliced frame moves forward by.
  static constexpr int kSpliceStep = 3;

 private:
  using Reader = std::function<int(ParseOptions&)>;
  // Registers the options (all four, or only featureDim and sampleRate), reads them through
  // `read` and checks the dimensions.
  int InitWith(bool all_options, bool warn_missing_dim, const Reader& read);
  // Splices `floats` pushed floats into whole frames in splice_out_; returns the frame count.
  size_t Splice(const float* data, size_t floats);
  void Store(const float* frames, size_t n);
  int CopyOut(int n, ynnFloatRuntimeMatrix& frames);

  std::string name_;
  std::vector<float> store_;  // capacity_ frames of feature_dim_ floats
  int capacity_ = 100;
  int written_ = 0;
  int read_ = 0;
  std::vector<float> history_;  // last spliced frame; empty at an utterance's start
  std::vector<float> splice_out_;
  int feature_dim_opt_ = 0;
  int sample_rate_opt_ = -1;
  int mel_bins_ = 0;
  bool state_two_ = false;
  bool usable_ = false;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_PASS_BY_FRONDEND_PASS_BY_FRONDEND_H_
