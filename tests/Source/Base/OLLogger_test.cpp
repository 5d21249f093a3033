/*
 * Checks what one call on the shared logger leaves behind: a console line, a kept entry and a call
 * to each handler. OLLogger::shared() lives as long as the process, so entries and handlers of
 * earlier tests are still there; tests therefore look at the newest entries, counted from the
 * back. The fixture fixes the time zone and the wall clock so that the time stamps can be compared
 * as exact text.
 */
#include "Source/Base/OLLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "support/platform_pump.h"
#include "support/stdout_capture.h"

namespace {

class OLLoggerTest : public ::testing::Test {
 protected:
  // A POSIX TZ value has its sign reversed: "CST-8" is eight hours ahead of UTC, so 22:13:20 on
  // the 14th is printed as 06:13:20 on the 15th. tzset makes the C library take up the changed
  // variable.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // 2023-11-14 22:13:20.123 UTC
    clock_.SetWall(platform::WallTimePoint(std::chrono::milliseconds(1700000000123LL)));
  }
  // The environment belongs to the whole process, so the zone is taken off again before other
  // tests run.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  platform::TestClock clock_;
  testing_support::ConsoleCapture console_;
};

// The console line has the engine log's shape, tagged with the file's name (never its
// folders); the kept entry's description is the record's own form.
TEST_F(OLLoggerTest, PrintsOneLinePerCallOnTheCallersThread) {
  // The two forms differ on purpose: the description keeps the whole path and the line break,
  // while the console shows "x/y" as "y" and turns the break into a blank. An empty file name
  // leaves three colons in "[Lumora:::0]": two from the tag and one before the line number.
  struct Case {
    LogLevel level;
    const char* message;
    const char* file;
    const char* function;
    std::int64_t line;
    const char* description;
    const char* console;  // after the level letter, process, thread and time
  } cases[] = {
      {LogLevel::debug, "hello", "/src/Source/MultiModal/Veritalk.cpp", "start(completion:)", 42,
       "[2023-11-15 06:13:20.123] [DEBUG] [/src/Source/MultiModal/Veritalk.cpp:42 start(completion:)] hello",
       "D [Lumora::Veritalk.cpp:42] hello"},
      {LogLevel::info, "", "a.cpp", "f", 1, "[2023-11-15 06:13:20.123] [INFO] [a.cpp:1 f] ",
       "I [Lumora::a.cpp:1] "},
      {LogLevel::warning, "w", "", "", 0, "[2023-11-15 06:13:20.123] [WARNING] [:0 ] w",
       "W [Lumora:::0] w"},
      {LogLevel::error, "multi\nline", "x/y", "g()", -3,
       "[2023-11-15 06:13:20.123] [ERROR] [x/y:-3 g()] multi\nline", "E [Lumora::y:-3] multi line"},
  };
  for (const auto& c : cases) {
    console_.Clear();
    OLLogger::shared().log(c.level, c.message, c.file, c.function, c.line);
    EXPECT_EQ(OLLogger::shared().getAllLogs().back().description(), c.description);
    const std::vector<std::string> lines = console_.RawLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    const std::string want = c.console;
    // "<L> <pid> <thread> <time> [Lumora::...] <text>"
    EXPECT_EQ(line.substr(0, 2), want.substr(0, 2)) << line;
    // The process, thread and time before the bracket are skipped, since they are not fixed text.
    // The search string starts with a blank, so `bracket + 1` is the '['; in `want` the '[' stands
    // at index 2, behind the level letter and its blank.
    const size_t bracket = line.find(" [Lumora::");
    ASSERT_NE(bracket, std::string::npos) << line;
    EXPECT_EQ(line.substr(bracket + 1), want.substr(2)) << line;  // one line, whatever the text
  }
}

// On standard error the console threshold holds for the API layer too; the entry is kept all
// the same.
TEST(OLLoggerConsoleTest, TheConsoleThresholdHoldsForTheApiLayerToo) {
  // The threshold is shared by the whole process, so it is saved here and put back before the
  // checks.
  const int saved = convsdk::logsdk::Log::silence_log_level.load();
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelInfo);
  testing_support::StderrCapture err;
  OLLogger::shared().debug("quiet", "a.cpp", "f", 1);
  OLLogger::shared().info("heard", "a.cpp", "f", 2);
  const std::string printed = err.Stop();
  convsdk::logsdk::Log::SetLogLevel(static_cast<convsdk::logsdk::LogLevel>(saved));
  EXPECT_EQ(printed.find("quiet"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[Lumora::a.cpp:2] heard\n"), std::string::npos) << printed;
  // rfind with position 0 tests for a prefix: the output starts with the info line, so nothing was
  // printed for the debug call before it.
  EXPECT_EQ(printed.rfind("I ", 0), 0u) << printed;
  EXPECT_EQ(OLLogger::shared().getAllLogs().back().message, "heard");
  // The second newest entry is the one the console suppressed.
  EXPECT_EQ(OLLogger::shared().getAllLogs().rbegin()[1].message, "quiet");
}

TEST_F(OLLoggerTest, LevelOperationsUseTheirLevel) {
  OLLogger& logger = OLLogger::shared();
  logger.debug("d", "f", "fn", 1);
  logger.info("i", "f", "fn", 2);
  logger.warning("w", "f", "fn", 3);
  logger.error("e", "f", "fn", 4);
  auto logs = logger.getAllLogs();
  // At least four, not exactly four, because entries from earlier tests may still be kept.
  ASSERT_GE(logs.size(), 4u);
  const LogLevel want[] = {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error};
  for (int i = 0; i < 4; ++i) {
    // Indexes the last four entries: i = 0 is the debug call, i = 3 the error call.
    const LogEntry& e = logs[logs.size() - 4 + i];
    EXPECT_EQ(e.level, want[i]);
    EXPECT_EQ(e.line, i + 1);
    EXPECT_EQ(e.file, "f");
  }
}

TEST_F(OLLoggerTest, EntryKeepsTheWholeFilePathAndTheCallTime) {
  OLLogger::shared().info("kept", "/a/b/c.cpp", "fn", 7);
  auto logs = OLLogger::shared().getAllLogs();
  ASSERT_FALSE(logs.empty());
  const LogEntry& e = logs.back();
  EXPECT_EQ(e.message, "kept");
  EXPECT_EQ(e.file, "/a/b/c.cpp");
  EXPECT_EQ(e.function, "fn");
  EXPECT_EQ(e.timestamp, platform::WallTimePoint(std::chrono::milliseconds(1700000000123LL)));
}

TEST_F(OLLoggerTest, MacrosPassTheCallersLocation) {
  OLLOG_INFO("macro");
  const LogEntry e = OLLogger::shared().getAllLogs().back();
  EXPECT_EQ(e.message, "macro");
  EXPECT_EQ(e.file, "OLLogger_test.cpp");  // no folder of the build machine
  // GoogleTest puts the body of a TEST_F into a method called TestBody.
  EXPECT_EQ(e.function, "TestBody");
}

TEST(LogLevelTest, NamesAndParsing) {
  // Names must match exactly: lower case, a short form or a trailing blank gives no level.
  struct Case {
    const char* text;
    std::optional<LogLevel> want;
  } cases[] = {
      {"DEBUG", LogLevel::debug}, {"INFO", LogLevel::info}, {"WARNING", LogLevel::warning},
      {"ERROR", LogLevel::error}, {"debug", std::nullopt},  {"", std::nullopt},
      {"WARN", std::nullopt},     {"ERROR ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LogLevelFromName(c.text), c.want) << c.text;
  EXPECT_STREQ(LogLevelName(LogLevel::warning), "WARNING");
}

TEST_F(OLLoggerTest, HandlersGetEntriesLoggedAfterTheyWereAdded) {
  // Handlers stay registered for the life of the process: they own what they touch.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> first, second;
    testing_support::Counter calls;
  };
  // Held by shared ownership and copied into each handler, because handlers can still be called
  // after this test has returned.
  auto seen = std::make_shared<Seen>();
  OLLogger::shared().info("handler-0 before", "f", "fn", 1);
  OLLogger::shared().addLogHandler([seen](const LogEntry& e) {
    // Entries logged by later tests reach this handler too; the prefix keeps them out of the lists
    // and the count.
    if (e.message.rfind("handler-", 0) != 0) return;
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->first.push_back(e.message);
    seen->calls.Add();
  });
  auto twice = [seen](const LogEntry& e) {
    if (e.message.rfind("handler-", 0) != 0) return;
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->second.push_back(e.message);
    // Counted after the push and under the lock, so a count of 6 means that all six messages are
    // stored.
    seen->calls.Add();
  };
  OLLogger::shared().addLogHandler(twice);
  // Adding the same callable again makes a second registration, so each message arrives twice in
  // `second`.
  OLLogger::shared().addLogHandler(twice);
  OLLogger::shared().addLogHandler(nullptr);  // ignored
  OLLogger::shared().info("handler-1", "f", "fn", 1);
  OLLogger::shared().info("handler-2", "f", "fn", 2);
  // Two messages times three registrations. The "handler-0" message also has the prefix, so a late
  // delivery of it would appear in the lists.
  ASSERT_TRUE(seen->calls.WaitFor(6));
  std::lock_guard<std::mutex> lock(seen->mutex);
  // Sorted, so that the check does not depend on the order of delivery.
  std::sort(seen->first.begin(), seen->first.end());
  std::sort(seen->second.begin(), seen->second.end());
  EXPECT_EQ(seen->first, (std::vector<std::string>{"handler-1", "handler-2"}));
  EXPECT_EQ(seen->second, (std::vector<std::string>{"handler-1", "handler-1", "handler-2", "handler-2"}));
}

TEST_F(OLLoggerTest, KeepsTheNewestEntriesUpToTheBound) {
  // One more than the bound, so message "0" drops out and "1" becomes the oldest. The same flood
  // pushes out whatever earlier tests had left.
  const int total = static_cast<int>(OLLogger::kMaxEntries) + 1;
  for (int i = 0; i < total; ++i) OLLogger::shared().debug(std::to_string(i), "f", "fn", i);
  auto logs = OLLogger::shared().getAllLogs();
  ASSERT_EQ(logs.size(), OLLogger::kMaxEntries);
  EXPECT_EQ(logs.front().message, "1");
  EXPECT_EQ(logs.back().message, std::to_string(total - 1));
  // The bound applies to the kept entries alone; the dropped one was printed as well.
  EXPECT_EQ(static_cast<int>(console_.Lines().size()), total);
}

}  // namespace
