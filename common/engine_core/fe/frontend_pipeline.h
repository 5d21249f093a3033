#ifndef COMMON_ENGINE_CORE_FE_FRONTEND_PIPELINE_H_
#define COMMON_ENGINE_CORE_FE_FRONTEND_PIPELINE_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/front_end.h"
#include "common/engine_core/fe/frontend_component.h"

namespace quor {

// The feature front end: a chain of stages built at Init from the option "output-type",
// fed with 16-bit audio, drained frame by frame from its output buffer.
//
// Options (no prefix): "input-type" (FE_8K_16BIT_PCM, FE_16K_16BIT_PCM, or any text holding
// FE_RAW), "output-type" (e.g. FE_MFCC_0_D_A+N+P), "frame-length" and "frame-shift" (ms,
// 1 .. 1000). Stages register theirs as "<stage>::<option>". The configuration is read twice:
// once for the pipeline's own options, once more after the stages registered theirs.
//
// Init returns 0, 8 (configuration not read) or 14 (bad configuration, or a second Init);
// after a failed Init nothing is framed and PushAudio returns false. A stage's runtime error
// is caught here, logged once with the stage's name, and drops audio until the next
// BeginUtterance. Single-threaded; nothing throws out of it.
class FrontendPipeline : public FrontEnd {
 public:
  struct LevelEntry {
    int frame;        // frame index within the utterance
    double level_db;  // 10 log10(1e-6 + sum of squares of the frame's window), at least -100
  };
  // Only the newest level entries are kept (60 s of 10 ms frames).
  static constexpr size_t kMaxLevelEntries = 6000;
  static constexpr int kBatchFrames = 8;

  explicit FrontendPipeline(const std::string& unused = std::string());
  ~FrontendPipeline() override;
  FrontendPipeline(const FrontendPipeline&) = delete;
  FrontendPipeline& operator=(const FrontendPipeline&) = delete;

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
  bool Empty();

  // What the voice detector reads directly.
  int WindowLength() const { return window_length_; }
  int WindowShift() const { return window_shift_; }
  int DecimationFactor() const { return decimation_; }
  FeatureBuffer& OutputBuffer() { return output_buffer_; }
  // Per-frame levels, oldest first; a reader may erase the entries it has passed.
  std::deque<LevelEntry>& Levels() { return levels_; }
  // The stages in creation order (for inspection).
  const std::vector<std::unique_ptr<FrontendComponentInterface>>& Stages() const {
    return stages_;
  }
  const std::string& OutputType() const { return output_type_; }

 private:
  // Reads the configuration into the registry: 0, or 8 after logging.
  using ConfigReader = std::function<int()>;
  int InitWith(const ConfigReader& read);
  // Builds the stages from the output type; false for a bad output type (logged).
  bool BuildPipeline();
  template <typename Stage, typename... Args>
  Stage* AddStage(Args&&... args);
  // Frames the queued audio and runs the stages (see the .cpp); false when a stage refused
  // a frame or the pipeline cannot run.
  bool Process(int frames_to_leave);
  // Hands one window (and, with pitch, one shift) to the audio stages; false when refused.
  bool FeedOneFrame();
  bool FeedPitchTail();
  void RecordLevel();
  // Runs Process or Finalize on every stage in creation order; false after a runtime error.
  bool RunStages(bool finalize);
  void Fail(const FrontendComponentInterface* stage, const char* what);
  size_t QueuedSamples() const { return audio_.size() - audio_head_; }
  void DropSamples(size_t n);

  ParseOptions po_;
  std::string input_type_ = "FE_8K_16BIT_PCM";
  std::string output_type_ = "FE_MFCC_0_D_A+N+P";
  int frame_length_ms_ = 25;
  int frame_shift_ms_ = 10;
  int window_length_ = 0;
  int window_shift_ = 0;
  int decimation_ = 1;
  bool end_of_utterance_ = false;
  bool init_called_ = false;
  bool usable_ = false;  // Init succeeded
  bool failed_ = false;  // a stage raised an error in this utterance
  std::vector<float> audio_;  // samples not yet framed start at audio_head_
  size_t audio_head_ = 0;
  std::vector<std::unique_ptr<FrontendComponentInterface>> stages_;
  FeatureBuffer output_buffer_;
  std::vector<int> audio_inputs_;
  std::vector<float> window_buf_;
  std::vector<float> shift_buf_;
  int frame_counter_ = 0;
  std::deque<LevelEntry> levels_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_FRONTEND_PIPELINE_H_
