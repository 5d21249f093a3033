/*
 * Splits real multichannel blocks into B complex sub-bands and rebuilds blocks from such spectra,
 * with a prototype filter cut into six branches of B taps around an FFT of length 2B. The analyzer
 * weights its last six pre-emphasised blocks, folds them to 2B samples and transforms the fold.
 * The synthesizer spreads each inverse transform over six accumulators and sends out the one that
 * is complete. Both carry state between calls, so a stream's blocks must arrive in order.
 */
#include "frontend_dsp/PPFBank.h"

#include <assert.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/Blas.h"
#include "frontend_dsp/DspInternal.h"
#include "frontend_dsp/FilterTables.h"

#define EMPHASIS 0.9f

static const float* prototype_of(int type, int* blocksize) {
  if (type == 1) {
    *blocksize = 160;
    return PPFBank_prototype1;
  }
  if (type == 5) {
    *blocksize = 320;
    return PPFBank_prototype5;
  }
  return NULL;
}

int PPFBankAnalyzer_init(int numchs, int type, PPFBankAnalyzer** out) {
  assert(numchs > 0 && out != NULL);
  *out = NULL;
  int B = 0;
  const float* h = prototype_of(type, &B);
  if (h == NULL) return FE_ERR_ARGUMENT;
  PPFBankAnalyzer* a = (PPFBankAnalyzer*)calloc(1, sizeof(PPFBankAnalyzer));
  if (a == NULL) return FE_ERR_MEMORY;
  a->numchs = numchs;
  a->blocksize = B;
  a->numbins = B;
  a->K = PPFBANK_BRANCHES;
  int rc = FFTWrapper_init(2 * B, 0, &a->fft);
  a->emphasis = (float*)calloc((size_t)numchs, sizeof(float));
  if (rc == FE_OK && a->emphasis == NULL) rc = FE_ERR_MEMORY;
  for (int p = 0; rc == FE_OK && p < a->K; ++p) {
    rc = Vector_init(B, 0, &a->coef[p]);
    if (rc == FE_OK) rc = Matrix_init(numchs, B, 0, &a->history[p]);
    /* The taps are stored reversed in time so that the newest sample meets h[0]. For B = 160,
       coef[5][159] is h[960 - 1 - 159 - 800] = h[0], and coef[0][0] is h[959], the tap of the
       oldest sample. */
    if (rc == FE_OK)
      for (int n = 0; n < B; ++n) a->coef[p]->data[n] = h[a->K * B - 1 - n - p * B];
  }
  if (rc == FE_OK) rc = Vector_init(B, 1, &a->in_view);
  if (rc == FE_OK) rc = Vector_init(B, 1, &a->hist_view);
  if (rc == FE_OK) rc = Vector_init(2 * B, 1, &a->frame_view);
  if (rc == FE_OK) rc = ComplexVector_init(B, 1, &a->spec_view);
  if (rc != FE_OK) {
    PPFBankAnalyzer_free(a);
    return rc;
  }
  *out = a;
  return FE_OK;
}

/* Also the cleanup for a half-built analyzer: calloc left the members not yet built null. */
void PPFBankAnalyzer_free(PPFBankAnalyzer* a) {
  if (a == NULL) return;
  FFTWrapper_free(a->fft);
  free(a->emphasis);
  for (int p = 0; p < PPFBANK_BRANCHES; ++p) {
    Vector_free(a->coef[p]);
    Matrix_free(a->history[p]);
  }
  Vector_free(a->in_view);
  Vector_free(a->hist_view);
  Vector_free(a->frame_view);
  ComplexVector_free(a->spec_view);
  free(a);
}

int PPFBankAnalyzer_blockSize(const PPFBankAnalyzer* a) { return a->blocksize; }
int PPFBankAnalyzer_numBins(const PPFBankAnalyzer* a) { return a->numbins; }

void PPFBankAnalyzer_process(PPFBankAnalyzer* a, const Matrix* input, ComplexMatrix* output) {
  const int B = a->blocksize;
  assert(input->numrows == a->numchs && input->numcols == B);
  assert(output->numrows == a->numchs && output->numcols == a->numbins);
  for (int ch = 0; ch < a->numchs; ++ch) {
    Vector_setData(a->in_view, input->rows[ch]);
    Vector_setData(a->hist_view, a->history[a->K - 1]->rows[ch]);
    a->emphasis[ch] = BLAS_preemphasis(a->in_view, a->hist_view, EMPHASIS, a->emphasis[ch]);
    /* Fold the weighted history modulo 2B straight into the output row. */
    float* u = (float*)output->rows[ch];
    memset(u, 0, sizeof(float) * 2 * (size_t)B);
    for (int p = 0; p < a->K; ++p) {
      /* Sample p * B + n of the history lands at (p * B + n) mod 2B, so even branches add into the
         first half and odd ones into the second. For B = 160, sample 5 * 160 + 3 = 803 goes to
         163. */
      float* dst = u + (p & 1) * B;
      const float* x = a->history[p]->rows[ch];
      const float* c = a->coef[p]->data;
      for (int n = 0; n < B; ++n) dst[n] += x[n] * c[n];
    }
    /* Frame and spectrum share one piece of memory here, B complex bins being 2B floats, so the
       FFT must work in place. */
    Vector_setData(a->frame_view, u);
    ComplexVector_setData(a->spec_view, output->rows[ch]);
    FFTWrapper_rfft(a->fft, a->frame_view, a->spec_view);
  }
  /* The oldest entry becomes the newest slot for the next block. */
  DspRotate(a->history, a->K, sizeof(Matrix*), 1);
}

int PPFBankSynthesizer_init(int numchs, int type, PPFBankSynthesizer** out) {
  assert(numchs > 0 && out != NULL);
  *out = NULL;
  int B = 0;
  const float* h = prototype_of(type, &B);
  if (h == NULL) return FE_ERR_ARGUMENT;
  PPFBankSynthesizer* s = (PPFBankSynthesizer*)calloc(1, sizeof(PPFBankSynthesizer));
  if (s == NULL) return FE_ERR_MEMORY;
  s->numchs = numchs;
  s->blocksize = B;
  s->numbins = B;
  s->K = PPFBANK_BRANCHES;
  int rc = FFTWrapper_init(2 * B, 0, &s->fft);
  s->emphasis = (float*)calloc((size_t)numchs, sizeof(float));
  if (rc == FE_OK && s->emphasis == NULL) rc = FE_ERR_MEMORY;
  for (int p = 0; rc == FE_OK && p < s->K; ++p) {
    rc = Vector_init(B, 0, &s->coef[p]);
    if (rc == FE_OK) rc = Matrix_init(numchs, B, 0, &s->accum[p]);
    /* Synthesis takes the taps in forward order, since branch p shapes the part of the response
       that leaves p blocks later. */
    if (rc == FE_OK) memcpy(s->coef[p]->data, h + p * B, sizeof(float) * (size_t)B);
  }
  if (rc == FE_OK) rc = Vector_init(2 * B, 0, &s->frame);
  if (rc == FE_OK) rc = Vector_init(B, 1, &s->acc_view);
  if (rc == FE_OK) rc = Vector_init(B, 1, &s->out_view);
  if (rc == FE_OK) rc = ComplexVector_init(B, 1, &s->spec_view);
  if (rc != FE_OK) {
    PPFBankSynthesizer_free(s);
    return rc;
  }
  *out = s;
  return FE_OK;
}

void PPFBankSynthesizer_free(PPFBankSynthesizer* s) {
  if (s == NULL) return;
  FFTWrapper_free(s->fft);
  free(s->emphasis);
  for (int p = 0; p < PPFBANK_BRANCHES; ++p) {
    Vector_free(s->coef[p]);
    Matrix_free(s->accum[p]);
  }
  Vector_free(s->frame);
  Vector_free(s->acc_view);
  Vector_free(s->out_view);
  ComplexVector_free(s->spec_view);
  free(s);
}

void PPFBankSynthesizer_process(PPFBankSynthesizer* s, const ComplexMatrix* input, Matrix* output) {
  PPFBankSynthesizer_processFirst(s, input, output, s->numchs);
}

void PPFBankSynthesizer_processFirst(PPFBankSynthesizer* s, const ComplexMatrix* input,
                                     Matrix* output, int channels) {
  const int B = s->blocksize;
  assert(input->numrows == s->numchs && input->numcols == s->numbins);
  assert(output->numrows == s->numchs && output->numcols == B);
  assert(channels > 0 && channels <= s->numchs);
  for (int ch = 0; ch < channels; ++ch) {
    ComplexVector_setData(s->spec_view, input->rows[ch]);
    FFTWrapper_rifft(s->fft, s->spec_view, s->frame);
    for (int p = 0; p < s->K; ++p) {
      const float* u = s->frame->data + (p & 1) * B;
      /* accum[p] is due p blocks from now, so each block sent out sums parts of six successive
         spectra: branch 0 of the current one through branch 5 of the one five blocks ago. */
      float* acc = s->accum[p]->rows[ch];
      const float* c = s->coef[p]->data;
      for (int n = 0; n < B; ++n) acc[n] += u[n] * c[n];
    }
    Vector_setData(s->acc_view, s->accum[0]->rows[ch]);
    Vector_setData(s->out_view, output->rows[ch]);
    s->emphasis[ch] = BLAS_deemphasis(s->acc_view, s->out_view, EMPHASIS, s->emphasis[ch]);
    memset(s->accum[0]->rows[ch], 0, sizeof(float) * (size_t)B);
  }
  /* The rotation moves whole matrices, all channels at once, so it must run once per call and
     after the channel loop. accum[1] becomes due next, and the rows just cleared become the slot
     furthest ahead. */
  DspRotate(s->accum, s->K, sizeof(Matrix*), 1);
}

/* For even N, the squares of two values half a window apart sum to one, so windowing twice with a
   hop of N / 2 keeps the level. N = 4 gives 0, 0.7071, 1, 0.7071. */
void Window_sqrtHann(Vector* w) {
  const int N = w->size;
  for (int n = 0; n < N; ++n)
    w->data[n] = (float)sqrt(0.5 * (1.0 - cos(2.0 * M_PI * n / N)));
}
