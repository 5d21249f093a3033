/*
 * Checks the static helpers in DataUtils: sample conversion, sound level, channel extraction, and
 * measuring or removing directory trees. The audio tests build PCM through Pcm(), which itself
 * relies on ShortArrayToByteArray, so a fault there would spread to several of them. The directory
 * tests work in temporary folders and watch how links, depth limits and missing paths are treated.
 * CalculateDirectorySize also records entries in DataUtils::debug_info, a list shared by all
 * calls, so the reset argument and the order of calls decide what it holds.
 */
#include "convsdk/utils/data_utils.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Uses lstat, so a link counts as existing even when its target does not. Tests can then tell a
// removed link from a dangling one.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// lutimes stamps the path itself and does not follow a link. Access and modification time both get
// whole seconds, so the sort order does not depend on how fast the files were written.
void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

std::vector<char> Pcm(const std::vector<int16_t>& samples) {
  std::vector<char> bytes(samples.size() * 2);
  DataUtils::ShortArrayToByteArray(samples.data(), static_cast<int>(samples.size()),
                                   bytes.data());
  return bytes;
}

// Sample 5 is 0x1234 and fills bytes 10 and 11, low byte first: 34, then 12. The extremes 32767
// and -32768 show that signs survive the trip.
TEST(DataUtilsTest, ByteShortRoundTripIsLittleEndian) {
  const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 0x1234};
  const std::vector<char> bytes = Pcm(samples);
  EXPECT_EQ(static_cast<unsigned char>(bytes[10]), 0x34);
  EXPECT_EQ(static_cast<unsigned char>(bytes[11]), 0x12);
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 0xFF);
  // Filled with 7, which is none of the samples, so an element that was not converted would be
  // noticed.
  std::vector<short> back(samples.size(), 7);
  DataUtils::ByteArrayToShortArray(bytes.data(), static_cast<int>(bytes.size()), back.data());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(back[i], samples[i]);
  // An odd trailing byte is no sample; fewer than two bytes convert nothing.
  short one[2] = {7, 7};
  DataUtils::ByteArrayToShortArray(bytes.data(), 3, one);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], 7);
  // One byte and a null source only have to return without touching memory they should not.
  DataUtils::ByteArrayToShortArray(bytes.data(), 1, one);
  DataUtils::ByteArrayToShortArray(nullptr, 4, one);
}

// Zero samples leave only the small 1/320 term: log10(1/320) is about -2.5, which scales to about
// -249 dB and is raised to the floor of -160. The level is then -160 * 0.625 + 100 = 0.
TEST(DataUtilsTest, SoundLevelOfSilenceIsFloor) {
  std::vector<char> silence(640, 0);
  int level = -1;
  float db = 1;
  DataUtils::CalSoundLevelInDB(silence.data(), 640, &level, &db);
  EXPECT_FLOAT_EQ(db, -160.0f);
  EXPECT_EQ(level, 0);
}

// The mean absolute value is about 32767.5, which the formula turns into about +0.55 dB. That is
// cut to the ceiling of 0 dB, or level 100.
TEST(DataUtilsTest, SoundLevelOfFullScaleSquareWaveIsCeiling) {
  std::vector<int16_t> square(320);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? -32768 : 32767;
  const std::vector<char> pcm = Pcm(square);
  int level = -1;
  float db = 1;
  DataUtils::CalSoundLevelInDB(pcm.data(), static_cast<int>(pcm.size()), &level, &db);
  EXPECT_FLOAT_EQ(db, 0.0f);
  EXPECT_EQ(level, 100);
}

// Covers the range between the two clamps. The sign alternates while the absolute value stays the
// same, so the result depends on magnitude and the samples do not cancel out.
TEST(DataUtilsTest, SoundLevelTable) {
  struct Case {
    int16_t amplitude;  // constant absolute value of every sample
    float db;
    int level;
  } cases[] = {
      // d = log10(1/320 + a) * 35.555557 - 160
      {1000, static_cast<float>(std::log10(1000.0 + 1.0 / 320) * 35.555557 - 160), 66},
      {100, static_cast<float>(std::log10(100.0 + 1.0 / 320) * 35.555557 - 160), 44},
      {10000, static_cast<float>(std::log10(10000.0 + 1.0 / 320) * 35.555557 - 160), 88},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> samples(320);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(i % 2 ? c.amplitude : -c.amplitude);
    }
    const std::vector<char> pcm = Pcm(samples);
    int level = -1;
    float db = 1;
    DataUtils::CalSoundLevelInDB(pcm.data(), static_cast<int>(pcm.size()), &level, &db);
    EXPECT_NEAR(db, c.db, 0.01) << c.amplitude;
    // The level is cut, not rounded: amplitude 1000 gives -53.33 dB, and -53.33 * 0.625 + 100 =
    // 66.67 becomes 66.
    EXPECT_EQ(level, static_cast<int>(c.db * 0.625f + 100.0f)) << c.amplitude;
    EXPECT_EQ(level, c.level) << c.amplitude;
  }
}

TEST(DataUtilsTest, SoundLevelEdgeLengths) {
  int level = -1;
  float db = -1;
  char byte = 0;
  DataUtils::CalSoundLevelInDB(&byte, 0, &level, &db);
  // A length of 0 gives 1 dB, a value above the ceiling that normal input is held to.
  EXPECT_FLOAT_EQ(db, 1.0f);
  EXPECT_EQ(level, 100);
  // One byte holds no sample: infinite quotient, clamped to 0 dB. The byte after it is
  // never read (an exact one-byte allocation for the sanitizers).
  char* one = static_cast<char*>(malloc(1));
  // Allocated on the heap with exactly one byte, so a sanitizer reports a read of the second.
  one[0] = 0;
  level = -1;
  db = -1;
  DataUtils::CalSoundLevelInDB(one, 1, &level, &db);
  free(one);
  EXPECT_FLOAT_EQ(db, 0.0f);
  EXPECT_EQ(level, 100);
  // Null buffer: nothing changes.
  level = 42;
  db = 4.2f;
  DataUtils::CalSoundLevelInDB(nullptr, 640, &level, &db);
  EXPECT_EQ(level, 42);
  EXPECT_FLOAT_EQ(db, 4.2f);
  // Null outputs are ignored.
  std::vector<char> pcm(64, 1);
  DataUtils::CalSoundLevelInDB(pcm.data(), 64, nullptr, nullptr);
}

// Takes one channel out of interleaved 16-bit stereo and returns the bytes written, half the input
// length. Selection 0 is left and 1 is right.
TEST(DataUtilsTest, GetChannelData) {
  // Frames of (left, right): (1, -1), (2, -2), (3, -3).
  const std::vector<int16_t> stereo = {1, -1, 2, -2, 3, -3};
  const std::vector<char> bytes = Pcm(stereo);
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  struct Case {
    int select;
    std::vector<int16_t> expect;
  } cases[] = {{0, {1, 2, 3}}, {1, {-1, -2, -3}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out(len, 0xEE);
    EXPECT_EQ(DataUtils::GetChannelData(in, len, 2, out.data(), c.select), len / 2);
    std::vector<short> got(3);
    DataUtils::ByteArrayToShortArray(reinterpret_cast<char*>(out.data()), 6, got.data());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], c.expect[i]) << c.select;
    // Three samples fill bytes 0 to 5, and the filler at byte 6 proves that the copy stopped
    // there.
    EXPECT_EQ(out[6], 0xEE);
  }
  // Unsupported channel counts or selections copy nothing and return len.
  for (auto [channels, select] : {std::pair{1, 0}, {3, 0}, {2, 2}, {2, -1}}) {
    std::vector<uint8_t> out(len, 0xEE);
    // The result equals the input length although nothing was written, so the return value alone
    // does not tell a caller that out holds data.
    EXPECT_EQ(DataUtils::GetChannelData(in, len, channels, out.data(), select), len);
    EXPECT_EQ(out, std::vector<uint8_t>(len, 0xEE));
  }
  // A partial frame at the end is not copied and not counted.
  std::vector<uint8_t> out(len, 0xEE);
  // Six bytes are one whole frame of four and half of another, so only one sample of two bytes
  // comes out.
  EXPECT_EQ(DataUtils::GetChannelData(in, 6, 2, out.data(), 0), 2);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(DataUtils::GetChannelData(nullptr, len, 2, out.data(), 0), 0);
  EXPECT_EQ(DataUtils::GetChannelData(in, -4, 2, out.data(), 0), 0);
}

TEST(DataUtilsTest, DirectorySizeSkipsDebugLogAndRecordsEntries) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.File("debug.log"), std::string(1 << 20, 'x')));
  ASSERT_TRUE(WriteFile(tmp.File("a.pcm"), std::string(10, 'a')));
  // An entry planted by hand, which the call with reset set to true must remove.
  DataUtils::debug_info.push_back(DirFileInfo{1, 1, "stale"});
  // The 1 MiB debug.log is neither counted nor recorded, which leaves the 10 bytes of a.pcm.
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.path().c_str(), nullptr, true), 10u);
  ASSERT_EQ(DataUtils::debug_info.size(), 1u);
  EXPECT_EQ(DataUtils::debug_info[0].path, tmp.path() + "/a.pcm");
  EXPECT_EQ(DataUtils::debug_info[0].size, 10);
}

TEST(DataUtilsTest, DirectorySizeIsRecursiveAndSortedByTime) {
  TempDir tmp;
  const std::string sub = tmp.File("20250101_120000_task");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(sub + "/vad.pcm", std::string(100, 'v')));
  ASSERT_TRUE(WriteFile(sub + "/debug.log.1", std::string(50, 'l')));  // skipped too
  ASSERT_TRUE(WriteFile(tmp.File("new.pcm"), std::string(7, 'n')));
  ASSERT_TRUE(WriteFile(tmp.File("old.pcm"), std::string(3, 'o')));
  ASSERT_TRUE(WriteFile(tmp.File("mid.pcm"), std::string(5, 'm')));
  SetMtime(tmp.File("new.pcm"), 3000);
  SetMtime(tmp.File("old.pcm"), 1000);
  SetMtime(tmp.File("mid.pcm"), 2000);
  // Must follow the writes into sub, because creating a file updates the time of its directory.
  SetMtime(sub, 1500);

  // 100 + 7 + 3 + 5 = 115. The 50 bytes of debug.log.1 are left out, so the skip also covers names
  // that carry on after "debug.log".
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.path().c_str(), nullptr, true), 115u);
  // Only the top level is recorded, directories included, ascending by time.
  ASSERT_EQ(DataUtils::debug_info.size(), 4u);
  const char* order[] = {"old.pcm", "20250101_120000_task", "mid.pcm", "new.pcm"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(DataUtils::debug_info[i].path, tmp.File(order[i])) << i;
  }
  EXPECT_EQ(DataUtils::debug_info[0].time, 1000);

  // A nested call (no root) records nothing and keeps the list.
  EXPECT_EQ(DataUtils::CalculateDirectorySize(nullptr, sub.c_str(), false), 100u);
  EXPECT_EQ(DataUtils::debug_info.size(), 4u);
  // Without reset the top call adds to the list.
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.path().c_str(), sub.c_str(), false), 100u);
  EXPECT_EQ(DataUtils::debug_info.size(), 5u);
}

// Entries with the same time end up in reverse scan order. The test reads the order from the
// directory itself, since readdir promises none.
TEST(DataUtilsTest, DirectorySizeEqualTimesPutLaterScannedFirst) {
  TempDir tmp;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(WriteFile(tmp.File(name), "1"));
    SetMtime(tmp.File(name), 5000);
  }
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.path().c_str(), nullptr, true), 3u);
  ASSERT_EQ(DataUtils::debug_info.size(), 3u);
  // readdir order is the scan order; the recorded list is its reverse.
  std::vector<std::string> scanned;
  DIR* d = opendir(tmp.path().c_str());
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') scanned.push_back(tmp.File(e->d_name));
  }
  closedir(d);
  ASSERT_EQ(scanned.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(DataUtils::debug_info[i].path, scanned[2 - i]);
}

// A link counts with its own size, which lstat gives as the length of the target path. The
// 4096-byte file behind the links is not added, and the link to "." cannot send the walk round in
// circles.
TEST(DataUtilsTest, DirectorySizeNeverFollowsLinks) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.File("big.bin"), std::string(4096, 'b')));
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.File("a.pcm"), std::string(10, 'a')));
  ASSERT_EQ(symlink(outside.path().c_str(), tmp.File("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(outside.File("big.bin").c_str(), tmp.File("filelink").c_str()), 0);
  ASSERT_EQ(symlink(".", tmp.File("loop").c_str()), 0);
  // The last 1 is the length of ".".
  const uint64_t links = outside.path().size() + outside.File("big.bin").size() + 1;
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.path().c_str(), nullptr, true), 10u + links);
}

// The rule against following links applies to entries found during the walk, not to the starting
// path.
TEST(DataUtilsTest, DirectorySizeOfNamedLinkToDirectory) {
  TempDir real;
  ASSERT_TRUE(WriteFile(real.File("a.pcm"), std::string(10, 'a')));
  TempDir tmp;
  ASSERT_EQ(symlink(real.path().c_str(), tmp.File("voices").c_str()), 0);
  // The directory the caller configures is used as given.
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.File("voices").c_str(), nullptr, true), 10u);
}

// Failure is reported as UINT64_MAX, which cannot be confused with the size of a real directory.
// Having no path at all is the same failure.
TEST(DataUtilsTest, DirectorySizeOfMissingDirectory) {
  TempDir tmp;
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.File("none").c_str(), nullptr, true),
            UINT64_MAX);
  EXPECT_EQ(DataUtils::CalculateDirectorySize(nullptr, nullptr, false), UINT64_MAX);
}

// The chain is three levels deeper than the limit and has one byte in each level. The starting
// directory holds no file of its own, so the result equals the number of nested levels entered.
TEST(DataUtilsTest, DirectorySizeStopsAtDepthLimit) {
  TempDir tmp;
  std::string dir = tmp.path();
  for (int i = 0; i < DataUtils::kMaxDepth + 3; ++i) {
    dir += "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir + "/f", "x"));
  }
  // Files in the levels that are entered count; those deeper do not.
  EXPECT_EQ(DataUtils::CalculateDirectorySize(tmp.path().c_str(), nullptr, true),
            static_cast<uint64_t>(DataUtils::kMaxDepth));
}

// Links are removed as entries and never entered, whether they point to a directory, to a file or
// nowhere. The file outside the tree must keep its content.
TEST(DataUtilsTest, RmDirRemovesTreeButNotLinkTargets) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.File("keep.txt"), "keep"));
  TempDir tmp;
  const std::string root = tmp.File("debug");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(root + "/sub/a.pcm", "a"));
  ASSERT_TRUE(WriteFile(root + "/b.wav", "b"));
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(outside.File("keep.txt").c_str(), (root + "/sub/filelink").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (root + "/dangling").c_str()), 0);

  EXPECT_EQ(DataUtils::RmDir(root.c_str()), 0);
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(outside.File("keep.txt")));
  EXPECT_EQ(testing_support::ReadFile(outside.File("keep.txt")), "keep");
}

// Unlike measuring, removal does not follow a link even when it is the path passed in.
TEST(DataUtilsTest, RmDirOfLinkRemovesOnlyTheLink) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.File("keep.txt"), "keep"));
  TempDir tmp;
  ASSERT_EQ(symlink(outside.path().c_str(), tmp.File("link").c_str()), 0);
  EXPECT_EQ(DataUtils::RmDir(tmp.File("link").c_str()), 0);
  EXPECT_FALSE(Exists(tmp.File("link")));
  EXPECT_TRUE(Exists(outside.File("keep.txt")));
}

// A plain file is removed too, and a missing path counts as success because there is nothing left
// to remove. Only null is an error here.
TEST(DataUtilsTest, RmDirOfFileAndMissingPath) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.File("f.pcm"), "x"));
  EXPECT_EQ(DataUtils::RmDir(tmp.File("f.pcm").c_str()), 0);
  EXPECT_FALSE(Exists(tmp.File("f.pcm")));
  EXPECT_EQ(DataUtils::RmDir(tmp.File("missing").c_str()), 0);
  EXPECT_EQ(DataUtils::RmDir(nullptr), -1);
}

// Too deep a tree makes the call fail with -1. The levels beyond the limit stay, and so do the
// directories above them, since a directory that is not empty cannot be removed.
TEST(DataUtilsTest, RmDirStopsAtDepthLimitAndReportsIt) {
  TempDir tmp;
  const std::string root = tmp.File("deep");
  std::string dir = root;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (int i = 0; i < DataUtils::kMaxDepth + 3; ++i) {
    dir += "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  EXPECT_EQ(DataUtils::RmDir(root.c_str()), -1);
  EXPECT_TRUE(Exists(root));  // TempDir cleans the rest
}

}  // namespace
}  // namespace convsdk
