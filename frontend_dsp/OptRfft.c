#include "frontend_dsp/OptRfft.h"

#include <fftw3.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* The delay estimator's long transforms (up to 16384 points, several per 50 ms) dominate the
 * echo canceller's CPU: FFTW's vectorised codelets run them several times faster than a
 * scalar FFT. Executing a plan is thread-safe; making and destroying one is not. */
static pthread_mutex_t plan_lock = PTHREAD_MUTEX_INITIALIZER;

struct OptRfftPlan {
  int n;
  fftwf_plan fwd;
  fftwf_plan inv;
  fftwf_complex* bins; /* N/2 + 1 */
  float* frame;        /* N, so transforms may run in place */
};

OptRfftPlan* opt_rfft_init_f32(int n) {
  if (n < 4 || (n & (n - 1)) != 0) return NULL;
  OptRfftPlan* p = (OptRfftPlan*)calloc(1, sizeof(OptRfftPlan));
  if (p == NULL) return NULL;
  p->n = n;
  p->bins = (fftwf_complex*)fftwf_malloc(sizeof(fftwf_complex) * ((size_t)n / 2 + 1));
  p->frame = (float*)fftwf_malloc(sizeof(float) * (size_t)n);
  if (p->bins == NULL || p->frame == NULL) {
    opt_rfft_free_f32(p);
    return NULL;
  }
  pthread_mutex_lock(&plan_lock);
  /* Estimated plans: measuring would cost a noticeable pause at every start. */
  p->fwd = fftwf_plan_dft_r2c_1d(n, p->frame, p->bins, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  p->inv = fftwf_plan_dft_c2r_1d(n, p->bins, p->frame, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  pthread_mutex_unlock(&plan_lock);
  if (p->fwd == NULL || p->inv == NULL) {
    opt_rfft_free_f32(p);
    return NULL;
  }
  return p;
}

void opt_rfft_free_f32(OptRfftPlan* p) {
  if (p == NULL) return;
  pthread_mutex_lock(&plan_lock);
  if (p->fwd != NULL) fftwf_destroy_plan(p->fwd);
  if (p->inv != NULL) fftwf_destroy_plan(p->inv);
  pthread_mutex_unlock(&plan_lock);
  fftwf_free(p->bins);
  fftwf_free(p->frame);
  free(p);
}

void opt_rfft_f32(OptRfftPlan* p, const float* in, float* out) {
  const int h = p->n / 2;
  memcpy(p->frame, in, sizeof(float) * (size_t)p->n);
  fftwf_execute(p->fwd);
  out[0] = p->bins[0][0];
  memcpy(out + 1, &p->bins[1], sizeof(float) * 2 * (size_t)(h - 1));
  out[p->n - 1] = p->bins[h][0];
}

void opt_rifft_f32(OptRfftPlan* p, const float* in, float* out) {
  const int h = p->n / 2;
  p->bins[0][0] = in[0];
  p->bins[0][1] = 0.0f;
  memcpy(&p->bins[1], in + 1, sizeof(float) * 2 * (size_t)(h - 1));
  p->bins[h][0] = in[p->n - 1];
  p->bins[h][1] = 0.0f;
  fftwf_execute(p->inv);
  memcpy(out, p->frame, sizeof(float) * (size_t)p->n);
}
