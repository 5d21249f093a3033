/*
 * Runs the dump object against real files in a temporary directory and reads them back. The first
 * constructor flag selects binary or text output, the second appending. SetDebugMode gives
 * directory and stem, Start opens a file, and Write returns how many items it took, which is 0
 * unless a file is open.
 */
#include "convsdk/utils/file_debug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace convsdk {
namespace {

TEST(FileDebugTest, TextModeWritesThreeDecimalsPerValue) {
  testing_support::TempDir dir;
  FileDebug dump(false, false);
  dump.SetDebugMode(true, dir.path(), "feat");
  dump.Start("S");  // the start text's directory is created
  EXPECT_EQ(dump.GetDebugFilePath(), dir.File("S/feat_0.txt"));
  const float values[] = {1.0f, 2.5f, -0.25f};
  EXPECT_EQ(dump.Write(values, 3), 3);
  EXPECT_EQ(dump.Write(values, 0), 0);
  EXPECT_EQ(dump.Write("ignored", 7), 0);  // text mode takes no bytes
  dump.Stop();
  // Every value is followed by a comma and a space, the last one included.
  EXPECT_EQ(testing_support::ReadFile(dir.File("S/feat_0.txt")), "1.000, 2.500, -0.250, \n\n");
}

TEST(FileDebugTest, BinaryModeWritesBytesAndFloatsAndNumbersRepeats) {
  testing_support::TempDir dir;
  FileDebug dump(true, false);
  dump.SetDebugMode(true, dir.path(), "cb");
  dump.Start("a/b");  // one path component: the slash becomes '_'
  EXPECT_EQ(dump.GetDebugFilePath(), dir.File("a_b/cb_0.bin"));
  EXPECT_EQ(dump.Write("abc", 3), 3);
  const float f = 1.5f;
  // The result counts values, not bytes: one float returns 1 but adds sizeof(float) bytes to the
  // file.
  EXPECT_EQ(dump.Write(&f, 1), 1);
  // A second Start without Stop moves on to the next number and leaves the first file complete.
  dump.Start("a/b");
  EXPECT_EQ(dump.GetDebugFilePath(), dir.File("a_b/cb_1.bin"));
  dump.Stop();
  std::string expected = "abc";
  expected.append(reinterpret_cast<const char*>(&f), sizeof(f));
  EXPECT_EQ(testing_support::ReadFile(dir.File("a_b/cb_0.bin")), expected);
  EXPECT_EQ(testing_support::ReadFile(dir.File("a_b/cb_1.bin")), "");
}

TEST(FileDebugTest, AppendModeKeepsEarlierContent) {
  testing_support::TempDir dir;
  for (int round = 0; round < 2; ++round) {
    FileDebug dump(true, true);
    dump.SetDebugMode(true, dir.path(), "app");
    // An empty start gives an unnumbered name, so both rounds reach the same app.bin. There is no
    // Stop: destroying the object at the end of each round must get the bytes to disk.
    dump.Start("");
    EXPECT_EQ(dump.Write("xy", 2), 2);
  }
  EXPECT_EQ(testing_support::ReadFile(dir.File("app.bin")), "xyxy");
}

TEST(FileDebugTest, DisabledOrUnopenedWritesNothing) {
  testing_support::TempDir dir;
  FileDebug off(true, false);
  off.SetDebugMode(false, dir.path(), "off");
  off.Start("");
  EXPECT_EQ(off.Write("abc", 3), 0);
  struct stat st;
  // A non-zero stat result shows that a disabled dump did not even create the file.
  EXPECT_NE(stat(dir.File("off.bin").c_str(), &st), 0);

  FileDebug never(true, false);
  never.SetDebugMode(true, dir.path(), "never");
  EXPECT_EQ(never.Write("abc", 3), 0);  // no Start yet
  never.Start(nullptr);
  EXPECT_EQ(never.Write("abc", 3), 0);
  never.Stop();
  never.Start("");
  never.Stop();
  EXPECT_EQ(never.Write("abc", 3), 0);  // after Stop
}

}  // namespace
}  // namespace convsdk
