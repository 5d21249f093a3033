/*
 * Keeps the recent blocks of each input and forms every output bin as a sum of filter times
 * history over inputs and taps. Processing first takes the new block into all histories, then
 * computes the outputs from histories and filters alone. One bin counter runs through the AVX
 * loop, the SSE2 loop and the scalar routine in turn, each continuing where the last one stopped.
 * All three add in the same order, inputs outside and taps inside, so results do not depend on the
 * path taken.
 */
#include "frontend_dsp/BlockMixer.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/SseComplex.h"

#if defined(DSP_AVX_AT_RUN_TIME)

/* The SSE2 loop below on eight bins per step in 256-bit registers: the same products and sums
 * per lane, so the same bits. */
DSP_AVX static int mix_avx(const BlockMixer* b, int m, DspComplex* out, int raw) {
  /* The 256-bit shuffles work within each 128-bit half, so every real and imaginary pair stays
     together, just as in the SSE2 form. */
  const __m256 neg_re = avx_sign_re();
  int k = 0;
  /* Eight bins are sixteen floats, hence two registers. With raw = 260 this loop covers 256 bins
     and returns 256, leaving four for the SSE2 loop. */
  for (; k + 8 <= raw; k += 8) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int n = 0; n < b->numins; ++n) {
      const ComplexMatrix* f = b->filters[m * b->numins + n];
      const ComplexMatrix* h = b->history[n];
      for (int l = 0; l < b->flen; ++l) {
        const float* fl = &f->rows[l][k].re;
        const float* hl = &h->rows[l][k].re;
        const __m256 f0 = _mm256_loadu_ps(fl), f1 = _mm256_loadu_ps(fl + 8);
        const __m256 h0 = _mm256_loadu_ps(hl), h1 = _mm256_loadu_ps(hl + 8);
        const __m256 p0 = _mm256_mul_ps(_mm256_shuffle_ps(f0, f0, _MM_SHUFFLE(2, 2, 0, 0)), h0);
        const __m256 p1 = _mm256_mul_ps(_mm256_shuffle_ps(f1, f1, _MM_SHUFFLE(2, 2, 0, 0)), h1);
        const __m256 q0 = _mm256_mul_ps(_mm256_shuffle_ps(f0, f0, _MM_SHUFFLE(3, 3, 1, 1)),
                                        avx_swap_parts(h0));
        const __m256 q1 = _mm256_mul_ps(_mm256_shuffle_ps(f1, f1, _MM_SHUFFLE(3, 3, 1, 1)),
                                        avx_swap_parts(h1));
        acc0 = _mm256_add_ps(acc0, _mm256_add_ps(p0, _mm256_xor_ps(q0, neg_re)));
        acc1 = _mm256_add_ps(acc1, _mm256_add_ps(p1, _mm256_xor_ps(q1, neg_re)));
      }
    }
    _mm256_storeu_ps(&out[k].re, acc0);
    _mm256_storeu_ps(&out[k + 4].re, acc1);
  }
  return k;
}
#endif

int BlockMixer_init(int numins, int numouts, int numbins, int flen, BlockMixer** out) {
  assert(numins > 0 && numouts > 0 && numbins > 0 && flen > 0 && out != NULL);
  *out = NULL;
  BlockMixer* b = (BlockMixer*)calloc(1, sizeof(BlockMixer));
  if (b == NULL) return FE_ERR_MEMORY;
  /* The counts are stored before anything else is allocated because BlockMixer_free walks the
     arrays by them, also after a failed init. */
  b->numins = numins;
  b->numouts = numouts;
  b->numbins = numbins;
  b->flen = flen;
  /* Zeroed arrays leave null in each slot not yet reached, so the cleanup below never meets a
     stray pointer. */
  b->history = (ComplexMatrix**)calloc((size_t)numins, sizeof(ComplexMatrix*));
  b->filters = (ComplexMatrix**)calloc((size_t)numins * numouts, sizeof(ComplexMatrix*));
  int rc = b->history && b->filters ? FE_OK : FE_ERR_MEMORY;
  /* The rc test in both loops stops at the first failure and keeps its code for the return. */
  for (int n = 0; rc == FE_OK && n < numins; ++n)
    rc = ComplexMatrix_init(flen, numbins, 0, &b->history[n]);
  for (int i = 0; rc == FE_OK && i < numins * numouts; ++i)
    rc = ComplexMatrix_init(flen, numbins, 0, &b->filters[i]);
  if (rc != FE_OK) {
    BlockMixer_free(b);
    return rc;
  }
  *out = b;
  return FE_OK;
}

/* Also serves as the cleanup of a half-built mixer, so either array may still be null here. */
void BlockMixer_free(BlockMixer* b) {
  if (b == NULL) return;
  if (b->history)
    for (int n = 0; n < b->numins; ++n) ComplexMatrix_free(b->history[n]);
  if (b->filters)
    for (int i = 0; i < b->numins * b->numouts; ++i) ComplexMatrix_free(b->filters[i]);
  free(b->history);
  free(b->filters);
  free(b);
}

/* The mixer keeps ownership of the returned matrix, and taps written to it take effect at the next
   BlockMixer_process. With 3 inputs, output 2 and input 1 select slot 2 * 3 + 1 = 7. */
ComplexMatrix* BlockMixer_filter(BlockMixer* b, int m, int n) {
  assert(m >= 0 && m < b->numouts && n >= 0 && n < b->numins);
  return b->filters[m * b->numins + n];
}

/* One bin's complex multiply-accumulate over inputs and taps, in the order of the vector path. */
static void mix_bin(const BlockMixer* b, int m, int k, DspComplex* out) {
  /* The sums start at zero and gather all inputs and taps before the store, so the output's old
     contents do not matter. */
  float re = 0.0f, im = 0.0f;
  for (int n = 0; n < b->numins; ++n) {
    const ComplexMatrix* f = b->filters[m * b->numins + n];
    const ComplexMatrix* h = b->history[n];
    for (int l = 0; l < b->flen; ++l) {
      const DspComplex fl = f->rows[l][k], hl = h->rows[l][k];
      re += fl.re * hl.re - fl.im * hl.im;
      im += fl.re * hl.im + fl.im * hl.re;
    }
  }
  out->re = re;
  out->im = im;
}

void BlockMixer_process(BlockMixer* b, const ComplexMatrix* blockin, ComplexMatrix* blockout) {
  assert(blockin->numrows == b->numins && blockin->numcols == b->numbins);
  assert(blockout->numrows == b->numouts && blockout->numcols == b->numbins);
  /* Bins are computed up to the full group, so rows of blockout must have room for the pads. */
  const int raw = 4 * DSP_GROUPS(b->numbins);
  /* All histories are updated before any output is computed, so each output sees the same blocks,
     and blockout may share storage with blockin. */
  for (int n = 0; n < b->numins; ++n) {
    /* The shift comes first so that the copy then leaves the newest block in row 0, where tap 0
       reads it. The copy takes numbins entries only, which keeps pads of blockin out of the
       history. */
    ComplexMatrix_circshift(b->history[n], 3);
    memcpy(b->history[n]->rows[0], blockin->rows[n], sizeof(DspComplex) * (size_t)b->numbins);
  }
  for (int m = 0; m < b->numouts; ++m) {
    DspComplex* out = blockout->rows[m];
    int k = 0;
#if defined(DSP_AVX_AT_RUN_TIME)
    /* AVX is chosen at run time; without it k stays 0 and the next loop starts from the first bin. */
    if (dsp_has_avx()) k = mix_avx(b, m, out, raw);
#endif
#if defined(__SSE2__)
    /* Four bins at a time, each bin's sum in a register across all taps: per pair of bins
     * (re0 im0 re1 im1) the products fr * h and fi * swap(h), the second negated in the real
     * lanes, are the scalar loop's very products and sums, so the results are the same bits. */
    const __m128 neg_re = sse_sign_re();
    for (; k + 4 <= raw; k += 4) {
      __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
      for (int n = 0; n < b->numins; ++n) {
        const ComplexMatrix* f = b->filters[m * b->numins + n];
        const ComplexMatrix* h = b->history[n];
        for (int l = 0; l < b->flen; ++l) {
          const float* fl = &f->rows[l][k].re;
          const float* hl = &h->rows[l][k].re;
          const __m128 f0 = _mm_loadu_ps(fl), f1 = _mm_loadu_ps(fl + 4);
          const __m128 h0 = _mm_loadu_ps(hl), h1 = _mm_loadu_ps(hl + 4);
          const __m128 p0 = _mm_mul_ps(_mm_shuffle_ps(f0, f0, _MM_SHUFFLE(2, 2, 0, 0)), h0);
          const __m128 p1 = _mm_mul_ps(_mm_shuffle_ps(f1, f1, _MM_SHUFFLE(2, 2, 0, 0)), h1);
          const __m128 q0 = _mm_mul_ps(_mm_shuffle_ps(f0, f0, _MM_SHUFFLE(3, 3, 1, 1)),
                                       sse_swap_parts(h0));
          const __m128 q1 = _mm_mul_ps(_mm_shuffle_ps(f1, f1, _MM_SHUFFLE(3, 3, 1, 1)),
                                       sse_swap_parts(h1));
          acc0 = _mm_add_ps(acc0, _mm_add_ps(p0, _mm_xor_ps(q0, neg_re)));
          acc1 = _mm_add_ps(acc1, _mm_add_ps(p1, _mm_xor_ps(q1, neg_re)));
        }
      }
      _mm_storeu_ps(&out[k].re, acc0);
      _mm_storeu_ps(&out[k + 2].re, acc1);
    }
#endif
    /* In SSE2 builds raw, a multiple of four, is already used up here; otherwise this loop does
       all bins. */
    for (; k < raw; ++k) mix_bin(b, m, k, &out[k]);
  }
}
