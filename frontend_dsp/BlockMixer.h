/* Multi-tap sub-band filter: each output bin is the sum over inputs and taps of filter times
 * the input's recent blocks (tap 0 the newest block). */
#ifndef FRONTEND_DSP_BLOCKMIXER_H_
#define FRONTEND_DSP_BLOCKMIXER_H_

#include "frontend_dsp/DspContainers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlockMixer {
  int numins;
  int numouts;
  int numbins;
  int flen;
  ComplexMatrix** history; /* per input: flen x numbins, row 0 newest */
  ComplexMatrix** filters; /* per (output m, input n) at m * numins + n: flen x numbins */
} BlockMixer;

/* All > 0. 0, or FE_ERR_MEMORY with *out null. */
int BlockMixer_init(int numins, int numouts, int numbins, int flen, BlockMixer** out);
/* The filter of (output m, input n), row l = tap l, for writing taps. */
ComplexMatrix* BlockMixer_filter(BlockMixer* b, int m, int n);
/* blockin: numins x numbins; blockout: numouts x numbins. */
void BlockMixer_process(BlockMixer* b, const ComplexMatrix* blockin, ComplexMatrix* blockout);
void BlockMixer_free(BlockMixer* b);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_BLOCKMIXER_H_ */
