#ifndef COMMON_ENGINE_CORE_KWSR_KWSR_DETECTION_H_
#define COMMON_ENGINE_CORE_KWSR_KWSR_DETECTION_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quor {

// One sub-segment of a detected keyword (the part between two "<SB>" labels). Times in
// seconds; the acoustic values are per-frame averages over the segment.
struct KwsrDetectionSubSegment {
  std::string name;  // output-symbol name of the segment's label
  float start = 0.0f;
  float end = 0.0f;
  int32_t frames = 0;
  float duration = 0.0f;
  float rel_duration = 0.0f;  // duration / path duration when collected
  float am = 0.0f;
  float am_maxam = 0.0f;
  float am_sil = 0.0f;
  float am_gbg = 0.0f;
  float sil_gbg = 0.0f;
  float reserved1 = 0.0f;
  float reserved2 = 0.0f;
};

// Statistics of the sub-segments' am_maxam: with none, -FLT_MAX, FLT_MAX, 0 and NaN.
struct AmMaxamStats {
  float max;
  float min;
  float mean;
  float stddev;  // population deviation
};

// A keyword hit accepted by a decoder. The decoder creates it; whoever holds the pointer
// afterwards (the recognizer's detection list) owns it. Times are in seconds (frame numbers
// times the decoder's frame shift).
struct KwsrDetection {
  int32_t keyword_id = -1;
  std::string keyword;
  std::string cc_name;
  std::string grammar_name;
  std::string pinyin;
  bool is_main = false;
  bool dynamic_lowered = false;
  std::string type;
  float threshold1 = 0.0f;
  float threshold1_transmit = 0.0f;
  float threshold2 = 0.0f;  // the confidence threshold ("cc_threshold")
  float threshold2_transmit = 0.0f;
  int32_t transmit_level = 0;
  float cc_confidence = 0.0f;
  float high_threshold = 0.0f;
  float spot_time = 0.0f;
  float start_time = 0.0f;
  float end_time = 0.0f;
  float oneshot_boundary_time = -1.0f;
  int32_t duration_frames = 0;
  float pduration = 0.0f;
  float pam = 0.0f;
  float pam_maxam = 0.0f;
  float pam_sil = 0.0f;
  float pam_gbg = 0.0f;
  float psil_gbg = 0.0f;
  float amscore = -10.0f;
  float amscore_avg = -10.0f;
  bool self_define = false;
  int32_t credibility = 0;  // 0 trusted, 2 suspected
  std::vector<KwsrDetectionSubSegment> segments;

  // Debug text: a header line, then one line per sub-segment (the stream's float format).
  void DumpLog(std::ostream& os) const;
  // One line of features in Kaldi text style: end time, the six path values, then per
  // sub-segment seven values for a main keyword, else the am_maxam statistics.
  void DumpKaldi(std::ostream& os) const;
  AmMaxamStats SegmentAmMaxamStats() const;
};

// A detection held back by the WFST decoder's tail-silence check, with one "frame was
// silence" flag per frame seen since.
struct KwsrDetectionBuffStruct {
  KwsrDetection* detection = nullptr;
  std::vector<bool> silence_frames;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KWSR_DETECTION_H_
