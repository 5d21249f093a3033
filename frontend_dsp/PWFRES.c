/*
 * Reduces the echo left in the near-end spectrum by filtering each bin over its last P blocks.
 * Every call shifts the new block into the histories; unless the echo is nearly silent, each
 * channel then updates its correlations, derives a filter from them and overwrites its near-end
 * row. The channels share the views and the scratch tensors, so they must run one after another.
 */
#include "frontend_dsp/PWFRES.h"

#include <assert.h>
#include <stdlib.h>

#include "frontend_dsp/Blas.h"

#define PWF_GATE 3.1622778e-5f /* 10^-4.5 */
#define PWF_OLD 0.25f
#define PWF_NEW 0.75f
#define PWF_LOAD 1e-5f
#define PWF_INV_START 100000.0f
#define PWF_INV_LIMIT 100000.0f
#define PWF_INV_RESCALE 0.01f

void PWFRES_free(void* state) {
  PWFRES* f = (PWFRES*)state;
  if (f == NULL) return;
  ComplexTensor3_free(f->near_hist);
  ComplexTensor3_free(f->echo_hist);
  ComplexMatrix_free(f->view_x);
  ComplexMatrix_free(f->view_y);
  for (int i = 0; i < f->numchs; ++i) {
    if (f->near_corr) ComplexTensor3_free(f->near_corr[i]);
    if (f->echo_corr) ComplexTensor3_free(f->echo_corr[i]);
  }
  free(f->near_corr);
  free(f->echo_corr);
  ComplexTensor3_free(f->inverse);
  ComplexTensor3_free(f->product);
  Vector_free(f->gain);
  ComplexTensor3_free(f->filter);
  free(f);
}

int PWFRES_init(const PWFRESParams* p, AecStage* stage) {
  assert(p != NULL && stage != NULL);
  assert(p->numchs > 0 && p->numrefs > 0 && p->numbins > 0 && p->ns_power >= 0);
  assert(p->ns_level >= 0.0f);
  stage->state = NULL;
  stage->free = NULL;
  stage->process = NULL;
  PWFRES* f = (PWFRES*)calloc(1, sizeof(PWFRES));
  if (f == NULL) return FE_ERR_MEMORY;
  f->numchs = p->numchs;
  f->numrefs = p->numrefs;
  f->numbins = p->numbins;
  f->taps = p->ns_power == 0 ? 2 : p->ns_power;
  f->beta = p->ns_level;
  const int P = f->taps;
  int rc = ComplexTensor3_init(P, f->numchs, f->numbins, 0, &f->near_hist);
  if (rc == FE_OK) rc = ComplexTensor3_init(P, f->numchs, f->numbins, 0, &f->echo_hist);
  if (rc == FE_OK) rc = ComplexMatrix_init(P, f->numbins, 1, &f->view_x);
  if (rc == FE_OK) rc = ComplexMatrix_init(P, f->numbins, 1, &f->view_y);
  if (rc == FE_OK) {
    f->near_corr = (ComplexTensor3**)calloc((size_t)f->numchs, sizeof(ComplexTensor3*));
    f->echo_corr = (ComplexTensor3**)calloc((size_t)f->numchs, sizeof(ComplexTensor3*));
    if (f->near_corr == NULL || f->echo_corr == NULL) rc = FE_ERR_MEMORY;
  }
  for (int i = 0; rc == FE_OK && i < f->numchs; ++i) {
    rc = ComplexTensor3_init(P, P, f->numbins, 0, &f->near_corr[i]);
    if (rc == FE_OK) rc = ComplexTensor3_init(P, P, f->numbins, 0, &f->echo_corr[i]);
    /* A recursive update cannot grow out of a zero inverse, so it starts from a diagonal of
       100000. That is the inverse of a 1e-5 diagonal, the same load the two-tap path applies. */
    if (rc == FE_OK && P != 2) BLAS_diagload_ct(f->echo_corr[i], PWF_INV_START);
  }
  if (rc == FE_OK) rc = ComplexTensor3_init(P, P, f->numbins, 0, &f->inverse);
  if (rc == FE_OK) rc = ComplexTensor3_init(P, P, f->numbins, 0, &f->product);
  if (rc == FE_OK) rc = Vector_init(f->numbins, 0, &f->gain);
  if (rc == FE_OK) rc = ComplexTensor3_init(P, f->numchs, f->numbins, 0, &f->filter);
  if (rc != FE_OK) {
    PWFRES_free(f);
    return rc;
  }
  stage->free = PWFRES_free;
  stage->process = PWFRES_process;
  stage->state = f;
  return FE_OK;
}

static void update_filter(PWFRES* f, int ch) {
  const int P = f->taps;
  ComplexTensor3* rx = f->near_corr[ch];
  ComplexTensor3* q = f->echo_corr[ch];
  BLAS_updateCorr_cm(rx, f->view_x, rx, PWF_OLD, PWF_NEW);
  /* With two taps, echo_corr stays a correlation and is inverted afresh into the shared scratch.
     With any other count, one included, it already holds the inverse. Either way q is the inverse
     after this branch. */
  if (P == 2) {
    BLAS_updateCorr_cm(q, f->view_y, q, PWF_OLD, PWF_NEW);
    BLAS_hinv2_ct(q, f->inverse, PWF_LOAD);
    q = f->inverse;
  } else {
    /* The inverse is tracked directly; keep it bounded while the echo is weak. */
    BLAS_updateInvCorr_cm(q, f->view_y, q, PWF_OLD, PWF_NEW);
    BLAS_rescale_ct(q, PWF_INV_LIMIT, PWF_INV_RESCALE);
  }
  BLAS_multiply_ctct(q, rx, f->product);
  for (int k = 0; k < f->numbins; ++k) {
    /* With one tap the filter comes to r / (beta + r), r being the near-end to echo power ratio:
       for beta = 1, r = 3 gives 0.75 and r = 0.25 gives 0.2. A sum near or below zero takes gain 1
       instead of a huge or negative one. */
    float t = f->beta + ComplexTensor3_realTrace(f->product, k);
    f->gain->data[k] = t < 1e-6f ? 1.0f : 1.0f / t;
  }
  for (int l = 0; l < P; ++l) {
    /* Column 0 belongs to the newest block, so the filter estimates the current one. It is stored
       conjugated so that PWFRES_process can apply it with a plain complex product. */
    DspComplex* m = f->product->fibres[l][0];
    DspComplex* out = f->filter->fibres[l][ch];
    for (int k = 0; k < f->numbins; ++k) {
      m[k].re *= f->gain->data[k];
      m[k].im *= f->gain->data[k];
      out[k].re = m[k].re;
      out[k].im = -m[k].im;
    }
  }
}

void PWFRES_process(void* state, AecBlock* blk) {
  PWFRES* f = (PWFRES*)state;
  assert(blk->nearend->numrows == f->numchs && blk->nearend->numcols == f->numbins);
  assert(blk->echo->numrows == f->numchs && blk->echo->numcols == f->numbins);
  /* The histories advance even when the gate below returns early, so their rows remain consecutive
     blocks; the correlations keep their last values meanwhile. */
  ComplexTensor3_shiftIn(f->near_hist, blk->nearend, 3);
  ComplexTensor3_shiftIn(f->echo_hist, blk->echo, 3);
  float power = 0.0f;
  const DspComplex* e = blk->echo->rows[0];
  for (int k = 0; k < f->numbins; ++k) power += e[k].re * e[k].re + e[k].im * e[k].im;
  if (power < PWF_GATE) return;
  for (int ch = 0; ch < f->numchs; ++ch) {
    ComplexTensor3_lateralSlice(f->near_hist, ch, f->view_x);
    ComplexTensor3_lateralSlice(f->echo_hist, ch, f->view_y);
    update_filter(f, ch);
    DspComplex* out = blk->nearend->rows[ch];
    /* The row can be cleared first because the filter reads this block from near_hist through
       view_x. */
    for (int k = 0; k < f->numbins; ++k) out[k].re = out[k].im = 0.0f;
    for (int l = 0; l < f->taps; ++l) {
      const DspComplex* fl = f->filter->fibres[l][ch];
      const DspComplex* xl = f->view_x->rows[l];
      for (int k = 0; k < f->numbins; ++k) {
        out[k].re += fl[k].re * xl[k].re - fl[k].im * xl[k].im;
        out[k].im += fl[k].re * xl[k].im + fl[k].im * xl[k].re;
      }
    }
  }
}
