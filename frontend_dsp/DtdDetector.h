/* The double-talk detector: log-mel features of the sub-band spectra (FeatFBank), a layered
 * network giving two state probabilities per microphone (DtdModel.h) and a two-state adaptive
 * hidden Markov endpointer with Viterbi traceback and minimum durations (HMMTran, HMMEPD). */
#ifndef FRONTEND_DSP_DTDDETECTOR_H_
#define FRONTEND_DSP_DTDDETECTOR_H_

#include "frontend_dsp/DspContainers.h"
#include "frontend_dsp/DtdModel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FBANK_SIZE 40
#define NUM_STATES 2

typedef struct FeatFBank FeatFBank;

/* fs >= 0 (0: 16000); numchs, numbins, featsize > 0; mode 0 (log), 1 (running mean and
 * deviation) or 2 (power-law compression); 0 <= frlower <= frupper <= 1 (0: the defaults 0.0125
 * and 0.975 of half the rate). 0; -95 memory; -97 arguments out of range. */
int FeatFBank_init(int fs, int numchs, int numbins, int featsize, int mode, FeatFBank** out,
                   float frlower, float frupper);
/* spectra: numchs x numbins; features: numchs x featsize. */
void FeatFBank_process(FeatFBank* bank, const ComplexMatrix* spectra, Matrix* features);
/* One channel's row (the channel picks the normalising state). */
void FeatFBank_processRow(FeatFBank* bank, int ch, const DspComplex* spectrum, float* features);
/* featsize + 2 band edges (bin indices). */
const int* FeatFBank_edges(const FeatFBank* bank);
void FeatFBank_free(FeatFBank* bank);

typedef struct HMMTran HMMTran;

/* numstates >= 2 (else -97); backsize < 1 means 100; lambda <= 0 means 0.99. Starts reset. */
int HMMTran_init(int numstates, int backsize, HMMTran** out, float lambda);
void HMMTran_reset(HMMTran* hmm);
/* Copies the n x n row-major matrix in (unless it is the model's own), adds 0.001 to every
 * entry and normalises every row. */
void HMMTran_setTranProb(HMMTran* hmm, const float* matrix);
const float* HMMTran_tranProb(const HMMTran* hmm);
/* obs: one likelihood per state; returns the posterior (numstates entries). */
const float* HMMTran_update(HMMTran* hmm, const float* obs);
/* The backsize-long best state sequence ending at the current block. */
const int* HMMTran_bestPath(HMMTran* hmm);
int HMMTran_backSize(const HMMTran* hmm);
void HMMTran_clear(HMMTran* hmm);
void HMMTran_free(HMMTran* hmm);

/* Divides by the sum; a sum below 1e-6 makes every entry 1/count. */
void normalizeProb_fv(float* values, int count);

typedef struct HMMEPD HMMEPD;

/* numchs > 0; a (<= 0: 3) blocks to switch on; b (<= 0: 25) blocks to switch off. */
int HMMEPD_init(int numchs, int a, int b, HMMEPD** out, float lambda);
/* likelihoods: numchs x 2 (inactive, active). */
void HMMEPD_update(HMMEPD* epd, const Matrix* likelihoods);
/* numchs flags, 0 or 1. */
const float* HMMEPD_isActive(const HMMEPD* epd);
void HMMEPD_free(HMMEPD* epd);

typedef struct NNDTDParams {
  int fs; /* not read */
  int nummics;
  int numrefs;
  int numouts; /* must equal nummics */
  int numbins;
  float lambda;    /* 0: 0.99 */
  float minactive; /* seconds */
  float mininactive;
  const char* model_file;
} NNDTDParams;

typedef struct NNDTDBlock {
  const void* unused;
  const ComplexMatrix* mic;    /* nummics x numbins */
  const ComplexMatrix* ref;    /* >= 1 row x numbins (with references) */
  const Matrix* mic_features;  /* nummics x 40, or null to compute them */
  const Matrix* ref_features;  /* >= 1 row x 40, or null */
} NNDTDBlock;

typedef struct NNDTD NNDTD;

/* 0; -95 memory; -97 for bad counts, a model file that cannot be read, a value count other than
 * the model's parameter count, or a model whose rows do not fit (dimins 40 without references,
 * at least 80 with; dimouts 2); model errors pass through. */
int NNDTD_init(const NNDTDParams* params, NNDTD** out);
void NNDTD_update(NNDTD* dtd, const NNDTDBlock* block);
const float* NNDTD_isActive(const NNDTD* dtd);
/* The network output of the last block (nummics x 2). */
const Matrix* NNDTD_probabilities(const NNDTD* dtd);
void NNDTD_free(NNDTD* dtd);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DTDDETECTOR_H_ */
