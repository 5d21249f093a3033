/* Time-delay estimation: applies a fixed delay and an automatic one estimated by GCC-PHAT over
 * long frames, to 16-bit planar blocks (nummics runs of blocksize samples, then numrefs runs).
 * A positive fixed delay delays the microphones, a negative one the references. The fixed delay
 * is only where the reference starts: the reference's correlation history is taken before it,
 * so an echo that arrives earlier than the fixed delay is found too and the reference is then
 * delayed less (applied lag > 0, down to no delay at all); a later echo delays it more (applied
 * lag < 0). The total reference delay is never negative. The estimation
 * work is spread over a cycle of C blocks. Not thread-safe; the scratch memory handed over
 * with TDE_setTmpMem must not be used by anything else while TDE_process runs. */
#ifndef FRONTEND_DSP_TDE_H_
#define FRONTEND_DSP_TDE_H_

#include "frontend_dsp/DelayedBuffer.h"
#include "frontend_dsp/OptRfft.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TDE {
  int nummics;
  int numrefs;
  int blocksize;
  int mode; /* 0 pass-through, 1 fixed delay only, 2 fixed plus automatic */
  int half; /* H = N / 2 */
  int fixed_delay;
  DelayedBuffer* fixed_mic;
  DelayedBuffer* fixed_ref;
  OptRfftPlan* fft;
  short* history; /* 2 rings of ringlen: microphone mix, reference mix */
  int ringlen;
  int wpos;
  int rpos;
  float* spectra; /* 2 x N packed: microphone, reference */
  int cycle;
  int cycle_index;
  int interval; /* blocks from one round's decision to the next (>= cycle) */
  int later_interval; /* the interval once the warm-up is over */
  int warmup_left;    /* decisions with a far end until then */
  int paused;         /* no rounds: the owner knows the reference is silent */
  int* bins_per_block; /* cycle entries */
  int next_bin;
  float energy;
  float* cross; /* smoothed cross-spectrum S, packed */
  float* phase; /* S / |S|, packed */
  int last_peak_lag;
  int prev_peak_lag; /* the decision before the last one */
  int applied_lag;
  DelayedBuffer* auto_mic;
  DelayedBuffer* auto_ref;
  float* window;
  float* corr_scratch;
  float* frame_scratch;
} TDE;

/* nummics > 0, numrefs >= 0, blocksize > 0. fixed_delay in samples (signed); auto_range < 0
 * switches estimation off, 0 means 16000 samples. 0, or FE_ERR_MEMORY with *out null. */
int TDE_init(int nummics, int numrefs, int blocksize, int fixed_delay, int auto_range, TDE** out);
void TDE_free(TDE* t);
/* Bytes of scratch memory the caller must hand over (16 H); 0 for null or without estimation. */
int TDE_getTmpMemSize(const TDE* t);
/* Ignored when either argument is null. The memory stays the caller's. */
void TDE_setTmpMem(TDE* t, void* mem);
/* In place: the block leaves delayed. */
void TDE_process(TDE* t, short* block);
/* Runs one estimation round (decision, cross-spectrum update, transforms: `cycle` blocks)
 * every `first` blocks until `after` decisions have found a correlated far end, then every
 * `later` blocks, idle in between; an interval of at most `cycle` (the default) runs the
 * rounds back to back. No effect without estimation. */
void TDE_setInterval(TDE* t, int first, int after, int later);
/* While paused the blocks are delayed and recorded but no round runs (a silent reference
 * carries no delay to find); rounds resume where they stopped. No effect without estimation. */
void TDE_setPaused(TDE* t, int paused);
/* fixed delay + applied lag, samples; negative means the references are delayed. */
int TDE_delay(const TDE* t);
/* Places the references `ref_delay` samples late (clamped to what the lines hold) as if the
 * estimator had decided it; a fresh estimator started from an earlier one's placement keeps
 * the echo aligned while it re-estimates. No effect without estimation. */
void TDE_placeReference(TDE* t, int ref_delay);
/* The references' current delay in samples (>= 0). */
int TDE_referenceDelay(const TDE* t);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_TDE_H_ */
