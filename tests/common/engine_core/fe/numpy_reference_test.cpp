// The front end against the independent numpy (float64) reference on espeak-ng speech, sox
// white noise and a sox sine sweep, at 16 kHz (the 512-point kernel) and 8 kHz (split radix),
// with dither 0 and the default dither.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fe_test_util.h"

namespace {

using fe_testing::ReadAudio;
using fe_testing::ReadDoubles;
using fe_testing::RefPath;

struct RefCase {
  std::string name, audio, output_type;
  int rate = 0, dims = 0;
  std::vector<std::string> options;
};

std::vector<RefCase> LoadCases() {
  std::vector<RefCase> cases;
  std::ifstream is(RefPath("cases.txt"));
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    RefCase c;
    std::string opts;
    ls >> c.name >> c.audio >> c.rate >> c.output_type >> c.dims >> opts;
    std::stringstream os(opts);
    std::string o;
    while (std::getline(os, o, ';')) c.options.push_back(o);
    cases.push_back(c);
  }
  return cases;
}

struct Features {
  std::vector<float> values;
  std::vector<double> levels;
  int dim = 0;
};

Features RunCase(const RefCase& c) {
  int code = -1;
  auto fe = fe_testing::MakePipeline(c.options, &code);
  EXPECT_EQ(code, 0) << c.name;
  Features f;
  f.dim = fe->FeatureDim();
  f.values = fe_testing::RunUtterance(*fe, ReadAudio(c.audio + ".raw"), 777);
  for (const auto& e : fe->Levels()) f.levels.push_back(e.level_db);
  return f;
}

TEST(NumpyReference, CasesAreThere) { EXPECT_GE(LoadCases().size(), 30u); }

// Log mel energies: within 1e-3 where the value lies within 60 dB of the frame's largest;
// below that the float32 FFT's round-off rules, so the power itself must be within 1e-6 of
// the frame's largest power.
TEST(NumpyReference, LogFilterbankMatches) {
  int checked = 0;
  for (const auto& c : LoadCases()) {
    if (c.output_type != "FE_LOGFB") continue;
    SCOPED_TRACE(c.name);
    const Features got = RunCase(c);
    const std::vector<double> ref = ReadDoubles(RefPath(c.name + ".f64"));
    ASSERT_EQ(got.dim, c.dims);
    ASSERT_EQ(got.values.size(), ref.size());
    ASSERT_GT(ref.size(), 0u);
    const double sixty_db = std::log(1e6);
    double worst_near = 0.0, worst_far = 0.0;
    for (size_t f = 0; f < ref.size() / c.dims; ++f) {
      const double* r = &ref[f * c.dims];
      const float* g = &got.values[f * c.dims];
      const double top = *std::max_element(r, r + c.dims);
      for (int d = 0; d < c.dims; ++d) {
        if (r[d] >= top - sixty_db) {
          worst_near = std::max(worst_near, std::fabs(g[d] - r[d]));
          ASSERT_NEAR(g[d], r[d], 1e-3) << "frame " << f << " bin " << d;
        } else {
          const double err = std::fabs(std::exp(static_cast<double>(g[d])) - std::exp(r[d])) /
                             std::exp(top);
          worst_far = std::max(worst_far, err);
          ASSERT_LE(err, 1e-6) << "frame " << f << " bin " << d;
        }
      }
    }
    std::printf("%-24s near-peak max |err| %.2e, far max rel power err %.2e\n", c.name.c_str(),
                worst_near, worst_far);
    ++checked;
  }
  EXPECT_EQ(checked, 12);  // three signals, two rates, two dithers
}

// MFCC (with and without energy), deltas of orders 1 and 2 and context expansion:
// within 2e-3 x (1 + |value|).
TEST(NumpyReference, CepstraDeltasAndContextMatch) {
  int checked = 0;
  for (const auto& c : LoadCases()) {
    if (c.output_type == "FE_LOGFB") continue;
    SCOPED_TRACE(c.name);
    const Features got = RunCase(c);
    const std::vector<double> ref = ReadDoubles(RefPath(c.name + ".f64"));
    ASSERT_EQ(got.dim, c.dims);
    ASSERT_EQ(got.values.size(), ref.size());
    ASSERT_GT(ref.size(), 0u);
    double worst = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
      const double tol = 2e-3 * (1.0 + std::fabs(ref[i]));
      worst = std::max(worst, std::fabs(got.values[i] - ref[i]) / (1.0 + std::fabs(ref[i])));
      ASSERT_NEAR(got.values[i], ref[i], tol) << "value " << i << " (frame " << i / c.dims << ")";
    }
    std::printf("%-24s max |err| / (1 + |ref|) %.2e\n", c.name.c_str(), worst);
    ++checked;
  }
  EXPECT_EQ(checked, 22);
}

// The per-frame level list equals numpy's 10 log10(1e-6 + sum x^2) over each window.
TEST(NumpyReference, LevelsMatch) {
  for (const auto& c : LoadCases()) {
    if (c.output_type != "FE_LOGFB") continue;
    SCOPED_TRACE(c.name);
    const Features got = RunCase(c);
    const std::vector<double> ref = ReadDoubles(RefPath(c.name + ".lvl"));
    ASSERT_EQ(got.levels.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(got.levels[i], ref[i], 1e-9) << i;
  }
}

}  // namespace
