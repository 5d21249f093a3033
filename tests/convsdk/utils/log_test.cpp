/*
 * Tests how one log call fans out to standard error, a host callback and a log file, each with its
 * own threshold and line shape. The logger's state is static, so LogTest resets it before and
 * after each test; a test then attaches a callback or file and captures standard error around the
 * calls it checks. ConsoleRest checks the variable fields and strips them, so that prefix and text
 * can be compared exactly. Further tests cover UTF-8 cutting, rotation, callbacks that log or
 * block, and replacing a handler while another thread logs.
 */
#include "convsdk/utils/log.h"

// GCC 12's <regex> gives a false -Wmaybe-uninitialized when built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace logsdk {
namespace {

using testing_support::ReadFile;
using testing_support::StderrCapture;
using testing_support::StdoutCapture;
using testing_support::TempDir;

// Bounds the condition waits and polling loops of the threaded tests, so a missing event ends in a
// failed check.
constexpr auto kDeadline = std::chrono::seconds(30);
// Has no capture groups of its own, so the group numbers in the patterns built around it do not
// shift.
const char kTime[] = R"(\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}\.\d{6})";

// Line breaks are dropped and empty text gives no lines, so the size of the result is the number
// of lines written. A last line without a break still counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Pid() { return std::to_string(static_cast<unsigned>(getpid())); }
// Keeps the low 32 bits of the thread handle, the form in which console lines carry it.
std::string Tid() { return std::to_string(static_cast<uint32_t>(pthread_self())); }

// Splits a console line "<L> <pid> <tid> <time> <rest>" and checks the pattern fields;
// returns <rest> (prefix in brackets and text), compared byte for byte by the callers.
std::string ConsoleRest(const std::string& line, const std::string& letter,
                        const std::string& tid = Tid()) {
  // The last group is [\s\S] because a dot would not match a line break inside the text.
  const std::regex shape(std::string(R"(^(\S) (\d+) (\d+) )") + kTime + " ([\\s\\S]*)$");
  std::smatch m;
  // A mismatch is recorded as a failure and gives an empty rest, so the caller goes on and its own
  // comparison fails too.
  if (!std::regex_match(line, m, shape)) {
    ADD_FAILURE() << "bad console line: " << line.substr(0, 200);
    return "";
  }
  EXPECT_EQ(m[1].str(), letter);
  EXPECT_EQ(m[2].str(), Pid());
  EXPECT_EQ(m[3].str(), tid);
  return m[4].str();
}

// Host callback that records its lines.
struct Recorder {
  // Held by RecordLine while it appends. The tests read lines without it, after the logging call
  // has returned.
  std::mutex mu;
  std::vector<std::pair<ConvLogLevel, std::string>> lines;
  // The user pointer of the latest call, kept to check that it arrives unchanged.
  void* user = nullptr;
};

// Copies the text into a string, so the record stays valid after the callback returns.
void RecordLine(ConvLogLevel level, const char* line, void* user) {
  auto* r = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> lock(r->mu);
  r->lines.emplace_back(level, line);
  r->user = user;
}

// Fixture for tests that touch the logger's static state. TearDown runs before recorder_ and tmp_
// are destroyed, so the callback is detached and file output stopped while both still exist.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLog(); }
  void TearDown() override { ResetLog(); }

  static void ResetLog() {
    Log::log_method.store(nullptr);
    Log::user_handler.store(nullptr);
    Log::SetLogLevel(LogLevelVerbose);
    // With -1 the file has no threshold of its own: it takes the lines that the console or the
    // callback takes, as the routing tests show.
    Log::SetFileLogLevel(-1);
    Log::silence_log_handler_level.store(LogLevelInfo);
    Log::StopLogSave();
  }

  // At the default threshold the attachment line, which is written at debug level, is not
  // recorded, so a test starts with an empty list.
  void UseRecorder(LogLevel threshold = LogLevelInfo) {
    // The function travels as an untyped pointer, so the compiler cannot check its signature; it
    // has to stay the one RecordLine has.
    Log::InitEventTrackLog(reinterpret_cast<void*>(&RecordLine), threshold, &recorder_);
  }

  Recorder recorder_;
  TempDir tmp_;
};

TEST_F(LogTest, ConsoleCallbackAndFileLineShapes) {
  UseRecorder();
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  StderrCapture cap;
  Log::i("ConvEngine", 123, "[%p] hello %d %s", reinterpret_cast<void*>(0x1234), 42, "world");
  const std::vector<std::string> out = Lines(cap.Stop());
  const std::string body = "[Lumora::ConvEngine:123] [0x1234] hello 42 world";

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ConsoleRest(out[0], "I"), body);

  ASSERT_EQ(recorder_.lines.size(), 1u);
  EXPECT_EQ(recorder_.lines[0].first, kLogLevelInfo);
  EXPECT_EQ(recorder_.user, &recorder_);
  const std::string& cb = recorder_.lines[0].second;
  // The callback line is the console line with the tag id in brackets in front. With no tag id set
  // that is "[] ", the three characters skipped below.
  ASSERT_EQ(cb.rfind("[] ", 0), 0u) << cb;
  EXPECT_EQ(ConsoleRest(cb.substr(3), "I"), body);

  const std::vector<std::string> file = Lines(ReadFile(tmp_.File("debug.log")));
  ASSERT_EQ(file.size(), 1u);
  std::smatch m;
  // File lines leave out the process and thread numbers that the console shows.
  ASSERT_TRUE(std::regex_match(file[0], m, std::regex(std::string("^I ") + kTime + " (.*)$")))
      << file[0];
  EXPECT_EQ(m[1].str(), body);
  EXPECT_EQ(ReadFile(tmp_.File("debug.log")).back(), '\n');
}

TEST_F(LogTest, LevelLettersAndCallbackLevels) {
  UseRecorder(LogLevelVerbose);
  recorder_.lines.clear();  // the attachment line
  StderrCapture cap;
  Log::v("T", 1, "v");
  Log::d("T", 2, "d");
  Log::i("T", 3, "i");
  Log::w("T", 4, "w");
  Log::e("T", 5, "e");
  const std::vector<std::string> out = Lines(cap.Stop());
  const char* letters[] = {"V", "D", "I", "W", "E"};
  const char* texts[] = {"v", "d", "i", "w", "e"};
  ASSERT_EQ(out.size(), 5u);
  ASSERT_EQ(recorder_.lines.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const std::string body = "[Lumora::T:" + std::to_string(i + 1) + "] " + texts[i];
    EXPECT_EQ(ConsoleRest(out[i], letters[i]), body);
    // The callback's level values run from 0 to 4 in the order of the letters, verbose first.
    EXPECT_EQ(recorder_.lines[i].first, static_cast<ConvLogLevel>(i));
    EXPECT_EQ(ConsoleRest(recorder_.lines[i].second.substr(3), letters[i]), body);
  }
}

// Inside a repeat scope (nested too) this thread's info and warning lines come out as debug
// lines; errors stay errors, another thread is untouched, and the level is back after it.
TEST_F(LogTest, ARepeatScopeWritesThisThreadsInfoAndWarningsAsDebug) {
  StderrCapture cap;
  {
    Log::RepeatScope repeat;
    {
      // Leaving the inner scope must not end the outer one: the warning after it still has to come
      // out as debug.
      Log::RepeatScope nested;
      Log::i("T", 1, "i");
    }
    Log::w("T", 2, "w");
    Log::e("T", 3, "e");
    // Joined at once, so its line lands before "after" and its place at index 3 is fixed.
    std::thread([] { Log::i("T", 4, "other"); }).join();
  }
  Log::i("T", 5, "after");
  const std::vector<std::string> out = Lines(cap.Stop());
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].substr(0, 2), "D ");
  EXPECT_EQ(out[1].substr(0, 2), "D ");
  EXPECT_EQ(out[2].substr(0, 2), "E ");
  EXPECT_EQ(out[3].substr(0, 2), "I ");
  EXPECT_NE(out[3].find("other"), std::string::npos);
  EXPECT_EQ(out[4].substr(0, 2), "I ");
}

// Standard output belongs to the host: every console line, of every level and also when
// cut into pieces, goes to standard error.
TEST_F(LogTest, ConsoleLinesGoToStandardErrorAndNeverToStandardOutput) {
  StdoutCapture out_cap;
  StderrCapture err_cap;
  Log::v("T", 1, "verbose");
  Log::e("T", 2, "error");
  // 2500 bytes are cut into pieces of 1000, 1000 and 500, which with the two lines above makes 5
  // console lines.
  Log::i("T", 3, "%s", std::string(2500, 'x').c_str());
  const std::string err = err_cap.Stop();
  const std::string out = out_cap.Stop();
  EXPECT_EQ(out, "");
  const std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 5u) << err;
  EXPECT_EQ(ConsoleRest(lines[0], "V"), "[Lumora::T:1] verbose");
  EXPECT_EQ(ConsoleRest(lines[1], "E"), "[Lumora::T:2] error");
}

TEST_F(LogTest, NullTagGivesBarePrefixAndNullFormatWritesNothing) {
  StderrCapture cap;
  // Without a tag the line number 77 is left out of the prefix too.
  Log::i(nullptr, 77, "no tag");
  Log::i("T", 1, nullptr);
  const std::vector<std::string> out = Lines(cap.Stop());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ConsoleRest(out[0], "I"), "[Lumora::] no tag");
}

TEST_F(LogTest, ThresholdRouting) {
  UseRecorder(LogLevelInfo);
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  // The callback stays at info while the console moves to warning, so the first line passes one
  // threshold and fails the other.
  Log::SetLogLevel(LogLevelWarning);
  StderrCapture cap;
  Log::i("T", 1, "callback and file only");  // below console, at callback threshold
  Log::d("T", 2, "nowhere");                 // below both: not even the file
  Log::w("T", 3, "everywhere");
  const std::vector<std::string> out = Lines(cap.Stop());

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ConsoleRest(out[0], "W"), "[Lumora::T:3] everywhere");
  ASSERT_EQ(recorder_.lines.size(), 2u);
  EXPECT_NE(recorder_.lines[0].second.find("[Lumora::T:1] callback and file only"),
            std::string::npos);
  EXPECT_NE(recorder_.lines[1].second.find("[Lumora::T:3] everywhere"), std::string::npos);
  const std::vector<std::string> file = Lines(ReadFile(tmp_.File("debug.log")));
  // One passing threshold is enough for the file: the first line came through the callback's, the
  // second through both.
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find("[Lumora::T:1] callback and file only"), std::string::npos);
  EXPECT_NE(file[1].find("[Lumora::T:3] everywhere"), std::string::npos);
}

TEST_F(LogTest, FileGetsLinesBelowConsoleThresholdOnlyWhenCallbackTakesThem) {
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  // With no callback attached, the console threshold alone decides for the file too.
  Log::SetLogLevel(LogLevelError);
  StderrCapture cap;
  Log::w("T", 1, "no callback: dropped everywhere");
  EXPECT_EQ(cap.Stop(), "");
  EXPECT_EQ(ReadFile(tmp_.File("debug.log")), "");
}

// A host that wants debug lines in its file but not on its console: each line is printed
// once at most, and the file keeps what its own threshold gives it.
TEST_F(LogTest, FileThresholdBelowTheConsoleKeepsDebugLinesOffTheConsole) {
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  Log::SetLogLevel(LogLevelInfo);
  Log::SetFileLogLevel(LogLevelDebug);
  StderrCapture cap;
  Log::v("T", 1, "nowhere");
  Log::d("T", 2, "file only");
  Log::i("T", 3, "console and file");
  const std::vector<std::string> out = Lines(cap.Stop());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ConsoleRest(out[0], "I"), "[Lumora::T:3] console and file");
  const std::vector<std::string> file = Lines(ReadFile(tmp_.File("debug.log")));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find("[Lumora::T:2] file only"), std::string::npos);
  EXPECT_NE(file[1].find("[Lumora::T:3] console and file"), std::string::npos);
  // Enabled answers for all outputs together: the file's debug setting makes it true, although the
  // console stops at info.
  EXPECT_TRUE(Log::Enabled(LogLevelDebug));
  EXPECT_FALSE(Log::Enabled(LogLevelVerbose));
}

TEST_F(LogTest, NoneThresholdSilencesConsole) {
  Log::SetLogLevel(LogLevelNone);
  StderrCapture cap;
  Log::e("T", 1, "silent");
  EXPECT_EQ(cap.Stop(), "");
}

TEST_F(LogTest, NullCallbackKeepsPreviousOne) {
  UseRecorder();
  // A null function does not detach: RecordLine stays and gets the later line. This call's own
  // attachment line is at debug level, so the record ends up with one entry.
  Log::InitEventTrackLog(nullptr, LogLevelInfo, &recorder_);
  StderrCapture cap;
  Log::i("T", 1, "still recorded");
  cap.Stop();
  ASSERT_EQ(recorder_.lines.size(), 1u);
}

TEST_F(LogTest, InitEventTrackLogAnnouncesAttachment) {
  UseRecorder(LogLevelVerbose);
  StderrCapture cap;
  // The capture starts after the first attachment, so the one line seen comes from this call,
  // which announces itself even with a null function.
  Log::InitEventTrackLog(nullptr, LogLevelVerbose, &recorder_);
  const std::vector<std::string> out = Lines(cap.Stop());
  ASSERT_EQ(out.size(), 1u);
  std::ostringstream expect;
  expect << "InitEventTrackLog attach to " << static_cast<void*>(&recorder_);
  const std::string rest = ConsoleRest(out[0], "D");
  // The line number is matched loosely, since it moves whenever the logger's source is edited.
  EXPECT_TRUE(std::regex_match(rest, std::regex(R"(\[Lumora::Log:\d+\] .*)"))) << rest;
  EXPECT_NE(rest.find(expect.str()), std::string::npos) << rest;
}

TEST_F(LogTest, ConsolePiecesOf1000Bytes) {
  UseRecorder();
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // Three bytes long: after 997 others it ends at exactly 1000 and still fits the first piece.
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      {std::string(1000, 'a'), {std::string(1000, 'a')}},
      {std::string(1001, 'b'), {std::string(1000, 'b'), "b"}},
      // A three-byte character at bytes 999-1001 moves whole to the second piece.
      {std::string(998, 'c') + euro + "d", {std::string(998, 'c'), euro + "d"}},
      {std::string(997, 'e') + euro + "f", {std::string(997, 'e') + euro, "f"}},
  };
  for (const auto& c : cases) {
    recorder_.lines.clear();
    StderrCapture cap;
    Log::i("T", 9, "%s", c.text.c_str());
    const std::vector<std::string> out = Lines(cap.Stop());
    ASSERT_EQ(out.size(), c.pieces.size());
    // Each piece is a console line with the full prefix; the 1000-byte limit counts the text
    // alone.
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(ConsoleRest(out[i], "I"), "[Lumora::T:9] " + c.pieces[i]) << i;
    }
    // The callback gets the whole text in one line.
    ASSERT_EQ(recorder_.lines.size(), 1u);
    EXPECT_EQ(ConsoleRest(recorder_.lines[0].second.substr(3), "I"), "[Lumora::T:9] " + c.text);
  }
}

TEST_F(LogTest, LongCallbackLineIsNotCut) {
  UseRecorder();
  // tag_id is static and ResetLog does not touch it, so the test has to clear it itself, ahead of
  // the first check that can end the test early.
  Log::tag_id = std::string(2000, 't');
  const std::string text(100000, 'x');
  StderrCapture cap;
  Log::e("T", 1, "%s", text.c_str());
  // 100000 bytes in pieces of 1000 make 100 console lines, while the callback gets a single one.
  EXPECT_EQ(Lines(cap.Stop()).size(), 100u);
  Log::tag_id.clear();
  ASSERT_EQ(recorder_.lines.size(), 1u);
  const std::string& cb = recorder_.lines[0].second;
  EXPECT_EQ(cb.rfind("[" + std::string(2000, 't') + "] E ", 0), 0u);
  // Compares the last 100002 bytes: the two that end the prefix, then the whole text.
  EXPECT_EQ(cb.substr(cb.size() - text.size() - 2), "] " + text);
}

TEST_F(LogTest, InvalidUtf8StopsConsoleButNotCallbackOrFile) {
  UseRecorder();
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  const std::string text = std::string(1500, 'a') + "\xFF" + "tail";
  StderrCapture cap;
  Log::i("T", 1, "%s", text.c_str());
  const std::vector<std::string> out = Lines(cap.Stop());
  ASSERT_EQ(out.size(), 2u);
  // The first piece takes 1000 bytes. The second ends before FF with the remaining 500, and "tail"
  // does not reach the console.
  EXPECT_EQ(ConsoleRest(out[1], "I"), "[Lumora::T:1] " + std::string(500, 'a'));
  EXPECT_NE(recorder_.lines.at(0).second.find(text), std::string::npos);
  EXPECT_NE(ReadFile(tmp_.File("debug.log")).find(text + "\n"), std::string::npos);
}

// The returned count equals the number of pieces. Empty text gives one empty piece, while null
// text gives none.
TEST(TruncateUtf8Test, Table) {
  const std::string euro = "\xE2\x82\xAC";   // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    // The limit counts bytes, not characters. With 5, the first four-byte emoji stands alone
    // because the next would not fit, and the second then shares its piece with x.
    int max;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", 10, {""}},
      {"abc", 3, {"abc"}},
      {"abcd", 3, {"abc", "d"}},
      {"ab" + euro, 4, {"ab", euro}},
      {emoji + emoji + "x", 5, {emoji, emoji + "x"}},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 5, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
      {"abcde\xFFzz", 4, {"abcd", "e"}},          // invalid first byte ends the walk
      {"abcdef\x80zz", 4, {"abcd", "ef"}},        // a lone continuation byte too
      {"abcdef" + euro.substr(0, 2), 4, {"abcd", "ef"}},  // cut short at the end
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    EXPECT_EQ(Log::truncateUTF8(c.text.c_str(), c.max, pieces), static_cast<int>(c.pieces.size()))
        << c.text;
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
  std::vector<std::string> none;
  EXPECT_EQ(Log::truncateUTF8(nullptr, 10, none), 0);
}

TEST(TruncateUtf8Test, TruncatedSequenceAtEndIsNotReadPast) {
  // Exact-size allocations: a read past the terminator is caught by the sanitizers.
  for (const char* lead : {"\xC3", "\xE2", "\xE2\x82", "\xF0", "\xF0\x9F\x98"}) {
    // Twelve letters and an incomplete character: with a limit of 8 the pieces are 8 and 4
    // letters, and the broken tail is dropped.
    const std::string body = std::string(12, 'a') + lead;
    char* text = static_cast<char*>(malloc(body.size() + 1));
    // Copies the terminator too, which is the last byte of the allocation.
    memcpy(text, body.c_str(), body.size() + 1);
    std::vector<std::string> pieces;
    EXPECT_EQ(Log::truncateUTF8(text, 8, pieces), 2);
    free(text);
    EXPECT_EQ(pieces, (std::vector<std::string>{std::string(8, 'a'), std::string(4, 'a')}));
  }
}

TEST(TruncateUtf8Test, TinyLimitStillAdvances) {
  // Limits smaller than the character, even zero or negative, give one whole character per piece;
  // holding to the limit would make no progress.
  for (int max : {0, -5, 2}) {
    std::vector<std::string> pieces;
    EXPECT_EQ(Log::truncateUTF8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", max, pieces), 2) << max;
    for (const auto& p : pieces) EXPECT_EQ(p.size(), 4u);
  }
}

TEST_F(LogTest, InitLogSaveArguments) {
  // A null folder, a file count of 0 and a size of 0 each give -1, while a folder that does not
  // exist gives -2. File output stays off in either case.
  EXPECT_EQ(Log::InitLogSave(nullptr, "debug.log", 10, 50), -1);
  EXPECT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 0, 50), -1);
  EXPECT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 0), -1);
  EXPECT_FALSE(Log::debug_to_file.load());
  EXPECT_EQ(Log::FileTag(), "debug.log");
  EXPECT_EQ(Log::InitLogSave(tmp_.File("missing").c_str(), "debug.log", 10, 50), -2);
  EXPECT_FALSE(Log::debug_to_file.load());
}

TEST_F(LogTest, SecondInitLogSaveKeepsFirstFile) {
  TempDir other;
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  // Returns 0 without opening a second file, but still takes over the new file count.
  EXPECT_EQ(Log::InitLogSave(other.path().c_str(), "debug.log", 3, 2), 0);
  EXPECT_EQ(Log::max_file_count, 3);
  StderrCapture cap;
  Log::i("T", 1, "first file");
  cap.Stop();
  EXPECT_NE(ReadFile(tmp_.File("debug.log")).find("first file"), std::string::npos);
  EXPECT_FALSE(std::ifstream(other.File("debug.log")).good());
}

TEST_F(LogTest, FileAppendsToExistingLog) {
  ASSERT_TRUE(testing_support::WriteFile(tmp_.File("debug.log"), "old line\n"));
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  StderrCapture cap;
  Log::w("T", 1, "new line");
  cap.Stop();
  const std::vector<std::string> file = Lines(ReadFile(tmp_.File("debug.log")));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0], "old line");
}

// Does nothing with the line; being attached with a low threshold is enough to let lines through
// to the file.
void IgnoreLine(ConvLogLevel, const char*, void*) {}

TEST_F(LogTest, RotationAtUpdateLogFile) {
  // Lines reach the file through the callback threshold; the console stays quiet.
  Log::SetLogLevel(LogLevelNone);
  Log::InitEventTrackLog(reinterpret_cast<void*>(&IgnoreLine), LogLevelVerbose, nullptr);
  ASSERT_TRUE(testing_support::WriteFile(tmp_.File("debug.log.1"), "older backup"));
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 1), 0);
  Log::i("T", 1, "x");
  // Measures a whole line L: prefix, one text byte and line break. The next text has limit - 2L
  // bytes, so its line has limit - L - 1, and both lines together come to limit - 1. This relies
  // on the time field having a fixed width.
  const size_t one_line = ReadFile(tmp_.File("debug.log")).size();
  // 1 MiB, matching the 1 passed as the last argument of InitLogSave.
  const size_t limit = 1048576;
  // One byte below the limit: kept.
  Log::i("T", 1, "%s", std::string(limit - 2 * one_line, 'y').c_str());
  ASSERT_EQ(ReadFile(tmp_.File("debug.log")).size(), limit - 1);
  EXPECT_EQ(Log::UpdateLogFile(), 0);
  EXPECT_EQ(ReadFile(tmp_.File("debug.log.1")), "older backup");
  EXPECT_EQ(ReadFile(tmp_.File("debug.log")).size(), limit - 1);
  // At the limit: moved to "debug.log.1", replacing the older backup.
  Log::i("T", 1, "z");
  const size_t size = ReadFile(tmp_.File("debug.log")).size();
  // The file has grown past the limit and is still whole: writing a line does not rotate, the call
  // to UpdateLogFile does.
  ASSERT_EQ(size, limit - 1 + one_line);
  EXPECT_EQ(Log::UpdateLogFile(), 0);
  EXPECT_EQ(ReadFile(tmp_.File("debug.log.1")).size(), size);
  EXPECT_EQ(ReadFile(tmp_.File("debug.log")), "");
  EXPECT_TRUE(Log::debug_to_file.load());
  // Rotation has to reopen the path; a handle kept from before would go on writing into the
  // renamed backup.
  Log::i("T", 1, "after rotation");
  EXPECT_NE(ReadFile(tmp_.File("debug.log")).find("after rotation"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp_.File("debug.log.1")).find("after rotation"), std::string::npos);
}

TEST_F(LogTest, ExactLimitFileIsRotated) {
  Log::SetLogLevel(LogLevelNone);
  ASSERT_TRUE(testing_support::WriteFile(tmp_.File("debug.log"), std::string(1048576, 'q')));
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 1), 0);
  // A size equal to the limit already counts as full, while one byte less was kept in the test
  // above.
  EXPECT_EQ(Log::UpdateLogFile(), 0);
  EXPECT_EQ(ReadFile(tmp_.File("debug.log.1")).size(), 1048576u);
  EXPECT_EQ(ReadFile(tmp_.File("debug.log")), "");
}

TEST_F(LogTest, UpdateLogFileWithoutFileOutputDoesNothing) {
  EXPECT_EQ(Log::UpdateLogFile(), 0);
  EXPECT_FALSE(Log::debug_to_file.load());
}

TEST_F(LogTest, FailedReopenTurnsFileOutputOff) {
  const std::string dir = tmp_.File("gone");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(Log::InitLogSave(dir.c_str(), "debug.log", 10, 1), 0);
  // POSIX allows an open file to be unlinked. With the folder removed as well, opening the same
  // path again cannot succeed.
  ASSERT_EQ(unlink((dir + "/debug.log").c_str()), 0);
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  StderrCapture cap;
  // The return value is 0 even here; the failure shows in debug_to_file and in one error line on
  // the console.
  EXPECT_EQ(Log::UpdateLogFile(), 0);
  const std::vector<std::string> out = Lines(cap.Stop());
  EXPECT_FALSE(Log::debug_to_file.load());
  ASSERT_EQ(out.size(), 1u);
  const std::string rest = ConsoleRest(out[0], "E");
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(R"(\[Lumora::Log:\d+\] cannot open debug log )" + dir + R"(/debug\.log\.)")))
      << rest;
}

TEST_F(LogTest, LogMessageLevelsAndHead) {
  // Error and Warning put the three constructor arguments after the type in front of the text, the
  // other words do not. Warning is written at info level, as an unknown word is.
  struct Case {
    const char* type;
    const char* letter;
    std::string text;
  } cases[] = {
      {"Error", "E", "Decode ynn.cc 12 bad 7"},
      {"Warning", "I", "Decode ynn.cc 12 bad 7"},
      {"Information", "I", "bad 7"},
      {"Verbose", "V", "bad 7"},
      {"Other", "I", "bad 7"},
  };
  for (const auto& c : cases) {
    StderrCapture cap;
    { LogMessage("x", "f", "g", 1); }  // an unknown word still writes at info
    {
      // The line is written when msg goes out of scope, so the inner braces have to close before
      // the capture stops.
      LogMessage msg(c.type, "Decode", "ynn.cc", 12);
      msg << "bad " << 7;
    }
    const std::vector<std::string> out = Lines(cap.Stop());
    ASSERT_EQ(out.size(), 2u);
    // Index 0 holds the line of the unknown word above, so the case's own line is at 1.
    const std::string rest = ConsoleRest(out[1], c.letter);
    EXPECT_TRUE(std::regex_match(rest, std::regex(R"(\[Lumora::Quor::LogMessage:\d+\] (.*))")))
        << rest;
    EXPECT_EQ(rest.substr(rest.find("] ") + 2), c.text) << c.type;
  }
}

// A host callback that logs from inside itself.
std::atomic<int> g_reentrant_calls{0};
// Logs at error level, which passes the callback threshold, so a logger without a guard would call
// it again from here without end.
void ReentrantCallback(ConvLogLevel, const char*, void*) {
  ++g_reentrant_calls;
  Log::e("Host", 1, "logged from the callback");
}

TEST_F(LogTest, CallbackThatLogsNeitherDeadlocksNorRecurses) {
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  g_reentrant_calls = 0;
  Log::InitEventTrackLog(reinterpret_cast<void*>(&ReentrantCallback), LogLevelInfo, nullptr);
  StderrCapture cap;
  Log::i("T", 1, "outer");
  const std::vector<std::string> out = Lines(cap.Stop());
  // The inner line reaches the console and the file but skips the callback, so the count stays at
  // 1.
  EXPECT_EQ(g_reentrant_calls.load(), 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ConsoleRest(out[0], "I"), "[Lumora::T:1] outer");
  EXPECT_EQ(ConsoleRest(out[1], "E"), "[Lumora::Host:1] logged from the callback");
  const std::vector<std::string> file = Lines(ReadFile(tmp_.File("debug.log")));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[1].find("logged from the callback"), std::string::npos);
  // A later line from the same thread reaches the callback again.
  Log::i("T", 2, "next");
  // The block on nested calls ends with the outer call: this line raises the count from 1 to 2,
  // and the line logged inside again adds nothing.
  EXPECT_EQ(g_reentrant_calls.load(), 2);
}

// A callback that holds its caller until released, to show the output lock is free.
struct Blocker {
  // Guards entered and release, the flags that cv signals; the counters are atomic and need no
  // lock.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  std::atomic<int> calls{0};
};

void BlockingCallback(ConvLogLevel, const char* line, void* user) {
  auto* b = static_cast<Blocker*>(user);
  const int now = ++b->active;
  int seen = b->max_active.load();
  // Raises max_active to now unless another thread has stored as much. A failed exchange reloads
  // seen, so the comparison is repeated with the fresh value.
  while (now > seen && !b->max_active.compare_exchange_weak(seen, now)) {
  }
  ++b->calls;
  // A line without "hold" passes straight through, so the same callback also serves as a plain
  // counter of calls and overlaps.
  if (strstr(line, "hold") != nullptr) {
    std::unique_lock<std::mutex> lock(b->mu);
    b->entered = true;
    b->cv.notify_all();
    // The predicate covers a release that came before the wait began, and the deadline frees the
    // logging thread if none comes.
    b->cv.wait_for(lock, kDeadline, [b] { return b->release; });
  }
  --b->active;
}

TEST_F(LogTest, ConsoleAndFileNeverWaitForTheHost) {
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  Blocker blocker;
  Log::InitEventTrackLog(reinterpret_cast<void*>(&BlockingCallback), LogLevelInfo, &blocker);
  // With the console silent, lines get to the file through the callback threshold, even while the
  // callback itself is held.
  Log::SetLogLevel(LogLevelNone);
  std::thread holder([] { Log::i("T", 1, "hold"); });
  {
    std::unique_lock<std::mutex> lock(blocker.mu);
    // The second thread may start once the first is known to be inside its callback; otherwise the
    // order would be left to chance.
    ASSERT_TRUE(blocker.cv.wait_for(lock, kDeadline, [&] { return blocker.entered; }));
  }
  // While the host holds its callback, another thread's line reaches the file at once.
  std::thread other([] { Log::i("T", 2, "while held"); });
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool seen = false;
  // The other thread's write is not signalled, so the file is polled until the line shows or the
  // deadline passes.
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    seen = ReadFile(tmp_.File("debug.log")).find("while held") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(blocker.calls.load(), 1);  // the second callback waits its turn
  {
    // Set under the mutex, so the waiting callback cannot miss the change between its check and
    // its sleep.
    std::lock_guard<std::mutex> lock(blocker.mu);
    blocker.release = true;
  }
  blocker.cv.notify_all();
  holder.join();
  other.join();
  EXPECT_EQ(blocker.calls.load(), 2);
  // The second callback began after the first had left: the host is called by one thread at a
  // time.
  EXPECT_EQ(blocker.max_active.load(), 1);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  Blocker counter;  // never holds: no line contains "hold"
  Log::InitEventTrackLog(reinterpret_cast<void*>(&BlockingCallback), LogLevelInfo, &counter);
  ASSERT_EQ(Log::InitLogSave(tmp_.path().c_str(), "debug.log", 10, 50), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // The shortest text is "0 " and 1500 bytes, 1502 in all, which is cut into 1000 and 502.
  const std::string payload(1500, 'p');  // two console pieces per line
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by copy because the loop changes it while the threads run; payload outlives
    // them and can be shared by reference.
    threads.emplace_back([t, &payload] {
      for (int n = 0; n < kLines; ++n) Log::w("Worker", t, "%d %s", n, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> out = Lines(cap.Stop());
  // 8 threads with 200 lines of two pieces each make 3200 console lines.
  ASSERT_EQ(out.size(), static_cast<size_t>(kThreads * kLines * 2));
  // Each line one whole piece: the number and the first pieces of p, or the rest of p.
  const std::regex console(std::string(R"(^W \d+ \d+ )") + kTime +
                           R"( \[Lumora::Worker:\d\] (\d+ p+|p+)$)");
  // Two lines mixed together would break the pattern, which allows one prefix and a single run of
  // p. Its one-digit line number holds while kThreads is at most 10.
  for (const auto& line : out) ASSERT_TRUE(std::regex_match(line, console)) << line.substr(0, 120);
  // Piece lengths: "<n> " + p... is 1000 bytes; its rest is 1502 - 1000 + digits bytes.
  size_t pieces_bytes = 0;
  // Counts the text after each prefix, so the total shows whether cutting lost or doubled any
  // bytes.
  for (const auto& line : out) pieces_bytes += line.size() - line.find("] ") - 2;
  size_t expected = 0;
  // Per thread this adds 490 digits for 0 to 199, 200 spaces and 300000 payload bytes, 300690 in
  // all; eight threads give 2405520.
  for (int n = 0; n < kLines; ++n) expected += std::to_string(n).size() + 1 + payload.size();
  EXPECT_EQ(pieces_bytes, expected * kThreads);
  const std::vector<std::string> file = Lines(ReadFile(tmp_.File("debug.log")));
  ASSERT_EQ(file.size(), static_cast<size_t>(kThreads * kLines));
  // The file keeps each text in one line, so the payload must appear there as one run of 1500
  // bytes.
  const std::regex file_line(std::string("^W ") + kTime + R"( \[Lumora::Worker:\d\] \d+ p{1500}$)");
  for (const auto& line : file) ASSERT_TRUE(std::regex_match(line, file_line)) << line.substr(0, 120);
  EXPECT_EQ(counter.calls.load(), kThreads * kLines);
  EXPECT_EQ(counter.max_active.load(), 1);
}

// A handler replaced while another thread logs is never called after the replacement returns:
// a host may free its user data right then.
struct RetiringHandler {
  // Set by the test once the replacement has returned; a call that finds it set is counted in
  // late.
  std::atomic<bool> retired{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
};

void RetiringLine(ConvLogLevel, const char*, void* user) {
  auto* h = static_cast<RetiringHandler*>(user);
  h->calls.fetch_add(1);
  // Stretches the call, so that a replacement which did not wait for a running callback would
  // return in the middle of it and the check below would notice.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (h->retired.load()) h->late.fetch_add(1);
}

TEST_F(LogTest, AReplacedHandlerIsNeverCalledAfterTheReplacementReturns) {
  Log::SetLogLevel(LogLevelNone);
  for (int round = 0; round < 20; ++round) {
    // Lives on the stack of this round, so a call made after the round would touch a dead object.
    RetiringHandler first;
    Log::SetEventTrackLog(&RetiringLine, LogLevelVerbose, &first);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop.load()) Log::d("Retire", __LINE__, "line");
    });
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Waits until the writer is busy calling the handler, so the replacement happens in the middle
    // of traffic.
    while (first.calls.load() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Here null does remove the handler, whereas InitEventTrackLog with null keeps the old one.
    Log::SetEventTrackLog(nullptr, LogLevelInfo, nullptr);
    // Has to follow the replacement: set earlier, it would count calls as late that are still
    // allowed.
    first.retired.store(true);
    // The writer goes on logging for these 2 ms, which gives a leftover call the chance to show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.store(true);
    writer.join();
    // Guards against an empty pass: without any calls, a late count of 0 would mean nothing.
    ASSERT_GE(first.calls.load(), 3);
    EXPECT_EQ(first.late.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace logsdk
}  // namespace convsdk
