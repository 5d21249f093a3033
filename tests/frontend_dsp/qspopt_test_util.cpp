#include "qspopt_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/python_process.h"

namespace qsp_test {

bool RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = std::string(VERITALK_PYTHON) + " " + testing_support::SourcePath(script);
  for (const auto& a : args) cmd += " '" + a + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << cmd;
    return false;
  }
  return true;
}

std::vector<uint8_t> ReadFile(const std::string& path) { return ReadRaw<uint8_t>(path); }

}  // namespace qsp_test
