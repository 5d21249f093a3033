// Edge cases of the pitch stage, its tracker and its post-processor.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/pitch_tracker.h"
#include "common/engine_core/fe/waveform2pitch.h"
#include "fe_test_util.h"
#include "support/runtime_log_capture.h"

namespace {

using quor::FeatureBuffer;
using quor::FrontendComponentInterface;
using quor::ParseOptions;
using quor::Waveform2Pitch;

// A tracker stand-in: frame t has NCCF 0.9 and pitch 100 + t Hz.
class FakeTracker : public Waveform2Pitch::OnlineFeatureInterface {
 public:
  int Dim() const override { return 2; }
  // The tests set `frames` and `finished` directly to play a tracker that gets ahead or reaches
  // its end.
  int NumFramesReady() const override { return frames; }
  // No frame counts as the last until `finished` is set, since more could still follow.
  bool IsLastFrame(int frame) const override { return finished && frame == frames - 1; }
  void GetFrame(int frame, std::vector<float>* feat) override {
    *feat = {0.9f, 100.0f + frame};
  }
  int frames = 0;
  bool finished = false;
};

// With a delay of 2, output frame t comes from source frame max(0, t - 2), and a finished stream
// has two frames more than its source.
TEST(PitchPostProcessor, DelayTwoMapsFramesAndAddsTwo) {
  FakeTracker src;
  Waveform2Pitch::ProcessPitchOptions o;
  o.delay = 2;
  // Leaves raw log pitch as the only feature, so Dim() is 1 and f[0] can be checked directly.
  o.add_pov_feature = o.add_normalized_log_pitch = o.add_delta_pitch = false;
  o.add_raw_log_pitch = true;
  o.normalization_right_context = 5;
  Waveform2Pitch::OnlineProcessPitch post(o, &src);
  EXPECT_EQ(post.Dim(), 1);
  // 0 - 5 + 2 would be negative; the count has to stop at 0.
  EXPECT_EQ(post.NumFramesReady(), 0);
  src.frames = 10;
  EXPECT_EQ(post.NumFramesReady(), 10 - 5 + 2);
  src.finished = true;
  // Once the source has finished, the right context is no longer waited for: 10 + 2 = 12.
  EXPECT_EQ(post.NumFramesReady(), 12);
  const int source[] = {0, 0, 0, 1, 2, 3};
  std::vector<float> f;
  for (int t = 0; t < 6; ++t) {
    post.GetFrame(t, &f);
    EXPECT_FLOAT_EQ(f[0], std::log(100.0f + source[t])) << t;
  }
  EXPECT_TRUE(post.IsLastFrame(11));
  EXPECT_THROW(post.GetFrame(12, &f), std::runtime_error);
}

TEST(PitchPostProcessor, FeatureOrderWithRawLogPitch) {
  FakeTracker src;
  src.frames = 3;
  src.finished = true;
  Waveform2Pitch::ProcessPitchOptions o;
  o.add_raw_log_pitch = true;
  // The delta feature has noise added by default; zero makes its value predictable.
  o.delta_pitch_noise_stddev = 0.0f;
  Waveform2Pitch::OnlineProcessPitch post(o, &src);
  ASSERT_EQ(post.Dim(), 4);
  std::vector<float> f;
  post.GetFrame(1, &f);
  // POV, normalised log pitch, delta, raw log pitch.
  EXPECT_NEAR(f[0], 2.0 * (std::pow(1.0001 - 0.9, 0.15) - 1.0), 1e-5);
  // The mean over frames 0..2 of ln(100..102) with equal weights is about ln(101).
  EXPECT_NEAR(f[1], 2.0 * (std::log(101.0) - (std::log(100.0) + std::log(101.0) + std::log(102.0)) / 3),
              1e-5);
  // Delta over frames 0..2 (edges repeated) of a near-linear log pitch.
  const double l0 = std::log(100.0), l1 = std::log(101.0), l2 = std::log(102.0);
  // Weights -2..2 over the logs l0, l0, l1, l2, l2, divided by the sum of squared weights, 4 + 1 +
  // 0 + 1 + 4 = 10. This gives 0.3 * ln(1.02), about 0.0059, which the feature scales by 10.
  const double d = (-2 * l0 - 1 * l0 + 0 * l1 + 1 * l2 + 2 * l2) / 10.0;
  EXPECT_NEAR(f[2], 10.0 * d, 1e-5);
  EXPECT_FLOAT_EQ(f[3], std::log(101.0f));
}

TEST(PitchPostProcessor, VoicingCurves) {
  using P = Waveform2Pitch::OnlineProcessPitch;
  EXPECT_LT(P::NccfToPov(0.0f), 0.01f);
  EXPECT_GT(P::NccfToPov(1.0f), 0.99f);
  // The voicing probability depends on the size of the NCCF, not on its sign.
  EXPECT_FLOAT_EQ(P::NccfToPov(-0.5f), P::NccfToPov(0.5f));
  EXPECT_FLOAT_EQ(P::NccfToPovFeature(2.0f), P::NccfToPovFeature(1.0f));  // clamped
  // The unscaled curve (1.0001 - n)^0.15 - 1 at n = 0. The extra 0.0001 keeps the base above zero
  // at n = 1.
  EXPECT_NEAR(P::NccfToPovFeature(0.0f), std::pow(1.0001, 0.15) - 1.0, 1e-7);
}

// The stage alone: rows of one frame shift each, with a sink behind it.
struct PitchRig {
  // The components receive the parser when constructed and the text is read afterwards, so the
  // option values are in place before Init. The input dimension and the connection are set before
  // Init too.
  explicit PitchRig(const std::string& config) : po("t"), pitch(&po, "Waveform2Pitch"), sink(&po, "Sink") {
    EXPECT_EQ(po.ReadConfigString(config), 0);
    pitch.SetInputDim(160);
    sink.ConnectToPred(&pitch);
    pitch.Init();
    sink.Init();
  }
  // Sends samples row * 160 to row * 160 + 159 as floats without scaling; the audio must reach
  // that far.
  void PushRow(const std::vector<int16_t>& audio, size_t row) {
    std::vector<float> r(160);
    for (size_t i = 0; i < 160; ++i) r[i] = audio[row * 160 + i];
    ASSERT_TRUE(pitch.ReceiveOneFrameFromPrecedingComponent(nullptr, r.data(), 160));
  }
  // Must stay declared before the two components, which take its address in their constructors.
  ParseOptions po;
  Waveform2Pitch pitch;
  FeatureBuffer sink;
};

// Ten rows of 160 samples make the 1600-sample chunk. Nine rows are 1440 samples, so they wait in
// the queue while Process still reports success.
TEST(PitchStage, NothingReachesTheTrackerBeforeTenRows) {
  PitchRig rig("--Waveform2Pitch::frames-per-chunk=10\n");
  const auto audio = fe_testing::ReadAudio("tone_sine_220.raw");
  for (size_t r = 0; r < 9; ++r) {
    rig.PushRow(audio, r);
    EXPECT_TRUE(rig.pitch.Process());
  }
  EXPECT_EQ(rig.pitch.InputQueue(0).Count(), 9u);  // below 1600 samples nothing was taken
  rig.PushRow(audio, 9);
  EXPECT_TRUE(rig.pitch.Process());
  EXPECT_EQ(rig.pitch.InputQueue(0).Count(), 0u);
  EXPECT_EQ(rig.sink.InputQueue(0).Count(), 0u);  // the normalisation window holds frames back
}

// With no option text, a single row is already a full chunk and is taken at once.
TEST(PitchStage, ZeroFramesPerChunkIsReadAsOne) {
  PitchRig rig("");
  ASSERT_TRUE(rig.pitch.Usable());
  const auto audio = fe_testing::ReadAudio("tone_sine_220.raw");
  rig.PushRow(audio, 0);
  EXPECT_TRUE(rig.pitch.Process());
  EXPECT_EQ(rig.pitch.InputQueue(0).Count(), 0u);
}

TEST(PitchStage, TooShortAnUtteranceEmitsNothing) {
  testing_support::RuntimeLogCapture log;
  int code = -1;
  auto fe = fe_testing::MakePipeline({"--input-type=FE_16K_16BIT_PCM", "--output-type=FE_MFCC_PITCH",
                                      "--Waveform2Pitch::frames-per-chunk=10"},
                                     &code);
  ASSERT_EQ(code, 0);
  auto audio = fe_testing::ReadAudio("tone_sine_120.raw");
  // 8000 samples give (8000 - 400) / 160 + 1 = 48 frames.
  audio.resize(8000);  // 0.5 s: fewer frames than the normalisation's right context
  const auto v = fe_testing::RunUtterance(*fe, audio);
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(log.Contains("Pitch-tracking Viterbi cost"));  // InputFinished was skipped
  // The next utterance starts afresh and works.
  const auto w = fe_testing::RunUtterance(*fe, fe_testing::ReadAudio("tone_sine_120.raw"));
  EXPECT_EQ(w.size(), 16u * 198);
  // The capture spans both utterances, and the message was absent after the first, so it must come
  // from the second.
  EXPECT_TRUE(log.Contains("Pitch-tracking Viterbi cost is"));
}

// A successor that refuses every other frame loses none of them and repeats none.
class Choosy : public FrontendComponentInterface {
 public:
  Choosy() : FrontendComponentInterface(nullptr, "Choosy") {}
  void Init() override {
    FrontendComponentInterface::Init();
    output_dim_ = input_dim_;
  }
  int NumEmpty(const FrontendComponentInterface* sender) override {
    // Odd calls report no room and even calls the true room, so the very first query is refused.
    return (++calls_ % 2) ? 0 : FrontendComponentInterface::NumEmpty(sender);
  }
  // Leaves the frames in the queue for the test to collect.
  bool Process() override { return true; }
  int calls_ = 0;
};

// Runs the same speech through the stage twice, once into a plain sink and once into the refusing
// one, and expects identical output. Delta noise is off so that the values can be compared
// exactly.
TEST(PitchStage, RefusedFramesGoOutLaterInOrder) {
  const std::string config =
      "--Waveform2Pitch::frames-per-chunk=10\n--Waveform2Pitch::add-raw-log-pitch=true\n"
      "--Waveform2Pitch::delta-pitch-noise-stddev=0\n";
  const auto audio = fe_testing::ReadAudio("speech_p80.raw");
  std::vector<std::vector<float>> runs;
  for (bool choosy : {false, true}) {
    ParseOptions po("t");
    Waveform2Pitch pitch(&po, "Waveform2Pitch");
    ASSERT_EQ(po.ReadConfigString(config), 0);
    pitch.SetInputDim(160);
    FeatureBuffer plain(&po, "Sink");
    Choosy picky;
    FrontendComponentInterface* sink = choosy ? static_cast<FrontendComponentInterface*>(&picky) : &plain;
    sink->ConnectToPred(&pitch);
    pitch.Init();
    sink->Init();
    std::vector<float> got;
    // Copies the four values of each queued frame, then empties the queue to make room for more.
    auto drain = [&] {
      auto& q = sink->InputQueue(0);
      for (unsigned long i = 0; i < q.Count(); ++i) got.insert(got.end(), q.Frame(i), q.Frame(i) + 4);
      q.Reset();
    };
    std::vector<float> row(160);
    for (size_t r = 0; r + 1 < audio.size() / 160; ++r) {
      for (size_t i = 0; i < 160; ++i) row[i] = audio[r * 160 + i];
      ASSERT_TRUE(pitch.ReceiveOneFrameFromPrecedingComponent(nullptr, row.data(), 160));
      pitch.Process();
      drain();
    }
    // Finalize is repeated until it returns true, as refused frames may still be waiting. The
    // limit of 400 ends the loop if that never happens, and the drain after it collects what the
    // successful call sent.
    for (int i = 0; i < 400 && !pitch.Finalize(); ++i) drain();
    drain();
    runs.push_back(got);
  }
  ASSERT_GT(runs[0].size(), 4u * 300);
  EXPECT_EQ(runs[0], runs[1]);
}

// The bounded search of the Viterbi step finds the same best predecessors as the exhaustive.
TEST(PitchStage, BoundedSearchEqualsExhaustive) {
  std::vector<std::vector<float>> runs;
  for (bool naive : {false, true}) {
    // A global switch, set before the pipeline is built and the audio is run.
    quor::pitch_use_naive_search = naive;
    auto fe = fe_testing::MakePipeline({"--input-type=FE_16K_16BIT_PCM",
                                        "--output-type=FE_LOGFB_PITCH",
                                        "--Waveform2Pitch::add-raw-log-pitch=true",
                                        "--Waveform2Pitch::add-delta-pitch=false"});
    runs.push_back(fe_testing::RunUtterance(*fe, fe_testing::ReadAudio("speech_p20.raw")));
  }
  // Restored ahead of the assertions, since a failed ASSERT leaves the test at once and later
  // tests would inherit the setting.
  quor::pitch_use_naive_search = false;
  ASSERT_FALSE(runs[0].empty());
  EXPECT_TRUE(runs[0] == runs[1]);
}

TEST(PitchStage, EightKilohertzTracksTheSameTone) {
  // The builder gives the tracker the pipeline's rate: at 8 kHz a tone keeps its pitch.
  auto fe = fe_testing::MakePipeline({"--input-type=FE_8K_16BIT_PCM", "--output-type=FE_LOGFB_PITCH",
                                      "--Waveform2Pitch::add-raw-log-pitch=true"});
  // 23 filterbank values and 4 pitch values.
  ASSERT_EQ(fe->FeatureDim(), 27);
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 150.0 * i / 8000));
  const auto v = fe_testing::RunUtterance(*fe, tone);
  ASSERT_GT(v.size(), 27u * 150);
  // Value 26, the last of each frame, is the raw log pitch. Ten frames are skipped at either end,
  // and 3 Hz is 2% of the tone. A tracker assuming 16 kHz would report about 300 Hz.
  for (size_t f = 10; f < v.size() / 27 - 10; ++f) EXPECT_NEAR(std::exp(v[f * 27 + 26]), 150.0, 3.0) << f;
}

}  // namespace
