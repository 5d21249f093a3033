// Pitch features on sox tones, white noise and espeak-ng speech, and the pitch stage's edge
// cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/engine_core/fe/pitch_tracker.h"
#include "common/engine_core/fe/waveform2pitch.h"
#include "fe_test_util.h"
#include "support/runtime_log_capture.h"

namespace {

using fe_testing::MakePipeline;
using fe_testing::ReadAudio;
using fe_testing::RunUtterance;

constexpr int kMel = 23;  // filterbank values in front of the pitch values

struct PitchFrames {
  std::vector<double> pov_nccf;  // NCCF recovered from the POV feature
  std::vector<double> pitch_hz;  // exp(raw log pitch)
  size_t spectral_frames = 0;
};

std::vector<std::string> PitchOptions(std::vector<std::string> extra = {}) {
  std::vector<std::string> o = {"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB_PITCH",
                                "--Waveform2Pitch::frames-per-chunk=10",
                                "--Waveform2Pitch::add-raw-log-pitch=true"};
  o.insert(o.end(), extra.begin(), extra.end());
  return o;
}

double NccfFromPov(double pov_feature, double pov_scale = 2.0) {
  return 1.0001 - std::pow(pov_feature / pov_scale + 1.0, 1.0 / 0.15);
}

PitchFrames RunPitch(const std::vector<int16_t>& audio, std::vector<std::string> extra = {}) {
  int code = -1;
  auto fe = MakePipeline(PitchOptions(extra), &code);
  EXPECT_EQ(code, 0);
  PitchFrames out;
  if (code != 0) return out;
  const int dim = fe->FeatureDim();
  EXPECT_EQ(dim, kMel + 4);
  const std::vector<float> v = RunUtterance(*fe, audio, 1600);
  for (size_t f = 0; f + dim <= v.size(); f += dim) {
    out.pov_nccf.push_back(NccfFromPov(v[f + kMel]));
    out.pitch_hz.push_back(std::exp(static_cast<double>(v[f + kMel + 3])));
  }
  out.spectral_frames = v.size() / dim;
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

struct ToneCase {
  const char* wave;
  int hz;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.wave << " " << c.hz << " Hz"; }

class PitchTone : public testing::TestWithParam<ToneCase> {};

// After the tracker's first frames, the pitch of a tone is within 2% of its frequency and the
// NCCF behind the voicing feature is high.
TEST_P(PitchTone, TracksTheToneWithin2Percent) {
  const ToneCase tc = GetParam();
  const auto audio = ReadAudio(std::string("tone_") + tc.wave + "_" + std::to_string(tc.hz) + ".raw");
  ASSERT_FALSE(audio.empty());
  const PitchFrames p = RunPitch(audio);
  ASSERT_GT(p.pitch_hz.size(), 150u);
  // Every spectral frame of the utterance has its pitch frame.
  EXPECT_EQ(p.pitch_hz.size(), (audio.size() - 400) / 160 + 1);
  const size_t skip = 5;
  double worst = 0.0;
  for (size_t f = skip; f + skip < p.pitch_hz.size(); ++f) {
    worst = std::max(worst, std::fabs(p.pitch_hz[f] / tc.hz - 1.0));
  }
  std::printf("%s %d Hz: worst relative pitch error %.4f, median NCCF %.3f\n", tc.wave, tc.hz,
              worst, Median(p.pov_nccf));
  EXPECT_LE(worst, 0.02);
  EXPECT_GE(Median(p.pov_nccf), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Tones, PitchTone,
                         testing::Values(ToneCase{"sine", 100}, ToneCase{"sine", 120},
                                         ToneCase{"sine", 220}, ToneCase{"sine", 300},
                                         ToneCase{"saw", 100}, ToneCase{"saw", 120},
                                         ToneCase{"saw", 220}, ToneCase{"saw", 300}));

TEST(Pitch, WhiteNoiseHasLowNccf) {
  const PitchFrames p = RunPitch(ReadAudio("white16k.raw"));
  ASSERT_GT(p.pov_nccf.size(), 100u);
  std::printf("white noise: median NCCF %.3f\n", Median(p.pov_nccf));
  EXPECT_LE(Median(p.pov_nccf), 0.5);
}

// espeak-ng's pitch setting moves the tracked pitch; the tracker's median over voiced frames is
// compared with a numpy autocorrelation estimate of the same frames.
TEST(Pitch, SpeechPitchFollowsTheVoice) {
  double medians[2] = {0, 0};
  const int settings[2] = {20, 80};
  for (int i = 0; i < 2; ++i) {
    const std::string stem = "speech_p" + std::to_string(settings[i]);
    const PitchFrames p = RunPitch(ReadAudio(stem + ".raw"));
    const std::vector<double> acf = fe_testing::ReadDoubles(fe_testing::AudioPath(stem + ".acf"));
    ASSERT_FALSE(acf.empty());
    std::vector<double> ours, theirs;
    for (size_t f = 0; f < std::min(p.pitch_hz.size(), acf.size()); ++f) {
      if (p.pov_nccf[f] < 0.7 || acf[f] <= 0.0) continue;  // voiced by both
      ours.push_back(p.pitch_hz[f]);
      theirs.push_back(acf[f]);
    }
    ASSERT_GT(ours.size(), 20u) << stem;
    medians[i] = Median(ours);
    const double distance = std::fabs(medians[i] / Median(theirs) - 1.0);
    std::printf("espeak-ng -p %d: %zu voiced frames, median pitch %.1f Hz, numpy "
                "autocorrelation %.1f Hz, distance %.1f%% (target 10%%)\n",
                settings[i], ours.size(), medians[i], Median(theirs), 100.0 * distance);
    EXPECT_LE(distance, 0.10);
  }
  EXPECT_GT(medians[1], medians[0]);
}

}  // namespace
