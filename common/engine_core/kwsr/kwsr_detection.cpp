/*
 * Condenses the sub-segment scores of a keyword hit into statistics and prints the hit as debug
 * text or as one line of features. The two dump methods only read the detection and append to the
 * caller's stream, whose float format applies. DumpKaldi calls SegmentAmMaxamStats for hits that
 * are not main keywords.
 */
#include "common/engine_core/kwsr/kwsr_detection.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace quor {

AmMaxamStats KwsrDetection::SegmentAmMaxamStats() const {
  // Both extremes start at the opposite end of the float range, so the first ordinary value
  // replaces both.
  AmMaxamStats stats{-FLT_MAX, FLT_MAX, 0.0f, std::numeric_limits<float>::quiet_NaN()};
  if (segments.empty()) return stats;
  float sum = 0.0f;
  for (const KwsrDetectionSubSegment& s : segments) {
    if (s.am_maxam > stats.max) stats.max = s.am_maxam;
    if (s.am_maxam < stats.min) stats.min = s.am_maxam;
    sum += s.am_maxam;
  }
  const float n = static_cast<float>(segments.size());
  stats.mean = sum / n;
  // Squared deviations summed in double, rounded back to single precision at every step.
  float squares = 0.0f;
  for (const KwsrDetectionSubSegment& s : segments) {
    const double d = static_cast<double>(s.am_maxam) - static_cast<double>(stats.mean);
    squares = static_cast<float>(static_cast<double>(squares) + d * d);
  }
  // Divides by n, not n - 1: scores -2 and -4 have mean -3 and squares 2, giving 1. A single
  // segment gives 0.
  stats.stddev = std::sqrt(squares / n);
  return stats;
}

void KwsrDetection::DumpLog(std::ostream& os) const {
  os << "\t[" << start_time << "~" << end_time << "], keyword:" << keyword << "  type:" << type
     << "  is_main:" << (is_main ? "true" : "false") << "  cc_confidence:" << cc_confidence
     << "  cc_threshold:" << threshold2 << "  pduration:" << pduration << "  pam:" << pam
     << " pam_maxam:" << pam_maxam << "  pam_sil:" << pam_sil << "  pam_gbg:" << pam_gbg
     << "  psil_gbg:" << psil_gbg << "\n";
  for (const KwsrDetectionSubSegment& s : segments) {
    os << "\t\t(" << s.start << "~" << s.end << "] segment:" << s.name
       << " duration:" << s.duration << " rel_duration:" << s.rel_duration << " am:" << s.am
       << " am_maxam:" << s.am_maxam << " am_sil:" << s.am_sil << " am_gbg:" << s.am_gbg
       << " sil_gbg:" << s.sil_gbg << "\n";
  }
}

void KwsrDetection::DumpKaldi(std::ostream& os) const {
  os << "\t" << end_time << " ";
  for (float v : {pduration, pam, pam_maxam, pam_sil, pam_gbg, psil_gbg}) os << v << " ";
  // The number of columns depends on the kind of hit: a main keyword with two segments gives 1 + 6
  // + 14 = 21 values, any other hit 1 + 6 + 4 = 11, however many segments it has.
  if (is_main) {
    for (const KwsrDetectionSubSegment& s : segments) {
      for (float v : {s.duration, s.rel_duration, s.am, s.am_maxam, s.am_sil, s.am_gbg, s.sil_gbg}) {
        os << v << " ";
      }
    }
  } else {
    const AmMaxamStats stats = SegmentAmMaxamStats();
    for (float v : {stats.max, stats.min, stats.mean, stats.stddev}) os << v << " ";
  }
  os << "\n";
}

}  // namespace quor
