/* Shared helpers of the double-talk network's layers and model (not installed). */
#ifndef FRONTEND_DSP_DTDLAYERINTERNAL_H_
#define FRONTEND_DSP_DTDLAYERINTERNAL_H_

#include "frontend_dsp/DtdModel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Floats taken by a padded row of n entries. */
static inline int dtd_pad(int n) { return 4 * ((n + 3) / 4); }

/* Column-wise maximum over the first rows of in into out (first row wins a tie). */
void dtd_column_max(const Matrix* in, int rows, int cols, float* out);

/* Direct calls used by the stacked layers. */
int Dense_numParams(const Dense* d);
void Dense_setParams(Dense* d, float* params);
void Dense_process(Dense* d, const Matrix* in, Matrix* out);
void Dense_free(Dense* d);
int FSMN_numParams(const FSMN* f);
void FSMN_setParams(FSMN* f, float* params);
void FSMN_process(FSMN* f, const Matrix* in, Matrix* out);
void FSMN_clear(FSMN* f);
void FSMN_free(FSMN* f);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DTDLAYERINTERNAL_H_ */
