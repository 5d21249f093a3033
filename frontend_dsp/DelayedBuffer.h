/* Multichannel integer delay line on 16-bit planar blocks (numchs runs of blocksize samples). */
#ifndef FRONTEND_DSP_DELAYEDBUFFER_H_
#define FRONTEND_DSP_DELAYEDBUFFER_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DelayedBuffer {
  int numchs;
  int blocksize;
  int capacity;
  int ringlen; /* blocksize + capacity */
  int delay;
  int wpos;
  short* ring; /* numchs rings of ringlen */
} DelayedBuffer;

/* All sizes > 0. 0, or FE_ERR_MEMORY with *out null. */
int DelayedBuffer_init(int numchs, int blocksize, int capacity, DelayedBuffer** out);
/* 0 <= delay <= capacity; takes effect at the next block, without a cross-fade. */
void DelayedBuffer_setDelay(DelayedBuffer* d, int delay);
int DelayedBuffer_capacity(const DelayedBuffer* d);
/* In place: the block leaves delayed by the current delay. */
void DelayedBuffer_process(DelayedBuffer* d, short* block);
void DelayedBuffer_free(DelayedBuffer* d);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_DELAYEDBUFFER_H_ */
