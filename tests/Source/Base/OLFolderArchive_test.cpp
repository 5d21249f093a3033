/*
 * Packs folders made in a temporary directory with OLZipFolder and inspects the result with the
 * unzip command, so the archive is judged by an independent reader. The fixture supplies the
 * folder to pack and a sibling folder that must not leak into the archive through links. The
 * failure cases check the returned flag and the error text.
 */
#include "Source/Base/OLFolderArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_probe.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunShell;
using testing_support::TempDir;
using testing_support::WriteFile;

// Lists the archive's entries one per line with `unzip -Z1`; folder entries end in '/'. The names
// are sorted so that the expected lists do not depend on the order in which the folder was read.
// The path is put in single quotes for the shell, so it must not contain one itself. A failing
// unzip marks the test as failed but does not stop it.
std::vector<std::string> ZipNames(const std::string& archive) {
  std::string out;
  EXPECT_EQ(RunShell("unzip -Z1 '" + archive + "'", &out), 0) << out;
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

class OLFolderArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.File("voices");
    outside_ = tmp_.File("outside");
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0700), 0);
    // The target of the links below: had a link been followed, this content would appear as an
    // extra entry.
    ASSERT_TRUE(WriteFile(outside_ + "/secret.txt", "secret"));
  }

  TempDir tmp_;
  std::string folder_, outside_;
};

TEST_F(OLFolderArchiveTest, ArchivesFilesAndFoldersButNoLinksOrSpecialFiles) {
  ASSERT_TRUE(WriteFile(folder_ + "/a.wav", "RIFF-a"));
  ASSERT_EQ(::mkdir((folder_ + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((folder_ + "/empty").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(folder_ + "/sub/b.pcm", std::string(100000, '\x01')));
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (folder_ + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (folder_ + "/link-dir").c_str()), 0);
  // A plain open of a FIFO for reading blocks until a writer comes, so an archiver that opened
  // this one could hang the test.
  ASSERT_EQ(::mkfifo((folder_ + "/pipe").c_str(), 0600), 0);
  std::string archive = tmp_.File("out.zip");
  std::string error;
  ASSERT_TRUE(OLZipFolder(folder_, "voices", archive, &error)) << error;
  std::string out;
  // `unzip -t` unpacks every entry in memory and checks its CRC, which covers the 100000-byte file
  // as well.
  EXPECT_EQ(RunShell("unzip -t '" + archive + "'", &out), 0) << out;
  // The empty folder has an entry of its own; both links and the pipe are absent.
  EXPECT_EQ(ZipNames(archive), (std::vector<std::string>{"voices/", "voices/a.wav", "voices/empty/", "voices/sub/",
                                                         "voices/sub/b.pcm"}));
  out.clear();
  EXPECT_EQ(RunShell("unzip -p '" + archive + "' voices/a.wav", &out), 0);
  EXPECT_EQ(out, "RIFF-a");
}

TEST_F(OLFolderArchiveTest, ManyFilesAreAllKept) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(WriteFile(folder_ + "/f" + std::to_string(i) + ".pcm", std::to_string(i)));
  std::string archive = tmp_.File("many.zip");
  std::string error;
  ASSERT_TRUE(OLZipFolder(folder_, "voices", archive, &error)) << error;
  // 150 files plus the root entry "voices/".
  EXPECT_EQ(ZipNames(archive).size(), 151u);
  std::string out;
  // Each file holds its own number, so a mix-up of contents between entries would show here.
  EXPECT_EQ(RunShell("unzip -p '" + archive + "' voices/f149.pcm", &out), 0);
  EXPECT_EQ(out, "149");
}

TEST_F(OLFolderArchiveTest, EmptyFolderGivesAnArchiveWithTheRootEntry) {
  std::string archive = tmp_.File("empty.zip");
  std::string error;
  ASSERT_TRUE(OLZipFolder(folder_, "voices", archive, &error)) << error;
  EXPECT_EQ(ZipNames(archive), (std::vector<std::string>{"voices/"}));
}

TEST_F(OLFolderArchiveTest, FailuresLeaveNoArchive) {
  std::string error;
  std::string missing = tmp_.File("missing");
  EXPECT_FALSE(OLZipFolder(missing, "voices", tmp_.File("a.zip"), &error));
  // The message is the path, then the system's text for ENOENT.
  EXPECT_EQ(error, missing + ": No such file or directory");
  std::string link = tmp_.File("voices-link");
  ASSERT_EQ(::symlink(outside_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(OLZipFolder(link, "voices", tmp_.File("b.zip"), &error)) << "a linked folder is not followed";
  // The source is fine here; the archive cannot be created because its parent folder does not
  // exist.
  EXPECT_FALSE(OLZipFolder(folder_, "voices", tmp_.File("no-such-dir/c.zip"), &error));
  EXPECT_FALSE(error.empty());
  std::string out;
  EXPECT_NE(RunShell("ls '" + tmp_.File("a.zip") + "' '" + tmp_.File("b.zip") + "'", &out), 0);
  // The error pointer is optional.
  EXPECT_TRUE(OLZipFolder(folder_, "voices", tmp_.File("d.zip"), nullptr));
}

}  // namespace
