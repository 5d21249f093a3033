/* The model image and instance records shared by the loader, the runtime and the layers. */
#ifndef FRONTEND_DSP_QSPOPTNETINTERNAL_H_
#define FRONTEND_DSP_QSPOPTNETINTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "frontend_dsp/QspOptNet.h"

enum {
  QSP_MAX_KIND = 15,
  QSP_KIND_FSMN = 12,
  QSP_KIND_SAVE = 13,
  QSP_KIND_ADD = 14,
  QSP_KIND_PRIOR = 15,
  QSP_MAX_DIM = 65536,
  QSP_MAX_STRIDE = 1024,
};

/* Weight types of the full-connection kinds. */
enum { QSP_W_INT8 = 0, QSP_W_F32 = 1, QSP_W_F16 = 2 };
enum { QSP_ACT_NONE = 0, QSP_ACT_RELU = 1, QSP_ACT_SIGMOID = 2 };

/* One layer's share of the model arrays, found by the loader's walk over the layer table. */
typedef struct QspOptLayer {
  int kind;
  int din, dout;
  int wtype, act, has_bias; /* full connection */
  const void* weights;      /* int8 / half / float, dout rows of din, 16-byte aligned */
  const int8_t* shifts;     /* int8: one per row */
  const float* bias;        /* float and half kinds */
  const int32_t* bias_i32;  /* int8 kinds */
  int left_stride, left_order, right_stride, right_order; /* FSMN */
  int coef_shift, out_shift;                              /* FSMN */
  const int16_t* coeffs;    /* FSMN: (left + right) taps of dout values */
  const int16_t* prior;     /* prior: din values */
  int prior_q;
  int pair;                 /* save/add: index of the matching layer */
  int skip_delay;           /* save/add: look-ahead frames between the pair */
} QspOptLayer;

struct QspOptModel {
  char name[128];
  int kind;
  int has_net;
  int in_dim;
  int layer_count;
  int32_t* mean; /* in_dim values or null */
  int mean_q;
  int32_t* scale; /* in_dim values or null */
  int scale_shift;
  int32_t* kinds;
  int32_t* dims;
  int32_t* fsmn_desc;
  int8_t* quant;
  float* bias;
  int32_t* bias_i32;
  uint8_t* weights; /* re-laid: every layer's block 16-byte aligned */
  int16_t* coeffs;
  int16_t* prior;
  QspOptLayer* layers;
  int look_ahead;
  int max_width;
};

/* An FSMN layer's history, per stream. */
typedef struct QspOptFsmnState {
  int16_t* m; /* streams x (window - 1) x dim */
  int8_t* q;
  int* held; /* per stream */
  int* pos;  /* per stream: next write slot */
  int slots; /* window - 1 */
} QspOptFsmnState;

/* A skip connection's saved frames, per stream. */
typedef struct QspOptSkipRing {
  int16_t* m; /* streams x cap x dim */
  int8_t* q;
  int cap;
  int pos; /* next write frame (all streams move together) */
} QspOptSkipRing;

typedef struct QspOptLayerState {
  QspOptFsmnState* fsmn;
  QspOptSkipRing* ring; /* save and add layers */
} QspOptLayerState;

/* Scratch placed by QspOpt_NnSetTmpMem. */
typedef struct QspOptScratch {
  int16_t* m[2]; /* ping-pong mantissas: max vectors x max width */
  int8_t* q[2];
  float* f_in;   /* float or half layer input (max vectors x max width floats) */
  float* f_out;
  int16_t* i16q; /* int8 layer input */
  int8_t* frame_q;
  int32_t* i32;  /* input normalisation */
  int16_t* win_m; /* FSMN window */
  int8_t* win_q;
  int8_t* min_q;  /* FSMN per-element common exponent */
  int8_t* out_q;  /* output exponents per vector */
} QspOptScratch;

struct QspOptNnInst {
  const QspOptModel* model;
  int max_frames;
  int streams;
  QspOptLayerState* layers;
  QspOptScratch scratch;
  int has_scratch;
};

/* Layer runs on i16dq vectors; each returns the number of output vectors (FSMN may hold some
 * back). */
int QspOpt_NnFullConnect(const QspOptLayer* l, const QspOptScratch* s, const int16_t* im,
                         const int8_t* iq, int vectors, int16_t* om, int8_t* oq);
int QspOpt_NnFsmn(const QspOptLayer* l, QspOptFsmnState* st, const QspOptScratch* s,
                  const int16_t* im, const int8_t* iq, int frames, int streams, int16_t* om,
                  int8_t* oq);
void QspOpt_NnFsmnReset(QspOptFsmnState* st, int streams);
int QspOpt_NnPrior(const QspOptLayer* l, const int16_t* im, const int8_t* iq, int vectors,
                   int16_t* om, int8_t* oq);
/* Input normalisation into i16dq. */
void QspOpt_NnInNormTrans(const QspOptModel* model, const QspOptScratch* s, const void* input,
                          int input_q, int input_type, int vectors, int16_t* om, int8_t* oq);

#endif /* FRONTEND_DSP_QSPOPTNETINTERNAL_H_ */
