#include "frontend_dsp/OptRfft.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/SseComplex.h"

#include "frontend_dsp/DspContainers.h"
#include "frontend_dsp/FeKissFft.h"
#include "frontend_dsp/LaneFft.h"

/* Long transforms (the delay estimator's second-long frames) run as a real FFT of N from a
 * complex FFT of M = N / 2 = P x Q points in four steps: Q transforms of P points (eight at a
 * time), twiddles, P transforms of Q points (eight at a time). Short ones stay with KISS FFT. */
#define FOUR_STEP_MIN 128

struct OptRfftPlan {
  int n;
  fe_kiss_fftr_cfg fwd;
  fe_kiss_fftr_cfg inv;
  DspComplex* bins; /* N/2 + 1 */
  float* frame;     /* N, so transforms may run in place */
  /* Four steps (fwd and inv null): */
  int P, Q;
  LaneFft fp, fq;
  float* step_re;  /* M: e^(-2 pi i q k1 / M) at [k1 Q + q], real and imaginary parts */
  float* step_im;
  float* split_tw; /* M / 2 + 1 pairs: e^(-2 pi i k / N) */
  float* tre;      /* M: the transposed middle result, [q P + k1] */
  float* tim;
  LaneVec* work;   /* 2 max(P, Q) */
  float* z;        /* 2 M interleaved: the complex transform */
};

static int init_four_step(OptRfftPlan* p) {
  const int M = p->n / 2;
  int P = 1;
  while (P * P < M) P <<= 1;
  p->P = P;
  p->Q = M / P;
  const int most = P > p->Q ? P : p->Q;
  p->step_re = (float*)aligned_alloc(sizeof(LaneVec), sizeof(float) * (size_t)M);
  p->step_im = (float*)aligned_alloc(sizeof(LaneVec), sizeof(float) * (size_t)M);
  p->split_tw = (float*)malloc(sizeof(float) * ((size_t)M + 2));
  p->tre = (float*)aligned_alloc(sizeof(LaneVec), sizeof(float) * (size_t)M);
  p->tim = (float*)aligned_alloc(sizeof(LaneVec), sizeof(float) * (size_t)M);
  p->work = (LaneVec*)aligned_alloc(sizeof(LaneVec), sizeof(LaneVec) * 2 * (size_t)most);
  p->z = (float*)malloc(sizeof(float) * 2 * (size_t)M);
  if (p->step_re == NULL || p->step_im == NULL || p->split_tw == NULL || p->tre == NULL || p->tim == NULL ||
      p->work == NULL || p->z == NULL || LaneFft_init(P, &p->fp) != FE_OK ||
      LaneFft_init(p->Q, &p->fq) != FE_OK)
    return 0;
  for (int k1 = 0; k1 < P; ++k1)
    for (int q = 0; q < p->Q; ++q) {
      const double a = 2.0 * M_PI * (double)q * k1 / M;
      p->step_re[k1 * p->Q + q] = (float)cos(a);
      p->step_im[k1 * p->Q + q] = (float)-sin(a);
    }
  for (int k = 0; k <= M / 2; ++k) {
    const double a = 2.0 * M_PI * k / p->n;
    p->split_tw[2 * k] = (float)cos(a);
    p->split_tw[2 * k + 1] = (float)-sin(a);
  }
  return 1;
}

OptRfftPlan* opt_rfft_init_f32(int n) {
  if (n < 4 || (n & (n - 1)) != 0) return NULL;
  OptRfftPlan* p = (OptRfftPlan*)calloc(1, sizeof(OptRfftPlan));
  if (p == NULL) return NULL;
  p->n = n;
  int ok;
  if (n >= FOUR_STEP_MIN) {
    ok = init_four_step(p);
  } else {
    p->fwd = fe_kiss_fftr_alloc(n, 0);
    p->inv = fe_kiss_fftr_alloc(n, 1);
    p->bins = (DspComplex*)calloc((size_t)n / 2 + 1, sizeof(DspComplex));
    p->frame = (float*)calloc((size_t)n, sizeof(float));
    ok = p->fwd != NULL && p->inv != NULL && p->bins != NULL && p->frame != NULL;
  }
  if (!ok) {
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
  LaneFft_free(&p->fp);
  LaneFft_free(&p->fq);
  free(p->step_re);
  free(p->step_im);
  free(p->split_tw);
  free(p->tre);
  free(p->tim);
  free(p->work);
  free(p->z);
  free(p);
}

#if defined(__SSE2__)
/* Data movement of the four steps with SSE2: eight interleaved values to (re, im) lanes and
 * back, and 4 x 4 transposes of the twiddled columns. Only moves: the values are unchanged. */
static inline void lanes_from_pairs(const float* z, float* re, float* im) {
  __m128 r0, i0, r1, i1;
  sse_deal(z, &r0, &i0);
  sse_deal(z + 8, &r1, &i1);
  _mm_store_ps(re, r0);
  _mm_store_ps(re + 4, r1);
  _mm_store_ps(im, i0);
  _mm_store_ps(im + 4, i1);
}

static inline void pairs_from_lanes(const float* re, const float* im, float* z) {
  sse_weave(z, _mm_load_ps(re), _mm_load_ps(im));
  sse_weave(z + 8, _mm_load_ps(re + 4), _mm_load_ps(im + 4));
}

/* Lanes of four vectors v[0..3] (eight lanes each) to rows: row l of out (stride `stride`)
 * gets v[0][l] .. v[3][l]. */
static inline void transpose_4x8(const LaneVec* v, float* out, size_t stride) {
  for (int h = 0; h < 2; ++h) {
    __m128 a = _mm_load_ps((const float*)&v[0] + 4 * h), b = _mm_load_ps((const float*)&v[1] + 4 * h);
    __m128 c = _mm_load_ps((const float*)&v[2] + 4 * h), d = _mm_load_ps((const float*)&v[3] + 4 * h);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    float* o = out + (size_t)(4 * h) * stride;
    _mm_storeu_ps(o, a);
    _mm_storeu_ps(o + stride, b);
    _mm_storeu_ps(o + 2 * stride, c);
    _mm_storeu_ps(o + 3 * stride, d);
  }
}
#endif

/* The complex transform of M points from src to dst (interleaved; either may be p->z, or both);
 * inverse unscaled. */
LANEFFT_CLONES static void four_step(OptRfftPlan* p, int inverse, const float* src, float* dst) {
  const int P = p->P, Q = p->Q, L = LANEFFT_LANES;
  LaneVec* re = p->work;
  LaneVec* im = p->work + (P > Q ? P : Q);
  const float s = inverse ? -1.0f : 1.0f;
  /* Columns q .. q+7: point n = Q p + q, transformed over p; twiddled; stored transposed. */
  for (int q0 = 0; q0 < Q; q0 += L) {
#if defined(__SSE2__) && LANEFFT_LANES == 8
    for (int i = 0; i < P; ++i)
      lanes_from_pairs(src + 2 * ((size_t)Q * i + q0), (float*)&re[i], (float*)&im[i]);
    LaneFft_run(&p->fp, re, im, inverse);
    for (int k1 = 0; k1 < P; k1 += 4) {
      LaneVec tr[4], ti[4];
      for (int u = 0; u < 4; ++u) {
        const LaneVec wr = *(const LaneVec*)(p->step_re + (size_t)(k1 + u) * Q + q0);
        const LaneVec wi = *(const LaneVec*)(p->step_im + (size_t)(k1 + u) * Q + q0) * s;
        tr[u] = re[k1 + u] * wr - im[k1 + u] * wi;
        ti[u] = re[k1 + u] * wi + im[k1 + u] * wr;
      }
      transpose_4x8(tr, p->tre + (size_t)q0 * P + k1, (size_t)P);
      transpose_4x8(ti, p->tim + (size_t)q0 * P + k1, (size_t)P);
    }
#else
    for (int i = 0; i < P; ++i) {
      const float* z = src + 2 * ((size_t)Q * i + q0);
      for (int l = 0; l < L; ++l) {
        re[i][l] = z[2 * l];
        im[i][l] = z[2 * l + 1];
      }
    }
    LaneFft_run(&p->fp, re, im, inverse);
    for (int k1 = 0; k1 < P; ++k1) {
      const LaneVec wr = *(const LaneVec*)(p->step_re + (size_t)k1 * Q + q0);
      const LaneVec wi = *(const LaneVec*)(p->step_im + (size_t)k1 * Q + q0) * s;
      const LaneVec tr = re[k1] * wr - im[k1] * wi;
      const LaneVec ti = re[k1] * wi + im[k1] * wr;
      for (int l = 0; l < L; ++l) {
        p->tre[(size_t)(q0 + l) * P + k1] = tr[l];
        p->tim[(size_t)(q0 + l) * P + k1] = ti[l];
      }
    }
#endif
  }
  /* Rows k1 .. k1+7 transformed over q: point k1 + P k2 of the result. */
  for (int k0 = 0; k0 < P; k0 += L) {
    for (int q = 0; q < Q; ++q) {
      re[q] = *(const LaneVec*)(p->tre + (size_t)q * P + k0);
      im[q] = *(const LaneVec*)(p->tim + (size_t)q * P + k0);
    }
    LaneFft_run(&p->fq, re, im, inverse);
    for (int k2 = 0; k2 < Q; ++k2) {
      float* z = dst + 2 * ((size_t)P * k2 + k0);
#if defined(__SSE2__) && LANEFFT_LANES == 8
      pairs_from_lanes((const float*)&re[k2], (const float*)&im[k2], z);
#else
      for (int l = 0; l < L; ++l) {
        z[2 * l] = re[k2][l];
        z[2 * l + 1] = im[k2][l];
      }
#endif
    }
  }
}


void opt_rfft_f32(OptRfftPlan* p, const float* in, float* out) {
  const int h = p->n / 2;
  if (p->fwd == NULL) {
    /* z[m] = x[2m] + i x[2m+1]; X[k] = (Z[k] + Z*[M-k]) / 2 - i w^k (Z[k] - Z*[M-k]) / 2. */
    four_step(p, 0, in, p->z);
    const float* z = p->z;
    out[0] = z[0] + z[1];
    out[p->n - 1] = z[0] - z[1];
    int k = 1;
#if defined(__SSE2__)
    /* Bins k, k + 1 and their mirrors h - k, h - k - 1 at once, while the four are apart; two
     * bins per vector, each lane with the scalar loop's operations in its order (x - y is
     * x + -y, a + b is b + a, products commute), so the bits are the same. The pair loaded at
     * 2 (c - 1) is turned to (c, c - 1) order. */
    const __m128 half = _mm_set1_ps(0.5f), sim = sse_sign_im();
    for (; 2 * k + 2 < h; k += 2) {
      const int c = h - k;
      const __m128 a = _mm_loadu_ps(z + 2 * k);
      const __m128 b = _mm_xor_ps(sse_swap_values(_mm_loadu_ps(z + 2 * (c - 1))), sim);
      const __m128 e = _mm_mul_ps(half, _mm_add_ps(a, b));
      const __m128 d = _mm_mul_ps(half, _mm_sub_ps(a, b));
      const __m128 w = _mm_loadu_ps(p->split_tw + 2 * k);
      const __m128 wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
      const __m128 wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
      /* (wr di + wi dr, wi di - wr dr) */
      const __m128 t = _mm_add_ps(_mm_mul_ps(d, wi), _mm_xor_ps(_mm_mul_ps(sse_swap_parts(d), wr), sim));
      _mm_storeu_ps(out + 2 * k - 1, _mm_add_ps(e, t));
      _mm_storeu_ps(out + 2 * (c - 1) - 1, sse_swap_values(_mm_xor_ps(_mm_sub_ps(e, t), sim)));
    }
#endif
    for (; k <= h / 2; ++k) {
      const int c = h - k;
      const float ar = z[2 * k], ai = z[2 * k + 1], br = z[2 * c], bi = -z[2 * c + 1];
      const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
      const float dr = 0.5f * (ar - br), di = 0.5f * (ai - bi);
      const float wr = p->split_tw[2 * k], wi = p->split_tw[2 * k + 1];
      /* -i w d */
      const float tr = wr * di + wi * dr, ti = wi * di - wr * dr;
      out[2 * k - 1] = er + tr;
      out[2 * k] = ei + ti;
      if (c != k) {
        /* X[c] = conj(e) - i w^c conj(d)... written through the symmetry of bin k. */
        out[2 * c - 1] = er - tr;
        out[2 * c] = -(ei - ti);
      }
    }
    return;
  }
  fe_kiss_fftr(p->fwd, in, p->bins);
  out[0] = p->bins[0].re;
  memcpy(out + 1, &p->bins[1], sizeof(float) * 2 * (size_t)(h - 1));
  out[p->n - 1] = p->bins[h].re;
}

void opt_rifft_f32(OptRfftPlan* p, const float* in, float* out) {
  const int h = p->n / 2;
  if (p->fwd == NULL) {
    /* Z[k] = (X[k] + X*[M-k]) + i w^-k (X[k] - X*[M-k]); its unscaled inverse is N / 2 times
     * z, so x comes out N times too. */
    float* z = p->z;
    z[0] = in[0] + in[p->n - 1];
    z[1] = in[0] - in[p->n - 1];
    int k = 1;
#if defined(__SSE2__)
    const __m128 sre = sse_sign_re(), sim = sse_sign_im(), sall = _mm_or_ps(sse_sign_re(), sse_sign_im());
    for (; 2 * k + 2 < h; k += 2) {
      const int c = h - k;
      const __m128 a = _mm_loadu_ps(in + 2 * k - 1);
      const __m128 b = _mm_xor_ps(sse_swap_values(_mm_loadu_ps(in + 2 * (c - 1) - 1)), sim);
      const __m128 e = _mm_add_ps(a, b), d = _mm_sub_ps(a, b);
      const __m128 w = _mm_loadu_ps(p->split_tw + 2 * k);
      const __m128 wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
      const __m128 wi = _mm_xor_ps(_mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1)), sall);
      /* (-(wr di + wi dr), wr dr - wi di) */
      const __m128 t =
          _mm_xor_ps(_mm_add_ps(_mm_mul_ps(sse_swap_parts(d), wr), _mm_xor_ps(_mm_mul_ps(d, wi), sim)), sre);
      _mm_storeu_ps(z + 2 * k, _mm_add_ps(e, t));
      _mm_storeu_ps(z + 2 * (c - 1), sse_swap_values(_mm_xor_ps(_mm_sub_ps(e, t), sim)));
    }
#endif
    for (; k <= h / 2; ++k) {
      const int c = h - k;
      const float ar = in[2 * k - 1], ai = in[2 * k], br = in[2 * c - 1], bi = -in[2 * c];
      const float er = ar + br, ei = ai + bi, dr = ar - br, di = ai - bi;
      const float wr = p->split_tw[2 * k], wi = -p->split_tw[2 * k + 1];
      /* i w^-k d */
      const float tr = -(wr * di + wi * dr), ti = wr * dr - wi * di;
      z[2 * k] = er + tr;
      z[2 * k + 1] = ei + ti;
      if (c != k) {
        z[2 * c] = er - tr;
        z[2 * c + 1] = -(ei - ti);
      }
    }
    four_step(p, 1, z, out);
    return;
  }
  p->bins[0].re = in[0];
  p->bins[0].im = 0.0f;
  memcpy(&p->bins[1], in + 1, sizeof(float) * 2 * (size_t)(h - 1));
  p->bins[h].re = in[p->n - 1];
  p->bins[h].im = 0.0f;
  fe_kiss_fftri(p->inv, p->bins, p->frame);
  memcpy(out, p->frame, sizeof(float) * (size_t)p->n);
}
