// Keyword parameter updates and default thresholds of a compiled graph.
#include <cmath>

#include "common/engine_core/kwsr/keyword_list.h"
#include "common/engine_core/kwsr/kwsr_graph.h"

namespace quor {

namespace {

// Single-precision machine epsilon: a threshold closer to 0 than this is unset.
constexpr float kUnsetBelow = 1.1920929e-07f;

bool Unset(float value) { return std::fabs(value) < kUnsetBelow; }

// NaN counts as outside.
bool Within(float value, float lower, float upper) { return value >= lower && value <= upper; }

// min then max with the forms that return the number when the other operand is NaN, so that
// a NaN gives the upper bound.
float ClampNanToUpper(float value, float lower, float upper) {
  return std::fmax(std::fmin(value, upper), lower);
}

// An unset threshold takes its default; one that is then unset or outside [lower, upper]
// becomes the fallback.
void ApplyDefault(float* threshold, float default_value, float lower, float upper,
                  float fallback) {
  if (Unset(*threshold)) *threshold = default_value;
  if (Unset(*threshold) || !Within(*threshold, lower, upper)) *threshold = fallback;
}

}  // namespace

int KwsrGraph::ResetKeywordListParams(const std::string& json) {
  return KeywordList::ResetKeywordListParams(json, &keywords_);
}

int KwsrGraph::SetDefaultCeThreshold(float default_threshold1, float default_threshold2) {
  const float d1 = ClampNanToUpper(default_threshold1, -1.0f, 0.0f);
  const float d2 = ClampNanToUpper(default_threshold2, 0.0f, 100.0f);
  for (Keyword& k : keywords_) {
    ApplyDefault(&k.threshold1, d1, -1.0f, 0.0f, -0.15f);
    ApplyDefault(&k.threshold2, d2, 0.0f, 100.0f, 20.0f);
  }
  return 0;
}

int KwsrGraph::SetDefaultCtcThreshold(float default_threshold1, float default_threshold2) {
  const float d1 = ClampNanToUpper(default_threshold1, 0.0f, 1.0f);
  const float d2 = ClampNanToUpper(default_threshold2, 0.0f, 1.0f);
  for (Keyword& k : keywords_) {
    ApplyDefault(&k.threshold1, d1, 0.0f, 1.0f, 0.01f);
    ApplyDefault(&k.threshold2, d2, 0.0f, 1.0f, 1.0f);
  }
  return 0;
}

int KwsrGraph::SetDefaultEndtimeOffset(float seconds) {
  if (!Within(seconds, 0.0f, 1.0f)) return 0;
  for (Keyword& k : keywords_) {
    if (Unset(k.endtime_offset)) k.endtime_offset = seconds;
  }
  return 0;
}

int KwsrGraph::SetCeAndCCThreshByAvg(const std::vector<Keyword>& base, float offset1,
                                     float offset2) {
  const float t1 =
      ClampNanToUpper(KeywordList::DcdPathThresholdByAveraging(base) + offset1, -1.0f, 0.0f);
  const float t2 = ClampNanToUpper(KeywordList::CCThresholdByAveraging(base) + offset2, 0.0f, 100.0f);
  for (Keyword& k : keywords_) {
    if (Unset(k.threshold1)) k.threshold1 = t1;
    if (Unset(k.threshold2)) k.threshold2 = t2;
  }
  return 0;
}

}  // namespace quor
