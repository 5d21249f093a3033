#ifndef COMMON_ENGINE_CORE_VAD_VKS_VAD_TYPES_H_
#define COMMON_ENGINE_CORE_VAD_VKS_VAD_TYPES_H_

// Plain records the voice activity engine hands to its callers. The engine allocates them
// with the system allocator; only VksVadResult_Release / VksVadResultWithDoa_Release free
// them. Kept free of any other header so the conversation core can read them.

#include <cstdint>
#include <cstdlib>

// Input of SetDataFromFe.
struct VksVadInputData {
  const short* data;  // may be null when data_bytes is 0
  int32_t data_bytes;
  bool is_last;
  int16_t doa;     // direction of arrival, copied into later speech buffers
  float fe_prior;  // speech counts only while |fe_prior| > "fe_prior_prob"
};

// One speech buffer of a result.
struct VksVadSpeechBuf {
  int32_t start_ms;
  int32_t end_ms;
  short* data;
  uint32_t data_bytes;
  bool has_start;
  bool has_end;
  bool cut_by_max_segment;
};

struct VksVadSpeechBufWithDoa {
  int32_t start_ms;
  int32_t end_ms;
  short* data;
  uint32_t data_bytes;
  bool has_start;
  bool has_end;
  int16_t doa;
};

// One frame's network figures (only with "output_frame_probs").
struct VksFrameProb {
  float noise_score;
  float log_speech;
  float speech_prob;
  int32_t frame;
  int32_t time_ms;
};

struct VksVadSnrInfo {
  float noise_energy;
  float speech_energy;
  float snr_db;
};

struct VksVadResult {
  VksVadSpeechBuf* segments;  // null when empty
  VksVadSnrInfo* snr;         // always present
  VksFrameProb* frame_probs;  // null when none
  int32_t segment_count;
  int32_t frame_prob_count;
};

struct VksVadResultWithDoa {
  VksVadSpeechBufWithDoa* segments;
  VksFrameProb* frame_probs;
  int32_t segment_count;
  int32_t frame_prob_count;
};

// Frees a result built with the system allocator (segments' data, segments, snr, frame
// probabilities, the record). Null does nothing.
inline void VksVadFreeResult(VksVadResult* r) {
  if (r == nullptr) return;
  for (int32_t i = 0; r->segments != nullptr && i < r->segment_count; ++i) {
    std::free(r->segments[i].data);
  }
  std::free(r->segments);
  std::free(r->snr);
  std::free(r->frame_probs);
  std::free(r);
}

inline void VksVadFreeResultWithDoa(VksVadResultWithDoa* r) {
  if (r == nullptr) return;
  for (int32_t i = 0; r->segments != nullptr && i < r->segment_count; ++i) {
    std::free(r->segments[i].data);
  }
  std::free(r->segments);
  std::free(r->frame_probs);
  std::free(r);
}

#endif  // COMMON_ENGINE_CORE_VAD_VKS_VAD_TYPES_H_
