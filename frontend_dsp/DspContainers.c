/*
 * Allocates, views, copies and shifts padded float and complex vectors and matrices. A container's
 * owned pointer tells whether it has samples to free, while access goes through data or the row
 * pointers, which may lead to another container's storage. Matrix row shifts permute those
 * pointers, so afterwards the rows need not follow the order of the owned block. Turning a
 * container into a view releases its own block first; the lender must then keep its storage for as
 * long as the view is used.
 */
#include "frontend_dsp/DspContainers.h"

#include "frontend_dsp/DspInternal.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

int Vector_init(int size, int view, Vector** out) {
  assert(size > 0 && out != NULL);
  *out = NULL;
  Vector* v = (Vector*)calloc(1, sizeof(Vector));
  if (v == NULL) return FE_ERR_MEMORY;
  v->size = size;
  v->groups = DSP_GROUPS(size);
  if (!view) {
    /* calloc supplies the zero pad entries: size 5 gives 2 groups and 8 floats, of which the last
       3 are padding. */
    v->owned = (float*)calloc((size_t)v->groups * 4, sizeof(float));
    if (v->owned == NULL) {
      free(v);
      return FE_ERR_MEMORY;
    }
    v->data = v->owned;
  }
  *out = v;
  return FE_OK;
}

int ComplexVector_init(int size, int view, ComplexVector** out) {
  assert(size > 0 && out != NULL);
  *out = NULL;
  ComplexVector* v = (ComplexVector*)calloc(1, sizeof(ComplexVector));
  if (v == NULL) return FE_ERR_MEMORY;
  v->size = size;
  v->groups = DSP_GROUPS(size);
  if (!view) {
    v->owned = (DspComplex*)calloc((size_t)v->groups * 4, sizeof(DspComplex));
    if (v->owned == NULL) {
      free(v);
      return FE_ERR_MEMORY;
    }
    v->data = v->owned;
  }
  *out = v;
  return FE_OK;
}

int Matrix_init(int numrows, int numcols, int view, Matrix** out) {
  assert(numrows > 0 && numcols > 0 && out != NULL);
  *out = NULL;
  Matrix* m = (Matrix*)calloc(1, sizeof(Matrix));
  if (m == NULL) return FE_ERR_MEMORY;
  m->numrows = numrows;
  m->numcols = numcols;
  m->groups = DSP_GROUPS(numcols);
  /* The row table is allocated for views too, with null entries until Matrix_setData or
     Matrix_rows fills them. */
  m->rows = (float**)calloc((size_t)numrows, sizeof(float*));
  if (m->rows == NULL) {
    free(m);
    return FE_ERR_MEMORY;
  }
  if (!view) {
    m->owned = (float*)calloc((size_t)numrows * m->groups * 4, sizeof(float));
    if (m->owned == NULL) {
      free(m->rows);
      free(m);
      return FE_ERR_MEMORY;
    }
    for (int i = 0; i < numrows; ++i) m->rows[i] = m->owned + (size_t)i * m->groups * 4;
  }
  *out = m;
  return FE_OK;
}

int ComplexMatrix_init(int numrows, int numcols, int view, ComplexMatrix** out) {
  assert(numrows > 0 && numcols > 0 && out != NULL);
  *out = NULL;
  ComplexMatrix* m = (ComplexMatrix*)calloc(1, sizeof(ComplexMatrix));
  if (m == NULL) return FE_ERR_MEMORY;
  m->numrows = numrows;
  m->numcols = numcols;
  m->groups = DSP_GROUPS(numcols);
  m->rows = (DspComplex**)calloc((size_t)numrows, sizeof(DspComplex*));
  if (m->rows == NULL) {
    free(m);
    return FE_ERR_MEMORY;
  }
  if (!view) {
    m->owned = (DspComplex*)calloc((size_t)numrows * m->groups * 4, sizeof(DspComplex));
    if (m->owned == NULL) {
      free(m->rows);
      free(m);
      return FE_ERR_MEMORY;
    }
    for (int i = 0; i < numrows; ++i) m->rows[i] = m->owned + (size_t)i * m->groups * 4;
  }
  *out = m;
  return FE_OK;
}

void Vector_free(Vector* v) {
  if (v == NULL) return;
  free(v->owned);
  free(v);
}

void ComplexVector_free(ComplexVector* v) {
  if (v == NULL) return;
  free(v->owned);
  free(v);
}

void Matrix_free(Matrix* m) {
  if (m == NULL) return;
  /* For a view owned is null and this free does nothing, so borrowed samples survive. */
  free(m->owned);
  free(m->rows);
  free(m);
}

void ComplexMatrix_free(ComplexMatrix* m) {
  if (m == NULL) return;
  free(m->owned);
  free(m->rows);
  free(m);
}

int Vector_size(const Vector* v) { return v->size; }
int ComplexVector_size(const ComplexVector* v) { return v->size; }
int ComplexMatrix_numRows(const ComplexMatrix* m) { return m->numrows; }
int ComplexMatrix_numColumns(const ComplexMatrix* m) { return m->numcols; }
int Vector_rawSize(const Vector* v) { return 4 * v->groups; }
int Matrix_rawSize(const Matrix* m) { return m->numrows * 4 * m->groups; }
float* Vector_data(const Vector* v) { return v->data; }
DspComplex* ComplexVector_data(const ComplexVector* v) { return v->data; }
DspComplex** ComplexMatrix_data(const ComplexMatrix* m) { return m->rows; }

void Vector_setData(Vector* v, float* data) {
  /* The old block goes before the new pointer is stored, so data must not point into this vector's
     own storage. */
  free(v->owned);
  v->owned = NULL;
  v->data = data;
}

void ComplexVector_setData(ComplexVector* v, DspComplex* data) {
  free(v->owned);
  v->owned = NULL;
  v->data = data;
}

void Matrix_setData(Matrix* m, float* data) {
  free(m->owned);
  m->owned = NULL;
  /* Rows are laid out with the padded stride, so 5 columns step by 8 floats. This also puts the
     rows back in order after a row rotation. */
  for (int i = 0; i < m->numrows; ++i) m->rows[i] = data + (size_t)i * 4 * m->groups;
}

void ComplexMatrix_toView(ComplexMatrix* m) {
  /* The row pointers are left as they were; for a former owner they point to freed memory until
     the caller replaces them. */
  free(m->owned);
  m->owned = NULL;
}

void Vector_fill(Vector* v, float value) {
  /* Stops at size, not at the padded length, so the pad entries keep their zeros. */
  for (int n = 0; n < v->size; ++n) v->data[n] = value;
}

void ComplexVector_fill(ComplexVector* v, float re, float im) {
  for (int n = 0; n < v->size; ++n) {
    v->data[n].re = re;
    v->data[n].im = im;
  }
}

void Matrix_fill(Matrix* m, float value) {
  for (int i = 0; i < m->numrows; ++i)
    for (int n = 0; n < m->numcols; ++n) m->rows[i][n] = value;
}

void ComplexMatrix_fill(ComplexMatrix* m, float re, float im) {
  for (int i = 0; i < m->numrows; ++i)
    for (int n = 0; n < m->numcols; ++n) {
      m->rows[i][n].re = re;
      m->rows[i][n].im = im;
    }
}

void ComplexMatrix_conj(ComplexMatrix* m) {
  for (int i = 0; i < m->numrows; ++i)
    for (int n = 0; n < m->numcols; ++n) m->rows[i][n].im = -m->rows[i][n].im;
}

void Vector_copy(Vector* dst, const Vector* src) {
  assert(dst->size == src->size);
  memmove(dst->data, src->data, sizeof(float) * (size_t)src->size);
}

void Matrix_copy(Matrix* dst, const Matrix* src) {
  assert(dst->numrows == src->numrows && dst->numcols == src->numcols);
  for (int i = 0; i < src->numrows; ++i)
    memmove(dst->rows[i], src->rows[i], sizeof(float) * (size_t)src->numcols);
}

void Vector_shiftIn(Vector* v, int flag, float value) {
  if (flag) {
    memmove(v->data + 1, v->data, sizeof(float) * (size_t)(v->size - 1));
    v->data[0] = value;
  } else {
    memmove(v->data, v->data + 1, sizeof(float) * (size_t)(v->size - 1));
    v->data[v->size - 1] = value;
  }
}

void Matrix_row(const Matrix* m, int i, Vector* view) {
  assert(i >= 0 && i < m->numrows && view->size == m->numcols);
  /* The view takes the current row pointer. A later row rotation of m does not redirect it, so it
     follows the storage and not the index. */
  Vector_setData(view, m->rows[i]);
}

void ComplexMatrix_row(const ComplexMatrix* m, int i, ComplexVector* view) {
  assert(i >= 0 && i < m->numrows && view->size == m->numcols);
  ComplexVector_setData(view, m->rows[i]);
}

void Matrix_rows(const Matrix* m, int i, Matrix* sub) {
  assert(i >= 0 && i + sub->numrows <= m->numrows && sub->numcols == m->numcols);
  /* sub keeps its own pointer table and borrows only the samples, so its rows can be rotated
     without reordering m. */
  free(sub->owned);
  sub->owned = NULL;
  for (int r = 0; r < sub->numrows; ++r) sub->rows[r] = m->rows[i + r];
}

void ComplexMatrix_rows(const ComplexMatrix* m, int i, ComplexMatrix* sub) {
  ComplexMatrix_rows_var(m, i, 0, sub->numrows, sub);
}

void ComplexMatrix_rows_var(const ComplexMatrix* m, int src, int dst, int n, ComplexMatrix* sub) {
  assert(src >= 0 && dst >= 0 && n > 0);
  assert(src + n <= m->numrows && dst + n <= sub->numrows && sub->numcols == m->numcols);
  ComplexMatrix_toView(sub);
  /* Only n rows are pointed at m, so a view can be assembled from several matrices by calls with
     different dst. Rows of sub outside the range keep their old pointers and must be set before
     use. */
  for (int r = 0; r < n; ++r) sub->rows[dst + r] = m->rows[src + r];
}

void Matrix_getRow(const Matrix* m, int i, Vector* v) {
  assert(i >= 0 && i < m->numrows && v->size == m->numcols);
  /* Unlike Matrix_row this copies, so v needs storage that does not overlap the row. */
  memcpy(v->data, m->rows[i], sizeof(float) * (size_t)m->numcols);
}

void Matrix_setRow(Matrix* m, int i, const Vector* v) {
  assert(i >= 0 && i < m->numrows && v->size == m->numcols);
  memcpy(m->rows[i], v->data, sizeof(float) * (size_t)m->numcols);
}

void Matrix_setColumn(Matrix* m, int j, const Vector* v) {
  assert(j >= 0 && j < m->numcols && v->size == m->numrows);
  for (int r = 0; r < m->numrows; ++r) m->rows[r][j] = v->data[r];
}

void Matrix_setSubmatrix(Matrix* m, int i0, int j0, const Matrix* sub) {
  assert(i0 >= 0 && i0 < m->numrows && j0 >= 0 && j0 < m->numcols);
  assert(i0 + sub->numrows <= m->numrows && j0 + sub->numcols <= m->numcols);
  for (int r = 0; r < sub->numrows; ++r)
    memcpy(m->rows[i0 + r] + j0, sub->rows[r], sizeof(float) * (size_t)sub->numcols);
}

/* Rotates n elements of `size` bytes by one place: left (first to last) or right. */
static void rotate_bytes(void* base, int n, size_t size, int left) {
  if (n < 2) return;
  /* Holds the one element that wraps round, so size may not exceed the larger of a complex entry
     and a pointer. */
  unsigned char tmp[sizeof(DspComplex) > sizeof(void*) ? sizeof(DspComplex) : sizeof(void*)];
  unsigned char* p = (unsigned char*)base;
  if (left) {
    /* [1 2 3] becomes [2 3 1]; the first element is saved because the move overwrites it. */
    memcpy(tmp, p, size);
    memmove(p, p + size, size * (size_t)(n - 1));
    memcpy(p + size * (size_t)(n - 1), tmp, size);
  } else {
    memcpy(tmp, p + size * (size_t)(n - 1), size);
    memmove(p + size, p, size * (size_t)(n - 1));
    memcpy(p, tmp, size);
  }
}

void DspRotate(void* base, int n, size_t size, int left) { rotate_bytes(base, n, size, left); }

void Matrix_circshift(Matrix* m, int direction) {
  assert(direction >= 0 && direction <= 3);
  if (direction <= 1) {
    /* Column shifts move samples, so on a view they change the lender's data as well. */
    for (int r = 0; r < m->numrows; ++r)
      rotate_bytes(m->rows[r], m->numcols, sizeof(float), direction == 0);
  } else {
    /* Row shifts permute only this matrix's pointers, so a lender or another view of the same
       samples sees no change. */
    rotate_bytes(m->rows, m->numrows, sizeof(float*), direction == 2);
  }
}

void ComplexMatrix_circshift(ComplexMatrix* m, int direction) {
  assert(direction >= 0 && direction <= 3);
  if (direction <= 1) {
    for (int r = 0; r < m->numrows; ++r)
      rotate_bytes(m->rows[r], m->numcols, sizeof(DspComplex), direction == 0);
  } else {
    rotate_bytes(m->rows, m->numrows, sizeof(DspComplex*), direction == 2);
  }
}

void Matrix_shiftIn(Matrix* m, const Vector* v, int direction) {
  Matrix_circshift(m, direction);
  if (direction <= 1) {
    /* After the rotation this index holds the column that left at the other side. Overwriting it
       turns the circular shift into a plain one: with direction 0, row [1 2 3] becomes [2 3 1] and
       then [2 3 v]. */
    int j = direction == 0 ? m->numcols - 1 : 0;
    assert(v == NULL || v->size == m->numrows);
    for (int r = 0; r < m->numrows; ++r) m->rows[r][j] = v ? v->data[r] : 0.0f;
  } else {
    /* The outgoing row's storage is reused for the incoming one. Only numcols entries are written,
       so the padding stays untouched. */
    int i = direction == 2 ? m->numrows - 1 : 0;
    assert(v == NULL || v->size == m->numcols);
    if (v)
      memcpy(m->rows[i], v->data, sizeof(float) * (size_t)m->numcols);
    else
      memset(m->rows[i], 0, sizeof(float) * (size_t)m->numcols);
  }
}
