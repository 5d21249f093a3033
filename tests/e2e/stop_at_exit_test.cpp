// Hosts that end a dialog mid-turn in every way a host may (stop, a callback that never
// returns, a release without stop, from main or inside a callback) and return from main, and a
// host that gives up a connect while the engine loads and returns from main: run again and
// again (the first against the local dialog service), every run must end cleanly (a sanitizer
// build turns a race or a use after free at exit into a failed run) and, where the dialog was
// ended, close its connection. VERITALK_EXIT_RUNS sets the number of runs (default 6; the big
// runs are done by hand).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/temp_dir.h"

namespace {

int Runs() {
  const char* text = std::getenv("VERITALK_EXIT_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : 6;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

long long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// How long the run took from the host's "main returns at <ms>" line to its end; -1 without it.
long long ExitMs(const std::string& output, long long ended_ms) {
  const std::string mark = "main returns at ";
  const size_t at = output.rfind(mark);
  if (at == std::string::npos) return -1;
  return ended_ms - std::atoll(output.c_str() + at + mark.size());
}

// A hang is a failure, not a wait for ever: the watchdog ends a run after this long.
constexpr int kWatchdogSeconds = 60;

// Runs `command` (its output to `log`) Runs() times; a run that does not exit with 0, or
// whose output lacks `must_print`, or after which `after_run(run, output)` fails, fails the
// test with the run's output. Returns the clean runs; the longest exit goes to `longest_exit_ms`.
int RunAgainAndAgain(const std::string& command, const std::string& log,
                     const std::string& must_print = "",
                     const std::function<bool(int, const std::string&)>& after_run = nullptr,
                     long long* longest_exit_ms = nullptr) {
  const int runs = Runs();
  int failed = 0;
  const std::string watched =
      "timeout -k 5 " + std::to_string(kWatchdogSeconds) + " " + command;
  for (int run = 0; run < runs; ++run) {
    const int status = std::system((watched + " > " + Quoted(log) + " 2>&1").c_str());
    const long long ended = MonotonicMs();
    const std::string output = testing_support::ReadFile(log);
    if (longest_exit_ms != nullptr) {
      *longest_exit_ms = std::max(*longest_exit_ms, ExitMs(output, ended));
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                       output.find(must_print) != std::string::npos &&
                       (!after_run || after_run(run, output));
    if (!clean) {
      ++failed;
      ADD_FAILURE() << "run " << run << " ended with status " << status
                    << (WIFEXITED(status) && WEXITSTATUS(status) == 124
                            ? " (still running after the watchdog's " +
                                  std::to_string(kWatchdogSeconds) + " s)"
                            : std::string())
                    << ":\n"
                    << output;
      if (failed >= 3) break;
    }
  }
  return runs - failed;
}

struct ExitCase {
  const char* mode;  // the host's mode (see stop_at_exit_host.cpp)
  const char* name;
  const char* what;  // for the figures line
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class StopAtExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(StopAtExitTest, EveryRunEndsCleanly) {
  const ExitCase& c = GetParam();
  testing_support::DialogService service;
  ASSERT_TRUE(service.Start());
  service.TrustCa();  // inherited by the host
  testing_support::TempDir dir;
  const std::string mode = c.mode;
  const std::string command = Quoted(STOP_AT_EXIT_HOST) + " " + Quoted(service.Url()) + " " +
                              Quoted(service.api_key()) + " " + Quoted(dir.path()) +
                              (mode.empty() ? "" : " " + mode);
  // Each run's dialog was ended by the SDK, which closed its connection (a close frame from
  // the client), not by the process's end.
  long long longest_release = -1;
  auto closed = [&service, &longest_release](int run, const std::string& output) {
    const std::string mark = "dialog threads ended ";
    const size_t at = output.find(mark);
    if (at != std::string::npos) {
      longest_release = std::max(longest_release, std::atoll(output.c_str() + at + mark.size()));
    }
    const size_t want = static_cast<size_t>(run + 1);
    size_t closes = 0;
    // The service may still be reading the last frames of the run that has just ended.
    if (service.WaitForRecord(
            [&](const std::vector<std::string>& lines) {
              closes = testing_support::DialogRecord(lines).Count("close");
              return closes >= want;
            },
            std::chrono::seconds(5))) {
      return true;
    }
    ADD_FAILURE() << "the SDK sent " << closes << " close frames in " << want << " runs";
    return false;
  };
  long long longest_exit = -1;
  const int clean = RunAgainAndAgain(command, dir.path() + "/host.log", "main returns at",
                                     closed, &longest_exit);
  std::printf("[ figures ] %s and return from main: %d of %d runs clean, longest exit %lld ms",
              c.what, clean, Runs(), longest_exit);
  if (longest_release >= 0) {
    std::printf(", dialog threads ended at most %lld ms after the release", longest_release);
  }
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(
    StopThenExit, StopAtExitTest,
    ::testing::Values(
        ExitCase{"", "AtOnce", "stop at once"},
        ExitCase{"wait", "WaitingForTheStop", "stop (waiting for its completion)"},
        ExitCase{"block-callback", "WithACallbackThatNeverReturns",
                 "stop while a callback never returns"},
        ExitCase{"release", "ReleasedWithoutStop", "release without stop (threads ended)"},
        ExitCase{"release-in-callback", "ReleasedWithoutStopInsideACallback",
                 "release without stop inside a callback (threads ended)"},
        ExitCase{"release-at-exit", "ReleasedWithoutStopAtOnce", "release without stop at once"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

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
