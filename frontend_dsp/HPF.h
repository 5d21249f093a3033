/* Third-order Butterworth high-pass (direct form I) on real numchs x blocksize blocks.
 * hpfpower p = 1 .. 10 selects the cut-off 25 (p + 1) Hz at 16 kHz; 0 copies the input. */
#ifndef FRONTEND_DSP_HPF_H_
#define FRONTEND_DSP_HPF_H_

#include "frontend_dsp/DspContainers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HPF {
  int numchs;
  int blocksize;
  const float* coeffs; /* b0..b3, 1, a1..a3; null for power 0 */
  /* Per channel the last 4 inputs and 3 outputs. The state is kept in double: the poles sit
   * close to z = 1, so float feedback would let rounding noise grow by the filter's DC gain. */
  double* xhist;
  double* yhist;
  int xpos; /* ring positions shared by all channels */
  int ypos;
} HPF;

/* numchs > 0, blocksize > 0, 0 <= hpfpower <= 10. 0, or FE_ERR_MEMORY with *out null. */
int HPF_init(int numchs, int blocksize, int hpfpower, HPF** out);
/* in and out: numchs x blocksize; may be the same matrix. */
void HPF_process(HPF* f, const Matrix* in, Matrix* out);
void HPF_free(HPF* f);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_HPF_H_ */
