/* Log-mel filter bank of the NN-mask suppressor, with optional regression deltas.
 *
 * Per hop of H samples per channel each channel's W-sample history is shifted by H and the hop
 * appended; once the history has been filled (W - H samples held) every hop gives, per channel,
 * M log energies of the windowed, mean-removed, pre-emphasised history: the channels one after
 * another (then each delta level of all channels). Single-threaded; memory is allocated at
 * set-up only; the scratch (Qsp_NNmaskFbankGetTmpMemSize bytes) comes from the owner. */
#ifndef FRONTEND_DSP_QSPNNMASKFBANK_H_
#define FRONTEND_DSP_QSPNNMASKFBANK_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Feature settings, in this order. */
typedef struct QspNNmaskFeatCfg {
  int low_freq_hz;  /* lower edge of the mel bank, >= 0 and below rate / 2 */
  int win_ms;       /* analysis window, > 0; the FFT (next power of two) must be 512..2048 */
  int hop_ms;       /* hop, > 0 and not above the window */
  uint8_t dither;   /* non-zero adds Gaussian dither of unit variance */
  float preemph;    /* pre-emphasis coefficient */
  int mel_bands;    /* > 0 */
  int delta_win;    /* regression window (odd, 3..31) when deltas are on */
  int delta_order;  /* delta levels (0..4); deltas are on when both are > 0 */
  float log_floor;  /* lower bound before the logarithm */
} QspNNmaskFeatCfg;

typedef struct QspNNmaskFbank QspNNmaskFbank;
typedef struct QspNNmaskFbankDelta QspNNmaskFbankDelta;

/* Defaults: 20 Hz, 40 ms, 20 ms, no dither, 0.97, 60/80/120 bands at 8/16/48 kHz, no deltas,
 * floor 1.1921e-7. input_dim must be a multiple of the band count (the channel count is their
 * ratio). Null for another rate or a bad width. */
QspNNmaskFbank* Qsp_NNmaskFbankInit(int rate, int input_dim);
/* 0, or -1 with the settings unchanged (bad values, an FFT size other than 512/1024/2048, or a
 * feature width that does not divide the input width). Rebuilds the history: the next hops
 * start filling again. The scratch must be set again afterwards (its size may change). */
int Qsp_NNmaskFbankSetCfg(QspNNmaskFbank* fb, const QspNNmaskFeatCfg* cfg);
/* The settings with window and hop in ms and the delta window reported as 0. */
int Qsp_NNmaskFbankGetCfg(const QspNNmaskFbank* fb, QspNNmaskFeatCfg* cfg);
/* hop: channels x H int16 (channel c at c x H); feat: Qsp_NNmaskFbankGetOutLen bytes.
 * 1 when features came out, 0 while filling (or while the deltas fill), -1 without scratch. */
int Qsp_NNmaskFbankRun(QspNNmaskFbank* fb, const int16_t* hop, float* feat);
/* Takes the hop into the histories without computing features, as Qsp_NNmaskFbankRun would:
 * 1 when features would have come out, 0 while filling, -1 when it cannot stand in for
 * Qsp_NNmaskFbankRun (dither or deltas carry state of their own; the hop is then not taken). */
int Qsp_NNmaskFbankPush(QspNNmaskFbank* fb, const int16_t* hop);
void Qsp_NNmaskFbankDeInit(QspNNmaskFbank* fb);

int Qsp_NNmaskFbankGetInLen(const QspNNmaskFbank* fb);   /* H x channels x 2 bytes */
int Qsp_NNmaskFbankGetOutLen(const QspNNmaskFbank* fb);  /* feature count x 4 bytes */
int Qsp_NNmaskFbankGetInChNum(const QspNNmaskFbank* fb);
int Qsp_NNmaskFbankGetWinLen(const QspNNmaskFbank* fb);  /* W samples */
int Qsp_NNmaskFbankGetHopLen(const QspNNmaskFbank* fb);  /* H samples */
int Qsp_NNmaskFbankGetDelayFrmNum(const QspNNmaskFbank* fb);
size_t Qsp_NNmaskFbankGetTmpMemSize(const QspNNmaskFbank* fb); /* 8N bytes */
/* First N floats: time and power buffer; next N: spectrum. */
void Qsp_NNmaskFbankSetTmpMem(QspNNmaskFbank* fb, void* mem);
/* The analysis window (W values, Hamming). */
const float* Qsp_NNmaskFbankGetWindow(const QspNNmaskFbank* fb);

/* Regression deltas: d_t = sum_{i=1..K} i (c_{t+i} - c_{t-i}) / (2 sum i^2), K = (window-1)/2,
 * applied `order` times in cascade over frames before the first one replicated from it. Each
 * output frame is the static frame followed by every level, `order` x K frames late. Null for
 * order outside 1..4, window outside 3..31 or dim <= 0. */
QspNNmaskFbankDelta* Qsp_NNmaskFbankDeltaInit(int order, int window, int dim);
/* 1 when an output frame is ready (Qsp_NNmaskFbankDeltaGetCurBuf), else 0. */
int Qsp_NNmaskFbankDeltaRun(QspNNmaskFbankDelta* d, const float* in);
const float* Qsp_NNmaskFbankDeltaGetCurBuf(const QspNNmaskFbankDelta* d);
int Qsp_NNmaskFbankDeltaGetOrder(const QspNNmaskFbankDelta* d);
int Qsp_NNmaskFbankDeltaGetDelayFrmNum(const QspNNmaskFbankDelta* d);
void Qsp_NNmaskFbankDeltaDeInit(QspNNmaskFbankDelta* d);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_QSPNNMASKFBANK_H_ */
