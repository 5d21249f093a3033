// The speech synthesisers speak their default voice for a name they do not know, without an
// error: the echo scene generators check every voice name and fail on an unknown one.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "support/python_process.h"

namespace {

int CheckVoice(const std::string& engine, const std::string& voice) {
  const std::string cmd = std::string(VERITALK_PYTHON) + " " +
                          testing_support::SourcePath("tests/frontend_dsp/make_echo_scenes.py") +
                          " --check-voice " + engine + " '" + voice + "' 2>/dev/null";
  return std::system(cmd.c_str());
}

struct VoiceCase {
  const char* engine;
  const char* voice;
  bool known;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const VoiceCase& c, std::ostream* os) { *os << c.engine << " " << c.voice; }

class SceneVoices : public testing::TestWithParam<VoiceCase> {};

TEST_P(SceneVoices, UnknownVoicesFail) {
  const VoiceCase& c = GetParam();
  if (c.known) {
    EXPECT_EQ(CheckVoice(c.engine, c.voice), 0) << c.engine << " " << c.voice;
  } else {
    EXPECT_NE(CheckVoice(c.engine, c.voice), 0) << c.engine << " " << c.voice;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SceneVoices,
    testing::Values(VoiceCase{"espeak", "en-us", true}, VoiceCase{"espeak", "en-us+adam", true},
                    VoiceCase{"espeak", "en+Alex", true},
                    // Variant files are found by their exact name: "Adam" speaks plain en-us.
                    VoiceCase{"espeak", "en-us+Adam", false}, VoiceCase{"espeak", "en+Quincy", false},
                    VoiceCase{"espeak", "xx-nowhere", false}, VoiceCase{"flite", "kal", true},
                    VoiceCase{"flite", "nobody", false}, VoiceCase{"festival", "kal_diphone", true},
                    VoiceCase{"festival", "nobody_diphone", false}),
    [](const testing::TestParamInfo<VoiceCase>& info) {
      std::string name = std::string(info.param.engine) + "_" + info.param.voice;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Every voice the mask's trainer names exists.
TEST(SceneVoices, TrainerVoicesExist) {
  const std::string cmd = std::string(VERITALK_PYTHON) + " " +
                          testing_support::SourcePath("frontend_dsp/tools/train_aes.py") +
                          " check-voices";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
