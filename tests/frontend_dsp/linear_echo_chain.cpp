/*
 * Pushes one block of microphone and reference samples at a time through a fixed row of signal
 * modules and keeps their state between calls. Init builds the modules once and ties their inputs
 * and outputs together through matrix views, so Process only fills the first matrices and calls
 * the stages in order. The canceller and the residual filter share one block of pointers, the
 * second working on what the first wrote. Process needs an Init that returned 0, and blocks must
 * arrive in time order.
 */
#include "linear_echo_chain.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "frontend_dsp/PWFRES.h"
#include "frontend_dsp/TwoLevelAEC.h"
}

namespace linear_echo {

namespace {

// Reads the CPU clock of the calling thread, so time spent waiting or in other threads does not
// count towards a stage.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Adds the calling thread's CPU time spent in its scope to a stage's total.
class StageTimer {
 public:
  StageTimer(bool on, double* sink) : on_(on), sink_(sink) {
    if (on_) start_ = ThreadCpuSeconds();
  }
  ~StageTimer() {
    if (on_) *sink_ += ThreadCpuSeconds() - start_;
  }

 private:
  bool on_;
  double* sink_;
  double start_ = 0.0;
};

}  // namespace

float ToFloat(int16_t x) {
  float v = static_cast<float>(x) / 32768.0f;
  return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

// Scales, then rounds by floor(v + 0.5), so 0.5 gives 16384 and a half rounds upwards. The two
// limits come first to keep the cast in range: 1.0 scales to 32768 and is returned as 32767.
int16_t ToInt16(float x) {
  float v = x * 32768.0f;
  if (v < -32767.5f) return -32768;
  if (v > 32766.5f) return 32767;
  return static_cast<int16_t>(std::floor(v + 0.5f));
}

ChainOptions EngineDefaults() {
  ChainOptions o;
  o.tde_fixed_ms = 0;
  o.tde_auto_ms = 500;
  o.aec_blocks = 32;
  o.update_code = 110.0f;
  return o;
}

Chain::~Chain() {
  TDE_free(tde_);
  std::free(tde_scratch_);
  PPFBankAnalyzer_free(analyzer_);
  PPFBankSynthesizer_free(synthesizer_);
  PPFBankSynthesizer_free(echo_synthesizer_);
  // The two stages are freed through their own function pointers, which are still null if Init
  // stopped before filling them, hence the test.
  if (aec_.state) aec_.free(aec_.state);
  if (pwfres_.state) pwfres_.free(pwfres_.state);
  Matrix_free(input_);
  Matrix_free(output_);
  Matrix_free(echo_output_);
  ComplexMatrix_free(spectra_);
  ComplexMatrix_free(mic_view_);
  ComplexMatrix_free(ref_view_);
  ComplexMatrix_free(nearend_);
  ComplexMatrix_free(echo_);
  ComplexMatrix_free(synth_in_);
  ComplexMatrix_free(echo_synth_in_);
}

int Chain::PathChanges() const { return TwoLevelAEC_pathChanges(aec_.state); }

int Chain::Init(const ChainOptions& options) {
  options_ = options;
  // 16 samples per millisecond, negative to delay the reference: 50 gives -800. Values outside 1
  // to 500 fall back to 0.
  const int fixed = options.tde_fixed_ms > 0 && options.tde_fixed_ms <= 500
                        ? -16 * options.tde_fixed_ms : 0;
  // 300 gives 4800 samples; 80 or less, or more than 500, gives 1280.
  const int range = options.tde_auto_ms > 80 && options.tde_auto_ms <= 500
                        ? 16 * options.tde_auto_ms : 1280;
  int rc = TDE_init(1, 1, kBlock, fixed, range, &tde_);
  if (rc != 0) return rc;
  tde_scratch_ = std::calloc(1, static_cast<size_t>(TDE_getTmpMemSize(tde_)) + 16);
  if (tde_scratch_ == nullptr) return FE_ERR_MEMORY;
  TDE_setTmpMem(tde_, tde_scratch_);
  if ((rc = PPFBankAnalyzer_init(2, 1, &analyzer_)) != 0) return rc;
  if ((rc = PPFBankSynthesizer_init(2, 1, &synthesizer_)) != 0) return rc;
  if ((rc = PPFBankSynthesizer_init(2, 1, &echo_synthesizer_)) != 0) return rc;
  TwoLevelAECParams aec{1, 1, kBlock, options.aec_blocks, options.update_code, 0.0f, 0.0f};
  if ((rc = TwoLevelAEC_init(&aec, &aec_)) != 0) return rc;
  if (!options.path_watch) TwoLevelAEC_setPathWatch(aec_.state, 0);
  if (!options.shadow) TwoLevelAEC_setShadow(aec_.state, 0);
  PWFRESParams pwf{1, 1, kBlock, 2, 0.2f};
  if ((rc = PWFRES_init(&pwf, &pwfres_)) != 0) return rc;
  if ((rc = Matrix_init(2, kBlock, 0, &input_)) != 0) return rc;
  if ((rc = Matrix_init(2, kBlock, 0, &output_)) != 0) return rc;
  if ((rc = Matrix_init(2, kBlock, 0, &echo_output_)) != 0) return rc;
  if ((rc = ComplexMatrix_init(2, kBlock, 0, &spectra_)) != 0) return rc;
  if ((rc = ComplexMatrix_init(1, kBlock, 1, &mic_view_)) != 0) return rc;
  if ((rc = ComplexMatrix_init(1, kBlock, 1, &ref_view_)) != 0) return rc;
  if ((rc = ComplexMatrix_init(1, kBlock, 0, &nearend_)) != 0) return rc;
  if ((rc = ComplexMatrix_init(1, kBlock, 0, &echo_)) != 0) return rc;
  if ((rc = ComplexMatrix_init(2, kBlock, 1, &synth_in_)) != 0) return rc;
  if ((rc = ComplexMatrix_init(2, kBlock, 1, &echo_synth_in_)) != 0) return rc;
  // Arguments run source, first source row, destination row, row count, destination. Wired once
  // here, the views follow whatever later blocks write into the source matrices.
  ComplexMatrix_rows_var(spectra_, 0, 0, 1, mic_view_);
  ComplexMatrix_rows_var(spectra_, 1, 0, 1, ref_view_);
  ComplexMatrix_rows_var(nearend_, 0, 0, 1, synth_in_);
  ComplexMatrix_rows_var(spectra_, 1, 1, 1, synth_in_);
  ComplexMatrix_rows_var(echo_, 0, 0, 1, echo_synth_in_);
  ComplexMatrix_rows_var(spectra_, 1, 1, 1, echo_synth_in_);
  block_.mic = mic_view_;
  block_.ref = ref_view_;
  block_.nearend = nearend_;
  block_.echo = echo_;
  return 0;
}

int Chain::Process(const int16_t* mic, const int16_t* ref, int16_t* out, int16_t* echo,
                   int16_t* tde_ref) {
  const bool t = options_.time_stages;
  // The delay estimator rewrites its buffer in place, so it gets a copy: microphone in samples 0
  // to 159, reference in 160 to 319.
  int16_t work[2 * kBlock];
  std::memcpy(work, mic, sizeof(int16_t) * kBlock);
  std::memcpy(work + kBlock, ref, sizeof(int16_t) * kBlock);
  int delay;
  {
    StageTimer timer(t, &stage_seconds_[kStageTde]);
    TDE_process(tde_, work);
    delay = TDE_delay(tde_);
  }
  if (tde_ref != nullptr) std::memcpy(tde_ref, work + kBlock, sizeof(int16_t) * kBlock);
  {
    StageTimer timer(t, &stage_seconds_[kStageAnalysis]);
    for (int ch = 0; ch < 2; ++ch)
      for (int n = 0; n < kBlock; ++n) input_->rows[ch][n] = ToFloat(work[ch * kBlock + n]);
    PPFBankAnalyzer_process(analyzer_, input_, spectra_);
  }
  {
    StageTimer timer(t, &stage_seconds_[kStageAec]);
    aec_.process(aec_.state, &block_);
  }
  if (options_.pwfres) {
    StageTimer timer(t, &stage_seconds_[kStagePwfres]);
    pwfres_.process(pwfres_.state, &block_);
  }
  {
    StageTimer timer(t, &stage_seconds_[kStageSynthesis]);
    // The reference spectrum rides along as the second channel; only row 0 is passed to the
    // caller.
    PPFBankSynthesizer_process(synthesizer_, synth_in_, output_);
    for (int n = 0; n < kBlock; ++n) out[n] = ToInt16(output_->rows[0][n]);
  }
  if (echo != nullptr) {
    // A separate synthesizer keeps the echo's history apart from the output's. It advances only on
    // blocks where echo is requested, and its time is not counted.
    PPFBankSynthesizer_process(echo_synthesizer_, echo_synth_in_, echo_output_);
    for (int n = 0; n < kBlock; ++n) echo[n] = ToInt16(echo_output_->rows[0][n]);
  }
  return delay;
}

}  // namespace linear_echo
