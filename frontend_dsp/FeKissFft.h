/* Thin entry points over KISS FFT (float). Plans are opaque; release them with fe_kiss_free.
 * Real transforms need an even length. Forward transforms are unscaled, inverse ones too. */
#ifndef FRONTEND_DSP_FEKISSFFT_H_
#define FRONTEND_DSP_FEKISSFFT_H_

#include "frontend_dsp/DspContainers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fe_kiss_fftr_plan* fe_kiss_fftr_cfg;
typedef struct fe_kiss_fft_plan* fe_kiss_fft_cfg;

/* A real plan of nfft points (forward, or inverse when `inverse` != 0); null on failure. */
fe_kiss_fftr_cfg fe_kiss_fftr_alloc(int nfft, int inverse);
/* nfft real samples in, nfft/2 + 1 bins out. */
void fe_kiss_fftr(fe_kiss_fftr_cfg cfg, const float* timedata, DspComplex* freqdata);
/* nfft/2 + 1 bins in, nfft real samples out (unscaled). */
void fe_kiss_fftri(fe_kiss_fftr_cfg cfg, const DspComplex* freqdata, float* timedata);
fe_kiss_fft_cfg fe_kiss_fft_alloc(int nfft, int inverse);
/* Out of place: in and out must differ. */
void fe_kiss_fft(fe_kiss_fft_cfg cfg, const DspComplex* in, DspComplex* out);
void fe_kiss_free(void* cfg);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_FEKISSFFT_H_ */
