/*
 * Builds a chain of layers from one float array and runs a matrix through it. Model_init reads a
 * ten-value model header and a ten-value header per layer, and make_layer turns each layer header
 * into a mounted Layer table. Once the whole chain has been checked, each layer is pointed at its
 * own stretch of the caller's array, so that array must outlive the model. Model_process then
 * hands each layer's output matrix to the next one as input.
 */
#include <math.h>
#include <stdlib.h>

#include "frontend_dsp/DtdLayerInternal.h"

typedef struct ModelEntry {
  Layer layer;
  Matrix* out; /* owned for every layer but the last */
} ModelEntry;

/* numlayers counts the entries whose layer has been built, not the entries allocated; while
   Model_init runs it can be the smaller of the two, which lets Model_free release a half-built
   model. */
struct Model {
  int numins, numouts, dimins, dimouts, numlayers;
  ModelEntry* entries;
};

/* A header value as an int: floats are truncated; values that are not finite or far outside
 * any valid range are refused. */
static int header_int(float v, int* out) {
  /* Comparisons with NaN are false, so the negated test refuses NaN too. The bounds keep the cast
     defined; 2.9 becomes 2. */
  if (!(v > -1.0e7f && v < 1.0e7f)) return FE_ERR_ARGUMENT;
  *out = (int)v;
  return 0;
}

/* a[1] to a[7] are the header values after the layer code, and a[0] stays unused. A channel count
   of zero or less falls back to the model's numins. The table is filled only when the layer's init
   succeeds. */
static int make_layer(const Model* m, int code, const int* a, Layer* t) {
  int rc = FE_ERR_ARGUMENT;
  const int chs = a[1] > 0 ? a[1] : m->numins;
  switch (code) {
    case DTD_LAYER_DENSE: {
      Dense* l = NULL;
      rc = Dense_init(chs, a[2], a[3], a[4], a[5], &l);
      if (rc == 0) Dense_mount(l, t);
      break;
    }
    case DTD_LAYER_GRU: {
      GRU* l = NULL;
      rc = GRU_init(chs, a[2], a[3], a[4], &l);
      if (rc == 0) GRU_mount(l, t);
      break;
    }
    case DTD_LAYER_ATTENTION: {
      Attention* l = NULL;
      /* An output count of zero or less becomes the model's numouts here, whereas
         DTD_LAYER_FSMN_SELE falls back to numins. */
      rc = Attention_init(chs, a[2] > 0 ? a[2] : m->numouts, a[3], a[4], a[5], &l);
      if (rc == 0) Attention_mount(l, t);
      break;
    }
    case DTD_LAYER_FSMN: {
      FSMN* l = NULL;
      rc = FSMN_init(chs, a[2], a[3], a[4], &l);
      if (rc == 0) FSMN_mount(l, t);
      break;
    }
    case DTD_LAYER_SEQUENTIAL_FSMN: {
      SequentialFSMN* l = NULL;
      rc = SequentialFSMN_init(chs, a[2], a[3], a[4], a[5], a[6], a[7], &l);
      if (rc == 0) SequentialFSMN_mount(l, t);
      break;
    }
    case DTD_LAYER_FSMN_SELE: {
      FSMNSele* l = NULL;
      rc = FSMNSele_init(chs, a[2] > 0 ? a[2] : m->numins, a[3], a[4], a[5], a[6], a[7], &l);
      if (rc == 0) FSMNSele_mount(l, t);
      break;
    }
    case DTD_LAYER_DFSMN: {
      DFSMN* l = NULL;
      rc = DFSMN_init(chs, a[2], a[3], a[4], a[5], a[6], a[7], &l);
      if (rc == 0) DFSMN_mount(l, t);
      break;
    }
    case DTD_LAYER_MAX_POOLING: {
      MaxPooling* l = NULL;
      rc = MaxPooling_init(chs, a[2], &l);
      if (rc == 0) MaxPooling_mount(l, t);
      break;
    }
    /* An unlisted code, such as 7, keeps the argument error that rc started with. */
    default:
      break;
  }
  return rc;
}

void Model_free(Model* m) {
  if (!m) return;
  for (int i = 0; i < m->numlayers; ++i) {
    if (m->entries[i].layer.free) m->entries[i].layer.free(m->entries[i].layer.self);
    Matrix_free(m->entries[i].out);
  }
  free(m->entries);
  free(m);
}

int Model_init(int numins, int numouts, float* P, int count, Model** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (numins <= 0 || numouts <= 0 || !P || count < 10) return FE_ERR_ARGUMENT;
  int h[5];
  for (int i = 0; i < 5; ++i)
    if (header_int(P[i], &h[i]) != 0) return FE_ERR_ARGUMENT;
  /* A header count of zero or less accepts whatever the caller passes; a positive one must match
     exactly. */
  if ((h[0] > 0 && h[0] != numins) || (h[1] > 0 && h[1] != numouts)) return FE_ERR_ARGUMENT;
  if (h[2] <= 0 || h[2] > DTD_MAX_DIM || h[3] <= 0 || h[3] > DTD_MAX_DIM || h[4] <= 0 ||
      h[4] > DTD_MAX_LAYERS)
    return FE_ERR_ARGUMENT;
  if (numins > DTD_MAX_CHANNELS || numouts > DTD_MAX_CHANNELS) return FE_ERR_ARGUMENT;
  const int layers = h[4];
  /* Makes every layer header readable before the loop below touches one: three layers need at
     least 40 values. */
  if (count < 10 + 10 * layers) return FE_ERR_ARGUMENT;

  Model* m = (Model*)calloc(1, sizeof *m);
  if (!m) return FE_ERR_MEMORY;
  m->numins = numins;
  m->numouts = numouts;
  m->dimins = h[2];
  m->dimouts = h[3];
  m->entries = (ModelEntry*)calloc((size_t)layers, sizeof(ModelEntry));
  if (!m->entries) {
    free(m);
    return FE_ERR_MEMORY;
  }
  int rc = 0;
  /* Summed in 64 bits so that many large layers cannot overflow the total before it is compared
     with count. */
  long long needed = 10 + 10LL * layers;
  int prev_chs = numins, prev_dim = m->dimins;
  for (int i = 0; i < layers && rc == 0; ++i) {
    /* Layer 2 has its header at index 30. The first eight of its ten values are read. */
    const float* hdr = P + 10 + 10 * i;
    int code = 0, a[8] = {0};
    rc = header_int(hdr[0], &code);
    for (int k = 1; k <= 7 && rc == 0; ++k) rc = header_int(hdr[k], &a[k]);
    if (rc == 0) rc = make_layer(m, code, a, &m->entries[i].layer);
    if (rc != 0) break;
    /* Counted before the chain checks, so a layer that fails them is still freed by Model_free. */
    m->numlayers = i + 1;
    const Layer* L = &m->entries[i].layer;
    /* The layers must chain: each reads exactly what the one before writes. */
    if (L->numIns(L->self) != prev_chs || L->dimIns(L->self) != prev_dim) {
      rc = FE_ERR_ARGUMENT;
      break;
    }
    prev_chs = L->numOuts(L->self);
    prev_dim = L->dimOuts(L->self);
    needed += L->numParams(L->self);
    /* The last layer gets no matrix of its own because it writes straight into the caller's
       output. */
    if (i + 1 < layers && Matrix_init(prev_chs, prev_dim, 0, &m->entries[i].out) != 0)
      rc = FE_ERR_MEMORY;
  }
  if (rc == 0 && (prev_chs != numouts || prev_dim != m->dimouts)) rc = FE_ERR_ARGUMENT;
  /* Only a shortage is refused; surplus values at the end are accepted. */
  if (rc == 0 && needed > count) rc = FE_ERR_ARGUMENT;
  if (rc != 0) {
    Model_free(m);
    return rc;
  }
  /* Parameters follow all the headers, in layer order. With three layers the first block starts at
     40, and if it holds 100 values the second starts at 140. Handing out pointers waits until the
     total is checked, so no block runs past count. */
  long long offset = 10 + 10LL * layers;
  for (int i = 0; i < layers; ++i) {
    Layer* L = &m->entries[i].layer;
    L->setParams(L->self, P + offset);
    offset += L->numParams(L->self);
  }
  *out = m;
  return 0;
}

int Model_process(Model* m, const Matrix* in, Matrix* out) {
  if (!m || !in || !out || in->numrows != m->numins || in->numcols != m->dimins ||
      out->numrows != m->numouts || out->numcols != m->dimouts)
    return FE_ERR_ARGUMENT;
  const Matrix* src = in;
  for (int i = 0; i < m->numlayers; ++i) {
    Layer* L = &m->entries[i].layer;
    Matrix* dst = i + 1 < m->numlayers ? m->entries[i].out : out;
    L->process(L->self, src, dst);
    src = dst;
  }
  return 0;
}

int Model_dimIns(const Model* m) { return m->dimins; }
int Model_dimOuts(const Model* m) { return m->dimouts; }
int Model_numLayers(const Model* m) { return m->numlayers; }

int Model_numParams(const Model* m) {
  long long n = 10 + 10LL * m->numlayers;
  for (int i = 0; i < m->numlayers; ++i) n += m->entries[i].layer.numParams(m->entries[i].layer.self);
  /* Clamped to the largest int instead of wrapping. */
  return n > 0x7fffffff ? 0x7fffffff : (int)n;
}

/* The returned table still belongs to the model and is valid until Model_free; an index out of
   range gives null. */
const Layer* Model_layer(const Model* m, int i) {
  return i >= 0 && i < m->numlayers ? &m->entries[i].layer : NULL;
}

void Model_clear(Model* m) {
  for (int i = 0; i < m->numlayers; ++i) m->entries[i].layer.clear(m->entries[i].layer.self);
}
