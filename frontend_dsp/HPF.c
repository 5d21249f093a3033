/*
 * Filters multichannel blocks recursively, carrying each channel's recent samples between calls so
 * block borders leave no break. HPF_init picks a shared constant table and zeroed histories;
 * HPF_process advances them, so blocks must arrive in time order.
 */
#include "frontend_dsp/HPF.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/FilterTables.h"

/* Indexed by hpfpower: 3 gives HPF100; the null entry 0 makes HPF_process copy. */
static const float* const kTables[11] = {NULL,   HPF50,  HPF75,  HPF100, HPF125, HPF150,
                                         HPF175, HPF200, HPF225, HPF250, HPF275};

int HPF_init(int numchs, int blocksize, int hpfpower, HPF** out) {
  assert(numchs > 0 && blocksize > 0 && hpfpower >= 0 && hpfpower <= 10 && out != NULL);
  *out = NULL;
  HPF* f = (HPF*)calloc(1, sizeof(HPF));
  if (f == NULL) return FE_ERR_MEMORY;
  f->numchs = numchs;
  f->blocksize = blocksize;
  f->coeffs = kTables[hpfpower];
  f->xhist = (double*)calloc((size_t)numchs * 4, sizeof(double));
  f->yhist = (double*)calloc((size_t)numchs * 3, sizeof(double));
  if (f->xhist == NULL || f->yhist == NULL) {
    /* The zeroed struct leaves a failed allocation null, which free accepts. */
    HPF_free(f);
    return FE_ERR_MEMORY;
  }
  *out = f;
  return FE_OK;
}

void HPF_process(HPF* f, const Matrix* in, Matrix* out) {
  assert(in->numrows == f->numchs && in->numcols == f->blocksize);
  assert(out->numrows == f->numchs && out->numcols == f->blocksize);
  if (f->coeffs == NULL) {
    if (in != out) Matrix_copy(out, in);
    return;
  }
  const float* c = f->coeffs;
  int xpos = f->xpos;
  int ypos = f->ypos;
  for (int ch = 0; ch < f->numchs; ++ch) {
    double* xh = f->xhist + 4 * ch;
    double* yh = f->yhist + 3 * ch;
    const float* x = in->rows[ch];
    float* y = out->rows[ch];
    /* Every channel restarts from the stored positions, since all rings advance in step. */
    xpos = f->xpos;
    ypos = f->ypos;
    for (int n = 0; n < f->blocksize; ++n) {
      /* xpos: slot of the newest input; ypos: slot the next output goes to. */
      xpos = (xpos + 1) & 3;
      /* Saved before y[n] is written, which lets in and out be the same matrix. */
      xh[xpos] = x[n];
      double acc = 0.0;
      for (int k = 0; k <= 3; ++k) acc += c[k] * xh[(xpos - k + 4) & 3];
      /* ypos holds the oldest output until overwritten below: at ypos 0, k = 1, 2, 3 read slots 2,
         1, 0. */
      for (int k = 1; k <= 3; ++k) acc -= c[4 + k] * yh[(ypos - k + 3) % 3];
      yh[ypos] = acc;
      ypos = (ypos + 1) % 3;
      y[n] = (float)acc;
    }
  }
  f->xpos = xpos;
  f->ypos = ypos;
}

void HPF_free(HPF* f) {
  if (f == NULL) return;
  free(f->xhist);
  free(f->yhist);
  free(f);
}
