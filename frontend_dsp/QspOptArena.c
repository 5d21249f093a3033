/* Arena placement: one routine sizes a set of pieces (no cursor) and places them (cursor into
 * the caller's memory), so both passes visit the same pieces in the same order. */
#include <stdint.h>
#include <string.h>

#include "frontend_dsp/QspOptNet.h"

void* QspOpt_MallocAligned(uint8_t** cursor, size_t* out_size, long len, int align) {
  if (out_size) *out_size = 0;
  if (len <= 0) return NULL;
  size_t a = 4;
  if (align >= 5) {
    a = (size_t)((unsigned)align & (0u - (unsigned)align));
    if (a > 32768u) a = 32768u;
  }
  if (out_size) *out_size = (size_t)len + a;
  if (cursor == NULL || *cursor == NULL) return NULL;
  const uintptr_t p = ((uintptr_t)*cursor + a - 1) & ~(uintptr_t)(a - 1);
  memset((void*)p, 0, (size_t)len);
  *cursor += (size_t)len + a;
  return (void*)p;
}

size_t QspOpt_AlignedMallocSetPointerAndRetAllocSize(void** slot, uint8_t** cursor,
                                                     const void* owner, long len, int align) {
  size_t size = 0;
  void* p = QspOpt_MallocAligned(owner != NULL ? cursor : NULL, &size, len, align);
  if (slot != NULL && owner != NULL) *slot = p;
  return size;
}
