// The dither table: its fixed leading values, its statistics, and the script that writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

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

TEST(PseudoRand, ScriptReproducesTheCommittedTable) {
  testing_support::TempDir dir;
  const std::string out = dir.File("pseudo_rand.cpp");
  const std::string cmd = std::string(VERITALK_PYTHON) + " " +
                          testing_support::SourcePath("common/engine_core/fe/tools/make_pseudo_rand.py") +
                          " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string committed =
      testing_support::ReadFile(testing_support::SourcePath("common/engine_core/fe/pseudo_rand.cpp"));
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(testing_support::ReadFile(out) == committed)
      << "regenerate common/engine_core/fe/pseudo_rand.cpp";
}

}  // namespace
