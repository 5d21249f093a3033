/* Instances of a QspOpt network in caller memory: sizing, placement and inference. */
#include <string.h>

#include "frontend_dsp/QspOptKernels.h"
#include "frontend_dsp/QspOptNetInternal.h"

/* Pieces or totals beyond this are refused (size 0, no instance). */
static const uint64_t kMaxBytes = (uint64_t)1 << 40;

/* Running state of one layout pass. The same sequence of piece calls runs with a null cursor to
   add up total and with the caller's memory to hand out addresses, so a change to the sequence
   reaches sizing and placement alike. failed is sticky: once it is set, later pieces return null
   and the size functions report 0. */
typedef struct Plan {
  uint8_t* cursor; /* null while sizing */
  uint64_t total;
  int failed;
} Plan;

/* Adds one block to the plan. A block costs its length plus its alignment wherever the memory
   happens to start, so the total found while sizing also covers placement: 10 bytes at alignment
   16 count as 26. Zero bytes give null and cost nothing, as for an FSMN layer whose window is a
   single frame. */
static void* piece(Plan* p, uint64_t bytes, int align) {
  if (p->failed || bytes == 0) return NULL;
  if (bytes > kMaxBytes) {
    p->failed = 1;
    return NULL;
  }
  size_t size = 0;
  void* r = QspOpt_MallocAligned(p->cursor ? &p->cursor : NULL, &size, (long)bytes, align);
  p->total += size;
  if (p->total > kMaxBytes) p->failed = 1;
  return r;
}

/* Window length in frames: the left span, counted as at least 1 so that there is room for the
   current frame even without left taps, plus the right span. Left order 3 with stride 2 and right
   order 2 with stride 1 give 6 + 2 = 8, hence 7 history slots per stream. */
static int fsmn_window(const QspOptLayer* l) {
  const int left = l->left_order * l->left_stride;
  return (left > 1 ? left : 1) + l->right_order * l->right_stride;
}

/* Object memory: the instance record, the per-layer table, then per layer its FSMN history or
 * skip ring. Sizing and placement both run this. */
static QspOptNnInst* plan_obj(const QspOptModel* m, int frames, int streams, Plan* p) {
  QspOptNnInst* inst = (QspOptNnInst*)piece(p, sizeof(QspOptNnInst), 8);
  QspOptLayerState* ls =
      (QspOptLayerState*)piece(p, (uint64_t)m->layer_count * sizeof(QspOptLayerState), 8);
  const uint64_t S = (uint64_t)streams;
  for (int i = 0; i < m->layer_count; ++i) {
    const QspOptLayer* l = &m->layers[i];
    const uint64_t D = (uint64_t)l->din;
    if (l->kind == QSP_KIND_FSMN) {
      QspOptFsmnState* st = (QspOptFsmnState*)piece(p, sizeof(QspOptFsmnState), 8);
      int* held = (int*)piece(p, S * sizeof(int), 8);
      int* pos = (int*)piece(p, S * sizeof(int), 8);
      const uint64_t slots = (uint64_t)fsmn_window(l) - 1u;
      int16_t* hm = (int16_t*)piece(p, S * slots * D * 2u, 16);
      int8_t* hq = (int8_t*)piece(p, S * slots * D, 16);
      /* Both pointers are null while sizing, so records are filled in only when real memory is
         being placed. */
      if (st != NULL && ls != NULL) {
        st->m = hm;
        st->q = hq;
        st->held = held;
        st->pos = pos;
        st->slots = (int)slots;
        ls[i].fsmn = st;
      }
    } else if (l->kind == QSP_KIND_SAVE) {
      QspOptSkipRing* ring = (QspOptSkipRing*)piece(p, sizeof(QspOptSkipRing), 8);
      /* The add layer reads up to `frames` frames that end skip_delay frames before the newest
         one. A shorter ring would overwrite frames that are still to be added. */
      const uint64_t cap = (uint64_t)frames + (uint64_t)l->skip_delay;
      int16_t* rm = (int16_t*)piece(p, S * cap * D * 2u, 16);
      int8_t* rq = (int8_t*)piece(p, S * cap * D, 16);
      if (ring != NULL && ls != NULL) {
        ring->m = rm;
        ring->q = rq;
        ring->cap = (int)cap;
        ls[i].ring = ring;
      }
    } else if (l->kind == QSP_KIND_ADD && ls != NULL) {
      ls[i].ring = ls[l->pair].ring; /* the save layer comes first */
    }
  }
  if (inst != NULL) {
    inst->model = m;
    inst->max_frames = frames;
    inst->streams = streams;
    inst->layers = ls;
  }
  return inst;
}

/* The cap of 2^24 on frames times streams keeps the vector count nf * S, which inference computes
   in int, far from overflow. */
static int valid_args(const QspOptModel* m, int frames, int streams) {
  return m != NULL && m->has_net && frames > 0 && streams > 0 &&
         (uint64_t)frames * (uint64_t)streams <= (uint64_t)1 << 24;
}

size_t QspOpt_NnGetObjMemSize(const QspOptModel* m, int frames, int streams) {
  if (!valid_args(m, frames, streams)) return 0;
  Plan p = {NULL, 0, 0};
  plan_obj(m, frames, streams, &p);
  return p.failed ? 0 : (size_t)p.total;
}

void* QspOpt_NnSetObjMemAndInit(QspOptNnInst** inst, const QspOptModel* m, void* memory,
                                int frames, int streams) {
  /* The sizing pass doubles as validation: a null model, a model without a network or an oversized
     plan stops here, before *inst or the memory is touched. */
  if (inst == NULL || memory == NULL || QspOpt_NnGetObjMemSize(m, frames, streams) == 0)
    return NULL;
  /* Placement zeroes each piece, so ring positions, FSMN counters and has_scratch start at 0
     without being set one by one. */
  Plan p = {(uint8_t*)memory, 0, 0};
  *inst = plan_obj(m, frames, streams, &p);
  return p.cursor;
}

/* Scratch: two ping-pong i16dq areas, float areas for float and half layers, the int8 layers'
 * requantised input, the normalisation's int32 values, FSMN exponents and output exponents. */
static void plan_tmp(const QspOptModel* m, int frames, int streams, Plan* p, QspOptScratch* s) {
  const uint64_t V = (uint64_t)frames * (uint64_t)streams;
  const uint64_t W = (uint64_t)m->max_width;
  QspOptScratch t;
  memset(&t, 0, sizeof(t));
  for (int k = 0; k < 2; ++k) {
    t.m[k] = (int16_t*)piece(p, V * W * 2u, 16);
    t.q[k] = (int8_t*)piece(p, V * W, 16);
  }
  t.f_in = (float*)piece(p, V * W * 4u, 16);
  t.f_out = (float*)piece(p, V * W * 4u, 16);
  t.i16q = (int16_t*)piece(p, V * W * 2u, 16);
  t.frame_q = (int8_t*)piece(p, V, 16);
  t.i32 = (int32_t*)piece(p, V * (uint64_t)m->in_dim * 4u, 16);
  t.min_q = (int8_t*)piece(p, W, 16);
  t.out_q = (int8_t*)piece(p, V, 16);
  if (s != NULL) *s = t;
}

size_t QspOpt_NnGetTmpMemSize(const QspOptModel* m, int frames, int streams) {
  if (!valid_args(m, frames, streams)) return 0;
  Plan p = {NULL, 0, 0};
  plan_tmp(m, frames, streams, &p, NULL);
  return p.failed ? 0 : (size_t)p.total;
}

int QspOpt_NnSetTmpMem(QspOptNnInst* inst, const QspOptModel* m, void* memory) {
  /* The model must be the instance's own: widths are taken from m, but frame and stream counts
     from inst, and the layers later write by both. */
  if (inst == NULL || m == NULL || memory == NULL || inst->model != m) return -1;
  Plan p = {(uint8_t*)memory, 0, 0};
  plan_tmp(m, inst->max_frames, inst->streams, &p, &inst->scratch);
  inst->has_scratch = !p.failed;
  return p.failed ? -1 : 0;
}

/* Saves `frames` frames of every stream into the ring. */
static void skip_save(QspOptSkipRing* r, const int16_t* im, const int8_t* iq, int frames,
                      int streams, int D) {
  for (int f = 0; f < frames; ++f) {
    const int slot = (r->pos + f) % r->cap;
    for (int s = 0; s < streams; ++s) {
      const size_t src = ((size_t)f * streams + s) * D;
      /* The input is frame-major (frame, stream, element) while the ring is stream-major (stream,
         slot, element), so each vector is copied on its own. */
      const size_t dst = ((size_t)s * r->cap + slot) * D;
      memcpy(r->m + dst, im + src, (size_t)D * 2u);
      memcpy(r->q + dst, iq + src, (size_t)D);
    }
  }
  /* With cap 13 and pos 11, saving 4 frames fills slots 11, 12, 0 and 1 and leaves pos at 2. */
  r->pos = (r->pos + frames) % r->cap;
}

/* Adds to the current frames the saved frames they line up with: those ending `delay` frames
 * before the newest saved one. */
static void skip_add(const QspOptSkipRing* r, int delay, const int16_t* im, const int8_t* iq,
                     int frames, int streams, int D, int16_t* om, int8_t* oq) {
  /* The second modulo is needed because % keeps the sign of a negative left side. With cap 13, pos
     2, delay 3 and 4 frames, 2 - 3 - 4 = -5 becomes slot 8, so slots 8 to 11 are added and the
     newest three, 12, 0 and 1, wait for a later call. */
  const int first = ((r->pos - delay - frames) % r->cap + r->cap) % r->cap;
  for (int f = 0; f < frames; ++f) {
    const int slot = (first + f) % r->cap;
    for (int s = 0; s < streams; ++s) {
      const size_t at = ((size_t)f * streams + s) * D;
      const size_t saved = ((size_t)s * r->cap + slot) * D;
      QspOpt_VecAdd_i16dq(om + at, oq + at, im + at, iq + at, r->m + saved, r->q + saved, D);
    }
  }
}

int QspOpt_NnInference(QspOptNnInst* inst, const void* input, int input_q, int input_type,
                       int frames, QspOptNnOut* out) {
  if (inst == NULL || input == NULL || out == NULL) return -1;
  /* Cleared before the remaining checks, so an error return or a filling look-ahead leaves no
     stale result in out. */
  out->data = NULL;
  out->q = NULL;
  out->frames = 0;
  if (!inst->has_scratch) return -1;
  if (frames <= 0 || frames > inst->max_frames) return -2;
  if (input_type != QSPOPT_IN_INT32 && input_type != QSPOPT_IN_FLOAT) return -3;
  const QspOptModel* m = inst->model;
  const QspOptScratch* s = &inst->scratch;
  const int S = inst->streams;
  int cur = 0, nf = frames;
  QspOpt_NnInNormTrans(m, s, input, input_q, input_type, nf * S, s->m[0], s->q[0]);
  for (int i = 0; i < m->layer_count; ++i) {
    const QspOptLayer* l = &m->layers[i];
    const QspOptLayerState* st = &inst->layers[i];
    int16_t* im = s->m[cur];
    int8_t* iq = s->q[cur];
    int16_t* om = s->m[cur ^ 1];
    int8_t* oq = s->q[cur ^ 1];
    switch (l->kind) {
      case QSP_KIND_SAVE:
        skip_save(st->ring, im, iq, nf, S, l->din);
        continue; /* input and output stay where they are */
      case QSP_KIND_ADD:
        skip_add(st->ring, l->skip_delay, im, iq, nf, S, l->din, om, oq);
        break;
      case QSP_KIND_FSMN:
        /* Takes frames and streams apart, since history is kept per stream. nf may shrink here,
           and the layers after it run on the reduced count. */
        nf = QspOpt_NnFsmn(l, st->fsmn, s, im, iq, nf, S, om, oq);
        if (nf == 0) return 0; /* the look-ahead is still filling */
        break;
      case QSP_KIND_PRIOR:
        QspOpt_NnPrior(l, im, iq, nf * S, om, oq);
        break;
      default:
        QspOpt_NnFullConnect(l, s, im, iq, nf * S, om, oq);
        break;
    }
    /* The area just written becomes the next layer's input. A save layer skips this because it
       writes nothing to the other area. */
    cur ^= 1;
  }
  const int D = m->dims[m->layer_count];
  /* Runs in place on the mantissas. That works because the exponents are read from a separate
     array and the shared ones go to out_q. The result stays in scratch, so instances sharing one
     scratch area also overwrite each other's output. */
  QspOpt_MatNorm_i16dqi16q(s->m[cur], s->out_q, s->m[cur], s->q[cur], nf * S, D);
  out->data = s->m[cur];
  out->q = s->out_q;
  out->frames = nf;
  return 0;
}

int QspOpt_NnReset(QspOptNnInst* inst) {
  if (inst == NULL) return -1;
  const QspOptModel* m = inst->model;
  /* Skip rings are left as they are: skip_add finds its frames relative to pos, which moves on
     from wherever it stands. */
  for (int i = 0; i < m->layer_count; ++i)
    if (inst->layers[i].fsmn != NULL) QspOpt_NnFsmnReset(inst->layers[i].fsmn, inst->streams);
  return 0;
}

/* The fixed look-ahead of the model, not a live count: it stays the same however many frames have
   been fed. */
int QspOpt_NnGetCurRemainFrmNum(const QspOptNnInst* inst) {
  return inst == NULL ? 0 : inst->model->look_ahead;
}
