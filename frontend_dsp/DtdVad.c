/*
 * Gathers two calls of 160 samples per signal into a block of 320, passes it through the HPF and
 * the PPFBank analyzer, and lets the NNDTD detector judge the spectra. The detector's answer is
 * reduced to 1 or 0 and kept in decision. A call that fills just the first half returns the
 * decision of the previous block.
 */
#include "frontend_dsp/DtdVad.h"

#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/DtdDetector.h"
#include "frontend_dsp/HPF.h"
#include "frontend_dsp/PPFBank.h"

enum { kHalf = 160, kBlock = 320 };

/* Between calls fill is either 0 or kHalf. decision starts at 0 through calloc. */
struct DtdVadNs {
  int fill;
  Matrix* time; /* microphone row, reference row */
  HPF* hpf;
  PPFBankAnalyzer* analyzer;
  ComplexMatrix* spectra;
  ComplexMatrix* mic_view;
  ComplexMatrix* ref_view;
  NNDTD* dtd;
  float decision;
};

void dtd_vad_ns_free(DtdVadNs* v) {
  if (!v) return;
  Matrix_free(v->time);
  HPF_free(v->hpf);
  PPFBankAnalyzer_free(v->analyzer);
  ComplexMatrix_free(v->spectra);
  ComplexMatrix_free(v->mic_view);
  ComplexMatrix_free(v->ref_view);
  NNDTD_free(v->dtd);
  free(v);
}

DtdVadNs* dtd_vad_ns_init(const char* model_file) {
  if (!model_file || !model_file[0]) return NULL;
  DtdVadNs* v = (DtdVadNs*)calloc(1, sizeof *v);
  if (!v) return NULL;
  const NNDTDParams params = {16000, 1, 1, 1, kBlock, 0.0f, 0.3f, 0.2f, model_file};
  if (PPFBankAnalyzer_init(2, 5, &v->analyzer) != 0 || HPF_init(2, kBlock, 4, &v->hpf) != 0 ||
      Matrix_init(2, kBlock, 0, &v->time) != 0 || ComplexMatrix_init(2, kBlock, 0, &v->spectra) != 0 ||
      ComplexMatrix_init(1, kBlock, 1, &v->mic_view) != 0 ||
      ComplexMatrix_init(1, kBlock, 1, &v->ref_view) != 0 || NNDTD_init(&params, &v->dtd) != 0) {
    /* The chain above stops at the first failure, and calloc has left the members not yet reached
       null. */
    dtd_vad_ns_free(v);
    return NULL;
  }
  /* Attached once, here: every later analyzer run writes into spectra, and the detector reads the
     result through these two one-row views. */
  ComplexMatrix_rows(v->spectra, 0, v->mic_view);
  ComplexMatrix_rows(v->spectra, 1, v->ref_view);
  return v;
}

float dtd_vad_ns(DtdVadNs* v, const float* mic, const float* ref) {
  if (!v || !mic || !ref) return 0.0f;
  memcpy(v->time->rows[0] + v->fill, mic, sizeof(float) * kHalf);
  memcpy(v->time->rows[1] + v->fill, ref, sizeof(float) * kHalf);
  v->fill += kHalf;
  if (v->fill < kBlock) return v->decision;
  HPF_process(v->hpf, v->time, v->time);
  PPFBankAnalyzer_process(v->analyzer, v->time, v->spectra);
  const NNDTDBlock block = {NULL, v->mic_view, v->ref_view, NULL, NULL};
  NNDTD_update(v->dtd, &block);
  /* Exactly 0.5 counts as active. */
  v->decision = NNDTD_isActive(v->dtd)[0] >= 0.5f ? 1.0f : 0.0f;
  v->fill = 0;
  return v->decision;
}
