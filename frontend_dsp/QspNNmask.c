/* NN-mask suppressor: block handling, the mask step and weighted overlap-add synthesis. */
#include "frontend_dsp/QspNNmask.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/QspOptFft.h"
#include "frontend_dsp/QspOptKernels.h"

enum { kOutputs = 2, kMaxBins = 960 /* K at 48 kHz */ };

struct QspNNmask {
  const QspOptModel* model;
  QspNNmaskFbank* fb;
  int rate, channels, B, H, W, K, out_dim;
  void (*fft)(float*, float*);
  void (*ifft)(float*, float*);
  float floor_;
  float beta[kOutputs];
  QspNNmaskFeatCfg applied; /* settings in force (the getter reports the delta window as 0) */
  /* Rebuilt with the settings: */
  void* nn_obj;
  QspOptNnInst* nn;
  void* scratch;  /* shared by the filter bank, the network and the synthesis (12W bytes) */
  float* feat;    /* network input */
  float* mask;    /* network output as floats */
  float* ratio;   /* K: speech share s / (s + n) of the hop, shared by both outputs */
  float* norm;    /* H: 1 / sum of w^2 over the overlapping frames */
  float* ola[kOutputs]; /* W each: W / H slots of H */
  int16_t* assembly;    /* channels x H */
  int fill;
  int16_t* hist; /* channel 0 ring */
  int hist_len, hist_w, hist_r;
  int16_t* ring[kOutputs];
  int ring_len, ring_w, ring_r, unread;
  int started;
};

static void free_buffers(QspNNmask* nm) {
  free(nm->nn_obj);
  free(nm->scratch);
  free(nm->feat);
  free(nm->mask);
  free(nm->ratio);
  free(nm->norm);
  free(nm->assembly);
  free(nm->hist);
  for (int o = 0; o < kOutputs; ++o) {
    free(nm->ola[o]);
    free(nm->ring[o]);
    nm->ola[o] = NULL;
    nm->ring[o] = NULL;
  }
  nm->nn_obj = nm->scratch = NULL;
  nm->nn = NULL;
  nm->feat = nm->mask = nm->ratio = nm->norm = NULL;
  nm->assembly = nm->hist = NULL;
}

/* Buffers for the filter bank's current window and hop. */
static int build_buffers(QspNNmask* nm) {
  free_buffers(nm);
  const int W = Qsp_NNmaskFbankGetWinLen(nm->fb), H = Qsp_NNmaskFbankGetHopLen(nm->fb);
  nm->W = W;
  nm->H = H;
  nm->channels = Qsp_NNmaskFbankGetInChNum(nm->fb);
  const size_t obj = QspOpt_NnGetObjMemSize(nm->model, 1, 1);
  const size_t tmp = QspOpt_NnGetTmpMemSize(nm->model, 1, 1);
  if (obj == 0 || tmp == 0) return 0;
  size_t scratch = Qsp_NNmaskFbankGetTmpMemSize(nm->fb);
  if (tmp > scratch) scratch = tmp;
  if ((size_t)12 * W > scratch) scratch = (size_t)12 * W;
  nm->nn_obj = malloc(obj);
  nm->scratch = malloc(scratch);
  nm->feat = (float*)calloc((size_t)QspOpt_NnGetInDim(nm->model), sizeof(float));
  nm->mask = (float*)calloc((size_t)nm->out_dim, sizeof(float));
  nm->ratio = (float*)calloc((size_t)nm->K, sizeof(float));
  nm->norm = (float*)calloc((size_t)H, sizeof(float));
  nm->assembly = (int16_t*)calloc((size_t)nm->channels * H, sizeof(int16_t));
  /* The analysis reads a window that ends look-ahead (and delta) hops before the newest
   * sample, and a block may run up to B samples past the hop in progress. */
  const int late = QspOpt_NnGetLookAhead(nm->model) + Qsp_NNmaskFbankGetDelayFrmNum(nm->fb);
  int len = W + late * H + nm->B;
  nm->hist_len = (len + nm->B - 1) / nm->B * nm->B;
  nm->hist = (int16_t*)calloc((size_t)nm->hist_len, sizeof(int16_t));
  nm->ring_len = (2 * (H + nm->B) + H - 1) / H * H; /* whole hops, so a hop never wraps */
  for (int o = 0; o < kOutputs; ++o) {
    nm->ola[o] = (float*)calloc((size_t)W, sizeof(float));
    nm->ring[o] = (int16_t*)calloc((size_t)nm->ring_len, sizeof(int16_t));
    if (nm->ola[o] == NULL || nm->ring[o] == NULL) return 0;
  }
  if (nm->nn_obj == NULL || nm->scratch == NULL || nm->feat == NULL || nm->mask == NULL ||
      nm->ratio == NULL ||
      nm->norm == NULL || nm->assembly == NULL || nm->hist == NULL)
    return 0;
  if (QspOpt_NnSetObjMemAndInit(&nm->nn, nm->model, nm->nn_obj, 1, 1) == NULL ||
      QspOpt_NnSetTmpMem(nm->nn, nm->model, nm->scratch) != 0)
    return 0;
  Qsp_NNmaskFbankSetTmpMem(nm->fb, nm->scratch);
  const float* w = Qsp_NNmaskFbankGetWindow(nm->fb);
  for (int i = 0; i < H; ++i) {
    double s = 0.0;
    for (int at = i; at < W; at += H) s += (double)w[at] * w[at];
    nm->norm[i] = s > 0.0 ? (float)(1.0 / s) : 0.0f;
  }
  nm->fill = 0;
  nm->hist_w = nm->hist_r = 0;
  nm->ring_w = nm->ring_r = nm->unread = 0;
  nm->started = 0;
  return 1;
}

/* The synthesis FFT pair of a rate; its length is the only window the synthesis supports. */
static int synthesis_size(int rate, void (**fft)(float*, float*), void (**ifft)(float*, float*)) {
  if (rate == 16000) {
    *fft = QspOpt_RFFT640_f32;
    *ifft = QspOpt_RIFFT640_f32;
    return 640;
  }
  if (rate == 48000) {
    *fft = QspOpt_RFFT1920_f32;
    *ifft = QspOpt_RIFFT1920_f32;
    return 1920;
  }
  return 0;
}

QspNNmask* Qsp_NNmaskInit(const QspOptModel* model, int rate) {
  if (model == NULL || QspOpt_NnGetInDim(model) <= 0) return NULL;
  QspNNmaskFbank* fb = Qsp_NNmaskFbankInit(rate, QspOpt_NnGetInDim(model));
  if (fb == NULL) return NULL;
  QspNNmask* nm = (QspNNmask*)calloc(1, sizeof(*nm));
  if (nm == NULL) {
    Qsp_NNmaskFbankDeInit(fb);
    return NULL;
  }
  nm->model = model;
  nm->fb = fb;
  nm->rate = rate;
  nm->B = rate / 100;
  nm->out_dim = QspOpt_NnGetOutDim(model);
  Qsp_NNmaskFbankGetCfg(fb, &nm->applied); /* the defaults: no deltas */
  const int size = synthesis_size(rate, &nm->fft, &nm->ifft);
  nm->K = size / 2;
  /* Any other output width would read past the network's output. */
  if (size == 0 || Qsp_NNmaskFbankGetWinLen(fb) != size ||
      (nm->out_dim != nm->K + 1 && nm->out_dim != 2 * nm->K + 2) || !build_buffers(nm)) {
    Qsp_NNmaskDeInit(nm);
    return NULL;
  }
  return nm;
}

int Qsp_NNmaskSetFeat(QspNNmask* nm, const QspNNmaskFeatCfg* cfg) {
  if (nm == NULL || cfg == NULL) return -1;
  const int W = cfg->win_ms * nm->rate / 1000, H = cfg->hop_ms * nm->rate / 1000;
  if (W != 2 * nm->K || H <= 0 || W % H != 0) return -1;
  if (Qsp_NNmaskFbankSetCfg(nm->fb, cfg) != 0) return -1;
  if (build_buffers(nm)) {
    nm->applied = *cfg;
    return 0;
  }
  /* Out of memory: back to the previous settings; should that fail too, the instance stays
   * without buffers and every run call returns -1. */
  if (Qsp_NNmaskFbankSetCfg(nm->fb, &nm->applied) != 0 || !build_buffers(nm)) free_buffers(nm);
  return -1;
}

int Qsp_NNmaskSetBeta(QspNNmask* nm, float main_beta, float recog_beta) {
  if (nm == NULL) return -1;
  if (!(main_beta >= 0.0f && main_beta <= 2.0f && recog_beta >= 0.0f && recog_beta <= 2.0f))
    return -2;
  nm->beta[0] = main_beta;
  nm->beta[1] = recog_beta;
  return 0;
}

int Qsp_NNmaskGetInfo(const QspNNmask* nm, QspNNmaskInfo* info) {
  if (nm == NULL || info == NULL) return -1;
  memset(info, 0, sizeof(*info));
  strcpy(info->name, "dfsmn_8_16_48k");
  info->block_in_bytes = info->block_out_bytes = 2 * nm->B;
  info->hop_bytes = 2 * nm->H;
  info->out_bytes = 4 * nm->out_dim;
  info->mask_floor = nm->floor_;
  info->rate = nm->rate;
  info->channels = nm->channels;
  Qsp_NNmaskFbankGetCfg(nm->fb, &info->feat);
  return 0;
}

int Qsp_NNmaskDeInit(QspNNmask* nm) {
  if (nm == NULL) return -1;
  free_buffers(nm);
  Qsp_NNmaskFbankDeInit(nm->fb);
  free(nm);
  return 0;
}

static inline float clamp01(float v) { return v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f); }

/* The speech share of each bin, once per hop for both outputs. */
static void speech_ratio(QspNNmask* nm) {
  const int K = nm->K;
  const float* s = nm->mask;
  const float* n = nm->mask + K + 1;
  for (int k = 0; k < K - 8; ++k) nm->ratio[k] = clamp01(s[k] / (s[k] + n[k] + 1e-8f));
}

/* Scales the packed spectrum by the mask. */
static void apply_gains(const QspNNmask* nm, float* spec, float beta) {
  const int K = nm->K;
  const float* m = nm->mask;
  if (nm->out_dim == K + 1 || fabsf(beta) < 1e-8f) {
    spec[0] *= clamp01(nm->floor_ + m[0]);
    spec[1] *= clamp01(nm->floor_ + m[K]);
    for (int k = 1; k < K; ++k) {
      const float g = clamp01(nm->floor_ + m[k]);
      spec[2 * k] *= g;
      spec[2 * k + 1] *= g;
    }
    return;
  }
  /* r^beta; the usual betas without powf (1 and 2 exactly, 0.5 within an ulp). */
  const float* r = nm->ratio;
  float g[kMaxBins];
  if (beta == 1.0f) {
    for (int k = 0; k < K - 8; ++k) g[k] = r[k];
  } else if (beta == 0.5f) {
    for (int k = 0; k < K - 8; ++k) g[k] = sqrtf(r[k]);
  } else if (beta == 2.0f) {
    for (int k = 0; k < K - 8; ++k) g[k] = r[k] * r[k];
  } else {
    for (int k = 0; k < K - 8; ++k) g[k] = powf(r[k], beta);
  }
  for (int k = 0; k < K - 8; ++k) g[k] = clamp01(nm->floor_ + g[k]);
  for (int k = 0; k < K - 8; ++k) {
    if (k == 0) {
      spec[0] *= g[0];
    } else {
      spec[2 * k] *= g[k];
      spec[2 * k + 1] *= g[k];
    }
  }
  for (int k = K - 8; k < K; ++k) spec[2 * k] = spec[2 * k + 1] = 0.0f;
  spec[1] = 0.0f; /* Nyquist */
}

/* Overlap-add of one windowed frame x (W samples): writes H output samples. */
static void overlap_add(const QspNNmask* nm, float* acc, const float* x, int16_t* out) {
  const int W = nm->W, H = nm->H, S = W / H;
  const float* w = Qsp_NNmaskFbankGetWindow(nm->fb);
  for (int i = 0; i < H; ++i) {
    float v = (x[i] * w[i] + (S > 1 ? acc[i] : 0.0f)) * nm->norm[i];
    v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
    out[i] = (int16_t)v; /* truncated toward zero */
  }
  for (int s = 1; s + 1 < S; ++s)
    for (int i = 0; i < H; ++i)
      acc[(s - 1) * H + i] = acc[s * H + i] + x[s * H + i] * w[s * H + i];
  if (S > 1)
    for (int i = 0; i < H; ++i) acc[(S - 2) * H + i] = x[(S - 1) * H + i] * w[(S - 1) * H + i];
}

/* The analysis window over the history ring into t (W samples), and the next hop's start. The
 * ring is longer than a window, so it wraps at most once: two straight runs, no division per
 * sample. */
static void windowed_frame(QspNNmask* nm, float* t) {
  const int W = nm->W, r = nm->hist_r;
  const float* w = Qsp_NNmaskFbankGetWindow(nm->fb);
  const int first = nm->hist_len - r < W ? nm->hist_len - r : W;
  for (int i = 0; i < first; ++i) t[i] = (float)nm->hist[r + i] * w[i];
  for (int i = first; i < W; ++i) t[i] = (float)nm->hist[i - first] * w[i];
  nm->hist_r = (r + nm->H) % nm->hist_len;
}

/* One hop: features, network, analysis of channel 0, gains and synthesis per output. Returns
 * 1 when H samples were written to out[0] (and out[1] when given). */
static int mask_step(QspNNmask* nm, const int16_t* hop, int16_t* out0, int16_t* out1) {
  if (Qsp_NNmaskFbankRun(nm->fb, hop, nm->feat) != 1) return 0;
  QspOptNnOut o;
  if (QspOpt_NnInference(nm->nn, nm->feat, 0, QSPOPT_IN_FLOAT, 1, &o) != 0 || o.frames != 1)
    return 0;
  const float scale = ldexpf(1.0f, -o.q[0]);
  for (int k = 0; k < nm->out_dim; ++k) nm->mask[k] = (float)o.data[k] * scale;
  if (nm->out_dim == 2 * nm->K + 2) speech_ratio(nm);
  const int W = nm->W;
  float* t = (float*)nm->scratch;
  float* spec = t + W;
  float* work = spec + W;
  windowed_frame(nm, t);
  nm->fft(spec, t);
  int16_t* outs[kOutputs] = {out0, out1};
  for (int k = 0; k < kOutputs; ++k) {
    if (outs[k] == NULL) continue;
    memcpy(work, spec, (size_t)W * sizeof(float));
    apply_gains(nm, work, nm->beta[k]);
    nm->ifft(t, work);
    overlap_add(nm, nm->ola[k], t, outs[k]);
  }
  return 1;
}

/* One hop with a mask of one: the analysis frame goes straight to the overlap-add (the
 * transforms would give it back unchanged). Returns as mask_step does. */
static int pass_step(QspNNmask* nm, const int16_t* hop, int16_t* out0, int16_t* out1) {
  const int pushed = Qsp_NNmaskFbankPush(nm->fb, hop);
  if (pushed < 0) return mask_step(nm, hop, out0, out1);
  /* While the filter bank fills, no hop leaves, as with masking: the output's lag must not
   * depend on whether the first hops were passed or masked. */
  if (pushed == 0) return 0;
  float* t = (float*)nm->scratch;
  windowed_frame(nm, t);
  int16_t* outs[kOutputs] = {out0, out1};
  for (int k = 0; k < kOutputs; ++k)
    if (outs[k] != NULL) overlap_add(nm, nm->ola[k], t, outs[k]);
  return 1;
}

typedef int (*HopStep)(QspNNmask* nm, const int16_t* hop, int16_t* out0, int16_t* out1);

static int run_block(QspNNmask* nm, HopStep step, const int16_t* in, int16_t* out, int16_t* out2) {
  if (nm == NULL || in == NULL || out == NULL || nm->hist == NULL) return -1;
  const int B = nm->B, H = nm->H;
  /* The ring holds whole blocks and is written a block at a time: a block never wraps. */
  memcpy(nm->hist + nm->hist_w, in, (size_t)B * sizeof(int16_t));
  nm->hist_w = (nm->hist_w + B) % nm->hist_len;
  if (B == H) {
    if (!step(nm, in, out, out2)) {
      memset(out, 0, (size_t)B * sizeof(int16_t));
      if (out2) memset(out2, 0, (size_t)B * sizeof(int16_t));
    }
    return 0;
  }
  for (int off = 0; off < B;) {
    const int take = H - nm->fill < B - off ? H - nm->fill : B - off;
    for (int c = 0; c < nm->channels; ++c)
      memcpy(nm->assembly + (size_t)c * H + nm->fill, in + (size_t)c * B + off,
             (size_t)take * sizeof(int16_t));
    nm->fill += take;
    off += take;
    if (nm->fill < H) break;
    nm->fill = 0;
    if (step(nm, nm->assembly, nm->ring[0] + nm->ring_w,
                  out2 ? nm->ring[1] + nm->ring_w : NULL)) {
      nm->started = 1;
      nm->ring_w = (nm->ring_w + H) % nm->ring_len;
      nm->unread += H;
    }
  }
  /* Before the first hop, and whenever a hop is missing, the outputs are silent. */
  if (!nm->started || nm->unread < B) {
    memset(out, 0, (size_t)B * sizeof(int16_t));
    if (out2) memset(out2, 0, (size_t)B * sizeof(int16_t));
    return 0;
  }
  for (int i = 0; i < B; ++i) {
    const int at = (nm->ring_r + i) % nm->ring_len;
    out[i] = nm->ring[0][at];
    if (out2) out2[i] = nm->ring[1][at];
  }
  nm->ring_r = (nm->ring_r + B) % nm->ring_len;
  nm->unread -= B;
  return 0;
}

int Qsp_NNmaskRunNs2Chs(QspNNmask* nm, const int16_t* in, int16_t* out, int16_t* out2) {
  return run_block(nm, mask_step, in, out, out2);
}

int Qsp_NNmaskPassNs2Chs(QspNNmask* nm, const int16_t* in, int16_t* out, int16_t* out2) {
  return run_block(nm, pass_step, in, out, out2);
}

int Qsp_NNmaskRunNs(QspNNmask* nm, const int16_t* in, int16_t* out) {
  return Qsp_NNmaskRunNs2Chs(nm, in, out, NULL);
}
