#include "frontend_dsp/TDE.h"

#include <assert.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/SseComplex.h"

#include "frontend_dsp/DspContainers.h"

#define TDE_MIN_LAG 81
#define TDE_SMOOTH_OLD 0.6f
#define TDE_SMOOTH_NEW 0.4f

/* Spreads the H bin updates over blocks 1 .. C-2 of a cycle (blocks 0 and C-1 do the decision
 * and the transforms). The carry is a float, as the table has always been built. */
static void balance_bins(int H, int C, int* bins) {
  for (int i = 0; i < C; ++i) bins[i] = 0;
  if (C <= 3) {
    bins[1] = H;
    return;
  }
  int base = H / (C - 2);
  float fraction = (float)H / (float)(C - 2) - (float)base;
  float carry = 0.0f;
  int given = 0;
  for (int i = 1; i <= C - 3; ++i) {
    carry += fraction;
    if (carry >= 1.0f) {
      bins[i] = base + 1;
      carry -= 1.0f;
    } else {
      bins[i] = base;
    }
    given += bins[i];
  }
  bins[C - 2] = H - given;
}

int TDE_init(int nummics, int numrefs, int blocksize, int fixed_delay, int auto_range, TDE** out) {
  assert(nummics > 0 && numrefs >= 0 && blocksize > 0 && out != NULL);
  *out = NULL;
  TDE* t = (TDE*)calloc(1, sizeof(TDE));
  if (t == NULL) return FE_ERR_MEMORY;
  t->nummics = nummics;
  t->numrefs = numrefs;
  t->blocksize = blocksize;
  t->fixed_delay = fixed_delay;
  if (numrefs == 0 || (fixed_delay == 0 && auto_range < 0)) {
    t->mode = 0;
    *out = t;
    return FE_OK;
  }
  t->mode = auto_range >= 0 ? 2 : 1;
  int rc = FE_OK;
  if (fixed_delay > 0) {
    rc = DelayedBuffer_init(nummics, blocksize, fixed_delay, &t->fixed_mic);
    if (rc == FE_OK) DelayedBuffer_setDelay(t->fixed_mic, fixed_delay);
  } else if (fixed_delay < 0) {
    rc = DelayedBuffer_init(numrefs, blocksize, -fixed_delay, &t->fixed_ref);
    if (rc == FE_OK) DelayedBuffer_setDelay(t->fixed_ref, -fixed_delay);
  }
  if (rc == FE_OK && t->mode == 2) {
    int A = auto_range < 1 ? 16000 : auto_range;
    int R = A / blocksize * blocksize;
    if (R < 3 * blocksize) R = 3 * blocksize;
    int N = 1;
    while (N < 2 * R && N < (1 << 30)) N <<= 1;
    int H = N / 2;
    t->half = H;
    t->cycle = (R < 5 * blocksize ? R : 5 * blocksize) / blocksize;
    t->interval = t->later_interval = t->cycle;
    t->ringlen = (N + blocksize) / blocksize * blocksize;
    t->fft = opt_rfft_init_f32(N);
    t->window = (float*)malloc(sizeof(float) * (size_t)N);
    t->history = (short*)calloc(2 * (size_t)t->ringlen, sizeof(short));
    t->spectra = (float*)calloc(2 * (size_t)N, sizeof(float));
    t->cross = (float*)calloc((size_t)N, sizeof(float));
    t->phase = (float*)calloc((size_t)N, sizeof(float));
    t->bins_per_block = (int*)calloc((size_t)t->cycle, sizeof(int));
    if (t->fft == NULL || t->window == NULL || t->history == NULL || t->spectra == NULL ||
        t->cross == NULL || t->phase == NULL || t->bins_per_block == NULL)
      rc = FE_ERR_MEMORY;
    if (rc == FE_OK) rc = DelayedBuffer_init(nummics, blocksize, H, &t->auto_mic);
    if (rc == FE_OK) rc = DelayedBuffer_init(numrefs, blocksize, H, &t->auto_ref);
    if (rc == FE_OK) {
      /* Periodic square-root Hann that also scales 16-bit samples to +-1. */
      for (int n = 0; n < N; ++n)
        t->window[n] = (float)(sqrt(0.5 * (1.0 - cos(2.0 * M_PI * n / N))) / 32768.0);
      balance_bins(H, t->cycle, t->bins_per_block);
    }
  }
  if (rc != FE_OK) {
    TDE_free(t);
    return rc;
  }
  *out = t;
  return FE_OK;
}

void TDE_free(TDE* t) {
  if (t == NULL) return;
  DelayedBuffer_free(t->fixed_mic);
  DelayedBuffer_free(t->fixed_ref);
  DelayedBuffer_free(t->auto_mic);
  DelayedBuffer_free(t->auto_ref);
  opt_rfft_free_f32(t->fft);
  free(t->window);
  free(t->history);
  free(t->spectra);
  free(t->cross);
  free(t->phase);
  free(t->bins_per_block);
  free(t);
}

int TDE_getTmpMemSize(const TDE* t) { return t == NULL ? 0 : 16 * t->half; }

void TDE_setTmpMem(TDE* t, void* mem) {
  if (t == NULL || mem == NULL) return;
  t->corr_scratch = (float*)mem;
  t->frame_scratch = (float*)((char*)mem + 8 * (size_t)t->half);
}

void TDE_setInterval(TDE* t, int first, int after, int later) {
  if (t == NULL || t->mode != 2) return;
  t->interval = first > t->cycle ? first : t->cycle;
  t->later_interval = later > t->cycle ? later : t->cycle;
  t->warmup_left = after > 0 ? after : 0;
  if (t->warmup_left == 0) t->interval = t->later_interval;
  if (t->cycle_index >= t->interval) t->cycle_index = 0;
}

void TDE_setPaused(TDE* t, int paused) {
  if (t != NULL && t->mode == 2) t->paused = paused;
}

int TDE_delay(const TDE* t) { return t->fixed_delay + t->applied_lag; }

/* The references' delay at the fixed placement. */
static int fixed_ref_delay(const TDE* t) { return t->fixed_delay < 0 ? -t->fixed_delay : 0; }

static int max_ref_delay(const TDE* t) {
  return fixed_ref_delay(t) + (t->auto_ref != NULL ? DelayedBuffer_capacity(t->auto_ref) : 0);
}

int TDE_referenceDelay(const TDE* t) { return t == NULL ? 0 : fixed_ref_delay(t) - t->applied_lag; }

/* Splits a total reference delay over the fixed line (first) and the automatic one. */
static void set_ref_delay(TDE* t, int total) {
  const int F = fixed_ref_delay(t);
  if (total < 0) total = 0;
  if (total > max_ref_delay(t)) total = max_ref_delay(t);
  const int in_fixed = total < F ? total : F;
  if (t->fixed_ref != NULL) DelayedBuffer_setDelay(t->fixed_ref, in_fixed);
  DelayedBuffer_setDelay(t->auto_mic, 0);
  DelayedBuffer_setDelay(t->auto_ref, total - in_fixed);
  t->applied_lag = F - total;
}

void TDE_placeReference(TDE* t, int ref_delay) {
  if (t == NULL || t->mode != 2) return;
  set_ref_delay(t, ref_delay);
}

static void apply_fixed(TDE* t, short* block) {
  if (t->fixed_mic != NULL)
    DelayedBuffer_process(t->fixed_mic, block);
  else if (t->fixed_ref != NULL)
    DelayedBuffer_process(t->fixed_ref, block + (size_t)t->nummics * t->blocksize);
}

static void mix_into(const short* chans, int count, int bs, short* dst) {
  /* One channel is the usual case: a copy, without a division per sample. */
  if (count == 1) {
    memcpy(dst, chans, sizeof(short) * (size_t)bs);
    return;
  }
  for (int n = 0; n < bs; ++n) {
    int sum = 0;
    for (int c = 0; c < count; ++c) sum += chans[(size_t)c * bs + n];
    dst[n] = (short)(sum / count);
  }
}

typedef float Lanes4 __attribute__((vector_size(16)));
typedef int Mask4 __attribute__((vector_size(16)));

/* The first index of the greatest positive value (0 when none is positive). The maximum is
 * taken four lanes at a time, then its first place is looked for: the same index as one
 * scan with a running best. n is a multiple of 4. */
static int peak_index(const float* x, int n) {
  Lanes4 m = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < n; i += 4) {
    Lanes4 v;
    memcpy(&v, x + i, sizeof v);
    const Mask4 up = v > m;
    m = (Lanes4)((up & (Mask4)v) | (~up & (Mask4)m));
  }
  float best = 0.0f;
  for (int l = 0; l < 4; ++l)
    if (m[l] > best) best = m[l];
  if (!(best > 0.0f)) return 0;
  int i = 0;
#if defined(__SSE2__)
  /* Four places per compare until one holds it. */
  const __m128 b4 = _mm_set1_ps(best);
  while (i < n && _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(x + i), b4)) == 0) i += 4;
#endif
  for (; i < n; ++i)
    if (x[i] == best) return i;
  return 0;
}

static void decide(TDE* t) {
  const int N = 2 * t->half;
  if (t->energy / (float)t->half >= 0.01f) {
    /* The warm-up counts rounds that heard the far end, not time: a far end that starts late
     * still finds the quick rounds. */
    if (t->warmup_left > 0 && --t->warmup_left == 0) t->interval = t->later_interval;
    opt_rifft_f32(t->fft, t->phase, t->corr_scratch);
    const int p = peak_index(t->corr_scratch, N);
    /* The history holds the reference before its fixed delay: the peak is the echo's delay
     * behind the undelayed reference. Counted from the fixed placement it is the lag (negative:
     * the echo comes later than the fixed delay, positive: earlier). */
    const int F = fixed_ref_delay(t);
    int echo_delay = -(p > t->half ? p - N : p);
    /* A peak moves the reference only when the two decisions before found it too: a frame
     * that straddles the ring's write point shows a ghost peak for a cycle or two, and one
     * noisy frame must not throw away a good placement. */
    const int lag = F - echo_delay;
    const int confirmed = abs(lag - t->last_peak_lag) < TDE_MIN_LAG &&
                          abs(lag - t->prev_peak_lag) < TDE_MIN_LAG;
    t->prev_peak_lag = t->last_peak_lag;
    t->last_peak_lag = lag;
    if (echo_delay > max_ref_delay(t)) echo_delay = max_ref_delay(t);
    /* No echo comes before the undelayed reference or within 5 ms of it: such a peak comes
     * from a frame spliced at the ring's write point (both frames share the splice) or from
     * a fresh, half-empty history. The canceller models one block before the placed
     * reference and many after it: an echo that now comes a block or more earlier moves the
     * reference, a later one only when it is a block and 80 samples away, so that the
     * placement does not hop between neighbouring peaks (the straddling ghost lies 96 samples
     * early at the default range). */
    const int moved = echo_delay - TDE_referenceDelay(t);
    if (echo_delay >= TDE_MIN_LAG && confirmed &&
        (moved <= -t->blocksize || moved >= TDE_MIN_LAG + t->blocksize))
      set_ref_delay(t, echo_delay);
  }
  t->energy = 0.0f;
}

/* Smooths bin k's cross-spectrum (real part at re, imaginary at im) and keeps its phase;
 * returns |S|^2. */
static inline float update_bin(const float* restrict M, const float* restrict X,
                               float* restrict cross, float* restrict phase, int re, int im) {
  const float cr = M[re] * X[re] + M[im] * X[im]; /* conj(M) X */
  const float ci = M[re] * X[im] - M[im] * X[re];
  const float sr = TDE_SMOOTH_OLD * cross[re] + TDE_SMOOTH_NEW * cr;
  const float si = TDE_SMOOTH_OLD * cross[im] + TDE_SMOOTH_NEW * ci;
  cross[re] = sr;
  cross[im] = si;
  const float mag2 = sr * sr + si * si;
  const float mag = sqrtf(mag2);
  /* The division runs on every bin and the small ones are set after it, so that the loop
   * needs no branch and vectorises. */
  const int small = mag < 1e-6f;
  const float d = small ? 1.0f : mag;
  const float pr = sr / d, pi = si / d;
  phase[re] = small ? 0.0f : pr;
  phase[im] = small ? 0.0f : pi;
  return mag2;
}

static void update_bins(TDE* t, int count) {
  const float* restrict M = t->spectra;
  const float* restrict X = t->spectra + 2 * t->half;
  float* restrict cross = t->cross;
  float* restrict phase = t->phase;
  /* The energies go through the scratch (free between decisions) and are summed in bin order
   * after the loop: the same sum, and the loop has no serial chain. */
  float* restrict mag2 = t->corr_scratch;
  const int from = t->next_bin, to = t->next_bin + count;
  int k = from;
  /* Bin 0 is the pair (DC, Nyquist) at floats 0 and N-1; bin k the pair at 2k-1, 2k. */
  if (k == 0 && k < to) {
    mag2[0] = update_bin(M, X, cross, phase, 0, 2 * t->half - 1);
    ++k;
  }
#if defined(__SSE2__)
  /* Four bins per step, real and imaginary parts apart: one square root and two divisions per
   * four bins instead of per bin, each bin with update_bin's operations (the same bits). */
  const __m128 old_w = _mm_set1_ps(TDE_SMOOTH_OLD), new_w = _mm_set1_ps(TDE_SMOOTH_NEW);
  const __m128 one = _mm_set1_ps(1.0f), tiny = _mm_set1_ps(1e-6f);
  for (; k + 4 <= to; k += 4) {
    const int at = 2 * k - 1;
    __m128 mr, mi, xr, xi, oldr, oldi;
    sse_deal(M + at, &mr, &mi);
    sse_deal(X + at, &xr, &xi);
    sse_deal(cross + at, &oldr, &oldi);
    const __m128 cr = _mm_add_ps(_mm_mul_ps(mr, xr), _mm_mul_ps(mi, xi));
    const __m128 ci = _mm_sub_ps(_mm_mul_ps(mr, xi), _mm_mul_ps(mi, xr));
    const __m128 sr = _mm_add_ps(_mm_mul_ps(old_w, oldr), _mm_mul_ps(new_w, cr));
    const __m128 si = _mm_add_ps(_mm_mul_ps(old_w, oldi), _mm_mul_ps(new_w, ci));
    sse_weave(cross + at, sr, si);
    const __m128 m2 = _mm_add_ps(_mm_mul_ps(sr, sr), _mm_mul_ps(si, si));
    const __m128 mag = _mm_sqrt_ps(m2);
    const __m128 small = _mm_cmplt_ps(mag, tiny);
    const __m128 d = _mm_or_ps(_mm_and_ps(small, one), _mm_andnot_ps(small, mag));
    const __m128 pr = _mm_andnot_ps(small, _mm_div_ps(sr, d));
    const __m128 pi = _mm_andnot_ps(small, _mm_div_ps(si, d));
    sse_weave(phase + at, pr, pi);
    _mm_storeu_ps(mag2 + k, m2);
  }
#endif
  for (; k < to; ++k) mag2[k] = update_bin(M, X, cross, phase, 2 * k - 1, 2 * k);
  float energy = t->energy;
  for (k = from; k < to; ++k) energy += mag2[k];
  t->energy = energy;
  t->next_bin = to;
}

static void transform_ring(TDE* t, const short* ring, float* spectrum) {
  const int N = 2 * t->half;
  const int r = t->rpos;
  /* Two straight runs, before and after the ring's end, so that the loops vectorise. */
  const int first = t->ringlen - r < N ? t->ringlen - r : N;
  const float* w = t->window;
  float* f = t->frame_scratch;
  for (int n = 0; n < first; ++n) f[n] = (float)ring[r + n] * w[n];
  for (int n = first; n < N; ++n) f[n] = (float)ring[n - first] * w[n];
  opt_rfft_f32(t->fft, t->frame_scratch, spectrum);
}

void TDE_process(TDE* t, short* block) {
  if (t->mode == 0) return;
  if (t->mode == 1) {
    apply_fixed(t, block);
    return;
  }
  assert(t->corr_scratch != NULL);
  const int bs = t->blocksize;
  short* mics = block;
  short* refs = block + (size_t)t->nummics * bs;
  short* mic_ring = t->history;
  short* ref_ring = t->history + t->ringlen;
  /* The reference is recorded before its fixed delay so that an echo earlier than that delay
   * is found; the microphones after theirs. */
  mix_into(refs, t->numrefs, bs, ref_ring + t->wpos);
  apply_fixed(t, block);
  mix_into(mics, t->nummics, bs, mic_ring + t->wpos);
  t->wpos += bs;
  if (t->wpos >= t->ringlen) t->wpos = 0;
  DelayedBuffer_process(t->auto_mic, mics);
  DelayedBuffer_process(t->auto_ref, refs);
  /* The block is done; the rest prepares later blocks. */
  if (t->paused) return;
  if (t->cycle_index >= t->cycle) {
    /* Idle between rounds: the frames span a second, so rounds a fraction of it apart still
     * overlap and the bulk delay is followed as well, at a fraction of the transforms. */
    if (++t->cycle_index >= t->interval) t->cycle_index = 0;
    return;
  }
  if (t->cycle_index == 0) decide(t);
  update_bins(t, t->bins_per_block[t->cycle_index]);
  if (++t->cycle_index == t->cycle) {
    transform_ring(t, mic_ring, t->spectra);
    transform_ring(t, ref_ring, t->spectra + 2 * t->half);
    /* The read point moves by N per cycle, not by the samples written in it. */
    t->rpos += 2 * t->half;
    if (t->rpos >= t->ringlen) t->rpos -= t->ringlen;
    if (t->cycle_index >= t->interval) t->cycle_index = 0;
    t->next_bin = 0;
  }
}
