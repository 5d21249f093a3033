/*
 * Checks how debug dump paths are put together from a start text, a stem, a repeat count and an
 * extension. The free function is tested alone with explicit counts, then through a series object
 * that keeps the count itself. A series needs Set before Next, and path() holds the last accepted
 * result.
 */
#include "convsdk/utils/debug_file_name.h"

#include <gtest/gtest.h>

#include <string>

#include "support/runtime_log_capture.h"

namespace convsdk {
namespace {

TEST(BuildDebugFileNameTest, NamesAndSanitising) {
  struct Case {
    std::string start;
    std::string stem;
    // Used only with a non-empty start: "S" with 0 gives S/mic_0.wav, while an empty start with 5
    // gives plain mic.wav.
    int count;
    bool ok;
    std::string name;
  } cases[] = {
      {"S", "mic", 0, true, "S/mic_0.wav"},
      {"20240101-120000", "vad_input", 2, true, "20240101-120000/vad_input_2.wav"},
      {"", "mic", 5, true, "mic.wav"},
      {"../up", "mic", 0, true, ".._up/mic_0.wav"},
      {"a b", "x/y", 1, true, "a_b/x_y_1.wav"},
      {"..", "mic", 0, false, ""},
      {"S", "", 0, false, ""},
      {"S", ".", 0, false, ""},
  };
  for (const auto& c : cases) {
    std::string name, error;
    EXPECT_EQ(BuildDebugFileName(c.start, c.stem, c.count, "wav", &name, &error), c.ok)
        << c.start << " " << c.stem;
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(DebugFileSeriesTest, RepeatedStartsCountAndAnotherStartRestarts) {
  DebugFileSeries files;
  EXPECT_FALSE(files.enabled());
  EXPECT_EQ(files.path(), "");
  files.Set(true, "/dbg", "mic");
  EXPECT_TRUE(files.enabled());
  struct Step {
    const char* start;
    const char* ext;
    const char* path;
  } steps[] = {
      {"S", "wav", "/dbg/S/mic_0.wav"}, {"S", "wav", "/dbg/S/mic_1.wav"},
      {"S", "bin", "/dbg/S/mic_2.bin"}, {"T", "wav", "/dbg/T/mic_0.wav"},
      {"S", "wav", "/dbg/S/mic_0.wav"}, {"", "txt", "/dbg/mic.txt"},
  };
  // One series runs through all steps, so their order matters. The count follows the start, not
  // the extension: "bin" gets 2 after two "wav" files. Returning to "S" after "T" begins at 0
  // again.
  for (const Step& step : steps) {
    ASSERT_TRUE(files.Next(step.start, step.ext)) << step.start;
    EXPECT_EQ(files.path(), step.path);
  }
}

TEST(DebugFileSeriesTest, RefusedStartsKeepThePathAndLogAnError) {
  testing_support::RuntimeLogCapture logs;
  DebugFileSeries files;
  files.Set(true, "/dbg", "mic");
  ASSERT_TRUE(files.Next("S", "wav"));
  EXPECT_FALSE(files.Next(nullptr, "wav"));
  EXPECT_TRUE(logs.Contains("debug start time is null"));
  EXPECT_FALSE(files.Next("..", "wav"));
  EXPECT_TRUE(logs.Contains("unusable debug start time"));
  EXPECT_EQ(files.path(), "/dbg/S/mic_0.wav");
  // The bad stem is reported by Next, and even this second Set leaves the earlier path in place.
  files.Set(true, "/dbg", ".");
  EXPECT_FALSE(files.Next("S", "wav"));
  EXPECT_TRUE(logs.Contains("unusable debug file stem"));
  EXPECT_EQ(files.path(), "/dbg/S/mic_0.wav");
}

}  // namespace
}  // namespace convsdk
