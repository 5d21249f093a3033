/* Fixed-size real FFTs. An N-point real transform packs the input as z[n] = x[2n] + i x[2n+1],
 * runs an N/2-point complex transform and splits the result into the real spectrum. The complex
 * transform is a Stockham autosort (decimation in frequency) over radices 2, 3, 4 and 5 that
 * ping-pongs between the caller's two buffers, so no scratch of its own is needed. The inverse
 * folds 1/N and a conjugation into the split and runs the same forward stages. */
#include "frontend_dsp/QspOptFft.h"

#include <math.h>
#include <pthread.h>

#include "frontend_dsp/SseComplex.h"

enum { kMaxRadices = 6 };

typedef struct FftSize {
  int n;                       /* real length */
  int radices[kMaxRadices];    /* of the n/2-point complex transform, 0-terminated */
  float* tw;                   /* e^(-2 pi i m / n), m < n, interleaved */
} FftSize;

static float g_tw512[2 * 512], g_tw640[2 * 640], g_tw1024[2 * 1024], g_tw1920[2 * 1920],
    g_tw2048[2 * 2048];

static FftSize g_sizes[] = {
    {512, {4, 4, 4, 4, 0}, g_tw512},
    {640, {5, 4, 4, 4, 0}, g_tw640},
    {1024, {4, 4, 4, 4, 2, 0}, g_tw1024},
    {1920, {4, 4, 4, 3, 5, 0}, g_tw1920},
    {2048, {4, 4, 4, 4, 4, 0}, g_tw2048},
};

static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void build_tables(void) {
  const double two_pi = 6.283185307179586476925286766559;
  for (unsigned s = 0; s < sizeof(g_sizes) / sizeof(g_sizes[0]); ++s) {
    const int n = g_sizes[s].n;
    for (int m = 0; m < n; ++m) {
      const double a = two_pi * (double)m / (double)n;
      g_sizes[s].tw[2 * m] = (float)cos(a);
      g_sizes[s].tw[2 * m + 1] = (float)-sin(a);
    }
  }
}

static const FftSize* size_of(int index) {
  pthread_once(&g_once, build_tables);
  return &g_sizes[index];
}

/* Complex multiply of (re, im) by the table entry at t (interleaved). */
#define CMUL_RE(re, im, t) ((re) * (t)[0] - (im) * (t)[1])
#define CMUL_IM(re, im, t) ((re) * (t)[1] + (im) * (t)[0])

#if defined(__SSE2__)
/* Two complex values per vector, (re, im) interleaved as in the buffers. Each lane takes the
 * scalar code's very operations in the same order (x - y is x + -y, a + b is b + a), so the
 * vector stages give the same bits. */
/* v times (wr, wi): (re wr - im wi, re wi + im wr), as CMUL_RE and CMUL_IM. */
static inline __m128 v_cmul(__m128 v, __m128 wr, __m128 wi, __m128 sign_re) {
  return _mm_add_ps(_mm_mul_ps(v, wr), _mm_xor_ps(_mm_mul_ps(sse_swap_parts(v), wi), sign_re));
}

/* The table entries at t0 and t1 as (wr wr, wi wi) for a vector of two values. */
static inline void v_twiddle_pair(const float* t0, const float* t1, __m128* wr, __m128* wi) {
  const __m128 w = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), (const __m64*)t0), (const __m64*)t1);
  *wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
  *wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
}

/* The radix-4 butterfly on two values per input: outputs before their twiddles. */
static inline void v_radix4(__m128 a0, __m128 a1, __m128 a2, __m128 a3, __m128 sign_im, __m128* b0,
                            __m128* r1, __m128* r2, __m128* r3) {
  const __m128 s02 = _mm_add_ps(a0, a2), d02 = _mm_sub_ps(a0, a2);
  const __m128 s13 = _mm_add_ps(a1, a3), d13 = _mm_sub_ps(a1, a3);
  const __m128 jd13 = _mm_xor_ps(sse_swap_parts(d13), sign_im); /* -i d13 */
  *r1 = _mm_add_ps(d02, jd13);
  *r2 = _mm_sub_ps(s02, s13);
  *r3 = _mm_sub_ps(d02, jd13);
  *b0 = _mm_add_ps(s02, s13);
}

/* Radix 2 over q (the last stage's s is large), two q at a time; returns the first q left. */
static int stage2_vec(const float* restrict x, float* restrict y, int n, int s, const float* restrict tw) {
  const int m = n / 2;
  const __m128 sre = sse_sign_re();
  int qend = 0;
  for (int pp = 0; pp < m; ++pp) {
    const float* w1 = tw + 2 * (2 * pp * s);
    const __m128 w1r = _mm_set1_ps(w1[0]), w1i = _mm_set1_ps(w1[1]);
    int q = 0;
    for (; q + 2 <= s; q += 2) {
      const __m128 a0 = _mm_loadu_ps(x + 2 * (q + s * pp));
      const __m128 a1 = _mm_loadu_ps(x + 2 * (q + s * (pp + m)));
      float* b0 = y + 2 * (q + s * (2 * pp));
      _mm_storeu_ps(b0, _mm_add_ps(a0, a1));
      _mm_storeu_ps(b0 + 2 * s, v_cmul(_mm_sub_ps(a0, a1), w1r, w1i, sre));
    }
    qend = q;
  }
  return qend;
}

/* Radix 4: over q two at a time where s >= 2 (returns the first q left for the scalar loop);
 * over pp two at a time where s == 1, the outputs of a pp then lying side by side. */
static int stage4_vec(const float* restrict x, float* restrict y, int n, int s, const float* restrict tw) {
  const int m = n / 4;
  const __m128 sre = sse_sign_re(), sim = sse_sign_im();
  if (s == 1) {
    int pp = 0;
    for (; pp + 2 <= m; pp += 2) {
      __m128 b0, r1, r2, r3, w1r, w1i, w2r, w2i, w3r, w3i;
      v_radix4(_mm_loadu_ps(x + 2 * pp), _mm_loadu_ps(x + 2 * (pp + m)), _mm_loadu_ps(x + 2 * (pp + 2 * m)),
               _mm_loadu_ps(x + 2 * (pp + 3 * m)), sim, &b0, &r1, &r2, &r3);
      v_twiddle_pair(tw + 2 * (2 * pp), tw + 2 * (2 * pp + 2), &w1r, &w1i);
      v_twiddle_pair(tw + 2 * (4 * pp), tw + 2 * (4 * pp + 4), &w2r, &w2i);
      v_twiddle_pair(tw + 2 * (6 * pp), tw + 2 * (6 * pp + 6), &w3r, &w3i);
      const __m128 b1 = v_cmul(r1, w1r, w1i, sre), b2 = v_cmul(r2, w2r, w2i, sre);
      const __m128 b3 = v_cmul(r3, w3r, w3i, sre);
      float* o = y + 2 * (4 * pp);
      _mm_storeu_ps(o, _mm_movelh_ps(b0, b1));
      _mm_storeu_ps(o + 4, _mm_movelh_ps(b2, b3));
      _mm_storeu_ps(o + 8, _mm_movehl_ps(b1, b0));
      _mm_storeu_ps(o + 12, _mm_movehl_ps(b3, b2));
    }
    return pp == m ? 1 : 0; /* an odd m is left whole to the scalar loop */
  }
  int qend = 0;
  for (int pp = 0; pp < m; ++pp) {
    const float* w1 = tw + 2 * (2 * pp * s);
    const float* w2 = tw + 2 * (4 * pp * s);
    const float* w3 = tw + 2 * (6 * pp * s);
    const __m128 w1r = _mm_set1_ps(w1[0]), w1i = _mm_set1_ps(w1[1]);
    const __m128 w2r = _mm_set1_ps(w2[0]), w2i = _mm_set1_ps(w2[1]);
    const __m128 w3r = _mm_set1_ps(w3[0]), w3i = _mm_set1_ps(w3[1]);
    int q = 0;
    for (; q + 2 <= s; q += 2) {
      __m128 b0, r1, r2, r3;
      v_radix4(_mm_loadu_ps(x + 2 * (q + s * pp)), _mm_loadu_ps(x + 2 * (q + s * (pp + m))),
               _mm_loadu_ps(x + 2 * (q + s * (pp + 2 * m))), _mm_loadu_ps(x + 2 * (q + s * (pp + 3 * m))), sim,
               &b0, &r1, &r2, &r3);
      float* o = y + 2 * (q + s * (4 * pp));
      _mm_storeu_ps(o, b0);
      _mm_storeu_ps(o + 2 * s, v_cmul(r1, w1r, w1i, sre));
      _mm_storeu_ps(o + 4 * s, v_cmul(r2, w2r, w2i, sre));
      _mm_storeu_ps(o + 6 * s, v_cmul(r3, w3r, w3i, sre));
    }
    qend = q;
  }
  return qend;
}

/* Radix 5 with s == 1 (a first stage), over pp two at a time; returns 1 when it did the whole
 * stage (m even). */
static int stage5_vec(const float* restrict x, float* restrict y, int n, int s, const float* restrict tw) {
  const int m = n / 5;
  if (s != 1 || (m & 1) != 0) return 0;
  const __m128 c1 = _mm_set1_ps(0.30901699437494742410f);  /* cos(2 pi / 5) */
  const __m128 c2 = _mm_set1_ps(-0.80901699437494742410f); /* cos(4 pi / 5) */
  const __m128 s1 = _mm_set1_ps(0.95105651629515357212f);  /* sin(2 pi / 5) */
  const __m128 s2 = _mm_set1_ps(0.58778525229247312917f);  /* sin(4 pi / 5) */
  const __m128 sre = sse_sign_re(), sim = sse_sign_im();
  for (int pp = 0; pp < m; pp += 2) {
    const __m128 a0 = _mm_loadu_ps(x + 2 * pp), a1 = _mm_loadu_ps(x + 2 * (pp + m));
    const __m128 a2 = _mm_loadu_ps(x + 2 * (pp + 2 * m)), a3 = _mm_loadu_ps(x + 2 * (pp + 3 * m));
    const __m128 a4 = _mm_loadu_ps(x + 2 * (pp + 4 * m));
    const __m128 t1 = _mm_add_ps(a1, a4), t2 = _mm_add_ps(a2, a3);
    const __m128 t3 = _mm_sub_ps(a1, a4), t4 = _mm_sub_ps(a2, a3);
    const __m128 p1 = _mm_add_ps(_mm_add_ps(a0, _mm_mul_ps(c1, t1)), _mm_mul_ps(c2, t2));
    const __m128 p2 = _mm_add_ps(_mm_add_ps(a0, _mm_mul_ps(c2, t1)), _mm_mul_ps(c1, t2));
    const __m128 q1 = _mm_add_ps(_mm_mul_ps(s1, t3), _mm_mul_ps(s2, t4));
    const __m128 q2 = _mm_sub_ps(_mm_mul_ps(s2, t3), _mm_mul_ps(s1, t4));
    const __m128 jq1 = _mm_xor_ps(sse_swap_parts(q1), sim), jq2 = _mm_xor_ps(sse_swap_parts(q2), sim); /* -i q */
    __m128 b[5];
    b[0] = _mm_add_ps(_mm_add_ps(a0, t1), t2);
    __m128 r[5];
    r[1] = _mm_add_ps(p1, jq1); /* p1 - i q1 */
    r[4] = _mm_sub_ps(p1, jq1); /* p1 + i q1 */
    r[2] = _mm_add_ps(p2, jq2); /* p2 - i q2 */
    r[3] = _mm_sub_ps(p2, jq2); /* p2 + i q2 */
    for (int t = 1; t < 5; ++t) {
      __m128 wr, wi;
      v_twiddle_pair(tw + 2 * (2 * pp * t), tw + 2 * (2 * (pp + 1) * t), &wr, &wi);
      b[t] = v_cmul(r[t], wr, wi, sre);
    }
    float* o = y + 2 * (5 * pp);
    for (int t = 0; t < 5; ++t) {
      _mm_storel_pi((__m64*)(o + 2 * t), b[t]);
      _mm_storeh_pi((__m64*)(o + 2 * (5 + t)), b[t]);
    }
  }
  return 1;
}
#else
static int stage2_vec(const float* x, float* y, int n, int s, const float* tw) {
  (void)x, (void)y, (void)n, (void)s, (void)tw;
  return 0;
}
static int stage4_vec(const float* x, float* y, int n, int s, const float* tw) {
  (void)x, (void)y, (void)n, (void)s, (void)tw;
  return 0;
}
static int stage5_vec(const float* x, float* y, int n, int s, const float* tw) {
  (void)x, (void)y, (void)n, (void)s, (void)tw;
  return 0;
}
#endif

/* One stage: n points left at stride s; x and y (the two buffers, never the same) hold nc
 * complex values, so the butterflies of one stride vectorise; twiddle
 * W_n^(pp t) = W_nc^(pp t s) = tw[2 pp t s] in the real-length table. */
static void stage2(const float* restrict x, float* restrict y, int n, int s,
                   const float* restrict tw) {
  const int m = n / 2;
  const int q0 = stage2_vec(x, y, n, s, tw);
  if (q0 >= s) return;
  for (int pp = 0; pp < m; ++pp) {
    const float* w1 = tw + 2 * (2 * pp * s);
    for (int q = q0; q < s; ++q) {
      const float* a0 = x + 2 * (q + s * pp);
      const float* a1 = x + 2 * (q + s * (pp + m));
      float* b0 = y + 2 * (q + s * (2 * pp));
      float* b1 = b0 + 2 * s;
      const float dr = a0[0] - a1[0], di = a0[1] - a1[1];
      b0[0] = a0[0] + a1[0];
      b0[1] = a0[1] + a1[1];
      b1[0] = CMUL_RE(dr, di, w1);
      b1[1] = CMUL_IM(dr, di, w1);
    }
  }
}

static void stage3(const float* restrict x, float* restrict y, int n, int s,
                   const float* restrict tw) {
  const float h = 0.86602540378443864676f; /* sin(2 pi / 3) */
  const int m = n / 3;
  for (int pp = 0; pp < m; ++pp) {
    const float* w1 = tw + 2 * (2 * pp * s);
    const float* w2 = tw + 2 * (4 * pp * s);
    for (int q = 0; q < s; ++q) {
      const float* a0 = x + 2 * (q + s * pp);
      const float* a1 = x + 2 * (q + s * (pp + m));
      const float* a2 = x + 2 * (q + s * (pp + 2 * m));
      float* b0 = y + 2 * (q + s * (3 * pp));
      float* b1 = b0 + 2 * s;
      float* b2 = b1 + 2 * s;
      const float t1r = a1[0] + a2[0], t1i = a1[1] + a2[1];
      const float t2r = a1[0] - a2[0], t2i = a1[1] - a2[1];
      const float cr = a0[0] - 0.5f * t1r, ci = a0[1] - 0.5f * t1i;
      /* b1 = c - i h t2, b2 = c + i h t2 */
      const float r1r = cr + h * t2i, r1i = ci - h * t2r;
      const float r2r = cr - h * t2i, r2i = ci + h * t2r;
      b0[0] = a0[0] + t1r;
      b0[1] = a0[1] + t1i;
      b1[0] = CMUL_RE(r1r, r1i, w1);
      b1[1] = CMUL_IM(r1r, r1i, w1);
      b2[0] = CMUL_RE(r2r, r2i, w2);
      b2[1] = CMUL_IM(r2r, r2i, w2);
    }
  }
}

static void stage4(const float* restrict x, float* restrict y, int n, int s,
                   const float* restrict tw) {
  const int m = n / 4;
  const int q0 = stage4_vec(x, y, n, s, tw);
  if (q0 >= s) return;
  for (int pp = 0; pp < m; ++pp) {
    const float* w1 = tw + 2 * (2 * pp * s);
    const float* w2 = tw + 2 * (4 * pp * s);
    const float* w3 = tw + 2 * (6 * pp * s);
    for (int q = q0; q < s; ++q) {
      const float* a0 = x + 2 * (q + s * pp);
      const float* a1 = x + 2 * (q + s * (pp + m));
      const float* a2 = x + 2 * (q + s * (pp + 2 * m));
      const float* a3 = x + 2 * (q + s * (pp + 3 * m));
      float* b0 = y + 2 * (q + s * (4 * pp));
      float* b1 = b0 + 2 * s;
      float* b2 = b1 + 2 * s;
      float* b3 = b2 + 2 * s;
      const float s02r = a0[0] + a2[0], s02i = a0[1] + a2[1];
      const float d02r = a0[0] - a2[0], d02i = a0[1] - a2[1];
      const float s13r = a1[0] + a3[0], s13i = a1[1] + a3[1];
      const float d13r = a1[0] - a3[0], d13i = a1[1] - a3[1];
      /* b1 = d02 - i d13, b3 = d02 + i d13 */
      const float r1r = d02r + d13i, r1i = d02i - d13r;
      const float r2r = s02r - s13r, r2i = s02i - s13i;
      const float r3r = d02r - d13i, r3i = d02i + d13r;
      b0[0] = s02r + s13r;
      b0[1] = s02i + s13i;
      b1[0] = CMUL_RE(r1r, r1i, w1);
      b1[1] = CMUL_IM(r1r, r1i, w1);
      b2[0] = CMUL_RE(r2r, r2i, w2);
      b2[1] = CMUL_IM(r2r, r2i, w2);
      b3[0] = CMUL_RE(r3r, r3i, w3);
      b3[1] = CMUL_IM(r3r, r3i, w3);
    }
  }
}

static void stage5(const float* restrict x, float* restrict y, int n, int s,
                   const float* restrict tw) {
  const float c1 = 0.30901699437494742410f;  /* cos(2 pi / 5) */
  const float c2 = -0.80901699437494742410f; /* cos(4 pi / 5) */
  const float s1 = 0.95105651629515357212f;  /* sin(2 pi / 5) */
  const float s2 = 0.58778525229247312917f;  /* sin(4 pi / 5) */
  const int m = n / 5;
  if (stage5_vec(x, y, n, s, tw)) return;
  for (int pp = 0; pp < m; ++pp) {
    const float* w[5];
    for (int t = 1; t < 5; ++t) w[t] = tw + 2 * (2 * pp * t * s);
    for (int q = 0; q < s; ++q) {
      const float* a0 = x + 2 * (q + s * pp);
      const float* a1 = x + 2 * (q + s * (pp + m));
      const float* a2 = x + 2 * (q + s * (pp + 2 * m));
      const float* a3 = x + 2 * (q + s * (pp + 3 * m));
      const float* a4 = x + 2 * (q + s * (pp + 4 * m));
      float* b0 = y + 2 * (q + s * (5 * pp));
      const float t1r = a1[0] + a4[0], t1i = a1[1] + a4[1];
      const float t2r = a2[0] + a3[0], t2i = a2[1] + a3[1];
      const float t3r = a1[0] - a4[0], t3i = a1[1] - a4[1];
      const float t4r = a2[0] - a3[0], t4i = a2[1] - a3[1];
      const float p1r = a0[0] + c1 * t1r + c2 * t2r, p1i = a0[1] + c1 * t1i + c2 * t2i;
      const float p2r = a0[0] + c2 * t1r + c1 * t2r, p2i = a0[1] + c2 * t1i + c1 * t2i;
      const float q1r = s1 * t3r + s2 * t4r, q1i = s1 * t3i + s2 * t4i;
      const float q2r = s2 * t3r - s1 * t4r, q2i = s2 * t3i - s1 * t4i;
      float r[5][2];
      r[1][0] = p1r + q1i, r[1][1] = p1i - q1r; /* p1 - i q1 */
      r[4][0] = p1r - q1i, r[4][1] = p1i + q1r; /* p1 + i q1 */
      r[2][0] = p2r + q2i, r[2][1] = p2i - q2r; /* p2 - i q2 */
      r[3][0] = p2r - q2i, r[3][1] = p2i + q2r; /* p2 + i q2 */
      b0[0] = a0[0] + t1r + t2r;
      b0[1] = a0[1] + t1i + t2i;
      for (int t = 1; t < 5; ++t) {
        float* b = b0 + 2 * s * t;
        b[0] = CMUL_RE(r[t][0], r[t][1], w[t]);
        b[1] = CMUL_IM(r[t][0], r[t][1], w[t]);
      }
    }
  }
}

/* Runs the complex stages starting in `a`; returns the buffer holding the result. */
static float* complex_fft(const FftSize* z, float* a, float* b) {
  int n = z->n / 2, s = 1;
  for (int i = 0; z->radices[i] != 0; ++i) {
    const int p = z->radices[i];
    switch (p) {
      case 2: stage2(a, b, n, s, z->tw); break;
      case 3: stage3(a, b, n, s, z->tw); break;
      case 4: stage4(a, b, n, s, z->tw); break;
      default: stage5(a, b, n, s, z->tw); break;
    }
    float* t = a;
    a = b;
    b = t;
    n /= p;
    s *= p;
  }
  return a;
}

static int stage_count(const FftSize* z) {
  int c = 0;
  while (c < kMaxRadices && z->radices[c] != 0) ++c;
  return c;
}

/* Z (nc complex, in src) to the packed spectrum in dst; dst may equal src. */
static void split(const FftSize* z, const float* src, float* dst) {
  const int nc = z->n / 2;
  const float z0r = src[0], z0i = src[1];
  int k = 1;
#if defined(__SSE2__)
  /* Bins k, k + 1 and their mirrors nc - k, nc - k - 1 at once, while the four are apart. */
  const __m128 half = _mm_set1_ps(0.5f), sre = sse_sign_re(), sim = sse_sign_im();
  for (; 2 * k + 2 < nc; k += 2) {
    const int c = nc - k;
    const __m128 zk = _mm_loadu_ps(src + 2 * k);
    const __m128 cc = _mm_loadu_ps(src + 2 * (c - 1));
    const __m128 cv = _mm_xor_ps(sse_swap_values(cc), sim); /* conj Z[nc - k] */
    const __m128 e = _mm_mul_ps(half, _mm_add_ps(zk, cv));
    const __m128 d = _mm_mul_ps(half, _mm_sub_ps(zk, cv));
    const __m128 w = _mm_loadu_ps(z->tw + 2 * k);
    const __m128 wd = v_cmul(d, _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0)),
                             _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1)), sre);
    const __m128 o = _mm_xor_ps(sse_swap_parts(wd), sim); /* -i W^k d */
    const __m128 lo = _mm_add_ps(e, o);
    const __m128 hi = _mm_xor_ps(_mm_sub_ps(e, o), sim);
    _mm_storeu_ps(dst + 2 * k, lo);
    _mm_storeu_ps(dst + 2 * (c - 1), sse_swap_values(hi));
  }
#endif
  for (; k <= nc / 2; ++k) {
    const int c = nc - k;
    const float zr = src[2 * k], zi = src[2 * k + 1];
    const float cr = src[2 * c], ci = -src[2 * c + 1]; /* conj Z[nc - k] */
    const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
    const float dr = 0.5f * (zr - cr), di = 0.5f * (zi - ci);
    const float* w = z->tw + 2 * k;
    /* o = -i W^k d */
    const float wdr = CMUL_RE(dr, di, w), wdi = CMUL_IM(dr, di, w);
    const float orr = wdi, oi = -wdr;
    dst[2 * k] = er + orr;
    dst[2 * k + 1] = ei + oi;
    if (c != k) {
      dst[2 * c] = er - orr;
      dst[2 * c + 1] = -(ei - oi);
    }
  }
  dst[0] = z0r + z0i;
  dst[1] = z0r - z0i;
}

/* Packed spectrum (src) to conj(Z) / (nc) in dst, ready for the forward stages; dst may equal
 * src. */
static void unsplit(const FftSize* z, const float* src, float* dst) {
  const int nc = z->n / 2;
  const float scale = 1.0f / (float)z->n;
  const float x0 = src[0], xn = src[1];
  int k = 1;
#if defined(__SSE2__)
  /* Bins k, k + 1 and their mirrors at once, as in split. */
  const __m128 sc = _mm_set1_ps(scale), sre = sse_sign_re(), sim = sse_sign_im();
  for (; 2 * k + 2 < nc; k += 2) {
    const int c = nc - k;
    const __m128 xk = _mm_loadu_ps(src + 2 * k);
    const __m128 cc = _mm_loadu_ps(src + 2 * (c - 1));
    const __m128 cv = _mm_xor_ps(sse_swap_values(cc), sim); /* conj X[nc - k] */
    const __m128 a = _mm_add_ps(xk, cv), b = _mm_sub_ps(xk, cv);
    const __m128 w = _mm_loadu_ps(z->tw + 2 * k);
    const __m128 w0 = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 w1 = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    /* v = conj(W^k) b; g = i v */
    const __m128 v = _mm_add_ps(_mm_mul_ps(b, w0), _mm_xor_ps(_mm_mul_ps(sse_swap_parts(b), w1), sim));
    const __m128 g = _mm_xor_ps(sse_swap_parts(v), sre);
    const __m128 lo = _mm_xor_ps(_mm_mul_ps(sc, _mm_add_ps(a, g)), sim);
    const __m128 hi = _mm_mul_ps(sc, _mm_sub_ps(a, g));
    _mm_storeu_ps(dst + 2 * k, lo);
    _mm_storeu_ps(dst + 2 * (c - 1), sse_swap_values(hi));
  }
#endif
  for (; k <= nc / 2; ++k) {
    const int c = nc - k;
    const float xr = src[2 * k], xi = src[2 * k + 1];
    const float cr = src[2 * c], ci = -src[2 * c + 1]; /* conj X[nc - k] */
    const float ar = xr + cr, ai = xi + ci;
    const float br = xr - cr, bi = xi - ci;
    /* g = i conj(W^k) b */
    const float* w = z->tw + 2 * k;
    const float vr = br * w[0] + bi * w[1], vi = bi * w[0] - br * w[1]; /* conj(W^k) b */
    const float gr = -vi, gi = vr;
    /* conj(Z[k]) = conj(a + g) / n; conj(Z[nc - k]) = (a - g) / n */
    dst[2 * k] = scale * (ar + gr);
    dst[2 * k + 1] = -scale * (ai + gi);
    if (c != k) {
      dst[2 * c] = scale * (ar - gr);
      dst[2 * c + 1] = scale * (ai - gi);
    }
  }
  dst[0] = scale * (x0 + xn);
  dst[1] = -scale * (x0 - xn);
}

static void forward(int index, float* out, float* in) {
  const FftSize* z = size_of(index);
  const float* r = complex_fft(z, in, out);
  split(z, r, out);
}

static void inverse(int index, float* out, float* in) {
  const FftSize* z = size_of(index);
  /* Start where an odd or even number of stages ends in `out`. */
  float* start = (stage_count(z) & 1) ? in : out;
  unsplit(z, in, start);
  float* r = complex_fft(z, start, start == in ? out : in);
  int i = 1;
#if defined(__SSE2__)
  const __m128 sim = sse_sign_im();
  for (; i + 3 < z->n; i += 4) _mm_storeu_ps(r + i - 1, _mm_xor_ps(_mm_loadu_ps(r + i - 1), sim));
#endif
  for (; i < z->n; i += 2) r[i] = -r[i];
}

void QspOpt_RFFT512_f32(float* out, float* in) { forward(0, out, in); }
void QspOpt_RFFT640_f32(float* out, float* in) { forward(1, out, in); }
void QspOpt_RFFT1024_f32(float* out, float* in) { forward(2, out, in); }
void QspOpt_RFFT1920_f32(float* out, float* in) { forward(3, out, in); }
void QspOpt_RFFT2048_f32(float* out, float* in) { forward(4, out, in); }
void QspOpt_RIFFT640_f32(float* out, float* in) { inverse(1, out, in); }
void QspOpt_RIFFT1920_f32(float* out, float* in) { inverse(3, out, in); }
