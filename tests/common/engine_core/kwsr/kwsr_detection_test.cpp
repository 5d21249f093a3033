#include "common/engine_core/kwsr/kwsr_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"

namespace {

using quor::KwsrDetection;
using quor::KwsrDetectionSubSegment;
using quor::ynnFloatRuntimeMatrix;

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
  d.is_main = false;
  std::ostringstream stats;
  d.DumpKaldi(stats);
  EXPECT_EQ(stats.str(), "\t2.5 1.25 -1.5 -0.25 2 3.5 -4 -0.5 -1 -0.75 0.25 \n");
}

TEST(KwsrDetectionTest, AmMaxamStatistics) {
  KwsrDetection d;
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
  EXPECT_FLOAT_EQ(s.stddev, std::sqrt(26.0f / 3.0f));
}

// ---- classifier inputs -----------------------------------------------------------------------

// One detection of the numpy fixture with the vectors numpy built from it.
struct CcInputCase {
  std::string name;
  KwsrDetection detection;
  std::vector<double> wd, wd64, wi, wi64;
};

std::vector<double> Numbers(std::istringstream& in) {
  std::vector<double> out;
  std::string word;
  while (in >> word) out.push_back(std::strtod(word.c_str(), nullptr));  // hex floats, nan
  return out;
}

std::vector<CcInputCase> ReadCcInputs() {
  std::ifstream file(CC_INPUT_FIXTURE_DIR "/cc_inputs.txt");
  EXPECT_TRUE(file.is_open());
  std::vector<CcInputCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "case") {
      cases.emplace_back();
      in >> cases.back().name;
      continue;
    }
    if (tag == "end" || cases.empty()) continue;
    CcInputCase& c = cases.back();
    const std::vector<double> v = Numbers(in);
    KwsrDetection& d = c.detection;
    if (tag == "path" && v.size() == 6) {
      d.pduration = static_cast<float>(v[0]);
      d.pam = static_cast<float>(v[1]);
      d.pam_maxam = static_cast<float>(v[2]);
      d.pam_sil = static_cast<float>(v[3]);
      d.pam_gbg = static_cast<float>(v[4]);
      d.psil_gbg = static_cast<float>(v[5]);
    } else if (tag == "seg" && v.size() == 7) {
      KwsrDetectionSubSegment s;
      s.duration = static_cast<float>(v[0]);
      s.rel_duration = static_cast<float>(v[1]);
      s.am = static_cast<float>(v[2]);
      s.am_maxam = static_cast<float>(v[3]);
      s.am_sil = static_cast<float>(v[4]);
      s.am_gbg = static_cast<float>(v[5]);
      s.sil_gbg = static_cast<float>(v[6]);
      d.segments.push_back(s);
    } else if (tag == "wd") {
      c.wd = v;
    } else if (tag == "wd64") {
      c.wd64 = v;
    } else if (tag == "wi") {
      c.wi = v;
    } else if (tag == "wi64") {
      c.wi64 = v;
    } else {
      ADD_FAILURE() << "bad fixture line: " << line;
    }
  }
  return cases;
}

std::vector<float> Column(const ynnFloatRuntimeMatrix& x) {
  std::vector<float> out;
  for (unsigned long r = 0; r < x.NumRows(); ++r) out.push_back(x(r, 0));
  return out;
}

// The same column bit for bit (NaN included).
bool SameBits(const ynnFloatRuntimeMatrix& a, const ynnFloatRuntimeMatrix& b) {
  const std::vector<float> ca = Column(a), cb = Column(b);
  return ca.size() == cb.size() && std::memcmp(ca.data(), cb.data(), ca.size() * 4) == 0;
}

// Equal as floats, NaN equal to NaN.
void ExpectSameFloats(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < got.size(); ++r) {
    SCOPED_TRACE(r);
    if (std::isnan(want[r])) {
      EXPECT_TRUE(std::isnan(got[r]));
    } else {
      EXPECT_EQ(got[r], static_cast<float>(want[r]));
    }
  }
}

// The word-dependent vector: equal to numpy's float32 arithmetic, and each share of the path
// duration within half a float step of the double quotient (a correctly rounded division).
TEST(KwsrDetectionTest, WordDependentInputAgreesWithNumpy) {
  const std::vector<CcInputCase> cases = ReadCcInputs();
  ASSERT_EQ(cases.size(), 6u);
  for (const CcInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows = 6 + 7 * c.detection.segments.size();
    ASSERT_EQ(c.wd.size(), rows);
    ASSERT_EQ(c.wd64.size(), rows);
    ynnFloatRuntimeMatrix x(rows, 1);
    ASSERT_TRUE(c.detection.ConvertToWDCCRuntimeInput(x));
    ExpectSameFloats(Column(x), c.wd);
    for (size_t r = 0; r < rows; ++r) {
      const double tolerance =
          (r >= 6 && (r - 6) % 7 == 1) ? std::fabs(c.wd64[r]) * FLT_EPSILON / 2 : 0.0;
      EXPECT_NEAR(x(r, 0), c.wd64[r], tolerance) << "row " << r;
    }
    ynnFloatRuntimeMatrix same(rows, 1);
    ASSERT_TRUE(c.detection.ConvertToRuntimeInput(true, same));
    EXPECT_TRUE(SameBits(same, x));
  }
}

// The word-independent vector: equal to numpy with the engine's rounding (float32 running
// sum for the mean, squared deviations summed in double and rounded to float32 after each
// addition). Against numpy's double precision: the mean within n x FLT_EPSILON x the largest
// |am_maxam| (the running-sum bound); the deviation within n x FLT_EPSILON of itself plus
// what that mean error can add (its square over twice the deviation).
TEST(KwsrDetectionTest, WordIndependentInputAgreesWithNumpy) {
  for (const CcInputCase& c : ReadCcInputs()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.wi.size(), 10u);
    ASSERT_EQ(c.wi64.size(), 10u);
    ynnFloatRuntimeMatrix x;
    ASSERT_TRUE(c.detection.ConvertToWICCRuntimeInput(x));
    ASSERT_EQ(x.NumRows(), 10u);
    ASSERT_EQ(x.NumCols(), 1u);
    ExpectSameFloats(Column(x), c.wi);
    const size_t n = c.detection.segments.size();
    if (n == 0) {
      ExpectSameFloats(Column(x), c.wi64);
    } else {
      double largest = 0;
      for (const KwsrDetectionSubSegment& s : c.detection.segments) {
        largest = std::max(largest, std::fabs(static_cast<double>(s.am_maxam)));
      }
      for (int r = 0; r < 8; ++r) EXPECT_EQ(x(r, 0), c.wi64[r]) << "row " << r;
      const double mean_tolerance = n * FLT_EPSILON * largest;
      EXPECT_NEAR(x(8, 0), c.wi64[8], mean_tolerance);
      const double sigma = c.wi64[9];
      const double from_mean = sigma > 0 ? mean_tolerance * mean_tolerance / (2 * sigma) : 0.0;
      EXPECT_NEAR(x(9, 0), sigma, n * FLT_EPSILON * sigma + from_mean);
    }
    ynnFloatRuntimeMatrix same(10, 1);
    ASSERT_TRUE(c.detection.ConvertToRuntimeInput(false, same));
    EXPECT_TRUE(SameBits(same, x));
  }
}

// Any row count but 6 + 7 x segments: false, and the matrix keeps its shape and elements.
TEST(KwsrDetectionTest, WordDependentInputRefusesOtherLengths) {
  KwsrDetection d = PathValues();
  d.segments = {Segment("A", 1.25f, 1.75f, -0.5f), Segment("B", 1.75f, 2.5f, -1.0f)};
  for (unsigned long rows : {0ul, 1ul, 6ul, 13ul, 19ul, 21ul, 27ul, 100ul}) {
    SCOPED_TRACE(rows);
    ynnFloatRuntimeMatrix x(rows, 1);
    for (unsigned long r = 0; r < x.NumRows(); ++r) x(r, 0) = 123.0f;
    EXPECT_FALSE(d.ConvertToWDCCRuntimeInput(x));
    EXPECT_FALSE(d.ConvertToRuntimeInput(true, x));
    EXPECT_EQ(x.NumRows(), rows);
    EXPECT_EQ(x.NumCols(), rows == 0 ? 0u : 1u);
    for (unsigned long r = 0; r < x.NumRows(); ++r) EXPECT_EQ(x(r, 0), 123.0f) << r;
  }
  // The right length, with more columns than needed: column 0 only.
  ynnFloatRuntimeMatrix wide(20, 3);
  wide(0, 1) = 7.0f;
  ASSERT_TRUE(d.ConvertToWDCCRuntimeInput(wide));
  EXPECT_EQ(wide(0, 0), d.pduration);
  EXPECT_EQ(wide(7, 0), 0.5f / 1.25f);  // from pduration, not the stored rel_duration
  EXPECT_EQ(wide(0, 1), 7.0f);
}

// Whatever shape the matrix has, it leaves as 10 x 1 holding the vector.
TEST(KwsrDetectionTest, WordIndependentInputTakesTenByOne) {
  KwsrDetection d = PathValues();
  d.segments = {Segment("A", 1.25f, 1.75f, -0.5f), Segment("B", 1.75f, 2.5f, -1.0f)};
  const std::vector<float> want = {1.25f, -1.5f, -0.25f, 2, 3.5f, -4, -0.5f, -1, -0.75f, 0.25f};
  const std::pair<unsigned long, unsigned long> shapes[] = {{0, 0},  {1, 1},  {3, 4},
                                                            {10, 2}, {20, 1}, {10, 1}};
  for (const auto& [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    ynnFloatRuntimeMatrix x(rows, cols);
    for (unsigned long c = 0; c < x.NumCols(); ++c) {
      for (unsigned long r = 0; r < x.NumRows(); ++r) x(r, c) = 99.0f;
    }
    ASSERT_TRUE(d.ConvertToWICCRuntimeInput(x));
    EXPECT_EQ(x.NumRows(), 10u);
    EXPECT_EQ(x.NumCols(), 1u);
    EXPECT_EQ(Column(x), want);
  }
}

}  // namespace
