/*
 * Drives the debugger through logging, caching, trimming, sharing and exporting, and checks both
 * what it prints and what it keeps. DebuggerTest fixes the wall clock, the time zone, the
 * temporary and documents folders and the notification centre, so whole lines and file names can
 * be compared as text. Work started by share() or exportAudio() reaches a RecordingPresenter on
 * the main queue, so a test pumps that queue until a path shows up. Closing the presenter then
 * triggers the clean-up and the completion. ExportTest adds a recordings folder with a link
 * leading out of it.
 */
#include "Source/Base/OLVoiceChatDebugger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "support/fs_probe.h"
#include "support/platform_pump.h"
#include "support/temp_dir.h"

namespace {

using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::RunShell;
using testing_support::TempDir;
using testing_support::WriteFile;

// Returns once every global task submitted before has finished: it occupies all pool threads
// at the same time, which is only possible when no earlier task still holds one.
bool DrainGlobalQueue() {
  struct Barrier {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
  };
  // Shared ownership matters at the end: a task calls done.Add() while it still holds the mutex,
  // so this function can return before the last task has unlocked it. The copy in each lambda
  // keeps the mutex and condition variable alive until then.
  auto barrier = std::make_shared<Barrier>();
  testing_support::Counter done;
  const int n = platform::kGlobalPoolThreads;
  for (int i = 0; i < n; ++i) {
    platform::GlobalAsync([barrier, &done] {
      std::unique_lock<std::mutex> lock(barrier->mutex);
      ++barrier->arrived;
      barrier->cv.notify_all();
      // Waiting releases the mutex, which lets the other tasks arrive and count themselves. The
      // deadline keeps a pool thread from being held for ever if some tasks never get a thread.
      barrier->cv.wait_for(lock, testing_support::kWaitDeadline, [&] { return barrier->arrived == n; });
      done.Add();
    });
  }
  return done.WaitFor(n);
}

// An instance of its own per test, listening to a private notification centre.
class TestDebugger : public OLVoiceChatDebugger {
 public:
  explicit TestDebugger(platform::NotificationCenter& center) : OLVoiceChatDebugger(center) {}
};

// Stands in for the share sheet: records what it was given; the test closes it.
class RecordingPresenter : public platform::SharePresenter {
 public:
  void present(const std::string& file_path, std::function<void()> on_closed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(file_path);
    on_main_ = platform::IsMainThread();
    on_closed_ = std::move(on_closed);
    // The hook runs with mutex_ held, so it must not call paths(), on_main() or Close(), which
    // lock the same non-recursive mutex. It also runs before the test can close the presenter,
    // while the shared file is still there to be read.
    if (on_present_) on_present_(file_path);
  }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  // Runs the callback after releasing the lock, so the callback may use the presenter again. The
  // stored copy is kept, which lets a test report the same close twice. It needs an earlier
  // present(), because calling an empty std::function throws.
  void Close() {
    std::function<void()> closed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed = on_closed_;
    }
    closed();
  }
  bool on_main() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_main_;
  }
  std::function<void(const std::string&)> on_present_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::function<void()> on_closed_;
  bool on_main_ = false;
};

// The fixture's clock stands at 1700000000123 ms, which is 2023-11-14 22:13:20.123 UTC. TZ "CST-8"
// means eight hours ahead of UTC, which gives 06:13:20.123 on the next day.
constexpr const char* kNow = "2023-11-15 06:13:20.123";

class DebuggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // An empty string stands for "was not set", and TearDown() then unsets the variable instead of
    // restoring it.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    clock_.SetWall(platform::WallTimePoint(std::chrono::milliseconds(1700000000123LL)));
    ASSERT_TRUE(platform::SetDocumentsDirectory(docs_.path()));
    debugger_ = std::make_unique<TestDebugger>(center_);
    presenter_ = std::make_shared<RecordingPresenter>();
  }
  void TearDown() override {
    // The debugger goes first, while the folders and the time zone it works with are still those
    // of the test.
    debugger_.reset();
    (void)platform::SetDocumentsDirectory("");
    if (old_tmpdir_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    ::unsetenv("TZ");
    ::tzset();
  }

  // n counts presentations since the start of the test, not new ones, because the presenter never
  // clears its list.
  bool PumpUntilPresented(size_t n = 1) {
    return testing_support::PumpMainUntil([&] { return presenter_->paths().size() >= n; });
  }

  // Files and folders directly in the temporary directory.
  std::vector<std::string> TmpEntries() {
    std::string out;
    // With -A the listing includes hidden entries but not "." and "..", so an empty result means
    // that nothing at all is left in the folder.
    RunShell("ls -A '" + tmp_.path() + "'", &out);
    std::vector<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  testing_support::HostMainLoop loop_;
  platform::TestClock clock_;
  testing_support::ConsoleCapture console_;
  TempDir tmp_;
  TempDir docs_;
  std::string old_tmpdir_;
  platform::NotificationCenter center_;
  std::unique_ptr<TestDebugger> debugger_;
  std::shared_ptr<RecordingPresenter> presenter_;
};

// Runs the same cases twice: with caching off to check the printed shape, then with caching on to
// check the kept shape.
TEST_F(DebuggerTest, LineShapes) {
  // The file column holds what follows the last slash: "/home/user/src/dialog.cpp" becomes
  // "dialog.cpp", while "/a/b/" and "" become nothing and leave two spaces in a row. The line
  // number sits after the function in a kept line, but inside the tag on the console.
  struct Case {
    const char* file;
    const char* function;
    std::int64_t line;
    const char* message;
    std::string want;     // kept for the export
    std::string console;  // printed: the console's one shape, tagged OLVoiceChat:<line>
  } cases[] = {
      {"/home/user/src/dialog.cpp", "log(_:)", 120, "connect ok",
       std::string(kNow) + " OLVoiceChat - dialog.cpp log(_:).120 | connect ok",
       "[Lumora::OLVoiceChat:120] dialog.cpp log(_:) | connect ok"},
      {"Veritalk.cpp", "start()", 7, "x", std::string(kNow) + " OLVoiceChat - Veritalk.cpp start().7 | x",
       "[Lumora::OLVoiceChat:7] Veritalk.cpp start() | x"},
      {"", "log(_:)", 1, "m", std::string(kNow) + " OLVoiceChat -  log(_:).1 | m",
       "[Lumora::OLVoiceChat:1]  log(_:) | m"},
      {"/a/b/", "f", 2, "", std::string(kNow) + " OLVoiceChat -  f.2 | ", "[Lumora::OLVoiceChat:2]  f | "},
  };
  for (const auto& c : cases) {
    console_.Clear();
    debugger_->log(c.message, c.file, c.function, c.line);
    const std::vector<std::string> printed = console_.RawLines();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(testing_support::ConsoleCapture::LevelOf(printed[0]), 'D') << printed[0];
    // The text before the tag is skipped; only its level was checked above.
    const size_t bracket = printed[0].find("[Lumora::");
    ASSERT_NE(bracket, std::string::npos) << printed[0];
    EXPECT_EQ(printed[0].substr(bracket), c.console);
  }
  EXPECT_TRUE(debugger_->logMessages().empty()) << "nothing is kept while caching is off";
  debugger_->setIsCaching(true);
  for (const auto& c : cases) debugger_->log(c.message, c.file, c.function, c.line);
  // The flush comes before the read, so the check does not depend on whether log() stores a line
  // at once or later.
  debugger_->flush();
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.want);
  EXPECT_EQ(debugger_->logMessages(), want);
}

TEST_F(DebuggerTest, CachingKeepsLinesInOrderAndPrintsThem) {
  debugger_->setIsCaching(true);
  EXPECT_TRUE(debugger_->isCaching());
  for (int i = 0; i < 5; ++i) debugger_->log(std::to_string(i), "f.cpp", "g", i);
  debugger_->flush();
  auto kept = debugger_->logMessages();
  ASSERT_EQ(kept.size(), 5u);
  std::vector<std::string> messages;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kept[i], std::string(kNow) + " OLVoiceChat - f.cpp g." + std::to_string(i) + " | " + std::to_string(i));
    messages.push_back("f.cpp g | " + std::to_string(i));
  }
  // Lines() gives the text without the level and the tag, unlike RawLines() above.
  EXPECT_EQ(console_.Lines(), messages);
}

// Engine lines reach the debugger after the engine log printed them: kept for the export
// while caching, never printed a second time.
TEST_F(DebuggerTest, KeptLinesAreNeverPrinted) {
  // The numbers 1, 2 and 3 tell the calls apart. Number 1 arrives while caching is off and is
  // dropped, 2 is kept but not printed, and 3 is both kept and printed.
  debugger_->keep("engine line", "f.cpp", "g", 1);
  debugger_->flush();
  EXPECT_TRUE(debugger_->logMessages().empty());
  debugger_->setIsCaching(true);
  debugger_->keep("engine line", "f.cpp", "g", 2);
  debugger_->log("own line", "f.cpp", "g", 3);
  debugger_->flush();
  const std::vector<std::string> kept = debugger_->logMessages();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], std::string(kNow) + " OLVoiceChat - f.cpp g.2 | engine line");
  EXPECT_EQ(console_.Lines(), std::vector<std::string>{"f.cpp g | own line"});
}

// The limit and the size after a trim differ on purpose in this check: exactly 50000 lines may
// stay, and one more cuts the list to the newest 48000. The next trim is therefore due only after
// 2001 further lines.
TEST_F(DebuggerTest, TrimsTo48000WhenPast50000AndAgainAfter2000More) {
  debugger_->setIsCaching(true);
  // Logs the numbers from "from" up to but not including "to", so back-to-back calls neither
  // repeat nor skip a number.
  auto log_range = [&](int from, int to) {
    for (int i = from; i < to; ++i) debugger_->log(std::to_string(i), "f", "g", 1);
    debugger_->flush();
  };
  // Takes what follows the last "| ", which is the logged number, since the messages contain no
  // bar themselves.
  auto message_of = [](const std::string& line) { return line.substr(line.rfind("| ") + 2); };
  log_range(0, 50000);
  EXPECT_EQ(debugger_->logMessages().size(), 50000u);
  log_range(50000, 50001);
  // Numbers 0 to 50000 make 50001 lines. Dropping the oldest 2001 leaves 48000, so the first one
  // kept is 2001.
  auto kept = debugger_->logMessages();
  ASSERT_EQ(kept.size(), 48000u);
  EXPECT_EQ(message_of(kept.front()), "2001");
  EXPECT_EQ(message_of(kept.back()), "50000");
  // These 2000 lines bring 48000 back to exactly 50000, which is still within the limit. The
  // single line after them starts the next trim.
  log_range(50001, 52001);
  EXPECT_EQ(debugger_->logMessages().size(), 50000u);
  log_range(52001, 52002);
  kept = debugger_->logMessages();
  ASSERT_EQ(kept.size(), 48000u);
  EXPECT_EQ(message_of(kept.back()), "52001");
}

// The warning first drops the ten kept lines and then logs its own line, which is kept because
// caching stays on.
TEST_F(DebuggerTest, MemoryWarningLeavesExactlyItsOwnLine) {
  debugger_->setIsCaching(true);
  for (int i = 0; i < 10; ++i) debugger_->log("before", "f", "g", i);
  center_.Post(platform::kApplicationDidReceiveMemoryWarningNotification);
  debugger_->flush();
  auto kept = debugger_->logMessages();
  ASSERT_EQ(kept.size(), 1u);
  // The prefix stops before the source line number, so moving code in the debugger does not break
  // this test.
  const std::string prefix = std::string(kNow) + " OLVoiceChat - OLVoiceChatDebugger.cpp init().";
  EXPECT_EQ(kept[0].rfind(prefix, 0), 0u) << kept[0];
  const std::string suffix = " | didReceiveMemoryWarningNotification";
  // Guards the subtraction below, which would wrap around for a line shorter than the suffix.
  ASSERT_GE(kept[0].size(), suffix.size());
  EXPECT_EQ(kept[0].substr(kept[0].size() - suffix.size()), suffix);
  EXPECT_TRUE(debugger_->isCaching());
}

TEST_F(DebuggerTest, MemoryWarningWithoutCachingEmptiesAndOnlyPrints) {
  debugger_->setIsCaching(true);
  debugger_->log("kept", "f", "g", 1);
  debugger_->setIsCaching(false);
  center_.Post(platform::kApplicationDidReceiveMemoryWarningNotification);
  EXPECT_TRUE(debugger_->logMessages().empty());
  auto lines = console_.Lines();
  // The first line is the print of "kept", the second is the warning's own. With caching off the
  // warning is printed but not stored.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("didReceiveMemoryWarningNotification"), std::string::npos);
}

TEST_F(DebuggerTest, ShareWritesTheKeptLinesToAPrivateFileAndCleansUpOnClose) {
  debugger_->setIsCaching(true);
  debugger_->log("one", "f", "g", 1);
  debugger_->log("two", "f", "g", 2);
  std::string content;
  mode_t dir_mode = 0;
  // File and folder must be looked at inside the hook, because closing the presenter deletes both.
  presenter_->on_present_ = [&](const std::string& path) {
    content = ReadFile(path);
    struct stat st {};
    ::stat(path.substr(0, path.rfind('/')).c_str(), &st);
    // The mask leaves only the permission bits and drops the file type; 0700 means that the owner
    // alone has access.
    dir_mode = st.st_mode & 0777;
  };
  int completions = 0;
  bool completion_on_main = false;
  debugger_->share(presenter_, [&] {
    ++completions;
    completion_on_main = platform::IsMainThread();
  });
  ASSERT_TRUE(PumpUntilPresented());
  std::string path = presenter_->paths()[0];
  EXPECT_TRUE(presenter_->on_main());
  EXPECT_EQ(path.rfind(tmp_.path() + "/veritalk-log-", 0), 0u) << path;
  // The name carries the same instant as kNow, with the colons written as underscores.
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "voiceChat_2023-11-15 06_13_20.123.log");
  EXPECT_EQ(dir_mode, 0700u);
  // Each kept line ends with a newline, the last one included.
  EXPECT_EQ(content, std::string(kNow) + " OLVoiceChat - f g.1 | one\n" + kNow + " OLVoiceChat - f g.2 | two\n");
  EXPECT_EQ(completions, 0) << "only after the presenter closes";
  presenter_->Close();
  presenter_->Close();  // a second close report is ignored
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return completions > 0; }));
  // One more run of the main queue gives a second completion the chance to show up before the
  // count is checked.
  platform::MainQueueRunOnce();
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(completion_on_main);
  EXPECT_FALSE(PathExists(path));
  EXPECT_TRUE(TmpEntries().empty()) << "the private folder is gone too";
  // Closing also switches caching off and drops the lines that were just shared.
  EXPECT_FALSE(debugger_->isCaching());
  EXPECT_TRUE(debugger_->logMessages().empty());
}

TEST_F(DebuggerTest, ShareWithNothingKeptWritesAnEmptyFile) {
  // Starts with a text of its own, so an empty value can only have been assigned by the hook.
  std::string content = "not read";
  presenter_->on_present_ = [&](const std::string& path) { content = ReadFile(path); };
  int completions = 0;
  debugger_->share(presenter_, [&] { ++completions; });
  ASSERT_TRUE(PumpUntilPresented());
  EXPECT_EQ(content, "");
  presenter_->Close();
  EXPECT_TRUE(testing_support::PumpMainUntil([&] { return completions == 1; }));
}

TEST_F(DebuggerTest, ShareUsesTheInstalledPresenter) {
  platform::InstallSharePresenter(presenter_);
  int completions = 0;
  debugger_->share([&] { ++completions; });
  ASSERT_TRUE(PumpUntilPresented());
  presenter_->Close();
  EXPECT_TRUE(testing_support::PumpMainUntil([&] { return completions == 1; }));
  // The installed presenter is process-wide, so it is taken out again to keep it from reaching
  // later tests.
  platform::InstallSharePresenter(nullptr);
}

// A null argument and the overload that looks for an installed presenter must end the same way: no
// completion, no file, and caching and kept lines unchanged.
TEST_F(DebuggerTest, WithoutAPresenterShareAndExportDoNothing) {
  platform::InstallSharePresenter(nullptr);
  debugger_->setIsCaching(true);
  debugger_->log("kept", "f", "g", 1);
  // Gives exportAudio() a recordings folder to find, so that doing nothing is due to the missing
  // presenter and not to missing recordings.
  ASSERT_EQ(::mkdir((docs_.path() + "/voices").c_str(), 0700), 0);
  bool called = false;
  debugger_->share(nullptr, [&] { called = true; });
  debugger_->share([&] { called = true; });
  debugger_->exportAudio(nullptr, [&] { called = true; });
  debugger_->exportAudio([&] { called = true; });
  platform::MainQueueRunOnce();
  EXPECT_FALSE(called);
  EXPECT_TRUE(TmpEntries().empty());
  EXPECT_TRUE(PathExists(docs_.path() + "/voices"));
  EXPECT_TRUE(debugger_->isCaching());
  EXPECT_EQ(debugger_->logMessages().size(), 1u);
}

// TMPDIR names a folder that does not exist, so the private folder cannot be created below it. The
// failure is reported on the console alone: no presentation, no completion, nothing dropped.
TEST_F(DebuggerTest, ShareThatCannotWriteReportsAndKeepsEverything) {
  ::setenv("TMPDIR", (tmp_.path() + "/missing").c_str(), 1);
  debugger_->setIsCaching(true);
  debugger_->log("kept", "f", "g", 1);
  debugger_->flush();
  // Removes the print of "kept", so the wait below reacts to the error line and not to this one.
  console_.Clear();
  bool called = false;
  debugger_->share(presenter_, [&] { called = true; });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !console_.Lines().empty(); }));
  auto lines = console_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error writing to log file: " + tmp_.path() + "/missing/veritalk-log-", 0), 0u) << lines[0];
  platform::MainQueueRunOnce();
  EXPECT_TRUE(presenter_->paths().empty());
  EXPECT_FALSE(called);
  EXPECT_TRUE(debugger_->isCaching());
  EXPECT_EQ(debugger_->logMessages().size(), 1u);
}

// Adds a recordings folder with a file at the top, a file one level down and a symbolic link, so
// that an export has to descend into folders and has a link to pass over.
class ExportTest : public DebuggerTest {
 protected:
  void SetUp() override {
    DebuggerTest::SetUp();
    voices_ = docs_.path() + "/voices";
    // Lies in tmp_, not below the recordings folder, so an export could reach it only through
    // link.wav.
    outside_ = tmp_.File("outside.txt");
    ASSERT_TRUE(WriteFile(outside_, "outside"));
    ASSERT_EQ(::mkdir(voices_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((voices_ + "/dialog-1").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(voices_ + "/conv.log", "log"));
    ASSERT_TRUE(WriteFile(voices_ + "/dialog-1/mic.pcm", std::string(4096, '\x02')));
    ASSERT_EQ(::symlink(outside_.c_str(), (voices_ + "/link.wav").c_str()), 0);
  }
  void TearDown() override {
    ::unlink(outside_.c_str());
    DebuggerTest::TearDown();
  }

  // Exports and lets the work run out, expecting no archive to be presented and the
  // completion never to run.
  void ExportExpectingNothing() {
    debugger_->exportAudio(presenter_, [this] { export_completed_ = true; });
    // The pool is drained before the main queue runs, so whatever the export would hand over to
    // the main queue is already waiting there when it gets its single run.
    ASSERT_TRUE(DrainGlobalQueue());
    platform::MainQueueRunOnce();
    EXPECT_TRUE(presenter_->paths().empty());
    EXPECT_FALSE(export_completed_);
  }

  std::string voices_, outside_;
  // A member and not a local variable, so a completion that came after the helper returned would
  // still write to a live object.
  bool export_completed_ = false;  // main thread only
};

TEST_F(ExportTest, ZipsTheRecordingsPresentsThemAndDeletesOnClose) {
  std::string listing, test_output;
  // Starts at -1, so the 0 expected below can only come from unzip having run in the hook and
  // found the archive intact.
  int test_status = -1;
  presenter_->on_present_ = [&](const std::string& path) {
    test_status = RunShell("unzip -t '" + path + "'", &test_output);
    RunShell("unzip -l '" + path + "'", &listing);
  };
  // Switched on so that the check after the close shows the export turning it off again.
  debugger_->setIsSavingWav(true);
  int completions = 0;
  debugger_->exportAudio(presenter_, [&] { ++completions; });
  ASSERT_TRUE(PumpUntilPresented());
  std::string archive = presenter_->paths()[0];
  // The archive's name carries the local time down to the second; the milliseconds are left out.
  EXPECT_EQ(archive, docs_.path() + "/voices_2023-11-15-06_13_20.zip");
  EXPECT_TRUE(presenter_->on_main());
  EXPECT_EQ(test_status, 0) << test_output;
  EXPECT_NE(listing.find("voices/conv.log"), std::string::npos) << listing;
  EXPECT_NE(listing.find("voices/dialog-1/mic.pcm"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("link.wav"), std::string::npos) << "no entry is read through a link";
  EXPECT_EQ(listing.find("outside"), std::string::npos);
  EXPECT_EQ(completions, 0);
  // The close removes the recordings, the archive and the saving flag, in time for the completion.
  presenter_->Close();
  ASSERT_TRUE(testing_support::PumpMainUntil([&] { return completions > 0; }));
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(debugger_->isSavingWav());
  EXPECT_FALSE(PathExists(voices_));
  EXPECT_FALSE(PathExists(archive));
  EXPECT_EQ(ReadFile(outside_), "outside") << "a link's target is never deleted";
}

TEST_F(ExportTest, MissingRecordingsFolderDoesNothing) {
  std::string error;
  ASSERT_EQ(RunShell("rm -rf '" + voices_ + "'", &error), 0);
  // An ASSERT inside the helper only leaves the helper, so this wrapper is needed to stop the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(ExportExpectingNothing());
}

TEST_F(ExportTest, LinkedRecordingsFolderIsNeitherZippedNorDeleted) {
  std::string real = tmp_.File("real-voices");
  // The folder moves away and a link takes its name. The old path still leads to the same
  // recordings, so a refusal can only be due to the link itself.
  ASSERT_EQ(::rename(voices_.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), voices_.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(ExportExpectingNothing());
  EXPECT_TRUE(PathExists(real + "/conv.log"));
}

TEST_F(ExportTest, WithoutADocumentsFolderNothingHappens) {
  // Only the setting is cleared; the recordings stay on disk, which is why they can still be
  // checked through voices_.
  ASSERT_TRUE(platform::SetDocumentsDirectory(""));
  ASSERT_NO_FATAL_FAILURE(ExportExpectingNothing());
  EXPECT_TRUE(PathExists(voices_ + "/conv.log"));
}

TEST_F(ExportTest, ArchiveThatCannotBeMovedIntoPlaceKeepsTheRecordings) {
  // Exactly the name the export will choose, which is predictable because the clock stands still.
  std::string taken = docs_.path() + "/voices_2023-11-15-06_13_20.zip";
  ASSERT_TRUE(WriteFile(taken, "someone else's file"));
  bool called = false;
  debugger_->exportAudio(presenter_, [&] { called = true; });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !console_.Lines().empty(); }));
  // The report is the path followed by the system's text for EEXIST: an existing file is not
  // overwritten.
  EXPECT_EQ(console_.Lines(), std::vector<std::string>{taken + ": File exists"});
  platform::MainQueueRunOnce();
  EXPECT_TRUE(presenter_->paths().empty());
  EXPECT_FALSE(called);
  EXPECT_EQ(ReadFile(taken), "someone else's file");
  EXPECT_TRUE(PathExists(voices_ + "/dialog-1/mic.pcm"));
  std::string out;
  RunShell("ls -A '" + docs_.path() + "'", &out);
  // ls sorts by name and -A shows hidden entries, so this exact comparison would reveal any
  // leftover in the documents folder.
  EXPECT_EQ(out, "voices\nvoices_2023-11-15-06_13_20.zip\n") << "no work folder is left";
}

}  // namespace
