/* Residual echo filter: replaces each near-end bin by a short filter over its last P blocks, a
 * parametric multichannel Wiener filter built from the near-end and echo-estimate correlations.
 * Blocks whose echo estimate (channel 0) is nearly silent pass unchanged. Not thread-safe. */
#ifndef FRONTEND_DSP_PWFRES_H_
#define FRONTEND_DSP_PWFRES_H_

#include "frontend_dsp/AecStage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PWFRESParams {
  int numchs;     /* > 0 */
  int numrefs;    /* > 0; stored only */
  int numbins;    /* > 0 */
  int ns_power;   /* taps P, >= 0; 0 means 2 */
  float ns_level; /* regulariser beta, >= 0 */
} PWFRESParams;

typedef struct PWFRES {
  int numchs;
  int numrefs;
  int numbins;
  int taps;
  float beta;
  ComplexTensor3* near_hist; /* P x numchs x numbins, row 0 newest */
  ComplexTensor3* echo_hist;
  ComplexMatrix* view_x; /* P x numbins */
  ComplexMatrix* view_y;
  ComplexTensor3** near_corr; /* per channel P x P x numbins */
  ComplexTensor3** echo_corr; /* per channel; the inverse itself when P != 2 */
  ComplexTensor3* inverse;
  ComplexTensor3* product; /* M */
  Vector* gain;
  ComplexTensor3* filter; /* P x numchs x numbins */
} PWFRES;

/* Fills the stage's table and state. 0, or FE_ERR_MEMORY with the stage left empty. */
int PWFRES_init(const PWFRESParams* params, AecStage* stage);
/* block: nearend in and out, echo in; mic and ref ignored. */
void PWFRES_process(void* state, AecBlock* block);
void PWFRES_free(void* state);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_PWFRES_H_ */
