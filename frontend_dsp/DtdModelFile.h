/* Text model files of the double-talk detector's network: one signed decimal integer per line,
 * each the bit pattern of one float. */
#ifndef FRONTEND_DSP_DTDMODELFILE_H_
#define FRONTEND_DSP_DTDMODELFILE_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whole file into a new float array (the caller frees it). 0; -97 for a null or
 * empty path, a file that cannot be opened or a value outside the 32-bit range; -95 memory. */
int Model_loadParams(const char* path, int* count, float** params);

/* The same reading over text in memory (the file form feeds its bytes through this). */
int Model_parseParams(const char* text, size_t length, int* count, float** params);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DTDMODELFILE_H_ */
