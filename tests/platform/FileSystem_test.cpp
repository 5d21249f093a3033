/*
 * Runs the file and path helpers against real folders and checks both what they report and what is
 * left on disk. The file helpers return false on failure and put a text in the error string that
 * starts with the path concerned. Tests that touch files work in a temporary folder of their own.
 * The path tests change state of the whole process, so they end by clearing the documents
 * directory and restoring TMPDIR.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"
#include "support/fs_probe.h"
#include "support/temp_dir.h"

namespace {

using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(FileSystemTest, JoinPathAddsOneSlash) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {{"/x", "y", "/x/y"}, {"/x/", "y", "/x/y"}, {"/", "voices", "/voices"}, {"", "y", "y"}};
  // A slash already there is not doubled, and an empty first part adds none: "" and "y" stay the
  // relative "y", not "/y".
  for (const auto& c : cases) EXPECT_EQ(platform::JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(FileSystemTest, PrivateTempDirIsFreshAndOwnerOnly) {
  TempDir tmp;
  std::string a, b, error;
  ASSERT_TRUE(platform::MakePrivateTempDir(tmp.path(), "veritalk-", &a, &error)) << error;
  ASSERT_TRUE(platform::MakePrivateTempDir(tmp.path(), "veritalk-", &b, &error)) << error;
  // Same parent and same prefix twice must still give two folders.
  EXPECT_NE(a, b);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.rfind(tmp.path() + "/veritalk-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions: 0700 is full access for the
  // owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileSystemTest, PrivateTempDirReportsAMissingParent) {
  std::string dir, error;
  EXPECT_FALSE(platform::MakePrivateTempDir("/nonexistent-veritalk-parent", "x-", &dir, &error));
  // No folder was made, so the error shows the name pattern with its X characters unreplaced.
  EXPECT_NE(error.find("/nonexistent-veritalk-parent/x-XXXXXX: "), std::string::npos) << error;
}

TEST(FileSystemTest, AtomicWriteReplacesTheWholeFileAndLeavesNoSideFile) {
  TempDir tmp;
  std::string path = tmp.File("a.log");
  std::string error;
  ASSERT_TRUE(platform::WriteFileAtomic(path, "first\n", &error)) << error;
  // Empty text over "first\n" must leave an empty file, with nothing of the longer content behind.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "", &error)) << error;
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_TRUE(platform::WriteFileAtomic(path, std::string(100000, 'x'), &error)) << error;
  EXPECT_EQ(ReadFile(path).size(), 100000u);
  // A missing parent folder is an error; the write does not create it.
  EXPECT_FALSE(platform::WriteFileAtomic(tmp.File("missing/a.log"), "x", &error));
  EXPECT_NE(error.find("missing/a.log: No such file or directory"), std::string::npos) << error;
  // Only a.log is left in the folder.
  ASSERT_TRUE(platform::RemovePath(path, &error)) << error;
  EXPECT_TRUE(platform::RemovePath(tmp.path(), &error)) << error;  // empty, so it goes
}

TEST(FileSystemTest, RemoveTreeDeletesLinksNotTheirTargets) {
  TempDir tmp;
  std::string outside = tmp.File("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(outside + "/keep.txt", "keep"));
  std::string tree = tmp.File("voices");
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(tree + "/a.wav", "a"));
  ASSERT_TRUE(WriteFile(tree + "/sub/b.pcm", "b"));
  // One link to a folder and, a level deeper, one to a file. Following the first would delete
  // keep.txt outside the tree.
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (tree + "/sub/link-file").c_str()), 0);
  std::string error;
  ASSERT_TRUE(platform::RemoveTreeNoFollow(tree, &error)) << error;
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
}

TEST(FileSystemTest, RemoveTreeOnALinkRemovesOnlyTheLink) {
  TempDir tmp;
  std::string target = tmp.File("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(target + "/keep.txt", "keep"));
  std::string link = tmp.File("voices");
  // Here the path handed in is itself the link, so not following must hold for the starting point
  // as well as for entries found inside.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string error;
  ASSERT_TRUE(platform::RemoveTreeNoFollow(link, &error)) << error;
  EXPECT_FALSE(PathExists(link));
  EXPECT_EQ(ReadFile(target + "/keep.txt"), "keep");
}

TEST(FileSystemTest, RemoveTreeReportsAMissingPath) {
  TempDir tmp;
  std::string error;
  EXPECT_FALSE(platform::RemoveTreeNoFollow(tmp.File("none"), &error));
  EXPECT_EQ(error, tmp.File("none") + ": No such file or directory");
}

TEST(FileSystemTest, ListDirectoryNamesLeavesOutDotsAndKeepsTheDescriptor) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.File("a.log"), "a"));
  ASSERT_EQ(::mkdir(tmp.File("sub").c_str(), 0700), 0);
  // The link's target does not exist, yet the link must be listed: the names are those of the
  // entries, not of what they lead to.
  ASSERT_EQ(::symlink("/nonexistent-veritalk-target", tmp.File("link").c_str()), 0);
  platform::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  std::string error;
  for (int round = 0; round < 2; ++round) {  // the caller's descriptor is read afresh each time
    // The entry already present shows that names are appended and the vector is not cleared.
    std::vector<std::string> names{"kept"};
    ASSERT_TRUE(platform::ListDirectoryNames(dir.get(), tmp.path(), &names, &error)) << error;
    // Directory order is not defined, so the new names are sorted. "kept" is left out of the sort,
    // which would otherwise put "a.log" before it.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "a.log", "link", "sub"}));
  }
  std::vector<std::string> names;
  // With an invalid descriptor the path serves only to begin the error text, and the vector stays
  // as it was.
  EXPECT_FALSE(platform::ListDirectoryNames(-1, "/nowhere", &names, &error));
  EXPECT_EQ(error.rfind("/nowhere: ", 0), 0u) << error;
  EXPECT_TRUE(names.empty());
}

TEST(PathsTest, DocumentsDirectoryMustBeAbsolute) {
  ASSERT_TRUE(platform::SetDocumentsDirectory("/data/docs/"));
  EXPECT_EQ(platform::DocumentsDirectory(), "/data/docs");
  // A refused value leaves the earlier directory in force.
  EXPECT_FALSE(platform::SetDocumentsDirectory("relative/docs"));
  EXPECT_EQ(platform::DocumentsDirectory(), "/data/docs");
  // Empty is accepted although it is not absolute, and clears the setting.
  EXPECT_TRUE(platform::SetDocumentsDirectory(""));
  EXPECT_EQ(platform::DocumentsDirectory(), "");
}

TEST(PathsTest, TemporaryDirectoryHonoursAnAbsoluteTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(platform::TemporaryDirectory(), "/var/tmp");
  ::setenv("TMPDIR", "relative", 1);
  // A relative TMPDIR is passed over in favour of /tmp.
  EXPECT_EQ(platform::TemporaryDirectory(), "/tmp");
  // A variable that was unset is removed again, since setting it to an empty text would not be the
  // same state.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace
