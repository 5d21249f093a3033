/* Activations of the double-talk detector's network layers, applied in place to a vector. */
#ifndef FRONTEND_DSP_DTDACTIVATION_H_
#define FRONTEND_DSP_DTDACTIVATION_H_

#ifdef __cplusplus
extern "C" {
#endif

enum { ActNone = 0, ReLU = 1, TanhApprox = 2, SigmoidApprox = 3, Softmax = 4, LogSoftmax = 5 };

typedef struct Activation Activation;

/* 0; -95 memory; -97 for a code outside 0 ... 5. */
int Activation_init(int code, Activation** out);
void Activation_process(const Activation* act, float* values, int count);
int Activation_type(const Activation* act);
void Activation_free(Activation* act);

/* tanh from a 201-entry table at steps of 0.04 with a third-order correction. */
float TanhApprox_tanh(float x);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DTDACTIVATION_H_ */
