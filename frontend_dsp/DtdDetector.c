/*
 * Turns microphone and reference spectra into a held on/off decision per microphone. A block runs
 * through log band energies, a network that scores the states, and a two-state hidden Markov model
 * per microphone, whose best path must end in an unbroken run before the decision flips. The
 * Markov models and the decision carry history from block to block, so blocks must arrive in order
 * with microphones at fixed indices. An init that fails midway releases what it had built through
 * the matching free function.
 */
#include "frontend_dsp/DtdDetector.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/DtdModelFile.h"

/* ---- FeatFBank ---- */

struct FeatFBank {
  /* mode selects the output: 0 plain decibels, 1 decibels normalised by running mean and
     deviation, 2 energy divided by a power of its own smoothed value. Only 1 and 2 use the
     per-channel history. */
  int numchs, numbins, featsize, mode;
  float* power; /* numbins */
  int* edges;   /* featsize + 2 */
  float* mean;  /* numchs x featsize: mode 1 mean, mode 2 smoothed energy */
  float* dev;   /* numchs x featsize: mode 1 deviation */
};

void FeatFBank_free(FeatFBank* b) {
  if (!b) return;
  free(b->power);
  free(b->edges);
  free(b->mean);
  free(b->dev);
  free(b);
}

static double mel_of(double f) { return f <= 0.0 ? 0.0 : 2595.0 * log10(1.0 + f / 700.0); }

int FeatFBank_init(int fs, int numchs, int numbins, int featsize, int mode, FeatFBank** out,
                   float frlower, float frupper) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  /* The negated comparisons also reject NaN. Since frlower may not exceed frupper, a frupper of 0
     is accepted only together with a frlower of 0. */
  if (fs < 0 || numchs <= 0 || numchs > DTD_MAX_CHANNELS || numbins <= 0 || numbins > 8192 ||
      featsize <= 0 || featsize > 1024 || mode < 0 || mode > 2 || !(frlower >= 0.0f) ||
      !(frupper <= 1.0f) || frlower > frupper)
    return FE_ERR_ARGUMENT;
  if (fs == 0) fs = 16000;
  FeatFBank* b = (FeatFBank*)calloc(1, sizeof *b);
  if (!b) return FE_ERR_MEMORY;
  b->numchs = numchs;
  b->numbins = numbins;
  b->featsize = featsize;
  b->mode = mode;
  b->power = (float*)calloc((size_t)numbins, sizeof(float));
  b->edges = (int*)calloc((size_t)featsize + 2, sizeof(int));
  b->mean = (float*)calloc((size_t)numchs * featsize, sizeof(float));
  b->dev = (float*)calloc((size_t)numchs * featsize, sizeof(float));
  if (!b->power || !b->edges || !b->mean || !b->dev) {
    FeatFBank_free(b);
    return FE_ERR_MEMORY;
  }
  const double lower = (frlower <= 0.0f ? 0.0125 : (double)frlower) * fs / 2.0;
  const double upper = (frupper <= 0.0f ? 0.975 : (double)frupper) * fs / 2.0;
  const double ml = mel_of(lower), mh = mel_of(upper);
  /* Edges are evenly spaced on the mel scale, then rounded to bins of fs / (2 * numbins) Hz. At
     16000 Hz the default limits are 100 and 7800 Hz; with 160 bins of 50 Hz they become bins 2 and
     156. */
  for (int i = 0; i < featsize + 2; ++i) {
    const double m = ml + i * (mh - ml) / (featsize + 1);
    double e = floor((pow(10.0, m / 2595.0) - 1.0) * 700.0 * 2.0 * numbins / fs + 0.5);
    /* Bins past the last one are never summed. */
    if (e > numbins) e = numbins;
    if (e < 0) e = 0;
    b->edges[i] = (int)e;
  }
  *out = b;
  return 0;
}

const int* FeatFBank_edges(const FeatFBank* b) { return b->edges; }

void FeatFBank_processRow(FeatFBank* b, int ch, const DspComplex* spec, float* feat) {
  for (int k = 0; k < b->numbins; ++k) b->power[k] = spec[k].re * spec[k].re + spec[k].im * spec[k].im;
  float* mean = b->mean + (size_t)ch * b->featsize;
  float* dev = b->dev + (size_t)ch * b->featsize;
  for (int j = 1; j <= b->featsize; ++j) {
    /* The triangle rises from lo to its peak at c and falls to hi: edges 2, 4, 7 weight bins 2 to
       6 by 0, 1/2, 1, 2/3, 1/3. If two edges coincide, the loop between them is empty and its zero
       divisor is not reached. */
    const int lo = b->edges[j - 1], c = b->edges[j], hi = b->edges[j + 1];
    float e = 0.0f;
    for (int k = lo; k < c; ++k) e += b->power[k] * (float)(k - lo) / (float)(c - lo);
    for (int k = c; k < hi; ++k) e += b->power[k] * (float)(hi - k) / (float)(hi - c);
    float* y = &feat[j - 1];
    switch (b->mode) {
      /* An empty or silent band gives log10 of 0, minus infinity, which the floor turns into -75. */
      case 0:
        *y = fmaxf(10.0f * log10f(e), -75.0f);
        break;
      case 1: {
        const float d = fmaxf(10.0f * log10f(e), -75.0f);
        const float m = mean[j - 1];
        *y = (d - m) / fmaxf(dev[j - 1], 1.0f);
        /* The output above used the history from before this block; updating first would let the
           block influence its own normalisation. */
        mean[j - 1] = 0.99f * m + 0.00999999f * d;
        dev[j - 1] = (float)(0.99 * dev[j - 1] + 0.00999999 * fabs((double)d - m));
        break;
      }
      default: {
        /* Here the average is updated first. The small offset avoids dividing by zero, and
           subtracting the root of 2 makes silence map to about 0. */
        float* M = &mean[j - 1];
        *M = 0.975f * *M + 0.024999976f * e;
        *y = sqrtf(e / powf(*M + 1e-6f, 0.98f) + 2.0f) - 1.4142135f;
        break;
      }
    }
  }
}

void FeatFBank_process(FeatFBank* b, const ComplexMatrix* spectra, Matrix* features) {
  for (int c = 0; c < b->numchs; ++c) FeatFBank_processRow(b, c, spectra->rows[c], features->rows[c]);
}

/* ---- HMMTran ---- */

struct HMMTran {
  int n, B;
  float lambda;
  float* T;      /* n x n */
  float* xi;     /* n x n */
  float* alpha;  /* n */
  float* gamma;  /* n */
  float* delta;  /* n */
  float* delta2; /* n */
  int* back;     /* n rings of B */
  int* path;     /* B */
  int pos;
  int best;
};

void normalizeProb_fv(float* v, int count) {
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) sum += v[i];
  /* A NaN sum also takes this branch, giving a uniform distribution instead of a division by
     nearly zero. */
  if (!(sum >= 1e-6f)) {
    for (int i = 0; i < count; ++i) v[i] = 1.0f / (float)count;
    return;
  }
  for (int i = 0; i < count; ++i) v[i] /= sum;
}

void HMMTran_free(HMMTran* h) {
  if (!h) return;
  free(h->T);
  free(h->xi);
  free(h->alpha);
  free(h->gamma);
  free(h->delta);
  free(h->delta2);
  free(h->back);
  free(h->path);
  free(h);
}

int HMMTran_init(int numstates, int backsize, HMMTran** out, float lambda) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (numstates < 2 || numstates > 64 || backsize > 100000) return FE_ERR_ARGUMENT;
  HMMTran* h = (HMMTran*)calloc(1, sizeof *h);
  if (!h) return FE_ERR_MEMORY;
  const int n = numstates;
  h->n = n;
  h->B = backsize < 1 ? 100 : backsize;
  h->lambda = lambda <= 0.0f ? 0.99f : lambda;
  h->T = (float*)calloc((size_t)n * n, sizeof(float));
  h->xi = (float*)calloc((size_t)n * n, sizeof(float));
  h->alpha = (float*)calloc((size_t)n, sizeof(float));
  h->gamma = (float*)calloc((size_t)n, sizeof(float));
  h->delta = (float*)calloc((size_t)n, sizeof(float));
  h->delta2 = (float*)calloc((size_t)n, sizeof(float));
  h->back = (int*)calloc((size_t)n * h->B, sizeof(int));
  h->path = (int*)calloc((size_t)h->B, sizeof(int));
  if (!h->T || !h->xi || !h->alpha || !h->gamma || !h->delta || !h->delta2 || !h->back || !h->path) {
    HMMTran_free(h);
    return FE_ERR_MEMORY;
  }
  HMMTran_reset(h);
  *out = h;
  return 0;
}

void HMMTran_setTranProb(HMMTran* h, const float* m) {
  const int n = h->n;
  if (m != h->T) memcpy(h->T, m, sizeof(float) * (size_t)n * n);
  /* The offset keeps a zero entry from staying zero, so the transition remains possible: a row [1
     0] becomes about [0.999 0.001]. m may be the model's own table, in which case the copy is
     skipped. */
  for (int i = 0; i < n * n; ++i) h->T[i] += 0.001f;
  for (int i = 0; i < n; ++i) normalizeProb_fv(h->T + (size_t)i * n, n);
}

const float* HMMTran_tranProb(const HMMTran* h) { return h->T; }

void HMMTran_clear(HMMTran* h) {
  memset(h->back, 0, sizeof(int) * (size_t)h->n * h->B);
  memset(h->path, 0, sizeof(int) * (size_t)h->B);
  h->pos = 0;
  h->best = 0;
}

void HMMTran_reset(HMMTran* h) {
  const int n = h->n;
  for (int i = 0; i < n; ++i) h->alpha[i] = 1.0f;
  h->alpha[0] += (float)n;
  normalizeProb_fv(h->alpha, n);
  memcpy(h->delta, h->alpha, sizeof(float) * (size_t)n);
  /* Transitions favour staying, then moving to the next state, with the last leading back to the
     first. For 2 states the rows come out near [0.6 0.4] and [0.4 0.6], and alpha starts as [0.75
     0.25]. */
  for (int i = 0; i < n * n; ++i) h->T[i] = 1.0f;
  for (int i = 0; i < n; ++i) {
    h->T[i * n + i] += (float)n;
    if (i < n - 1) h->T[i * n + i + 1] += (float)n / 2.0f;
  }
  h->T[(n - 1) * n] += (float)n / 2.0f;
  HMMTran_setTranProb(h, h->T);
  HMMTran_clear(h);
}

const float* HMMTran_update(HMMTran* h, const float* o) {
  const int n = h->n;
  float* T = h->T;
  float total = 0.0f;
  for (int j = 0; j < n; ++j) h->gamma[j] = 0.0f;
  /* Forward step: xi holds the joint score of going from i to j under the new scores o, and gamma
     sums it over i into the score of being in j now. */
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const float x = h->alpha[i] * T[i * n + j] * o[j];
      h->xi[i * n + j] = x;
      h->gamma[j] += x;
      total += x;
    }
  const float norm = total > 1e-6f ? total : 1e-6f;
  for (int i = 0; i < n * n; ++i) h->xi[i] /= norm;
  normalizeProb_fv(h->gamma, n);
  for (int i = 0; i < n; ++i) {
    /* Adapts T towards the transitions just seen, faster for likely states: with lambda 0.99 and
       gamma 0.5 the old row keeps weight 0.995, with gamma 0 it keeps weight 1. */
    const float w = h->lambda + (1.0f - h->lambda) * (1.0f - h->gamma[i]);
    const float g = h->gamma[i] > 1e-6f ? h->gamma[i] : 1e-6f;
    for (int j = 0; j < n; ++j) T[i * n + j] = w * T[i * n + j] + (1.0f - w) * h->xi[i * n + j] / g;
  }
  HMMTran_setTranProb(h, T);
  memcpy(h->alpha, h->gamma, sizeof(float) * (size_t)n);
  /* Best-path step, using the adapted T. delta2 is separate because each state still needs the old
     delta; back records the winning predecessor, the lower index on a tie. */
  int best = 0;
  for (int i = 0; i < n; ++i) {
    float top = -3.4028235e38f;
    int arg = 0;
    for (int j = 0; j < n; ++j) {
      const float v = h->delta[j] * T[j * n + i];
      if (v > top) {
        top = v;
        arg = j;
      }
    }
    h->delta2[i] = o[i] * top;
    h->back[i * h->B + h->pos] = arg;
    if (h->delta2[i] > h->delta2[best]) best = i;
  }
  h->best = best;
  memcpy(h->delta, h->delta2, sizeof(float) * (size_t)n);
  /* Rescaling stops the products from shrinking towards zero over many blocks without changing
     which state leads, except that a sum below 1e-6 makes the states equal again. */
  normalizeProb_fv(h->delta, n);
  h->pos = (h->pos + 1) % h->B;
  return h->gamma;
}

const int* HMMTran_bestPath(HMMTran* h) {
  const int B = h->B;
  h->path[B - 1] = h->best;
  /* pos is the oldest slot and pos + B - 1 the newest. With B 4 and pos 1 the slots are read in
     the order 0, 3, 2; slot 1 would lead to a state before the path begins. Slots not written
     since a clear read as state 0. */
  for (int i = B - 2; i >= 0; --i) h->path[i] = h->back[h->path[i + 1] * B + (h->pos + i + 1) % B];
  return h->path;
}

int HMMTran_backSize(const HMMTran* h) { return h->B; }

/* ---- HMMEPD ---- */

struct HMMEPD {
  int numchs, a, b;
  float* active;
  HMMTran** hmm;
};

void HMMEPD_free(HMMEPD* e) {
  if (!e) return;
  if (e->hmm)
    for (int c = 0; c < e->numchs; ++c) HMMTran_free(e->hmm[c]);
  free(e->hmm);
  free(e->active);
  free(e);
}

int HMMEPD_init(int numchs, int a, int b, HMMEPD** out, float lambda) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (numchs <= 0 || numchs > DTD_MAX_CHANNELS || a > 100000 || b > 100000) return FE_ERR_ARGUMENT;
  HMMEPD* e = (HMMEPD*)calloc(1, sizeof *e);
  if (!e) return FE_ERR_MEMORY;
  e->numchs = numchs;
  e->a = a <= 0 ? 3 : a;
  e->b = b <= 0 ? 25 : b;
  e->active = (float*)calloc((size_t)numchs, sizeof(float));
  e->hmm = (HMMTran**)calloc((size_t)numchs, sizeof(HMMTran*));
  if (!e->active || !e->hmm) {
    HMMEPD_free(e);
    return FE_ERR_MEMORY;
  }
  for (int c = 0; c < numchs; ++c) {
    /* The path must be at least as long as the longer of the two runs, or path_ends_in would index
       before its start. */
    const int rc = HMMTran_init(2, e->a > e->b ? e->a : e->b, &e->hmm[c], lambda);
    if (rc != 0) {
      HMMEPD_free(e);
      return rc;
    }
  }
  *out = e;
  return 0;
}

/* Whether the last n entries of a B-long path all equal state. */
static int path_ends_in(const int* path, int B, int n, int state) {
  for (int i = B - n; i < B; ++i)
    if (path[i] != state) return 0;
  return 1;
}

void HMMEPD_update(HMMEPD* e, const Matrix* lik) {
  for (int c = 0; c < e->numchs; ++c) {
    HMMTran_update(e->hmm[c], lik->rows[c]);
    const int* path = HMMTran_bestPath(e->hmm[c]);
    const int B = HMMTran_backSize(e->hmm[c]);
    /* A switch needs an unbroken run at the path's end; otherwise the former decision stands. With
       the defaults, 3 blocks in state 1 switch on and 25 in state 0 switch off. */
    if (e->active[c] == 0.0f && path_ends_in(path, B, e->a, 1))
      e->active[c] = 1.0f;
    else if (e->active[c] != 0.0f && path_ends_in(path, B, e->b, 0))
      e->active[c] = 0.0f;
  }
}

const float* HMMEPD_isActive(const HMMEPD* e) { return e->active; }

/* ---- NNDTD ---- */

struct NNDTD {
  int nummics, numrefs, numbins;
  FeatFBank* fbank;
  Matrix* features; /* nummics (+1 reference row) x 40 */
  Model* model;
  float* params;
  Matrix* input;  /* nummics x dimins */
  Matrix* output; /* nummics x 2 */
  HMMEPD* epd;
};

void NNDTD_free(NNDTD* d) {
  if (!d) return;
  FeatFBank_free(d->fbank);
  Matrix_free(d->features);
  Model_free(d->model);
  free(d->params);
  Matrix_free(d->input);
  Matrix_free(d->output);
  HMMEPD_free(d->epd);
  free(d);
}

/* Seconds to blocks with the block duration of the bin count. */
static int to_blocks(float seconds, int numbins) {
  const float block = numbins == 160 ? 0.01f : numbins == 256 ? 0.016f : 0.02f;
  const float q = seconds / block;
  /* NaN and huge values become 0, which HMMEPD_init replaces with its default. The cast truncates:
     0.5 s at 256 bins is 31.25, so 31 blocks. */
  if (!(q > -100000.0f && q < 100000.0f)) return 0;
  return (int)q;
}

int NNDTD_init(const NNDTDParams* p, NNDTD** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  /* nummics stays below the channel limit because the reference takes one more filter-bank row. */
  if (!p || p->nummics <= 0 || p->nummics >= DTD_MAX_CHANNELS || p->numrefs < 0 ||
      p->numbins <= 0 || p->numouts != p->nummics)
    return FE_ERR_ARGUMENT;
  NNDTD* d = (NNDTD*)calloc(1, sizeof *d);
  if (!d) return FE_ERR_MEMORY;
  d->nummics = p->nummics;
  d->numrefs = p->numrefs;
  d->numbins = p->numbins;
  const int rows = p->nummics + (p->numrefs > 0 ? 1 : 0);
  int count = 0;
  int rc = FeatFBank_init(16000, rows, p->numbins, FBANK_SIZE, 0, &d->fbank, 0.0f, 0.0f);
  if (rc == 0 && Matrix_init(rows, FBANK_SIZE, 0, &d->features) != 0) rc = FE_ERR_MEMORY;
  if (rc == 0) rc = Model_loadParams(p->model_file, &count, &d->params);
  if (rc == 0) rc = Model_init(p->nummics, p->nummics, d->params, count, &d->model);
  if (rc == 0) {
    const int dimins = Model_dimIns(d->model);
    /* Without a reference the network input must be exactly one feature row wide; with one it
       needs room for two that do not overlap. */
    if (count != Model_numParams(d->model) || Model_dimOuts(d->model) != NUM_STATES ||
        (p->numrefs > 0 ? dimins < 2 * FBANK_SIZE : dimins != FBANK_SIZE))
      rc = FE_ERR_ARGUMENT;
  }
  if (rc == 0 && (Matrix_init(p->nummics, Model_dimIns(d->model), 0, &d->input) != 0 ||
                  Matrix_init(p->nummics, NUM_STATES, 0, &d->output) != 0))
    rc = FE_ERR_MEMORY;
  if (rc == 0) {
    const float lambda = p->lambda == 0.0f ? 0.99f : p->lambda;
    rc = HMMEPD_init(p->numouts, to_blocks(p->minactive, p->numbins),
                     to_blocks(p->mininactive, p->numbins), &d->epd, lambda);
  }
  if (rc != 0) {
    NNDTD_free(d);
    return rc;
  }
  *out = d;
  return 0;
}

void NNDTD_update(NNDTD* d, const NNDTDBlock* blk) {
  const int M = d->nummics;
  const int with_ref = d->numrefs > 0;
  for (int i = 0; i < M; ++i) {
    if (blk->mic_features)
      memcpy(d->features->rows[i], blk->mic_features->rows[i], sizeof(float) * FBANK_SIZE);
    else
      FeatFBank_processRow(d->fbank, i, blk->mic->rows[i], d->features->rows[i]);
  }
  if (with_ref) {
    /* Ready-made microphone features switch the reference to ready-made features too. If
       ref_features is null, the reference row of the former block is used again. */
    if (blk->mic_features) {
      if (blk->ref_features)
        memcpy(d->features->rows[M], blk->ref_features->rows[0], sizeof(float) * FBANK_SIZE);
    } else {
      FeatFBank_processRow(d->fbank, M, blk->ref->rows[0], d->features->rows[M]);
    }
  }
  const int dimins = d->input->numcols;
  for (int i = 0; i < M; ++i) {
    /* Microphone features fill the first columns and the shared reference the last; with a wider
       input the columns between are not written here. */
    memcpy(d->input->rows[i], d->features->rows[i], sizeof(float) * FBANK_SIZE);
    if (with_ref)
      memcpy(d->input->rows[i] + dimins - FBANK_SIZE, d->features->rows[M], sizeof(float) * FBANK_SIZE);
  }
  Model_process(d->model, d->input, d->output);
  HMMEPD_update(d->epd, d->output);
}

/* Points into the detector's state: the values can change with the next update, and the array is
   released by NNDTD_free. */
const float* NNDTD_isActive(const NNDTD* d) { return HMMEPD_isActive(d->epd); }
const Matrix* NNDTD_probabilities(const NNDTD* d) { return d->output; }
