#include "frontend_dsp/TwoLevelAEC.h"

#include <assert.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/SseComplex.h"

#include "frontend_dsp/Blas.h"
#include "frontend_dsp/PPFBank.h"

static int init_transform(TwoLevelAEC* a);

/* Path watch. Per-block smoothing of the spectra; the mean coherences count bins whose
 * reference carries at least WATCH_BIN_SHARE of the reference's power. The echo is audible
 * when the microphone's coherence with the reference exceeds WATCH_AUDIBLE; the path has
 * changed when the residual keeps more than WATCH_SHARE of it for WATCH_RUN blocks, after
 * level one once held it below half of that for WATCH_ARM blocks. Level one then restarts:
 * history rows older than RESTART_KEEP blocks (before the change, which the watch finds about
 * that late) and both levels' estimates are cleared, so they refill from the new path alone,
 * and every bin is re-estimated every block for QUICK_BLOCKS blocks.
 * Guard: a bin whose level-one residual is louder than its microphone (in this block and with
 * powers smoothed by GUARD_SMOOTH) drops level one's echo, so a stale path does not add echo
 * while level one refills, and level two follows the microphone there. */
#define WATCH_FIELDS 9
#define WATCH_SMOOTH 0.9f
#define WATCH_BIN_SHARE 1e-4f
#define WATCH_AUDIBLE 0.3f
#define WATCH_SHARE 0.5f
#define WATCH_RUN 10
#define WATCH_ARM 50
#define QUICK_BLOCKS 100
#define RESTART_KEEP 20
#define GUARD_SMOOTH 0.5f
#define ROWS_MAX 128 /* longest modulation transform whose lanes go through rows on the stack */

/* Shadow: a short per-bin filter of SHADOW_TAPS blocks (lags -1 .. SHADOW_TAPS-2, as the
 * mixer's first taps) adapted every block by normalised LMS, so it follows a new path in a
 * few tenths of a second where level one, updating a bin every few blocks over a long window,
 * needs most of a second. Its fast steps also learn part of a near-end talker, so a bin takes
 * its residual only where that cannot be the talker's:
 * - within QUICK_BLOCKS of a path change the watch found (it does not fire on double talk),
 *   while the shadow's smoothed residual power is below SHADOW_TAKE of level one's;
 * - otherwise, only while it is also below SHADOW_CLEAR of the microphone's (a talker is not
 *   echo: in double talk neither residual falls that far below the microphone) and the
 *   shadow's echo is at most SHADOW_ECHO of level one's (where the shadow predicts a sustained
 *   talker harmonic, level one, slow, predicts only the echo).
 * The bin gives it back once its residual rises to level one's or, outside a change, above
 * SHADOW_KEEP of the microphone's; the shadow's residual power follows a rise at once, so a
 * talker's onset drops the shadow in that block. */
#define SHADOW_TAPS 6
#define SHADOW_STEP 0.8f
#define SHADOW_SMOOTH 0.7f
#define SHADOW_TAKE 0.8f
#define SHADOW_CLEAR 0.1f
#define SHADOW_KEEP 0.25f
#define SHADOW_ECHO 1.5f
#define SHADOW_REG 0.005f
#define SHADOW_FLOOR 1e-3f
#define SHADOW_PEAK_DECAY 0.99f
/* per bin: smoothed residual powers of the shadow, level one and the microphone; the choice;
 * the reference's peak power; smoothed echo powers of the shadow and level one */
#define SHADOW_FIELDS 7

int TwoLevelAEC_binsPerBlock(float update_code, int numbins, int* two_levels) {
  int c = (int)update_code;
  if (c < 1) c = 116;
  int two = c > 100;
  int d = two ? c % 100 : c;
  int m;
  if (d <= 1)
    m = 1;
  else if (d == 2)
    m = 2;
  else if (d <= 4)
    m = 4;
  else if (d == 5)
    m = 5;
  else if (d <= 8)
    m = 8;
  else if (d <= 10)
    m = 10;
  else if (d <= 16 && numbins > 160)
    m = 16;
  else
    m = 20;
  if (two_levels) *two_levels = two;
  return numbins / m;
}

void TwoLevelAEC_free(void* state) {
  TwoLevelAEC* a = (TwoLevelAEC*)state;
  if (a == NULL) return;
  ComplexTensor3_free(a->mic_hist);
  ComplexTensor3_free(a->ref_hist);
  ComplexMatrix_free(a->mic_mod);
  ComplexMatrix_free(a->ref_mod);
  Vector_free(a->window);
  free(a->lanes);
  LaneFft_free(&a->fft);
  if (a->level1) {
    /* Estimator 0 owns what the others share: free it last. */
    for (int b = a->numbins - 1; b >= 0; --b) AuxIVAAEC_free(a->level1[b]);
    free(a->level1);
  }
  ComplexMatrix_free(a->scratch_near);
  ComplexMatrix_free(a->scratch_echo);
  ComplexMatrix_free(a->mic_prev);
  ComplexMatrix_free(a->ref_prev);
  ComplexMatrix_free(a->residual);
  ComplexMatrix_free(a->echo1);
  BlockMixer_free(a->mixer);
  AuxIVAAEC_free(a->level2);
  free(a->watch);
  free(a->shadow_taps);
  free(a->shadow_pow);
  free(a);
}

int TwoLevelAEC_init(const TwoLevelAECParams* p, AecStage* stage) {
  assert(p != NULL && stage != NULL);
  assert(p->nummics > 0 && p->numrefs > 0 && p->numbins > 0 && p->aec_power >= 0);
  stage->state = NULL;
  stage->free = NULL;
  stage->process = NULL;
  TwoLevelAEC* a = (TwoLevelAEC*)calloc(1, sizeof(TwoLevelAEC));
  if (a == NULL) return FE_ERR_MEMORY;
  a->nummics = p->nummics;
  a->numrefs = p->numrefs;
  a->numbins = p->numbins;
  a->taps_l1 = p->aec_power == 0 ? 16 : p->aec_power;
  a->modlen = 2;
  while (a->modlen < 2 * a->taps_l1) a->modlen <<= 1;
  a->bins_per_block = TwoLevelAEC_binsPerBlock(p->update_code, p->numbins, &a->two_levels);
  a->base_bins_per_block = a->bins_per_block;
  a->watch_on = 1;
  if (p->forgetting > 0.0f)
    a->alpha1 = p->forgetting > 1.0f ? 1.0f : p->forgetting;
  else
    a->alpha1 = a->two_levels ? 0.85f : 0.8f;
  a->alpha2 = a->two_levels ? 0.9f : 0.995f;
  a->gain = p->gain_db != 0.0f ? (float)sqrt(pow(10.0, p->gain_db / 10.0)) : 1.0f;

  const int v = a->modlen;
  int rc = ComplexTensor3_init(v, a->nummics, a->numbins, 0, &a->mic_hist);
  if (rc == FE_OK) rc = ComplexTensor3_init(v, a->numrefs, a->numbins, 0, &a->ref_hist);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->nummics, v, 0, &a->mic_mod);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->numrefs, v, 0, &a->ref_mod);
  if (rc == FE_OK) rc = Vector_init(v, 0, &a->window);
  if (rc == FE_OK) Window_sqrtHann(a->window);
  if (rc == FE_OK) rc = init_transform(a);
  if (rc == FE_OK) {
    a->level1 = (AuxIVAAEC**)calloc((size_t)a->numbins, sizeof(AuxIVAAEC*));
    if (a->level1 == NULL) rc = FE_ERR_MEMORY;
  }
  for (int b = 0; rc == FE_OK && b < a->numbins; ++b)
    rc = AuxIVAAEC_init(b == 0 ? NULL : a->level1[0], a->nummics, a->numrefs, v, 0,
                        &a->level1[b], a->alpha1);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->nummics, v, 0, &a->scratch_near);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->nummics, v, 0, &a->scratch_echo);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->nummics, a->numbins, 1, &a->mic_prev);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->numrefs, a->numbins, 1, &a->ref_prev);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->nummics, a->numbins, 0, &a->residual);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->nummics, a->numbins, 0, &a->echo1);
  if (rc == FE_OK)
    rc = BlockMixer_init(a->numrefs, a->nummics, a->numbins, a->taps_l1 + 1, &a->mixer);
  if (rc == FE_OK)
    rc = AuxIVAAEC_init(NULL, a->nummics, a->numrefs, a->numbins, 1, &a->level2, a->alpha2);
  if (rc == FE_OK && a->two_levels) {
    a->watch = (float*)calloc((size_t)a->numbins * WATCH_FIELDS, sizeof(float));
    if (a->watch == NULL) rc = FE_ERR_MEMORY;
  }
  if (rc == FE_OK && a->two_levels && a->nummics == 1 && a->numrefs == 1 &&
      a->modlen >= SHADOW_TAPS + 1) {
    a->shadow_taps = (float*)calloc((size_t)a->numbins * SHADOW_TAPS * 2, sizeof(float));
    a->shadow_pow = (float*)calloc((size_t)a->numbins * SHADOW_FIELDS, sizeof(float));
    if (a->shadow_taps == NULL || a->shadow_pow == NULL) rc = FE_ERR_MEMORY;
    a->shadow_on = 1;
  }
  if (rc != FE_OK) {
    TwoLevelAEC_free(a);
    return rc;
  }
  stage->free = TwoLevelAEC_free;
  stage->process = TwoLevelAEC_process;
  stage->state = a;
  return FE_OK;
}

static int init_transform(TwoLevelAEC* a) {
  const int v = a->modlen;
  const int vectors = 2 * v * (a->nummics + a->numrefs + a->nummics * a->numrefs);
  a->lanes = (float*)aligned_alloc(sizeof(LaneVec), sizeof(LaneVec) * (size_t)vectors);
  if (a->lanes == NULL) return FE_ERR_MEMORY;
  memset(a->lanes, 0, sizeof(LaneVec) * (size_t)vectors);
  return LaneFft_init(v, &a->fft);
}

static LaneVec* lanes_of(TwoLevelAEC* a, int set) {
  return (LaneVec*)a->lanes + 2 * (size_t)a->modlen * set;
}

/* Windowed fibres of bins b .. b+count-1 of one channel, transformed across blocks. */
static void modulation_spectra(TwoLevelAEC* a, const ComplexTensor3* hist, int j, int b,
                               int count, LaneVec* re, LaneVec* im) {
  const int v = a->modlen;
  const float* w = a->window->data;
#if defined(__SSE2__) && LANEFFT_LANES == 8
  if (count == LANEFFT_LANES) {
    /* Eight pairs to (re, im) lanes by shuffles, then the window: the same products. */
    for (int t = 0; t < v; ++t) {
      const float* p = &hist->fibres[t][j][b].re;
      __m128 r0, i0, r1, i1;
      sse_deal(p, &r0, &i0);
      sse_deal(p + 8, &r1, &i1);
      const __m128 wt = _mm_set1_ps(w[t]);
      float* r = (float*)&re[t];
      float* i = (float*)&im[t];
      _mm_store_ps(r, _mm_mul_ps(r0, wt));
      _mm_store_ps(r + 4, _mm_mul_ps(r1, wt));
      _mm_store_ps(i, _mm_mul_ps(i0, wt));
      _mm_store_ps(i + 4, _mm_mul_ps(i1, wt));
    }
    LaneFft_run(&a->fft, re, im, 0);
    return;
  }
#endif
  for (int t = 0; t < v; ++t) {
    const DspComplex* p = hist->fibres[t][j] + b;
    LaneVec r = {0}, i = {0};
    if (count == LANEFFT_LANES) {
      for (int l = 0; l < LANEFFT_LANES; ++l) {
        r[l] = p[l].re;
        i[l] = p[l].im;
      }
    } else {
      for (int l = 0; l < count; ++l) {
        r[l] = p[l].re;
        i[l] = p[l].im;
      }
    }
    re[t] = r * w[t];
    im[t] = i * w[t];
  }
  LaneFft_run(&a->fft, re, im, 0);
}

/* Lane l of a transformed set into row `row` of a channels x v matrix. */
static void lane_to_row(const TwoLevelAEC* a, const LaneVec* re, const LaneVec* im, int l,
                        ComplexMatrix* m, int row) {
  /* Through float pointers: a vector indexed by a variable lane goes through memory. */
  const float* restrict r = (const float*)re + l;
  const float* restrict i = (const float*)im + l;
  DspComplex* restrict d = m->rows[row];
  const int v = a->modlen;
  for (int f = 0; f < v; ++f) {
    d[f].re = r[f * LANEFFT_LANES];
    d[f].im = i[f * LANEFFT_LANES];
  }
}

/* All eight lanes of a transformed set as rows: rows[l][f] = (re[f][l], im[f][l]). */
static void lanes_to_rows(const LaneVec* re, const LaneVec* im, int v, DspComplex (*rows)[ROWS_MAX]) {
  for (int f = 0; f < v; ++f) {
    const float* r = (const float*)&re[f];
    const float* i = (const float*)&im[f];
#if defined(__SSE2__) && LANEFFT_LANES == 8
    const __m128 r0 = _mm_load_ps(r), r1 = _mm_load_ps(r + 4);
    const __m128 i0 = _mm_load_ps(i), i1 = _mm_load_ps(i + 4);
    const __m128 p01 = _mm_unpacklo_ps(r0, i0), p23 = _mm_unpackhi_ps(r0, i0);
    const __m128 p45 = _mm_unpacklo_ps(r1, i1), p67 = _mm_unpackhi_ps(r1, i1);
    _mm_storel_pi((__m64*)&rows[0][f], p01);
    _mm_storeh_pi((__m64*)&rows[1][f], p01);
    _mm_storel_pi((__m64*)&rows[2][f], p23);
    _mm_storeh_pi((__m64*)&rows[3][f], p23);
    _mm_storel_pi((__m64*)&rows[4][f], p45);
    _mm_storeh_pi((__m64*)&rows[5][f], p45);
    _mm_storel_pi((__m64*)&rows[6][f], p67);
    _mm_storeh_pi((__m64*)&rows[7][f], p67);
#else
    for (int l = 0; l < LANEFFT_LANES; ++l) {
      rows[l][f].re = r[l];
      rows[l][f].im = i[l];
    }
#endif
  }
}

/* The inverse: eight rows (echo paths, one per lane) into the lanes of a set. */
static void rows_to_lanes(const DspComplex* const* rows, int v, LaneVec* re, LaneVec* im) {
  for (int f = 0; f < v; ++f) {
    float* r = (float*)&re[f];
    float* i = (float*)&im[f];
#if defined(__SSE2__) && LANEFFT_LANES == 8
    for (int h = 0; h < 2; ++h) {
      const __m128 z = _mm_setzero_ps();
      const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(z, (const __m64*)&rows[4 * h][f]),
                                      (const __m64*)&rows[4 * h + 1][f]);
      const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(z, (const __m64*)&rows[4 * h + 2][f]),
                                      (const __m64*)&rows[4 * h + 3][f]);
      _mm_store_ps(r + 4 * h, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_store_ps(i + 4 * h, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#else
    for (int l = 0; l < LANEFFT_LANES; ++l) {
      r[l] = rows[l][f].re;
      i[l] = rows[l][f].im;
    }
#endif
  }
}

/* Level one with one microphone and one reference over a full set of lanes: the lanes go to
 * rows and back by transposes instead of one strided lane at a time; the estimators' updates
 * are the same. */
static void update_level1_rows(TwoLevelAEC* a, int b) {
  const int v = a->modlen;
  DspComplex mic[LANEFFT_LANES][ROWS_MAX], ref[LANEFFT_LANES][ROWS_MAX];
  lanes_to_rows(lanes_of(a, 0), lanes_of(a, 0) + v, v, mic);
  lanes_to_rows(lanes_of(a, 1), lanes_of(a, 1) + v, v, ref);
  const DspComplex* paths[LANEFFT_LANES];
  for (int l = 0; l < LANEFFT_LANES; ++l) {
    AuxIVAAEC* e = a->level1[b + l];
    AuxIVAAEC_processRow(e, mic[l], ref[l]);
    paths[l] = AuxIVAAEC_echoPath(e)->fibres[0][0];
  }
  rows_to_lanes(paths, v, lanes_of(a, 2), lanes_of(a, 2) + v);
}

/* Level one for bins b .. b+count-1 (count <= LANEFFT_LANES): their modulation spectra, the
 * estimators' update, and the echo paths back to the mixer's taps. */
static void update_level1(TwoLevelAEC* a, int b, int count) {
  const int v = a->modlen, M = a->nummics, R = a->numrefs;
  for (int j = 0; j < M; ++j)
    modulation_spectra(a, a->mic_hist, j, b, count, lanes_of(a, j), lanes_of(a, j) + v);
  for (int n = 0; n < R; ++n)
    modulation_spectra(a, a->ref_hist, n, b, count, lanes_of(a, M + n), lanes_of(a, M + n) + v);
  /* Rows of whole groups of four entries: no pad to fill. */
  const int rows = M == 1 && R == 1 && count == LANEFFT_LANES && v <= ROWS_MAX && v % 4 == 0;
  if (rows) update_level1_rows(a, b);
  for (int l = 0; l < LANEFFT_LANES && !rows; ++l) {
    if (l >= count) break; /* unused lanes keep earlier, finite values */
    for (int j = 0; j < M; ++j)
      lane_to_row(a, lanes_of(a, j), lanes_of(a, j) + v, l, a->mic_mod, j);
    for (int n = 0; n < R; ++n)
      lane_to_row(a, lanes_of(a, M + n), lanes_of(a, M + n) + v, l, a->ref_mod, n);
    AuxIVAAEC* e = a->level1[b + l];
    AuxIVAAEC_process(e, a->mic_mod, a->ref_mod, a->scratch_near, a->scratch_echo);
    const ComplexTensor3* w = AuxIVAAEC_echoPath(e);
    for (int j = 0; j < M; ++j)
      for (int n = 0; n < R; ++n) {
        float* restrict path = (float*)lanes_of(a, M + R + j * R + n) + l;
        const DspComplex* restrict p = w->fibres[j][n];
        for (int f = 0; f < v; ++f) {
          path[f * LANEFFT_LANES] = p[f].re;
          path[(v + f) * LANEFFT_LANES] = p[f].im;
        }
      }
  }
  const float scale = 1.0f / (float)v;
  for (int j = 0; j < M; ++j)
    for (int n = 0; n < R; ++n) {
      LaneVec* re = lanes_of(a, M + R + j * R + n);
      LaneVec* im = re + v;
      LaneFft_run(&a->fft, re, im, 1);
      ComplexMatrix* f = BlockMixer_filter(a->mixer, j, n);
      for (int t = 0; t <= a->taps_l1; ++t) {
        /* Tap 0 carries the lag of -1 block (the circular end of the taps). */
        const int lag = t == 0 ? v - 1 : t - 1;
        const LaneVec sr = re[lag] * scale, si = im[lag] * scale;
        DspComplex* restrict row = f->rows[t] + b;
        if (count == LANEFFT_LANES) {
          for (int l = 0; l < LANEFFT_LANES; ++l) {
            row[l].re = sr[l];
            row[l].im = si[l];
          }
        } else {
          for (int l = 0; l < count; ++l) {
            row[l].re = sr[l];
            row[l].im = si[l];
          }
        }
      }
    }
}

static void smooth_cross(float* s, const DspComplex* x, const DspComplex* r, float k) {
  s[0] = k * s[0] + (1.0f - k) * (x->re * r->re + x->im * r->im);
  s[1] = k * s[1] + (1.0f - k) * (x->im * r->re - x->re * r->im);
}

static float coherence(const float* cross, float p, float rr) {
  return (cross[0] * cross[0] + cross[1] * cross[1]) / (p * rr + 1e-30f);
}

static void restart_level1(TwoLevelAEC* a) {
  const int keep = a->modlen < RESTART_KEEP ? a->modlen : RESTART_KEEP;
  ComplexTensor3_zeroRows(a->mic_hist, 0, a->modlen - keep);
  ComplexTensor3_zeroRows(a->ref_hist, 0, a->modlen - keep);
  for (int b = 0; b < a->numbins; ++b) AuxIVAAEC_restart(a->level1[b]);
  AuxIVAAEC_restart(a->level2);
  a->quick_left = QUICK_BLOCKS;
  a->bins_per_block = a->numbins;
}

static float power(const DspComplex* x) { return x->re * x->re + x->im * x->im; }

#if defined(__SSE2__)
/* Bins b .. b+3 of run_shadow in lanes, each lane doing the scalar loop's operations in the
 * same order (same bits); returns the first bin left to the scalar loop. */
static int shadow_lanes(int n, const DspComplex* const* x, float* const* hr, float* const* hi,
                        float* const* s, DspComplex* e, DspComplex* e1, const DspComplex* m,
                        float floor, int changed) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 k = _mm_set1_ps(SHADOW_SMOOTH), k1 = _mm_set1_ps(1.0f - SHADOW_SMOOTH);
  const __m128 decay = _mm_set1_ps(SHADOW_PEAK_DECAY), step = _mm_set1_ps(SHADOW_STEP);
  const __m128 reg = _mm_set1_ps(SHADOW_TAPS * SHADOW_REG), fl = _mm_set1_ps(floor);
  const __m128 take_c = _mm_set1_ps(SHADOW_TAKE), clear_c = _mm_set1_ps(SHADOW_CLEAR);
  const __m128 keep_c = _mm_set1_ps(SHADOW_KEEP), echo_c = _mm_set1_ps(SHADOW_ECHO);
  int b = 0;
  for (; b + 4 <= n; b += 4) {
    __m128 xr[SHADOW_TAPS], xi[SHADOW_TAPS];
    __m128 yr = zero, yi = zero, px = zero;
    for (int t = 0; t < SHADOW_TAPS; ++t) {
      sse_deal(&x[t][b].re, &xr[t], &xi[t]);
      const __m128 h_r = _mm_loadu_ps(hr[t] + b), h_i = _mm_loadu_ps(hi[t] + b);
      yr = _mm_add_ps(yr, _mm_sub_ps(_mm_mul_ps(h_r, xr[t]), _mm_mul_ps(h_i, xi[t])));
      yi = _mm_add_ps(yi, _mm_add_ps(_mm_mul_ps(h_r, xi[t]), _mm_mul_ps(h_i, xr[t])));
      px = _mm_add_ps(px, _mm_add_ps(_mm_mul_ps(xr[t], xr[t]), _mm_mul_ps(xi[t], xi[t])));
    }
    __m128 mr, mi, er1, ei1, yr1, yi1;
    sse_deal(&m[b].re, &mr, &mi);
    sse_deal(&e[b].re, &er1, &ei1);
    sse_deal(&e1[b].re, &yr1, &yi1);
    const __m128 er = _mm_sub_ps(mr, yr), ei = _mm_sub_ps(mi, yi);
    const __m128 ps = _mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei));
    const __m128 p1 = _mm_add_ps(_mm_mul_ps(er1, er1), _mm_mul_ps(ei1, ei1));
    const __m128 now = _mm_add_ps(_mm_mul_ps(xr[1], xr[1]), _mm_mul_ps(xi[1], xi[1]));
    /* maxps(a, b) is a > b ? a : b, the scalar conditionals exactly */
    const __m128 s4 = _mm_max_ps(now, _mm_mul_ps(decay, _mm_loadu_ps(s[4] + b)));
    _mm_storeu_ps(s[4] + b, s4);
    const __m128 g = _mm_div_ps(step, _mm_add_ps(_mm_add_ps(px, _mm_mul_ps(reg, s4)), fl));
    for (int t = 0; t < SHADOW_TAPS; ++t) {
      const __m128 ur = _mm_add_ps(_mm_mul_ps(er, xr[t]), _mm_mul_ps(ei, xi[t]));
      const __m128 ui = _mm_sub_ps(_mm_mul_ps(ei, xr[t]), _mm_mul_ps(er, xi[t]));
      _mm_storeu_ps(hr[t] + b, _mm_add_ps(_mm_loadu_ps(hr[t] + b), _mm_mul_ps(g, ur)));
      _mm_storeu_ps(hi[t] + b, _mm_add_ps(_mm_loadu_ps(hi[t] + b), _mm_mul_ps(g, ui)));
    }
#define SMOOTH(f, val) \
  _mm_add_ps(_mm_mul_ps(k, _mm_loadu_ps(s[f] + b)), _mm_mul_ps(k1, (val)))
    const __m128 s0 = _mm_max_ps(ps, SMOOTH(0, ps));
    const __m128 s5 = SMOOTH(5, _mm_add_ps(_mm_mul_ps(yr, yr), _mm_mul_ps(yi, yi)));
    const __m128 s6 = SMOOTH(6, _mm_add_ps(_mm_mul_ps(yr1, yr1), _mm_mul_ps(yi1, yi1)));
    const __m128 s1 = SMOOTH(1, p1);
    const __m128 s2 = SMOOTH(2, _mm_add_ps(_mm_mul_ps(mr, mr), _mm_mul_ps(mi, mi)));
#undef SMOOTH
    _mm_storeu_ps(s[0] + b, s0);
    _mm_storeu_ps(s[5] + b, s5);
    _mm_storeu_ps(s[6] + b, s6);
    _mm_storeu_ps(s[1] + b, s1);
    _mm_storeu_ps(s[2] + b, s2);
    const __m128 fresh = _mm_cmpeq_ps(_mm_loadu_ps(s[3] + b), zero);
    __m128 takef = _mm_cmplt_ps(s0, _mm_mul_ps(take_c, s1));
    __m128 takeh = _mm_cmplt_ps(s0, s1);
    if (!changed) {
      takef = _mm_and_ps(takef, _mm_cmplt_ps(s0, _mm_mul_ps(clear_c, s2)));
      takeh = _mm_and_ps(takeh, _mm_cmplt_ps(s0, _mm_mul_ps(keep_c, s2)));
    }
    __m128 take = _mm_or_ps(_mm_and_ps(fresh, takef), _mm_andnot_ps(fresh, takeh));
    if (!changed) take = _mm_andnot_ps(_mm_cmpgt_ps(s5, _mm_mul_ps(echo_c, s6)), take);
    _mm_storeu_ps(s[3] + b, _mm_and_ps(take, one));
    if (_mm_movemask_ps(take) == 0) continue;
    const __m128 nr = _mm_or_ps(_mm_and_ps(take, er), _mm_andnot_ps(take, er1));
    const __m128 ni = _mm_or_ps(_mm_and_ps(take, ei), _mm_andnot_ps(take, ei1));
    const __m128 nyr = _mm_or_ps(_mm_and_ps(take, yr), _mm_andnot_ps(take, yr1));
    const __m128 nyi = _mm_or_ps(_mm_and_ps(take, yi), _mm_andnot_ps(take, yi1));
    sse_weave(&e[b].re, nr, ni);
    sse_weave(&e1[b].re, nyr, nyi);
  }
  return b;
}
#endif

/* The shadow's residual for every bin, its update, and the choice per bin between it and
 * level one's residual; a chosen bin's residual and echo replace level one's. */
static void run_shadow(TwoLevelAEC* a) {
  const int v = a->modlen, n = a->numbins;
  DspComplex* e = a->residual->rows[0];
  DspComplex* e1 = a->echo1->rows[0];
  const DspComplex* m = a->mic_prev->rows[0];
  const DspComplex* x[SHADOW_TAPS];
  float *hr[SHADOW_TAPS], *hi[SHADOW_TAPS], *s[SHADOW_FIELDS];
  for (int t = 0; t < SHADOW_TAPS; ++t) {
    x[t] = a->ref_hist->fibres[v - 1 - t][0];
    hr[t] = a->shadow_taps + (size_t)(2 * t) * n;
    hi[t] = hr[t] + n;
  }
  for (int f = 0; f < SHADOW_FIELDS; ++f) s[f] = a->shadow_pow + (size_t)f * n;
  /* Regularisation: a share of the bin's recent peak reference power, and a floor from the
   * whole band's, so a bin whose reference fades does not blow its taps up on noise. */
  float mean = 0.0f;
  for (int b = 0; b < n; ++b) mean += power(&x[1][b]);
  a->shadow_level = mean > SHADOW_PEAK_DECAY * a->shadow_level ? mean
                                                               : SHADOW_PEAK_DECAY * a->shadow_level;
  const float floor = SHADOW_TAPS * SHADOW_FLOOR * a->shadow_level / (float)n + 1e-12f;
  const float k = SHADOW_SMOOTH;
  const int changed = a->quick_left > 0;
  int b = 0;
#if defined(__SSE2__)
  b = shadow_lanes(n, x, hr, hi, s, e, e1, m, floor, changed);
#endif
  for (; b < n; ++b) {
    float yr = 0.0f, yi = 0.0f, px = 0.0f;
    for (int t = 0; t < SHADOW_TAPS; ++t) {
      const DspComplex xt = x[t][b];
      yr += hr[t][b] * xt.re - hi[t][b] * xt.im;
      yi += hr[t][b] * xt.im + hi[t][b] * xt.re;
      px += xt.re * xt.re + xt.im * xt.im;
    }
    const float er = m[b].re - yr, ei = m[b].im - yi;
    const float ps = er * er + ei * ei, p1 = power(&e[b]);
    const float now = power(&x[1][b]);
    s[4][b] = now > SHADOW_PEAK_DECAY * s[4][b] ? now : SHADOW_PEAK_DECAY * s[4][b];
    const float g = SHADOW_STEP / (px + SHADOW_TAPS * SHADOW_REG * s[4][b] + floor);
    for (int t = 0; t < SHADOW_TAPS; ++t) {
      const DspComplex xt = x[t][b];
      hr[t][b] += g * (er * xt.re + ei * xt.im);
      hi[t][b] += g * (ei * xt.re - er * xt.im);
    }
    s[0][b] = k * s[0][b] + (1.0f - k) * ps;
    if (ps > s[0][b]) s[0][b] = ps;
    s[5][b] = k * s[5][b] + (1.0f - k) * (yr * yr + yi * yi);
    s[6][b] = k * s[6][b] + (1.0f - k) * power(&e1[b]);
    s[1][b] = k * s[1][b] + (1.0f - k) * p1;
    s[2][b] = k * s[2][b] + (1.0f - k) * power(&m[b]);
    int take;
    if (changed)
      take = s[3][b] == 0.0f ? s[0][b] < SHADOW_TAKE * s[1][b] : s[0][b] < s[1][b];
    else if (s[5][b] > SHADOW_ECHO * s[6][b])
      take = 0;
    else
      take = s[3][b] == 0.0f ? s[0][b] < SHADOW_TAKE * s[1][b] && s[0][b] < SHADOW_CLEAR * s[2][b]
                             : s[0][b] < s[1][b] && s[0][b] < SHADOW_KEEP * s[2][b];
    s[3][b] = take ? 1.0f : 0.0f;
    if (!take) continue;
    e[b].re = er;
    e[b].im = ei;
    e1[b].re = yr;
    e1[b].im = yi;
  }
}

/* Level one's echo out of the residual of bins where it adds more than it removes, lately and
 * in this block: one block alone (the far end's return after idling meets a stale mixer
 * history) must not hand level two the whole echo for the blocks after it. */
static void guard_level1(TwoLevelAEC* a) {
  DspComplex* e = a->residual->rows[0];
  DspComplex* e1 = a->echo1->rows[0];
  const DspComplex* m = a->mic_prev->rows[0];
  for (int b = 0; b < a->numbins; ++b) {
    const float* w = a->watch + (size_t)b * WATCH_FIELDS;
    if (w[8] > w[7] && power(&e[b]) > power(&m[b])) {
      e[b] = m[b];
      e1[b].re = e1[b].im = 0.0f;
    }
  }
}

/* Runs on level one's residual: a near end lowers the residual's coherence with the reference
 * as it lowers the microphone's, so only echo level one no longer models can raise it. */
static void watch_path(TwoLevelAEC* a) {
  const float k = WATCH_SMOOTH;
  const DspComplex* m = a->mic_prev->rows[0];
  const DspComplex* e = a->residual->rows[0];
  const DspComplex* r = a->ref_prev->rows[0];
  float total = 0.0f;
  for (int b = 0; b < a->numbins; ++b) {
    float* w = a->watch + (size_t)b * WATCH_FIELDS;
    w[0] = k * w[0] + (1.0f - k) * power(&r[b]);
    w[1] = k * w[1] + (1.0f - k) * power(&m[b]);
    w[2] = k * w[2] + (1.0f - k) * power(&e[b]);
    smooth_cross(w + 3, &m[b], &r[b], k);
    smooth_cross(w + 5, &e[b], &r[b], k);
    w[7] = GUARD_SMOOTH * w[7] + (1.0f - GUARD_SMOOTH) * power(&m[b]);
    w[8] = GUARD_SMOOTH * w[8] + (1.0f - GUARD_SMOOTH) * power(&e[b]);
    total += w[0];
  }
  float mic = 0.0f, res = 0.0f;
  int n = 0;
  for (int b = 0; b < a->numbins; ++b) {
    const float* w = a->watch + (size_t)b * WATCH_FIELDS;
    if (w[0] <= WATCH_BIN_SHARE * total) continue;
    mic += coherence(w + 3, w[1], w[0]);
    res += coherence(w + 5, w[2], w[0]);
    ++n;
  }
  if (a->quick_left > 0) {
    if (--a->quick_left == 0) a->bins_per_block = a->base_bins_per_block;
    return;
  }
  if (n == 0 || mic < WATCH_AUDIBLE * n) {
    a->watch_run = 0;
    return;
  }
  if (a->watch_armed < WATCH_ARM) {
    a->watch_armed = res < 0.5f * WATCH_SHARE * mic ? a->watch_armed + 1 : 0;
    return;
  }
  a->watch_run = res > WATCH_SHARE * mic ? a->watch_run + 1 : 0;
  if (a->watch_run >= WATCH_RUN) {
    a->watch_run = 0;
    a->path_changes++;
    restart_level1(a);
  }
}

void TwoLevelAEC_setPathWatch(void* state, int on) {
  TwoLevelAEC* a = (TwoLevelAEC*)state;
  a->watch_on = on != 0;
  if (!on && a->quick_left > 0) {
    a->quick_left = 0;
    a->bins_per_block = a->base_bins_per_block;
  }
}

void TwoLevelAEC_setShadow(void* state, int on) {
  TwoLevelAEC* a = (TwoLevelAEC*)state;
  a->shadow_on = on != 0 && a->shadow_taps != NULL;
}

int TwoLevelAEC_pathChanges(const void* state) {
  return state == NULL ? 0 : ((const TwoLevelAEC*)state)->path_changes;
}

void TwoLevelAEC_idle(void* state, AecBlock* blk) {
  TwoLevelAEC* a = (TwoLevelAEC*)state;
  const int v = a->modlen;
  /* Only the newest history row follows (it is the previous block for the output and for the
   * first block after the far end's return); older rows and the mixer's history keep blocks of
   * a silent reference, which add nothing to the estimates: no rows are moved. */
  ComplexTensor3_horizontalSlice(a->mic_hist, v - 1, a->mic_prev);
  ComplexTensor3_horizontalSlice(a->ref_hist, v - 1, a->ref_prev);
  for (int i = 0; i < a->nummics; ++i)
    for (int k = 0; k < a->numbins; ++k) {
      blk->nearend->rows[i][k] = a->mic_prev->rows[i][k];
      a->mic_prev->rows[i][k] = blk->mic->rows[i][k];
      blk->echo->rows[i][k].re = blk->echo->rows[i][k].im = 0.0f;
    }
  for (int n = 0; n < a->numrefs; ++n)
    memcpy(a->ref_prev->rows[n], blk->ref->rows[n], sizeof(DspComplex) * (size_t)a->numbins);
  if (a->gain != 1.0f) BLAS_multiply_scm(blk->nearend, blk->nearend, a->gain);
}

void TwoLevelAEC_process(void* state, AecBlock* blk) {
  TwoLevelAEC* a = (TwoLevelAEC*)state;
  const int v = a->modlen;
  assert(blk->mic->numrows == a->nummics && blk->mic->numcols == a->numbins);
  assert(blk->ref->numrows == a->numrefs && blk->ref->numcols == a->numbins);
  assert(blk->nearend->numrows == a->nummics && blk->nearend->numcols == a->numbins);
  assert(blk->echo->numrows == a->nummics && blk->echo->numcols == a->numbins);
  ComplexTensor3_shiftIn(a->mic_hist, blk->mic, 2);
  ComplexTensor3_shiftIn(a->ref_hist, blk->ref, 2);
  for (int left = a->bins_per_block; left > 0;) {
    int count = a->numbins - a->next_bin;
    if (count > left) count = left;
    if (count > LANEFFT_LANES) count = LANEFFT_LANES;
    update_level1(a, a->next_bin, count);
    left -= count;
    a->next_bin += count;
    if (a->next_bin == a->numbins) a->next_bin = 0;
  }
  ComplexTensor3_horizontalSlice(a->mic_hist, v - 2, a->mic_prev);
  if (!a->two_levels) {
    BlockMixer_process(a->mixer, blk->ref, blk->echo);
    BLAS_subtract_cmcm(a->mic_prev, blk->echo, blk->nearend);
  } else {
    BlockMixer_process(a->mixer, blk->ref, a->echo1);
    BLAS_subtract_cmcm(a->mic_prev, a->echo1, a->residual);
    ComplexTensor3_horizontalSlice(a->ref_hist, v - 2, a->ref_prev);
    if (a->watch_on) watch_path(a);
    if (a->shadow_on) run_shadow(a);
    if (a->watch_on) guard_level1(a);
    AuxIVAAEC_process(a->level2, a->residual, a->ref_prev, blk->nearend, blk->echo);
    BLAS_add_cmcm(blk->echo, a->echo1, blk->echo);
  }
  if (a->gain != 1.0f) BLAS_multiply_scm(blk->nearend, blk->nearend, a->gain);
}
