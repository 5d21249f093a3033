/* Kernels over the DSP containers. Entry-wise kernels run over whole groups of four, pad lanes
 * included (pad lanes map zero to zero); kernels whose result at a zero input is not zero
 * (reciprocals, inverses) work on the valid entries and leave the pad lanes zero. Complex
 * products are plain complex products; x^H is the conjugate transpose. "Per bin" means for every
 * depth index k of a tensor or column k of a complex matrix. Shapes are preconditions (asserted).
 * Tensor element (i, j, k) is t->fibres[i][j][k]. Destinations may alias sources where the
 * kernel reads each entry before writing it (entry-wise kernels). */
#ifndef FRONTEND_DSP_BLAS_H_
#define FRONTEND_DSP_BLAS_H_

#include "frontend_dsp/DspContainers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* y[n] = x[n] - a*x[n-1] with x[-1] = p; y may be x; returns x[size-1] (the next p). */
float BLAS_preemphasis(const Vector* x, Vector* y, float a, float p);
/* y[n] = x[n] + a*y[n-1] with y[-1] = p; returns the last y (the next p). */
float BLAS_deemphasis(const Vector* x, Vector* y, float a, float p);
/* Zeroes the pad lanes, returns the sum of the entries. */
float BLAS_sum_v(Vector* x);
void BLAS_absSquareRow_cm(const ComplexMatrix* c, int i, Vector* y);
float BLAS_rowNormSquare_cm(ComplexMatrix* c, int i);

void BLAS_add_vv(const Vector* x, const Vector* y, Vector* z);
void BLAS_add_mm(const Matrix* a, const Matrix* b, Matrix* c);
void BLAS_add_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* c);
void BLAS_subtract_cmcm(const ComplexMatrix* a, const ComplexMatrix* b, ComplexMatrix* c);
void BLAS_multiply_sv(const Vector* x, Vector* y, float s);
void BLAS_multiply_scv(const ComplexVector* x, ComplexVector* y, float s);
void BLAS_multiply_scm(const ComplexMatrix* a, ComplexMatrix* c, float s);
/* y = W x (W: y->size x x->size); y must not alias x. */
void BLAS_multiply_mv(const Matrix* w, const Vector* x, Vector* y);
/* y = W x + b, accumulation starting from b. */
void BLAS_multiplyAdd_mvv(const Matrix* w, const Vector* x, const Vector* b, Vector* y);
void BLAS_multiply_vm(const Vector* x, const Matrix* a, Matrix* c);
void BLAS_multiply_vcm(const Vector* x, const ComplexMatrix* a, ComplexMatrix* c);
void BLAS_multiply_vct(const Vector* x, const ComplexTensor3* t, ComplexTensor3* r);
/* Per bin: C(i,k) = sum_j T(i,j,k) A(j,k). C must not alias A. */
void BLAS_multiply_ctcm(const ComplexTensor3* t, const ComplexMatrix* a, ComplexMatrix* c);
/* Per bin: R(i,l,k) = sum_j T(i,j,k) U(j,l,k). R must not alias T or U. */
void BLAS_multiply_ctct(const ComplexTensor3* t, const ComplexTensor3* u, ComplexTensor3* r);
void BLAS_entryMultiply_vv(const Vector* x, const Vector* y, Vector* z);
void BLAS_entryMultiply_vcv(const Vector* x, const ComplexVector* c, ComplexVector* d);
void BLAS_entryMultiplyAdd_vvv(const Vector* a, const Vector* b, const Vector* c, Vector* d);
/* The three sum-rows kernels add to what the destination holds. */
void BLAS_entryMultiplySumRows_mm(const Matrix* a, const Matrix* b, Vector* c);
void BLAS_entryMultiplySumRows_cmcm(const ComplexMatrix* a, const ComplexMatrix* b,
                                    ComplexVector* c);
void BLAS_entryMultiplySumRows_ctct(const ComplexTensor3* t, const ComplexTensor3* u,
                                    ComplexMatrix* c);
/* y = 1 / (x + eps) over the valid entries; pad lanes of y are zeroed. */
void BLAS_entryInv_v(const Vector* x, Vector* y, float eps);
/* result = alpha.avg + beta.v, or alpha.avg + (1 - alpha).v when beta is null. */
void BLAS_update_vv(const Vector* alpha, const Vector* avg, const Vector* beta, const Vector* v,
                    Vector* result);
/* r_new = alpha.r_old + beta.|c|^2 */
void BLAS_updateCorr_vcv(const Vector* alpha, const Vector* r_old, const Vector* beta,
                         const ComplexVector* c, Vector* r_new);
/* Per bin, x = column k of C: R_new = a R_old + b x x^H (Hermitian: real diagonal). */
void BLAS_updateCorr_cm(const ComplexTensor3* r_old, const ComplexMatrix* c, ComplexTensor3* r_new,
                        float a, float b);
void BLAS_updateCorr_vcm(const Vector* alpha, const ComplexTensor3* r_old, const Vector* beta,
                         const ComplexMatrix* c, ComplexTensor3* r_new);
/* Per bin: R_new(i,j,k) = alpha[k] R_old(i,j,k) + beta[k] X(i,k) conj(Y(j,k)). */
void BLAS_updateCorr_vcmcm(const Vector* alpha, const ComplexTensor3* r_old, const Vector* beta,
                           const ComplexMatrix* x, const ComplexMatrix* y, ComplexTensor3* r_new);
/* Sherman-Morrison: P_new = inverse of (a R_old + b x x^H) given P_old = inverse of R_old. */
void BLAS_updateInvCorr_cm(const ComplexTensor3* p_old, const ComplexMatrix* c,
                           ComplexTensor3* p_new, float a, float b);
/* Per bin inverse of a Hermitian 2x2 with eps added to the real diagonal. */
void BLAS_hinv2_ct(const ComplexTensor3* r, ComplexTensor3* r_inv, float eps);
/* As BLAS_hinv2_ct; when the diagonal of the inverse is not finite, the bin falls back to
 * 1/(R(0,0)+eps) and zeros (the first channel alone). */
void BLAS_hinv2AEC_ct(const ComplexTensor3* r, ComplexTensor3* r_inv, float eps);
void BLAS_diagload_ct(ComplexTensor3* t, float eps);
/* Bins whose real trace exceeds the threshold are scaled by s (kept Hermitian). */
void BLAS_rescale_ct(ComplexTensor3* t, float threshold, float s);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_BLAS_H_ */
