/* Signal-conditioning steps of the filter-bank front end. */
#include <math.h>

#include "frontend_dsp/QspOptKernels.h"
#include "frontend_dsp/QspOptKernelsInternal.h"

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif

static inline uint32_t lcg(uint32_t x) { return x * 214013u + 2531011u; }

/* One Gaussian sample (in double, so a Python model with the same C library matches bit for bit). */
static inline double gauss(uint32_t* state) {
  uint32_t x = lcg(*state);
  const double u1 = (double)(((x >> 16) & 0x7fffu) + 1u) / 32769.0;
  x = lcg(x);
  const double u2 = (double)(((x >> 16) & 0x7fffu) + 1u) / 32769.0;
  *state = x;
  return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
}

uint32_t QspOpt_AddFixedDither_i16f32(float* out, const int16_t* in, int n, uint32_t state) {
  for (int i = 0; i < n; ++i) out[i] = (float)((double)in[i] + gauss(&state));
  return state;
}

uint32_t QspOpt_AddFixedDither_f32(float* out, const float* in, int n, uint32_t state) {
  for (int i = 0; i < n; ++i) out[i] = (float)((double)in[i] + gauss(&state));
  return state;
}

void QspOpt_DcNs_f32(float* out, const float* in, int n, float g) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += in[i];
  const float mean = (float)(g * sum);
  for (int i = 0; i < n; ++i) out[i] = in[i] - mean;
}

void QspOpt_DcNs_i16f32(float* out, const int16_t* in, int n, float g) {
  int64_t sum = 0; /* exact */
  for (int i = 0; i < n; ++i) sum += in[i];
  const float mean = (float)(g * (double)sum);
  for (int i = 0; i < n; ++i) out[i] = (float)in[i] - mean;
}

void QspOpt_PreEmpNs_f32(float* x, int n, float p) {
  for (int i = n - 1; i > 0; --i) x[i] -= p * x[i - 1];
  if (n > 0) x[0] -= p * x[0];
}

/* The FMA clone inlines fmaf (exactly rounded either way, so the same bits). */
QSP_FMA_CLONES void QspOpt_MelFltLog_f32(float* out, const float* power, const uint32_t* bands,
                                         const float* weights, int M, float floor) {
  for (int j = 0; j < M; ++j) {
    const int first = (int)(bands[j] & 0xffffu);
    const int count = (int)(bands[j] >> 16) + 1;
    float e = 0.0f;
    for (int k = 0; k < count; ++k) e = fmaf(weights[k], power[first + k], e);
    weights += count;
    out[j] = logf(e > floor ? e : floor);
  }
}
