/* Helpers shared by the library's own sources; not part of its interface. */
#ifndef FRONTEND_DSP_DSPINTERNAL_H_
#define FRONTEND_DSP_DSPINTERNAL_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rotates n elements of `size` bytes by one place: left (first becomes last) or right. */
void DspRotate(void* base, int n, size_t size, int left);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DSPINTERNAL_H_ */
