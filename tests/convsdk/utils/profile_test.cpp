/*
 * Checks timing figures by driving a Profile with a hand-moved clock and reading the lines it
 * logs. A round encloses timed elements and the audio duration reported through AccumulateTime;
 * stopping the round prints its figures and updates the averages. The fixture routes log lines
 * into a vector through process-wide logger state, which it sets up and puts back around each
 * test.
 */
#include "convsdk/utils/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convsdk/utils/log.h"

namespace convsdk {
namespace {

using logsdk::Log;
using logsdk::LogLevel;

// The callback is a plain function and is registered with a null user pointer, so it reaches the
// running test's lines through this global.
std::vector<std::string>* g_lines = nullptr;
void Collect(ConvLogLevel, const char* line, void*) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

// Gathers debug lines through the host callback; the console stays quiet.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the callback is installed, so that no line is lost.
    g_lines = &lines_;
    Log::SetLogLevel(logsdk::LogLevelNone);
    Log::InitEventTrackLog(reinterpret_cast<void*>(&Collect), logsdk::LogLevelDebug, nullptr);
  }
  void TearDown() override {
    // The callback is detached before the pointer to this fixture's vector is cleared. The levels
    // are reset because the logger outlives the test.
    Log::log_method.store(nullptr);
    Log::SetLogLevel(logsdk::LogLevelVerbose);
    Log::silence_log_handler_level.store(logsdk::LogLevelInfo);
    g_lines = nullptr;
  }
  int Count(const std::string& text) const {
    int n = 0;
    // Counts matching lines, not matches: a line holding the text twice adds 1.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }

  std::vector<std::string> lines_;
  // Declared before profile_, whose clock reads it, so it is initialised by the time the clock can
  // be called.
  double now_ = 0;
  Profile profile_{[this] { return now_; }};
};

TEST_F(ProfileTest, RtfIsZeroWithoutAudio) {
  EXPECT_EQ(profile_.GetRoundRtf(), 0.0);
  EXPECT_EQ(profile_.GetAvgRtf(), 0.0);
  profile_.StartRoundTiming();
  profile_.StartElementTiming();
  now_ += 5;
  profile_.StopElementTiming("T");
  // Time was spent but no audio was reported, so the ratio has no divisor and must be 0.
  EXPECT_EQ(profile_.GetRoundRtf(), 0.0);
}

TEST_F(ProfileTest, RoundAndAverageFigures) {
  // Utterance 1: two elements of 5 ms over 100 ms of audio, 150 ms overall.
  profile_.StartRoundTiming();
  for (int i = 0; i < 2; ++i) {
    profile_.StartElementTiming();
    now_ += 5;
    profile_.StopElementTiming("Vad");
    // Time between elements counts towards the round's elapsed time but not towards the ratio: 10
    // ms of work over 100 ms of audio gives 0.1.
    now_ += 20;
    profile_.AccumulateTime(50);
  }
  now_ += 100;
  EXPECT_DOUBLE_EQ(profile_.GetRoundRtf(), 0.1);
  // Response is elapsed time less audio: 2 * 25 + 100 = 150 ms, minus 100 ms, leaves 50 ms.
  profile_.StopRoundTiming("Vad");
  EXPECT_TRUE(Has("[Lumora::Vad:"));
  EXPECT_TRUE(Has("utterance rtf: 0.100000, average rtf: 0.100000, round: 1, frame: 2"));
  EXPECT_TRUE(Has("utterance response: 50.000000ms, average response: 50.000000ms"));
  EXPECT_TRUE(Has("utterance elapsed time: 150.000000ms, average elapsed time: 150.000000ms"));

  // Utterance 2: one element of 30 ms over 100 ms of audio, 110 ms overall.
  lines_.clear();
  profile_.StartRoundTiming();
  EXPECT_EQ(profile_.GetRoundRtf(), 0.0);
  profile_.StartElementTiming();
  now_ += 30;
  profile_.StopElementTiming("Vad");
  profile_.AccumulateTime(100);
  now_ += 80;
  profile_.StopRoundTiming("Vad");
  EXPECT_DOUBLE_EQ(profile_.GetRoundRtf(), 0.3);
  // Averages now cover two rounds: response (50 + 10) / 2 = 30 ms and elapsed (150 + 110) / 2 =
  // 130 ms.
  EXPECT_DOUBLE_EQ(profile_.GetAvgRtf(), 0.2);
  EXPECT_TRUE(Has("utterance rtf: 0.300000, average rtf: 0.200000, round: 2, frame: 1"));
  EXPECT_TRUE(Has("utterance response: 10.000000ms, average response: 30.000000ms"));
  EXPECT_TRUE(Has("utterance elapsed time: 110.000000ms, average elapsed time: 130.000000ms"));

  profile_.Reset();
  EXPECT_EQ(profile_.GetAvgRtf(), 0.0);
  lines_.clear();
  profile_.PrintElapsed("Vad");
  EXPECT_TRUE(Has("utterance elapsed time: 0.000000ms, average elapsed time: 0.000000ms"));
}

TEST_F(ProfileTest, EveryHundredthElementPrintsRtf) {
  profile_.StartRoundTiming();
  const char* rtf = "utterance rtf:";
  for (int i = 1; i <= 250; ++i) {
    profile_.StartElementTiming();
    now_ += 1;
    profile_.StopElementTiming("Kws");
    if (i == 99 || i == 100 || i == 199 || i == 200) {
      // Integer division gives the lines due so far: 0 after 99, 1 after 100 and 199, 2 after 200.
      EXPECT_EQ(Count(rtf), i / 100) << "after element " << i;
    }
  }
  EXPECT_EQ(Count(rtf), 2);
  // The round number is still 0 because a round is counted when it stops.
  EXPECT_TRUE(Has("round: 0, frame: 200"));
  // A new utterance counts its elements from 0 again.
  profile_.StopRoundTiming("Kws");
  profile_.StartRoundTiming();
  // Cleared after the stop, which prints a ratio line of its own. Had the count carried on from
  // 250, the 50th element here would print.
  lines_.clear();
  for (int i = 0; i < 99; ++i) {
    profile_.StartElementTiming();
    profile_.StopElementTiming("Kws");
  }
  EXPECT_EQ(Count(rtf), 0);
}

TEST(ProfileClockTest, DefaultClockGivesNonNegativeFigures) {
  Profile p;
  // A null clock must fall back to a working one. Real time cannot be predicted, so only the sign
  // is checked.
  Profile q(nullptr);
  for (Profile* x : {&p, &q}) {
    x->StartRoundTiming();
    x->StartElementTiming();
    x->StopElementTiming("T");
    x->AccumulateTime(10);
    EXPECT_GE(x->GetRoundRtf(), 0.0);
  }
}

}  // namespace
}  // namespace convsdk
