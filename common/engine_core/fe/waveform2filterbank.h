#ifndef COMMON_ENGINE_CORE_FE_WAVEFORM2FILTERBANK_H_
#define COMMON_ENGINE_CORE_FE_WAVEFORM2FILTERBANK_H_

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_component.h"

namespace quor {

// Log mel-filterbank energies of each window of samples (Kaldi's filterbank computation),
// optionally followed by the log energy. The pipeline frames the audio and hands in whole
// windows of InputDim() samples on the 16-bit scale (not normalised).
//
// Options are registered as "Waveform2Filterbank::<option>". Configuration errors found at
// Init (padded size not a positive even power of two or shorter than the window, pre-emphasis
// outside [0, 1], a mel bin without FFT bins, out-of-range sizes) are logged once and make
// the stage unusable.
class Waveform2Filterbank : public FrontendComponentInterface {
 public:
  struct FrameExtractionOptions {
    float samp_freq = 8000.0f;      // Hz
    float frame_shift_ms = 10.0f;   // no effect: the pipeline frames
    float frame_length_ms = 25.0f;  // sizes the padded window and the mel banks
    float dither = 1.0f;            // amplitude of the table dither; 0 disables
    bool fast_dither = false;           // no effect
    bool deterministic_dither = true;   // no effect: the dither always comes from the table
    float preemph_coeff = 0.97f;
    bool remove_dc_offset = true;
    std::string window_type = "povey";  // hanning, hamming, povey, rectangular
    bool round_to_power_of_two = true;
    bool snip_edges = true;  // no effect: only complete windows exist
    float agc_gain = 1.0f;

    // Padded window length in samples (0 or less when the options give none).
    int PaddedWindowSize() const;
    void Register(ParseOptions* po, const std::string& prefix);
  };

  struct MelBanksOptions {
    int num_bins = 23;
    float low_freq = 20.0f;    // Hz
    float high_freq = 0.0f;    // Hz; 0 or less: offset from the Nyquist frequency
    float vtln_low = 100.0f;   // Hz
    float vtln_high = -500.0f; // Hz; negative: offset from the Nyquist frequency
    bool debug_mel = false;    // no effect
    bool htk_mode = false;     // not registered

    void Register(ParseOptions* po, const std::string& prefix);
  };

  struct MfccOptions {
    FrameExtractionOptions frame_opts;
    MelBanksOptions mel_opts;
    int num_ceps = 13;        // not registered here (Filterbank2Mfcc's)
    bool use_energy = true;   // replaced at Init by the energy switch
    float energy_floor = 0.0f;
    bool raw_energy = true;
    float cepstral_lifter = 22.0f;  // not registered here
    bool htk_compat = false;        // no effect

    void Register(ParseOptions* po, const std::string& prefix);
  };

  class MelBanks;
  template <typename Real>
  class SplitRadixComplexFft;
  template <typename Real>
  class SplitRadixRealFft;

  Waveform2Filterbank(ParseOptions* po, const std::string& name);
  ~Waveform2Filterbank() override;

  void Reset() override;
  void Init() override;
  bool Process() override;

  // Set by the pipeline before Init.
  void SetEnergy(bool on) { use_energy_ = on; }
  bool Energy() const { return use_energy_; }
  void SetSampleFrequency(float hz) { opts_.frame_opts.samp_freq = hz; }
  const MfccOptions& Options() const { return opts_; }
  int PaddedSize() const { return padded_size_; }
  // The mel banks of a warp factor, built on first use; null when they cannot be built (the
  // reason is logged).
  const MelBanks* GetMelBanks(float vtln_warp);

 private:
  // Computes the features of one window of InputDim() samples into output_.
  void ComputeFrame(const float* window);
  bool ValidateOptions();

  MfccOptions opts_;
  bool use_energy_ = false;
  int dither_pos_ = 17;
  // Fixed: this front end never warps its mel banks.
  const float vtln_warp_ = 1.0f;
  std::map<float, std::unique_ptr<MelBanks>> mel_banks_;
  std::unique_ptr<SplitRadixRealFft<float>> srfft_;
  int padded_size_ = 0;
  std::vector<float> window_fn_;    // InputDim()
  std::vector<float> frame_;        // padded size
  std::vector<float> fft_out_;      // padded size
  std::vector<float> power_;        // padded size / 2 + 1
  float log_energy_floor_ = 0.0f;
  bool pending_ = false;  // output_ holds a computed frame that a successor refused
};

// Triangular mel filters (Kaldi's) of one warp factor, mel(f) = 1127 ln(1 + f / 700).
class Waveform2Filterbank::MelBanks {
 public:
  // Builds the filters; Ok() is false (and the reason logged) for bad options.
  MelBanks(const MelBanksOptions& opts, const FrameExtractionOptions& frame_opts,
           float vtln_warp);
  bool Ok() const { return ok_; }
  int NumBins() const { return num_bins_; }
  // FFT bin of the first weight of bin b, and the number of weights.
  int FirstIndex(int b) const { return static_cast<int>(bins_[b] & 0xFFFFu); }
  int NumWeights(int b) const { return static_cast<int>(bins_[b] >> 16) + 1; }
  const float* Weights(int b) const { return weights_.data() + offsets_[b]; }
  const std::vector<float>& CenterFreqs() const { return center_freqs_; }
  // Energy of every bin from a power spectrum of padded / 2 + 1 values.
  void Compute(const float* power, float* mel_energies) const;

  static double MelScale(double freq) { return 1127.0 * std::log(1.0 + freq / 700.0); }
  static double InverseMelScale(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }
  // Kaldi's piecewise-linear VTLN warping of a frequency.
  static double VtlnWarpFreq(double vtln_low, double vtln_high, double low_freq,
                             double high_freq, double warp, double freq);

 private:
  int num_bins_ = 0;
  std::vector<uint32_t> bins_;  // first FFT bin (low 16 bits), further bins (high 16 bits)
  std::vector<size_t> offsets_;
  std::vector<float> weights_;
  std::vector<float> center_freqs_;
  bool htk_mode_ = false;
  bool ok_ = false;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_FE_WAVEFORM2FILTERBANK_H_
