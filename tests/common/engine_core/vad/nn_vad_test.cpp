/*
 * Feeds made-up tones and silence to the detector through the VksVad interface and checks at which
 * frames speech starts and ends. A frame advances by 160 samples, which is 10 ms at 16 kHz, and
 * its window is 400 samples long, so frame f covers samples 160f up to 160f + 400. Events collects
 * the callbacks, MakeEngine connects them and begins an utterance, and Feed pushes audio in small
 * blocks. Other tests use the calls that return a result object, which the caller has to release
 * before destroying the engine.
 */
#include "common/engine_core/vad/nn_vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vad_test_util.h"
#include "common/engine_core/vad/vks_vad.h"
#include "support/codec_test_audio.h"
#include "support/conv_log_collector.h"

namespace {

using vad_test::Cfg;
using vad_test::Fixture;
using vad_test::ToneAudio;

// Receives the callbacks through the void* given at registration. The engine keeps that pointer,
// so an Events object has to stay alive as long as audio is being fed.
struct Events {
  std::vector<std::string> log;  // "S<frame><f>", "E<frame><f>", "D<frame>", "N<frame>"
  std::vector<int> detected;
  std::vector<int> silence;
  // Frame index and fake flag. The flag is true when the engine closes an utterance in which it
  // found no speech.
  std::vector<std::pair<int, bool>> starts, ends;

  static void OnStart(void* u, int f, bool fake) {
    static_cast<Events*>(u)->starts.push_back({f, fake});
  }
  static void OnEnd(void* u, int f, bool fake) { static_cast<Events*>(u)->ends.push_back({f, fake}); }
  static void OnDetected(void* u, int f) { static_cast<Events*>(u)->detected.push_back(f); }
  static void OnSilence(void* u, int f) { static_cast<Events*>(u)->silence.push_back(f); }
};

// An engine on a fixture model with every callback wired to `ev`.
VksVad* MakeEngine(const std::string& model, Events* ev) {
  // Create can return null, so tests assert the result before using it.
  VksVad* vad = VksVad::Create(Cfg().c_str(), Fixture(model).c_str());
  if (vad == nullptr) return nullptr;
  vad->SetVoiceStartWithSignCallback(&Events::OnStart, ev);
  vad->SetVoiceEndWithSignCallback(&Events::OnEnd, ev);
  vad->SetVoiceDetectedCallback(&Events::OnDetected, ev);
  vad->SetSilenceDetectedCallback(&Events::OnSilence, ev);
  vad->BeginUtterance();
  return vad;
}

// Feeds in 10 ms blocks through the callback style.
void Feed(VksVad* vad, const std::vector<short>& x, bool finish) {
  // 160 samples are one frame step, so detection advances by at most about one frame per call.
  for (size_t at = 0; at < x.size(); at += 160) {
    const int n = static_cast<int>(std::min<size_t>(160, x.size() - at));
    // The size is given in bytes, two per sample.
    vad->SetData(x.data() + at, 2 * n);
    vad->DoDetect(false);
  }
  // Marks the end of the audio without adding any, so frames still held back can be decided.
  if (finish) vad->DoDetect(true);
}

// Tone from 16240: frame 99's window [15840, 16240) is the last one without it.
constexpr size_t kOnset = 99 * 160 + 400;

TEST(NNVadTest, StartIsLookedBackFromTheTwentiethSpeechVote) {
  Events ev;
  VksVad* vad = MakeEngine("energy.bin", &ev);
  ASSERT_NE(nullptr, vad);
  // Up to frame 119's window end and the context's five frames beyond it.
  Feed(vad, ToneAudio(160 * 140, {{kOnset, 160 * 140}}), false);
  ASSERT_EQ(1u, ev.starts.size());
  // Speech votes begin at frame 100 and the twentieth falls on 119. The start is placed 42 frames
  // earlier: 119 - 42 = 77. GetLatency gives the same distance as 420 ms.
  EXPECT_EQ(77, ev.starts[0].first);
  EXPECT_FALSE(ev.starts[0].second);
  ASSERT_GE(ev.detected.size(), 42u);
  // The 42 frames after the start, 78 to 119, are reported once the start is known. Frame 77
  // itself is announced by the start callback only.
  for (int f = 78; f <= 119; ++f) EXPECT_EQ(f, ev.detected[static_cast<size_t>(f - 78)]);
  EXPECT_EQ(420, vad->GetLatency());
  VksVad::Destroy(vad);
}

struct EndCase {
  bool on_screen;
  int expected_end;
};

TEST(NNVadTest, TrailingSilenceEndsSpeechMovedBackUnlessOnScreen) {
  // Tone until 32000: frame 200 is the first silent vote. The window turns at 214, the
  // silence count reaches 65 at 279; the end is moved back 52 frames (not on screen).
  for (const EndCase& c : {EndCase{false, 227}, EndCase{true, 279}}) {
    Events ev;
    VksVad* vad = MakeEngine("energy.bin", &ev);
    ASSERT_NE(nullptr, vad);
    // State() is not part of the VksVad interface, so the test needs the concrete type.
    auto* nn = static_cast<quor::NNVad*>(vad);
    if (c.on_screen) {
      // on-screen is an option-file setting; reach it through a second option file.
      VksVad::Destroy(vad);
      const std::string cfg = Fixture("on_screen.cfg");
      std::ifstream in(Cfg());
      std::ofstream out(cfg);
      // Copies the whole base option file and appends one setting.
      out << in.rdbuf() << "--NNVAD::on-screen=true\n";
      // Closed explicitly, so the text is on disk before Create reads the file.
      out.close();
      vad = VksVad::Create(cfg.c_str(), Fixture("energy.bin").c_str());
      ASSERT_NE(nullptr, vad);
      vad->SetVoiceStartWithSignCallback(&Events::OnStart, &ev);
      vad->SetVoiceEndWithSignCallback(&Events::OnEnd, &ev);
      vad->BeginUtterance();
      // nn still points to the engine destroyed above and has to be taken again from the new one.
      nn = static_cast<quor::NNVad*>(vad);
    }
    Feed(vad, ToneAudio(16000 * 4, {{kOnset, 32000}}), false);
    ASSERT_EQ(1u, ev.starts.size());
    ASSERT_EQ(1u, ev.ends.size()) << "on-screen " << c.on_screen;
    EXPECT_EQ(c.expected_end, ev.ends[0].first);
    EXPECT_FALSE(ev.ends[0].second);
    // State 3 is where the engine stays once the utterance has ended.
    EXPECT_EQ(3, nn->State());
    VksVad::Destroy(vad);
  }
}

// The start's level check: a loud tone of steady level never starts; the same tone whose
// level steps by 12 dB every 125 ms (as syllables do) starts, as it does without the check.
TEST(NNVadTest, StartLevelModulationHoldsASteadyToneAndPassesASyllabicOne) {
  const std::string cfg = Fixture("start_level_modulation.cfg");
  {
    // The inner block closes both files, so the options are written out before an engine opens
    // them.
    std::ifstream in(Cfg());
    std::ofstream out(cfg);
    out << in.rdbuf() << "--NNVAD::start-level-modulation=3\n";
  }
  auto tone = [](bool stepped) {
    std::vector<short> x(16000 * 3);
    for (size_t i = 0; i < x.size(); ++i) {
      // Blocks of 2000 samples alternate between full level and a quarter of it; 20 log10(4) is
      // about 12 dB.
      const double a = stepped && (i / 2000) % 2 == 1 ? 2500.0 : 10000.0;
      x[i] = static_cast<short>(a * std::sin(2 * 3.14159265358979 * 440.0 * i / 16000.0));
    }
    return x;
  };
  struct Case {
    bool check, stepped;
    size_t starts;
  };
  // The two cases without the check are the control: both tones start there, so the single 0 can
  // only come from the level check.
  for (const Case& c :
       {Case{false, false, 1}, Case{false, true, 1}, Case{true, false, 0}, Case{true, true, 1}}) {
    Events ev;
    VksVad* vad = VksVad::Create((c.check ? cfg : Cfg()).c_str(), Fixture("energy.bin").c_str());
    ASSERT_NE(nullptr, vad);
    vad->SetVoiceStartWithSignCallback(&Events::OnStart, &ev);
    ASSERT_TRUE(vad->SetDetectMode(1));
    vad->BeginUtterance();
    Feed(vad, tone(c.stepped), false);
    EXPECT_EQ(c.starts, ev.starts.size()) << "check " << c.check << " stepped " << c.stepped;
    VksVad::Destroy(vad);
  }
}

TEST(NNVadTest, LeadingSilenceGivesOneFakeStartAndEndThenNothing) {
  Events ev;
  VksVad* vad = MakeEngine("energy.bin", &ev);
  ASSERT_NE(nullptr, vad);
  // The tone begins after 4 s, but the search gives up at frame 300, which is 3 s. It must
  // therefore cause no further event.
  Feed(vad, ToneAudio(16000 * 5, {{16000 * 4, 16000 * 5}}), true);
  ASSERT_EQ(1u, ev.starts.size());
  EXPECT_EQ(std::make_pair(0, true), ev.starts[0]);
  ASSERT_EQ(1u, ev.ends.size());
  EXPECT_EQ(std::make_pair(0, true), ev.ends[0]);
  // Silence reported for every frame before the time-out at frame 300.
  ASSERT_FALSE(ev.silence.empty());
  EXPECT_EQ(299, ev.silence.back());
  // Frames 0 to 299, each reported once.
  EXPECT_EQ(300u, ev.silence.size());
  EXPECT_TRUE(ev.detected.empty());
  EXPECT_EQ(3, static_cast<quor::NNVad*>(vad)->State());
  VksVad::Destroy(vad);
}

TEST(NNVadTest, LastFrameWhileSearchingGivesAFakeStart) {
  Events ev;
  VksVad* vad = MakeEngine("energy.bin", &ev);
  ASSERT_NE(nullptr, vad);
  // One second of zeros is well short of the 3 s time-out, so only the final call can end the
  // search.
  Feed(vad, std::vector<short>(16000, 0), true);
  ASSERT_EQ(1u, ev.starts.size());
  EXPECT_TRUE(ev.starts[0].second);
  ASSERT_EQ(1u, ev.ends.size());
  EXPECT_TRUE(ev.ends[0].second);
  VksVad::Destroy(vad);
}

TEST(NNVadTest, DictationModeFindsASecondBurstWithContinuingFrames) {
  Events ev;
  VksVad* vad = MakeEngine("energy.bin", &ev);
  ASSERT_NE(nullptr, vad);
  ASSERT_TRUE(vad->SetDetectMode(1));
  // MakeEngine has already begun an utterance; after changing the mode the test begins another.
  vad->BeginUtterance();
  // The second tone starts at sample 64000. Frame 398 is the first whose window reaches it, so the
  // twentieth vote falls near 417 and the look-back puts the start near 375.
  Feed(vad, ToneAudio(16000 * 7, {{kOnset, 32000}, {16000 * 4, 16000 * 5}}), true);
  ASSERT_EQ(2u, ev.starts.size());
  EXPECT_EQ(77, ev.starts[0].first);
  ASSERT_GE(ev.ends.size(), 1u);
  // The first burst ends at the same frame as in the single-utterance test.
  EXPECT_EQ(227, ev.ends[0].first);
  EXPECT_GT(ev.starts[1].first, 350);  // frame indices keep counting
  EXPECT_LT(ev.starts[1].first, 400);
  EXPECT_FALSE(ev.starts[1].second);
  VksVad::Destroy(vad);
}

TEST(NNVadTest, SpeechVoteWithZeroPriorCountsAsNoise) {
  // The same audio and model run with both priors, so any difference comes from the prior alone.
  for (float prior : {0.0f, 1.0f}) {
    Events ev;
    VksVad* vad = MakeEngine("fixed1.bin", &ev);
    ASSERT_NE(nullptr, vad);
    std::vector<short> x(16000, 100);
    // The size is in bytes. The 7 is the direction value that has to come back as doa in the
    // segment.
    VksVadInputData in{x.data(), static_cast<int32_t>(2 * x.size()), false, 7, prior};
    vad->SetDataFromFe(in);
    VksVadResultWithDoa* r = vad->DoDetectWithDoa();
    ASSERT_NE(nullptr, r);
    if (prior == 0.0f) {
      EXPECT_TRUE(ev.starts.empty());
      EXPECT_EQ(0, r->segment_count);
    } else {
      ASSERT_EQ(1u, ev.starts.size());
      // The twentieth vote falls on frame 19, and 42 frames back would be -23, so the start is
      // held at 0.
      EXPECT_EQ(0, ev.starts[0].first);
      ASSERT_EQ(1, r->segment_count);
      EXPECT_EQ(7, r->segments[0].doa);
      EXPECT_TRUE(r->segments[0].has_start);
    }
    VksVadResultWithDoa_Release(&r);
    // Release takes the address of the pointer and sets it to null.
    EXPECT_EQ(nullptr, r);
    VksVad::Destroy(vad);
  }
}

TEST(NNVadTest, NoiseOnlyModelNeverStarts) {
  Events ev;
  VksVad* vad = MakeEngine("fixed0.bin", &ev);
  ASSERT_NE(nullptr, vad);
  ASSERT_TRUE(vad->SetDetectMode(1));
  vad->BeginUtterance();
  // The audio is not marked as finished, because the last frame can give a fake start of its own.
  Feed(vad, ToneAudio(16000 * 2, {{0, 32000}}), false);
  EXPECT_TRUE(ev.starts.empty());
  VksVad::Destroy(vad);
}

TEST(NNVadTest, SegmentCutAtTheMaximumKeepsTheWindowTailBuffered) {
  Events ev;
  VksVad* vad = MakeEngine("energy.bin", &ev);
  ASSERT_NE(nullptr, vad);
  // Start 77; at frame 200, 124 frames x 10 ms exceed 1230 ms.
  ASSERT_TRUE(vad->SetMaxSpeechSegmentTime(1230));
  const std::vector<short> x = ToneAudio(16000 * 3, {{kOnset, 16000 * 3}});
  std::vector<VksVadSpeechBuf> segs;
  std::vector<std::vector<short>> data;
  bool cut = false;
  size_t pushed = 0;  // up to the call that ended the speech; later audio is dropped
  // 48000 samples divide evenly into blocks of 320, so no short last block has to be handled.
  for (size_t at = 0; at < x.size(); at += 320) {
    vad->SetData2(x.data() + at, 640, false);
    // Updated before DoDetect2, so the block during which the end is found is still counted.
    if (ev.ends.empty()) pushed = at + 320;
    VksVadResult* r = vad->DoDetect2();
    ASSERT_NE(nullptr, r);
    ASSERT_NE(nullptr, r->snr);
    for (int i = 0; i < r->segment_count; ++i) {
      segs.push_back(r->segments[i]);
      // The samples belong to the result and go away with its release, so they are copied here.
      // The data pointers kept in segs must not be followed later.
      data.emplace_back(r->segments[i].data, r->segments[i].data + r->segments[i].data_bytes / 2);
      cut = cut || r->segments[i].cut_by_max_segment;
    }
    VksVadResult_Release(&r);
  }
  ASSERT_EQ(1u, ev.ends.size());
  EXPECT_EQ(200, ev.ends[0].first);
  EXPECT_TRUE(cut);
  ASSERT_FALSE(segs.empty());
  // Frame 77 x 10 ms.
  EXPECT_EQ(770, segs.front().start_ms);
  EXPECT_TRUE(segs.front().has_start);
  EXPECT_TRUE(segs.back().has_end);
  // The end time is exclusive: frame 200 ends at 201 x 10 ms.
  EXPECT_EQ(2010, segs.back().end_ms);
  // The audio of frames 77 .. 200 in order. The segment also holds the 240-sample tail of
  // frame 200's window, but a result never hands out more than its time span (32 bytes/ms).
  std::vector<short> all;
  for (const auto& d : data) all.insert(all.end(), d.begin(), d.end());
  ASSERT_EQ(static_cast<size_t>(124 * 160), all.size());
  EXPECT_EQ(static_cast<uint32_t>((segs.back().end_ms - segs.back().start_ms) * 32),
            segs.back().data_bytes);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), x.begin() + 77 * 160));
  // The tail stays buffered: everything from frame 201 on is still held.
  EXPECT_EQ(pushed - 201 * 160, static_cast<quor::NNVad*>(vad)->BufferedSamples());
  VksVad::Destroy(vad);
}

TEST(NNVadTest, NothingReportedGivesAnEmptyResult) {
  Events ev;
  VksVad* vad = MakeEngine("fixed0.bin", &ev);
  ASSERT_NE(nullptr, vad);
  std::vector<short> x(1600, 0);
  vad->SetData2(x.data(), 3200, false);
  VksVadResult* r = vad->DoDetect2();
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, r->segment_count);
  // With no segments the array is null, but the result and its snr record exist, so callers can
  // read snr without testing the count.
  EXPECT_EQ(nullptr, r->segments);
  ASSERT_NE(nullptr, r->snr);
  EXPECT_EQ(0.0f, r->snr->noise_energy);
  EXPECT_EQ(0.0f, r->snr->speech_energy);
  EXPECT_EQ(0.0f, r->snr->snr_db);
  VksVadResult_Release(&r);
  VksVadResult_Release(&r);  // null: nothing happens
  VksVad::Destroy(vad);
}

TEST(NNVadTest, AfterTheEndAudioIsDroppedOnArrival) {
  Events ev;
  VksVad* vad = MakeEngine("energy.bin", &ev);
  ASSERT_NE(nullptr, vad);
  // No tone at all: four seconds of silence pass the 3 s time-out and bring the engine to its
  // ended state.
  const std::vector<short> x = ToneAudio(16000 * 4, {});
  for (size_t at = 0; at < x.size(); at += 1600) {
    vad->SetData2(x.data() + at, 3200, false);
    VksVadResult* r = vad->DoDetect2();
    VksVadResult_Release(&r);
  }
  ASSERT_EQ(3, static_cast<quor::NNVad*>(vad)->State());
  const size_t held = static_cast<quor::NNVad*>(vad)->BufferedSamples();
  // No detection call runs in between, so an unchanged size shows that SetData2 itself discards
  // the audio.
  for (int i = 0; i < 50; ++i) vad->SetData2(x.data(), 3200, false);
  EXPECT_EQ(held, static_cast<quor::NNVad*>(vad)->BufferedSamples());
  VksVad::Destroy(vad);
}

// A file that cannot be opened gives an empty vector, which the size comparison in the caller then
// reports.
std::vector<double> ReadColumn(const std::string& path) {
  std::vector<double> v;
  std::ifstream in(path);
  double d;
  while (in >> d) v.push_back(d);
  return v;
}

TEST(NNVadTest, FrameProbabilitiesMatchTheReferenceForward) {
  std::vector<int16_t> x;
  int rate = 0, channels = 0;
  ASSERT_TRUE(testing_support::ReadWav(Fixture("mix.wav"), &x, &rate, &channels));
  struct Case {
    const char* model;
    const char* ref;
    double tolerance;
  };
  // The second model is allowed twenty times the deviation of the first.
  for (const Case& c : {Case{"random_f32.bin", "random_f32_ref.txt", 1e-3},
                        Case{"random_i8.bin", "random_i8_ref.txt", 2e-2}}) {
    Events ev;
    VksVad* vad = MakeEngine(c.model, &ev);
    ASSERT_NE(nullptr, vad);
    ASSERT_TRUE(vad->SetDetectMode(1));
    // Raised far above its usual value, so leading silence cannot end the utterance before the
    // whole recording has been scored.
    ASSERT_TRUE(vad->SetStartSilence(1000000));
    vad->BeginUtterance();
    auto* nn = static_cast<quor::NNVad*>(vad);
    // Switched on before any audio, or the first frames would be missing and the sizes would
    // differ.
    nn->KeepFrameProbabilities(true);
    // The same 1600-sample pushes as fe_dump.
    for (size_t at = 0; at < x.size(); at += 1600) {
      const int n = static_cast<int>(std::min<size_t>(1600, x.size() - at));
      vad->SetData(x.data() + at, 2 * n);
      vad->DoDetect(false);
    }
    // The last frames wait for later context; this call lets them be scored as well.
    vad->DoDetect(true);
    const std::vector<double> ref = ReadColumn(Fixture(c.ref));
    const std::vector<float>& got = nn->KeptSpeechProbabilities();
    // Asserted before the loop, which indexes both vectors with one counter.
    ASSERT_EQ(ref.size(), got.size()) << c.model;
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(ref[i] - got[i]));
    EXPECT_LE(worst, c.tolerance) << c.model;
    VksVad::Destroy(vad);
  }
}

TEST(NNVadTest, FrameProbabilityRecordsOnRequest) {
  Events ev;
  VksVad* vad = MakeEngine("fixed1.bin", &ev);
  ASSERT_NE(nullptr, vad);
  // Records are produced only after this request, so it comes before the audio.
  static_cast<quor::NNVad*>(vad)->SetEnableOutputFrameProbs(true);
  std::vector<short> x(3200, 0);
  vad->SetData2(x.data(), 6400, false);
  VksVadResult* r = vad->DoDetect2();
  ASSERT_NE(nullptr, r);
  ASSERT_GT(r->frame_prob_count, 0);
  EXPECT_EQ(0, r->frame_probs[0].frame);
  EXPECT_NEAR(1.0, r->frame_probs[0].speech_prob, 1e-3);
  // The time is that of the frame's beginning, 10 ms per frame.
  EXPECT_EQ(r->frame_probs[1].frame * 10, r->frame_probs[1].time_ms);
  VksVadResult_Release(&r);
  VksVad::Destroy(vad);
}

}  // namespace
