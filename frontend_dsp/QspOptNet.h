/* QspOpt network models and their fixed-point runtime.
 *
 * A model file is read once into an immutable model image; any number of instances are built
 * on it. An instance never allocates: the caller asks for the size of its object memory and of
 * its scratch memory, allocates both and hands them in. Activations travel between layers as
 * i16dq values (QspOptKernels.h); weights are int8, half or float per layer.
 *
 * Model file (little-endian, "int" = int32): name length (0..127), name, kind (32: no
 * quantisation array), front-end flag, network flag, [front-end block, skipped], [input
 * dimension, layer count, mean (sized int32 array), mean Q, scale (sized int32 array), scale
 * shift, layer kinds (counted), dimensions (counted, layers + 1), FSMN descriptors (counted, 4
 * per FSMN layer: left stride, left order, right stride, right order), quantisation bytes
 * (sized, absent for kind 32), biases (sized float32), weights (sized; read as s * n bytes),
 * FSMN coefficients (sized int16), prior (sized int16)]. A counted array is n then n ints; a
 * sized array is an element size s, and when s > 0 a count n and n * s bytes.
 *
 * Layer kinds: 0/6/9 int8 full connection with bias (none/ReLU/sigmoid), 1/7/10 float,
 * 2/8/11 half; 3/4/5 int8/float/half without bias or activation; 12 FSMN memory block;
 * 13 save the input for a skip connection; 14 add the saved input; 15 prior subtraction.
 * int8 layers take one row shift byte per output; their float biases become int32
 * round(b * 2^(shift + 15)) at load (a bias beyond 32 bits rejects the model).
 *
 * Threads: the model is read-only after loading and may be shared; an instance and its scratch
 * belong to one thread at a time. */
#ifndef FRONTEND_DSP_QSPOPTNET_H_
#define FRONTEND_DSP_QSPOPTNET_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QspOptModel QspOptModel;
typedef struct QspOptNnInst QspOptNnInst;

enum { QSPOPT_IN_INT32 = 2, QSPOPT_IN_FLOAT = 3 };

/* Output of one inference: frames x streams vectors of the output dimension (int16, one
 * exponent per vector: value = data / 2^q). Valid until the next inference on the instance. */
typedef struct QspOptNnOut {
  const int16_t* data;
  const int8_t* q;
  int frames;
} QspOptNnOut;

/* Reads a model file; null on any failure (unreadable, truncated or inconsistent file). Silent:
 * the caller logs. Release with QspOpt_ReleaseModel. */
QspOptModel* QspOpt_CreateModelFromBin(const char* path);
/* The same from bytes in memory (the bytes are copied; they need not outlive the call). */
QspOptModel* QspOpt_CreateModelFromMem(const void* data, size_t size);
/* -1 for null, else 0. */
int QspOpt_ReleaseModel(QspOptModel* model);

const char* QspOpt_ModelName(const QspOptModel* model);
int QspOpt_ModelKind(const QspOptModel* model);
/* Dimension entry 0 and the last one; 0 for a model without a network. */
int QspOpt_NnGetInDim(const QspOptModel* model);
int QspOpt_NnGetOutDim(const QspOptModel* model);
int QspOpt_NnGetLayerCount(const QspOptModel* model);

/* Arena placement. The alignment is 4 when align < 5, else the lowest set bit of align (at most
 * 2^15). The size reported is len + alignment. With a cursor the result is the first multiple
 * of the alignment at or after *cursor, its len bytes are zeroed and *cursor advances by
 * len + alignment; without one only the size is reported. len <= 0 reports 0, returns null. */
void* QspOpt_MallocAligned(uint8_t** cursor, size_t* out_size, long len, int align);
/* The same, storing the result into *slot when slot and owner are both given; returns the
 * size. */
size_t QspOpt_AlignedMallocSetPointerAndRetAllocSize(void** slot, uint8_t** cursor,
                                                     const void* owner, long len, int align);

/* Object memory for an instance running up to max_frames frames of `streams` streams per call;
 * 0 for a null model, a model without a network or non-positive sizes. */
size_t QspOpt_NnGetObjMemSize(const QspOptModel* model, int max_frames, int streams);
/* Places an instance in `memory` (at least QspOpt_NnGetObjMemSize bytes) and returns the first
 * address after it, or null (nothing is placed). */
void* QspOpt_NnSetObjMemAndInit(QspOptNnInst** inst, const QspOptModel* model, void* memory,
                                int max_frames, int streams);
/* Scratch memory needed per call. */
size_t QspOpt_NnGetTmpMemSize(const QspOptModel* model, int max_frames, int streams);
/* Places the scratch (at least QspOpt_NnGetTmpMemSize bytes); -1 for a null argument, else 0.
 * Instances used by one thread may share one scratch area. */
int QspOpt_NnSetTmpMem(QspOptNnInst* inst, const QspOptModel* model, void* memory);

/* Runs `frames` frames (frames x streams input vectors, frame-major). input_type:
 * QSPOPT_IN_INT32 (int32 values with Q input_q) or QSPOPT_IN_FLOAT. Returns -1 for a null
 * argument or missing scratch, -2 for frames <= 0 or above the instance's maximum, -3 for an
 * unknown input type; 0 otherwise, with out->frames possibly 0 while a look-ahead fills. */
int QspOpt_NnInference(QspOptNnInst* inst, const void* input, int input_q, int input_type,
                       int frames, QspOptNnOut* out);
/* Clears every layer's history (the next frames start a new stream); -1 for null. */
int QspOpt_NnReset(QspOptNnInst* inst);
/* Frames held back before the first output: sum over FSMN layers of right stride x right
 * order; 0 for null. */
int QspOpt_NnGetCurRemainFrmNum(const QspOptNnInst* inst);
/* The same from a model. */
int QspOpt_NnGetLookAhead(const QspOptModel* model);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_QSPOPTNET_H_ */
