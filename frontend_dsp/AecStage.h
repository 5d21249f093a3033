/* The function table through which the pipeline drives a sub-band echo stage (the two-level
 * canceller, the residual echo filter), and the block record handed to its process function. */
#ifndef FRONTEND_DSP_AECSTAGE_H_
#define FRONTEND_DSP_AECSTAGE_H_

#include "frontend_dsp/DspContainers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AecBlock {
  ComplexMatrix* mic;     /* nummics x numbins */
  ComplexMatrix* nearend; /* nummics x numbins; output (the residual filter: in and out) */
  ComplexMatrix* ref;     /* numrefs x numbins */
  ComplexMatrix* echo;    /* nummics x numbins; output (the residual filter: input) */
} AecBlock;

typedef struct AecStage {
  void (*free)(void* state);
  void (*process)(void* state, AecBlock* block);
  void* state; /* null until an init succeeded */
} AecStage;

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_AECSTAGE_H_ */
