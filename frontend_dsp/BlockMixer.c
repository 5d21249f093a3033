#include "frontend_dsp/BlockMixer.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

int BlockMixer_init(int numins, int numouts, int numbins, int flen, BlockMixer** out) {
  assert(numins > 0 && numouts > 0 && numbins > 0 && flen > 0 && out != NULL);
  *out = NULL;
  BlockMixer* b = (BlockMixer*)calloc(1, sizeof(BlockMixer));
  if (b == NULL) return FE_ERR_MEMORY;
  b->numins = numins;
  b->numouts = numouts;
  b->numbins = numbins;
  b->flen = flen;
  b->history = (ComplexMatrix**)calloc((size_t)numins, sizeof(ComplexMatrix*));
  b->filters = (ComplexMatrix**)calloc((size_t)numins * numouts, sizeof(ComplexMatrix*));
  int rc = b->history && b->filters ? FE_OK : FE_ERR_MEMORY;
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

ComplexMatrix* BlockMixer_filter(BlockMixer* b, int m, int n) {
  assert(m >= 0 && m < b->numouts && n >= 0 && n < b->numins);
  return b->filters[m * b->numins + n];
}

void BlockMixer_process(BlockMixer* b, const ComplexMatrix* blockin, ComplexMatrix* blockout) {
  assert(blockin->numrows == b->numins && blockin->numcols == b->numbins);
  assert(blockout->numrows == b->numouts && blockout->numcols == b->numbins);
  const int raw = 4 * DSP_GROUPS(b->numbins);
  for (int n = 0; n < b->numins; ++n) {
    ComplexMatrix_circshift(b->history[n], 3);
    memcpy(b->history[n]->rows[0], blockin->rows[n], sizeof(DspComplex) * (size_t)b->numbins);
  }
  for (int m = 0; m < b->numouts; ++m) {
    DspComplex* out = blockout->rows[m];
    for (int k = 0; k < raw; ++k) out[k].re = out[k].im = 0.0f;
    for (int n = 0; n < b->numins; ++n) {
      const ComplexMatrix* f = b->filters[m * b->numins + n];
      const ComplexMatrix* h = b->history[n];
      for (int l = 0; l < b->flen; ++l) {
        const DspComplex* fl = f->rows[l];
        const DspComplex* hl = h->rows[l];
        for (int k = 0; k < raw; ++k) {
          out[k].re += fl[k].re * hl[k].re - fl[k].im * hl[k].im;
          out[k].im += fl[k].re * hl[k].im + fl[k].im * hl[k].re;
        }
      }
    }
  }
}
