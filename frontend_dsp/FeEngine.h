/* The front end's function interface: configure with fe_get_defaultParams, create with fe_init,
 * feed microphone and reference PCM of any length with fe_process (whole 10 ms frames are cut
 * through two byte FIFOs and run through the chosen algorithm set), release with fe_uninit.
 * One handle is used by one thread at a time; fe_get_version writes one shared buffer. */
#ifndef FRONTEND_DSP_FEENGINE_H_
#define FRONTEND_DSP_FEENGINE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum FE_ALG_TYPE {
  FE_ALG_TYPE_NONE = 0,
  FE_ALG_TYPE_AEC = 1,
  FE_ALG_TYPE_AEC_ANS = 2,
  FE_ALG_TYPE_AEC_ANS_AGC = 3,
  FE_ALG_TYPE_NN = 4,
  FE_ALG_TYPE_PIPELINE = 5, /* the echo-cancellation pipeline */
  FE_ALG_TYPE_RTC = 6       /* present as stubs only */
} FE_ALG_TYPE;

typedef enum FE_RESET_MODE {
  FE_RESET_FIFO = 0,      /* empties the input FIFOs */
  FE_RESET_ESTIMATOR = 1  /* also re-creates the delay estimator */
} FE_RESET_MODE;

/* Copied by value into the engine by fe_init. The model paths are read during fe_init only;
 * `asr_src` is kept as a pointer and must outlive the engine. */
typedef struct fe_config {
  const char* aes_model_file;    /* residual-echo suppressor model; null: no such stage */
  const char* nnmask_model_file; /* noise suppressor model; null: no such stage */
  const char* vad_model_file;    /* double-talk gain model; null: no such stage */
  int32_t sampling_rate;         /* 16000 or 48000 */
  int32_t mic_num;               /* 1 */
  int32_t ref_num;               /* 1 */
  int32_t out_num;               /* 1 */
  int32_t bytes_per_sample;      /* 2 */
  FE_ALG_TYPE alg_type;          /* 5 or 6 */
  int32_t alg_TDE_enable;
  int32_t alg_TDE_fixed; /* ms, 1..500 delays the reference by 16 samples per ms */
  int32_t alg_TDE_auto;  /* ms, 81..500 search range (else 80 ms); above 200 a longer tail */
  int32_t alg_AEC_enable;
  int32_t alg_reserved;
  int32_t alg_ANS_enable;
  int32_t alg_AGC_enable;
  int32_t alg_VAD_delay; /* ms of the double-talk delay line; <= 0: none */
  int32_t alg_AES_alignEn;
  float alg_AES_beta_vad; /* < 0: from the model file */
  float alg_AES_beta_asr;
  const char* asr_src; /* stage copied to the second output */
  int32_t alg_RAMP_enable;
} fe_config;

/* Return codes. */
enum {
  FE_RC_OK = 0,
  FE_RC_NULL = -1,
  FE_RC_BAD_LENGTH = -2,
  FE_RC_UNSUPPORTED = -3,
  FE_RC_REF_SHORT = -12
};

int fe_get_defaultParams(fe_config* config);
/* "<sdk date>;<version of the set>"; a constant text per type. */
const char* fe_get_version(FE_ALG_TYPE alg);
void* fe_init(const fe_config* config);
/* `len` bytes of each input; out and out2 (optional) must hold len plus one frame. */
int fe_process(void* handle, const char* mic, const char* ref, int len, char* out, char* out2,
               int* out_len);
int fe_reset(void* handle, FE_RESET_MODE mode);
int fe_apply_scale(void* handle, int scale);
int fe_uninit(void** handle);

/* Byte FIFO; writes beyond the capacity overwrite the oldest bytes. */
typedef struct my_fifo {
  uint8_t* data;
  uint32_t capacity;
  uint32_t wpos;
  uint32_t rpos;
  uint32_t count;
} my_fifo;

my_fifo* my_fifo_alloc(unsigned size);
int my_fifo_put(my_fifo* fifo, const void* src, unsigned len);
int my_fifo_get_nonblock(my_fifo* fifo, void* dst, unsigned len);
int my_fifo_get(my_fifo* fifo, void* dst, unsigned len);
int my_fifo_clear(my_fifo* fifo);
int my_fifo_free(my_fifo* fifo);
int get_fifo_count(const my_fifo* fifo);

/* The rtc set: stubs that say so on standard output; the inits give null. */
void* fe_rtc16k_init(const fe_config* config);
int fe_rtc16k_process_micref(void* h, const char* mic, const char* ref, int len, short* out,
                             short* out2, int* out_len);
int fe_rtc16k_uninit(void** h);
void* fe_rtc48k_init(const fe_config* config);
int fe_rtc48k_process_micref(void* h, const char* mic, const char* ref, int len, short* out,
                             short* out2, int* out_len);
int fe_rtc48k_uninit(void** h);
const char* fe_rtc_get_version(void);

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_FEENGINE_H_ */
