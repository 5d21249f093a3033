/*
 * Builds and reshuffles three-way complex arrays through three levels of pointers: row table, cell
 * pointers and the runs of depth entries they lead to. An owning tensor also has one sample block,
 * while a view starts with null cell pointers that must be set before samples are touched. Shifts
 * along rows and columns only exchange pointers, so the order of samples in memory can differ from
 * their logical order and access has to go through fibres. Slices are either copied in or exposed
 * as matrix views that share the tensor's samples.
 */
#include "frontend_dsp/DspContainers.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/DspInternal.h"

int ComplexTensor3_init(int numrows, int numcols, int depth, int view, ComplexTensor3** out) {
  assert(numrows > 0 && numcols > 0 && depth > 0 && out != NULL);
  *out = NULL;
  ComplexTensor3* t = (ComplexTensor3*)calloc(1, sizeof(ComplexTensor3));
  if (t == NULL) return FE_ERR_MEMORY;
  t->numrows = numrows;
  t->numcols = numcols;
  t->depth = depth;
  t->groups = DSP_GROUPS(depth);
  /* One block of row tables followed by the fibre pointers of every row. */
  t->fibres = (DspComplex***)calloc((size_t)numrows, sizeof(DspComplex**));
  DspComplex** cells = (DspComplex**)calloc((size_t)numrows * numcols, sizeof(DspComplex*));
  if (t->fibres == NULL || cells == NULL) {
    free(cells);
    free(t->fibres);
    free(t);
    return FE_ERR_MEMORY;
  }
  for (int i = 0; i < numrows; ++i) t->fibres[i] = cells + (size_t)i * numcols;
  if (!view) {
    /* Fibres are padded to whole groups of four: depth 5 gives 2 groups, so 8 entries are set
       aside per fibre. */
    size_t fibre = (size_t)t->groups * 4;
    t->owned = (DspComplex*)calloc((size_t)numrows * numcols * fibre, sizeof(DspComplex));
    if (t->owned == NULL) {
      free(cells);
      free(t->fibres);
      free(t);
      return FE_ERR_MEMORY;
    }
    for (int i = 0; i < numrows; ++i)
      for (int j = 0; j < numcols; ++j)
        t->fibres[i][j] = t->owned + ((size_t)i * numcols + j) * fibre;
  }
  *out = t;
  return FE_OK;
}

void ComplexTensor3_zeroRows(ComplexTensor3* t, int first, int count) {
  assert(first >= 0 && count >= 0 && first + count <= t->numrows);
  for (int i = first; i < first + count; ++i)
    for (int j = 0; j < t->numcols; ++j)
      memset(t->fibres[i][j], 0, sizeof(DspComplex) * (size_t)t->depth);
}

void ComplexTensor3_free(ComplexTensor3* t) {
  if (t == NULL) return;
  /* Row rotations exchange the row tables, so the cell block is found by its lowest address. */
  DspComplex** cells = t->fibres[0];
  /* Rotating columns permutes pointers inside a row's run of cells and rotating rows permutes the
     run starts, so the minimum over the row table is still the address calloc returned. */
  for (int i = 1; i < t->numrows; ++i)
    if (t->fibres[i] < cells) cells = t->fibres[i];
  free(cells);
  free(t->fibres);
  free(t->owned);
  free(t);
}

void ComplexTensor3_circshift(ComplexTensor3* t, int direction) {
  assert(direction >= 0 && direction <= 5);
  if (direction <= 1) {
    /* Columns move by exchanging cell pointers, whatever the depth. A slice view taken earlier
       keeps pointing at the same samples, which now sit under another column index. */
    for (int i = 0; i < t->numrows; ++i)
      DspRotate(t->fibres[i], t->numcols, sizeof(DspComplex*), direction == 0);
  } else if (direction <= 3) {
    DspRotate(t->fibres, t->numrows, sizeof(DspComplex**), direction == 2);
  } else {
    /* Along the depth there are no pointers to exchange, so the samples themselves move; the pad
       entries beyond depth take no part. */
    for (int i = 0; i < t->numrows; ++i)
      for (int j = 0; j < t->numcols; ++j)
        DspRotate(t->fibres[i][j], t->depth, sizeof(DspComplex), direction == 4);
  }
}

void ComplexTensor3_shiftIn(ComplexTensor3* t, const ComplexMatrix* slice, int direction) {
  ComplexTensor3_circshift(t, direction);
  if (direction <= 1) {
    /* The rotation has wrapped the outgoing slice round to this index: with 4 columns and
       direction 0, old column 0 is now column 3 and its storage is overwritten. */
    int j = direction == 0 ? t->numcols - 1 : 0;
    if (slice) {
      ComplexTensor3_setLateralSlice(t, j, slice);
    } else {
      for (int i = 0; i < t->numrows; ++i)
        memset(t->fibres[i][j], 0, sizeof(DspComplex) * (size_t)t->depth);
    }
  } else if (direction <= 3) {
    int i = direction == 2 ? t->numrows - 1 : 0;
    if (slice) {
      ComplexTensor3_setHorizontalSlice(t, i, slice);
    } else {
      ComplexTensor3_zeroRows(t, i, 1);
    }
  } else {
    int k = direction == 4 ? t->depth - 1 : 0;
    if (slice) {
      ComplexTensor3_setFrontalSlice(t, k, slice);
    } else {
      for (int i = 0; i < t->numrows; ++i)
        for (int j = 0; j < t->numcols; ++j) t->fibres[i][j][k].re = t->fibres[i][j][k].im = 0.0f;
    }
  }
}

void ComplexTensor3_getColumnFiber(const ComplexTensor3* t, int j, int k, ComplexVector* v) {
  assert(j >= 0 && j < t->numcols && k >= 0 && k < t->depth && v->size == t->numrows);
  for (int i = 0; i < t->numrows; ++i) v->data[i] = t->fibres[i][j][k];
}

void ComplexTensor3_setFrontalSlice(ComplexTensor3* t, int k, const ComplexMatrix* m) {
  assert(k >= 0 && k < t->depth && m->numrows == t->numrows && m->numcols == t->numcols);
  for (int i = 0; i < t->numrows; ++i)
    for (int j = 0; j < t->numcols; ++j) t->fibres[i][j][k] = m->rows[i][j];
}

void ComplexTensor3_setLateralSlice(ComplexTensor3* t, int j, const ComplexMatrix* m) {
  assert(j >= 0 && j < t->numcols && m->numrows == t->numrows && m->numcols == t->depth);
  for (int i = 0; i < t->numrows; ++i)
    memcpy(t->fibres[i][j], m->rows[i], sizeof(DspComplex) * (size_t)t->depth);
}

void ComplexTensor3_lateralSlice(const ComplexTensor3* t, int j, ComplexMatrix* view) {
  assert(j >= 0 && j < t->numcols && view->numrows == t->numrows && view->numcols == t->depth);
  /* Storage the matrix owned is released before its row pointers are replaced. The rows then alias
     the tensor: writes go through, and the tensor must outlive the view. */
  ComplexMatrix_toView(view);
  for (int i = 0; i < t->numrows; ++i) view->rows[i] = t->fibres[i][j];
}

void ComplexTensor3_setHorizontalSlice(ComplexTensor3* t, int i, const ComplexMatrix* m) {
  assert(i >= 0 && i < t->numrows && m->numrows == t->numcols && m->numcols == t->depth);
  for (int j = 0; j < t->numcols; ++j)
    memcpy(t->fibres[i][j], m->rows[j], sizeof(DspComplex) * (size_t)t->depth);
}

void ComplexTensor3_horizontalSlice(const ComplexTensor3* t, int i, ComplexMatrix* view) {
  assert(i >= 0 && i < t->numrows && view->numrows == t->numcols && view->numcols == t->depth);
  ComplexMatrix_toView(view);
  for (int j = 0; j < t->numcols; ++j) view->rows[j] = t->fibres[i][j];
}

float ComplexTensor3_realTrace(const ComplexTensor3* t, int k) {
  assert(k >= 0 && k < t->depth);
  /* A non-square slice is summed along its shorter side: 2 rows by 3 columns adds (0,0) and (1,1). */
  int n = t->numrows < t->numcols ? t->numrows : t->numcols;
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += t->fibres[i][i][k].re;
  return s;
}

void ComplexTensor3_realTraces(const ComplexTensor3* t, Vector* v) {
  assert(v->size == t->depth);
  for (int k = 0; k < t->depth; ++k) v->data[k] = ComplexTensor3_realTrace(t, k);
}
