/*
 * Builds the layer types of the double-talk network: dense, FSMN, two stacked FSMN forms, a
 * selecting FSMN, GRU, max pooling and attention. An init checks sizes and allocates, a mount
 * fills a Layer table of function pointers, and the caller then drives the different types through
 * that table. Weights are borrowed: setParams stores pointers into one flat float array that must
 * stay alive, and must run before the first process call on a layer with weights. A process call
 * handles one block with one matrix row per channel, and FSMN, GRU and attention keep memory
 * between calls, so blocks must arrive in time order.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/DtdActivation.h"
#include "frontend_dsp/DtdLayerInternal.h"

/* Both ends are inclusive, and v is evaluated twice, so pass it no expression with side effects. */
#define IN_RANGE(v, lo, hi) ((v) >= (lo) && (v) <= (hi))

/* Rows {1, 5} and {3, 2} give {3, 5}. A single row comes out as a plain copy. */
void dtd_column_max(const Matrix* in, int rows, int cols, float* out) {
  for (int d = 0; d < cols; ++d) {
    /* Starts at the lowest finite float, so negative columns work too. A NaN entry compares false
       and is passed over. */
    float best = -3.4028235e38f;
    for (int c = 0; c < rows; ++c)
      if (in->rows[c][d] > best) best = in->rows[c][d];
    out[d] = best;
  }
}

/* ---- Dense ---- */

struct Dense {
  /* hasbias is stored as 0 or 1, whatever nonzero value the caller gave. */
  int numchs, dimins, dimouts, hasbias;
  /* Owned by the layer and released in Dense_free, unlike the parameter memory. */
  Activation* act;
  /* Borrowed start of this layer's slice; null until Dense_setParams. */
  float* params;
  /* dimouts rows of dtd_pad(dimins) floats, one row per output. */
  const float* w;
  /* Null without a bias, which Dense_process takes as zero. */
  const float* b;
};

/* On failure *out stays null and nothing is left allocated for the caller to release. A failing
   activation code comes back unchanged. */
int Dense_init(int numchs, int dimins, int dimouts, int hasbias, int act, Dense** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  /* Checked before any allocation, so the later size products are formed from bounded positive
     counts. */
  if (!IN_RANGE(numchs, 1, DTD_MAX_CHANNELS) || !IN_RANGE(dimins, 1, DTD_MAX_DIM) ||
      !IN_RANGE(dimouts, 1, DTD_MAX_DIM))
    return FE_ERR_ARGUMENT;
  Dense* d = (Dense*)calloc(1, sizeof *d);
  if (!d) return FE_ERR_MEMORY;
  int rc = Activation_init(act, &d->act);
  if (rc != 0) {
    free(d);
    return rc;
  }
  d->numchs = numchs;
  d->dimins = dimins;
  d->dimouts = dimouts;
  d->hasbias = hasbias != 0;
  *out = d;
  return 0;
}

/* Rows are padded to multiples of four, and so is the bias. With 10 inputs, 6 outputs and a bias
   this is 6 * 12 + 8 = 80, not 66. */
int Dense_numParams(const Dense* d) {
  return d->dimouts * dtd_pad(d->dimins) + (d->hasbias ? dtd_pad(d->dimouts) : 0);
}

/* Must split the memory exactly as Dense_numParams counts it, since the stacked layers advance
   their pointer by that count. */
void Dense_setParams(Dense* d, float* params) {
  d->params = params;
  d->w = params;
  d->b = d->hasbias ? params + (size_t)d->dimouts * dtd_pad(d->dimins) : NULL;
}

/* in and out must not share rows: y[o] is written while x is still being read for the later
   outputs. The stacked layers therefore go through a separate scratch matrix. */
void Dense_process(Dense* d, const Matrix* in, Matrix* out) {
  const int stride = dtd_pad(d->dimins);
  for (int c = 0; c < d->numchs; ++c) {
    const float* x = in->rows[c];
    float* y = out->rows[c];
    for (int o = 0; o < d->dimouts; ++o) {
      /* Steps by the padded stride, while the inner loop stops at dimins, so padding floats in the
         parameters have no influence. */
      const float* w = d->w + (size_t)o * stride;
      float acc = d->b ? d->b[o] : 0.0f;
      for (int k = 0; k < d->dimins; ++k) acc += w[k] * x[k];
      y[o] = acc;
    }
    /* Runs over the whole finished row in place, after the last output of the channel is known. */
    Activation_process(d->act, y, d->dimouts);
  }
}

/* Accepts null, which lets the composite layers release half-built stacks. The parameter memory is
   left to its owner. */
void Dense_free(Dense* d) {
  if (!d) return;
  Activation_free(d->act);
  free(d);
}

/* The Layer table passes layers as void pointers, so these wrappers cast back to Dense. The plain
   functions stay callable directly by the stacked layers. */
static void dense_free(void* s) { Dense_free((Dense*)s); }
static int dense_type(const void* s) { (void)s; return DTD_LAYER_DENSE; }
static int dense_numIns(const void* s) { return ((const Dense*)s)->numchs; }
static int dense_dimIns(const void* s) { return ((const Dense*)s)->dimins; }
static int dense_dimOuts(const void* s) { return ((const Dense*)s)->dimouts; }
static int no_delay(const void* s) { (void)s; return 0; }
static int dense_numParams(const void* s) { return Dense_numParams((const Dense*)s); }
static float* dense_params(const void* s) { return ((const Dense*)s)->params; }
static void dense_setParams(void* s, float* p) { Dense_setParams((Dense*)s, p); }
static void dense_process(void* s, const Matrix* in, Matrix* out) { Dense_process((Dense*)s, in, out); }
static void dense_summary(const void* s) {
  const Dense* d = (const Dense*)s;
  printf("Dense\nnumchs = %d\ndimins = %d\ndimouts = %d\nhasbias = %d\nact = %d\nnumparams = %d\n",
         d->numchs, d->dimins, d->dimouts, d->hasbias, Activation_type(d->act), Dense_numParams(d));
}
static void no_clear(void* s) { (void)s; }

/* The initialiser is positional, so its order must follow the members of Layer. dense_numIns
   stands twice because a dense layer returns as many rows as it takes. The table's free entry
   releases the layer itself, so do not call Dense_free on it as well. */
void Dense_mount(Dense* layer, Layer* t) {
  *t = (Layer){dense_free,       dense_type,    dense_numIns,    dense_numIns,   dense_dimIns,
               dense_dimOuts,    no_delay,      dense_numParams, dense_params,   dense_setParams,
               dense_process,    dense_summary, no_clear,        layer};
}

/* ---- FSMN ---- */

struct FSMN {
  /* stride is dims rounded up to a multiple of four; the memories, the taps and the scratch row
     share it. lorder is at least 1, rorder may be 0. */
  int numchs, dims, lorder, rorder, stride;
  float* params;
  /* lorder rows of stride floats. Row l weights row l of left, so the last tap row belongs to the
     newest entry. */
  const float* ltaps;
  /* rorder rows placed straight after ltaps, or null when rorder is 0. */
  const float* rtaps;
  float* left;  /* numchs x lorder rows, row lorder-1 the newest */
  float* right; /* numchs x rorder rows, row rorder-1 the newest */
  float* row;   /* one row of scratch */
};

/* Rejects lorder 0 because FSMN_process takes its centre row from the left memory. */
int FSMN_init(int numchs, int dims, int lorder, int rorder, FSMN** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (!IN_RANGE(numchs, 1, DTD_MAX_CHANNELS) || !IN_RANGE(dims, 1, DTD_MAX_DIM) ||
      !IN_RANGE(lorder, 1, DTD_MAX_ORDER) || !IN_RANGE(rorder, 0, DTD_MAX_ORDER))
    return FE_ERR_ARGUMENT;
  FSMN* f = (FSMN*)calloc(1, sizeof *f);
  if (!f) return FE_ERR_MEMORY;
  f->numchs = numchs;
  f->dims = dims;
  f->lorder = lorder;
  f->rorder = rorder;
  f->stride = dtd_pad(dims);
  /* Zero-filled, so the first blocks see a history of zeros. */
  f->left = (float*)calloc((size_t)numchs * lorder * f->stride, sizeof(float));
  /* Keeps one row per channel even when rorder is 0. A zero-sized calloc may return null, which
     the check below would take for lack of memory. FSMN_process and FSMN_clear use the same rule
     for their sizes. */
  f->right = (float*)calloc((size_t)numchs * (rorder > 0 ? rorder : 1) * f->stride, sizeof(float));
  f->row = (float*)calloc((size_t)f->stride, sizeof(float));
  if (!f->left || !f->right || !f->row) {
    FSMN_free(f);
    return FE_ERR_MEMORY;
  }
  *out = f;
  return 0;
}

/* One tap per dimension and memory row, with no bias and no mixing between dimensions. lorder 3,
   rorder 1 and dims 6 give (3 + 1) * 8 = 32. The channels share these taps. */
int FSMN_numParams(const FSMN* f) { return (f->lorder + f->rorder) * f->stride; }

void FSMN_setParams(FSMN* f, float* params) {
  f->params = params;
  f->ltaps = params;
  f->rtaps = f->rorder > 0 ? params + (size_t)f->lorder * f->stride : NULL;
}

/* Rotates n rows of a memory up by one and puts row into the newest place. */
static void push_row(float* mem, int n, int stride, const float* row) {
  /* Source and target overlap, hence memmove. With n = 1 it moves nothing and the copy below
     replaces the sole row. */
  memmove(mem, mem + stride, sizeof(float) * (size_t)(n - 1) * stride);
  memcpy(mem + (size_t)(n - 1) * stride, row, sizeof(float) * (size_t)stride);
}

/* Emits the block that arrived rorder calls ago plus weighted past and future rows. With rorder 2,
   the call for block t moves block t-2 into the newest left row and leaves t-1 and t in right. in
   and out may be the same matrix, because a channel's input is copied away before its output row
   is written. */
void FSMN_process(FSMN* f, const Matrix* in, Matrix* out) {
  const int s = f->stride;
  for (int c = 0; c < f->numchs; ++c) {
    float* left = f->left + (size_t)c * f->lorder * s;
    float* right = f->right + (size_t)c * (f->rorder > 0 ? f->rorder : 1) * s;
    /* Clears the padding too, since push_row copies a full stride into the memories. */
    memset(f->row, 0, sizeof(float) * (size_t)s);
    memcpy(f->row, in->rows[c], sizeof(float) * (size_t)f->dims);
    if (f->rorder > 0) {
      /* The oldest right row must reach left before right is shifted; in the other order that
         block would be overwritten and lost. */
      push_row(left, f->lorder, s, right);
      push_row(right, f->rorder, s, f->row);
    } else {
      /* Without look-ahead the current input itself becomes the centre row, so there is no delay. */
      push_row(left, f->lorder, s, f->row);
    }
    float* y = out->rows[c];
    const float* newest = left + (size_t)(f->lorder - 1) * s;
    for (int d = 0; d < f->dims; ++d) {
      /* The centre row enters once with weight 1 in addition to its tap, so zero taps pass the
         delayed input through unchanged. */
      float acc = newest[d];
      /* With lorder 2, rorder 0, taps 0.5 and 0.25 and inputs 1 then 2, left holds {1, 2} and the
         second output is 2 + 0.5 * 1 + 0.25 * 2 = 3. */
      for (int l = 0; l < f->lorder; ++l) acc += f->ltaps[(size_t)l * s + d] * left[(size_t)l * s + d];
      for (int r = 0; r < f->rorder; ++r) acc += f->rtaps[(size_t)r * s + d] * right[(size_t)r * s + d];
      y[d] = acc;
    }
  }
}

/* Returns the memories to their state after init and leaves the taps in place. */
void FSMN_clear(FSMN* f) {
  memset(f->left, 0, sizeof(float) * (size_t)f->numchs * f->lorder * f->stride);
  memset(f->right, 0, sizeof(float) * (size_t)f->numchs * (f->rorder > 0 ? f->rorder : 1) * f->stride);
}

/* Also the cleanup path of FSMN_init, where some of the buffers may still be null. */
void FSMN_free(FSMN* f) {
  if (!f) return;
  free(f->left);
  free(f->right);
  free(f->row);
  free(f);
}

static void fsmn_free(void* s) { FSMN_free((FSMN*)s); }
static int fsmn_type(const void* s) { (void)s; return DTD_LAYER_FSMN; }
static int fsmn_numIns(const void* s) { return ((const FSMN*)s)->numchs; }
static int fsmn_dims(const void* s) { return ((const FSMN*)s)->dims; }
/* The output lags the input by rorder blocks, as FSMN_process centres on the row leaving the right
   memory. */
static int fsmn_delay(const void* s) { return ((const FSMN*)s)->rorder; }
static int fsmn_numParams(const void* s) { return FSMN_numParams((const FSMN*)s); }
static float* fsmn_params(const void* s) { return ((const FSMN*)s)->params; }
static void fsmn_setParams(void* s, float* p) { FSMN_setParams((FSMN*)s, p); }
static void fsmn_process(void* s, const Matrix* in, Matrix* out) { FSMN_process((FSMN*)s, in, out); }
static void fsmn_summary(const void* s) {
  const FSMN* f = (const FSMN*)s;
  printf("FSMN\nnumchs = %d\ndims = %d\nlorder = %d\nrorder = %d\nnumparams = %d\n", f->numchs,
         f->dims, f->lorder, f->rtaps ? f->rorder : 0, FSMN_numParams(f));
}
static void fsmn_clear(void* s) { FSMN_clear((FSMN*)s); }

/* Rows and dimensions are the same on both sides, so fsmn_numIns and fsmn_dims each fill an input
   and an output slot. */
void FSMN_mount(FSMN* layer, Layer* t) {
  *t = (Layer){fsmn_free,  fsmn_type,      fsmn_numIns,    fsmn_numIns,  fsmn_dims,
               fsmn_dims,  fsmn_delay,     fsmn_numParams, fsmn_params,  fsmn_setParams,
               fsmn_process, fsmn_summary, fsmn_clear,     layer};
}

/* ---- DFSMN ---- */

struct DFSMN {
  /* Each stack widens to dimexpand, projects to dimouts and filters over time. dimins matters to
     stack 0 alone, as later stacks read dimouts values. */
  int numchs, dimins, dimexpand, dimouts, lorder, rorder, numstacks;
  float* params;
  /* Arrays of numstacks owned pointers; one stack is expand[u], project[u] and fsmn[u] in that
     order. */
  Dense** expand;
  Dense** project;
  FSMN** fsmn;
  /* Scratch shared by the stacks, which run one after another. */
  Matrix* hidden; /* numchs x dimexpand */
  /* Holds a stack's input for the skip connection, since the stack overwrites out. */
  Matrix* copy;   /* numchs x dimouts */
  /* Entries stay null where no delay is needed, and dfsmn_clear tests for that. */
  float** delay;  /* per stack with a skip and rorder > 0: rorder slots of numchs x stride */
  /* Per stack, the slot written longest ago, which is the next one to read and replace. */
  int* ring;
};

/* Works on a half-built object: the struct and pointer arrays come zeroed from calloc, numstacks
   is set before the arrays are allocated, and each array is tested before it is indexed. */
static void dfsmn_free_all(DFSMN* d) {
  if (!d) return;
  for (int u = 0; u < d->numstacks; ++u) {
    if (d->expand) Dense_free(d->expand[u]);
    if (d->project) Dense_free(d->project[u]);
    if (d->fsmn) FSMN_free(d->fsmn[u]);
    if (d->delay) free(d->delay[u]);
  }
  free(d->expand);
  free(d->project);
  free(d->fsmn);
  free(d->delay);
  free(d->ring);
  Matrix_free(d->hidden);
  Matrix_free(d->copy);
  free(d);
}

/* A skip adds input to output, so their widths must match. With dimins 80 and dimouts 64, stack 0
   has none; stacks after it map dimouts to dimouts and do. */
static int dfsmn_skip(const DFSMN* d, int u) { return (u == 0 ? d->dimins : d->dimouts) == d->dimouts; }

/* Builds the stacks one by one; a failure in one releases it together with those before it and
   passes its code on. */
int DFSMN_init(int numchs, int dimins, int dimexpand, int dimouts, int lorder, int rorder,
               int numstacks, DFSMN** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (!IN_RANGE(numchs, 1, DTD_MAX_CHANNELS) || !IN_RANGE(dimins, 1, DTD_MAX_DIM) ||
      !IN_RANGE(dimexpand, 1, DTD_MAX_DIM) || !IN_RANGE(dimouts, 1, DTD_MAX_DIM) ||
      !IN_RANGE(lorder, 1, DTD_MAX_ORDER) || !IN_RANGE(rorder, 0, DTD_MAX_ORDER) ||
      !IN_RANGE(numstacks, 1, DTD_MAX_STACKS))
    return FE_ERR_ARGUMENT;
  DFSMN* d = (DFSMN*)calloc(1, sizeof *d);
  if (!d) return FE_ERR_MEMORY;
  d->numchs = numchs;
  d->dimins = dimins;
  d->dimexpand = dimexpand;
  d->dimouts = dimouts;
  d->lorder = lorder;
  d->rorder = rorder;
  d->numstacks = numstacks;
  d->expand = (Dense**)calloc((size_t)numstacks, sizeof(Dense*));
  d->project = (Dense**)calloc((size_t)numstacks, sizeof(Dense*));
  d->fsmn = (FSMN**)calloc((size_t)numstacks, sizeof(FSMN*));
  d->delay = (float**)calloc((size_t)numstacks, sizeof(float*));
  d->ring = (int*)calloc((size_t)numstacks, sizeof(int));
  /* Evaluation stops at the first failure. A failing Matrix_init is reported as lack of memory,
     whatever code it returned. */
  if (!d->expand || !d->project || !d->fsmn || !d->delay || !d->ring ||
      Matrix_init(numchs, dimexpand, 0, &d->hidden) != 0 ||
      Matrix_init(numchs, dimouts, 0, &d->copy) != 0) {
    dfsmn_free_all(d);
    return FE_ERR_MEMORY;
  }
  for (int u = 0; u < numstacks; ++u) {
    /* The expansion has a bias and ReLU, while the projection below is linear without a bias.
       dfsmn_numParams_i picks this up through the dense layers themselves. */
    int rc = Dense_init(numchs, u == 0 ? dimins : dimouts, dimexpand, 1, ReLU, &d->expand[u]);
    if (rc == 0) rc = Dense_init(numchs, dimexpand, dimouts, 0, ActNone, &d->project[u]);
    if (rc == 0) rc = FSMN_init(numchs, dimouts, lorder, rorder, &d->fsmn[u]);
    /* With rorder 0 the FSMN does not lag, so the skip can be added at once and needs no buffer. */
    if (rc == 0 && dfsmn_skip(d, u) && rorder > 0) {
      d->delay[u] = (float*)calloc((size_t)rorder * numchs * dtd_pad(dimouts), sizeof(float));
      if (!d->delay[u]) rc = FE_ERR_MEMORY;
    }
    if (rc != 0) {
      dfsmn_free_all(d);
      return rc;
    }
  }
  *out = d;
  return 0;
}

/* One stack with dimins 4, dimexpand 8, dimouts 4, lorder 2 and rorder 1 takes 40 for expand, 32
   for project and 12 for the FSMN, 84 in all. */
static int dfsmn_numParams_i(const DFSMN* d) {
  int n = 0;
  for (int u = 0; u < d->numstacks; ++u)
    n += Dense_numParams(d->expand[u]) + Dense_numParams(d->project[u]) + FSMN_numParams(d->fsmn[u]);
  return n;
}

/* The slice order is expand, project, FSMN, stack after stack. It is the layout the parameter
   array must have; changing it here would assign weights to the wrong places without an error. */
static void dfsmn_setParams(void* s, float* p) {
  DFSMN* d = (DFSMN*)s;
  d->params = p;
  for (int u = 0; u < d->numstacks; ++u) {
    Dense_setParams(d->expand[u], p);
    p += Dense_numParams(d->expand[u]);
    Dense_setParams(d->project[u], p);
    p += Dense_numParams(d->project[u]);
    FSMN_setParams(d->fsmn[u], p);
    p += FSMN_numParams(d->fsmn[u]);
  }
}

static void dfsmn_process(void* s, const Matrix* in, Matrix* out) {
  DFSMN* d = (DFSMN*)s;
  const int stride = dtd_pad(d->dimouts);
  for (int u = 0; u < d->numstacks; ++u) {
    /* From stack 1 on, out is both input and output, so it serves as the working matrix of the
       chain. */
    const Matrix* src = u == 0 ? in : out;
    const int skip = dfsmn_skip(d, u);
    /* Must run before the project step, because src may be out itself. */
    if (skip)
      for (int c = 0; c < d->numchs; ++c)
        memcpy(d->copy->rows[c], src->rows[c], sizeof(float) * (size_t)d->dimouts);
    /* Passing through hidden keeps dense input and output apart even when src is out. */
    Dense_process(d->expand[u], src, d->hidden);
    Dense_process(d->project[u], d->hidden, out);
    /* In place, which FSMN_process allows. */
    FSMN_process(d->fsmn[u], out, out);
    if (!skip) continue;
    /* Output and saved input belong to the same block here, so they add directly. */
    if (d->rorder == 0) {
      for (int c = 0; c < d->numchs; ++c)
        for (int k = 0; k < d->dimouts; ++k) out->rows[c][k] += d->copy->rows[c][k];
    } else {
      /* The FSMN output belongs to the block of rorder calls ago, so the skip must be that old as
         well. With rorder 2 the ring runs 0, 1, 0: the third call reads what the first stored. */
      float* slot = d->delay[u] + (size_t)d->ring[u] * d->numchs * stride;
      for (int c = 0; c < d->numchs; ++c) {
        float* old = slot + (size_t)c * stride;
        for (int k = 0; k < d->dimouts; ++k) {
          /* Read first, then replace: the slot gives up its old input before taking the current
             one. In the first rorder calls it adds zeros. */
          out->rows[c][k] += old[k];
          old[k] = d->copy->rows[c][k];
        }
      }
      d->ring[u] = (d->ring[u] + 1) % d->rorder;
    }
  }
}

/* Filter memories, skip delays and ring positions are reset together so that the two paths of a
   stack stay aligned. */
static void dfsmn_clear(void* s) {
  DFSMN* d = (DFSMN*)s;
  for (int u = 0; u < d->numstacks; ++u) {
    FSMN_clear(d->fsmn[u]);
    if (d->delay[u])
      memset(d->delay[u], 0, sizeof(float) * (size_t)d->rorder * d->numchs * dtd_pad(d->dimouts));
    d->ring[u] = 0;
  }
}

static void dfsmn_free(void* s) { dfsmn_free_all((DFSMN*)s); }
static int dfsmn_type(const void* s) { (void)s; return DTD_LAYER_DFSMN; }
static int dfsmn_numIns(const void* s) { return ((const DFSMN*)s)->numchs; }
static int dfsmn_dimIns(const void* s) { return ((const DFSMN*)s)->dimins; }
static int dfsmn_dimOuts(const void* s) { return ((const DFSMN*)s)->dimouts; }
/* The lags of the chained stacks add up: 4 stacks with rorder 2 delay the output by 8 blocks. */
static int dfsmn_delay(const void* s) {
  const DFSMN* d = (const DFSMN*)s;
  return d->numstacks * d->rorder;
}
static int dfsmn_numParams(const void* s) { return dfsmn_numParams_i((const DFSMN*)s); }
static float* dfsmn_params(const void* s) { return ((const DFSMN*)s)->params; }
static void dfsmn_summary(const void* s) {
  const DFSMN* d = (const DFSMN*)s;
  printf("DFSMN\nnumchs = %d\ndimins = %d\ndimexpand = %d\ndimouts = %d\nlorder = %d\nrorder = %d\n"
         "numstacks = %d\nnumparams = %d\n",
         d->numchs, d->dimins, d->dimexpand, d->dimouts, d->lorder, d->rorder, d->numstacks,
         dfsmn_numParams_i(d));
}

/* Through dfsmn_free the table releases the stacks and scratch matrices along with the layer. */
void DFSMN_mount(DFSMN* layer, Layer* t) {
  *t = (Layer){dfsmn_free,    dfsmn_type,    dfsmn_numIns,    dfsmn_numIns,  dfsmn_dimIns,
               dfsmn_dimOuts, dfsmn_delay,   dfsmn_numParams, dfsmn_params,  dfsmn_setParams,
               dfsmn_process, dfsmn_summary, dfsmn_clear,     layer};
}

/* ---- FSMNSele ---- */

struct FSMNSele {
  /* numouts is either numins, one output row per channel, or 1, the maximum over channels.
     dimlinear is also the output width. */
  int numins, numouts, dimins, dimlinear, dimproj, lorder, rorder;
  float* params;
  /* Bias and ReLU, dimins to dimlinear. */
  Dense* a;
  /* Linear without bias, dimlinear to dimproj; the FSMN then filters that narrower signal. */
  Dense* b;
  FSMN* fsmn;
  /* Bias and ReLU, back from dimproj to dimlinear. */
  Dense* c;
  Matrix* lin;  /* numins x dimlinear */
  Matrix* proj; /* numins x dimproj */
  Matrix* last; /* numins x dimlinear, before pooling */
};

/* Called from the table and from a failed init, where members not yet created are null. */
static void sele_free(void* s) {
  FSMNSele* f = (FSMNSele*)s;
  if (!f) return;
  Dense_free(f->a);
  Dense_free(f->b);
  FSMN_free(f->fsmn);
  Dense_free(f->c);
  Matrix_free(f->lin);
  Matrix_free(f->proj);
  Matrix_free(f->last);
  free(f);
}

int FSMNSele_init(int numins, int numouts, int dimins, int dimlinear, int dimproj, int lorder,
                  int rorder, FSMNSele** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  /* Row counts between 1 and numins are refused, as sele_process can either keep the rows or merge
     them into one. */
  if (!IN_RANGE(numins, 1, DTD_MAX_CHANNELS) || (numouts != numins && numouts != 1) ||
      !IN_RANGE(dimins, 1, DTD_MAX_DIM) || !IN_RANGE(dimlinear, 1, DTD_MAX_DIM) ||
      !IN_RANGE(dimproj, 1, DTD_MAX_DIM) || !IN_RANGE(lorder, 1, DTD_MAX_ORDER) ||
      !IN_RANGE(rorder, 0, DTD_MAX_ORDER))
    return FE_ERR_ARGUMENT;
  FSMNSele* f = (FSMNSele*)calloc(1, sizeof *f);
  if (!f) return FE_ERR_MEMORY;
  f->numins = numins;
  f->numouts = numouts;
  f->dimins = dimins;
  f->dimlinear = dimlinear;
  f->dimproj = dimproj;
  f->lorder = lorder;
  f->rorder = rorder;
  /* The first error skips the remaining steps, so rc keeps the code of the step that failed. */
  int rc = Dense_init(numins, dimins, dimlinear, 1, ReLU, &f->a);
  if (rc == 0) rc = Dense_init(numins, dimlinear, dimproj, 0, ActNone, &f->b);
  if (rc == 0) rc = FSMN_init(numins, dimproj, lorder, rorder, &f->fsmn);
  if (rc == 0) rc = Dense_init(numins, dimproj, dimlinear, 1, ReLU, &f->c);
  if (rc == 0 && (Matrix_init(numins, dimlinear, 0, &f->lin) != 0 ||
                  Matrix_init(numins, dimproj, 0, &f->proj) != 0 ||
                  Matrix_init(numins, dimlinear, 0, &f->last) != 0))
    rc = FE_ERR_MEMORY;
  if (rc != 0) {
    sele_free(f);
    return rc;
  }
  *out = f;
  return 0;
}

static int sele_numParams(const void* s) {
  const FSMNSele* f = (const FSMNSele*)s;
  return Dense_numParams(f->a) + Dense_numParams(f->b) + FSMN_numParams(f->fsmn) +
         Dense_numParams(f->c);
}

/* The order a, b, fsmn, c is the order of processing and the layout expected in the parameter
   array. */
static void sele_setParams(void* s, float* p) {
  FSMNSele* f = (FSMNSele*)s;
  f->params = p;
  Dense_setParams(f->a, p);
  p += Dense_numParams(f->a);
  Dense_setParams(f->b, p);
  p += Dense_numParams(f->b);
  FSMN_setParams(f->fsmn, p);
  p += FSMN_numParams(f->fsmn);
  Dense_setParams(f->c, p);
}

static void sele_process(void* s, const Matrix* in, Matrix* out) {
  FSMNSele* f = (FSMNSele*)s;
  Dense_process(f->a, in, f->lin);
  Dense_process(f->b, f->lin, f->proj);
  /* Filters proj in place; the dense steps around it use different matrices for input and output. */
  FSMN_process(f->fsmn, f->proj, f->proj);
  /* A single-channel layer has numouts 1 and takes the pooling branch, where the maximum over one
     row just copies it. */
  if (f->numouts != 1) {
    Dense_process(f->c, f->proj, out);
  } else {
    /* The rows need a matrix of their own, since out is written in row 0 alone when pooling. */
    Dense_process(f->c, f->proj, f->last);
    dtd_column_max(f->last, f->numins, f->dimlinear, out->rows[0]);
  }
}

static int sele_type(const void* s) { (void)s; return DTD_LAYER_FSMN_SELE; }
static int sele_numIns(const void* s) { return ((const FSMNSele*)s)->numins; }
static int sele_numOuts(const void* s) { return ((const FSMNSele*)s)->numouts; }
static int sele_dimIns(const void* s) { return ((const FSMNSele*)s)->dimins; }
static int sele_dimOuts(const void* s) { return ((const FSMNSele*)s)->dimlinear; }
static int sele_delay(const void* s) { return ((const FSMNSele*)s)->rorder; }
static float* sele_params(const void* s) { return ((const FSMNSele*)s)->params; }
static void sele_summary(const void* s) {
  const FSMNSele* f = (const FSMNSele*)s;
  printf("FSMNSele\nnumins = %d\nnumouts = %d\ndimins = %d\ndimouts = %d\nlorder = %d\nrorder = %d\n"
         "numparams = %d\n",
         f->numins, f->numouts, f->dimins, f->dimlinear, f->lorder, f->rorder, sele_numParams(f));
}
/* The FSMN holds the layer's only memory between blocks; the matrices are rewritten on each call. */
static void sele_clear(void* s) { FSMN_clear(((FSMNSele*)s)->fsmn); }

void FSMNSele_mount(FSMNSele* layer, Layer* t) {
  *t = (Layer){sele_free,     sele_type,    sele_numIns,    sele_numOuts, sele_dimIns,
               sele_dimOuts,  sele_delay,   sele_numParams, sele_params,  sele_setParams,
               sele_process,  sele_summary, sele_clear,     layer};
}

/* ---- SequentialFSMN ---- */

struct SequentialFSMN {
  /* A stack runs din, fsmn and dout, dimlinear to dimproj and back, so stacks chain without any
     change of width. */
  int numins, dimlinear, dimproj, lorder, rorder, numstacks;
  int fusion;      /* the fused stack, or -1 for none */
  int fusionlayer; /* as configured (for the summary) */
  float* params;
  Dense** din;
  FSMN** fsmn;
  Dense** dout;
  /* Shared by the stacks; those after the fusion use row 0 alone. */
  Matrix* proj; /* numins x dimproj */
  Matrix* work; /* numins x dimlinear: the stacks up to the fusion (the input stays untouched) */
};

/* The arrays are tested because a failed init can arrive here before they exist. */
static void seq_free(void* s) {
  SequentialFSMN* q = (SequentialFSMN*)s;
  if (!q) return;
  for (int i = 0; i < q->numstacks; ++i) {
    if (q->din) Dense_free(q->din[i]);
    if (q->fsmn) FSMN_free(q->fsmn[i]);
    if (q->dout) Dense_free(q->dout[i]);
  }
  free(q->din);
  free(q->fsmn);
  free(q->dout);
  Matrix_free(q->proj);
  Matrix_free(q->work);
  free(q);
}

int SequentialFSMN_init(int numins, int dimlinear, int dimproj, int lorder, int rorder,
                        int numstacks, int fusionlayer, SequentialFSMN** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (!IN_RANGE(numins, 1, DTD_MAX_CHANNELS) || !IN_RANGE(dimlinear, 1, DTD_MAX_DIM) ||
      !IN_RANGE(dimproj, 1, DTD_MAX_DIM) || !IN_RANGE(lorder, 1, DTD_MAX_ORDER) ||
      !IN_RANGE(rorder, 0, DTD_MAX_ORDER) || !IN_RANGE(numstacks, 1, DTD_MAX_STACKS))
    return FE_ERR_ARGUMENT;
  SequentialFSMN* q = (SequentialFSMN*)calloc(1, sizeof *q);
  if (!q) return FE_ERR_MEMORY;
  q->numins = numins;
  q->dimlinear = dimlinear;
  q->dimproj = dimproj;
  q->lorder = lorder;
  q->rorder = rorder;
  q->numstacks = numstacks;
  q->fusionlayer = fusionlayer;
  /* A fusionlayer outside 0 to numstacks - 1 turns pooling off: 7 with 4 stacks gives -1, as does
     any negative value. */
  q->fusion = fusionlayer >= 0 && fusionlayer < numstacks ? fusionlayer : -1;
  q->din = (Dense**)calloc((size_t)numstacks, sizeof(Dense*));
  q->fsmn = (FSMN**)calloc((size_t)numstacks, sizeof(FSMN*));
  q->dout = (Dense**)calloc((size_t)numstacks, sizeof(Dense*));
  if (!q->din || !q->fsmn || !q->dout || Matrix_init(numins, dimproj, 0, &q->proj) != 0 ||
      Matrix_init(numins, dimlinear, 0, &q->work) != 0) {
    seq_free(q);
    return FE_ERR_MEMORY;
  }
  for (int i = 0; i < numstacks; ++i) {
    /* Stacks up to and including the fused one run on the channels, later ones on the single
       pooled row. With numins 2, 4 stacks and fusion 1 the counts are 2, 2, 1, 1. */
    const int chs = q->fusion < 0 || i <= q->fusion ? numins : 1;
    int rc = Dense_init(chs, dimlinear, dimproj, 0, ActNone, &q->din[i]);
    if (rc == 0) rc = FSMN_init(chs, dimproj, lorder, rorder, &q->fsmn[i]);
    if (rc == 0) rc = Dense_init(chs, dimproj, dimlinear, 1, ReLU, &q->dout[i]);
    if (rc != 0) {
      seq_free(q);
      return rc;
    }
  }
  *out = q;
  return 0;
}

/* Channel counts do not enter, as the channels of a stack share weights; moving the fusion leaves
   the total unchanged. */
static int seq_numParams(const void* s) {
  const SequentialFSMN* q = (const SequentialFSMN*)s;
  int n = 0;
  for (int i = 0; i < q->numstacks; ++i)
    n += Dense_numParams(q->din[i]) + FSMN_numParams(q->fsmn[i]) + Dense_numParams(q->dout[i]);
  return n;
}

/* Walks the stacks in the order seq_numParams counts them: din, fsmn, dout. */
static void seq_setParams(void* s, float* p) {
  SequentialFSMN* q = (SequentialFSMN*)s;
  q->params = p;
  for (int i = 0; i < q->numstacks; ++i) {
    Dense_setParams(q->din[i], p);
    p += Dense_numParams(q->din[i]);
    FSMN_setParams(q->fsmn[i], p);
    p += FSMN_numParams(q->fsmn[i]);
    Dense_setParams(q->dout[i], p);
    p += Dense_numParams(q->dout[i]);
  }
}

/* src and dst may be the same matrix, because src is fully consumed into proj before dst is
   written. */
static void seq_stack(SequentialFSMN* q, int i, const Matrix* src, Matrix* dst) {
  Dense_process(q->din[i], src, q->proj);
  FSMN_process(q->fsmn[i], q->proj, q->proj);
  Dense_process(q->dout[i], q->proj, dst);
}

static void seq_process(void* s, const Matrix* in, Matrix* out) {
  SequentialFSMN* q = (SequentialFSMN*)s;
  if (q->fusion < 0) {
    /* Without fusion out has numins rows and can carry the chain from the first stack on. */
    for (int i = 0; i < q->numstacks; ++i) seq_stack(q, i, i == 0 ? in : out, out);
    return;
  }
  /* With fusion out is reported as one row, too small for the channels, so these stacks run in
     work. */
  for (int i = 0; i <= q->fusion; ++i) seq_stack(q, i, i == 0 ? in : q->work, q->work);
  /* Pools after the fused stack's own ReLU output and leaves the single row in out for the
     remaining stacks. */
  dtd_column_max(q->work, q->numins, q->dimlinear, out->rows[0]);
  for (int i = q->fusion + 1; i < q->numstacks; ++i) seq_stack(q, i, out, out);
}

static int seq_type(const void* s) { (void)s; return DTD_LAYER_SEQUENTIAL_FSMN; }
static int seq_numIns(const void* s) { return ((const SequentialFSMN*)s)->numins; }
static int seq_numOuts(const void* s) {
  const SequentialFSMN* q = (const SequentialFSMN*)s;
  return q->fusion < 0 ? q->numins : 1;
}
static int seq_dims(const void* s) { return ((const SequentialFSMN*)s)->dimlinear; }
/* Pooling adds no delay, so the total is the sum over the stacks, fused or not. */
static int seq_delay(const void* s) {
  const SequentialFSMN* q = (const SequentialFSMN*)s;
  return q->numstacks * q->rorder;
}
static float* seq_params(const void* s) { return ((const SequentialFSMN*)s)->params; }
static void seq_summary(const void* s) {
  const SequentialFSMN* q = (const SequentialFSMN*)s;
  printf("SequentialFSMN\nnumins = %d\nnumouts = %d\ndimlinear = %d\ndimproj = %d\nlorder = %d\n"
         "rorder = %d\nnumstacks = %d\nfusionlayer = %d\nnumparams = %d\n",
         q->numins, seq_numOuts(q), q->dimlinear, q->dimproj, q->lorder, q->rorder, q->numstacks,
         q->fusionlayer, seq_numParams(q));
}
static void seq_clear(void* s) {
  SequentialFSMN* q = (SequentialFSMN*)s;
  for (int i = 0; i < q->numstacks; ++i) FSMN_clear(q->fsmn[i]);
}

void SequentialFSMN_mount(SequentialFSMN* layer, Layer* t) {
  *t = (Layer){seq_free,    seq_type,    seq_numIns,    seq_numOuts, seq_dims,
               seq_dims,    seq_delay,   seq_numParams, seq_params,  seq_setParams,
               seq_process, seq_summary, seq_clear,     layer};
}

/* ---- GRU ---- */

struct GRU {
  /* Channels share the weights, but each has its own state row in h. */
  int numchs, dimins, dimouts;
  Activation* act;
  Activation* sigmoid;
  float* params;
  /* Entries 0 to 2 are input matrices, dimouts x dimins, and 3 to 5 recurrent ones, dimouts x
     dimouts. Within each group the order is update gate z, reset gate r, candidate n. */
  const float* m[6];
  /* Biases in the same order as m. Not const, because gru_setParams rewrites them. */
  float* v[6];
  /* Rows are dimouts apart without padding, unlike the weight rows. */
  float* h;                /* numchs x dimouts */
  /* Scratch for one channel at a time; nothing in them survives to the next. */
  float *r, *n, *z, *rec; /* dimouts each */
};

static void gru_free(void* s) {
  GRU* g = (GRU*)s;
  if (!g) return;
  Activation_free(g->act);
  Activation_free(g->sigmoid);
  free(g->h);
  free(g->r);
  free(g->n);
  free(g->z);
  free(g->rec);
  free(g);
}

/* act shapes the candidate state; both gates use SigmoidApprox regardless of it. */
int GRU_init(int numchs, int dimins, int dimouts, int act, GRU** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (!IN_RANGE(numchs, 1, DTD_MAX_CHANNELS) || !IN_RANGE(dimins, 1, DTD_MAX_DIM) ||
      !IN_RANGE(dimouts, 1, DTD_MAX_DIM))
    return FE_ERR_ARGUMENT;
  GRU* g = (GRU*)calloc(1, sizeof *g);
  if (!g) return FE_ERR_MEMORY;
  g->numchs = numchs;
  g->dimins = dimins;
  g->dimouts = dimouts;
  int rc = Activation_init(act, &g->act);
  if (rc == 0) rc = Activation_init(SigmoidApprox, &g->sigmoid);
  if (rc == 0) {
    g->h = (float*)calloc((size_t)numchs * dimouts, sizeof(float));
    g->r = (float*)calloc((size_t)dimouts, sizeof(float));
    g->n = (float*)calloc((size_t)dimouts, sizeof(float));
    g->z = (float*)calloc((size_t)dimouts, sizeof(float));
    g->rec = (float*)calloc((size_t)dimouts, sizeof(float));
    if (!g->h || !g->r || !g->n || !g->z || !g->rec) rc = FE_ERR_MEMORY;
  }
  if (rc != 0) {
    gru_free(g);
    return rc;
  }
  *out = g;
  return 0;
}

/* dimins 6 and dimouts 4 give 3 * 4 * 8 + 3 * 4 * 4 + 6 * 4 = 168. */
static int gru_numParams(const void* s) {
  const GRU* g = (const GRU*)s;
  const int po = dtd_pad(g->dimouts);
  return 3 * g->dimouts * dtd_pad(g->dimins) + 3 * g->dimouts * po + 6 * po;
}

/* Writes to the caller's array, so it must be writable and its contents differ afterwards from
   what was loaded. */
static void gru_setParams(void* s, float* p) {
  GRU* g = (GRU*)s;
  const int po = dtd_pad(g->dimouts);
  g->params = p;
  for (int i = 0; i < 6; ++i) {
    g->m[i] = p;
    /* The six matrices come first, then the six bias rows; the first three matrices are padded by
       input width, the others by output width. */
    p += (size_t)g->dimouts * (i < 3 ? dtd_pad(g->dimins) : po);
  }
  for (int i = 0; i < 6; ++i) {
    g->v[i] = p;
    p += po;
  }
  /* The recurrent biases of the gates fold into the input ones, in the parameter memory. */
  for (int k = 0; k < g->dimouts; ++k) {
    g->v[0][k] += g->v[3][k];
    g->v[1][k] += g->v[4][k];
    /* Zeroing makes a second call on the same memory add nothing. v[5] is kept apart because the
       reset gate multiplies it, so it cannot be folded into v[2]. */
    g->v[3][k] = 0.0f;
    g->v[4][k] = 0.0f;
  }
}

/* acc[o] (+)= M row o . x */
static void matvec(const float* m, int rows, int cols, const float* x, float* acc) {
  /* The stride must match the padding used when the parameters were laid out. */
  const int stride = dtd_pad(cols);
  for (int o = 0; o < rows; ++o) {
    const float* w = m + (size_t)o * stride;
    float s = 0.0f;
    for (int k = 0; k < cols; ++k) s += w[k] * x[k];
    /* Adds to what acc holds, which lets callers preload the bias and chain the input and
       recurrent products. */
    acc[o] += s;
  }
}

/* r, the candidate and z are all computed from the previous state, so h may change only after the
   last of them. */
static void gru_process(void* s, const Matrix* in, Matrix* out) {
  GRU* g = (GRU*)s;
  const int D = g->dimouts, I = g->dimins;
  for (int c = 0; c < g->numchs; ++c) {
    const float* x = in->rows[c];
    float* h = g->h + (size_t)c * D;
    /* Starts from the folded bias, which already contains the recurrent one. */
    memcpy(g->r, g->v[1], sizeof(float) * (size_t)D);
    matvec(g->m[1], D, I, x, g->r);
    matvec(g->m[4], D, D, h, g->r);
    Activation_process(g->sigmoid, g->r, D);
    /* The recurrent term is formed from the full old state and scaled by r afterwards, bias
       included. Applying r to h before the product would give other results. */
    memcpy(g->rec, g->v[5], sizeof(float) * (size_t)D);
    matvec(g->m[5], D, D, h, g->rec);
    memcpy(g->n, g->v[2], sizeof(float) * (size_t)D);
    matvec(g->m[2], D, I, x, g->n);
    for (int k = 0; k < D; ++k) g->n[k] += g->r[k] * g->rec[k];
    Activation_process(g->act, g->n, D);
    memcpy(g->z, g->v[0], sizeof(float) * (size_t)D);
    matvec(g->m[0], D, I, x, g->z);
    matvec(g->m[3], D, D, h, g->z);
    Activation_process(g->sigmoid, g->z, D);
    /* z is the share of the old state that is kept: z = 0.75, h = 2 and n = -2 give 1.5 - 0.5 = 1.
       Entries are independent here, so updating in place is sound. */
    for (int k = 0; k < D; ++k) h[k] = g->z[k] * h[k] + (1.0f - g->z[k]) * g->n[k];
    memcpy(out->rows[c], h, sizeof(float) * (size_t)D);
  }
}

static int gru_type(const void* s) { (void)s; return DTD_LAYER_GRU; }
static int gru_numIns(const void* s) { return ((const GRU*)s)->numchs; }
static int gru_dimIns(const void* s) { return ((const GRU*)s)->dimins; }
static int gru_dimOuts(const void* s) { return ((const GRU*)s)->dimouts; }
static float* gru_params(const void* s) { return ((const GRU*)s)->params; }
static void gru_summary(const void* s) {
  const GRU* g = (const GRU*)s;
  printf("GRU\nnumchs = %d\ndimins = %d\ndimouts = %d\nact = %d\nnumparams = %d\n", g->numchs,
         g->dimins, g->dimouts, Activation_type(g->act), gru_numParams(g));
}
/* Zero is also the state after init; weights and folded biases are not touched. */
static void gru_clear(void* s) {
  GRU* g = (GRU*)s;
  memset(g->h, 0, sizeof(float) * (size_t)g->numchs * g->dimouts);
}

/* The output belongs to the current block, hence no_delay. */
void GRU_mount(GRU* layer, Layer* t) {
  *t = (Layer){gru_free,    gru_type,    gru_numIns,    gru_numIns,  gru_dimIns,
               gru_dimOuts, no_delay,    gru_numParams, gru_params,  gru_setParams,
               gru_process, gru_summary, gru_clear,     layer};
}

/* ---- MaxPooling ---- */

struct MaxPooling {
  int numins, dims;
};

/* There is nothing to own besides the struct, so pool_free is a plain free. */
int MaxPooling_init(int numins, int dims, MaxPooling** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (!IN_RANGE(numins, 1, DTD_MAX_CHANNELS) || !IN_RANGE(dims, 1, DTD_MAX_DIM)) return FE_ERR_ARGUMENT;
  MaxPooling* m = (MaxPooling*)calloc(1, sizeof *m);
  if (!m) return FE_ERR_MEMORY;
  m->numins = numins;
  m->dims = dims;
  *out = m;
  return 0;
}

static void pool_free(void* s) { free(s); }
static int pool_type(const void* s) { (void)s; return DTD_LAYER_MAX_POOLING; }
static int pool_numIns(const void* s) { return ((const MaxPooling*)s)->numins; }
static int one_out(const void* s) { (void)s; return 1; }
static int pool_dims(const void* s) { return ((const MaxPooling*)s)->dims; }
/* Zero parameters, a null pointer and an ignored setParams let the layer sit in the table without
   weights. */
static int no_params(const void* s) { (void)s; return 0; }
static float* null_params(const void* s) { (void)s; return NULL; }
static void ignore_params(void* s, float* p) { (void)s, (void)p; }
/* Writes row 0 of out, matching the single output row that one_out reports. */
static void pool_process(void* s, const Matrix* in, Matrix* out) {
  const MaxPooling* m = (const MaxPooling*)s;
  dtd_column_max(in, m->numins, m->dims, out->rows[0]);
}
static void pool_summary(const void* s) {
  const MaxPooling* m = (const MaxPooling*)s;
  printf("MaxPooling\nnumins = %d\ndims = %d\n", m->numins, m->dims);
}

void MaxPooling_mount(MaxPooling* layer, Layer* t) {
  *t = (Layer){pool_free,    pool_type,    pool_numIns, one_out,     pool_dims,
               pool_dims,    no_delay,     no_params,   null_params, ignore_params,
               pool_process, pool_summary, no_clear,    layer};
}

/* ---- Attention ---- */

struct Attention {
  /* numouts 1 merges the channels into one window; numouts equal to numins gives each channel its
     own. */
  int numins, numouts, dimfeat, dimatt, attwsize, window; /* window: entries per window */
  float* params;
  /* w, bias and v point into the borrowed array: dimatt padded rows, then two padded vectors of
     dimatt. */
  const float* w;
  const float* bias;
  const float* v;
  float* history; /* numouts windows of window rows x stride */
  float* weights; /* numouts windows of window entries, newest last */
  float* hidden;  /* dimatt */
};

static void att_free(void* s) {
  Attention* a = (Attention*)s;
  if (!a) return;
  free(a->history);
  free(a->weights);
  free(a->hidden);
  free(a);
}

int Attention_init(int numins, int numouts, int dimfeat, int dimatt, int attwsize, Attention** out) {
  if (!out) return FE_ERR_ARGUMENT;
  *out = NULL;
  if (!IN_RANGE(numins, 1, DTD_MAX_CHANNELS) || (numouts != numins && numouts != 1) ||
      !IN_RANGE(dimfeat, 1, DTD_MAX_DIM) || !IN_RANGE(dimatt, 1, DTD_MAX_DIM) ||
      !IN_RANGE(attwsize, 1, DTD_MAX_WINDOW))
    return FE_ERR_ARGUMENT;
  Attention* a = (Attention*)calloc(1, sizeof *a);
  if (!a) return FE_ERR_MEMORY;
  a->numins = numins;
  a->numouts = numouts;
  a->dimfeat = dimfeat;
  a->dimatt = dimatt;
  a->attwsize = attwsize;
  /* A merged window holds attwsize blocks of every channel: attwsize 3 and numins 2 make 6
     entries, against 3 per channel when they are separate. */
  a->window = numouts == 1 ? attwsize * numins : attwsize;
  const size_t entries = (size_t)numouts * a->window;
  a->history = (float*)calloc(entries * dtd_pad(dimfeat), sizeof(float));
  a->weights = (float*)malloc(entries * sizeof(float));
  a->hidden = (float*)calloc((size_t)dimatt, sizeof(float));
  if (!a->history || !a->weights || !a->hidden) {
    att_free(a);
    return FE_ERR_MEMORY;
  }
  /* Weight 1 is exp(0), so unfilled entries take part as zero rows. With a window of 3 and a first
     row that also scores 0, an input of 6 comes out as 6 / 3 = 2. */
  for (size_t k = 0; k < entries; ++k) a->weights[k] = 1.0f;
  *out = a;
  return 0;
}

/* dimfeat 6 and dimatt 4 give 4 * 8 + 2 * 4 = 40. */
static int att_numParams(const void* s) {
  const Attention* a = (const Attention*)s;
  return a->dimatt * dtd_pad(a->dimfeat) + 2 * dtd_pad(a->dimatt);
}

static void att_setParams(void* s, float* p) {
  Attention* a = (Attention*)s;
  a->params = p;
  a->w = p;
  a->bias = p + (size_t)a->dimatt * dtd_pad(a->dimfeat);
  a->v = a->bias + dtd_pad(a->dimatt);
}

/* The first loop stores the new rows with their weights; the second averages each window. Old
   weights are reused, so a row is scored once, on arrival. */
static void att_process(void* s, const Matrix* in, Matrix* out) {
  Attention* a = (Attention*)s;
  const int stride = dtd_pad(a->dimfeat);
  for (int i = 0; i < a->numins; ++i) {
    /* When merging, the channels push into window 0 in turn, so one block shifts it by numins
       entries. */
    const int w = a->numouts == 1 ? 0 : i;
    float* hist = a->history + (size_t)w * a->window * stride;
    float* wts = a->weights + (size_t)w * a->window;
    const float* x = in->rows[i];
    /* A window of one entry moves nothing here and is simply overwritten. */
    memmove(hist, hist + stride, sizeof(float) * (size_t)(a->window - 1) * stride);
    /* Copies dimfeat values; the padding behind them stays zero from the calloc. */
    memcpy(hist + (size_t)(a->window - 1) * stride, x, sizeof(float) * (size_t)a->dimfeat);
    for (int j = 0; j < a->dimatt; ++j) a->hidden[j] = a->bias[j];
    matvec(a->w, a->dimatt, a->dimfeat, x, a->hidden);
    /* The score is v . tanh(W x + bias), a single number per row. */
    float score = 0.0f;
    for (int j = 0; j < a->dimatt; ++j) score += a->v[j] * TanhApprox_tanh(a->hidden[j]);
    /* Must shift in step with the history, so that entry k of both refers to the same row. */
    memmove(wts, wts + 1, sizeof(float) * (size_t)(a->window - 1));
    /* Stored without normalising, as the sum changes whenever an entry enters or leaves the
       window. */
    wts[a->window - 1] = expf(score);
  }
  for (int o = 0; o < a->numouts; ++o) {
    const float* hist = a->history + (size_t)o * a->window * stride;
    const float* wts = a->weights + (size_t)o * a->window;
    float* y = out->rows[o];
    float sum = 0.0f;
    for (int d = 0; d < a->dimfeat; ++d) y[d] = 0.0f;
    for (int k = 0; k < a->window; ++k) {
      sum += wts[k];
      for (int d = 0; d < a->dimfeat; ++d) y[d] += wts[k] * hist[(size_t)k * stride + d];
    }
    /* Dividing by the weight sum turns the stored exponentials into softmax weights. Weights 1 and
       3 on values 2 and 6 give (2 + 18) / 4 = 5. */
    for (int d = 0; d < a->dimfeat; ++d) y[d] /= sum;
  }
}

static int att_type(const void* s) { (void)s; return DTD_LAYER_ATTENTION; }
static int att_numIns(const void* s) { return ((const Attention*)s)->numins; }
static int att_numOuts(const void* s) { return ((const Attention*)s)->numouts; }
static int att_dims(const void* s) { return ((const Attention*)s)->dimfeat; }
static float* att_params(const void* s) { return ((const Attention*)s)->params; }
static void att_summary(const void* s) {
  const Attention* a = (const Attention*)s;
  printf("Attention\nnumins = %d\nnumouts = %d\ndimfeat = %d\ndimatt = %d\nattwsize = %d\nnumparams = %d\n",
         a->numins, a->numouts, a->dimfeat, a->dimatt, a->window, att_numParams(a));
}

/* Width is the same on both sides, so att_dims fills both slots, while row counts differ when
   channels are merged. */
void Attention_mount(Attention* layer, Layer* t) {
  *t = (Layer){att_free,    att_type,    att_numIns,    att_numOuts, att_dims,
               att_dims,    no_delay,    att_numParams, att_params,  att_setParams,
               att_process, att_summary, no_clear,      layer};
}
