#include "frontend_dsp/DtdVad.h"

#include <stddef.h>

/* The double-talk detector's models are not supported by this build yet: a configured
 * detector fails the pipeline's set-up instead of running without it. */
DtdVadNs* dtd_vad_ns_init(const char* model_file) {
  (void)model_file;
  return NULL;
}

float dtd_vad_ns(DtdVadNs* vad, const float* mic, const float* ref) {
  (void)vad, (void)mic, (void)ref;
  return 1.0f;
}

void dtd_vad_ns_free(DtdVadNs* vad) { (void)vad; }
