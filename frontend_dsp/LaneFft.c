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
  /* The first stage's twiddle is 1. */
  for (int i = 0; i + 1 < n; i += 2) {
    const LaneVec xr = re[i + 1], xi = im[i + 1];
    re[i + 1] = re[i] - xr;
    im[i + 1] = im[i] - xi;
    re[i] += xr;
    im[i] += xi;
  }
  const float sign = inverse ? -1.0f : 1.0f;
  for (int len = 4; len <= n; len <<= 1) {
    const int half = len / 2, step = n / len;
    for (int j = 0; j < half; ++j) {
      const float wr = f->twiddles[2 * j * step], wi = sign * f->twiddles[2 * j * step + 1];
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
