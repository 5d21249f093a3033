/* Entry points of the double-talk voice-activity gain: every 10 ms block of the processed
 * microphone and the reference (160 floats each at 16 kHz) gives 1 while near-end voice is
 * active, else 0. The decision is re-made every second call (20 ms); the first call returns 0.
 * init returns null when the model file is missing, unreadable or inconsistent. */
#ifndef FRONTEND_DSP_DTDVAD_H_
#define FRONTEND_DSP_DTDVAD_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DtdVadNs DtdVadNs;

DtdVadNs* dtd_vad_ns_init(const char* model_file);
float dtd_vad_ns(DtdVadNs* vad, const float* mic, const float* ref);
void dtd_vad_ns_free(DtdVadNs* vad);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DTDVAD_H_ */
