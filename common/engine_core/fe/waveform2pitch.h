#ifndef COMMON_ENGINE_CORE_FE_WAVEFORM2PITCH_H_
#define COMMON_ENGINE_CORE_FE_WAVEFORM2PITCH_H_

#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_component.h"

namespace quor {

// Selects the exhaustive search for the best predecessor in the pitch tracker's Viterbi step
// (a test switch; the default bounded search gives the same result). Process-wide.
extern bool pitch_use_naive_search;

// Pitch features (Kaldi's online pitch tracker and its post-processing): from one shift of
// samples per frame, by default three values per frame: the probability-of-voicing feature,
// the normalised log pitch and the delta log pitch. Options "Waveform2Pitch::<option>".
//
// Audio is handed to the tracker in chunks of frames-per-chunk rows (0 is read as 1; at most
// 128, the queue's size); each chunk goes to the tracker once. Frames a successor refused go
// out at the next Process or Finalize. Finalize flushes the tracker and renews it for the
// next utterance; Reset also renews a tracker that holds audio of an unfinished utterance.
// Inconsistencies inside the tracker raise std::runtime_error with an empty text; the
// pipeline catches them.
class Waveform2Pitch : public FrontendComponentInterface {
 public:
  struct PitchExtractionOptions {
    float samp_freq = 16000.0f;      // Hz
    float frame_shift_ms = 10.0f;
    float frame_length_ms = 25.0f;
    float preemph_coeff = 0.0f;
    float min_f0 = 50.0f;            // Hz
    float max_f0 = 400.0f;           // Hz
    float soft_min_f0 = 10.0f;       // Hz
    float penalty_factor = 0.1f;
    float lowpass_cutoff = 1000.0f;  // Hz
    float resample_freq = 4000.0f;   // Hz
    float delta_pitch = 0.005f;
    float nccf_ballast = 7000.0f;
    bool nccf_ballast_online = false;
    int lowpass_filter_width = 1;
    int upsample_filter_width = 5;
    int frames_per_chunk = 0;
    bool simulate_first_pass_online = false;
    int recompute_frame = 500;
    int max_frames_latency = 0;
    bool snip_edges = true;

    void Register(ParseOptions* po, const std::string& prefix);
    // Samples of the downsampled signal per frame shift, and per basic window.
    int NccfWindowShift() const;
    int NccfWindowSize() const;
  };

  struct ProcessPitchOptions {
    float pitch_scale = 2.0f;
    float pov_scale = 2.0f;
    float pov_offset = 0.0f;
    float delta_pitch_scale = 10.0f;
    float delta_pitch_noise_stddev = 0.005f;
    int normalization_left_context = 75;   // frames
    int normalization_right_context = 75;  // frames
    int delta_window = 2;                  // frames
    int delay = 0;                         // frames
    bool add_pov_feature = true;
    bool add_normalized_log_pitch = true;
    bool add_delta_pitch = true;
    bool add_raw_log_pitch = false;

    void Register(ParseOptions* po, const std::string& prefix);
  };

  struct DeltaFeaturesOptions {
    int order = 1;
    int window = 2;
  };

  class OnlineFeatureInterface;
  class LinearResample;
  class ArbitraryResample;
  class PitchFrameInfo;
  class OnlinePitchFeatureImpl;
  class OnlinePitchFeature;
  class OnlineProcessPitch;

  Waveform2Pitch(ParseOptions* po, const std::string& name);
  ~Waveform2Pitch() override;

  void Reset() override;
  void Init() override;
  bool Process() override;
  bool Finalize() override;

  // Hands samples to the tracker at the configured sample frequency.
  void ComputeAndProcessKaldiPitch(const std::vector<float>& samples);

  // Set by the pipeline before the configuration's second read.
  void SetSampleFrequency(float hz) { pitch_opts_.samp_freq = hz; }
  void SetFrameShiftMs(float ms) { pitch_opts_.frame_shift_ms = ms; }
  const PitchExtractionOptions& PitchOptions() const { return pitch_opts_; }
  const ProcessPitchOptions& ProcessOptions() const { return process_opts_; }
  // Frames sent in this utterance.
  int FramesEmitted() const { return emitted_; }

 private:
  bool ValidateOptions();
  // Creates a fresh tracker and post-processor (throws std::runtime_error("") for options
  // the tracker cannot run with).
  void NewTracker();
  // Sends the frames the post-processor has ready beyond those sent; false when refused.
  bool EmitReady();

  PitchExtractionOptions pitch_opts_;
  ProcessPitchOptions process_opts_;
  std::unique_ptr<OnlinePitchFeature> tracker_;
  std::unique_ptr<OnlineProcessPitch> post_;
  int frames_per_chunk_ = 1;  // the option, 0 read as 1
  int samples_per_shift_ = 0;
  int samples_per_chunk_ = 0;
  std::vector<float> chunk_;
  std::vector<float> frame_buf_;
  int emitted_ = 0;
  bool pending_ = false;      // frame_buf_ holds frame emitted_, refused once
  bool tracker_used_ = false; // the tracker holds audio of this utterance
  bool finishing_ = false;    // input finished, frames still to send before renewal
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_WAVEFORM2PITCH_H_
