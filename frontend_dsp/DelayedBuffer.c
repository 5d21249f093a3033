/*
 * Delays planar 16-bit blocks in place, with one ring per channel in a single allocation and one
 * write position shared by them. A block is stored first and then read back from delay samples
 * earlier, so a delay of 0 returns the block just written. Changing the delay only changes where
 * the next read starts.
 */
#include "frontend_dsp/DelayedBuffer.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/Bypass.h"
#include "frontend_dsp/DspContainers.h"

int DelayedBuffer_init(int numchs, int blocksize, int capacity, DelayedBuffer** out) {
  assert(numchs > 0 && blocksize > 0 && capacity > 0 && out != NULL);
  *out = NULL;
  DelayedBuffer* d = (DelayedBuffer*)calloc(1, sizeof(DelayedBuffer));
  if (d == NULL) return FE_ERR_MEMORY;
  d->numchs = numchs;
  d->blocksize = blocksize;
  d->capacity = capacity;
  /* The extra blocksize keeps the incoming block from overwriting the oldest samples still needed:
     with blocksize 160 and capacity 480 the ring holds 640, and at wpos 0 a delay of 480 reads
     from index 160. */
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

/* A block is never longer than the ring: at most two straight runs, copied whole. */
static void ring_put(short* ring, int L, int w, const short* x, int n) {
  const int first = L - w < n ? L - w : n;
  memcpy(ring + w, x, sizeof(short) * (size_t)first);
  memcpy(ring, x + first, sizeof(short) * (size_t)(n - first));
}

void DelayedBuffer_process(DelayedBuffer* d, short* block) {
  const int L = d->ringlen;
  for (int ch = 0; ch < d->numchs; ++ch) {
    short* ring = d->ring + (size_t)ch * L;
    short* x = block + (size_t)ch * d->blocksize;
    ring_put(ring, L, d->wpos, x, d->blocksize);
    int r = d->wpos - d->delay;
    if (r < 0) r += L;
    ring_buf_read(x, ring, d->blocksize, L, r);
  }
  /* Advanced once after the channel loop, since all rings use the same position. */
  d->wpos = (d->wpos + d->blocksize) % L;
}

void DelayedBuffer_free(DelayedBuffer* d) {
  if (d == NULL) return;
  free(d->ring);
  free(d);
}
