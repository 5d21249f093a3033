#include "frontend_dsp/TwoLevelAEC.h"

#include <assert.h>
#include <math.h>
#include <stdlib.h>

#include "frontend_dsp/Blas.h"
#include "frontend_dsp/PPFBank.h"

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
  ComplexVector_free(a->fibre);
  ComplexVector_free(a->view);
  ComplexMatrix_free(a->mic_mod);
  ComplexMatrix_free(a->ref_mod);
  Vector_free(a->window);
  FFTWrapper_free(a->fft);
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
  if (p->forgetting > 0.0f)
    a->alpha1 = p->forgetting > 1.0f ? 1.0f : p->forgetting;
  else
    a->alpha1 = a->two_levels ? 0.85f : 0.8f;
  a->alpha2 = a->two_levels ? 0.9f : 0.995f;
  a->gain = p->gain_db != 0.0f ? (float)sqrt(pow(10.0, p->gain_db / 10.0)) : 1.0f;

  const int v = a->modlen;
  int rc = ComplexTensor3_init(v, a->nummics, a->numbins, 0, &a->mic_hist);
  if (rc == FE_OK) rc = ComplexTensor3_init(v, a->numrefs, a->numbins, 0, &a->ref_hist);
  if (rc == FE_OK) rc = ComplexVector_init(v, 0, &a->fibre);
  if (rc == FE_OK) rc = ComplexVector_init(v, 1, &a->view);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->nummics, v, 0, &a->mic_mod);
  if (rc == FE_OK) rc = ComplexMatrix_init(a->numrefs, v, 0, &a->ref_mod);
  if (rc == FE_OK) rc = Vector_init(v, 0, &a->window);
  if (rc == FE_OK) Window_sqrtHann(a->window);
  if (rc == FE_OK) rc = FFTWrapper_init(0, v, &a->fft);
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
  if (rc != FE_OK) {
    TwoLevelAEC_free(a);
    return rc;
  }
  stage->free = TwoLevelAEC_free;
  stage->process = TwoLevelAEC_process;
  stage->state = a;
  return FE_OK;
}

/* Windowed fibres of bin b, transformed across blocks, one row per channel. */
static void modulation_spectra(TwoLevelAEC* a, const ComplexTensor3* hist, int channels, int b,
                               ComplexMatrix* mod) {
  for (int j = 0; j < channels; ++j) {
    ComplexTensor3_getColumnFiber(hist, j, b, a->fibre);
    BLAS_entryMultiply_vcv(a->window, a->fibre, a->fibre);
    ComplexMatrix_row(mod, j, a->view);
    FFTWrapper_cfft(a->fft, a->fibre, a->view);
  }
}

static void update_level1(TwoLevelAEC* a, int b) {
  const int v = a->modlen;
  modulation_spectra(a, a->mic_hist, a->nummics, b, a->mic_mod);
  modulation_spectra(a, a->ref_hist, a->numrefs, b, a->ref_mod);
  AuxIVAAEC* e = a->level1[b];
  AuxIVAAEC_process(e, a->mic_mod, a->ref_mod, a->scratch_near, a->scratch_echo);
  const ComplexTensor3* w = AuxIVAAEC_echoPath(e);
  for (int j = 0; j < a->nummics; ++j)
    for (int n = 0; n < a->numrefs; ++n) {
      ComplexVector_setData(a->view, w->fibres[j][n]);
      FFTWrapper_cifft(a->fft, a->view, a->fibre);
      ComplexMatrix* f = BlockMixer_filter(a->mixer, j, n);
      /* Tap 0 carries the lag of -1 block (the circular end of the taps). */
      f->rows[0][b] = a->fibre->data[v - 1];
      for (int l = 1; l <= a->taps_l1; ++l) f->rows[l][b] = a->fibre->data[l - 1];
    }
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
  for (int i = 0; i < a->bins_per_block; ++i) {
    update_level1(a, a->next_bin);
    if (++a->next_bin == a->numbins) a->next_bin = 0;
  }
  ComplexTensor3_horizontalSlice(a->mic_hist, v - 2, a->mic_prev);
  if (!a->two_levels) {
    BlockMixer_process(a->mixer, blk->ref, blk->echo);
    BLAS_subtract_cmcm(a->mic_prev, blk->echo, blk->nearend);
  } else {
    BlockMixer_process(a->mixer, blk->ref, a->echo1);
    BLAS_subtract_cmcm(a->mic_prev, a->echo1, a->residual);
    ComplexTensor3_horizontalSlice(a->ref_hist, v - 2, a->ref_prev);
    AuxIVAAEC_process(a->level2, a->residual, a->ref_prev, blk->nearend, blk->echo);
    BLAS_add_cmcm(blk->echo, a->echo1, blk->echo);
  }
  if (a->gain != 1.0f) BLAS_multiply_scm(blk->nearend, blk->nearend, a->gain);
}
