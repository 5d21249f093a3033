/* Log-mel filter bank of the NN-mask suppressor. */
#include "frontend_dsp/QspNNmaskFbank.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/QspOptFft.h"
#include "frontend_dsp/QspOptKernels.h"

#ifndef M_PI
#define M_PI 3.14159265358979323846
#endif

/* Apart from tmp, which the owner lends, the struct owns its buffers. They are replaced only as a
   set by install(), so sizes and pointers agree. With the defaults at 16 kHz, W is 640, H 320, N
   1024 and M 80. */
struct QspNNmaskFbank {
  int rate;
  int in_dim;
  int channels;
  QspNNmaskFeatCfg cfg;
  int W, H, N, M;
  float inv_w;
  void (*fft)(float*, float*);
  int16_t* hist;     /* channels x W */
  float* window;     /* W */
  uint32_t* bands;   /* M */
  float* weights;
  float* statics;    /* channels x M, the delta stage's input */
  QspNNmaskFbankDelta* delta;
  int fill;
  uint32_t dither_state;
  float* tmp; /* 2N floats from the owner */
};

static int default_bands(int rate) { return rate == 8000 ? 60 : (rate == 16000 ? 80 : 120); }

/* The parts that depend on the settings, built aside so a refused change leaves the old ones. */
typedef struct Built {
  int W, H, N, channels;
  void (*fft)(float*, float*);
  int16_t* hist;
  float* window;
  uint32_t* bands;
  float* weights;
  float* statics;
  QspNNmaskFbankDelta* delta;
} Built;

/* Also works on a half-built set: build() zeroes the struct first, and both free() and the delta
   release accept null. */
static void free_built(Built* b) {
  free(b->hist);
  free(b->window);
  free(b->bands);
  free(b->weights);
  free(b->statics);
  Qsp_NNmaskFbankDeltaDeInit(b->delta);
  memset(b, 0, sizeof(*b));
}

static double mel(double f) { return 1127.0 * log(1.0 + f / 700.0); }

/* Triangular bands on the mel scale between the low edge and rate / 2, over bins 0..N/2-1.
 * A band that catches no bin gets one zero weight (its energy is the floor). */
static int build_mel(Built* b, int rate, int N, int M, int low) {
  const double lo = mel((double)low), hi = mel(rate / 2.0);
  /* M triangles share M + 2 equally spaced edges, hence M + 1 steps; band j spans edges j to j + 2
     and peaks at j + 1. */
  const double step = (hi - lo) / (M + 1);
  b->bands = (uint32_t*)calloc((size_t)M, sizeof(uint32_t));
  /* Neighbouring triangles overlap by half: a bin sits in at most two bands. */
  b->weights = (float*)calloc((size_t)N + (size_t)M, sizeof(float));
  if (b->bands == NULL || b->weights == NULL) return 0;
  float* w = b->weights;
  for (int j = 0; j < M; ++j) {
    const double edge = lo + j * step, centre = lo + (j + 1) * step, top = lo + (j + 2) * step;
    int first = -1, last = -1;
    for (int k = 0; k < N / 2; ++k) {
      const double m = mel((double)k * rate / N);
      /* The strict comparisons leave out bins whose weight would be zero. Bin 0 is at mel 0 and lo
         is never negative, so it never enters a triangle; this matters because the packed spectrum
         keeps the rate / 2 value beside the DC value. */
      if (m > edge && m < top) {
        if (first < 0) first = k;
        last = k;
      }
    }
    if (first < 0) {
      b->bands[j] = 0;
      *w++ = 0.0f;
      continue;
    }
    /* The low half holds the first bin and the high half the bin count less one: bins 3 to 5 give
       3 | 2 << 16 = 131075 and take three weights. Weights lie back to back without offsets, so a
       reader must walk the bands in order. Bins stay below 1024, so both halves fit in 16 bits. */
    b->bands[j] = (uint32_t)first | (uint32_t)(last - first) << 16;
    for (int k = first; k <= last; ++k) {
      const double m = mel((double)k * rate / N);
      *w++ = (float)(m <= centre ? (m - edge) / step : (top - m) / step);
    }
  }
  return 1;
}

/* Fills b without touching a live instance. On 0 nothing remains allocated; on 1 the caller owns
   the buffers until install() takes them. */
static int build(Built* b, int rate, int in_dim, const QspNNmaskFeatCfg* c) {
  memset(b, 0, sizeof(*b));
  /* The negated comparison on log_floor also refuses NaN. The 1000 ms limit keeps the later
     products with the rate well inside int. */
  if (c->win_ms <= 0 || c->hop_ms <= 0 || c->hop_ms > c->win_ms || c->mel_bands <= 0 ||
      c->mel_bands > 1024 || c->low_freq_hz < 0 || c->low_freq_hz >= rate / 2 ||
      !(c->log_floor > 0.0f) || c->win_ms > 1000)
    return 0;
  const int deltas = c->delta_win > 0 && c->delta_order > 0;
  const int per_channel = c->mel_bands * (deltas ? 1 + c->delta_order : 1);
  if (deltas && (c->delta_order > 4 || c->delta_win < 3 || c->delta_win > 31)) return 0;
  /* The channel count follows from the widths: an input of 160 with 80 bands means two channels,
     but with one delta level each channel takes 160 values and only one is left. */
  if (in_dim % per_channel != 0) return 0;
  b->channels = in_dim / per_channel;
  b->W = c->win_ms * rate / 1000;
  b->H = c->hop_ms * rate / 1000;
  int N = 1;
  while (N < b->W) N <<= 1;
  b->N = N;
  b->fft = N == 512 ? QspOpt_RFFT512_f32
                    : (N == 1024 ? QspOpt_RFFT1024_f32 : (N == 2048 ? QspOpt_RFFT2048_f32 : NULL));
  /* Checked before the first allocation, so a plain return is enough here; later failures must go
     through fail. */
  if (b->fft == NULL || b->H <= 0) return 0;
  b->hist = (int16_t*)calloc((size_t)b->channels * b->W, sizeof(int16_t));
  b->window = (float*)calloc((size_t)b->W, sizeof(float));
  b->statics = (float*)calloc((size_t)b->channels * c->mel_bands, sizeof(float));
  if (b->hist == NULL || b->window == NULL || b->statics == NULL) goto fail;
  for (int n = 0; n < b->W; ++n)
    b->window[n] = b->W > 1 ? (float)(0.54 - 0.46 * cos(2.0 * M_PI * n / (b->W - 1))) : 1.0f;
  if (!build_mel(b, rate, N, c->mel_bands, c->low_freq_hz)) goto fail;
  if (deltas) {
    /* One delta stage serves all channels as a single long vector, which is why its output has the
       statics of every channel first and then each level. */
    b->delta = Qsp_NNmaskFbankDeltaInit(c->delta_order, c->delta_win,
                                        b->channels * c->mel_bands);
    if (b->delta == NULL) goto fail;
  }
  return 1;
fail:
  free_built(b);
  return 0;
}

/* Frees the old buffers and takes over those of b, which the caller must not free afterwards.
   Pointers obtained earlier from Qsp_NNmaskFbankGetWindow become invalid. On the first call the
   old pointers are null from calloc. */
static void install(QspNNmaskFbank* fb, Built* b, const QspNNmaskFeatCfg* c) {
  Built old = {0, 0, 0, 0, NULL, fb->hist, fb->window, fb->bands, fb->weights, fb->statics,
               fb->delta};
  free_built(&old);
  fb->cfg = *c;
  fb->W = b->W;
  fb->H = b->H;
  fb->N = b->N;
  fb->M = c->mel_bands;
  fb->channels = b->channels;
  fb->inv_w = 1.0f / (float)b->W;
  fb->fft = b->fft;
  fb->hist = b->hist;
  fb->window = b->window;
  fb->bands = b->bands;
  fb->weights = b->weights;
  fb->statics = b->statics;
  fb->delta = b->delta;
  fb->fill = 0;
  fb->dither_state = 17;
  fb->tmp = NULL; /* the scratch size may have changed */
}

QspNNmaskFbank* Qsp_NNmaskFbankInit(int rate, int input_dim) {
  if ((rate != 8000 && rate != 16000 && rate != 48000) || input_dim <= 0) return NULL;
  QspNNmaskFbank* fb = (QspNNmaskFbank*)calloc(1, sizeof(*fb));
  if (fb == NULL) return NULL;
  fb->rate = rate;
  fb->in_dim = input_dim;
  const QspNNmaskFeatCfg c = {20, 40, 20, 0, 0.97f, default_bands(rate), 0, 0, 1.1921e-7f};
  Built b;
  if (!build(&b, rate, input_dim, &c)) {
    free(fb);
    return NULL;
  }
  install(fb, &b, &c);
  return fb;
}

int Qsp_NNmaskFbankSetCfg(QspNNmaskFbank* fb, const QspNNmaskFeatCfg* cfg) {
  if (fb == NULL || cfg == NULL) return -1;
  Built b;
  /* Building into a local first means a refusal leaves the running history and scratch pointer as
     they were. */
  if (!build(&b, fb->rate, fb->in_dim, cfg)) return -1;
  install(fb, &b, cfg);
  return 0;
}

int Qsp_NNmaskFbankGetCfg(const QspNNmaskFbank* fb, QspNNmaskFeatCfg* cfg) {
  if (fb == NULL || cfg == NULL) return -1;
  *cfg = fb->cfg;
  cfg->win_ms = fb->W * 1000 / fb->rate;
  cfg->hop_ms = fb->H * 1000 / fb->rate;
  cfg->delta_win = 0;
  return 0;
}

void Qsp_NNmaskFbankDeInit(QspNNmaskFbank* fb) {
  if (fb == NULL) return;
  Built old = {0, 0, 0, 0, NULL, fb->hist, fb->window, fb->bands, fb->weights, fb->statics,
               fb->delta};
  free_built(&old);
  free(fb);
}

int Qsp_NNmaskFbankGetInLen(const QspNNmaskFbank* fb) { return fb->H * fb->channels * 2; }
int Qsp_NNmaskFbankGetOutLen(const QspNNmaskFbank* fb) { return fb->in_dim * 4; }
int Qsp_NNmaskFbankGetInChNum(const QspNNmaskFbank* fb) { return fb->channels; }
int Qsp_NNmaskFbankGetWinLen(const QspNNmaskFbank* fb) { return fb->W; }
int Qsp_NNmaskFbankGetHopLen(const QspNNmaskFbank* fb) { return fb->H; }
int Qsp_NNmaskFbankGetDelayFrmNum(const QspNNmaskFbank* fb) {
  return Qsp_NNmaskFbankDeltaGetDelayFrmNum(fb->delta);
}
/* Two buffers of N floats at 4 bytes each, so N = 1024 needs 8192 bytes. */
size_t Qsp_NNmaskFbankGetTmpMemSize(const QspNNmaskFbank* fb) { return (size_t)fb->N * 8u; }
void Qsp_NNmaskFbankSetTmpMem(QspNNmaskFbank* fb, void* mem) { fb->tmp = (float*)mem; }
const float* Qsp_NNmaskFbankGetWindow(const QspNNmaskFbank* fb) { return fb->window; }

/* Shifts the hop into every channel's history; 0 while the histories fill. */
static int take_hop(QspNNmaskFbank* fb, const int16_t* hop) {
  const int W = fb->W, H = fb->H;
  for (int c = 0; c < fb->channels; ++c) {
    int16_t* h = fb->hist + (size_t)c * W;
    /* Source and destination overlap when the hop is shorter than the part kept, so memcpy would
       not do. */
    memmove(h, h + H, (size_t)(W - H) * sizeof(int16_t));
    memcpy(h + (W - H), hop + (size_t)c * H, (size_t)H * sizeof(int16_t));
  }
  /* With W = 640 and H = 320 the first hop raises fill to 320 and returns 0; the second finds the
     window full and returns 1. If H does not divide W, fill overshoots and output still waits for
     a full window. */
  if (fb->fill < W - H) {
    fb->fill += H;
    return 0;
  }
  return 1;
}

/* Shares the histories and fill count with Qsp_NNmaskFbankRun, so the two can alternate from hop
   to hop. */
int Qsp_NNmaskFbankPush(QspNNmaskFbank* fb, const int16_t* hop) {
  if (fb->cfg.dither || fb->delta != NULL) return -1;
  return take_hop(fb, hop);
}

int Qsp_NNmaskFbankRun(QspNNmaskFbank* fb, const int16_t* hop, float* feat) {
  /* Tested before the hop is taken, so a call without scratch leaves the histories unchanged. */
  if (fb->tmp == NULL) return -1;
  const int W = fb->W, N = fb->N, M = fb->M;
  if (!take_hop(fb, hop)) return 0;
  float* x = fb->tmp;
  float* spec = fb->tmp + N;
  float* out = fb->delta != NULL ? fb->statics : feat;
  for (int c = 0; c < fb->channels; ++c) {
    const int16_t* h = fb->hist + (size_t)c * W;
    /* Dither goes into the scratch copy, not the history, so overlapping windows get fresh noise
       on the same samples. The generator state runs on through channels and hops. */
    if (fb->cfg.dither) {
      fb->dither_state = QspOpt_AddFixedDither_i16f32(x, h, W, fb->dither_state);
      QspOpt_DcNs_f32(x, x, W, fb->inv_w);
    } else {
      QspOpt_DcNs_i16f32(x, h, W, fb->inv_w);
    }
    QspOpt_PreEmpNs_f32(x, W, fb->cfg.preemph);
    QspOpt_VecMul_f32(x, x, fb->window, W);
    /* The padding must be cleared for each channel, since x still holds results of the previous
       one. At 16 kHz this is 384 zeros after 640 samples. */
    memset(x + W, 0, (size_t)(N - W) * sizeof(float));
    /* The transform uses x as working space and destroys the samples, which leaves x free to
       receive the powers next. */
    fb->fft(spec, x);
    QspOpt_CmxVecMod2_f32(x, spec, N);
    QspOpt_MelFltLog_f32(out + (size_t)c * M, x, fb->bands, fb->weights, M, fb->cfg.log_floor);
  }
  if (fb->delta == NULL) return 1;
  /* The delta stage holds back order x K frames: order 2 with window 5 gives K = 2, so the fifth
     static frame yields the first output. */
  if (!Qsp_NNmaskFbankDeltaRun(fb->delta, fb->statics)) return 0;
  memcpy(feat, Qsp_NNmaskFbankDeltaGetCurBuf(fb->delta), (size_t)fb->in_dim * sizeof(float));
  return 1;
}
