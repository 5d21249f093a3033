/* Polyphase DFT filter banks: 10 ms real blocks to sub-band spectra and back, with a 0.9
 * pre-emphasis before analysis and the matching de-emphasis after synthesis.
 * Type 1: block 160, 160 bins (FFT 320), 960-tap prototype; analysis then synthesis delays by
 * one block. Type 5: block 320, 320 bins (FFT 640), 1920 taps; three blocks of delay.
 * Bin 0 carries DC as its real part and the Nyquist value as its imaginary part. */
#ifndef FRONTEND_DSP_PPFBANK_H_
#define FRONTEND_DSP_PPFBANK_H_

#include "frontend_dsp/DspContainers.h"
#include "frontend_dsp/FFTWrapper.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPFBANK_BRANCHES 6

typedef struct PPFBankAnalyzer {
  int numchs;
  int blocksize;
  int numbins;
  int K;
  FFTWrapper* fft;
  float* emphasis; /* last input sample per channel */
  Vector* coef[PPFBANK_BRANCHES];
  Matrix* history[PPFBANK_BRANCHES]; /* entry K-1 newest */
  Vector* in_view;
  Vector* hist_view;
  Vector* frame_view; /* 2B reals on an output row */
  ComplexVector* spec_view;
} PPFBankAnalyzer;

typedef struct PPFBankSynthesizer {
  int numchs;
  int blocksize;
  int numbins;
  int K;
  FFTWrapper* fft;
  float* emphasis; /* last output sample per channel */
  Vector* coef[PPFBANK_BRANCHES];
  Matrix* accum[PPFBANK_BRANCHES]; /* entry 0 due for output */
  Vector* frame;
  Vector* acc_view;
  Vector* out_view;
  ComplexVector* spec_view;
} PPFBankSynthesizer;

/* 0; FE_ERR_ARGUMENT for a type other than 1 or 5; FE_ERR_MEMORY; FE_ERR_FFT_PLAN. */
int PPFBankAnalyzer_init(int numchs, int type, PPFBankAnalyzer** out);
/* input: numchs x B reals; output: numchs x numbins. */
void PPFBankAnalyzer_process(PPFBankAnalyzer* a, const Matrix* input, ComplexMatrix* output);
int PPFBankAnalyzer_blockSize(const PPFBankAnalyzer* a);
int PPFBankAnalyzer_numBins(const PPFBankAnalyzer* a);
void PPFBankAnalyzer_free(PPFBankAnalyzer* a);

int PPFBankSynthesizer_init(int numchs, int type, PPFBankSynthesizer** out);
/* input: numchs x numbins; output: numchs x B reals. */
void PPFBankSynthesizer_process(PPFBankSynthesizer* s, const ComplexMatrix* input, Matrix* output);
/* Synthesises channels 0 .. channels-1 only; the others' output rows are left as they are.
 * A caller must skip the same channels on every block: their accumulators are not kept. */
void PPFBankSynthesizer_processFirst(PPFBankSynthesizer* s, const ComplexMatrix* input,
                                     Matrix* output, int channels);
void PPFBankSynthesizer_free(PPFBankSynthesizer* s);

/* w[n] = sqrt(0.5 (1 - cos(2 pi n / N))), N = size (periodic). */
void Window_sqrtHann(Vector* w);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_PPFBANK_H_ */
