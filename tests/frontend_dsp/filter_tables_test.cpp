#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/python_process.h"
#include "support/temp_dir.h"

namespace {

// The design script, run afresh, still makes tables within the design's limits (impulse peak,
// largest other sample, white-noise SI-SDR, stop band), and they agree with the committed ones
// the build uses within the script's stated tolerances. Not text equality: the optimiser's
// floating-point path follows the CPU's vector units.
TEST(FilterTables, DesignScriptMakesTablesThatAgreeWithTheCommittedSource) {
  testing_support::TempDir dir;
  const std::string out = dir.File("FilterTables.c");
  const std::string log = dir.File("check.log");
  const std::string committed = testing_support::SourcePath("frontend_dsp/tools/FilterTables.c");
  ASSERT_FALSE(testing_support::ReadFile(committed).empty());
  const std::string cmd = std::string(VERITALK_PYTHON) + " " +
                          testing_support::SourcePath("frontend_dsp/tools/design_filter_tables.py") +
                          " --check " + committed + " " + out + " > " + log + " 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string report = testing_support::ReadFile(log);
  EXPECT_EQ(status, 0) << cmd << "\n" << report;
  EXPECT_NE(report.find("tables agree\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("<--"), std::string::npos) << report;
}

}  // namespace
