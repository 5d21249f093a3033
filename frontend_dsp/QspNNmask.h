/* NN-mask noise and residual-echo suppressor. Every hop it computes log-mel features of its
 * input channels, runs a QspOpt network that gives per-bin gains, applies them to the
 * short-time spectrum of channel 0 and resynthesises by weighted overlap-add, once per output
 * (main and recognition, each with its own over-suppression factor beta).
 *
 * Callers feed 10 ms blocks (B = rate / 100 samples per channel); hops are assembled inside.
 * At 16 kHz with the default 40 ms window and 20 ms hop, a network without look-ahead gives
 * three zero blocks and then the input 480 samples late (each look-ahead frame adds two
 * blocks). Single-threaded; all memory is allocated at set-up. The model must outlive the
 * instance. */
#ifndef FRONTEND_DSP_QSPNNMASK_H_
#define FRONTEND_DSP_QSPNNMASK_H_

#include <stdint.h>

#include "frontend_dsp/QspNNmaskFbank.h"
#include "frontend_dsp/QspOptNet.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QspNNmask QspNNmask;

typedef struct QspNNmaskInfo {
  char name[32];          /* "dfsmn_8_16_48k" */
  int block_in_bytes;     /* 2B */
  int block_out_bytes;    /* 2B */
  int hop_bytes;          /* 2H */
  int out_bytes;          /* 4 x network output dimension */
  float mask_floor;
  int rate;
  int channels;
  QspNNmaskFeatCfg feat;  /* as Qsp_NNmaskFbankGetCfg reports them */
} QspNNmaskInfo;

/* rate 16000 or 48000 (8000 builds no synthesis FFT and gives null, like any other rate). The
 * model's input width must be a multiple of the rate's mel count (80 at 16 kHz, 120 at 48 kHz)
 * and its output width K + 1 or 2K + 2, K = half the window (320 at 16 kHz). Null on failure. */
QspNNmask* Qsp_NNmaskInit(const QspOptModel* model, int rate);
/* Applies feature settings and rebuilds the buffers (the next blocks start afresh). The window
 * must stay the synthesis FFT's length (40 ms) and the hop must divide it. 0 or -1; after -1
 * the instance keeps its previous settings. */
int Qsp_NNmaskSetFeat(QspNNmask* nm, const QspNNmaskFeatCfg* cfg);
/* -1 for null; -2 unless both are within [0, 2] (the betas stay as they were); else 0. */
int Qsp_NNmaskSetBeta(QspNNmask* nm, float main_beta, float recog_beta);
int Qsp_NNmaskGetInfo(const QspNNmask* nm, QspNNmaskInfo* info);
/* One block: `in` holds the channels one after another, B samples each; outputs B samples.
 * out may equal in. -1 for a null instance, input or output, else 0. */
int Qsp_NNmaskRunNs(QspNNmask* nm, const int16_t* in, int16_t* out);
/* The same with the recognition output (out2 may be null). */
int Qsp_NNmaskRunNs2Chs(QspNNmask* nm, const int16_t* in, int16_t* out, int16_t* out2);
/* One block as Qsp_NNmaskRunNs2Chs with a mask of one: no features, network or transforms;
 * the histories, rings and overlap-add go on, so that masking resumes seamlessly. For stretches
 * whose output is not used (the pipeline's bypass). Without the cheap way (dither or deltas)
 * it masks as Qsp_NNmaskRunNs2Chs does. */
int Qsp_NNmaskPassNs2Chs(QspNNmask* nm, const int16_t* in, int16_t* out, int16_t* out2);
/* -1 for null, else 0. */
int Qsp_NNmaskDeInit(QspNNmask* nm);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_QSPNNMASK_H_ */
