/* Layer runs of the QspOpt runtime: input normalisation, full connection, FSMN memory block
 * and prior subtraction, all from i16dq vectors to i16dq vectors. */
#include <string.h>

#include "frontend_dsp/QspOptKernels.h"
#include "frontend_dsp/QspOptKernelsInternal.h"
#include "frontend_dsp/QspOptNetInternal.h"

void QspOpt_NnInNormTrans(const QspOptModel* m, const QspOptScratch* s, const void* input,
                          int input_q, int input_type, int vectors, int16_t* om, int8_t* oq) {
  const int D = m->in_dim;
  const size_t n = (size_t)vectors * D;
  if (m->mean == NULL) {
    if (input_type == QSPOPT_IN_FLOAT)
      QspOpt_VecNorm_f32i16dq(om, oq, (const float*)input, (int)n);
    else
      QspOpt_VecNorm_i32qi16dq(om, oq, (const int32_t*)input, (int)n, input_q);
    return;
  }
  /* Per vector, so that the result does not depend on how frames are grouped into calls. */
  for (int v = 0; v < vectors; ++v) {
    int32_t* x = s->i32 + (size_t)v * D;
    int q = input_q;
    if (input_type == QSPOPT_IN_FLOAT)
      q = QspOpt_VecNorm_f32i32q(x, (const float*)input + (size_t)v * D, D);
    else
      memcpy(x, (const int32_t*)input + (size_t)v * D, (size_t)D * 4u);
    q = QspOpt_VecAddQ_i32(x, x, q, m->mean, m->mean_q, D);
    QspOpt_VecMulQ_i32(x, x, m->scale, m->scale_shift, D);
    QspOpt_VecNorm_i32qi16dq(om + (size_t)v * D, oq + (size_t)v * D, x, D, q);
  }
}

int QspOpt_NnFullConnect(const QspOptLayer* l, const QspOptScratch* s, const int16_t* im,
                         const int8_t* iq, int vectors, int16_t* om, int8_t* oq) {
  const int din = l->din, dout = l->dout, n = vectors;
  if (l->wtype == QSP_W_INT8) {
    const int8_t* w = (const int8_t*)l->weights;
    QspOpt_MatNorm_i16dqi16q(s->i16q, s->frame_q, im, iq, n, din);
    if (!l->has_bias)
      QspOpt_MatMulMat_m8i16qi16dq(om, oq, s->i16q, s->frame_q, w, l->shifts, n, din, dout);
    else if (l->act == QSP_ACT_RELU)
      QspOpt_MatMulMatBiasReLU_m8i16qi16dq(om, oq, s->i16q, s->frame_q, w, l->shifts,
                                           l->bias_i32, n, din, dout);
    else if (l->act == QSP_ACT_SIGMOID)
      QspOpt_MatMulMatBiasSigmoid_m8i16qi16dq(om, oq, s->i16q, s->frame_q, w, l->shifts,
                                              l->bias_i32, n, din, dout);
    else
      QspOpt_MatMulMatBias_m8i16qi16dq(om, oq, s->i16q, s->frame_q, w, l->shifts, l->bias_i32,
                                       n, din, dout);
    return n;
  }
  if (l->wtype == QSP_W_F32) {
    const float* w = (const float*)l->weights;
    QspOpt_VecNorm_i16dqf32(s->f_in, im, iq, n * din);
    if (!l->has_bias)
      QspOpt_MatMulMat_f32(s->f_out, s->f_in, w, n, din, dout);
    else if (l->act == QSP_ACT_RELU)
      QspOpt_MatMulMatBiasReLU_f32(s->f_out, s->f_in, w, l->bias, n, din, dout);
    else if (l->act == QSP_ACT_SIGMOID)
      QspOpt_MatMulMatBiasSigmoid_f32(s->f_out, s->f_in, w, l->bias, n, din, dout);
    else
      QspOpt_MatMulMatBias_f32(s->f_out, s->f_in, w, l->bias, n, din, dout);
  } else {
    const uint16_t* w = (const uint16_t*)l->weights;
    uint16_t* h = (uint16_t*)s->f_in;
    QspOpt_VecNorm_i16dqf16(h, im, iq, n * din);
    if (!l->has_bias)
      QspOpt_MatMulMat_f16f32(s->f_out, h, w, n, din, dout);
    else if (l->act == QSP_ACT_RELU)
      QspOpt_MatMulMatBiasReLU_f16f32(s->f_out, h, w, l->bias, n, din, dout);
    else if (l->act == QSP_ACT_SIGMOID)
      QspOpt_MatMulMatBiasSigmoid_f16f32(s->f_out, h, w, l->bias, n, din, dout);
    else
      QspOpt_MatMulMatBias_f16f32(s->f_out, h, w, l->bias, n, din, dout);
  }
  QspOpt_VecNorm_f32i16dq(om, oq, s->f_out, n * dout);
  return n;
}

void QspOpt_NnFsmnReset(QspOptFsmnState* st, int streams) {
  for (int s = 0; s < streams; ++s) {
    st->held[s] = 0;
    st->pos[s] = 0;
  }
}

/* 64-bit value << s for s in -47..47 (right shifts are arithmetic). */
static inline int64_t shift64(int64_t v, int s) {
  return s >= 0 ? (int64_t)((uint64_t)v << s) : (v >> -s);
}

/* Ring slot of window frame j (0 = oldest held); j == held is the new frame. */
static inline size_t fsmn_slot(int oldest, int j, int slots) {
  int k = oldest + j;
  if (k >= slots) k -= slots;
  return (size_t)k;
}

/* One output frame of one stream. The window holds `held` past frames (ring, oldest first)
 * and the new frame; the centre lies right_order x right_stride frames before the newest.
 * Elements go in blocks with the taps outside, so each tap's frame is found once a block.
 * Integer arithmetic throughout, so the vector clone gives the same bits. */
QSP_AVX2_CLONES static void fsmn_frame(const QspOptLayer* l, const QspOptFsmnState* st, int stream,
                       const QspOptScratch* s, const int16_t* xm, const int8_t* xq, int held,
                       int16_t* om, int8_t* oq) {
  enum { kBlock = 64 };
  const int D = l->din;
  const int slots = st->slots;
  const int T = held + 1;
  const int la = l->right_order * l->right_stride;
  const int centre = T - 1 - la;
  /* A one-frame window keeps no history and its ring is null: no offset may be applied. */
  const int16_t* rm = slots > 0 ? st->m + (size_t)stream * slots * D : NULL;
  const int8_t* rq = slots > 0 ? st->q + (size_t)stream * slots * D : NULL;
  const int oldest = slots > 0 ? ((st->pos[stream] - held) % slots + slots) % slots : 0;
#define FRAME_M(j) ((j) == held ? xm : rm + fsmn_slot(oldest, (j), slots) * D)
#define FRAME_Q(j) ((j) == held ? xq : rq + fsmn_slot(oldest, (j), slots) * D)
  /* Per element the smallest exponent of the whole window is the common one. */
  int8_t* e = s->min_q;
  memcpy(e, xq, (size_t)D);
  for (int j = 0; j < held; ++j) {
    const int8_t* q = FRAME_Q(j);
    for (int d = 0; d < D; ++d) e[d] = q[d] < e[d] ? q[d] : e[d];
  }
  /* A tap's term fits 32 bits (|coefficient x value| <= 2^30, rounding < 2^30) unless the
   * coefficient shift is 31. */
  const int cs = l->coef_shift;
  const int64_t rnd = cs > 0 ? (int64_t)1 << (cs - 1) : 0;
  const int32_t rnd32 = (int32_t)(cs <= 30 ? rnd : 0);
  const int L = l->left_order, R = l->right_order;
  const int16_t* cm = FRAME_M(centre);
  const int8_t* cq = FRAME_Q(centre);
  int64_t acc[kBlock];
  for (int d0 = 0; d0 < D; d0 += kBlock) {
    const int n = D - d0 < kBlock ? D - d0 : kBlock;
    const int8_t* eb = e + d0;
    for (int k = 0; k < n; ++k)
      acc[k] = shift64(qsp_asr32(cm[d0 + k], cq[d0 + k] - eb[k]), l->out_shift - cs);
    for (int w = 0; w < L + R; ++w) {
      /* Left taps (before the centre) first, then the right ones. */
      const int j = w < L ? centre - (l->left_stride * (L - w) - 1)
                          : centre + (w - L + 1) * l->right_stride;
      if (j < 0) continue; /* before the stream's first frame */
      const int16_t* fm = FRAME_M(j) + d0;
      const int8_t* fq = FRAME_Q(j) + d0;
      const int16_t* c = l->coeffs + (size_t)w * D + d0;
      if (cs <= 30) {
        for (int k = 0; k < n; ++k) {
          const int sh = fq[k] - eb[k];
          const int32_t v = (int32_t)fm[k] >> (sh < 31 ? sh : 31);
          acc[k] += ((int32_t)c[k] * v + rnd32) >> cs;
        }
      } else {
        for (int k = 0; k < n; ++k) {
          const int64_t v = qsp_asr32(fm[k], fq[k] - eb[k]);
          acc[k] += (c[k] * v + rnd) >> cs;
        }
      }
    }
    for (int k = 0; k < n; ++k) {
      const int32_t a = qsp_sat32(acc[k]);
      QspOpt_VecNorm_i32qi16dq(&om[d0 + k], &oq[d0 + k], &a, 1, l->out_shift + eb[k] - cs);
    }
  }
#undef FRAME_M
#undef FRAME_Q
}

int QspOpt_NnFsmn(const QspOptLayer* l, QspOptFsmnState* st, const QspOptScratch* s,
                  const int16_t* im, const int8_t* iq, int frames, int streams, int16_t* om,
                  int8_t* oq) {
  const int D = l->din;
  const int la = l->right_order * l->right_stride;
  int produced = 0;
  for (int f = 0; f < frames; ++f) {
    /* Streams move in lock step, so they all emit or all wait. */
    const int emit = st->held[0] >= la;
    for (int sidx = 0; sidx < streams; ++sidx) {
      const size_t at = ((size_t)f * streams + sidx) * D;
      const int held = st->held[sidx];
      if (emit) {
        const size_t o = ((size_t)produced * streams + sidx) * D;
        fsmn_frame(l, st, sidx, s, im + at, iq + at, held, om + o, oq + o);
      }
      if (st->slots > 0) {
        const size_t slot = ((size_t)sidx * st->slots + st->pos[sidx]) * D;
        memcpy(st->m + slot, im + at, (size_t)D * 2u);
        memcpy(st->q + slot, iq + at, (size_t)D);
        st->pos[sidx] = (st->pos[sidx] + 1) % st->slots;
        if (held < st->slots) st->held[sidx] = held + 1;
      }
    }
    produced += emit;
  }
  return produced;
}

int QspOpt_NnPrior(const QspOptLayer* l, const int16_t* im, const int8_t* iq, int vectors,
                   int16_t* om, int8_t* oq) {
  QspOpt_MatDqSubVecQ_i16dq(om, oq, im, iq, l->prior, l->prior_q, vectors, l->din);
  return vectors;
}
