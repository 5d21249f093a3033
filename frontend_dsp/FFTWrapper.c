/*
 * Owns forward and inverse KISS FFT plans for one real and one complex size, with a scratch buffer
 * for each kind. Real transforms pass through rscratch, which holds the N/2 + 1 bins KISS FFT
 * works on while callers see N/2 packed ones. The scratches belong to the wrapper, so one instance
 * must not run two transforms at the same time.
 */
#include "frontend_dsp/FFTWrapper.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

int FFTWrapper_init(int rfftsize, int cfftsize, FFTWrapper** out) {
  assert(out != NULL);
  *out = NULL;
  FFTWrapper* w = (FFTWrapper*)calloc(1, sizeof(FFTWrapper));
  if (w == NULL) return FE_ERR_MEMORY;
  w->rfftsize = rfftsize > 0 ? rfftsize : 0;
  w->cfftsize = cfftsize > 0 ? cfftsize : 0;
  int rc = FE_OK;
  if (w->rfftsize > 0) {
    /* An odd size gives a null plan and so ends as FE_ERR_FFT_PLAN. */
    w->rfwd = fe_kiss_fftr_alloc(w->rfftsize, 0);
    w->rinv = fe_kiss_fftr_alloc(w->rfftsize, 1);
    if (w->rfwd == NULL || w->rinv == NULL) rc = FE_ERR_FFT_PLAN;
    if (rc == FE_OK) rc = ComplexVector_init(w->rfftsize / 2 + 1, 0, &w->rscratch);
  }
  if (rc == FE_OK && w->cfftsize > 0) {
    w->cfwd = fe_kiss_fft_alloc(w->cfftsize, 0);
    w->cinv = fe_kiss_fft_alloc(w->cfftsize, 1);
    if (w->cfwd == NULL || w->cinv == NULL) rc = FE_ERR_FFT_PLAN;
    if (rc == FE_OK) rc = ComplexVector_init(w->cfftsize, 0, &w->cscratch);
  }
  if (rc != FE_OK) {
    /* calloc nulled the members, so the common free releases just what was built. */
    FFTWrapper_free(w);
    return rc;
  }
  *out = w;
  return FE_OK;
}

void FFTWrapper_free(FFTWrapper* w) {
  if (w == NULL) return;
  fe_kiss_free(w->rfwd);
  fe_kiss_free(w->rinv);
  fe_kiss_free(w->cfwd);
  fe_kiss_free(w->cinv);
  ComplexVector_free(w->rscratch);
  ComplexVector_free(w->cscratch);
  free(w);
}

void FFTWrapper_rfft(FFTWrapper* w, const Vector* x, ComplexVector* fx) {
  int h = w->rfftsize / 2;
  assert(h > 0 && x->size == w->rfftsize && fx->size == h);
  DspComplex* s = w->rscratch->data;
  fe_kiss_fftr(w->rfwd, x->data, s);
  /* x is fully read; fx may share its storage. */
  fx->data[0].re = s[0].re;
  /* Bins 0 and h have no imaginary part for real input, so the Nyquist value fits here: with
     rfftsize 8, s[0] to s[4] become four bins. */
  fx->data[0].im = s[h].re;
  memcpy(fx->data + 1, s + 1, sizeof(DspComplex) * (size_t)(h - 1));
}

void FFTWrapper_rifft(FFTWrapper* w, const ComplexVector* fx, Vector* x) {
  int h = w->rfftsize / 2;
  assert(h > 0 && x->size == w->rfftsize && fx->size == h);
  DspComplex* s = w->rscratch->data;
  /* The spectrum is unpacked into the scratch before x is written, which lets x share storage with
     fx. */
  memcpy(s + 1, fx->data + 1, sizeof(DspComplex) * (size_t)(h - 1));
  s[0].re = fx->data[0].re;
  s[0].im = 0.0f;
  s[h].re = fx->data[0].im;
  s[h].im = 0.0f;
  fe_kiss_fftri(w->rinv, s, x->data);
  /* The KISS FFT inverse returns N times the signal; this factor makes rifft after rfft give back
     the input. */
  float scale = 1.0f / (float)w->rfftsize;
  for (int n = 0; n < w->rfftsize; ++n) x->data[n] *= scale;
}

static void complex_transform(FFTWrapper* w, fe_kiss_fft_cfg plan, const ComplexVector* in,
                              ComplexVector* out) {
  assert(w->cfftsize > 0 && in->size == w->cfftsize && out->size == w->cfftsize);
  const DspComplex* src = in->data;
  if (in->data == out->data) {
    /* KISS FFT would allocate for an in-place call; copy to the scratch instead. */
    memcpy(w->cscratch->data, in->data, sizeof(DspComplex) * (size_t)w->cfftsize);
    src = w->cscratch->data;
  }
  fe_kiss_fft(plan, src, out->data);
}

void FFTWrapper_cfft(FFTWrapper* w, const ComplexVector* x, ComplexVector* fx) {
  complex_transform(w, w->cfwd, x, fx);
}

void FFTWrapper_cifft(FFTWrapper* w, const ComplexVector* fx, ComplexVector* x) {
  complex_transform(w, w->cinv, fx, x);
  float scale = 1.0f / (float)w->cfftsize;
  for (int n = 0; n < w->cfftsize; ++n) {
    x->data[n].re *= scale;
    x->data[n].im *= scale;
  }
}
