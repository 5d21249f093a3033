/*
 * Checks the clean-up that keeps a debug folder under a size cap. The tests build temporary
 * folders with chosen sizes and modification times, call `DebugDiskGovernance::Run` with a cap in
 * MiB, then compare the returned usage with what is left on disk. Age decides what goes first, so
 * a test has to set times after its last change to an entry. The entry list in
 * `DataUtils::debug_info` outlives a single call, hence the tests with a stale entry and with two
 * threads.
 */
#include "convsdk/interaction/debug_disk_governance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/data_utils.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int64_t kMiB = 1 << 20;

// A sparse file of `size` bytes whose modification time is `mtime` (seconds since 1970).
void MakeFile(const std::string& path, int64_t size, time_t mtime) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Sets the length without writing data, so files of several MiB take almost no disk space. The
  // expected totals therefore rest on file length, not on allocated blocks.
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  // Stamped last, because creating and resizing the file set its modification time to now. Element
  // 0 is the access time, element 1 the modification time.
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Stamps folders and links. A folder must be stamped after its contents are written, since adding
// an entry renews its time; for a link the flag stamps the link, not its target.
void SetTime(const std::string& path, time_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

bool Exists(const std::string& path) {
  struct stat st;
  // `lstat` does not follow links, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Zero and negative caps give 0, and a product too large for 64 bits saturates at UINT64_MAX.
TEST(DebugDiskGovernanceTest, CapIsComputedIn64Bits) {
  struct Case {
    int64_t mb;
    uint64_t bytes;
  } cases[] = {
      {0, 0},
      {-1, 0},
      {-100000, 0},
      {1, 1048576},
      {100, 104857600},
      {4096, 4294967296ULL},  // would wrap in 32 bits
      {INT32_MAX, static_cast<uint64_t>(INT32_MAX) << 20},
      {INT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(DebugDiskGovernance::CapBytes(c.mb), c.bytes) << c.mb;
}

TEST(DebugDiskGovernanceTest, RemovesOldestFirstDownToTheCap) {
  TempDir tmp;
  // Created out of age order: removal in creation order would leave b.pcm instead of d.pcm.
  MakeFile(tmp.File("c.pcm"), kMiB, 3000);
  MakeFile(tmp.File("a.pcm"), kMiB, 1000);
  MakeFile(tmp.File("d.pcm"), kMiB, 4000);
  MakeFile(tmp.File("b.pcm"), kMiB, 2000);
  uint64_t seen_size = 0;
  size_t seen_entries = 0;
  // The callback must see the folder as it was before the first removal: 4 MiB in 4 entries.
  const auto usage = DebugDiskGovernance::Run(tmp.path(), 2, [&](uint64_t size, size_t n) {
    seen_size = size;
    seen_entries = n;
  });
  EXPECT_EQ(seen_size, 4u * kMiB);
  EXPECT_EQ(seen_entries, 4u);
  EXPECT_EQ(usage.size_before, 4u * kMiB);
  // 4 MiB, 3 MiB and 2 MiB are all at or above the 2 MiB cap.
  EXPECT_EQ(usage.removed, 3);
  EXPECT_EQ(usage.size_after, 1u * kMiB);
  EXPECT_EQ(usage.entries_after, 1u);
  EXPECT_FALSE(Exists(tmp.File("a.pcm")));
  EXPECT_FALSE(Exists(tmp.File("b.pcm")));
  EXPECT_FALSE(Exists(tmp.File("c.pcm")));
  EXPECT_TRUE(Exists(tmp.File("d.pcm")));
}

TEST(DebugDiskGovernanceTest, BelowTheCapNothingIsRemoved) {
  TempDir tmp;
  MakeFile(tmp.File("a.pcm"), kMiB / 2, 1000);
  const auto usage = DebugDiskGovernance::Run(tmp.path(), 1);
  EXPECT_EQ(usage.removed, 0);
  EXPECT_TRUE(Exists(tmp.File("a.pcm")));
}

// A folder's record holds only the folder's own size: the total is measured again after each
// removal, so removing a big old folder does not also take the newer files.
TEST(DebugDiskGovernanceTest, MeasuresAgainAfterRemovingAFolder) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.File("20240101_000000_task").c_str(), 0755), 0);
  MakeFile(tmp.File("20240101_000000_task/vad.pcm"), 3 * kMiB, 500);
  SetTime(tmp.File("20240101_000000_task"), 1000);
  MakeFile(tmp.File("new.pcm"), kMiB / 2, 2000);
  // 3.5 MiB is over the 1 MiB cap, so the older entry, the folder, goes first and counts as one
  // removal. The new measurement gives 0.5 MiB and ends the run. Subtracting only the folder's own
  // record would leave the total near 3.5 MiB and cost new.pcm too.
  const auto usage = DebugDiskGovernance::Run(tmp.path(), 1);
  EXPECT_EQ(usage.size_before, 3u * kMiB + kMiB / 2);
  EXPECT_EQ(usage.removed, 1);
  EXPECT_FALSE(Exists(tmp.File("20240101_000000_task")));
  EXPECT_TRUE(Exists(tmp.File("new.pcm")));
  EXPECT_EQ(usage.size_after, static_cast<uint64_t>(kMiB / 2));
}

TEST(DebugDiskGovernanceTest, KeepsTheEngineLog) {
  TempDir tmp;
  // Both logs are older than a.pcm, so they would go first if they were candidates. They are also
  // left out of the total, which is why `size_before` is 10.
  MakeFile(tmp.File("debug.log"), 5 * kMiB, 100);
  MakeFile(tmp.File("debug.log.1"), 5 * kMiB, 50);
  MakeFile(tmp.File("a.pcm"), 10, 1000);
  // No total is below a cap of 0, so the run goes on until no removable entry is left.
  const auto usage = DebugDiskGovernance::Run(tmp.path(), 0);
  EXPECT_EQ(usage.size_before, 10u);
  EXPECT_EQ(usage.removed, 1);
  EXPECT_EQ(usage.size_after, 0u);
  EXPECT_TRUE(Exists(tmp.File("debug.log")));
  EXPECT_TRUE(Exists(tmp.File("debug.log.1")));
  EXPECT_FALSE(Exists(tmp.File("a.pcm")));
}

// The limit holds even when the folder is still at or above the cap; the next call continues with
// the remaining 100 files.
TEST(DebugDiskGovernanceTest, AtMost500RemovalsPerCall) {
  TempDir tmp;
  for (int i = 0; i < 600; ++i) {
    MakeFile(tmp.File("f" + std::to_string(i) + ".pcm"), 1, 1000 + i);
  }
  auto usage = DebugDiskGovernance::Run(tmp.path(), 0);
  EXPECT_EQ(usage.removed, 500);
  EXPECT_EQ(usage.entries_after, 100u);
  // Oldest first: the survivors are the 100 newest.
  EXPECT_FALSE(Exists(tmp.File("f499.pcm")));
  EXPECT_TRUE(Exists(tmp.File("f500.pcm")));
  usage = DebugDiskGovernance::Run(tmp.path(), 0);
  EXPECT_EQ(usage.removed, 100);
  EXPECT_EQ(usage.entries_after, 0u);
}

TEST(DebugDiskGovernanceTest, ALinkedFolderLosesOnlyItsLink) {
  TempDir outside;
  TempDir tmp;
  ASSERT_EQ(mkdir(outside.File("keep").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(outside.File("keep/precious.pcm"), std::string(4096, 'p')));
  ASSERT_EQ(symlink(outside.File("keep").c_str(), tmp.File("linked").c_str()), 0);
  SetTime(tmp.File("linked"), 1000);
  MakeFile(tmp.File("a.pcm"), 10, 2000);
  const auto usage = DebugDiskGovernance::Run(tmp.path(), 0);
  EXPECT_EQ(usage.removed, 2);
  EXPECT_FALSE(Exists(tmp.File("linked")));
  // Removing the contents through the link would have deleted this file, which lies outside the
  // governed folder.
  EXPECT_EQ(ReadFile(outside.File("keep/precious.pcm")), std::string(4096, 'p'));
}

TEST(DebugDiskGovernanceTest, UnusableDirectoriesRemoveNothing) {
  TempDir tmp;
  for (const std::string& dir : {std::string(), std::string("/"), tmp.File("missing")}) {
    // Stands for an entry left by an earlier call; `entries_after` must still be 0.
    DataUtils::debug_info.push_back(DirFileInfo{1, 1, tmp.File("stale")});
    const auto usage = DebugDiskGovernance::Run(dir, 0);
    EXPECT_EQ(usage.removed, 0) << dir;
    // UINT64_MAX marks a size that could not be measured. No cap exceeds it, so it must not be
    // taken as a reason to remove.
    EXPECT_EQ(usage.size_before, UINT64_MAX) << dir;
    EXPECT_EQ(usage.entries_after, 0u) << dir;
  }
}

TEST(DebugDiskGovernanceTest, TrailingSlashesNameTheSameFolder) {
  TempDir tmp;
  MakeFile(tmp.File("a.pcm"), 10, 1000);
  const auto usage = DebugDiskGovernance::Run(tmp.path() + "//", 0);
  EXPECT_EQ(usage.removed, 1);
  EXPECT_FALSE(Exists(tmp.File("a.pcm")));
}

// Engines govern their folders from their own event threads; the shared entry list is
// guarded (ThreadSanitizer checks it).
TEST(DebugDiskGovernanceTest, ConcurrentEnginesGovernTheirOwnFolders) {
  TempDir a;
  TempDir b;
  for (int i = 0; i < 50; ++i) {
    MakeFile(a.File("a" + std::to_string(i)), 1, 1000 + i);
    MakeFile(b.File("b" + std::to_string(i)), 1, 1000 + i);
  }
  // Each thread fills its own usage, which is read only after both joins. Entries mixed between
  // the two calls could show as counts other than 50.
  DebugDiskGovernance::Usage ua, ub;
  std::thread ta([&] { ua = DebugDiskGovernance::Run(a.path(), 0); });
  std::thread tb([&] { ub = DebugDiskGovernance::Run(b.path(), 0); });
  ta.join();
  tb.join();
  EXPECT_EQ(ua.removed, 50);
  EXPECT_EQ(ub.removed, 50);
}

}  // namespace
}  // namespace convsdk
