/*
 * Runs the echo-cancellation pipeline on blocks of 160 samples: start ramp, delay estimation, echo
 * cancellation, residual-echo and noise suppression, double-talk gain, bypass and output ramps.
 * fe_kws_init builds the optional stages the config asks for and adds up their latencies for the
 * bypass; process_block takes every block through them in a fixed order and copies the stage named
 * by asr_src to out2. Delay tracking and the suppressor's view of the microphone are linked
 * through pending and undone. A handle serves one thread, except that fe_kws_apply_scale passes
 * its request over atomically.
 */
#include "frontend_dsp/FeKws.h"

#include <ctype.h>
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "convsdk/utils/input_file.h"
#include "frontend_dsp/AecStage.h"
#include "frontend_dsp/Bypass.h"
#include "frontend_dsp/DtdVad.h"
#include "frontend_dsp/PPFBank.h"
#include "frontend_dsp/PWFRES.h"
#include "frontend_dsp/QspNNmask.h"
#include "frontend_dsp/QspOptNet.h"
#include "frontend_dsp/TDE.h"
#include "frontend_dsp/TwoLevelAEC.h"

#define BLOCK 160
#define BLOCK_BYTES 320
/* Ramp lengths are in blocks of 10 ms at 16 kHz: the start ramp lasts 1.5 s, ramp 1 takes 4 s
   after the first bypass exit and 0.4 s after later ones. */
#define START_RAMP_BLOCKS 150
#define RAMP1_FIRST 400
#define RAMP1_LATER 40
/* The check starts at 1 and gives up once its count before the increment exceeds this, so on its
   40th block. */
#define DT_CHECK_LIMIT 39
/* The long-tail canceller: level-one length in blocks and update code (two levels, 16 bins per
 * block). */
#define AEC_TAIL_BLOCKS 32
#define AEC_TAIL_UPDATE 110.0f
/* The delay estimator runs its rounds back to back for the first 3 s of far end (60 rounds),
 * which find the bulk delay, then one every 400 ms: the delay changes rarely, and the
 * transforms of a second of audio were half of the front end's CPU when they ran every 50 ms. */
#define TDE_WARMUP_ROUND_BLOCKS 5
#define TDE_WARMUP_ROUNDS 60
#define TDE_ROUND_BLOCKS 40
/* After the canceller finds a changed echo path, rounds run back to back again until 20 of
 * them have heard the far end (1 s): a moved loudspeaker may have moved the bulk delay too. */
#define TDE_CHANGE_ROUNDS 20

static const char kVersion[] = "fe aec v2.0.202304";

/* Where the second output is tapped. */
enum AsrTap { TAP_NONE, TAP_TDE, TAP_AEC, TAP_AES_ASR, TAP_AES, TAP_NNMASK, TAP_DTDVAD };

struct FeAecHandle {
  /* Borrowed, not copied: fe_kws_reset reads it again, so it must outlive the handle. */
  const fe_config* cfg;
  PPFBankAnalyzer* analyzer;
  PPFBankSynthesizer* synthesizer;
  TDE* tde;
  void* tde_scratch;
  AecStage aec;
  AecStage pwfres;
  AecBlock aec_block;
  AecBlock pwfres_block;
  DtdVadNs* dtd;
  /* Ring of dtd_delay samples that holds the output back before the double-talk gain; dtd_pos is
     the next slot to read and refill. */
  short* dtd_line;
  int dtd_delay;
  int dtd_pos;
  QspOptModel* aes_model;
  QspNNmask* aes;
  int aes_channels;
  int16_t* aes_work;
  int aes_align;
  /* Two-block rings that share aes_ring_pos, which alternates between 0 and 160. */
  int16_t* aes_ref_ring;
  int16_t* aes_mic_ring;
  int aes_ring_pos;
  float beta_vad, beta_asr;
  QspOptModel* ns_model;
  QspNNmask* ns;
  Bypass* bypass;
  int latency;
  short work[2 * BLOCK];
  Matrix* input;  /* 2 x 160: mic, ref */
  Matrix* output; /* 2 x 160 */
  ComplexMatrix* spectra;  /* mic, ref */
  ComplexMatrix* mic_view;
  ComplexMatrix* ref_view;
  ComplexMatrix* nearend;
  ComplexMatrix* echo;
  ComplexMatrix* synth_in; /* view: nearend, ref spectrum */
  int start_ramp_len, start_ramp_n;
  int last_delay;
  /* Number of start-ramp samples already restored, or counted as such, for the suppressor's
     microphone input; it is the position in the ramp that recover_var_len continues from. */
  int undone;
  int path_changes; /* the canceller's count, last seen */
  /* Samples of delay growth not yet worked off; that many microphone samples are left unrestored
     first. */
  int pending;
  int tap;
  int ramp1_len, ramp1_n;
  int exits;
  int dt_check, dt_flag;
  int ramp_enable;
  int ramp2_len, ramp2_n;
  atomic_int ramp2_request; /* -1 none, else the new length */
};

static float to_float(short x) {
  float v = (float)x / 32768.0f;
  return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

static short to_int16(float x) {
  float v = x * 32768.0f;
  /* Clamped first, the rounding gives the ends as before; floorf(v + 0.5f) without the
   * library call (truncation, one down for a negative fraction) and without branches, so
   * that the row loop vectorises. */
  v = v < -32768.0f ? -32768.0f : v;
  v = v > 32767.0f ? 32767.0f : v;
  const float y = v + 0.5f;
  /* The cast truncates toward zero, so negative fractions need one step down: v = -2.7 gives y =
     -2.2, i = -2 and the result -3, while v = 2.7 gives y = 3.2 and 3. */
  const int i = (int)y;
  return (short)((float)i > y ? i - 1 : i);
}

static void row_to_int16(const float* row, short* dst) {
  for (int i = 0; i < BLOCK; ++i) dst[i] = to_int16(row[i]);
}

/* Truncates toward zero, so -3 at gain 0.5 gives -1. There is no clipping: the gain must keep the
   product within the range of a short, as ramp_gain does by staying below 1 while n < N. */
static short scale_sample(short s, float gain) {
  return (short)(uint16_t)(uint32_t)(int32_t)((float)s * gain);
}

/* Fifth power of a line rising from 0.01 towards 1, held at 0.01 or above. With N = 400 the floor
   lasts for the first 157 blocks, and n = 200 gives 0.505^5, about 0.033. N must not be 0; the
   callers ensure that by testing n < N first. */
static float ramp_gain(int n, int N) {
  const float x = (float)n * 0.99f / (float)N + 0.01f;
  const float g = x * x * x * x * x;
  return g > 0.01f ? g : 0.01f;
}

/* An unknown or null name means that no stage writes out2. The taps aes_asr, nnmask and dtdvad
   also write nothing when their stage was not created. */
static int tap_of(const char* name) {
  if (name == NULL) return TAP_NONE;
  if (strcmp(name, "tde") == 0) return TAP_TDE;
  if (strcmp(name, "aec") == 0) return TAP_AEC;
  if (strcmp(name, "aes_asr") == 0) return TAP_AES_ASR;
  if (strcmp(name, "aes") == 0) return TAP_AES;
  if (strcmp(name, "nnmask") == 0) return TAP_NNMASK;
  if (strcmp(name, "dtdvad") == 0) return TAP_DTDVAD;
  return TAP_NONE;
}

/* Milliseconds become samples at 16 per ms with a negative sign, so 100 gives -1600; values
   outside 1..500 give no fixed delay. */
static int tde_fixed(const fe_config* c) {
  return c->alg_TDE_fixed >= 1 && c->alg_TDE_fixed <= 500 ? -16 * c->alg_TDE_fixed : 0;
}

static int tde_range(const fe_config* c) {
  return c->alg_TDE_auto >= 81 && c->alg_TDE_auto <= 500 ? 16 * c->alg_TDE_auto : 1280;
}

/* Undoes the start ramp on the m samples from x + s, where *r says how many ramp samples are
   already done. With *r = 240 and m = 160, the first 80 belong to ramp block 1 and are divided by
   0.0166, the other 80 to block 2 and by 0.0232. Only two gains are used, so m must not exceed one
   block. Once *r reaches 24000 the ramp is over and nothing changes. */
void recover_var_len(float* x, int s, int m, int* r) {
  const int R = START_RAMP_BLOCKS * BLOCK;
  int run = m < R - *r ? m : R - *r;
  if (run < 1) return;
  const int k = *r / BLOCK;
  int first = (k + 1) * BLOCK - *r;
  if (first > run) first = run;
  const float d1 = (float)k * 0.99f / START_RAMP_BLOCKS + 0.01f;
  const float d2 = (float)(k + 1) * 0.99f / START_RAMP_BLOCKS + 0.01f;
  for (int i = 0; i < first; ++i) x[s + i] /= d1;
  for (int i = first; i < run; ++i) x[s + i] /= d2;
  *r += run;
}

/* Turns a change of the estimated delay into samples to skip. From 0 to 400 adds 400 to pending; a
   later drop to 300 takes 100 off, and whatever pending cannot cover goes to undone. Delays of 0
   or less are ignored and leave last_delay as it was. */
void fe_kws_note_delay(int delay, int* last_delay, int* pending, int* undone) {
  if (delay <= 0 || delay == *last_delay) return;
  *pending += delay - *last_delay;
  if (*pending < 0) {
    /* The reference moved back: those samples count as already restored. */
    *undone += -*pending;
    *pending = 0;
  }
  *last_delay = delay;
}

/* Hands out pending in portions of at most one block: 400 gives 160, 160, 80 and then 0. */
int fe_kws_take_pending(int* pending) {
  if (*pending >= BLOCK) {
    *pending -= BLOCK;
    return BLOCK;
  }
  if (*pending < 1) return 0;
  const int from = *pending;
  *pending = 0;
  return from;
}

/* Reads two numbers backwards from the end of tail, laid out as ":first,second", because what
   precedes them is arbitrary model data. For ":0.5,0.8" plus a newline it gives 0.5 and 0.8. Signs
   are not accepted, so the results are not negative. The outputs are written only on success. */
int fe_kws_parse_beta_tail(const char* tail, int size, float* beta_vad, float* beta_asr) {
  if (tail == NULL || size <= 0 || beta_vad == NULL || beta_asr == NULL) return -1;
  /* Trailing non-digits (a newline, say) are allowed after the second value. */
  int end = size;
  while (end > 0 && !isdigit((unsigned char)tail[end - 1])) --end;
#define BETA_CHAR(c) (isdigit((unsigned char)(c)) || (c) == '.' || (c) == 'f')
  int b2 = end;
  while (b2 > 0 && BETA_CHAR(tail[b2 - 1])) --b2;
  if (b2 == end || b2 == 0 || tail[b2 - 1] != ',') return -1;
  const int e1 = b2 - 1;
  int b1 = e1;
  while (b1 > 0 && BETA_CHAR(tail[b1 - 1])) --b1;
  if (b1 == e1 || b1 == 0 || tail[b1 - 1] != ':') return -1;
#undef BETA_CHAR
  char first[64], second[64];
  /* Leaves room for the terminator that strtof needs; the tail itself has none. */
  if (e1 - b1 >= (int)sizeof first || end - b2 >= (int)sizeof second) return -1;
  memcpy(first, tail + b1, (size_t)(e1 - b1));
  first[e1 - b1] = '\0';
  memcpy(second, tail + b2, (size_t)(end - b2));
  second[end - b2] = '\0';
  char* stop1 = NULL;
  char* stop2 = NULL;
  const float v1 = strtof(first, &stop1);
  const float v2 = strtof(second, &stop2);
  /* A run such as "." or "f" passes the character test but holds no number. */
  if (stop1 == first || stop2 == second) return -1;
  if (!isfinite(v1) || !isfinite(v2)) return -1;
  *beta_vad = v1;
  *beta_asr = v2;
  return 0;
}

int get_beta_from_mdl(const char* path, float* beta_vad, float* beta_asr) {
  if (path == NULL) return -1;
  if (!InputFile_CheckLayerModel(path)) return -1;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  char tail[128];
  int rc = -1;
  if (fseek(f, 0, SEEK_END) == 0) {
    const long size = ftell(f);
    /* Only the last 128 bytes are searched, and a shorter file counts as having no betas. */
    if (size >= (long)sizeof tail && fseek(f, size - (long)sizeof tail, SEEK_SET) == 0 &&
        fread(tail, 1, sizeof tail, f) == sizeof tail) {
      rc = fe_kws_parse_beta_tail(tail, (int)sizeof tail, beta_vad, beta_asr);
    }
  }
  fclose(f);
  return rc;
}

/* Shared by init and reset, so that a replacement estimator gets the same range and round schedule
   as the first. */
static int make_tde(const fe_config* cfg, TDE** out) {
  const int rc = TDE_init(1, 1, BLOCK, tde_fixed(cfg), tde_range(cfg), out);
  if (rc == 0) TDE_setInterval(*out, TDE_WARMUP_ROUND_BLOCKS, TDE_WARMUP_ROUNDS, TDE_ROUND_BLOCKS);
  return rc;
}

static int feat_settings(QspNNmask* nm, int dither) {
  QspNNmaskFeatCfg f;
  memset(&f, 0, sizeof f);
  f.low_freq_hz = 20;
  f.win_ms = 40;
  f.hop_ms = 20;
  f.dither = (uint8_t)dither;
  f.preemph = 0.97f;
  f.mel_bands = 80;
  f.delta_win = 0;
  f.delta_order = 0;
  f.log_floor = 1.1921e-7f;
  return Qsp_NNmaskSetFeat(nm, &f);
}

FeAecHandle* fe_kws_init(fe_config* cfg) {
  if (cfg == NULL) return NULL;
  /* Writes to the caller's struct, which for fe_init is the engine's own copy. */
  if (cfg->alg_TDE_enable > 1) cfg->alg_TDE_enable = 1;
  FeAecHandle* h = (FeAecHandle*)calloc(1, sizeof(FeAecHandle));
  if (h == NULL) return NULL;
  h->cfg = cfg;
  h->start_ramp_len = START_RAMP_BLOCKS;
  h->tap = tap_of(cfg->asr_src);
  h->ramp1_len = RAMP1_FIRST;
  /* Count equal to length means ramp 1 is idle; process_block starts it by setting the count to 0. */
  h->ramp1_n = RAMP1_FIRST;
  h->ramp_enable = cfg->alg_RAMP_enable;
  h->beta_vad = h->beta_asr = -1.0f;
  atomic_init(&h->ramp2_request, -1);
  int L = 0;

  if (cfg->alg_TDE_enable && make_tde(cfg, &h->tde) != 0) goto fail;

  if (cfg->alg_AEC_enable) {
    if (PPFBankAnalyzer_init(2, 1, &h->analyzer) != 0) goto fail;
    if (PPFBankSynthesizer_init(2, 1, &h->synthesizer) != 0) goto fail;
    /* Rooms ring for hundreds of milliseconds: the first level models 32 blocks (320 ms) of
     * echo after the placed reference, re-estimating 16 of the 160 bins per block. A short
     * search range keeps the former single-level, one-block canceller. */
    TwoLevelAECParams ap = {1, 1, BLOCK, cfg->alg_TDE_auto <= 200 ? 1 : AEC_TAIL_BLOCKS,
                            cfg->alg_TDE_auto <= 200 ? 1.0f : AEC_TAIL_UPDATE, 0.0f, 0.0f};
    if (TwoLevelAEC_init(&ap, &h->aec) != 0) goto fail;
    PWFRESParams pp = {1, 1, BLOCK, 2, 0.2f};
    if (PWFRES_init(&pp, &h->pwfres) != 0) goto fail;
    L = 320;
  }

  if (cfg->vad_model_file != NULL) {
    h->dtd = dtd_vad_ns_init(cfg->vad_model_file);
    if (h->dtd == NULL) goto fail;
    h->dtd_delay = cfg->alg_VAD_delay * 16;
    if (h->dtd_delay > 0) {
      /* Zeroed, so the first dtd_delay samples to come out are silence. A delay of 100 ms takes
         1600 samples. */
      h->dtd_line = (short*)calloc((size_t)h->dtd_delay, sizeof(short));
      if (h->dtd_line == NULL) goto fail;
    }
    L += h->dtd_delay;
  }

  if (cfg->aes_model_file != NULL) {
    h->aes_model = QspOpt_CreateModelFromBin(cfg->aes_model_file);
    if (h->aes_model == NULL) goto fail;
    h->aes = Qsp_NNmaskInit(h->aes_model, 16000);
    if (h->aes == NULL || feat_settings(h->aes, 0) != 0) goto fail;
    float fv = -1.0f, fa = -1.0f;
    /* A config beta of 0 or more wins over the one in the file, for each value separately. If the
       file holds none, both must come from the config or the init fails. */
    if (get_beta_from_mdl(cfg->aes_model_file, &fv, &fa) == 0) {
      h->beta_vad = cfg->alg_AES_beta_vad >= 0.0f ? cfg->alg_AES_beta_vad : fv;
      h->beta_asr = cfg->alg_AES_beta_asr >= 0.0f ? cfg->alg_AES_beta_asr : fa;
    } else {
      if (!(cfg->alg_AES_beta_vad >= 0.0f && cfg->alg_AES_beta_asr >= 0.0f)) goto fail;
      h->beta_vad = cfg->alg_AES_beta_vad;
      h->beta_asr = cfg->alg_AES_beta_asr;
    }
    if (Qsp_NNmaskSetBeta(h->aes, h->beta_vad, h->beta_asr) != 0) goto fail;
    QspNNmaskInfo info;
    if (Qsp_NNmaskGetInfo(h->aes, &info) != 0 || info.channels < 1) goto fail;
    h->aes_channels = info.channels;
    /* One run of 160 samples per model input: the cancelled signal, the reference, then the
       microphone if the model has more than two inputs. */
    h->aes_work = (int16_t*)calloc((size_t)info.channels * BLOCK, sizeof(int16_t));
    if (h->aes_work == NULL) goto fail;
    h->aes_align = cfg->alg_AES_alignEn;
    if (h->aes_align) {
      h->aes_ref_ring = (int16_t*)calloc(2 * BLOCK, sizeof(int16_t));
      h->aes_mic_ring = (int16_t*)calloc(2 * BLOCK, sizeof(int16_t));
      if (h->aes_ref_ring == NULL || h->aes_mic_ring == NULL) goto fail;
    }
    L += 480;
  }

  if (cfg->nnmask_model_file != NULL) {
    h->ns_model = QspOpt_CreateModelFromBin(cfg->nnmask_model_file);
    if (h->ns_model == NULL) goto fail;
    h->ns = Qsp_NNmaskInit(h->ns_model, 16000);
    if (h->ns == NULL || feat_settings(h->ns, 1) != 0) goto fail;
    QspNNmaskInfo info;
    /* The suppressor runs on the one output channel: a model of more inputs would read past it. */
    if (Qsp_NNmaskGetInfo(h->ns, &info) != 0 || info.channels != 1) goto fail;
    L += 480;
  }

  h->latency = L;
  /* The bypass is given the summed latency of the enabled stages: cancellation with both
     suppressors and no double-talk stage makes 320 + 480 + 480 = 1280 samples. */
  h->bypass = Bypass_init(L < 0 ? 0 : L, BLOCK);
  if (h->bypass == NULL) goto fail;
  if (Matrix_init(2, BLOCK, 0, &h->input) != 0) goto fail;
  if (Matrix_init(2, BLOCK, 0, &h->output) != 0) goto fail;
  if (ComplexMatrix_init(2, BLOCK, 0, &h->spectra) != 0) goto fail;
  if (ComplexMatrix_init(1, BLOCK, 1, &h->mic_view) != 0) goto fail;
  if (ComplexMatrix_init(1, BLOCK, 1, &h->ref_view) != 0) goto fail;
  if (ComplexMatrix_init(1, BLOCK, 0, &h->nearend) != 0) goto fail;
  if (ComplexMatrix_init(1, BLOCK, 0, &h->echo) != 0) goto fail;
  if (ComplexMatrix_init(2, BLOCK, 1, &h->synth_in) != 0) goto fail;
  /* The views are set once and point into spectra and nearend, so later writes there reach the
     synthesizer without a copy. Replacing either matrix would mean setting the views again. */
  ComplexMatrix_rows_var(h->spectra, 0, 0, 1, h->mic_view);
  ComplexMatrix_rows_var(h->spectra, 1, 0, 1, h->ref_view);
  ComplexMatrix_rows_var(h->nearend, 0, 0, 1, h->synth_in);
  ComplexMatrix_rows_var(h->spectra, 1, 1, 1, h->synth_in);
  h->aec_block.mic = h->mic_view;
  h->aec_block.ref = h->ref_view;
  h->aec_block.nearend = h->nearend;
  h->aec_block.echo = h->echo;
  /* Both stages share the same buffers, so the second one starts from the near end and echo that
     the canceller left. */
  h->pwfres_block = h->aec_block;

  if (h->tde != NULL) {
    /* The handle owns this memory and not the estimator, so it survives a reset and is passed on
       to the new one. */
    h->tde_scratch = calloc(1, (size_t)TDE_getTmpMemSize(h->tde) + 16);
    if (h->tde_scratch == NULL) goto fail;
    TDE_setTmpMem(h->tde, h->tde_scratch);
  }
  return h;

fail:
  /* Members not yet built are null from calloc, so the normal release also serves a half-built
     handle. */
  fe_kws_uninit(&h);
  return NULL;
}

/* Replaces only the delay estimator; filters, ramps, last_delay, pending and undone stay as they
   are. Without an estimator it does nothing and returns 0. */
int fe_kws_reset(FeAecHandle* h) {
  if (h == NULL || h->tde == NULL) return 0;
  TDE* fresh = NULL;
  const int rc = make_tde(h->cfg, &fresh);
  if (rc == 0) {
    /* The new estimator starts where the old one had placed the reference: after a pause of
     * the far end the echo is usually where it was, and re-estimating takes a second. */
    TDE_placeReference(fresh, TDE_referenceDelay(h->tde));
    /* The old estimator goes only after its replacement exists and has taken over the placement;
       if creation fails, the old one stays in use. */
    TDE_free(h->tde);
    h->tde = fresh;
  }
  TDE_setTmpMem(h->tde, h->tde_scratch);
  return rc;
}

int fe_kws_apply_scale(FeAecHandle* h, int scale) {
  if (h == NULL) return -1;
  /* Milliseconds become 10 ms blocks, so 250 gives 25, and values below 10 give 0, which ends a
     running ramp 2. A request not yet picked up is overwritten by a newer one. */
  atomic_store(&h->ramp2_request, scale / 10 < 0 ? 0 : scale / 10);
  return 0;
}

int fe_kws_uninit(FeAecHandle** hp) {
  if (hp == NULL || *hp == NULL) return 0;
  FeAecHandle* h = *hp;
  Matrix_free(h->input);
  Matrix_free(h->output);
  ComplexMatrix_free(h->spectra);
  ComplexMatrix_free(h->mic_view);
  ComplexMatrix_free(h->ref_view);
  ComplexMatrix_free(h->nearend);
  ComplexMatrix_free(h->echo);
  ComplexMatrix_free(h->synth_in);
  PPFBankAnalyzer_free(h->analyzer);
  PPFBankSynthesizer_free(h->synthesizer);
  TDE_free(h->tde);
  if (h->aec.state != NULL) h->aec.free(h->aec.state);
  if (h->pwfres.state != NULL) h->pwfres.free(h->pwfres.state);
  if (h->dtd != NULL) dtd_vad_ns_free(h->dtd);
  free(h->dtd_line);
  /* Each suppressor was created on its model, so it is shut down before the model is released. */
  if (h->aes != NULL) Qsp_NNmaskDeInit(h->aes);
  if (h->aes_model != NULL) QspOpt_ReleaseModel(h->aes_model);
  free(h->aes_work);
  free(h->aes_ref_ring);
  free(h->aes_mic_ring);
  if (h->ns != NULL) Qsp_NNmaskDeInit(h->ns);
  if (h->ns_model != NULL) QspOpt_ReleaseModel(h->ns_model);
  if (h->bypass != NULL) Bypass_deInit(h->bypass);
  free(h->tde_scratch);
  free(h);
  *hp = NULL;
  return 0;
}

const char* fe_kws_get_version(void) { return kVersion; }

int fe_kws_undone_count(const FeAecHandle* h) { return h == NULL ? -1 : h->undone; }
int fe_kws_pending(const FeAecHandle* h) { return h == NULL ? -1 : h->pending; }
int fe_kws_latency(const FeAecHandle* h) { return h == NULL ? -1 : h->latency; }
void fe_kws_betas(const FeAecHandle* h, float* beta_vad, float* beta_asr) {
  if (beta_vad != NULL) *beta_vad = h != NULL ? h->beta_vad : -1.0f;
  if (beta_asr != NULL) *beta_asr = h != NULL ? h->beta_asr : -1.0f;
}

/* Reads the 160-sample slot at *pos of a two-slot ring into dst, stores src there. */
static void ring_delay(int16_t* ring, int pos, const int16_t* src, int16_t* dst) {
  /* Each slot is read again two calls later, since pos alternates, so dst gets the block from 320
     samples ago and silence for the first two. The temporary copy also allows src and dst to be
     the same buffer. */
  int16_t tmp[BLOCK];
  memcpy(tmp, ring + pos, sizeof tmp);
  memcpy(ring + pos, src, sizeof tmp);
  memcpy(dst, tmp, sizeof tmp);
}

static int peak_abs(const short* x) {
  int m = 0;
  for (int i = 0; i < BLOCK; ++i) {
    /* Widened to int first, so that -32768 becomes 32768 instead of overflowing a short. */
    const int a = x[i] < 0 ? -(int)x[i] : x[i];
    if (a > m) m = a;
  }
  return m;
}

static void apply_gain(short* x, float gain) {
  for (int i = 0; i < BLOCK; ++i) x[i] = scale_sample(x[i], gain);
}

/* Handles one block; the order of the steps matters because later ones read what earlier ones left
   in input, output and out. out2 may be null. */
static void process_block(FeAecHandle* h, const short* mic_in, const short* ref_in, short* out,
                          short* out2) {
  short* work = h->work;
  /* Works on a copy, microphone first and reference after it, because step 11 needs the inputs
     without the start ramp. */
  memcpy(work, mic_in, sizeof(short) * BLOCK);
  memcpy(work + BLOCK, ref_in, sizeof(short) * BLOCK);

  /* 1. start ramp */
  if (h->start_ramp_n < h->start_ramp_len) {
    /* Gain in units of 1/32768, rising from 328 (0.01) in the first block to 32550 (0.99) in the
       last. Microphone and reference get the same gain, so their ratio is kept. recover_var_len
       divides by the same line in floating point, so the two must change together. */
    const short g = (short)(h->start_ramp_n * 32439 / 150 + 328);
    for (int i = 0; i < 2 * BLOCK; ++i) work[i] = (short)(((int32_t)g * work[i] + 1) >> 15);
    h->start_ramp_n++;
  }

  /* 2. delay estimation; no rounds while bypassed: the reference has been silent for a second */
  if (h->tde != NULL) {
    /* This state dates from before Bypass_get_data sees the block; step 4 reads it again
       afterwards. */
    TDE_setPaused(h->tde, h->bypass->state == BYPASS_BYPASSED);
    TDE_process(h->tde, work);
    fe_kws_note_delay(TDE_delay(h->tde), &h->last_delay, &h->pending, &h->undone);
  }

  /* 3. to float */
  float* mic_row = h->input->rows[0];
  float* ref_row = h->input->rows[1];
  for (int i = 0; i < BLOCK; ++i) {
    mic_row[i] = to_float(work[i]);
    ref_row[i] = to_float(work[BLOCK + i]);
  }
  if (out2 != NULL && h->tap == TAP_TDE) row_to_int16(mic_row, out2);

  /* 4. bypass monitor input */
  Bypass_get_data(h->bypass, mic_row, ref_row);
  /* This block's output will be the raw microphone: the stages only keep their histories
   * going (the far end is silent: no echo path to adapt, no echo to mask). */
  const int bypassed = h->bypass->state == BYPASS_BYPASSED;

  /* 5. echo cancellation */
  if (h->aec.state != NULL) {
    PPFBankAnalyzer_process(h->analyzer, h->input, h->spectra);
    if (bypassed) {
      TwoLevelAEC_idle(h->aec.state, &h->aec_block);
    } else {
      h->aec.process(h->aec.state, &h->aec_block);
    }
    const int changes = TwoLevelAEC_pathChanges(h->aec.state);
    /* Comparing with the last seen count makes one path change restart the fast rounds once, not
       on every block that follows. */
    if (changes != h->path_changes) {
      h->path_changes = changes;
      if (h->tde != NULL)
        TDE_setInterval(h->tde, TDE_WARMUP_ROUND_BLOCKS, TDE_CHANGE_ROUNDS, TDE_ROUND_BLOCKS);
    }
    h->pwfres.process(h->pwfres.state, &h->pwfres_block);
    /* The re-synthesised reference (row 1) feeds only the double-talk gain: without it one
     * inverse transform per block is spared. */
    PPFBankSynthesizer_processFirst(h->synthesizer, h->synth_in, h->output, h->dtd != NULL ? 2 : 1);
  } else {
    /* Without the canceller the input stands in for its output, so the later stages read
       microphone and reference from the same two rows either way. */
    Matrix_copy(h->output, h->input);
  }
  if (out2 != NULL && h->tap == TAP_AEC) row_to_int16(h->output->rows[0], out2);

  /* 6. residual-echo suppression */
  if (h->aes != NULL) {
    /* The canceller's output lags by 320 samples, so the other model inputs are held back by the
       same two blocks. Without a canceller there is no lag and they go straight in. */
    const int delayed = h->aes_align && h->aec.state != NULL;
    int16_t* w = h->aes_work;
    row_to_int16(h->output->rows[0], w);
    int16_t block[BLOCK];
    row_to_int16(ref_row, block);
    if (delayed) {
      ring_delay(h->aes_ref_ring, h->aes_ring_pos, block, w + BLOCK);
    } else {
      memcpy(w + BLOCK, block, sizeof block);
    }
    if (h->aes_channels > 2) {
      const int from = fe_kws_take_pending(&h->pending);
      /* Skips the samples still owed to a delay change, then undoes the start ramp on the rest: 80
         pending leaves the first 80 as they are. Changing mic_row in place is possible here
         because the bypass, the canceller and the TDE tap have already read it, so just the
         model's third input is affected. */
      if (from < BLOCK) recover_var_len(mic_row, from, BLOCK - from, &h->undone);
      row_to_int16(mic_row, block);
      if (delayed) {
        ring_delay(h->aes_mic_ring, h->aes_ring_pos, block, w + 2 * BLOCK);
      } else {
        memcpy(w + 2 * BLOCK, block, sizeof block);
      }
    }
    /* Switched once per block, after both rings have used the position. */
    if (delayed) h->aes_ring_pos = BLOCK - h->aes_ring_pos;
    int16_t* recog = out2 != NULL && h->tap == TAP_AES_ASR ? out2 : NULL;
    if (bypassed) {
      Qsp_NNmaskPassNs2Chs(h->aes, w, out, recog);
    } else {
      Qsp_NNmaskRunNs2Chs(h->aes, w, out, recog);
    }
  } else {
    row_to_int16(h->output->rows[0], out);
  }

  /* 7. */
  if (out2 != NULL && h->tap == TAP_AES) memcpy(out2, out, sizeof(short) * BLOCK);

  /* 8. noise suppression */
  if (h->ns != NULL) {
    Qsp_NNmaskRunNs(h->ns, out, out);
    if (out2 != NULL && h->tap == TAP_NNMASK) memcpy(out2, out, sizeof(short) * BLOCK);
  }

  /* 9. double-talk gain */
  if (h->dtd != NULL) {
    /* The gain comes from the current block but acts on samples that entered the line dtd_delay
       earlier, so it can fall before the speech that caused it comes out. With a delay of 1600
       samples it leads by ten blocks. */
    const float gain = dtd_vad_ns(h->dtd, h->output->rows[0], h->output->rows[1]);
    if (h->dtd_delay > 0) {
      for (int i = 0; i < BLOCK; ++i) {
        const short leaving = h->dtd_line[h->dtd_pos];
        h->dtd_line[h->dtd_pos] = out[i];
        h->dtd_pos = (h->dtd_pos + 1) % h->dtd_delay;
        out[i] = scale_sample(leaving, gain);
      }
    } else {
      apply_gain(out, gain);
    }
    if (out2 != NULL && h->tap == TAP_DTDVAD) memcpy(out2, out, sizeof(short) * BLOCK);
  }

  /* 10. bypass */
  const int b = Bypass_process(h->bypass, out, out2);
  if (b == 1) {
    fe_kws_reset(h);
  } else if (b == 2) {
    /* The first exit starts the 4 s ramp at once. Later exits only arm the check in step 11, which
       decides when the short ramp begins. */
    if (h->exits == 0) {
      h->ramp1_n = 0;
    } else {
      h->ramp1_len = RAMP1_LATER;
      h->dt_check = 1;
    }
    h->exits++;
  }

  /* 11. double-talk check on the raw inputs */
  if (h->dt_check != 0) {
    const int before = h->dt_check;
    h->dt_check++;
    const double t = peak_abs(mic_in);
    const double v = peak_abs(ref_in);
    /* Close to 0 for equal peaks and towards 1 when one dominates; the sign then tells which is
       louder. Microphone 1000 against reference 3000 gives q = 0.4, sq = -0.4 and flag 0; swapped,
       they give flag 1. The flag is 0 when the microphone peak is below about 0.63 of the
       reference's. The added constant avoids 0/0 in silence, which gives sq = -1 and flag 0. */
    const double q = 1.0 - 2.0 * t * v / (t * t + v * v + 1.0737418);
    const double sq = t > v ? q : -q;
    const int flag = sq < -0.1 ? 0 : 1;
    /* The ramp starts when the flag turns from 0 to 1, or at the latest on the 40th block. Step 12
       then applies its first gain to this same block. */
    if (before > DT_CHECK_LIMIT || (h->dt_flag == 0 && flag == 1)) {
      h->ramp1_n = 0;
      h->dt_check = 0;
    }
    h->dt_flag = flag;
  }

  /* 12. ramp 1 */
  if (h->ramp1_n < h->ramp1_len) {
    /* The count advances even with ramps disabled, so the state runs the same either way. Only out
       is ramped, not out2. */
    if (h->ramp_enable) apply_gain(out, ramp_gain(h->ramp1_n, h->ramp1_len));
    h->ramp1_n++;
    /* A running ramp cancels a check armed meanwhile, so the ramp is not restarted halfway. */
    h->dt_check = 0;
  }

  /* 13. ramp 2 */
  if (h->ramp2_n < h->ramp2_len) {
    /* Applied on top of ramp 1: while both run, their gains multiply. */
    if (h->ramp_enable) apply_gain(out, ramp_gain(h->ramp2_n, h->ramp2_len));
    h->ramp2_n++;
  }
}

int fe_kws_process_micref(FeAecHandle* h, const char* mic, const char* ref, int len, short* out,
                          short* out2, int* out_len) {
  /* len is in bytes and must be a multiple of 320; the 960-byte frames used at 48000 pass as three
     blocks. out_len counts bytes too, although out holds shorts. */
  if (len % BLOCK_BYTES != 0) return -2;
  if (h == NULL || mic == NULL || ref == NULL || out == NULL || out_len == NULL) return -1;
  *out_len = 0;
  if (len < BLOCK_BYTES) return 0;
  /* A scale request from another thread is taken whole, once per call. */
  const int request = atomic_exchange(&h->ramp2_request, -1);
  if (request >= 0) {
    /* Restarts ramp 2 from its quietest gain, even if one was still running; a length of 0 leaves
       it off. */
    h->ramp2_len = request;
    h->ramp2_n = 0;
  }
  for (int k = 0; k < len / BLOCK_BYTES; ++k) {
    short mic_block[BLOCK], ref_block[BLOCK];
    /* Copied because the char pointers need not be aligned for short access. */
    memcpy(mic_block, mic + k * BLOCK_BYTES, BLOCK_BYTES);
    memcpy(ref_block, ref + k * BLOCK_BYTES, BLOCK_BYTES);
    process_block(h, mic_block, ref_block, out + k * BLOCK, out2 != NULL ? out2 + k * BLOCK : NULL);
    *out_len += BLOCK_BYTES;
  }
  return 0;
}
