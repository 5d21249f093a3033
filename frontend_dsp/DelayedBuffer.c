#include "frontend_dsp/DelayedBuffer.h"

#include <assert.h>
#include <stdlib.h>

#include "frontend_dsp/DspContainers.h"

int DelayedBuffer_init(int numchs, int blocksize, int capacity, DelayedBuffer** out) {
  assert(numchs > 0 && blocksize > 0 && capacity > 0 && out != NULL);
  *out = NULL;
  DelayedBuffer* d = (DelayedBuffer*)calloc(1, sizeof(DelayedBuffer));
  if (d == NULL) return FE_ERR_MEMORY;
  d->numchs = numchs;
  d->blocksize = blocksize;
  d->capacity = capacity;
  d->ringlen = blocksize + capacity;
  d->ring = (short*)calloc((size_t)numchs * d->ringlen, sizeof(short));
  if (d->ring == NULL) {
    free(d);
    return FE_ERR_MEMORY;
  }
  *out = d;
  return FE_OK;
}

void DelayedBuffer_setDelay(DelayedBuffer* d, int delay) {
  assert(delay >= 0 && delay <= d->capacity);
  d->delay = delay;
}

int DelayedBuffer_capacity(const DelayedBuffer* d) { return d->capacity; }

void DelayedBuffer_process(DelayedBuffer* d, short* block) {
  const int L = d->ringlen;
  for (int ch = 0; ch < d->numchs; ++ch) {
    short* ring = d->ring + (size_t)ch * L;
    short* x = block + (size_t)ch * d->blocksize;
    int w = d->wpos;
    for (int n = 0; n < d->blocksize; ++n) {
      ring[w] = x[n];
      if (++w == L) w = 0;
    }
    int r = d->wpos - d->delay;
    if (r < 0) r += L;
    for (int n = 0; n < d->blocksize; ++n) {
      x[n] = ring[r];
      if (++r == L) r = 0;
    }
  }
  d->wpos = (d->wpos + d->blocksize) % L;
}

void DelayedBuffer_free(DelayedBuffer* d) {
  if (d == NULL) return;
  free(d->ring);
  free(d);
}
