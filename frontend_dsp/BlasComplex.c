/*
 * Computes products, correlation updates and small Hermitian inverses on complex vectors, matrices
 * and tensors whose last index is the bin; apart from the row norm, no bin's result depends on
 * another bin. The plain kernels run over whole groups of four, pad lanes included, while the
 * inverses, diagonal loading and rescaling stop at depth. Both Hermitian correlation updates go
 * through update_corr, and both 2x2 inverses follow hinv2_bin. A correlation can thus be updated,
 * loaded on its diagonal and inverted, or its inverse can be carried along directly by
 * BLAS_updateInvCorr_cm. The vector paths keep the scalar order of operations, so a change to one
 * needs the same change in the other.
 */
#include <assert.h>
#include <math.h>
#include <stdlib.h>

#include "frontend_dsp/SseComplex.h"

#include "frontend_dsp/Blas.h"

/* Row length in whole groups of four, pads included. A loop up to this bound reads the same range
   from its other operands, so they need at least as many groups as the one named here. */
#define RAW(v) (4 * (v)->groups)

/* The order of products and sum is the one the vector loop in BLAS_multiply_ctct repeats. Example:
   (1 + 2i)(3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10. */
static inline DspComplex cmul(DspComplex a, DspComplex b) {
  DspComplex r = {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
  return r;
}

/* a * conj(b) */
static inline DspComplex cmulc(DspComplex a, DspComplex b) {
  /* Only the second factor is conjugated, so swapping the arguments conjugates the result: 1 + 2i
     with 3 + 4i gives 3 + 8 = 11 and 6 - 4 = 2, the other way round 11 - 2i. */
  DspComplex r = {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
  return r;
}

/* The loop also fills y's pad lanes with the squares of the row's pads, so they are zero only if
   the row's pads are. */
void BLAS_absSquareRow_cm(const ComplexMatrix* c, int i, Vector* y) {
  assert(i >= 0 && i < c->numrows && y->size == c->numcols);
  const DspComplex* row = c->rows[i];
  for (int k = 0; k < RAW(c); ++k) y->data[k] = row[k].re * row[k].re + row[k].im * row[k].im;
}

float BLAS_rowNormSquare_cm(ComplexMatrix* c, int i) {
  assert(i >= 0 && i < c->numrows);
  DspComplex* row = c->rows[i];
  /* The sum below runs through the pads, so leftovers there would count towards the norm; clearing
     them is why the matrix is not const. With 5 columns in 2 groups, entries 5 to 7 are zeroed. */
  for (int k = c->numcols; k < RAW(c); ++k) row[k].re = row[k].im = 0.0f;
  float s = 0.0f;
  for (int k = 0; k < RAW(c); ++k) s += row[k].re * row[k].re + row[k].im * row[k].im;
  return s;
}

/* Each entry is read before it is written, so c may be a or b. The extents come from c alone and
   are not checked against the inputs. */
void BLAS_add_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* c) {
  for (int i = 0; i < c->numrows; ++i)
    for (int k = 0; k < RAW(c); ++k) {
      c->rows[i][k].re = a->rows[i][k].re + b->rows[i][k].re;
      c->rows[i][k].im = a->rows[i][k].im + b->rows[i][k].im;
    }
}

void BLAS_subtract_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* c) {
  for (int i = 0; i < c->numrows; ++i)
    for (int k = 0; k < RAW(c); ++k) {
      c->rows[i][k].re = a->rows[i][k].re - b->rows[i][k].re;
      c->rows[i][k].im = a->rows[i][k].im - b->rows[i][k].im;
    }
}

void BLAS_multiply_scv(const ComplexVector* x, ComplexVector* y, float s) {
  for (int k = 0; k < RAW(y); ++k) {
    y->data[k].re = s * x->data[k].re;
    y->data[k].im = s * x->data[k].im;
  }
}

void BLAS_multiply_scm(const ComplexMatrix* a, ComplexMatrix* c, float s) {
  for (int i = 0; i < c->numrows; ++i)
    for (int k = 0; k < RAW(c); ++k) {
      c->rows[i][k].re = s * a->rows[i][k].re;
      c->rows[i][k].im = s * a->rows[i][k].im;
    }
}

/* x is one real gain per bin, applied alike to each row, so its length follows the columns of c
   and not the rows. */
void BLAS_multiply_vcm(const Vector* x, const ComplexMatrix* a, ComplexMatrix* c) {
  for (int i = 0; i < c->numrows; ++i)
    for (int k = 0; k < RAW(c); ++k) {
      c->rows[i][k].re = x->data[k] * a->rows[i][k].re;
      c->rows[i][k].im = x->data[k] * a->rows[i][k].im;
    }
}

void BLAS_multiply_vct(const Vector* x, const ComplexTensor3* t, ComplexTensor3* r) {
  for (int i = 0; i < r->numrows; ++i)
    for (int j = 0; j < r->numcols; ++j)
      for (int k = 0; k < RAW(r); ++k) {
        r->fibres[i][j][k].re = x->data[k] * t->fibres[i][j][k].re;
        r->fibres[i][j][k].im = x->data[k] * t->fibres[i][j][k].im;
      }
}

/* Matrix times vector in each bin: row i of c is the sum over j of t[i][j] times a's row j,
   without conjugation. c must not share storage with a, because a row of c is cleared and filled
   while later rows still have to read the whole of a. */
void BLAS_multiply_ctcm(const ComplexTensor3* t, const ComplexMatrix* a, ComplexMatrix* c) {
  for (int i = 0; i < t->numrows; ++i) {
    DspComplex* out = c->rows[i];
    for (int k = 0; k < RAW(c); ++k) out[k].re = out[k].im = 0.0f;
    for (int j = 0; j < t->numcols; ++j) {
      const DspComplex* tf = t->fibres[i][j];
      const DspComplex* in = a->rows[j];
      for (int k = 0; k < RAW(c); ++k) {
        DspComplex p = cmul(tf[k], in[k]);
        out[k].re += p.re;
        out[k].im += p.im;
      }
    }
  }
}

/* Matrix product in each bin: r[i][l] is the sum over j of t[i][j] u[j][l], so u needs as many
   rows as t has columns. r must be separate from both factors, since its fibre is cleared before
   they are read. */
void BLAS_multiply_ctct(const ComplexTensor3* t, const ComplexTensor3* u, ComplexTensor3* r) {
  for (int i = 0; i < t->numrows; ++i)
    for (int l = 0; l < u->numcols; ++l) {
      DspComplex* out = r->fibres[i][l];
      for (int k = 0; k < RAW(r); ++k) out[k].re = out[k].im = 0.0f;
      for (int j = 0; j < t->numcols; ++j) {
        const DspComplex* a = t->fibres[i][j];
        const DspComplex* b = u->fibres[j][l];
        int k = 0;
#if defined(__SSE2__)
        /* Two bins per vector: a.re * b and a.im * swap(b), the latter's real lanes negated,
         * are cmul's products; their sum is cmul's, so the same bits. */
        const __m128 neg_re = sse_sign_re();
        /* RAW is a multiple of four, so steps of two reach the end, and the scalar loop below
           finds work only in builds without SSE2. */
        for (; k + 2 <= RAW(r); k += 2) {
          const __m128 av = _mm_loadu_ps(&a[k].re), bv = _mm_loadu_ps(&b[k].re);
          /* The lanes of av are re0 im0 re1 im1. This shuffle gives re0 re0 re1 re1, and the one
             for q gives im0 im0 im1 im1, so each factor part meets both parts of b. */
          const __m128 p = _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(2, 2, 0, 0)), bv);
          const __m128 q =
              _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(3, 3, 1, 1)), sse_swap_parts(bv));
          _mm_storeu_ps(&out[k].re, _mm_add_ps(_mm_loadu_ps(&out[k].re),
                                               _mm_add_ps(p, _mm_xor_ps(q, neg_re))));
        }
#endif
        for (; k < RAW(r); ++k) {
          DspComplex p = cmul(a[k], b[k]);
          out[k].re += p.re;
          out[k].im += p.im;
        }
      }
    }
}

void BLAS_entryMultiply_vcv(const Vector* x, const ComplexVector* c, ComplexVector* d) {
  for (int k = 0; k < RAW(d); ++k) {
    d->data[k].re = x->data[k] * c->data[k].re;
    d->data[k].im = x->data[k] * c->data[k].im;
  }
}

/* Adds to what c already holds, so several calls can build one sum; the caller clears c before the
   first. Neither factor is conjugated. */
void BLAS_entryMultiplySumRows_cmcm(const ComplexMatrix* a, const ComplexMatrix* b,
                                    ComplexVector* c) {
  for (int i = 0; i < a->numrows; ++i)
    for (int k = 0; k < RAW(c); ++k) {
      DspComplex p = cmul(a->rows[i][k], b->rows[i][k]);
      c->data[k].re += p.re;
      c->data[k].im += p.im;
    }
}

/* Sums over the first index only: entry (i, j) goes to row j of c, which therefore needs
   t->numcols rows. It accumulates like the matrix form above. */
void BLAS_entryMultiplySumRows_ctct(const ComplexTensor3* t, const ComplexTensor3* u,
                                    ComplexMatrix* c) {
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j)
      for (int k = 0; k < RAW(c); ++k) {
        DspComplex p = cmul(t->fibres[i][j][k], u->fibres[i][j][k]);
        c->rows[j][k].re += p.re;
        c->rows[j][k].im += p.im;
      }
}

/* Recursive average of the power of c, with its own weights in each bin. With alpha 0.9, beta 0.1,
   an old value of 10 and c = 3 + 4i, the power is 25 and the result 9 + 2.5 = 11.5. r_new may be
   r_old. */
void BLAS_updateCorr_vcv(const Vector* alpha, const Vector* r_old, const Vector* beta,
                         const ComplexVector* c, Vector* r_new) {
  for (int k = 0; k < RAW(r_new); ++k) {
    float p = c->data[k].re * c->data[k].re + c->data[k].im * c->data[k].im;
    r_new->data[k] = alpha->data[k] * r_old->data[k] + beta->data[k] * p;
  }
}

/* Per bin R_new = a[k] R_old + b[k] x x^H, upper triangle computed, lower mirrored. */
#if defined(__SSE2__)
/* update_corr for two channels, four bins at a time with the scalar loop's operations per bin
 * (so the same bits); returns the first bin left. r_new may be r_old: each bin's entries are
 * read before they are written. */
static int update_corr2(const float* a, float sa, const ComplexTensor3* r_old, const float* b, float sb,
                        const ComplexMatrix* c, ComplexTensor3* r_new) {
  const int raw = 4 * r_new->groups;
  const __m128 zero = _mm_setzero_ps();
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32((int)0x80000000u));
  int k = 0;
  for (; k + 4 <= raw; k += 4) {
    /* A null array selects the one scalar weight for all bins, as in the scalar loop of
       update_corr. */
    const __m128 ak = a ? _mm_loadu_ps(a + k) : _mm_set1_ps(sa);
    const __m128 bk = b ? _mm_loadu_ps(b + k) : _mm_set1_ps(sb);
    __m128 x0r, x0i, x1r, x1i, o00, o11, o01r, o01i, unused;
    sse_deal(&c->rows[0][k].re, &x0r, &x0i);
    sse_deal(&c->rows[1][k].re, &x1r, &x1i);
    /* Only the real part of the old diagonal is used. The diagonal of a Hermitian matrix is real,
       and storing zero for the imaginary part keeps rounding from building up there. */
    sse_deal(&r_old->fibres[0][0][k].re, &o00, &unused);
    sse_deal(&r_old->fibres[1][1][k].re, &o11, &unused);
    sse_deal(&r_old->fibres[0][1][k].re, &o01r, &o01i);
    const __m128 d00 = _mm_add_ps(_mm_mul_ps(ak, o00),
                                  _mm_mul_ps(bk, _mm_add_ps(_mm_mul_ps(x0r, x0r), _mm_mul_ps(x0i, x0i))));
    const __m128 d11 = _mm_add_ps(_mm_mul_ps(ak, o11),
                                  _mm_mul_ps(bk, _mm_add_ps(_mm_mul_ps(x1r, x1r), _mm_mul_ps(x1i, x1i))));
    /* x0 conj(x1) */
    const __m128 pr = _mm_add_ps(_mm_mul_ps(x0r, x1r), _mm_mul_ps(x0i, x1i));
    const __m128 pi = _mm_sub_ps(_mm_mul_ps(x0i, x1r), _mm_mul_ps(x0r, x1i));
    const __m128 vr = _mm_add_ps(_mm_mul_ps(ak, o01r), _mm_mul_ps(bk, pr));
    const __m128 vi = _mm_add_ps(_mm_mul_ps(ak, o01i), _mm_mul_ps(bk, pi));
    sse_weave(&r_new->fibres[0][0][k].re, d00, zero);
    sse_weave(&r_new->fibres[0][1][k].re, vr, vi);
    /* Entry (1, 0) is the conjugate of (0, 1); flipping the sign bit matches the scalar loop's
       negation, for zeros too. */
    sse_weave(&r_new->fibres[1][0][k].re, vr, _mm_xor_ps(vi, sign));
    sse_weave(&r_new->fibres[1][1][k].re, d11, zero);
  }
  return k;
}
#endif

/* Shared body of the scalar and per-bin weighted updates: a or b, when not null, overrides sa or
   sb. The old matrix is read only on and above the diagonal, so its lower triangle has no
   influence on the result. */
static void update_corr(const float* a, float sa, const ComplexTensor3* r_old, const float* b,
                        float sb, const ComplexMatrix* c, ComplexTensor3* r_new) {
  int n = r_new->numrows;
  int k0 = 0;
#if defined(__SSE2__)
  /* The bin count is a multiple of four, so for two channels the vector routine handles all bins
     and the loop below starts at its end. */
  if (n == 2) k0 = update_corr2(a, sa, r_old, b, sb, c, r_new);
#endif
  for (int k = k0; k < 4 * r_new->groups; ++k) {
    float ak = a ? a[k] : sa;
    float bk = b ? b[k] : sb;
    for (int i = 0; i < n; ++i) {
      DspComplex xi = c->rows[i][k];
      DspComplex* d = &r_new->fibres[i][i][k];
      d->re = ak * r_old->fibres[i][i][k].re + bk * (xi.re * xi.re + xi.im * xi.im);
      d->im = 0.0f;
      /* Each upper entry is read from r_old before that same entry is written, and the mirrored
         lower entries are never read, so r_new may be r_old here as well. */
      for (int j = i + 1; j < n; ++j) {
        DspComplex p = cmulc(xi, c->rows[j][k]);
        DspComplex o = r_old->fibres[i][j][k];
        DspComplex v = {ak * o.re + bk * p.re, ak * o.im + bk * p.im};
        r_new->fibres[i][j][k] = v;
        r_new->fibres[j][i][k].re = v.re;
        r_new->fibres[j][i][k].im = -v.im;
      }
    }
  }
}

void BLAS_updateCorr_cm(const ComplexTensor3* r_old, const ComplexMatrix* c, ComplexTensor3* r_new,
                        float a, float b) {
  update_corr(NULL, a, r_old, NULL, b, c, r_new);
}

void BLAS_updateCorr_vcm(const Vector* alpha, const ComplexTensor3* r_old, const Vector* beta,
                         const ComplexMatrix* c, ComplexTensor3* r_new) {
  update_corr(alpha->data, 0.0f, r_old, beta->data, 0.0f, c, r_new);
}

/* x y^H is in general not Hermitian, so all entries are computed and none mirrored. Rows of r_new
   follow the channels of x, columns those of y. */
void BLAS_updateCorr_vcmcm(const Vector* alpha, const ComplexTensor3* r_old, const Vector* beta,
                           const ComplexMatrix* x, const ComplexMatrix* y, ComplexTensor3* r_new) {
  for (int i = 0; i < r_new->numrows; ++i)
    for (int j = 0; j < r_new->numcols; ++j) {
      const DspComplex* o = r_old->fibres[i][j];
      DspComplex* d = r_new->fibres[i][j];
      for (int k = 0; k < 4 * r_new->groups; ++k) {
        DspComplex p = cmulc(x->rows[i][k], y->rows[j][k]);
        d[k].re = alpha->data[k] * o[k].re + beta->data[k] * p.re;
        d[k].im = alpha->data[k] * o[k].im + beta->data[k] * p.im;
      }
    }
}

/* Carries the inverse along with BLAS_updateCorr_cm: if p_old is the inverse of R, p_new is the
   inverse of a R + b x x^H, by the Sherman-Morrison formula and without a matrix inversion. p_old
   must be Hermitian, because u = P x also stands in for x^H P. Both a and a + b s must be nonzero. */
void BLAS_updateInvCorr_cm(const ComplexTensor3* p_old, const ComplexMatrix* c,
                           ComplexTensor3* p_new, float a, float b) {
  int n = p_old->numrows;
  assert(p_old->numcols == n && p_new->numrows == n && p_new->numcols == n);
  assert(c->numrows == n && c->numcols == p_old->depth);
  DspComplex local[16];
  /* Up to 16 channels use the stack; only larger sizes allocate. If that allocation fails in a
     build without asserts, p_new is left untouched. */
  DspComplex* u = n <= 16 ? local : (DspComplex*)malloc(sizeof(DspComplex) * (size_t)n);
  assert(u != NULL);
  if (u == NULL) return;
  for (int k = 0; k < p_old->depth; ++k) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
      DspComplex acc = {0.0f, 0.0f};
      for (int j = 0; j < n; ++j) {
        DspComplex p = cmul(p_old->fibres[i][j][k], c->rows[j][k]);
        acc.re += p.re;
        acc.im += p.im;
      }
      /* u is complete for the bin before anything is written to p_new, which lets p_new be p_old. */
      u[i] = acc;
      /* x^H u is real for a Hermitian P. */
      s += c->rows[i][k].re * acc.re + c->rows[i][k].im * acc.im;
    }
    /* One channel with P = 2 (R = 0.5), x = 1 and a = b = 0.5: u = 2, s = 2, h = 0.5 / 1.5 = 1/3,
       and the new P is (2 - 4/3) * 2 = 4/3. Directly, R becomes 0.25 + 0.5 = 0.75, whose inverse
       is 4/3. */
    float h = b / (a + b * s);
    float inv_a = 1.0f / a;
    for (int i = 0; i < n; ++i) {
      DspComplex* d = &p_new->fibres[i][i][k];
      d->re = (p_old->fibres[i][i][k].re - h * (u[i].re * u[i].re + u[i].im * u[i].im)) * inv_a;
      d->im = 0.0f;
      /* Computing one triangle and mirroring it keeps the result exactly Hermitian, which the next
         update relies on. */
      for (int j = i + 1; j < n; ++j) {
        DspComplex uu = cmulc(u[i], u[j]);
        DspComplex o = p_old->fibres[i][j][k];
        DspComplex v = {(o.re - h * uu.re) * inv_a, (o.im - h * uu.im) * inv_a};
        p_new->fibres[i][j][k] = v;
        p_new->fibres[j][i][k].re = v.re;
        p_new->fibres[j][i][k].im = -v.im;
      }
    }
  }
  if (u != local) free(u);
}

/* One bin of the 2x2 Hermitian inverse; returns 0 when the diagonal came out non-finite. */
static int hinv2_bin(const ComplexTensor3* r, ComplexTensor3* r_inv, int k, float eps) {
  /* The inputs are copied to locals before the first store, so r_inv may be r. Example with eps 0:
     a = 2, d = 3, c = 1 + i give det = 6 - 2 = 4, a diagonal of 0.75 and 0.5, and -0.25 - 0.25i
     above it. */
  float a = r->fibres[0][0][k].re + eps;
  float d = r->fibres[1][1][k].re + eps;
  DspComplex c = r->fibres[0][1][k];
  float det = a * d - (c.re * c.re + c.im * c.im);
  float i00 = d / det;
  float i11 = a / det;
  r_inv->fibres[0][0][k].re = i00;
  r_inv->fibres[0][0][k].im = 0.0f;
  r_inv->fibres[1][1][k].re = i11;
  r_inv->fibres[1][1][k].im = 0.0f;
  r_inv->fibres[0][1][k].re = -c.re / det;
  r_inv->fibres[0][1][k].im = -c.im / det;
  r_inv->fibres[1][0][k].re = -c.re / det;
  r_inv->fibres[1][0][k].im = c.im / det;
  /* A zero determinant shows up here as an infinity or NaN, so no threshold on det is needed. */
  return isfinite(i00) && isfinite(i11);
}

/* Inverts without a fallback: a singular bin keeps the infinities or NaNs of the division.
   BLAS_hinv2AEC_ct is the variant that replaces them. */
void BLAS_hinv2_ct(const ComplexTensor3* r, ComplexTensor3* r_inv, float eps) {
  int k = 0;
#if defined(__SSE2__)
  /* Four bins at a time, real and imaginary parts apart: hinv2_bin's operations per bin (a
   * negated numerator is exact), so the same bits. */
  const __m128 e = _mm_set1_ps(eps), zero = _mm_setzero_ps(), sign = _mm_set1_ps(-0.0f);
  for (; k + 4 <= r->depth; k += 4) {
    __m128 ar, ai, dr, di, cr, ci;
    sse_deal(&r->fibres[0][0][k].re, &ar, &ai);
    sse_deal(&r->fibres[1][1][k].re, &dr, &di);
    sse_deal(&r->fibres[0][1][k].re, &cr, &ci);
    const __m128 a = _mm_add_ps(ar, e), d = _mm_add_ps(dr, e);
    const __m128 det =
        _mm_sub_ps(_mm_mul_ps(a, d), _mm_add_ps(_mm_mul_ps(cr, cr), _mm_mul_ps(ci, ci)));
    const __m128 ncr = _mm_div_ps(_mm_xor_ps(cr, sign), det);
    sse_weave(&r_inv->fibres[0][0][k].re, _mm_div_ps(d, det), zero);
    sse_weave(&r_inv->fibres[1][1][k].re, _mm_div_ps(a, det), zero);
    sse_weave(&r_inv->fibres[0][1][k].re, ncr, _mm_div_ps(_mm_xor_ps(ci, sign), det));
    sse_weave(&r_inv->fibres[1][0][k].re, ncr, _mm_div_ps(ci, det));
  }
#endif
  /* The depth need not be a multiple of four, so up to three bins are left for the scalar form;
     pad lanes are not written. */
  for (; k < r->depth; ++k) hinv2_bin(r, r_inv, k, eps);
}

void BLAS_hinv2AEC_ct(const ComplexTensor3* r, ComplexTensor3* r_inv, float eps) {
  assert(r->numrows == 2 && r->numcols == 2 && r_inv->numrows == 2 && r_inv->numcols == 2);
  assert(r->depth == r_inv->depth);
  for (int k = 0; k < r->depth; ++k) {
    /* The fallback reads r after hinv2_bin has stored its results, so r_inv must not be r here.
       With all four entries 1 and eps 0, det is 0 and the bin becomes 1 at (0, 0) and zero
       elsewhere. The imaginary part of (0, 0) is already zero. */
    if (hinv2_bin(r, r_inv, k, eps)) continue;
    /* Singular: invert the first reference alone. */
    r_inv->fibres[0][0][k].re = 1.0f / (r->fibres[0][0][k].re + eps);
    r_inv->fibres[0][1][k].re = r_inv->fibres[0][1][k].im = 0.0f;
    r_inv->fibres[1][0][k].re = r_inv->fibres[1][0][k].im = 0.0f;
    r_inv->fibres[1][1][k].re = r_inv->fibres[1][1][k].im = 0.0f;
  }
}

/* Adds eps to the real diagonal only, up to the shorter side when the matrix is not square. */
void BLAS_diagload_ct(ComplexTensor3* t, float eps) {
  int n = t->numrows < t->numcols ? t->numrows : t->numcols;
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < t->depth; ++k) t->fibres[i][i][k].re += eps;
}

/* Scales by s only those bins whose real trace exceeds the threshold. Needs at least as many
   columns as rows, since the diagonal is walked by rows. */
void BLAS_rescale_ct(ComplexTensor3* t, float threshold, float s) {
  int n = t->numrows;
  for (int k = 0; k < t->depth; ++k) {
    if (ComplexTensor3_realTrace(t, k) <= threshold) continue;
    for (int i = 0; i < n; ++i) {
      t->fibres[i][i][k].re *= s;
      for (int j = i + 1; j < t->numcols; ++j) {
        DspComplex* u = &t->fibres[i][j][k];
        u->re *= s;
        u->im *= s;
        /* Inside the square part the lower entry is rewritten from the scaled upper one, so the
           two stay conjugate; columns beyond it have no mirror entry. */
        if (j < n) {
          t->fibres[j][i][k].re = u->re;
          t->fibres[j][i][k].im = -u->im;
        }
      }
    }
  }
}
