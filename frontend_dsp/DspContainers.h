/* Real and complex vectors, matrices and 3-way tensors of single-precision values whose rows
 * are padded to groups of four entries. The pad lanes are zero after init and every kernel
 * keeps them zero and finite. A container made with the view flag owns no storage and must be
 * pointed at another container's storage before use. Not thread-safe; one owner at a time. */
#ifndef FRONTEND_DSP_DSPCONTAINERS_H_
#define FRONTEND_DSP_DSPCONTAINERS_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the signal-processing modules. */
enum { FE_OK = 0, FE_ERR_MEMORY = -95, FE_ERR_ARGUMENT = -97, FE_ERR_FFT_PLAN = -99 };

typedef struct DspComplex {
  float re;
  float im;
} DspComplex;

/* Padded entry count of a row of n entries. */
#define DSP_GROUPS(n) (((n) + 3) / 4)

typedef struct Vector {
  int size;
  int groups;
  float* owned; /* null for a view */
  float* data;
} Vector;

typedef struct ComplexVector {
  int size;
  int groups;
  DspComplex* owned;
  DspComplex* data;
} ComplexVector;

typedef struct Matrix {
  int numrows;
  int numcols;
  int groups;
  float* owned;
  float** rows; /* numrows row pointers */
} Matrix;

typedef struct ComplexMatrix {
  int numrows;
  int numcols;
  int groups;
  DspComplex* owned;
  DspComplex** rows;
} ComplexMatrix;

typedef struct ComplexTensor3 {
  int numrows;
  int numcols;
  int depth;
  int groups;
  DspComplex* owned;
  DspComplex*** fibres; /* fibres[i][j]: depth entries of element (i, j, .) */
} ComplexTensor3;

/* Every init returns 0, or FE_ERR_MEMORY with *out left null. Sizes must be > 0. */
int Vector_init(int size, int view, Vector** out);
int ComplexVector_init(int size, int view, ComplexVector** out);
int Matrix_init(int numrows, int numcols, int view, Matrix** out);
int ComplexMatrix_init(int numrows, int numcols, int view, ComplexMatrix** out);
int ComplexTensor3_init(int numrows, int numcols, int depth, int view, ComplexTensor3** out);
/* Release owned storage, tables and the record; null is accepted. */
void Vector_free(Vector* v);
void ComplexVector_free(ComplexVector* v);
void Matrix_free(Matrix* m);
void ComplexMatrix_free(ComplexMatrix* m);
void ComplexTensor3_free(ComplexTensor3* t);
/* Zeroes rows [first, first + count) (every fibre of them). */
void ComplexTensor3_zeroRows(ComplexTensor3* t, int first, int count);

int Vector_size(const Vector* v);
int ComplexVector_size(const ComplexVector* v);
int ComplexMatrix_numRows(const ComplexMatrix* m);
int ComplexMatrix_numColumns(const ComplexMatrix* m);
int Vector_rawSize(const Vector* v);
int Matrix_rawSize(const Matrix* m);
float* Vector_data(const Vector* v);
DspComplex* ComplexVector_data(const ComplexVector* v);
DspComplex** ComplexMatrix_data(const ComplexMatrix* m);

/* Turn the container into a view of outside storage (owned storage is released first). */
void Vector_setData(Vector* v, float* data);
void ComplexVector_setData(ComplexVector* v, DspComplex* data);
/* Row i = data + i * 4 * groups floats: a padded, row-major block. */
void Matrix_setData(Matrix* m, float* data);
void ComplexMatrix_toView(ComplexMatrix* m);

void Vector_fill(Vector* v, float value);
void ComplexVector_fill(ComplexVector* v, float re, float im);
void Matrix_fill(Matrix* m, float value);
void ComplexMatrix_fill(ComplexMatrix* m, float re, float im);
void ComplexMatrix_conj(ComplexMatrix* m);
void Vector_copy(Vector* dst, const Vector* src);
void Matrix_copy(Matrix* dst, const Matrix* src);
/* flag != 0: entries move up one place and value enters at 0; flag 0: down, value at the end. */
void Vector_shiftIn(Vector* v, int flag, float value);

void Matrix_row(const Matrix* m, int i, Vector* view);
void ComplexMatrix_row(const ComplexMatrix* m, int i, ComplexVector* view);
void Matrix_rows(const Matrix* m, int i, Matrix* sub);
void ComplexMatrix_rows(const ComplexMatrix* m, int i, ComplexMatrix* sub);
void ComplexMatrix_rows_var(const ComplexMatrix* m, int src, int dst, int n, ComplexMatrix* sub);
void Matrix_getRow(const Matrix* m, int i, Vector* v);
void Matrix_setRow(Matrix* m, int i, const Vector* v);
void Matrix_setColumn(Matrix* m, int j, const Vector* v);
void Matrix_setSubmatrix(Matrix* m, int i0, int j0, const Matrix* sub);

/* Rotation by one. Directions: 0 columns left, 1 columns right, 2 rows up, 3 rows down; for
 * tensors also 4 every fibre left and 5 every fibre right. */
void Matrix_circshift(Matrix* m, int direction);
void ComplexMatrix_circshift(ComplexMatrix* m, int direction);
/* Rotation, then the entering column/row is set from v (or zeroed when v is null). */
void Matrix_shiftIn(Matrix* m, const Vector* v, int direction);
void ComplexTensor3_circshift(ComplexTensor3* t, int direction);
void ComplexTensor3_shiftIn(ComplexTensor3* t, const ComplexMatrix* slice, int direction);

void ComplexTensor3_getColumnFiber(const ComplexTensor3* t, int j, int k, ComplexVector* v);
void ComplexTensor3_setFrontalSlice(ComplexTensor3* t, int k, const ComplexMatrix* m);
void ComplexTensor3_setLateralSlice(ComplexTensor3* t, int j, const ComplexMatrix* m);
void ComplexTensor3_lateralSlice(const ComplexTensor3* t, int j, ComplexMatrix* view);
void ComplexTensor3_setHorizontalSlice(ComplexTensor3* t, int i, const ComplexMatrix* m);
void ComplexTensor3_horizontalSlice(const ComplexTensor3* t, int i, ComplexMatrix* view);
float ComplexTensor3_realTrace(const ComplexTensor3* t, int k);
void ComplexTensor3_realTraces(const ComplexTensor3* t, Vector* v);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DSPCONTAINERS_H_ */
