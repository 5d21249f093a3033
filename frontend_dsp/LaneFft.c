#include "frontend_dsp/LaneFft.h"

#include <math.h>
#include <stdlib.h>

#include "frontend_dsp/DspContainers.h"

int LaneFft_init(int n, LaneFft* f) {
  f->n = n;
  f->twiddles = (float*)malloc(sizeof(float) * (size_t)n);
  f->bitrev = (int*)malloc(sizeof(int) * (size_t)n);
  if (f->twiddles == NULL || f->bitrev == NULL) {
    LaneFft_free(f);
    return FE_ERR_MEMORY;
  }
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  for (int m = 0; m < n; ++m) {
    int r = 0;
    for (int i = 0; i < bits; ++i) r |= ((m >> i) & 1) << (bits - 1 - i);
    f->bitrev[m] = r;
  }
  for (int k = 0; k < n / 2; ++k) {
    f->twiddles[2 * k] = (float)cos(2.0 * M_PI * k / n);
    f->twiddles[2 * k + 1] = (float)-sin(2.0 * M_PI * k / n);
  }
  return FE_OK;
}

void LaneFft_free(LaneFft* f) {
  free(f->twiddles);
  free(f->bitrev);
  f->twiddles = NULL;
  f->bitrev = NULL;
}

/* Radix 2, decimation in time. */
LANEFFT_CLONES void LaneFft_run(const LaneFft* f, LaneVec* re, LaneVec* im, int inverse) {
  const int n = f->n;
  for (int m = 0; m < n; ++m) {
    const int r = f->bitrev[m];
    if (r > m) {
      LaneVec t = re[m];
      re[m] = re[r];
      re[r] = t;
      t = im[m];
      im[m] = im[r];
      im[r] = t;
    }
  }
  const float sign = inverse ? -1.0f : 1.0f;
  const float* tw = f->twiddles;
  /* Two stages (len and 2 len) per pass over the data: each group of four points stays in
   * registers between them. The butterflies and their operations are those of one stage at a
   * time, so the results are the same bits. */
  int len = 4;
  if (n >= 4) {
    /* The first stage (its twiddle is 1: no product) with the second. */
    const int step = n / 4;
    const float ar = tw[0], ai = sign * tw[1];
    const float br = tw[2 * step], bi = sign * tw[2 * step + 1];
    for (int i = 0; i < n; i += 4) {
      LaneVec r0 = re[i], i0 = im[i], r1 = re[i + 1], i1 = im[i + 1];
      LaneVec r2 = re[i + 2], i2 = im[i + 2], r3 = re[i + 3], i3 = im[i + 3];
      LaneVec xr = r1, xi = i1;
      r1 = r0 - xr;
      i1 = i0 - xi;
      r0 += xr;
      i0 += xi;
      xr = r3;
      xi = i3;
      r3 = r2 - xr;
      i3 = i2 - xi;
      r2 += xr;
      i2 += xi;
      LaneVec tr = r2 * ar - i2 * ai, ti = r2 * ai + i2 * ar;
      re[i + 2] = r0 - tr;
      im[i + 2] = i0 - ti;
      re[i] = r0 + tr;
      im[i] = i0 + ti;
      tr = r3 * br - i3 * bi;
      ti = r3 * bi + i3 * br;
      re[i + 3] = r1 - tr;
      im[i + 3] = i1 - ti;
      re[i + 1] = r1 + tr;
      im[i + 1] = i1 + ti;
    }
    len = 8;
  } else {
    /* The first stage's twiddle is 1. */
    for (int i = 0; i + 1 < n; i += 2) {
      const LaneVec xr = re[i + 1], xi = im[i + 1];
      re[i + 1] = re[i] - xr;
      im[i + 1] = im[i] - xi;
      re[i] += xr;
      im[i] += xi;
    }
  }
  for (; 2 * len <= n; len <<= 2) {
    const int h = len / 2, step_a = n / len, step_b = n / (2 * len);
    for (int j = 0; j < h; ++j) {
      const float ar = tw[2 * j * step_a], ai = sign * tw[2 * j * step_a + 1];
      const float br = tw[2 * j * step_b], bi = sign * tw[2 * j * step_b + 1];
      const float cr = tw[2 * (j + h) * step_b], ci = sign * tw[2 * (j + h) * step_b + 1];
      for (int i = j; i < n; i += 2 * len) {
        LaneVec r0 = re[i], i0 = im[i], r1 = re[i + h], i1 = im[i + h];
        LaneVec r2 = re[i + 2 * h], i2 = im[i + 2 * h], r3 = re[i + 3 * h], i3 = im[i + 3 * h];
        LaneVec tr = r1 * ar - i1 * ai, ti = r1 * ai + i1 * ar;
        r1 = r0 - tr;
        i1 = i0 - ti;
        r0 += tr;
        i0 += ti;
        tr = r3 * ar - i3 * ai;
        ti = r3 * ai + i3 * ar;
        r3 = r2 - tr;
        i3 = i2 - ti;
        r2 += tr;
        i2 += ti;
        tr = r2 * br - i2 * bi;
        ti = r2 * bi + i2 * br;
        re[i + 2 * h] = r0 - tr;
        im[i + 2 * h] = i0 - ti;
        re[i] = r0 + tr;
        im[i] = i0 + ti;
        tr = r3 * cr - i3 * ci;
        ti = r3 * ci + i3 * cr;
        re[i + 3 * h] = r1 - tr;
        im[i + 3 * h] = i1 - ti;
        re[i + h] = r1 + tr;
        im[i + h] = i1 + ti;
      }
    }
  }
  for (; len <= n; len <<= 1) {
    const int half = len / 2, step = n / len;
    for (int j = 0; j < half; ++j) {
      const float wr = tw[2 * j * step], wi = sign * tw[2 * j * step + 1];
      for (int i = j; i < n; i += len) {
        const LaneVec xr = re[i + half], xi = im[i + half];
        const LaneVec tr = xr * wr - xi * wi;
        const LaneVec ti = xr * wi + xi * wr;
        re[i + half] = re[i] - tr;
        im[i + half] = im[i] - ti;
        re[i] += tr;
        im[i] += ti;
      }
    }
  }
}
