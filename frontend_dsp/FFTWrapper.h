/* Real and complex FFT plans of fixed sizes with their scratch, over the fe_kiss_* entry points.
 * Real spectra are packed into N/2 bins: bin 0 carries DC as its real part and the Nyquist value
 * as its imaginary part. Forward transforms are unscaled, inverse ones scaled by 1/N. Every
 * transform may run in place (input and output on the same storage). */
#ifndef FRONTEND_DSP_FFTWRAPPER_H_
#define FRONTEND_DSP_FFTWRAPPER_H_

#include "frontend_dsp/DspContainers.h"
#include "frontend_dsp/FeKissFft.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FFTWrapper {
  int rfftsize;
  int cfftsize;
  fe_kiss_fftr_cfg rfwd;
  fe_kiss_fftr_cfg rinv;
  fe_kiss_fft_cfg cfwd;
  fe_kiss_fft_cfg cinv;
  ComplexVector* rscratch; /* rfftsize/2 + 1 */
  ComplexVector* cscratch; /* cfftsize */
} FFTWrapper;

/* Sizes <= 0 mean no plan of that kind. 0, FE_ERR_MEMORY or FE_ERR_FFT_PLAN (*out null). */
int FFTWrapper_init(int rfftsize, int cfftsize, FFTWrapper** out);
void FFTWrapper_free(FFTWrapper* w);
/* x: rfftsize entries; fx: rfftsize/2 bins. */
void FFTWrapper_rfft(FFTWrapper* w, const Vector* x, ComplexVector* fx);
void FFTWrapper_rifft(FFTWrapper* w, const ComplexVector* fx, Vector* x);
/* x, fx: cfftsize entries. */
void FFTWrapper_cfft(FFTWrapper* w, const ComplexVector* x, ComplexVector* fx);
void FFTWrapper_cifft(FFTWrapper* w, const ComplexVector* fx, ComplexVector* x);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_FFTWRAPPER_H_ */
