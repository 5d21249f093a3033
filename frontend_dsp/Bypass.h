/* Bypass monitor: while the playback reference stays silent (mean magnitude <= 1/4096) for 100
 * blocks, the output becomes the raw microphone delayed by the chain's latency; when the
 * reference returns it switches back. Both switches cross-fade over 128 samples.
 * States: 0 processed, 1 entering bypass, 2 bypassed, 3 leaving bypass. */
#ifndef FRONTEND_DSP_BYPASS_H_
#define FRONTEND_DSP_BYPASS_H_

#ifdef __cplusplus
extern "C" {
#endif

#define BYPASS_FADE_LEN 256
#define BYPASS_HOLD_BLOCKS 100
#define BYPASS_BYPASSED 2 /* the state whose blocks leave as the raw microphone */

typedef struct Bypass {
  int latency;   /* a, samples */
  int blocksize; /* b, samples (>= 128) */
  int ringlen;   /* a + b */
  short* ring;
  short* raw; /* blocksize samples of scratch */
  int wpos;
  int hold;
  int state;
  short fade[BYPASS_FADE_LEN];
} Bypass;

/* The monitor, or null for latency < 0, blocksize <= 0 or no memory. */
Bypass* Bypass_init(int latency, int blocksize);
/* Stores the microphone block (float, +-1 scale) and checks the reference block. 0, or -1 for
 * a missing argument. */
int Bypass_get_data(Bypass* bp, const float* mic, const float* ref);
/* Applies the state to the output block in place (and copies the raw block to `copy` while
 * bypassed). 0 (states 0 and 2), 1 bypass entered, 2 bypass left, -1 missing bypass or block. */
int Bypass_process(Bypass* bp, short* out, short* copy);
/* 0, or -1 for none. */
int Bypass_deInit(Bypass* bp);

/* Copies count samples of a ring of length ringlen from start, wrapping. */
void ring_buf_read(short* dst, const short* ring, int count, int ringlen, int start);
/* y = floor(x * 32768 + 0.5), limited to -32768 .. 32767. */
void pcm_fp32_to_int16(short* dst, const float* src, int count);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_BYPASS_H_ */
