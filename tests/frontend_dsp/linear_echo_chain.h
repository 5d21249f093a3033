// The linear echo path on 16 kHz int16 audio in 10 ms blocks: delay estimation, sub-band
// analysis, two-level echo canceller, residual echo filter, synthesis. Shared by the echo
// harness program, its tests and the chain benchmark. Not thread-safe.
#ifndef TESTS_FRONTEND_DSP_LINEAR_ECHO_CHAIN_H_
#define TESTS_FRONTEND_DSP_LINEAR_ECHO_CHAIN_H_

#include <array>
#include <cstdint>

extern "C" {
#include "frontend_dsp/AecStage.h"
#include "frontend_dsp/PPFBank.h"
#include "frontend_dsp/TDE.h"
}

namespace linear_echo {

constexpr int kBlock = 160;     // samples per 10 ms block
constexpr int kLatency = 320;   // filter bank (160) plus the canceller's one block

struct ChainOptions {
  int tde_fixed_ms = 50;    // the pipeline's alg_TDE_fixed: reference delayed 16 x this
  int tde_auto_ms = 300;    // alg_TDE_auto: automatic range 16 x this
  float update_code = 101.0f;
  int aec_blocks = 1;        // the canceller's first-level length in blocks
  float forgetting = 0.0f;   // the first level's forgetting factor; 0 the canceller's default
  bool pwfres = true;
  bool path_watch = true;    // the canceller's path watch and guard (two levels)
  bool shadow = true;        // the canceller's short fast shadow filter (two levels)
  bool time_stages = false;  // accumulate thread CPU time per stage (for the benchmark)
};

// The settings of the engine's default front end: reference undelayed, a 0-500 ms search and
// the 320 ms long-tail canceller.
ChainOptions EngineDefaults();

enum Stage { kStageTde, kStageAnalysis, kStageAec, kStagePwfres, kStageSynthesis, kNumStages };

class Chain {
 public:
  Chain() = default;
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // 0, or the failing module's code.
  int Init(const ChainOptions& options);
  // One block: mic and ref kBlock samples each; out kBlock samples (the echo-free microphone,
  // kLatency samples late); echo (optional) the synthesised echo estimate; tde_ref (optional)
  // the reference as the delay estimator left it (aligned with the microphone's echo).
  // Returns TDE_delay().
  int Process(const int16_t* mic, const int16_t* ref, int16_t* out, int16_t* echo = nullptr,
              int16_t* tde_ref = nullptr);

  // Times the canceller's path watch found a changed echo path since Init.
  int PathChanges() const;

  // Seconds of CPU per stage since Init (time_stages only).
  const std::array<double, kNumStages>& StageSeconds() const { return stage_seconds_; }

 private:
  ChainOptions options_;
  TDE* tde_ = nullptr;
  void* tde_scratch_ = nullptr;
  PPFBankAnalyzer* analyzer_ = nullptr;
  PPFBankSynthesizer* synthesizer_ = nullptr;
  AecStage aec_{};
  AecStage pwfres_{};
  AecBlock block_{};
  Matrix* input_ = nullptr;       // 2 x 160: mic, ref
  Matrix* output_ = nullptr;      // 2 x 160
  ComplexMatrix* spectra_ = nullptr;   // 2 x 160: mic, ref
  ComplexMatrix* mic_view_ = nullptr;  // 1 x 160 views
  ComplexMatrix* ref_view_ = nullptr;
  ComplexMatrix* nearend_ = nullptr;
  ComplexMatrix* echo_ = nullptr;
  ComplexMatrix* synth_in_ = nullptr;  // view: nearend, ref spectrum
  ComplexMatrix* echo_synth_in_ = nullptr;  // view: echo, ref spectrum
  PPFBankSynthesizer* echo_synthesizer_ = nullptr;
  Matrix* echo_output_ = nullptr;
  std::array<double, kNumStages> stage_seconds_{};
};

// int16 to float (x / 32768, within [-1, 1]) and back with rounding and saturation.
float ToFloat(int16_t x);
int16_t ToInt16(float x);

}  // namespace linear_echo

#endif  // TESTS_FRONTEND_DSP_LINEAR_ECHO_CHAIN_H_
