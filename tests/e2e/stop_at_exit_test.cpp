// A host that stops a dialog mid-turn, releases it and returns from main, and a host that
// gives up a connect while the engine loads and returns from main: run again and again (the
// first against the local dialog service), every run must end cleanly (a sanitizer build
// turns a race or a use after free at exit into a failed run). VERITALK_EXIT_RUNS sets the
// number of runs (default 6; the big runs are done by hand).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/dialog_service.h"
#include "support/temp_dir.h"

namespace {

int Runs() {
  const char* text = std::getenv("VERITALK_EXIT_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : 6;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Runs `command` (its output to `log`) Runs() times; a run that does not exit with 0, or
// whose output lacks `must_print`, fails the test with the run's output. Returns the clean
// runs.
int RunAgainAndAgain(const std::string& command, const std::string& log,
                     const std::string& must_print = "") {
  const int runs = Runs();
  int failed = 0;
  for (int run = 0; run < runs; ++run) {
    const int status = std::system((command + " > " + Quoted(log) + " 2>&1").c_str());
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                       testing_support::ReadFile(log).find(must_print) != std::string::npos;
    if (!clean) {
      ++failed;
      ADD_FAILURE() << "run " << run << " ended with status " << status << ":\n"
                    << testing_support::ReadFile(log);
      if (failed >= 3) break;
    }
  }
  return runs - failed;
}

class StopAtExitTest : public ::testing::TestWithParam<bool> {};

TEST_P(StopAtExitTest, EveryRunEndsCleanly) {
  const bool wait = GetParam();
  testing_support::DialogService service;
  ASSERT_TRUE(service.Start());
  service.TrustCa();  // inherited by the host
  testing_support::TempDir dir;
  const std::string command = Quoted(STOP_AT_EXIT_HOST) + " " + Quoted(service.Url()) + " " +
                              Quoted(service.api_key()) + " " + Quoted(dir.path()) +
                              (wait ? " wait" : "");
  const int clean = RunAgainAndAgain(command, dir.path() + "/host.log");
  std::printf("[ figures ] stop %s and return from main: %d of %d runs clean\n",
              wait ? "(waiting for its completion)" : "at once", clean, Runs());
}

INSTANTIATE_TEST_SUITE_P(StopThenExit, StopAtExitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WaitingForTheStop" : "AtOnce";
                         });

// Disconnect while the engine still loads, destroy, return from main: the given-up engine is
// released on its own thread when the load returns, 300 ms after main has returned, and exit
// waits for that release (it is bounded at 2 s) instead of tearing down what it uses.
TEST(AbandonedLoadAtExitTest, EveryRunEndsCleanly) {
  testing_support::TempDir dir;
  const std::string command = Quoted(ABANDONED_LOAD_EXIT_HOST) + " " + Quoted(dir.path()) + " 300";
  const int clean =
      RunAgainAndAgain(command, dir.path() + "/host.log", "slow audio engine released");
  std::printf("[ figures ] give up a loading connect and return from main: %d of %d runs clean\n",
              clean, Runs());
}

}  // namespace
