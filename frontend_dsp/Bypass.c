/*
 * Delays the microphone in a ring and decides per block whether it should replace the processed
 * output. Bypass_get_data stores the block and moves the state according to the reference level;
 * Bypass_process then applies that state and completes the fades. They must alternate in this
 * order, once per block, because the read position relies on the block just stored.
 */
#include "frontend_dsp/Bypass.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define FADE_HALF 128

Bypass* Bypass_init(int latency, int blocksize) {
  if (latency < 0 || blocksize <= 0) return NULL;
  Bypass* bp = (Bypass*)calloc(1, sizeof(Bypass));
  if (bp == NULL) return NULL;
  bp->latency = latency;
  bp->blocksize = blocksize;
  /* After a block is stored, wpos points at the oldest sample, latency + blocksize back from the
     end. Reading one block from there gives the microphone delayed by exactly latency samples. */
  bp->ringlen = latency + blocksize;
  bp->ring = (short*)calloc((size_t)bp->ringlen, sizeof(short));
  bp->raw = (short*)calloc((size_t)blocksize, sizeof(short));
  if (bp->ring == NULL || bp->raw == NULL) {
    free(bp->ring);
    free(bp->raw);
    free(bp);
    return NULL;
  }
  for (int i = 0; i < BYPASS_FADE_LEN; ++i) {
    double angle = 2.0 * M_PI * i / 255.0;
    float c = cosf((float)angle);
    /* This equals 32768 * sin(pi * i / 255): the first half rises and the second falls, so entries
       i and 128 + i are fade-in and fade-out weights of nearly constant total power. */
    double v = 32768.0 * sqrt(0.5 * (1.0 - (double)c));
    /* 32768 would not fit a short. */
    if (v > 32767.0) v = 32767.0;
    bp->fade[i] = (short)v;
  }
  return bp;
}

int Bypass_deInit(Bypass* bp) {
  if (bp == NULL) return -1;
  free(bp->ring);
  free(bp->raw);
  free(bp);
  return 0;
}

void ring_buf_read(short* dst, const short* ring, int count, int ringlen, int start) {
  /* Straight runs up to the ring's end, copied whole. */
  int r = start % ringlen;
  /* With ringlen 300, start 256 and count 128, the first run copies 44 samples and the second 84
     from index 0. */
  while (count > 0) {
    const int run = ringlen - r < count ? ringlen - r : count;
    memcpy(dst, ring + r, sizeof(short) * (size_t)run);
    dst += run;
    count -= run;
    r = 0;
  }
}

void pcm_fp32_to_int16(short* dst, const float* src, int count) {
  for (int i = 0; i < count; ++i) {
    /* floor(y) clamped, without the library call: clamped first (the ends are the same), then
     * truncation, one down for a negative fraction; no branches, so that the loop vectorises.
     * y is exact: a float times 2^15 plus one half fits a double. */
    double y = (double)src[i] * 32768.0 + 0.5;
    y = y < -32768.0 ? -32768.0 : y;
    y = y > 32767.0 ? 32767.0 : y;
    const int v = (int)y;
    /* Example: y = -0.75 truncates to 0, which is above y, so the result is -1. */
    dst[i] = (short)((double)v > y ? v - 1 : v);
  }
}

int Bypass_get_data(Bypass* bp, const float* mic, const float* ref) {
  if (bp == NULL || mic == NULL || ref == NULL) return -1;
  const int b = bp->blocksize;
  /* The block may wrap: with ringlen 300 and wpos 256, a block of 128 puts 44 samples at the end
     and 84 at the start, and wpos becomes 84. */
  int first = bp->ringlen - bp->wpos;
  if (first > b) first = b;
  pcm_fp32_to_int16(bp->ring + bp->wpos, mic, first);
  pcm_fp32_to_int16(bp->ring, mic + first, b - first);
  bp->wpos = (bp->wpos + b) % bp->ringlen;
  float s = 0.0f;
  for (int i = 0; i < b; ++i) s += fabsf(ref[i]);
  if (s > (float)b * (1.0f / 4096.0f)) {
    bp->hold = BYPASS_HOLD_BLOCKS;
    /* A bypassed stream must fade out through state 3; from any other state it goes straight to
       processed. */
    bp->state = bp->state == 2 ? 3 : 0;
  } else if (bp->hold > 0) {
    /* The hold counts down over 100 silent blocks, and the next silent one requests bypass. */
    --bp->hold;
  } else if (bp->state == 0) {
    bp->state = 1;
  }
  return 0;
}

/* (x * wx + y * wy + 16384) >> 15 in 32 bits, keeping the low 16 bits. */
static short fade_mix(short x, short wx, short y, short wy) {
  int32_t v = (int32_t)x * wx + (int32_t)y * wy + 16384;
  return (short)(uint16_t)(uint32_t)(v >> 15);
}

int Bypass_process(Bypass* bp, short* out, short* copy) {
  if (bp == NULL || out == NULL) return -1;
  const int b = bp->blocksize;
  short* raw = bp->raw;
  int result = 0;
  switch (bp->state) {
    case 1:
      ring_buf_read(raw, bp->ring, b, bp->ringlen, bp->wpos);
      /* The processed signal takes the falling half of the table and the raw one the rising half;
         state 3 swaps the roles. */
      for (int i = 0; i < FADE_HALF && i < b; ++i)
        out[i] = fade_mix(out[i], bp->fade[FADE_HALF + i], raw[i], bp->fade[i]);
      if (b > FADE_HALF) memcpy(out + FADE_HALF, raw + FADE_HALF, sizeof(short) * (b - FADE_HALF));
      bp->state = 2;
      result = 1;
      break;
    case 2:
      ring_buf_read(out, bp->ring, b, bp->ringlen, bp->wpos);
      if (copy != NULL) memcpy(copy, out, sizeof(short) * (size_t)b);
      break;
    case 3:
      ring_buf_read(raw, bp->ring, b, bp->ringlen, bp->wpos);
      for (int i = 0; i < FADE_HALF && i < b; ++i)
        out[i] = fade_mix(raw[i], bp->fade[FADE_HALF + i], out[i], bp->fade[i]);
      /* Samples past the fade are already the processed ones in out, so nothing more is copied. */
      bp->state = 0;
      result = 2;
      break;
    default:
      break;
  }
  return result;
}
