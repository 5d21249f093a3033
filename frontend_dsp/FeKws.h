/* The echo-cancellation pipeline (algorithm set 5): per 10 ms block of 160 samples at 16 kHz the
 * start ramp, delay estimation, sub-band echo cancellation with post-filter, neural residual-echo
 * suppression (two outputs), neural noise suppression, double-talk gain, bypass monitor and the
 * output fade-in ramps. Single-threaded except fe_kws_apply_scale, which may be called from
 * another thread (the ramp it sets is handed over as one atomic value). */
#ifndef FRONTEND_DSP_FEKWS_H_
#define FRONTEND_DSP_FEKWS_H_

#include "frontend_dsp/FeEngine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FeAecHandle FeAecHandle;

FeAecHandle* fe_kws_init(fe_config* cfg);
/* len a multiple of 320 bytes (else -2); out (and out2 when given) receive len bytes. */
int fe_kws_process_micref(FeAecHandle* h, const char* mic, const char* ref, int len, short* out,
                          short* out2, int* out_len);
int fe_kws_reset(FeAecHandle* h);
int fe_kws_apply_scale(FeAecHandle* h, int scale);
int fe_kws_uninit(FeAecHandle** h);
const char* fe_kws_get_version(void);

/* The over-suppression factors stored in the last 128 bytes of a model file as
 * ":<main>,<recognition>" (digits, '.', 'f'), optionally followed by non-digits. 0, or -1. */
int get_beta_from_mdl(const char* path, float* beta_vad, float* beta_asr);
/* The same over a tail already in memory (size bytes, the file's last up to 128). */
int fe_kws_parse_beta_tail(const char* tail, int size, float* beta_vad, float* beta_asr);

/* Number of input samples whose start ramp has been undone, and the pending shift (tests). */
int fe_kws_undone_count(const FeAecHandle* h);
int fe_kws_pending(const FeAecHandle* h);
/* Bypass latency in samples. */
int fe_kws_latency(const FeAecHandle* h);
/* The betas in use (-1 without the suppressor). */
void fe_kws_betas(const FeAecHandle* h, float* beta_vad, float* beta_asr);

/* The delay estimator's report for one block: a new positive delay moves the pending shift by
 * the change; a shift below zero is added to the undone count instead. */
void fe_kws_note_delay(int delay, int* last_delay, int* pending, int* undone);
/* Takes one block off the pending shift: returns the first sample of this block whose start
 * ramp is to be undone (160: none, the whole block is still pending). */
int fe_kws_take_pending(int* pending);
/* Undoes the start ramp over m samples of x from s on; r is the undone count (updated). */
void recover_var_len(float* x, int s, int m, int* r);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_FEKWS_H_ */
