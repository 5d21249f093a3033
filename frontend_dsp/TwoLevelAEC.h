/* Two-level sub-band echo canceller. Level one estimates per bin a multi-tap filter across
 * blocks (per-bin Wiener estimates on the modulation spectra of the last v blocks, turned back
 * into taps of a BlockMixer); level two (optional) runs one more single-tap estimator on what
 * level one leaves. Outputs (near-end and echo estimate) belong to the microphone block one
 * block earlier. Not thread-safe. */
#ifndef FRONTEND_DSP_TWOLEVELAEC_H_
#define FRONTEND_DSP_TWOLEVELAEC_H_

#include "frontend_dsp/AecStage.h"
#include "frontend_dsp/AuxIVAAEC.h"
#include "frontend_dsp/BlockMixer.h"
#include "frontend_dsp/FFTWrapper.h"
#include "frontend_dsp/LaneFft.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TwoLevelAECParams {
  int nummics;       /* > 0 */
  int numrefs;       /* 1 or 2 */
  int numbins;       /* > 0 */
  int aec_power;     /* level-one filter length L1 in blocks, >= 0; 0 means 16 */
  float update_code; /* integer part c: > 100 two levels; rate digit c mod 100; < 1 means 116 */
  float forgetting;  /* level-one forgetting factor; <= 0 the default */
  float gain_db;     /* output gain; 0 none */
} TwoLevelAECParams;

typedef struct TwoLevelAEC {
  int nummics;
  int numrefs;
  int numbins;
  int taps_l1; /* L1 */
  int modlen;  /* v */
  float gain;
  int next_bin;
  int bins_per_block;
  int two_levels;
  float alpha1;
  float alpha2;
  ComplexTensor3* mic_hist; /* v x nummics x numbins, row v-1 newest */
  ComplexTensor3* ref_hist; /* v x numrefs x numbins */
  ComplexMatrix* mic_mod; /* nummics x v */
  ComplexMatrix* ref_mod; /* numrefs x v */
  Vector* window;         /* square-root Hann of v */
  /* Level-one transforms run on LANEFFT_LANES bins at once, real and imaginary parts apart:
   * per channel and per echo path v vectors of each part. */
  float* lanes;
  LaneFft fft; /* v */
  AuxIVAAEC** level1;     /* numbins estimators over v modulation bins */
  ComplexMatrix* scratch_near; /* nummics x v, unused outputs of level one */
  ComplexMatrix* scratch_echo;
  ComplexMatrix* mic_prev; /* views of history row v-2 */
  ComplexMatrix* ref_prev;
  ComplexMatrix* residual; /* nummics x numbins */
  ComplexMatrix* echo1;
  BlockMixer* mixer;
  AuxIVAAEC* level2;
  /* Path watch (two levels): per bin, smoothed powers of the reference and of the microphone
   * and level-one residual, and their cross spectra with the reference (first microphone and
   * first reference). A near end lowers both coherences; a changed path raises the
   * residual's towards the microphone's. Then the same two powers smoothed quickly, for the
   * guard. */
  float* watch; /* numbins x WATCH_FIELDS */
  int base_bins_per_block;
  int watch_armed; /* level one has held the echo once */
  int watch_run;   /* consecutive blocks the residual followed the reference */
  int quick_left;  /* blocks of every-bin re-estimation left */
  int path_changes;
  int watch_on; /* the path watch and the guard (on after init) */
  /* Shadow (two levels, one microphone and one reference): a short fast filter beside level
   * one, whose residual a bin takes while it is clearly the smaller and clearly echo-free. */
  /* by tap then real/imaginary part, bins contiguous, so bins go into vector lanes */
  float* shadow_taps; /* SHADOW_TAPS x 2 x numbins */
  float* shadow_pow;  /* SHADOW_FIELDS x numbins */
  float shadow_level; /* peak reference power over all bins, decaying */
  int shadow_on;
} TwoLevelAEC;

/* Fills the stage's table and state. 0; FE_ERR_MEMORY; FE_ERR_FFT_PLAN; the stage is left
 * empty on failure. */
int TwoLevelAEC_init(const TwoLevelAECParams* params, AecStage* stage);
/* block: mic, ref in; nearend, echo out. */
void TwoLevelAEC_process(void* state, AecBlock* block);
void TwoLevelAEC_free(void* state);

/* A block while the reference is silent: nothing adapts (the path estimates are kept for the
 * far end's return, not forgotten on silence), nearend is the previous microphone block and
 * the echo zero; only the newest history row follows the input. */
void TwoLevelAEC_idle(void* state, AecBlock* block);

/* Switches the path watch and its guard on (the default) or off (two levels only; one level
 * has neither). */
void TwoLevelAEC_setPathWatch(void* state, int on);

/* Switches the shadow filter on (the default where it exists) or off. */
void TwoLevelAEC_setShadow(void* state, int on);

/* Times the path watch found a changed echo path since init (0 with one level). */
int TwoLevelAEC_pathChanges(const void* state);

/* Derived settings, exposed for the configuration table. */
int TwoLevelAEC_binsPerBlock(float update_code, int numbins, int* two_levels);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_TWOLEVELAEC_H_ */
