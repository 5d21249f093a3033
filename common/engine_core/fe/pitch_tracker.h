#ifndef COMMON_ENGINE_CORE_FE_PITCH_TRACKER_H_
#define COMMON_ENGINE_CORE_FE_PITCH_TRACKER_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/engine_core/fe/pitch_resample.h"
#include "common/engine_core/fe/waveform2pitch.h"

namespace quor {

// A source of feature frames that grows as input arrives.
class Waveform2Pitch::OnlineFeatureInterface {
 public:
  virtual int Dim() const = 0;
  virtual int NumFramesReady() const = 0;
  // True for the final frame once the input is finished (frame -1: the input is finished
  // and there are no frames).
  virtual bool IsLastFrame(int frame) const = 0;
  // Frame `frame` (< NumFramesReady()) into `feat`, resized to Dim().
  virtual void GetFrame(int frame, std::vector<float>* feat) = 0;
  virtual ~OnlineFeatureInterface() = default;
};

// Viterbi bookkeeping of one frame: per lag state, the best predecessor state and the
// voicing NCCF at that lag. Frames whose best state can no longer change drop these tables.
class Waveform2Pitch::PitchFrameInfo {
 public:
  std::vector<int32_t> backpointer;  // per state; empty once the frame's path is final
  std::vector<float> pov_nccf;       // per state; empty once final
};

// The pitch tracker (Kaldi's online pitch extractor): downsampling, normalised cross-
// correlation over the lag range with the energy ballast, upsampling to the geometric lag
// grid, and a Viterbi search over lags with backtraces and latency.
class Waveform2Pitch::OnlinePitchFeatureImpl {
 public:
  // Throws std::runtime_error("") for options it cannot run with.
  explicit OnlinePitchFeatureImpl(const PitchExtractionOptions& opts);
  ~OnlinePitchFeatureImpl();

  int NumFramesReady() const;
  bool IsLastFrame(int frame) const;
  // (NCCF of the chosen lag, pitch in Hz).
  void GetFrame(int frame, std::vector<float>* feat);
  void AcceptWaveform(float sampling_rate, const float* samples, size_t n);
  void InputFinished();

  const std::vector<double>& Lags() const { return lags_; }
  int NccfFirstLag() const { return nccf_first_lag_; }
  int NccfLastLag() const { return nccf_last_lag_; }

 private:
  struct NccfInfo {
    std::vector<float> inner_prod;
    std::vector<float> norm_prod;
    double mean_square_energy;
  };

  int NumFramesAvailable(int64_t num_downsampled_samples, bool snip_edges) const;
  // The window of frame t (basic window plus the last lag), zero past the input's end.
  void ExtractFrame(int64_t sample_index, std::vector<double>* window) const;
  // Inner products and energy products of the basic window with each lag (the window's
  // mean over the basic window is removed first, in place).
  void ComputeCorrelation(std::vector<double>* window, std::vector<float>* inner,
                          std::vector<float>* norm) const;
  void ComputeNccf(const std::vector<float>& inner, const std::vector<float>& norm,
                   double ballast, std::vector<float>* nccf) const;
  double MeanSquareEnergy() const;
  void UpdateStats(int64_t upto);
  // One Viterbi step: the new frame's table and forward costs from the previous costs.
  void ViterbiStep(const std::vector<float>& nccf_pitch, const std::vector<float>& nccf_pov,
                   PitchFrameInfo* info);
  void TraceBack(bool full);
  int ComputeLatency() const;
  void RecomputeBacktraces();
  // Drops the tables of frames whose best state is settled.
  void Compact();

  PitchExtractionOptions opts_;
  int window_shift_ = 0;  // downsampled samples
  int window_size_ = 0;   // basic window, downsampled samples
  int nccf_first_lag_ = 0, nccf_last_lag_ = 0;
  std::vector<double> lags_;  // seconds
  std::unique_ptr<LinearResample> resampler_;
  std::unique_ptr<ArbitraryResample> upsampler_;

  std::vector<float> downsampled_;  // samples from downsampled_start_ on
  int64_t downsampled_start_ = 0;
  int64_t downsampled_count_ = 0;   // all downsampled samples so far
  int64_t stats_count_ = 0;         // samples in the energy statistics
  double signal_sum_ = 0.0, signal_sumsq_ = 0.0;

  std::vector<PitchFrameInfo> frames_;
  std::vector<std::pair<int32_t, float>> lag_nccf_;  // per frame: best state, its NCCF
  std::vector<std::pair<int32_t, float>> frozen_;    // first-pass values (simulation mode)
  std::vector<std::unique_ptr<NccfInfo>> nccf_info_;
  bool recompute_done_ = false;
  int settled_frames_ = 0;  // frames before this one have dropped their tables
  std::vector<double> forward_cost_, next_cost_;
  double forward_cost_remainder_ = 0.0;
  int frames_latency_ = 0;
  bool input_finished_ = false;
  // Scratch.
  std::vector<double> window_;
  std::vector<float> inner_, norm_, nccf_pitch_, nccf_pov_, up_pitch_, up_pov_, local_cost_;
};

class Waveform2Pitch::OnlinePitchFeature : public OnlineFeatureInterface {
 public:
  explicit OnlinePitchFeature(const PitchExtractionOptions& opts);
  ~OnlinePitchFeature() override;
  int Dim() const override { return 2; }
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) const override;
  void GetFrame(int frame, std::vector<float>* feat) override;
  void AcceptWaveform(float sampling_rate, const float* samples, size_t n);
  void InputFinished();
  const OnlinePitchFeatureImpl& Impl() const { return *impl_; }

 private:
  std::unique_ptr<OnlinePitchFeatureImpl> impl_;
};

// Post-processing of the tracker's (NCCF, pitch) frames into the stage's features.
class Waveform2Pitch::OnlineProcessPitch : public OnlineFeatureInterface {
 public:
  // `src` (dimension 2) must outlive this object. Throws std::runtime_error("") when the
  // source's dimension is not 2.
  OnlineProcessPitch(const ProcessPitchOptions& opts, OnlineFeatureInterface* src);
  int Dim() const override { return dim_; }
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) const override;
  void GetFrame(int frame, std::vector<float>* feat) override;

  // The probability-of-voicing feature and the voicing probability of an NCCF value.
  static float NccfToPovFeature(float n);
  static float NccfToPov(float n);

 private:
  double DeltaNoise(int frame);

  ProcessPitchOptions opts_;
  OnlineFeatureInterface* src_;
  int dim_;
  std::vector<double> delta_noise_;  // drawn once per source frame
  std::vector<float> src_frame_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_PITCH_TRACKER_H_
