/*
 * Pins down what a detection holds when default-built, the exact text of its two dumps, and the
 * statistics over its segments' am_maxam values. Two helpers supply fixed inputs, and the tests
 * then vary only is_main and the segment list. Those two decide what DumpKaldi appends after the
 * leading seven path values, while DumpLog prints a line per segment.
 */
#include "common/engine_core/kwsr/kwsr_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace {

using quor::KwsrDetection;
using quor::KwsrDetectionSubSegment;

// Leaves is_main and segments at their defaults, so the first log shows is_main:false and no
// segment lines. The fractions are exact in binary, which keeps the expected text short.
KwsrDetection PathValues() {
  KwsrDetection d;
  d.keyword = "A B";
  d.type = "wakeup";
  d.start_time = 1.25f;
  d.end_time = 2.5f;
  d.cc_confidence = 0.75f;
  d.threshold2 = 20;
  d.pduration = 1.25f;
  d.pam = -1.5f;
  d.pam_maxam = -0.25f;
  d.pam_sil = 2;
  d.pam_gbg = 3.5f;
  d.psil_gbg = -4;
  return d;
}

// Only the name, times and am_maxam vary; duration is derived, e.g. 1.75 - 1.25 = 0.5.
KwsrDetectionSubSegment Segment(const char* name, float start, float end, float am_maxam) {
  KwsrDetectionSubSegment s;
  s.name = name;
  s.start = start;
  s.end = end;
  s.duration = end - start;
  s.rel_duration = 0.5f;
  s.am = -1;
  s.am_maxam = am_maxam;
  s.am_sil = 1;
  s.am_gbg = 2;
  s.sil_gbg = 3;
  return s;
}

TEST(KwsrDetectionTest, BuiltValues) {
  const KwsrDetection d;
  EXPECT_EQ(d.keyword_id, -1);
  EXPECT_EQ(d.amscore, -10.0f);
  EXPECT_EQ(d.amscore_avg, -10.0f);
  EXPECT_EQ(d.oneshot_boundary_time, -1.0f);
  EXPECT_FALSE(d.self_define);
  EXPECT_TRUE(d.segments.empty());
}

TEST(KwsrDetectionTest, DumpsWithoutSegments) {
  KwsrDetection d = PathValues();
  std::ostringstream log;
  d.DumpLog(log);
  EXPECT_EQ(log.str(),
            "\t[1.25~2.5], keyword:A B  type:wakeup  is_main:false  cc_confidence:0.75  "
            "cc_threshold:20  pduration:1.25  pam:-1.5 pam_maxam:-0.25  pam_sil:2  pam_gbg:3.5  "
            "psil_gbg:-4\n");
  std::ostringstream kaldi;
  d.DumpKaldi(kaldi);
  // Without segments a non-main detection still appends max, min, mean and stddev, here the values
  // for an empty list.
  EXPECT_EQ(kaldi.str(), "\t2.5 1.25 -1.5 -0.25 2 3.5 -4 -3.40282e+38 3.40282e+38 0 nan \n");
  d.is_main = true;
  std::ostringstream main_kaldi;
  d.DumpKaldi(main_kaldi);
  EXPECT_EQ(main_kaldi.str(), "\t2.5 1.25 -1.5 -0.25 2 3.5 -4 \n");
}

TEST(KwsrDetectionTest, DumpsWithSegments) {
  KwsrDetection d = PathValues();
  d.is_main = true;
  d.segments = {Segment("A", 1.25f, 1.75f, -0.5f), Segment("B", 1.75f, 2.5f, -1.0f)};
  std::ostringstream log;
  d.DumpLog(log);
  EXPECT_EQ(log.str(),
            "\t[1.25~2.5], keyword:A B  type:wakeup  is_main:true  cc_confidence:0.75  "
            "cc_threshold:20  pduration:1.25  pam:-1.5 pam_maxam:-0.25  pam_sil:2  pam_gbg:3.5  "
            "psil_gbg:-4\n"
            "\t\t(1.25~1.75] segment:A duration:0.5 rel_duration:0.5 am:-1 am_maxam:-0.5 am_sil:1 "
            "am_gbg:2 sil_gbg:3\n"
            "\t\t(1.75~2.5] segment:B duration:0.75 rel_duration:0.5 am:-1 am_maxam:-1 am_sil:1 "
            "am_gbg:2 sil_gbg:3\n");
  std::ostringstream kaldi;
  d.DumpKaldi(kaldi);
  EXPECT_EQ(kaldi.str(),
            "\t2.5 1.25 -1.5 -0.25 2 3.5 -4 0.5 0.5 -1 -0.5 1 2 3 0.75 0.5 -1 -1 1 2 3 \n");
  // Off the main path, four statistics replace the per-segment values: for -0.5 and -1 the mean is
  // -0.75 and both deviations are 0.25.
  d.is_main = false;
  std::ostringstream stats;
  d.DumpKaldi(stats);
  EXPECT_EQ(stats.str(), "\t2.5 1.25 -1.5 -0.25 2 3.5 -4 -0.5 -1 -0.75 0.25 \n");
}

TEST(KwsrDetectionTest, AmMaxamStatistics) {
  KwsrDetection d;
  // With no segments, max and min stay at the lowest and highest finite float, so max is below
  // min.
  const quor::AmMaxamStats none = d.SegmentAmMaxamStats();
  EXPECT_EQ(none.max, -3.40282347e+38f);
  EXPECT_EQ(none.min, 3.40282347e+38f);
  EXPECT_EQ(none.mean, 0.0f);
  EXPECT_TRUE(std::isnan(none.stddev));
  d.segments = {Segment("a", 0, 1, 2.0f), Segment("b", 0, 1, 4.0f), Segment("c", 0, 1, 9.0f)};
  const quor::AmMaxamStats s = d.SegmentAmMaxamStats();
  EXPECT_EQ(s.max, 9.0f);
  EXPECT_EQ(s.min, 2.0f);
  EXPECT_EQ(s.mean, 5.0f);
  // The divisor is the segment count, not count minus one: (9 + 1 + 16) / 3.
  EXPECT_FLOAT_EQ(s.stddev, std::sqrt(26.0f / 3.0f));
}

}  // namespace
