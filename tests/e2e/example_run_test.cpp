// The example host as a user runs it: a spoken question (espeak-ng) against the local
// dialog service it starts itself, in duplex and in tap-to-talk.

// GCC 12's <regex> gives a false -Wmaybe-uninitialized when built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/codec_test_audio.h"
#include "support/temp_dir.h"

namespace {

const std::string kExample = std::string(VERITALK_BINARY_DIR) + "/examples/veritalk_dialog";
constexpr const char* kKey = "sk-example-run-test-0123456789abcdef";

class ExampleRunTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!testing_support::ToolPresent("/usr/bin/espeak-ng") ||
        !testing_support::ToolPresent("/usr/bin/sox")) {
      GTEST_SKIP() << "espeak-ng and sox make the spoken question (scripts/setup installs them)";
    }
    ASSERT_TRUE(testing_support::ToolPresent(kExample)) << kExample;
    question_ = dir_.File("question.wav");
    std::string output;
    ASSERT_EQ(testing_support::RunCommand("espeak-ng -v en-us -s 150 -w '" + dir_.File("raw.wav") +
                                              "' 'What will the weather be like tomorrow?'",
                                          &output),
              0)
        << output;
    ASSERT_EQ(testing_support::RunCommand("sox '" + dir_.File("raw.wav") + "' -r 16000 -c 1 -b 16 '" +
                                              question_ + "' pad 0.5 1.0",
                                          &output),
              0)
        << output;
  }

  testing_support::TempDir dir_;
  std::string question_;
};

TEST_P(ExampleRunTest, SpeaksWithTheLocalServiceAndWritesTheAnswer) {
  const std::string answer = dir_.File("answer.wav");
  // The key reaches the example only through its environment.
  ASSERT_EQ(setenv("VERITALK_API_KEY", kKey, 1), 0);
  std::string output;
  const int status = testing_support::RunCommand(
      "timeout 120 '" + kExample + "' --mode " + GetParam() + " --input '" + question_ +
          "' --output '" + answer + "' --log-level info 2>&1",
      &output);
  unsetenv("VERITALK_API_KEY");
  ASSERT_EQ(status, 0) << output;

  EXPECT_NE(output.find("dialog states: Listening -> Thinking -> Responding -> Listening"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("user: \""), std::string::npos) << output;
  EXPECT_NE(output.find("agent: \""), std::string::npos) << output;
  EXPECT_NE(output.find("voice begin: the user speaks"), std::string::npos) << output;
  EXPECT_EQ(output.find(kKey), std::string::npos) << "the API key was printed";
  EXPECT_NE(output.find("sk-e"), std::string::npos) << "its masked form is shown";

  // The answer file lasts what the service sent.
  std::smatch m;
  const std::regex sent(R"(answer: ([0-9.]+) s of audio written to .* \(the service sent ([0-9.]+) s\))");
  ASSERT_TRUE(std::regex_search(output, m, sent)) << output;
  EXPECT_EQ(m[1].str(), m[2].str());
  std::vector<int16_t> samples;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(answer, &samples, &rate, &channels));
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  EXPECT_NEAR(static_cast<double>(samples.size()) / rate, std::stod(m[2].str()), 0.0005);
  EXPECT_GT(samples.size(), 8000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExampleRunTest, ::testing::Values("duplex", "tap2talk"));

TEST(ExampleRun, RefusesAKeyOnTheCommandLine) {
  std::string output;
  const int status = testing_support::RunCommand(
      "'" + kExample + "' --input x.wav --api-key sk-secret-on-the-command-line 2>&1", &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("environment"), std::string::npos) << output;
}

TEST(ExampleRun, NeedsAKeyForAServiceOfItsOwn) {
  testing_support::TempDir dir;
  const std::string wav = dir.File("silence.wav");
  ASSERT_TRUE(testing_support::WriteWav(wav, std::vector<int16_t>(16000, 0), 16000, 1));
  std::string output;
  const int status = testing_support::RunCommand(
      "env -u VERITALK_API_KEY '" + kExample + "' --url wss://127.0.0.1:9/f3 --input '" + wav +
          "' 2>&1",
      &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("VERITALK_API_KEY"), std::string::npos) << output;
}

}  // namespace

namespace {

// scripts/demo as a user runs it, from a directory of their own, with the build this test
// belongs to.
const std::string kDemo = std::string(VERITALK_SOURCE_DIR) + "/scripts/demo";

std::string DemoCommand(const std::string& dir, const std::string& args) {
  return "cd '" + dir + "' && env -u VERITALK_API_KEY VERITALK_BUILD_DIR='" VERITALK_BINARY_DIR
         "' JOBS=2 timeout 300 '" +
         kDemo + "' " + args + " 2>&1";
}

TEST(DemoScript, HelpPrintsTheOptionsWithoutADialog) {
  testing_support::TempDir dir;
  std::string output;
  const int status = testing_support::RunCommand(DemoCommand(dir.path(), "--help"), &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("usage: scripts/demo"), std::string::npos) << output;
  EXPECT_NE(output.find("--downstream FMT"), std::string::npos) << "the example's options";
  EXPECT_EQ(output.find("spoken question"), std::string::npos) << output;
  EXPECT_EQ(output.find("answer:"), std::string::npos) << output;
}

TEST(DemoScript, RelativeInputAndOutputAreTheCallersFiles) {
  testing_support::TempDir dir;
  // Half a second of silence, a tone the example's voice gate takes for speech, silence.
  std::vector<int16_t> samples(8000, 0);
  const std::vector<int16_t> tone = testing_support::MakeSine(300.0, 16000, 19200, 8000.0);
  samples.insert(samples.end(), tone.begin(), tone.end());
  samples.insert(samples.end(), 16000, 0);
  ASSERT_TRUE(testing_support::WriteWav(dir.File("speech.wav"), samples, 16000, 1));

  std::string output;
  const int status = testing_support::RunCommand(
      DemoCommand(dir.path(), "--input speech.wav --output answer.wav"), &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("input " + dir.File("speech.wav")), std::string::npos) << output;
  EXPECT_NE(output.find("written to " + dir.File("answer.wav")), std::string::npos) << output;
  // The closing line names the file the answer went to.
  EXPECT_NE(output.find("demo: " + dir.File("answer.wav") + " lasts"), std::string::npos)
      << output;
  std::vector<int16_t> answer;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(dir.File("answer.wav"), &answer, &rate, &channels));
  EXPECT_GT(answer.size(), 8000u);
  // The SDK's informational console lines are kept out of the dialog's output.
  EXPECT_EQ(output.find("[Lumora::CONVERSATION"), std::string::npos) << output;
}

}  // namespace
