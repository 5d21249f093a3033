/* Regression deltas over a ring of static frames, frames before the first replicated from it. */
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/QspNNmaskFbank.h"

struct QspNNmaskFbankDelta {
  int order;
  int half;   /* K = (window - 1) / 2 */
  int dim;
  int span;   /* 2 order K + 1 static frames */
  int seen;   /* frames pushed, saturating at span */
  int pos;    /* next ring slot */
  float denom;
  float* ring; /* span x dim */
  float* work; /* 2 x span x dim: one level and the next */
  float* out;  /* (order + 1) x dim */
};

QspNNmaskFbankDelta* Qsp_NNmaskFbankDeltaInit(int order, int window, int dim) {
  if (order < 1 || order > 4 || window < 3 || window > 31 || dim <= 0 || dim > 65536)
    return NULL;
  QspNNmaskFbankDelta* d = (QspNNmaskFbankDelta*)calloc(1, sizeof(*d));
  if (d == NULL) return NULL;
  d->order = order;
  d->half = (window - 1) / 2;
  d->dim = dim;
  d->span = 2 * order * d->half + 1;
  int s = 0;
  for (int i = 1; i <= d->half; ++i) s += i * i;
  d->denom = 2.0f * (float)s;
  d->ring = (float*)calloc((size_t)d->span * dim, sizeof(float));
  d->work = (float*)calloc((size_t)2 * d->span * dim, sizeof(float));
  d->out = (float*)calloc((size_t)(order + 1) * dim, sizeof(float));
  if (d->ring == NULL || d->work == NULL || d->out == NULL) {
    Qsp_NNmaskFbankDeltaDeInit(d);
    return NULL;
  }
  return d;
}

void Qsp_NNmaskFbankDeltaDeInit(QspNNmaskFbankDelta* d) {
  if (d == NULL) return;
  free(d->ring);
  free(d->work);
  free(d->out);
  free(d);
}

int Qsp_NNmaskFbankDeltaGetOrder(const QspNNmaskFbankDelta* d) { return d ? d->order : 0; }

int Qsp_NNmaskFbankDeltaGetDelayFrmNum(const QspNNmaskFbankDelta* d) {
  return d ? d->order * d->half : 0;
}

const float* Qsp_NNmaskFbankDeltaGetCurBuf(const QspNNmaskFbankDelta* d) {
  return d ? d->out : NULL;
}

int Qsp_NNmaskFbankDeltaRun(QspNNmaskFbankDelta* d, const float* in) {
  const int D = d->dim, span = d->span, K = d->half;
  memcpy(d->ring + (size_t)d->pos * D, in, (size_t)D * sizeof(float));
  d->pos = (d->pos + 1) % span;
  if (d->seen < span) ++d->seen;
  const int delay = d->order * K;
  if (d->seen < delay + 1) return 0;
  /* Level 0 over the span, oldest first; frames before the first one repeat it. */
  float* cur = d->work;
  float* next = d->work + (size_t)span * D;
  const int first = ((d->pos - d->seen) % span + span) % span; /* slot of the oldest frame */
  const int missing = span - d->seen;
  for (int i = 0; i < span; ++i) {
    const int j = i < missing ? 0 : i - missing;
    memcpy(cur + (size_t)i * D, d->ring + (size_t)((first + j) % span) * D,
           (size_t)D * sizeof(float));
  }
  const int centre = span - 1 - delay;
  memcpy(d->out, cur + (size_t)centre * D, (size_t)D * sizeof(float));
  for (int level = 1; level <= d->order; ++level) {
    /* Level `level` is needed at centre +- (order - level) K. */
    const int reach = (d->order - level) * K;
    for (int t = centre - reach; t <= centre + reach; ++t) {
      float* o = next + (size_t)t * D;
      for (int k = 0; k < D; ++k) {
        float acc = 0.0f;
        for (int i = 1; i <= K; ++i)
          acc += (float)i * (cur[(size_t)(t + i) * D + k] - cur[(size_t)(t - i) * D + k]);
        o[k] = acc / d->denom;
      }
    }
    memcpy(d->out + (size_t)level * D, next + (size_t)centre * D, (size_t)D * sizeof(float));
    float* tmp = cur;
    cur = next;
    next = tmp;
  }
  return 1;
}
