/* Per-bin recursive Wiener estimate of the echo path from one or two references to the
 * microphones: C = a C + (1-a) mic ref^H, reference power/correlation likewise, W = C R^-1.
 * With the subtract flag it first removes the echo predicted by the previous path. */
#ifndef FRONTEND_DSP_AUXIVAAEC_H_
#define FRONTEND_DSP_AUXIVAAEC_H_

#include "frontend_dsp/DspContainers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AuxIVAAEC {
  int nummics;
  int numrefs;
  int numbins;
  int subtract;
  int owns_shared;
  /* Shared with estimators built from this one as template. */
  Vector* alpha;
  Vector* complement; /* 1 - alpha, or 1 / (r + 0.001) with one reference */
  ComplexVector* ref_view;
  ComplexTensor3* ref_inv; /* two references only */
  /* Own state. */
  ComplexTensor3* cross; /* nummics x numrefs x numbins */
  Vector* ref_power;     /* one reference */
  ComplexTensor3* ref_corr; /* two references */
  ComplexTensor3* path;  /* W: nummics x numrefs x numbins */
} AuxIVAAEC;

/* Without a template: nummics > 0, numrefs 1 or 2, numbins > 0, 0 <= factor <= 1. With one the
 * counts, flag and factor come from the template, whose owner must outlive this estimator.
 * 0, or FE_ERR_MEMORY with *out null. */
int AuxIVAAEC_init(const AuxIVAAEC* tmpl, int nummics, int numrefs, int numbins, int subtract,
                   AuxIVAAEC** out, float factor);
/* mic: nummics x numbins, ref: numrefs x numbins; nearend and echo are written only with the
 * subtract flag (nummics x numbins). */
void AuxIVAAEC_process(AuxIVAAEC* e, const ComplexMatrix* mic, const ComplexMatrix* ref,
                       ComplexMatrix* nearend, ComplexMatrix* echo);
/* The same update for one microphone and one reference without the subtract flag, from rows of
 * 4 * groups entries (the pad zero). */
void AuxIVAAEC_processRow(AuxIVAAEC* e, const DspComplex* mic, const DspComplex* ref);
const ComplexTensor3* AuxIVAAEC_echoPath(const AuxIVAAEC* e);
/* Back to the state after init: correlations and path zero (the forgetting factor stays). */
void AuxIVAAEC_restart(AuxIVAAEC* e);
void AuxIVAAEC_free(AuxIVAAEC* e);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_AUXIVAAEC_H_ */
