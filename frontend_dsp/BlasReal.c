/*
 * Provides the real-valued vector and matrix kernels: a pair of first-order filters that carry one
 * sample between blocks, sums, products and recursive averages. Loops mostly cover whole groups of
 * four, so pad lanes are computed along with the data, and the functions where a pad could do harm
 * clear it themselves. The sum-of-rows product adds to its output, whereas the matrix-vector
 * products first set theirs.
 */
#include <assert.h>
#include <stddef.h>

#include "frontend_dsp/Blas.h"

#define RAW(v) (4 * (v)->groups)

/* p is the last input of the previous block, and the return value is the p for the next call. It
   is saved first because an in-place run overwrites it. Blocks must not be empty. Example: 1, 2, 3
   with a = 0.5 and p = 0 gives 1, 1.5, 2 and returns 3. */
float BLAS_preemphasis(const Vector* x, Vector* y, float a, float p) {
  assert(x->size == y->size);
  const float* in = x->data;
  float* out = y->data;
  float last = in[x->size - 1];
  /* Backwards, so the output may overwrite the input. */
  for (int n = x->size - 1; n > 0; --n) out[n] = in[n] - a * in[n - 1];
  out[0] = in[0] - a * p;
  return last;
}

/* Undoes BLAS_preemphasis for the same a, but p and the return value are outputs here: 1, 1.5, 2
   with a = 0.5 and p = 0 gives back 1, 2, 3. */
float BLAS_deemphasis(const Vector* x, Vector* y, float a, float p) {
  assert(x->size == y->size);
  float prev = p;
  for (int n = 0; n < x->size; ++n) {
    prev = x->data[n] + a * prev;
    y->data[n] = prev;
  }
  return prev;
}

float BLAS_sum_v(Vector* x) {
  /* The sum covers whole groups, so stale pads would be added in; hence x is modified. */
  for (int n = x->size; n < RAW(x); ++n) x->data[n] = 0.0f;
  float s = 0.0f;
  for (int n = 0; n < RAW(x); ++n) s += x->data[n];
  return s;
}

void BLAS_add_vv(const Vector* x, const Vector* y, Vector* z) {
  for (int n = 0; n < RAW(z); ++n) z->data[n] = x->data[n] + y->data[n];
}

void BLAS_add_mm(const Matrix* a, const Matrix* b, Matrix* c) {
  assert(a->numrows == b->numrows && a->numrows == c->numrows);
  assert(a->numcols == b->numcols && a->numcols == c->numcols);
  for (int i = 0; i < c->numrows; ++i)
    for (int n = 0; n < RAW(c); ++n) c->rows[i][n] = a->rows[i][n] + b->rows[i][n];
}

void BLAS_multiply_sv(const Vector* x, Vector* y, float s) {
  for (int n = 0; n < RAW(y); ++n) y->data[n] = s * x->data[n];
}

void BLAS_multiply_mv(const Matrix* w, const Vector* x, Vector* y) {
  assert(w->numrows == y->size && w->numcols == x->size);
  /* Clearing y first means y must not be x. The products stop at numrows, so the pads stay zero. */
  for (int i = 0; i < RAW(y); ++i) y->data[i] = 0.0f;
  /* Column order: each input entry adds its column to the output. */
  for (int j = 0; j < w->numcols; ++j)
    for (int i = 0; i < w->numrows; ++i) y->data[i] += w->rows[i][j] * x->data[j];
}

void BLAS_multiplyAdd_mvv(const Matrix* w, const Vector* x, const Vector* b, Vector* y) {
  assert(w->numrows == y->size && w->numcols == x->size && b->size == y->size);
  /* y may be b, since this is then a copy onto itself, but it must not be x. */
  for (int i = 0; i < RAW(y); ++i) y->data[i] = b->data[i];
  for (int j = 0; j < w->numcols; ++j)
    for (int i = 0; i < w->numrows; ++i) y->data[i] += w->rows[i][j] * x->data[j];
}

void BLAS_multiply_vm(const Vector* x, const Matrix* a, Matrix* c) {
  for (int i = 0; i < c->numrows; ++i)
    for (int n = 0; n < RAW(c); ++n) c->rows[i][n] = x->data[n] * a->rows[i][n];
}

void BLAS_entryMultiply_vv(const Vector* x, const Vector* y, Vector* z) {
  for (int n = 0; n < RAW(z); ++n) z->data[n] = x->data[n] * y->data[n];
}

void BLAS_entryMultiplyAdd_vvv(const Vector* a, const Vector* b, const Vector* c, Vector* d) {
  for (int n = 0; n < RAW(d); ++n) d->data[n] = a->data[n] + b->data[n] * c->data[n];
}

/* Accumulates on c's present contents; clear it before the first call. */
void BLAS_entryMultiplySumRows_mm(const Matrix* a, const Matrix* b, Vector* c) {
  assert(a->numrows == b->numrows && a->numcols == b->numcols && c->size == a->numcols);
  for (int i = 0; i < a->numrows; ++i)
    for (int n = 0; n < RAW(c); ++n) c->data[n] += a->rows[i][n] * b->rows[i][n];
}

void BLAS_entryInv_v(const Vector* x, Vector* y, float eps) {
  for (int n = 0; n < y->size; ++n) y->data[n] = 1.0f / (x->data[n] + eps);
  /* A zero pad would otherwise turn into 1 / eps, for instance 1000 with eps = 0.001. */
  for (int n = y->size; n < RAW(y); ++n) y->data[n] = 0.0f;
}

void BLAS_update_vv(const Vector* alpha, const Vector* avg, const Vector* beta, const Vector* v,
                    Vector* result) {
  assert(alpha->size == avg->size && avg->size == v->size && v->size == result->size);
  assert(beta == NULL || beta->size == v->size);
  for (int n = 0; n < RAW(result); ++n) {
    /* Without beta the weights sum to one: alpha 0.9, average 10 and value 20 give 9 + 2 = 11. */
    float b = beta ? beta->data[n] : 1.0f - alpha->data[n];
    result->data[n] = alpha->data[n] * avg->data[n] + b * v->data[n];
  }
  /* Without beta a pad lane would carry 1 * v; keep it zero. */
  for (int n = result->size; n < RAW(result); ++n) result->data[n] = 0.0f;
}
