/* QspOpt model loader. The file is outside input: every count is checked against the bytes
 * left before anything is allocated, and a walk over the layer table checks that each layer's
 * share of every array fits and that the dimensions chain up. Any failure gives null with
 * nothing leaked; the loader stays silent (its caller logs). */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "convsdk/utils/input_file.h"
#include "frontend_dsp/QspOptNetInternal.h"

/* Upper limits that keep table sizes and delay sums small enough for plain int fields. kMaxWindow
   bounds the past plus future reach of a single memory layer, kMaxLookAhead the future reach added
   up over the whole net. */
enum { kMaxLayers = 65536, kMaxWindow = 65536, kMaxLookAhead = 65536 };

/* Cursor over the input bytes: p is the next unread byte and left counts what remains. Both must
   move together, since every bounds check relies on left alone. */
typedef struct Reader {
  const uint8_t* p;
  size_t left;
} Reader;

/* Assembles a little-endian int byte by byte, so neither the alignment of p nor the host's byte
   order matters. With fewer than 4 bytes left it returns 0 and leaves the cursor and *v untouched. */
static int rd_int(Reader* r, int32_t* v) {
  if (r->left < 4) return 0;
  *v = (int32_t)((uint32_t)r->p[0] | (uint32_t)r->p[1] << 8 | (uint32_t)r->p[2] << 16 |
                 (uint32_t)r->p[3] << 24);
  r->p += 4;
  r->left -= 4;
  return 1;
}

/* The 64-bit n is compared with left before it is narrowed to size_t, so a huge count is refused
   rather than wrapped. */
static int rd_skip(Reader* r, uint64_t n) {
  if (n > r->left) return 0;
  r->p += n;
  r->left -= (size_t)n;
  return 1;
}

/* A counted array of ints: n, then n ints. Absent (null, 0) when n <= 0. */
static int rd_counted(Reader* r, int32_t** out, int* count) {
  int32_t n;
  *out = NULL;
  *count = 0;
  if (!rd_int(r, &n)) return 0;
  if (n <= 0) return 1;
  /* Checked before malloc, so a forged count cannot ask for more memory than the input could fill.
     It also means the rd_int calls in the loop below cannot fail. */
  if ((uint64_t)n * 4u > r->left) return 0;
  int32_t* a = (int32_t*)malloc((size_t)n * 4u);
  if (a == NULL) return 0;
  for (int32_t i = 0; i < n; ++i) rd_int(r, &a[i]);
  *out = a;
  *count = n;
  return 1;
}

/* A sized array: element size s; when s > 0 a count n and n * s bytes. `want_size` (> 0)
 * requires that element size; 0 accepts 1, 2 or 4. The bytes are copied into a buffer of at
 * least 16 bytes so that empty arrays still give a valid pointer. */
static int rd_sized(Reader* r, int want_size, void** out, uint64_t* bytes, int* elem) {
  int32_t s, n;
  *out = NULL;
  *bytes = 0;
  if (elem) *elem = 0;
  if (!rd_int(r, &s)) return 0;
  /* An element size of zero or less ends the array right here: no count follows in the input, so
     reading one would shift everything after it. */
  if (s <= 0) return 1;
  if (!rd_int(r, &n)) return 0;
  if (want_size > 0 ? s != want_size : (s != 1 && s != 2 && s != 4)) return 0;
  if (elem) *elem = s;
  if (n <= 0) return 1;
  /* Both factors are positive 32-bit ints, so the 64-bit product cannot overflow. */
  const uint64_t b = (uint64_t)n * (uint64_t)s;
  if (b > r->left) return 0;
  void* a = malloc((size_t)b);
  if (a == NULL) return 0;
  memcpy(a, r->p, (size_t)b);
  rd_skip(r, b);
  *out = a;
  *bytes = b;
  return 1;
}

/* Also releases a half-built model: the struct starts zeroed, so arrays not yet reached are null
   and free ignores them. The pointers inside layers refer into the other arrays and are not freed
   on their own. Returns -1 for null, else 0. */
int QspOpt_ReleaseModel(QspOptModel* m) {
  if (m == NULL) return -1;
  free(m->mean);
  free(m->scale);
  free(m->kinds);
  free(m->dims);
  free(m->fsmn_desc);
  free(m->quant);
  free(m->bias);
  free(m->bias_i32);
  free(m->weights);
  free(m->coeffs);
  free(m->prior);
  free(m->layers);
  free(m);
  return 0;
}

/* Skips the front-end block: four ints; a sized array; an int n and n ints; a sized array;
 * six ints. */
static int skip_front_end(Reader* r) {
  int32_t v;
  for (int i = 0; i < 4; ++i)
    if (!rd_int(r, &v)) return 0;
  for (int part = 0; part < 3; ++part) {
    if (part == 1) {
      if (!rd_int(r, &v)) return 0;
      if (v > 0 && !rd_skip(r, (uint64_t)v * 4u)) return 0;
      continue;
    }
    int32_t s, n;
    if (!rd_int(r, &s)) return 0;
    if (s > 0) {
      if (!rd_int(r, &n)) return 0;
      /* Unlike rd_sized, any positive element size is accepted here, because the bytes are only
         stepped over. */
      if (n > 0 && !rd_skip(r, (uint64_t)n * (uint64_t)s)) return 0;
    }
  }
  for (int i = 0; i < 6; ++i)
    if (!rd_int(r, &v)) return 0;
  return 1;
}

/* Kinds 0 to 11 are dense layers in groups of three, and the position within the group selects the
   weight type: kinds 1, 4, 7 and 10 all give 1. Only meaningful for kind <= 11. */
static int wtype_of(int kind) { return kind <= 5 ? kind % 3 : (kind - 6) % 3; }
static int elem_bytes(int wtype) { return wtype == QSP_W_INT8 ? 1 : (wtype == QSP_W_F16 ? 2 : 4); }

/* Walks the layer table: shares, dimension chain, skip pairs; fills m->layers (pointers into
 * the raw arrays, weights as offsets) and re-lays the weights. */
static int walk_layers(QspOptModel* m, int fsmn_count, uint64_t quant_n, uint64_t bias_n,
                       uint64_t weight_bytes, uint64_t coef_n, uint64_t prior_n) {
  const int L = m->layer_count;
  QspOptLayer* ls = (QspOptLayer*)calloc((size_t)L, sizeof(QspOptLayer));
  uint64_t* woff = (uint64_t*)calloc((size_t)L, sizeof(uint64_t));
  /* A queue with one slot per layer is enough, since a layer is appended at most once. */
  int* open = (int*)malloc((size_t)L * sizeof(int)); /* unpaired save layers, oldest first */
  /* Handed to the model before any check can fail, so that QspOpt_ReleaseModel frees it; the fail
     path frees only the two scratch arrays. */
  m->layers = ls;
  if (ls == NULL || woff == NULL || open == NULL) goto fail;
  /* Next unused position in each shared array: quant, bias, weights (in bytes), coeffs and prior.
     Layers take their shares in table order, so each branch must advance its cursors by exactly
     what it used. relaid sums the padded weight sizes. */
  uint64_t qo = 0, bo = 0, wo = 0, co = 0, po = 0, relaid = 0;
  int fo = 0, open_head = 0, open_tail = 0;
  int64_t look_ahead = 0;
  for (int i = 0; i < L; ++i) {
    QspOptLayer* l = &ls[i];
    const int kind = m->kinds[i];
    if (kind < 0 || kind > QSP_MAX_KIND) goto fail;
    l->kind = kind;
    l->din = m->dims[i];
    l->dout = m->dims[i + 1];
    l->pair = -1;
    const uint64_t din = (uint64_t)l->din, dout = (uint64_t)l->dout;
    if (kind <= 11) {
      l->wtype = wtype_of(kind);
      l->act = kind <= 5 ? QSP_ACT_NONE : (kind <= 8 ? QSP_ACT_RELU : QSP_ACT_SIGMOID);
      l->has_bias = kind <= 2 || kind >= 6;
      const uint64_t wb = din * dout * (uint64_t)elem_bytes(l->wtype);
      if (wo + wb > weight_bytes) goto fail;
      woff[i] = wo;
      wo += wb;
      /* Rounds the block up to a multiple of 16: a 40 by 3 int8 layer has 120 bytes and takes 128.
         The copy loop below must round the same way. */
      relaid += (wb + 15u) & ~(uint64_t)15u;
      if (l->wtype == QSP_W_INT8) {
        if (qo + dout > quant_n) goto fail;
        l->shifts = m->quant + qo;
        qo += dout;
      }
      if (l->has_bias) {
        if (bo + dout > bias_n) goto fail;
        l->bias = m->bias + bo;
        l->bias_i32 = m->bias_i32 + bo;
        if (l->wtype == QSP_W_INT8) {
          for (uint64_t k = 0; k < dout; ++k) {
            /* Puts the bias in fixed point with shift + 15 fraction bits, the scale bias_term in
               the kernels expects. A bias of 0.5 with shift 3 becomes 0.5 * 2^18 = 131072; for a
               frame with exponent 10 the kernel scales it by 2^-5 to 4096, which is 0.5 at the
               sum's 13 fraction bits. */
            const double v = ldexp((double)l->bias[k], l->shifts[k] + 15);
            /* Written as a negated range test so that NaN fails too. The bounds are those within
               which llround still lands inside int32. */
            if (!(v > -2147483648.5 && v < 2147483647.5)) goto fail;
            m->bias_i32[bo + k] = (int32_t)llround(v);
          }
        }
        bo += dout;
      }
      continue;
    }
    if (l->din != l->dout) goto fail; /* the other kinds keep their width */
    if (kind == QSP_KIND_FSMN) {
      if (fo + 4 > fsmn_count * 4) goto fail;
      l->left_stride = m->fsmn_desc[fo];
      l->left_order = m->fsmn_desc[fo + 1];
      l->right_stride = m->fsmn_desc[fo + 2];
      l->right_order = m->fsmn_desc[fo + 3];
      fo += 4;
      if (l->left_stride < 1 || l->left_stride > QSP_MAX_STRIDE || l->right_stride < 1 ||
          l->right_stride > QSP_MAX_STRIDE || l->left_order < 0 || l->right_order < 0)
        goto fail;
      /* Widened to 64 bits first, because the orders come straight from the input and have no
         upper limit yet. */
      const int64_t left = (int64_t)l->left_order * l->left_stride;
      const int64_t right = (int64_t)l->right_order * l->right_stride;
      if (left + right < 1 || left + right > kMaxWindow) goto fail;
      const uint64_t taps = (uint64_t)l->left_order + (uint64_t)l->right_order;
      /* One coefficient per tap and channel: orders 10 and 3 at width 128 take 13 * 128 = 1664.
         The two quant entries are the coefficient shift and the output shift, in that order. */
      if (co + taps * dout > coef_n || qo + 2 > quant_n) goto fail;
      l->coeffs = m->coeffs + co;
      co += taps * dout;
      l->coef_shift = m->quant[qo];
      l->out_shift = m->quant[qo + 1];
      qo += 2;
      if (l->coef_shift < 0 || l->coef_shift > 31 || l->out_shift < 0 || l->out_shift > 31 ||
          abs(l->out_shift - l->coef_shift) > 16)
        goto fail;
      look_ahead += right;
      if (look_ahead > kMaxLookAhead) goto fail;
    } else if (kind == QSP_KIND_SAVE) {
      open[open_tail++] = i;
      l->skip_delay = (int)look_ahead; /* start; the pair turns it into a difference */
    } else if (kind == QSP_KIND_ADD) {
      if (open_head == open_tail) goto fail;
      /* Pairs are matched first in, first out: saves at layers 1 and 3 with adds at 5 and 7 give
         1-5 and 3-7, not nested pairs. */
      const int s = open[open_head++];
      if (ls[s].din != l->din) goto fail;
      ls[s].pair = i;
      l->pair = s;
      /* The look-ahead gathered between the two layers. If it was 2 at the save and 5 at the add,
         the saved branch is 3 frames ahead, and both layers record 3. */
      ls[s].skip_delay = (int)look_ahead - ls[s].skip_delay;
      l->skip_delay = ls[s].skip_delay;
    } else { /* prior */
      if (po + din > prior_n || qo + 1 > quant_n) goto fail;
      l->prior = m->prior + po;
      po += din;
      l->prior_q = m->quant[qo];
      qo += 1;
    }
  }
  /* A save that never met its add is refused. */
  if (open_head != open_tail || fo != fsmn_count * 4) goto fail;
  m->look_ahead = (int)look_ahead;
  /* Re-lay the weights so that every layer's block starts 16-byte aligned. */
  if (relaid > 0) {
    /* relaid is a sum of multiples of 16, which meets aligned_alloc's rule that the size be a
       multiple of the alignment. */
    uint8_t* w = (uint8_t*)aligned_alloc(16, (size_t)relaid);
    if (w == NULL) goto fail;
    uint64_t at = 0;
    for (int i = 0; i < L; ++i) {
      QspOptLayer* l = &ls[i];
      if (l->kind > 11) continue;
      const uint64_t wb = (uint64_t)l->din * (uint64_t)l->dout * (uint64_t)elem_bytes(l->wtype);
      memcpy(w + at, m->weights + woff[i], (size_t)wb);
      l->weights = w + at;
      at += (wb + 15u) & ~(uint64_t)15u;
    }
    /* Only now may the raw block go, as the loop above copied from it. On an earlier failure
       m->weights still owns it. */
    free(m->weights);
    m->weights = w;
  }
  free(woff);
  free(open);
  return 1;
fail:
  free(woff);
  free(open);
  return 0;
}

/* Reads the fields strictly in stored order. On failure it returns 0 and leaves whatever was
   allocated in m for the caller to release. */
static int parse(Reader* r, QspOptModel* m) {
  int32_t name_len, fe_flag, net_flag;
  if (!rd_int(r, &name_len) || name_len < 0 || name_len > 127) return 0;
  if (r->left < (size_t)name_len) return 0;
  memcpy(m->name, r->p, (size_t)name_len);
  m->name[name_len] = '\0';
  rd_skip(r, (uint64_t)name_len);
  if (!rd_int(r, &m->kind) || !rd_int(r, &fe_flag) || !rd_int(r, &net_flag)) return 0;
  if (fe_flag != 0 && !skip_front_end(r)) return 0;
  /* A model without a net is valid; has_net stays 0 and the QspOpt_Nn getters then return 0. */
  if (net_flag == 0) return 1;
  m->has_net = 1;
  int32_t v;
  if (!rd_int(r, &m->in_dim) || m->in_dim < 1 || m->in_dim > QSP_MAX_DIM) return 0;
  if (!rd_int(r, &m->layer_count) || m->layer_count < 1 || m->layer_count > kMaxLayers) return 0;
  uint64_t mean_b, scale_b;
  if (!rd_sized(r, 4, (void**)&m->mean, &mean_b, NULL) || !rd_int(r, &m->mean_q)) return 0;
  if (!rd_sized(r, 4, (void**)&m->scale, &scale_b, NULL) || !rd_int(r, &v)) return 0;
  m->scale_shift = v;
  /* Mean and scale come together or not at all. */
  if ((m->mean == NULL) != (m->scale == NULL)) return 0;
  if (m->mean != NULL) {
    if (mean_b != (uint64_t)m->in_dim * 4u || scale_b != mean_b) return 0;
    if (m->scale_shift < 0 || m->scale_shift > 62 || m->mean_q < -100 || m->mean_q > 100) return 0;
  }
  int nk, nd, nf;
  if (!rd_counted(r, &m->kinds, &nk) || nk != m->layer_count) return 0;
  /* Layer i maps dims[i] to dims[i + 1], hence one more entry than layers, and neighbouring layers
     agree in width by construction. */
  if (!rd_counted(r, &m->dims, &nd) || nd != m->layer_count + 1) return 0;
  for (int i = 0; i < nd; ++i)
    if (m->dims[i] < 1 || m->dims[i] > QSP_MAX_DIM) return 0;
  if (m->dims[0] != m->in_dim) return 0;
  int fsmn_layers = 0;
  for (int i = 0; i < nk; ++i) fsmn_layers += m->kinds[i] == QSP_KIND_FSMN;
  if (!rd_counted(r, &m->fsmn_desc, &nf) || nf != 4 * fsmn_layers) return 0;
  uint64_t quant_b = 0, bias_b, weight_b, coef_b, prior_b;
  /* Kind 32 stores no quant array. quant_b then stays 0, so the walk rejects any layer that needs
     shifts: int8 weights, memory layers and priors. */
  if (m->kind != 32 && !rd_sized(r, 1, (void**)&m->quant, &quant_b, NULL)) return 0;
  if (!rd_sized(r, 4, (void**)&m->bias, &bias_b, NULL)) return 0;
  /* Any of the three element sizes is accepted, since the walk counts in bytes and takes each
     layer's width from its kind. */
  if (!rd_sized(r, 0, (void**)&m->weights, &weight_b, NULL)) return 0;
  if (!rd_sized(r, 2, (void**)&m->coeffs, &coef_b, NULL)) return 0;
  if (!rd_sized(r, 2, (void**)&m->prior, &prior_b, NULL)) return 0;
  if (bias_b > 0) {
    /* Runs parallel to bias with the same offsets; entries of layers without int8 weights stay
       zero. */
    m->bias_i32 = (int32_t*)calloc((size_t)(bias_b / 4), sizeof(int32_t));
    if (m->bias_i32 == NULL) return 0;
  }
  if (!walk_layers(m, fsmn_layers, quant_b, bias_b / 4, weight_b, coef_b / 2, prior_b / 2))
    return 0;
  for (int i = 0; i < nd; ++i)
    if (m->dims[i] > m->max_width) m->max_width = m->dims[i];
  return 1;
}

/* Everything kept is copied out of data, so the caller may free the buffer once this returns. The
   result is released with QspOpt_ReleaseModel. */
QspOptModel* QspOpt_CreateModelFromMem(const void* data, size_t size) {
  if (data == NULL) return NULL;
  QspOptModel* m = (QspOptModel*)calloc(1, sizeof(QspOptModel));
  if (m == NULL) return NULL;
  Reader r = {(const uint8_t*)data, size};
  if (!parse(&r, m)) {
    QspOpt_ReleaseModel(m);
    return NULL;
  }
  return m;
}

QspOptModel* QspOpt_CreateModelFromBin(const char* path) {
  if (path == NULL) return NULL;
  /* A FIFO, device or oversized file is refused before anything is read. */
  long size = -1;
  FILE* f = InputFile_OpenLayerModel(path, &size);
  if (f == NULL) return NULL;
  QspOptModel* m = NULL;
  if (size >= 0) {
    /* An empty file still gets a one-byte buffer, so it reaches the parser and fails there on the
       first int. */
    uint8_t* bytes = (uint8_t*)malloc(size > 0 ? (size_t)size : 1u);
    if (bytes != NULL && fread(bytes, 1, (size_t)size, f) == (size_t)size)
      m = QspOpt_CreateModelFromMem(bytes, (size_t)size);
    free(bytes);
  }
  fclose(f);
  /* Reached for a failed allocation or short read as well as for contents the parser refuses. */
  if (m == NULL) InputFile_NoteDamaged(path, "model file");
  return m;
}

/* The string lives inside the model and is valid only until its release; null gives an empty
   string. */
const char* QspOpt_ModelName(const QspOptModel* m) { return m ? m->name : ""; }
int QspOpt_ModelKind(const QspOptModel* m) { return m ? m->kind : 0; }
/* has_net is tested first because dims is null in a model without a net. */
int QspOpt_NnGetInDim(const QspOptModel* m) { return m && m->has_net ? m->dims[0] : 0; }
int QspOpt_NnGetOutDim(const QspOptModel* m) {
  return m && m->has_net ? m->dims[m->layer_count] : 0;
}
int QspOpt_NnGetLayerCount(const QspOptModel* m) { return m && m->has_net ? m->layer_count : 0; }
int QspOpt_NnGetLookAhead(const QspOptModel* m) { return m && m->has_net ? m->look_ahead : 0; }
