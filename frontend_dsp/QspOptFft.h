/* Real FFTs of fixed sizes with a packed spectrum: N floats [Re X0, Re X(N/2), Re X1, Im X1,
 * ..., Re X(N/2-1), Im X(N/2-1)]. Forward transforms are unscaled (X[k] = sum x[n]
 * e^(-2 pi i kn/N)); inverse ones scale by 1/N so that inverse(forward(x)) = x.
 *
 * Signature (output, input): the input buffer is used as scratch and overwritten; the two must
 * not overlap. The functions share only constant tables (built once, thread-safely, on first
 * use), so any number of threads may run them at once on their own buffers. */
#ifndef FRONTEND_DSP_QSPOPTFFT_H_
#define FRONTEND_DSP_QSPOPTFFT_H_

#ifdef __cplusplus
extern "C" {
#endif

void QspOpt_RFFT512_f32(float* out, float* in);
void QspOpt_RFFT640_f32(float* out, float* in);
void QspOpt_RFFT1024_f32(float* out, float* in);
void QspOpt_RFFT1920_f32(float* out, float* in);
void QspOpt_RFFT2048_f32(float* out, float* in);
void QspOpt_RIFFT640_f32(float* out, float* in);
void QspOpt_RIFFT1920_f32(float* out, float* in);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_QSPOPTFFT_H_ */
