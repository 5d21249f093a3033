/* The double-talk detector's layered network: a chain of layers built from a text model's value
 * array (DtdModelFile.h), run once per block on a matrix with one feature row per channel. Every
 * layer keeps the history it needs between blocks. Parameter blocks use the padded layout of the
 * DSP containers (rows padded to groups of four floats) and are used in place.
 *
 * Model files are outside input: every header value is range-checked, the layers must chain
 * (channels and row lengths of each layer's input equal the previous layer's output) and the
 * array must hold every value the layers need; anything else gives -97. */
#ifndef FRONTEND_DSP_DTDMODEL_H_
#define FRONTEND_DSP_DTDMODEL_H_

#include "frontend_dsp/DspContainers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Layer type codes. */
enum {
  DTD_LAYER_DENSE = 1,
  DTD_LAYER_GRU = 2,
  DTD_LAYER_ATTENTION = 3,
  DTD_LAYER_FSMN = 4,
  DTD_LAYER_SEQUENTIAL_FSMN = 5,
  DTD_LAYER_FSMN_SELE = 6,
  DTD_LAYER_DFSMN = 8,
  DTD_LAYER_MAX_POOLING = 9
};

/* Bounds on header values (larger models are refused with -97). */
#define DTD_MAX_LAYERS 64
#define DTD_MAX_CHANNELS 64
#define DTD_MAX_DIM 4096
#define DTD_MAX_ORDER 256
#define DTD_MAX_STACKS 16
#define DTD_MAX_WINDOW 1024

/* The common layer interface: one table per layer, the operations in this order. */
typedef struct Layer {
  void (*free)(void* self);
  int (*type)(const void* self);
  int (*numIns)(const void* self);
  int (*numOuts)(const void* self);
  int (*dimIns)(const void* self);
  int (*dimOuts)(const void* self);
  int (*delayBlocks)(const void* self);
  int (*numParams)(const void* self);
  float* (*params)(const void* self);
  void (*setParams)(void* self, float* params);
  /* in: numIns x dimIns, out: numOuts x dimOuts. */
  void (*process)(void* self, const Matrix* in, Matrix* out);
  void (*printSummary)(const void* self);
  void (*clear)(void* self);
  void* self;
} Layer;

typedef struct Dense Dense;
typedef struct GRU GRU;
typedef struct Attention Attention;
typedef struct FSMN FSMN;
typedef struct SequentialFSMN SequentialFSMN;
typedef struct FSMNSele FSMNSele;
typedef struct DFSMN DFSMN;
typedef struct MaxPooling MaxPooling;

/* Every init returns 0, -95 (memory) or -97 (an argument out of range); *out stays null on
 * failure. Every mount fills the table with the layer and its operations. */
int Dense_init(int numchs, int dimins, int dimouts, int hasbias, int act, Dense** out);
void Dense_mount(Dense* layer, Layer* table);
int GRU_init(int numchs, int dimins, int dimouts, int act, GRU** out);
void GRU_mount(GRU* layer, Layer* table);
int Attention_init(int numins, int numouts, int dimfeat, int dimatt, int attwsize, Attention** out);
void Attention_mount(Attention* layer, Layer* table);
int FSMN_init(int numchs, int dims, int lorder, int rorder, FSMN** out);
void FSMN_mount(FSMN* layer, Layer* table);
int SequentialFSMN_init(int numins, int dimlinear, int dimproj, int lorder, int rorder,
                        int numstacks, int fusionlayer, SequentialFSMN** out);
void SequentialFSMN_mount(SequentialFSMN* layer, Layer* table);
int FSMNSele_init(int numins, int numouts, int dimins, int dimlinear, int dimproj, int lorder,
                  int rorder, FSMNSele** out);
void FSMNSele_mount(FSMNSele* layer, Layer* table);
int DFSMN_init(int numchs, int dimins, int dimexpand, int dimouts, int lorder, int rorder,
               int numstacks, DFSMN** out);
void DFSMN_mount(DFSMN* layer, Layer* table);
int MaxPooling_init(int numins, int dims, MaxPooling** out);
void MaxPooling_mount(MaxPooling* layer, Layer* table);

typedef struct Model Model;

/* numins, numouts > 0; params holds count values. 0 and the model; -95 memory; -97 for a header
 * or layer argument out of range, a layer code not in the table, layers that do not chain, or
 * too few values. The caller keeps params alive while the model exists. */
int Model_init(int numins, int numouts, float* params, int count, Model** out);
/* in: numins x dimIns, out: numouts x dimOuts; 0, or -97 for other shapes. */
int Model_process(Model* model, const Matrix* in, Matrix* out);
int Model_dimIns(const Model* model);
int Model_dimOuts(const Model* model);
int Model_numLayers(const Model* model);
/* 10 + 10 x layers + the layers' parameter counts. */
int Model_numParams(const Model* model);
const Layer* Model_layer(const Model* model, int i);
/* Forgets every layer's history. */
void Model_clear(Model* model);
/* Frees the layers and the intermediate matrices, not the parameter array. */
void Model_free(Model* model);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DTDMODEL_H_ */
