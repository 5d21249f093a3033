/*
 * Checks the appending file stream that debug dumps are written through. Each open starts a new
 * byte count but continues the existing file, so one dump can grow over several opens. Another
 * open gives up the earlier file even when it fails, and a write with no file open reports false.
 * The last test exercises this from several threads at once.
 */
#include "convsdk/interaction/debug_dump_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(DebugDumpStreamTest, AppendsToAnExistingFileAndCountsBytes) {
  TempDir tmp;
  const std::string path = tmp.File("ori_mic_si_s1.pcm");
  ASSERT_TRUE(WriteFile(path, "old"));
  DebugDumpStream s;
  EXPECT_FALSE(s.IsOpen());
  ASSERT_TRUE(s.Open(path));
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.GetPath(), path);
  EXPECT_TRUE(s.Write("abc", 3));
  EXPECT_TRUE(s.Write("de", 2));
  // Counts only what was written since this open: 3 + 2 = 5, without the 3 bytes of "old".
  EXPECT_EQ(s.BytesWritten(), 5u);
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.GetPath(), "");
  EXPECT_EQ(ReadFile(path), "oldabcde");
  // Reopening continues the file and restarts the count.
  ASSERT_TRUE(s.Open(path));
  EXPECT_EQ(s.BytesWritten(), 0u);
  EXPECT_TRUE(s.Write("f", 1));
  s.Close();
  EXPECT_EQ(ReadFile(path), "oldabcdef");
}

TEST(DebugDumpStreamTest, ClosedStreamSwallowsNothing) {
  TempDir tmp;
  DebugDumpStream s;
  EXPECT_FALSE(s.Write("abc", 3));
  EXPECT_EQ(s.BytesWritten(), 0u);
  s.Close();  // harmless when closed
  ASSERT_TRUE(s.Open(tmp.File("a.pcm")));
  // A null buffer is refused when a length comes with it, but an empty write succeeds on an open
  // stream.
  EXPECT_FALSE(s.Write(nullptr, 4));
  EXPECT_TRUE(s.Write(nullptr, 0));
  EXPECT_EQ(s.BytesWritten(), 0u);
}

TEST(DebugDumpStreamTest, OpenFailuresLeaveTheStreamClosed) {
  TempDir tmp;
  DebugDumpStream s;
  EXPECT_FALSE(s.Open(""));
  // A missing parent folder is not created.
  EXPECT_FALSE(s.Open(tmp.File("missing_dir/a.pcm")));
  EXPECT_FALSE(s.IsOpen());
  // A failed open also closes the file that was open before.
  ASSERT_TRUE(s.Open(tmp.File("a.pcm")));
  EXPECT_FALSE(s.Open(tmp.File("missing_dir/b.pcm")));
  EXPECT_FALSE(s.IsOpen());
}

TEST(DebugDumpStreamTest, RefusesALinkUnderTheDumpName) {
  TempDir tmp;
  const std::string target = tmp.File("target.bin");
  ASSERT_TRUE(WriteFile(target, "keep"));
  ASSERT_EQ(symlink(target.c_str(), tmp.File("recv_t.pcm").c_str()), 0);
  DebugDumpStream s;
  // Following the link would append audio to an unrelated file, so the open has to fail.
  EXPECT_FALSE(s.Open(tmp.File("recv_t.pcm")));
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(DebugDumpStreamTest, OpeningAnotherPathClosesTheFirst) {
  TempDir tmp;
  DebugDumpStream s;
  ASSERT_TRUE(s.Open(tmp.File("a.pcm")));
  EXPECT_TRUE(s.Write("1", 1));
  ASSERT_TRUE(s.Open(tmp.File("b.pcm")));
  EXPECT_TRUE(s.Write("22", 2));
  s.Close();
  EXPECT_EQ(ReadFile(tmp.File("a.pcm")), "1");
  EXPECT_EQ(ReadFile(tmp.File("b.pcm")), "22");
}

// Writers on several threads while another thread opens and closes: no torn frames, no
// write lost while open (ThreadSanitizer checks the locking).
TEST(DebugDumpStreamTest, WritersRaceOpenAndClose) {
  TempDir tmp;
  DebugDumpStream s;
  ASSERT_TRUE(s.Open(tmp.File("race.pcm")));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> accepted{0};
  const std::string frame(64, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // A write that falls between `Close` and `Open` returns false, so its bytes are neither
        // counted nor expected in the file.
        if (s.Write(frame.data(), frame.size())) accepted += frame.size();
      }
    });
  }
  std::thread toggler([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      s.Close();
      // Reopening must append; truncating would lose frames already counted in `accepted`.
      ASSERT_TRUE(s.Open(tmp.File("race.pcm")));
    }
  });
  for (auto& w : writers) w.join();
  // Ends the toggler early if the writers finish before its 200 rounds. It is joined before the
  // last `Close` so that it cannot reopen the file afterwards.
  stop = true;
  toggler.join();
  s.Close();
  const std::string content = ReadFile(tmp.File("race.pcm"));
  EXPECT_EQ(content.size(), accepted.load());
  // A frame written only in part would leave a remainder here.
  EXPECT_EQ(content.size() % frame.size(), 0u);
}

}  // namespace
}  // namespace convsdk
