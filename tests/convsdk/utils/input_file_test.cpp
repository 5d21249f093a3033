// The workspace file checks: regular files within their cap pass, anything that could block or
// never end is refused by name before a byte is read.

#include "convsdk/utils/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_strict.h"
#include "support/temp_dir.h"

namespace {

using convsdk::InputFileCheck;
using testing_support::TempDir;

TEST(InputFileTest, EachKindOfFileGetsItsAnswer) {
  TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("small"), "--a=1\n"));
  ASSERT_EQ(0, ::symlink("/dev/zero", dir.File("zero").c_str()));
  ASSERT_EQ(0, ::mkfifo(dir.File("fifo").c_str(), 0600));
  ASSERT_TRUE(testing_support::WriteFile(dir.File("sparse"), ""));
  // Truncating upward gives the file a length of 2 GiB without writing any data, so the size cap
  // can be tested cheaply.
  ASSERT_EQ(0, ::truncate(dir.File("sparse").c_str(), 2LL << 30));
  struct Case {
    const char* name;
    InputFileCheck want;
    const char* cause;  // in the refusal text
  } cases[] = {
      {"small", InputFileCheck::kOk, ""},
      {"zero", InputFileCheck::kRefused, "character device"},
      {"fifo", InputFileCheck::kRefused, "FIFO"},
      {"sparse", InputFileCheck::kRefused, "more than the limit"},
      {"missing", InputFileCheck::kUnopenable, ""},
      {"", InputFileCheck::kRefused, "directory"},  // the folder itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty name stands for the temporary folder itself, which covers a directory given as
    // input.
    const std::string path = *c.name ? dir.File(c.name) : dir.path();
    // The take below drops any refusal left from before, so the later comparisons see this case's
    // text alone.
    std::string why;
    (void)convsdk::TakeInputRefusal();
    EXPECT_EQ(c.want, convsdk::CheckInputFile(path, convsdk::limits::kMaxConfigFileBytes,
                                              "option file", &why));
    if (c.want == InputFileCheck::kRefused) {
      EXPECT_NE(why.find("option file " + path + " refused"), std::string::npos) << why;
      EXPECT_NE(why.find(c.cause), std::string::npos) << why;
      EXPECT_EQ(why, convsdk::TakeInputRefusal());
    } else {
      // Neither a good file nor a missing one leaves a refusal behind: missing is kUnopenable, not
      // kRefused.
      EXPECT_EQ("", convsdk::TakeInputRefusal());
    }
    // The marker shows that a failed read leaves the caller's text as it was.
    std::string text = "kept";
    EXPECT_EQ(c.want == InputFileCheck::kOk,
              convsdk::ReadInputFile(path, convsdk::limits::kMaxConfigFileBytes, "option file", &text));
    EXPECT_EQ(c.want == InputFileCheck::kOk ? "--a=1\n" : "kept", text);
  }
}

TEST(InputFileTest, LayerModelOpenRefusesWhatCouldBlock) {
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.File("fifo").c_str(), 0600));
  ASSERT_TRUE(testing_support::WriteFile(dir.File("model"), std::string(100, 'x')));
  long size = -1;
  // Nothing has the FIFO open for writing, so a plain blocking open for reading would hang the
  // test here.
  EXPECT_EQ(nullptr, InputFile_OpenLayerModel(dir.File("fifo").c_str(), &size));
  EXPECT_NE(convsdk::TakeInputRefusal().find("model file " + dir.File("fifo")), std::string::npos);
  FILE* f = InputFile_OpenLayerModel(dir.File("model").c_str(), &size);
  ASSERT_NE(nullptr, f);
  // The opener hands back the byte length through size, and the caller closes the returned stream.
  EXPECT_EQ(100, size);
  std::fclose(f);
}

// A host's tree of any depth is measured without recursion; the checked writer refuses it
// with a bounded number of frames.
TEST(InputFileTest, DeepJsonIsMeasuredAndRefusedWithoutRecursion) {
  convjson::Value root;
  convjson::Value* cur = &root;
  // Each step adds one object under "a" and moves cur into it, which gives 100000 levels.
  for (int i = 0; i < 100000; ++i) cur = &(*cur)["a"];
  *cur = 1;
  // The budget is generous, so that depth and not size is what the check reports.
  size_t budget = 1u << 20;
  std::string why;
  EXPECT_FALSE(convsdk::json::WithinBounds(root, convsdk::limits::kMaxJsonDepth, &budget, &why));
  EXPECT_NE(why.find("nested deeper than 64"), std::string::npos) << why;
  EXPECT_FALSE(convsdk::json::IsWritable(root, &why));
  EXPECT_NE(why.find("nesting too deep"), std::string::npos);
  EXPECT_FALSE(convsdk::json::WriteCompactChecked(root).has_value());
  // Taken apart level by level: the value's own destructor would recurse as deep.
  while (root.isObject()) {
    // The inner tree moves out to child and then into root, which leaves child with the old outer
    // object holding a null "a". Its destructor at the end of the pass thus has a single level to
    // free.
    convjson::Value child;
    child.swap(root["a"]);
    root.swap(child);
  }
  convjson::Value shallow;
  shallow["a"]["b"] = "text";
  // The call takes the budget by pointer and may have changed it, so it is set again before reuse.
  budget = 1u << 20;
  EXPECT_TRUE(convsdk::json::WithinBounds(shallow, convsdk::limits::kMaxJsonDepth, &budget));
  // The same tree passed a moment ago; with a budget of 4 it fails on size, while its depth is
  // still well within bounds.
  budget = 4;
  EXPECT_FALSE(convsdk::json::WithinBounds(shallow, convsdk::limits::kMaxJsonDepth, &budget, &why));
  EXPECT_NE(why.find("larger than its limit"), std::string::npos);
}

}  // namespace
