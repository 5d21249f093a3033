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

/* One radix-2 butterfly: y times the twiddle w, then x - that into y and x + that into x.
 * Inlined into every clone of the transform. */
static inline __attribute__((always_inline)) void butterfly(LaneVec* xr, LaneVec* xi,
                                                            LaneVec* yr, LaneVec* yi, float wr,
                                                            float wi) {
  const LaneVec tr = *yr * wr - *yi * wi, ti = *yr * wi + *yi * wr;
  *yr = *xr - tr;
  *yi = *xi - ti;
  *xr += tr;
  *xi += ti;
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
      butterfly(&r0, &i0, &r2, &i2, ar, ai);
      butterfly(&r1, &i1, &r3, &i3, br, bi);
      re[i] = r0;
      im[i] = i0;
      re[i + 1] = r1;
      im[i + 1] = i1;
      re[i + 2] = r2;
      im[i + 2] = i2;
      re[i + 3] = r3;
      im[i + 3] = i3;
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
        butterfly(&r0, &i0, &r1, &i1, ar, ai);
        butterfly(&r2, &i2, &r3, &i3, ar, ai);
        butterfly(&r0, &i0, &r2, &i2, br, bi);
        butterfly(&r1, &i1, &r3, &i3, cr, ci);
        re[i] = r0;
        im[i] = i0;
        re[i + h] = r1;
        im[i + h] = i1;
        re[i + 2 * h] = r2;
        im[i + 2 * h] = i2;
        re[i + 3 * h] = r3;
        im[i + 3 * h] = i3;
      }
    }
  }
  for (; len <= n; len <<= 1) {
    const int half = len / 2, step = n / len;
    for (int j = 0; j < half; ++j) {
      const float wr = tw[2 * j * step], wi = sign * tw[2 * j * step + 1];
      for (int i = j; i < n; i += len) {
        butterfly(&re[i], &im[i], &re[i + half], &im[i + half], wr, wi);
      }
    }
  }
}
