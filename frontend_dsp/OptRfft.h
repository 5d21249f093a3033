/* Power-of-two real FFT with the packed spectrum layout used by the delay estimator:
 * N floats [DC, Re1, Im1, ..., Re(N/2-1), Im(N/2-1), Nyquist]. Forward: unscaled, kernel
 * e^(-j 2 pi k n / N). Inverse: unscaled (N times the true inverse). */
#ifndef FRONTEND_DSP_OPTRFFT_H_
#define FRONTEND_DSP_OPTRFFT_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OptRfftPlan OptRfftPlan;

/* A plan for a power-of-two length N >= 4; null on failure or another length. */
OptRfftPlan* opt_rfft_init_f32(int n);
/* in: N floats; out: N floats packed. in and out may be the same buffer. */
void opt_rfft_f32(OptRfftPlan* plan, const float* in, float* out);
/* in: N floats packed; out: N floats. in and out may be the same buffer. */
void opt_rifft_f32(OptRfftPlan* plan, const float* in, float* out);
void opt_rfft_free_f32(OptRfftPlan* plan);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_OPTRFFT_H_ */
