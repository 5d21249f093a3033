#include "common/engine_core/util/file_input.h"

#include <gtest/gtest.h>

#include <string>

#include "common/engine_core/base/result_code.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

using quor::FileInput;
using testing_support::ConvLogCollector;
using testing_support::TempDir;

TEST(FileInputTest, OpensAndReadsInBothModes) {
  TempDir dir;
  const std::string path = dir.File("in.txt");
  ASSERT_TRUE(testing_support::WriteFile(path, "word\r\n"));
  for (bool binary : {true, false}) {
    FileInput in(path.c_str(), binary);
    EXPECT_FALSE(in.Stream().is_open());  // the constructor opens nothing
    ASSERT_EQ(in.Open(), quor::kOk);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string all((std::istreambuf_iterator<char>(in.Stream())),
                    std::istreambuf_iterator<char>());
    // Text mode must keep the \r too.
    EXPECT_EQ(all, "word\r\n");
    EXPECT_EQ(in.Close(), quor::kOk);
    EXPECT_FALSE(in.Stream().is_open());
  }
}

TEST(FileInputTest, MissingFileWarnsOrLogsAnError) {
  TempDir dir;
  const std::string path = dir.File("missing.bin");
  ConvLogCollector log;
  FileInput in(path.c_str(), true);
  EXPECT_EQ(in.Open(), quor::kOpenFailed);
  EXPECT_TRUE(in.Stream().fail());
  EXPECT_EQ(log.Count('I', "Open common/engine_core/util/file_input "), 1) << log.All();
  EXPECT_EQ(log.Count('I', "unable to open the input file: \"" + path + "\""), 1);
  in.OpenOrFail();
  EXPECT_TRUE(in.Stream().fail());
  EXPECT_EQ(log.Count('E', "OpenOrFail common/engine_core/util/file_input "), 1) << log.All();
  EXPECT_EQ(log.Count('E', "unable to open the input file: \"" + path + "\""), 1);
  // A null path fails like a missing file, and closing what was never opened still succeeds.
  FileInput none(nullptr, false);
  EXPECT_EQ(none.Open(), quor::kOpenFailed);
  EXPECT_EQ(none.Close(), quor::kOk);
}

}  // namespace
