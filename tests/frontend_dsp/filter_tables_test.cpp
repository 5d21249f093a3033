#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/python_process.h"
#include "support/temp_dir.h"

namespace {

// The committed tables are exactly what the design script writes today.
TEST(FilterTables, DesignScriptReproducesTheCommittedSource) {
  testing_support::TempDir dir;
  const std::string out = dir.File("FilterTables.c");
  const std::string cmd =
      std::string(VERITALK_PYTHON) + " " +
      testing_support::SourcePath("frontend_dsp/tools/design_filter_tables.py") + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string regenerated = testing_support::ReadFile(out);
  const std::string committed =
      testing_support::ReadFile(testing_support::SourcePath("frontend_dsp/tools/FilterTables.c"));
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(regenerated == committed) << "regenerate frontend_dsp/tools/FilterTables.c";
}

}  // namespace
