/*
 * Checks that opening an output file creates the folders above it and replaces old content, and
 * that a failed open is returned, logged and visible on the stream.
 */
#include "common/engine_core/util/file_output.h"

#include <gtest/gtest.h>

#include <string>

#include "common/engine_core/base/result_code.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

using quor::FileOutput;
using testing_support::ConvLogCollector;
using testing_support::ReadFile;
using testing_support::TempDir;

TEST(FileOutputTest, CreatesMissingDirectoriesAndTruncates) {
  TempDir dir;
  const std::string path = dir.File("a/b/c/out.bin");
  {
    FileOutput out(path.c_str(), true);
    ASSERT_EQ(out.Open(), quor::kOk);
    out.Stream() << "first version, longer";
    out.Close();
  }
  EXPECT_EQ(ReadFile(path), "first version, longer");
  // The second text is shorter on purpose: without truncation the file would read "secondversion,
  // longer".
  FileOutput out(path.c_str(), false);
  ASSERT_EQ(out.Open(), quor::kOk);
  out.Stream() << "second";
  // Closing flushes the text, so it must come before the file is read back.
  out.Close();
  EXPECT_TRUE(out.Stream().good());
  EXPECT_EQ(ReadFile(path), "second");
}

TEST(FileOutputTest, UnopenablePathLogsAnError) {
  TempDir dir;
  // A regular file cannot hold another file, so creating the path fails whatever rights the test
  // has.
  ASSERT_TRUE(testing_support::WriteFile(dir.File("file"), "x"));
  const std::string path = dir.File("file/below.bin");  // a file stands where a folder must
  ConvLogCollector log;
  FileOutput out(path.c_str(), true);
  EXPECT_EQ(out.Open(), quor::kOpenFailed);
  EXPECT_TRUE(out.Stream().fail());
  EXPECT_EQ(log.Count('E', "Open common/engine_core/util/file_output "), 1) << log.All();
  EXPECT_EQ(log.Count('E', "unable to open the file: " + path), 1);
  FileOutput none(nullptr, true);
  EXPECT_EQ(none.Open(), quor::kOpenFailed);
}

}  // namespace
