// The dither table: its fixed leading values, its statistics, and the script that writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine_core/fe/pseudo_rand.h"
#include "support/python_process.h"
#include "support/temp_dir.h"

namespace {

TEST(PseudoRand, LeadingValuesAndStatistics) {
  const float leading[] = {1.29501402f, -0.39090213f, -0.77893400f,
                           -0.51613277f, -0.01674071f, 1.56156933f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(quor::pseudoRand[i], leading[i]) << i;
  double sum = 0.0, sq = 0.0;
  for (float v : quor::pseudoRand) sum += v;
  const double mean = sum / quor::kPseudoRandSize;
  for (float v : quor::pseudoRand) sq += (v - mean) * (v - mean);
  const double var = sq / quor::kPseudoRandSize;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(var, 1.0, 0.02);
  const auto [lo, hi] = std::minmax_element(std::begin(quor::pseudoRand), std::end(quor::pseudoRand));
  EXPECT_GE(*lo, -3.08f);
  EXPECT_LE(*hi, 3.25f);
}

// The values of the table's initialiser in a generated source, in order.
std::vector<double> TableValues(const std::string& source) {
  std::vector<double> values;
  const size_t open = source.find('{', source.find("pseudoRand["));
  const size_t close = source.find("};", open);
  if (open == std::string::npos || close == std::string::npos) return values;
  const std::string body = source.substr(open + 1, close - open - 1);
  const char* p = body.c_str();
  for (;;) {
    while (*p != '\0' && std::strchr("+-.0123456789", *p) == nullptr) ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    values.push_back(std::strtod(p, &end));
    p = end + (*end == 'f' ? 1 : 0);
  }
  return values;
}

// The script draws with Python's own generator and libm, whose last bits may differ between
// CPUs: the regenerated table agrees with the committed one to 1e-6 of each value (a few float
// ulps), not as text.
TEST(PseudoRand, ScriptReproducesTheCommittedTable) {
  testing_support::TempDir dir;
  const std::string out = dir.File("pseudo_rand.cpp");
  const std::string cmd = std::string(VERITALK_PYTHON) + " " +
                          testing_support::SourcePath("common/engine_core/fe/tools/make_pseudo_rand.py") +
                          " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<double> committed = TableValues(
      testing_support::ReadFile(testing_support::SourcePath("common/engine_core/fe/pseudo_rand.cpp")));
  const std::vector<double> regenerated = TableValues(testing_support::ReadFile(out));
  ASSERT_EQ(committed.size(), static_cast<size_t>(quor::kPseudoRandSize));
  ASSERT_EQ(regenerated.size(), committed.size()) << "regenerate common/engine_core/fe/pseudo_rand.cpp";
  for (size_t i = 0; i < committed.size(); ++i) {
    EXPECT_NEAR(regenerated[i], committed[i], 1e-6 * std::max(1.0, std::fabs(committed[i])))
        << "value " << i << "; regenerate common/engine_core/fe/pseudo_rand.cpp";
  }
  // The compiled table is the committed one.
  for (size_t i = 0; i < committed.size(); ++i) {
    ASSERT_EQ(quor::pseudoRand[i], static_cast<float>(committed[i])) << i;
  }
}

}  // namespace
