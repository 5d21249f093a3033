/*
 * Forwards each fe_kiss_* call to KISS FFT, casting the opaque plan types and DspComplex so that
 * callers need no KISS FFT headers.
 */
#include "frontend_dsp/FeKissFft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

/* The pointer casts below reinterpret whole arrays, so a size difference would shift every element
   after the first. */
_Static_assert(sizeof(DspComplex) == sizeof(kiss_fft_cpx), "complex layouts differ");

fe_kiss_fftr_cfg fe_kiss_fftr_alloc(int nfft, int inverse) {
  /* Odd lengths are refused because KISS FFT's real transform packs sample pairs into a
     half-length complex one. */
  if (nfft <= 0 || (nfft & 1)) return NULL;
  return (fe_kiss_fftr_cfg)kiss_fftr_alloc(nfft, inverse, NULL, NULL);
}

void fe_kiss_fftr(fe_kiss_fftr_cfg cfg, const float* timedata, DspComplex* freqdata) {
  kiss_fftr((kiss_fftr_cfg)cfg, timedata, (kiss_fft_cpx*)freqdata);
}

void fe_kiss_fftri(fe_kiss_fftr_cfg cfg, const DspComplex* freqdata, float* timedata) {
  kiss_fftri((kiss_fftr_cfg)cfg, (const kiss_fft_cpx*)freqdata, timedata);
}

fe_kiss_fft_cfg fe_kiss_fft_alloc(int nfft, int inverse) {
  if (nfft <= 0) return NULL;
  return (fe_kiss_fft_cfg)kiss_fft_alloc(nfft, inverse, NULL, NULL);
}

void fe_kiss_fft(fe_kiss_fft_cfg cfg, const DspComplex* in, DspComplex* out) {
  kiss_fft((kiss_fft_cfg)cfg, (const kiss_fft_cpx*)in, (kiss_fft_cpx*)out);
}

void fe_kiss_free(void* cfg) { kiss_fft_free(cfg); }
