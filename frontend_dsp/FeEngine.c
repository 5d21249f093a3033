/*
 * Cuts microphone and reference PCM of arbitrary length into 10 ms frames and runs them through
 * the algorithm set chosen by alg_type. fe_process puts equal amounts into two byte FIFOs and
 * drain_frames takes whole frames from both, so the inputs stay in step and a remainder waits for
 * the next call. The engine owns a copy of the config, the FIFOs, the frame buffers and the
 * algorithm handle; fe_uninit releases them, also for a half-built engine. The rtc inits give
 * null, so fe_init succeeds with FE_ALG_TYPE_PIPELINE only.
 */
#include "frontend_dsp/FeEngine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frontend_dsp/FeKws.h"

static const char kSdkVersion[] = "20200702";
static const char kRtcVersion[] = "fe rtc v2.1.0.20201026";

typedef struct FeEngine {
  fe_config config;
  void* pipeline; /* FeAecHandle for set 5 */
  int frame_bytes;
  my_fifo* mic_fifo;
  my_fifo* ref_fifo;
  char* mic_frame;
  char* ref_frame;
  char* out_frame;
  char* out2_frame;
} FeEngine;

/* ---- my_fifo ---- */

my_fifo* my_fifo_alloc(unsigned size) {
  if (size == 0) return NULL;
  my_fifo* f = (my_fifo*)calloc(1, sizeof(my_fifo));
  if (f == NULL) return NULL;
  f->data = (uint8_t*)malloc(size);
  if (f->data == NULL) {
    free(f);
    return NULL;
  }
  f->capacity = size;
  return f;
}

/* Takes at most capacity bytes, from the start of src, and returns how many were taken. The copy
   is split where the ring ends: with capacity 10, wpos 8 and 5 bytes, 2 go to the end, 3 to the
   start, and wpos becomes 3. */
int my_fifo_put(my_fifo* fifo, const void* src, unsigned len) {
  if (fifo == NULL || src == NULL) return -1;
  if (len == 0) return 0;
  const uint8_t* s = (const uint8_t*)src;
  const uint32_t n = len < fifo->capacity ? len : fifo->capacity;
  const uint32_t first = fifo->capacity - fifo->wpos < n ? fifo->capacity - fifo->wpos : n;
  memcpy(fifo->data + fifo->wpos, s, first);
  if (n > first) memcpy(fifo->data, s + first, n - first);
  /* Widened to 64 bits because wpos + n can exceed 32 bits for a very large capacity. */
  fifo->wpos = (uint32_t)(((uint64_t)fifo->wpos + n) % fifo->capacity);
  const uint64_t count = (uint64_t)fifo->count + n;
  if (count > fifo->capacity) {
    /* In a full ring the oldest byte sits where the next write goes, so reading resumes at wpos. */
    fifo->rpos = fifo->wpos;  /* the oldest bytes were overwritten */
    fifo->count = fifo->capacity;
  } else {
    fifo->count = (uint32_t)count;
  }
  return (int)n;
}

/* Never waits: it returns the number of bytes copied, which is less than len when the FIFO holds
   less. Callers that need a whole frame must check the result. */
int my_fifo_get_nonblock(my_fifo* fifo, void* dst, unsigned len) {
  if (fifo == NULL || dst == NULL) return -1;
  if (len == 0) return 0;
  uint32_t n = fifo->count < fifo->capacity ? fifo->count : fifo->capacity;
  if (len < n) n = len;
  uint8_t* d = (uint8_t*)dst;
  const uint32_t first = fifo->capacity - fifo->rpos < n ? fifo->capacity - fifo->rpos : n;
  memcpy(d, fifo->data + fifo->rpos, first);
  if (n > first) memcpy(d + first, fifo->data, n - first);
  fifo->rpos = (uint32_t)(((uint64_t)fifo->rpos + n) % fifo->capacity);
  fifo->count -= n;
  return (int)n;
}

int my_fifo_get(my_fifo* fifo, void* dst, unsigned len) { return my_fifo_get_nonblock(fifo, dst, len); }

int my_fifo_clear(my_fifo* fifo) {
  if (fifo == NULL) return -1;
  fifo->rpos = fifo->wpos = fifo->count = 0;
  return 1;
}

int my_fifo_free(my_fifo* fifo) {
  if (fifo == NULL) return -1;
  free(fifo->data);
  free(fifo);
  return 1;
}

int get_fifo_count(const my_fifo* fifo) { return fifo == NULL ? -1 : (int)fifo->count; }

/* ---- rtc stubs ---- */

void* fe_rtc16k_init(const fe_config* config) {
  (void)config;
  printf("[W] call %s() for NULL\n", __func__);
  fflush(stdout);
  return NULL;
}
int fe_rtc16k_process_micref(void* h, const char* mic, const char* ref, int len, short* out,
                             short* out2, int* out_len) {
  (void)h, (void)mic, (void)ref, (void)len, (void)out, (void)out2, (void)out_len;
  /* out_len is not written; drain_frames presets its count to 0, so nothing would be appended. */
  printf("[W] call %s() for NULL\n", __func__);
  return 0;
}
int fe_rtc16k_uninit(void** h) {
  (void)h;
  printf("[W] call %s() for NULL\n", __func__);
  return 0;
}
void* fe_rtc48k_init(const fe_config* config) {
  (void)config;
  printf("[W] call %s() for NULL\n", __func__);
  fflush(stdout);
  return NULL;
}
int fe_rtc48k_process_micref(void* h, const char* mic, const char* ref, int len, short* out,
                             short* out2, int* out_len) {
  (void)h, (void)mic, (void)ref, (void)len, (void)out, (void)out2, (void)out_len;
  printf("[W] call %s() for NULL\n", __func__);
  return 0;
}
int fe_rtc48k_uninit(void** h) {
  (void)h;
  printf("[W] call %s() for NULL\n", __func__);
  return 0;
}
const char* fe_rtc_get_version(void) { return kRtcVersion; }

/* ---- API ---- */

int fe_get_defaultParams(fe_config* config) {
  if (config == NULL) return FE_RC_NULL;
  config->aes_model_file = NULL;
  config->nnmask_model_file = NULL;
  config->vad_model_file = NULL;
  config->sampling_rate = 16000;
  config->mic_num = 1;
  config->ref_num = 1;
  config->out_num = 1;
  config->bytes_per_sample = 2;
  config->alg_type = FE_ALG_TYPE_PIPELINE;
  config->alg_TDE_enable = 1;
  /* No fixed reference delay: the estimator finds the echo anywhere from 0 to 500 ms and the
   * reference is never placed later than an early echo. */
  config->alg_TDE_fixed = 0;
  /* Besides setting the search range, a value above 200 makes fe_kws_init choose the long-tail
     canceller. */
  config->alg_TDE_auto = 500;
  config->alg_AEC_enable = 1;
  config->alg_reserved = 1;
  config->alg_ANS_enable = 0;
  config->alg_AGC_enable = 0;
  config->alg_VAD_delay = -1;
  config->alg_AES_alignEn = 1;
  /* Negative betas mean that fe_kws_init takes the values from the end of the suppressor's model
     file. */
  config->alg_AES_beta_vad = -1.0f;
  config->alg_AES_beta_asr = -1.0f;
  config->asr_src = "aes_asr";
  config->alg_RAMP_enable = 1;
  return FE_RC_OK;
}

const char* fe_get_version(FE_ALG_TYPE alg) {
  /* One constant text per type, so that concurrent callers never see a half-written buffer. */
  static const char kPipeline[] = "20200702;fe aec v2.0.202304";
  static const char kRtc[] = "20200702;fe rtc v2.1.0.20201026";
  static const char kOther[] = "20200702;alg_type ==> version error";
  (void)kSdkVersion;
  switch (alg) {
    case FE_ALG_TYPE_PIPELINE: return kPipeline;
    case FE_ALG_TYPE_RTC: return kRtc;
    default: return kOther;
  }
}

void* fe_init(const fe_config* config) {
  if (config == NULL) return NULL;
  if ((config->sampling_rate != 16000 && config->sampling_rate != 48000) || config->mic_num != 1 ||
      config->ref_num != 1 || config->out_num != 1 || config->bytes_per_sample != 2 ||
      (config->alg_type != FE_ALG_TYPE_PIPELINE && config->alg_type != FE_ALG_TYPE_RTC)) {
    return NULL;
  }
  FeEngine* e = (FeEngine*)calloc(1, sizeof(FeEngine));
  if (e == NULL) return NULL;
  /* The pipeline keeps a pointer to this copy and reads it again on a reset, so it must be the
     engine's own and not the caller's struct. fe_kws_init may also adjust it. */
  e->config = *config;
  if (config->alg_type == FE_ALG_TYPE_PIPELINE) {
    e->pipeline = fe_kws_init(&e->config);
  } else if (config->sampling_rate == 16000) {
    e->pipeline = fe_rtc16k_init(&e->config);
  } else {
    e->pipeline = fe_rtc48k_init(&e->config);
  }
  void* handle = e;
  /* calloc left the FIFOs and frames null at this point, and fe_uninit skips a null pipeline, so
     it can clean up at any stage of the build. */
  if (e->pipeline == NULL) {
    fe_uninit(&handle);
    return NULL;
  }
  /* 20 bytes per kHz are 10 ms of 16-bit mono: 320 bytes at 16000, 960 at 48000. The FIFOs below
     hold ten such frames. */
  e->frame_bytes = config->sampling_rate / 1000 * 20;
  const unsigned fifo_bytes = (unsigned)(config->sampling_rate / 1000 * 200);
  e->mic_fifo = my_fifo_alloc(fifo_bytes * (unsigned)config->mic_num);
  e->ref_fifo = my_fifo_alloc(fifo_bytes * (unsigned)config->ref_num);
  e->mic_frame = (char*)calloc(1, (size_t)e->frame_bytes);
  e->ref_frame = (char*)calloc(1, (size_t)e->frame_bytes);
  e->out_frame = (char*)calloc(1, (size_t)e->frame_bytes);
  e->out2_frame = (char*)calloc(1, (size_t)e->frame_bytes);
  if (e->mic_fifo == NULL || e->ref_fifo == NULL || e->mic_frame == NULL || e->ref_frame == NULL ||
      e->out_frame == NULL || e->out2_frame == NULL) {
    fe_uninit(&handle);
    return NULL;
  }
  return e;
}

/* Runs every whole frame the FIFOs hold; appends the outputs. */
static int drain_frames(FeEngine* e, char* out, char* out2, int* out_len) {
  const int F = e->frame_bytes;
  int result = 0;
  /* The microphone FIFO alone decides whether a frame is due; fewer than F bytes stay queued for
     the next call. */
  while (get_fifo_count(e->mic_fifo) >= F) {
    my_fifo_get(e->mic_fifo, e->mic_frame, (unsigned)F);
    /* A short read has already consumed both the microphone frame and the remaining reference
       bytes, so that frame is dropped without output. The code is returned only if no later frame
       in this drain succeeds. */
    if (my_fifo_get(e->ref_fifo, e->ref_frame, (unsigned)F) < F) {
      result = FE_RC_REF_SHORT;
      continue;
    }
    int produced = 0;
    int r;
    if (e->config.alg_type == FE_ALG_TYPE_PIPELINE) {
      r = fe_kws_process_micref((FeAecHandle*)e->pipeline, e->mic_frame, e->ref_frame, F,
                                (short*)e->out_frame, out2 != NULL ? (short*)e->out2_frame : NULL,
                                &produced);
    } else if (e->config.sampling_rate == 16000) {
      r = fe_rtc16k_process_micref(e->pipeline, e->mic_frame, e->ref_frame, F, (short*)e->out_frame,
                                   (short*)e->out2_frame, &produced);
    } else {
      r = fe_rtc48k_process_micref(e->pipeline, e->mic_frame, e->ref_frame, F, (short*)e->out_frame,
                                   (short*)e->out2_frame, &produced);
    }
    /* The failing frame is already out of the FIFOs, while output of earlier frames stays counted
       in out_len. */
    if (r != 0) return r;
    /* Keeps the copies below within the frame buffers, which hold F bytes. */
    if (produced > F) produced = F;
    memcpy(out + *out_len, e->out_frame, (size_t)produced);
    if (out2 != NULL) memcpy(out2 + *out_len, e->out2_frame, (size_t)produced);
    *out_len += produced;
    result = 0;
  }
  return result;
}

/* Output comes in whole frames, so it can exceed len by the bytes left from earlier calls: at
   16000, a first call of 500 bytes gives 320 and keeps 180, and a second one of 500 gives 640.
   out2 may be null. On success the result is that of the last piece. */
int fe_process(void* handle, const char* mic, const char* ref, int len, char* out, char* out2,
               int* out_len) {
  if (len <= 0) return FE_RC_BAD_LENGTH;
  if (handle == NULL || mic == NULL || ref == NULL || out == NULL || out_len == NULL) {
    return FE_RC_NULL;
  }
  FeEngine* e = (FeEngine*)handle;
  *out_len = 0;
  /* Input longer than the FIFOs goes in piece by piece, whole frames drained between, so that
   * nothing is overwritten. */
  const int piece = (int)e->mic_fifo->capacity - e->frame_bytes;
  int result = 0;
  for (int offset = 0; offset < len;) {
    int n = len - offset;
    if (n > piece) n = piece;
    /* Less than one frame is left after a drain, so adding up to capacity minus one frame cannot
       overflow: at 16000, at most 319 + 2880 bytes meet a capacity of 3200. */
    my_fifo_put(e->mic_fifo, mic + offset, (unsigned)n);
    my_fifo_put(e->ref_fifo, ref + offset, (unsigned)n);
    offset += n;
    const int r = drain_frames(e, out, out2, out_len);
    if (r != 0 && r != FE_RC_REF_SHORT) return r;
    result = r;
  }
  return result;
}

int fe_reset(void* handle, FE_RESET_MODE mode) {
  if (handle == NULL) return FE_RC_NULL;
  FeEngine* e = (FeEngine*)handle;
  /* Both FIFOs are emptied whatever the mode, even when an error code is returned below. */
  my_fifo_clear(e->mic_fifo);
  my_fifo_clear(e->ref_fifo);
  if (mode == FE_RESET_FIFO) return FE_RC_UNSUPPORTED;
  if (mode == FE_RESET_ESTIMATOR) {
    if (e->config.alg_type == FE_ALG_TYPE_PIPELINE) return fe_kws_reset((FeAecHandle*)e->pipeline);
    return FE_RC_UNSUPPORTED;
  }
  return FE_RC_BAD_LENGTH;
}

int fe_apply_scale(void* handle, int scale) {
  if (handle == NULL) return FE_RC_NULL;
  if (scale <= 0) return FE_RC_BAD_LENGTH;
  FeEngine* e = (FeEngine*)handle;
  /* Only the pipeline has this ramp; for the rtc set the call succeeds without effect. */
  if (e->config.alg_type == FE_ALG_TYPE_PIPELINE) fe_kws_apply_scale((FeAecHandle*)e->pipeline, scale);
  return FE_RC_OK;
}

int fe_uninit(void** handle) {
  if (handle == NULL || *handle == NULL) return FE_RC_NULL;
  FeEngine* e = (FeEngine*)*handle;
  my_fifo_free(e->mic_fifo);
  my_fifo_free(e->ref_fifo);
  free(e->mic_frame);
  free(e->ref_frame);
  free(e->out_frame);
  free(e->out2_frame);
  int r = 0;
  if (e->pipeline != NULL) {
    /* The config still has to be readable here to choose the matching release function, so the
       engine itself is freed last. */
    if (e->config.alg_type == FE_ALG_TYPE_PIPELINE) {
      FeAecHandle* p = (FeAecHandle*)e->pipeline;
      r = fe_kws_uninit(&p);
    } else if (e->config.sampling_rate == 16000) {
      r = fe_rtc16k_uninit(&e->pipeline);
    } else {
      r = fe_rtc48k_uninit(&e->pipeline);
    }
  }
  free(e);
  return r;
}
