#include "frontend_dsp/OptRfft.h"

#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/DspContainers.h"
#include "frontend_dsp/FeKissFft.h"

struct OptRfftPlan {
  int n;
  fe_kiss_fftr_cfg fwd;
  fe_kiss_fftr_cfg inv;
  DspComplex* bins; /* N/2 + 1 */
  float* frame;     /* N, so transforms may run in place */
};

OptRfftPlan* opt_rfft_init_f32(int n) {
  if (n < 4 || (n & (n - 1)) != 0) return NULL;
  OptRfftPlan* p = (OptRfftPlan*)calloc(1, sizeof(OptRfftPlan));
  if (p == NULL) return NULL;
  p->n = n;
  p->fwd = fe_kiss_fftr_alloc(n, 0);
  p->inv = fe_kiss_fftr_alloc(n, 1);
  p->bins = (DspComplex*)calloc((size_t)n / 2 + 1, sizeof(DspComplex));
  p->frame = (float*)calloc((size_t)n, sizeof(float));
  if (p->fwd == NULL || p->inv == NULL || p->bins == NULL || p->frame == NULL) {
    opt_rfft_free_f32(p);
    return NULL;
  }
  return p;
}

void opt_rfft_free_f32(OptRfftPlan* p) {
  if (p == NULL) return;
  fe_kiss_free(p->fwd);
  fe_kiss_free(p->inv);
  free(p->bins);
  free(p->frame);
  free(p);
}

void opt_rfft_f32(OptRfftPlan* p, const float* in, float* out) {
  const int h = p->n / 2;
  fe_kiss_fftr(p->fwd, in, p->bins);
  out[0] = p->bins[0].re;
  memcpy(out + 1, &p->bins[1], sizeof(float) * 2 * (size_t)(h - 1));
  out[p->n - 1] = p->bins[h].re;
}

void opt_rifft_f32(OptRfftPlan* p, const float* in, float* out) {
  const int h = p->n / 2;
  p->bins[0].re = in[0];
  p->bins[0].im = 0.0f;
  memcpy(&p->bins[1], in + 1, sizeof(float) * 2 * (size_t)(h - 1));
  p->bins[h].re = in[p->n - 1];
  p->bins[h].im = 0.0f;
  fe_kiss_fftri(p->inv, p->bins, p->frame);
  memcpy(out, p->frame, sizeof(float) * (size_t)p->n);
}
