// Two keyword recognizers in sequence on the kit's two-stage tone recognizer: stage one
// (lp_kws/) reads PCM, stage two takes its converted features; only stage two reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/kwsr_detection.h"
#include "common/engine_core/libvkkws/vks_kws_multi_recognizer_impl2.h"
#include "common/engine_core/libvkkws/vks_kws_recognizer.h"
#include "common/engine_core/libvkkws/vks_kws_result.h"
#include "support/conv_log_collector.h"

namespace VekSpeech {
// Reaches the replay push directly, for spans the stage machine seldom produces.
struct TwoStageTestAccess {
  static void Push(VksKwsMultiRecognizerImpl2* impl, int first, int last) {
    impl->PushAudioToRec1(first, last);
  }
};
}  // namespace VekSpeech

namespace {

using testing_support::ConvLogCollector;
using VekSpeech::VksKwsMultiRecognizerImpl2;

const std::string kKit = KWS_KIT_DIR;
const std::string kTwo = kKit + "/rec/two";
const std::string kTwoPack = kKit + "/rec/two.pack";
constexpr float kShift = 0.03f;  // both stages' frame shift
constexpr int kMargin = 20;      // stage one's feat_left_margin (default)
constexpr size_t kBlock = 640;   // 20 ms of 16 kHz 16-bit PCM
constexpr int kPcm16k = 4;       // the interface's 16 kHz PCM format

std::string ReadFile(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

std::string Utterance(const std::string& name) { return ReadFile(kTwo + "/utt/" + name + ".pcm"); }

struct TwoHit {
  std::string keyword;
  float start;
  float end;
  bool operator==(const TwoHit& o) const {
    return keyword == o.keyword && start == o.start && end == o.end;
  }
};

// What one utterance did: reported hits, and each change into stage two.
struct Change {
  int first;          // first replayed stage-one frame
  int transition;     // stage one's frame at the change
  int pushed_before;  // the last pushed frame before the change
};
struct UttRun {
  std::vector<TwoHit> hits;
  std::vector<Change> changes;
  int end_code = 0;
  int max_stage_two_wait = 0;  // stage-two frames past the replay while still waiting
  std::vector<int> returns;    // stage-one frames pushed past the change, at each return
};

// A recognizer from the two-stage directory or pack with its default lists as "main".
struct TwoStage {
  VksKwsRecognizer* rec = nullptr;
  VksKwsGrammar* main = nullptr;
  VksKwsMultiRecognizerImpl2* impl = nullptr;
  explicit TwoStage(bool pack) {
    const int r =
        pack ? VksKwsRecognizer::Create(&rec, kTwoPack.c_str(), false)
             : VksKwsRecognizer::Create(&rec, (kTwo + "/kwsr.cfg").c_str(), kTwo.c_str(), false);
    EXPECT_EQ(0, r);
    if (rec == nullptr) return;
    impl = dynamic_cast<VksKwsMultiRecognizerImpl2*>(rec);
    EXPECT_EQ(0, VksKwsGrammar::Create(&main, rec));
    EXPECT_EQ(0, main->Compile(nullptr, true));
    EXPECT_EQ(0, rec->LoadGrammar(main, "main", nullptr, nullptr));
  }
  ~TwoStage() {
    if (main != nullptr) {
      EXPECT_EQ(0, VksKwsGrammar::Destroy(&main));
    }
    if (rec != nullptr) {
      EXPECT_EQ(0, VksKwsRecognizer::Destroy(&rec));
    }
  }
};

// Reported results must be stage two's detections of this step, shifted by the replay start.
void CollectChecked(VksKwsMultiRecognizerImpl2* impl, std::vector<TwoHit>* hits) {
  VksKwsResult* results = nullptr;
  int count = 0;
  EXPECT_EQ(0, impl->GetResult(&results, &count));
  const auto& raw = impl->Recognizer(1)->ReportedDetections();
  ASSERT_EQ(raw.size(), results == nullptr ? 0u : static_cast<size_t>(count));
  const float offset =
      kShift * static_cast<float>(impl->TransitionFrame() - impl->ReplayedFrames() + 1);
  for (int i = 0; i < count && results != nullptr; ++i) {
    EXPECT_NEAR(raw[static_cast<size_t>(i)]->start_time + offset, results[i].start_time, 1e-5f);
    EXPECT_NEAR(raw[static_cast<size_t>(i)]->end_time + offset, results[i].end_time, 1e-5f);
    hits->push_back({results[i].keyword, results[i].start_time, results[i].end_time});
  }
  EXPECT_EQ(0, impl->FreeResult(&results, &count));
}

UttRun Feed(VksKwsMultiRecognizerImpl2* impl, const std::string& pcm) {
  UttRun run;
  EXPECT_EQ(0, impl->StartUtterance());
  EXPECT_EQ(0, impl->Stage());
  for (size_t at = 0; at < pcm.size(); at += kBlock) {
    const int pushed_before = impl->LastPushedFrame();
    const int stage_before = impl->Stage();
    VksAudioSegment seg{const_cast<char*>(pcm.data() + at),
                        static_cast<int32_t>(std::min(kBlock, pcm.size() - at)), kPcm16k};
    EXPECT_EQ(0, impl->PutSpeech(&seg));
    EXPECT_EQ(0, impl->Advance());
    if (stage_before == 0 && impl->Stage() == 1) {
      run.changes.push_back({impl->TransitionFrame() - impl->ReplayedFrames() + 1,
                             impl->TransitionFrame(), pushed_before});
    }
    if (stage_before == 1 && impl->Stage() == 0 && !run.changes.empty()) {
      run.returns.push_back(impl->LastPushedFrame() - run.changes.back().transition);
    }
    if (impl->Stage() == 1) {
      run.max_stage_two_wait = std::max(run.max_stage_two_wait,
                                        impl->Recognizer(1)->CurFrame() - impl->ReplayedFrames());
    }
    CollectChecked(impl, &run.hits);
  }
  run.end_code = impl->EndUtterance();
  CollectChecked(impl, &run.hits);
  return run;
}

float OnsetDistance(const std::vector<TwoHit>& hits, float onset) {
  float best = 1e9f;
  for (const TwoHit& h : hits) best = std::min(best, std::fabs(h.start - onset));
  return best;
}

TEST(TwoStageTest, DirectoryAndPackReportStageTwoShiftedByTheReplayStart) {
  TwoStage dir(false);
  TwoStage pack(true);
  ASSERT_NE(nullptr, dir.impl);
  ASSERT_NE(nullptr, pack.impl);
  EXPECT_STREQ("kit-lp-1|kit-two-1", dir.rec->GetModelVersion());
  EXPECT_STREQ("kit-lp-1|kit-two-1", pack.rec->GetModelVersion());
  EXPECT_EQ(2, dir.impl->NumRecognizers());
  EXPECT_FALSE(dir.impl->Recognizer(0)->pass_by());
  EXPECT_TRUE(dir.impl->Recognizer(1)->pass_by());

  struct Case {
    const char* utterance;
    float onset;  // tone a, seconds
  } cases[] = {{"ab", 0.5f}, {"ab_early", 0.3f}, {"ab_late", 1.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utterance);
    const std::string pcm = Utterance(c.utterance);
    ASSERT_FALSE(pcm.empty());
    const UttRun a = Feed(dir.impl, pcm);
    const UttRun b = Feed(pack.impl, pcm);
    EXPECT_EQ(0, a.end_code);
    ASSERT_FALSE(a.hits.empty());
    EXPECT_TRUE(a.hits == b.hits);
    ASSERT_FALSE(a.changes.empty());
    const Change& ch = a.changes.front();
    for (const TwoHit& h : a.hits) EXPECT_EQ("AB", h.keyword);
    const float distance = OnsetDistance(a.hits, c.onset);
    std::printf(
        "two stages, %s: %zu hits, first %.3f-%.3f s; replay from stage-one frame %d "
        "(change at %d); start %.0f ms from tone a's onset (target <= 60 ms)\n",
        c.utterance, a.hits.size(), a.hits.front().start, a.hits.front().end, ch.first,
        ch.transition, 1000.0f * distance);
    if (c.onset * 1.0f / kShift - kMargin <= 0.0f) {
      EXPECT_EQ(0, ch.first);  // a keyword starting before frame 20 replays from frame 0
    } else {
      EXPECT_GT(ch.first, 0);
      EXPECT_LE(ch.first * kShift, c.onset);  // replayed from before the keyword
    }
    // The keyword's times count from the utterance's start, not from the replay.
    EXPECT_LT(distance, 0.25f);
  }
  const UttRun noise = Feed(dir.impl, Utterance("noise"));
  EXPECT_TRUE(noise.hits.empty());
}

TEST(TwoStageTest, StageOneInactiveReportsNothing) {
  TwoStage t(false);
  ASSERT_NE(nullptr, t.impl);
  t.impl->Recognizer(0)->SetDecoderActivation("main", false);
  const UttRun run = Feed(t.impl, Utterance("ab"));
  EXPECT_TRUE(run.hits.empty());
  EXPECT_TRUE(run.changes.empty());
  EXPECT_EQ(0, t.impl->Stage());
}

// Stage two never confirms: more than 20 frames past the replay it gives up, and the second
// keyword of stage one replays only what stage two has not had.
TEST(TwoStageTest, TimeoutReturnsToStageOneAndTheNextReplayContinues) {
  TwoStage t(false);
  ASSERT_NE(nullptr, t.impl);
  t.impl->Recognizer(1)->SetDecoderActivation("main", false);
  const UttRun run = Feed(t.impl, Utterance("abab"));
  EXPECT_TRUE(run.hits.empty());
  ASSERT_GE(run.changes.size(), 2u);
  EXPECT_LE(run.max_stage_two_wait, 20);
  // Stage two gives up once it holds more than 20 frames past the replay: with its one-frame
  // lag behind stage one and whole batches of 8 frames, 22 to 40 frames after the change.
  ASSERT_GE(run.returns.size(), 1u);
  for (int frames : run.returns) {
    EXPECT_GE(frames, 22);
    EXPECT_LE(frames, 40);
  }
  for (size_t i = 1; i < run.changes.size(); ++i) {
    SCOPED_TRACE(i);
    const Change& ch = run.changes[i];
    EXPECT_GT(ch.pushed_before, run.changes[i - 1].transition);
    // The keyword's margin reaches back into frames stage two already had.
    EXPECT_EQ(ch.pushed_before + 1, ch.first);
  }
  std::printf(
      "timeouts: %zu changes, first return %d frames after the change; second replay "
      "from %d after frame %d was pushed\n",
      run.changes.size(), run.returns.front(), run.changes[1].first, run.changes[1].pushed_before);
}

// After a confirmed keyword stage two holds on for 20 frames past the replay, then stage one
// listens again and the second keyword (tone a at 2.0 s) goes through both stages once more.
TEST(TwoStageTest, HoldAfterADetectionThenTheSecondKeyword) {
  TwoStage t(false);
  ASSERT_NE(nullptr, t.impl);
  const UttRun run = Feed(t.impl, Utterance("abab"));
  ASSERT_EQ(2u, run.changes.size());
  ASSERT_GE(run.returns.size(), 1u);
  EXPECT_LT(OnsetDistance(run.hits, 0.5f), 0.1f);
  EXPECT_LT(OnsetDistance(run.hits, 2.0f), 0.1f);
  for (const TwoHit& h : run.hits) {
    EXPECT_TRUE(std::fabs(h.start - 0.5f) < 0.1f || std::fabs(h.start - 2.0f) < 0.1f) << h.start;
  }
}

// Without Advance every frame reaches stage one at EndUtterance: its detection still goes
// through stage two.
TEST(TwoStageTest, EndUtteranceSendsStageOnesLastDetectionToStageTwo) {
  TwoStage t(false);
  ASSERT_NE(nullptr, t.impl);
  const std::string pcm = Utterance("ab");
  EXPECT_EQ(0, t.impl->StartUtterance());
  VksAudioSegment seg{const_cast<char*>(pcm.data()), static_cast<int32_t>(pcm.size()), kPcm16k};
  EXPECT_EQ(0, t.impl->PutSpeech(&seg));
  EXPECT_EQ(0, t.impl->EndUtterance());
  EXPECT_EQ(1, t.impl->Stage());
  std::vector<TwoHit> hits;
  CollectChecked(t.impl, &hits);
  ASSERT_FALSE(hits.empty());
  EXPECT_LT(OnsetDistance(hits, 0.5f), 0.1f);
}

// A replay span older than stage one's 3-second ring pushes nothing into stage two.
TEST(TwoStageTest, SpanOutsideTheRingPushesNothing) {
  TwoStage t(false);
  ASSERT_NE(nullptr, t.impl);
  const std::string noise = Utterance("noise");
  EXPECT_EQ(0, t.impl->StartUtterance());
  for (int i = 0; i < 3; ++i) {  // 4.8 s, no keyword
    for (size_t at = 0; at < noise.size(); at += kBlock) {
      VksAudioSegment seg{const_cast<char*>(noise.data() + at),
                          static_cast<int32_t>(std::min(kBlock, noise.size() - at)), kPcm16k};
      EXPECT_EQ(0, t.impl->PutSpeech(&seg));
      EXPECT_EQ(0, t.impl->Advance());
    }
  }
  ASSERT_EQ(0, t.impl->Stage());
  quor::KwsrRecognizer* one = t.impl->Recognizer(0);
  quor::KwsrRecognizer* two = t.impl->Recognizer(1);
  const int current = one->CurFrame();
  ASSERT_EQ(100, one->InnerBufCapacity());
  ASSERT_GT(current, 120);
  // Held frames: 41 pushed, 39 come out (none before the first, one held back).
  VekSpeech::TwoStageTestAccess::Push(t.impl, current - 50, current - 10);
  EXPECT_EQ(39, two->front_end()->NumFrames());
  EXPECT_EQ(current - 10, t.impl->LastPushedFrame());
  ConvLogCollector logs;
  VekSpeech::TwoStageTestAccess::Push(t.impl, 0, current);
  EXPECT_EQ(39, two->front_end()->NumFrames());
  EXPECT_EQ(current, t.impl->LastPushedFrame());
  EXPECT_TRUE(logs.Contains("no longer holds frames 0 .. " + std::to_string(current)));
}

TEST(TwoStageTest, ConvertResultShiftsByTheReplayStart) {
  quor::KwsrDetection d;
  d.keyword = "AB";
  d.start_time = 0.3f;
  d.end_time = 0.6f;
  d.oneshot_boundary_time = -1.0f;
  // Replay begun at stage-one frame 40: change at frame 100 after replaying 61 frames.
  const float offset = VksKwsMultiRecognizerImpl2::ReplayTimeOffset(kShift, 100, 61);
  EXPECT_NEAR(1.2f, offset, 1e-6f);
  VksKwsResult r{};
  VekSpeech::PresetResult(&r);
  VekSpeech::ConvertResult(d, offset, &r);
  EXPECT_NEAR(1.5f, r.start_time, 1e-5f);
  EXPECT_NEAR(1.8f, r.end_time, 1e-5f);
  EXPECT_NEAR(0.2f, r.oneshot_boundary_time, 1e-5f);  // -1 is shifted like the others
  VekSpeech::FreeKwsResultTexts(&r);
  EXPECT_EQ(0.0f, VksKwsMultiRecognizerImpl2::ReplayTimeOffset(kShift, 30, 31));
}

// The span of stage two's detection: from feat_left_margin frames before its start to its
// end, handed out as rows of stage two's base frames (five 40-bin blocks per frame, three new
// ones per 30 ms); a continuation brings one row per frame after the previous span's end.
TEST(TwoStageTest, FeatureSpanTwiceGivesOnlyNewFrames) {
  TwoStage t(false);
  ASSERT_NE(nullptr, t.impl);
  const std::string pcm = Utterance("ab_late");
  EXPECT_EQ(0, t.impl->StartUtterance());
  int spans = 0;
  int continuations = 0;
  int last_begin = -1;
  int last_end = -1;
  for (size_t at = 0; at < pcm.size(); at += kBlock) {
    VksAudioSegment seg{const_cast<char*>(pcm.data() + at),
                        static_cast<int32_t>(std::min(kBlock, pcm.size() - at)), kPcm16k};
    EXPECT_EQ(0, t.impl->PutSpeech(&seg));
    EXPECT_EQ(0, t.impl->Advance());
    const auto& raw = t.impl->Recognizer(1)->ReportedDetections();
    int begin = -1;
    int end = -1;
    for (const quor::KwsrDetection* d : raw) {
      end = std::max(end, static_cast<int>(std::lround(d->end_time / kShift)));
    }
    if (!raw.empty()) begin = static_cast<int>(std::lround(raw.back()->start_time / kShift));
    if (raw.empty()) continue;  // asked for on detections only, as the service does
    VksKwsFeatResult* span = nullptr;
    EXPECT_EQ(0, t.impl->GetFeature(&span));
    if (begin == last_begin && end <= last_end) {
      EXPECT_EQ(nullptr, span);  // nothing new
    } else {
      ASSERT_NE(nullptr, span);
      const bool continuation = begin == last_begin;
      const int n = continuation ? end - last_end : end - std::max(begin - kMargin, 0) + 1;
      ASSERT_NE(nullptr, span->data);
      EXPECT_EQ(120, span->dim);
      EXPECT_EQ(continuation ? n : (5 + 3 * (n - 1)) / 3, span->frames);
      for (int i = 0; i < span->frames * span->dim; ++i) {
        ASSERT_TRUE(std::isfinite(span->data[i]));
      }
      ++spans;
      if (continuation) ++continuations;
    }
    last_begin = begin;
    last_end = end;
    EXPECT_EQ(0, t.impl->FreeFeature(&span));
    // The same detection a second time in the same step: nothing new.
    EXPECT_EQ(0, t.impl->GetFeature(&span));
    EXPECT_EQ(nullptr, span);
    EXPECT_EQ(0, t.impl->FreeFeature(&span));
  }
  EXPECT_EQ(0, t.impl->EndUtterance());
  EXPECT_GE(spans, 1);
  EXPECT_GE(continuations, 1);
  std::printf("feature spans of stage two: %d, %d of them continuations\n", spans, continuations);
}

// Arrays: only the last recognizer takes features; no default lists or model version.
TEST(TwoStageTest, ArrayFormMakesOnlyTheLastRecognizerPassBy) {
  const std::string one_cfg = kTwo + "/lp_kws/kwsr.cfg";
  const std::string one_res = kTwo + "/lp_kws";
  const std::string two_cfg = kTwo + "/kwsr.cfg";
  const char* cfgs[] = {one_cfg.c_str(), two_cfg.c_str()};
  const char* dirs[] = {one_res.c_str(), kTwo.c_str()};
  VksKwsMultiRecognizerImpl2 impl;
  ASSERT_EQ(0, impl.Init(cfgs, dirs, 2));
  ASSERT_EQ(2, impl.NumRecognizers());
  EXPECT_EQ(2, impl.NumRecs());
  EXPECT_FALSE(impl.Recognizer(0)->pass_by());
  EXPECT_TRUE(impl.Recognizer(1)->pass_by());
  EXPECT_STREQ("", impl.GetModelVersion());
  VekSpeech::VksKwsMultiGrammarImpl* from_file = impl.CreateGrammar();
  EXPECT_EQ(208, from_file->Compile(nullptr, true));  // no default lists
  VekSpeech::VksKwsMultiGrammarImpl* main = impl.CreateGrammar();
  const std::string list = ReadFile(kTwo + "/keywords.json");
  ASSERT_EQ(0, main->Compile(list.c_str(), false));
  ASSERT_EQ(0, impl.LoadGrammar(main, "main", nullptr, nullptr));
  const UttRun run = Feed(&impl, Utterance("ab"));
  EXPECT_FALSE(run.hits.empty());
  EXPECT_EQ(0, impl.DestroyGrammar(main));
  EXPECT_EQ(0, impl.DestroyGrammar(from_file));
}

TEST(TwoStageTest, PcmFormatTwoReachesTheFrontEndAsZeroAndIsRefused) {
  TwoStage t(false);
  ASSERT_NE(nullptr, t.impl);
  const std::string pcm = Utterance("ab");
  ConvLogCollector logs;
  EXPECT_EQ(0, t.impl->StartUtterance());
  for (size_t at = 0; at < pcm.size(); at += kBlock) {
    VksAudioSegment seg{const_cast<char*>(pcm.data() + at),
                        static_cast<int32_t>(std::min(kBlock, pcm.size() - at)), 2};
    EXPECT_EQ(0, t.impl->PutSpeech(&seg));
    EXPECT_EQ(0, t.impl->Advance());
  }
  EXPECT_TRUE(logs.Contains("unsupported wav quantization"));
  EXPECT_EQ(0, t.impl->Recognizer(0)->FramesScored());
  EXPECT_EQ(0, t.impl->Stage());
}

TEST(TwoStageTest, StagesThatDoNotFitAreRefused) {
  ConvLogCollector logs;
  for (const char* name : {"two_shift20", "two_d240"}) {
    SCOPED_TRACE(name);
    const std::string dir = kKit + "/rec/" + name;
    VksKwsRecognizer* rec = nullptr;
    EXPECT_EQ(104, VksKwsRecognizer::Create(&rec, (dir + "/kwsr.cfg").c_str(), dir.c_str(), false));
    EXPECT_EQ(nullptr, rec);
  }
  EXPECT_EQ(1, logs.Count("the two stages do not fit: stage one 20 ms, 40 mel bins, dim 120; "
                          "stage two 30 ms, dim 200"));
  EXPECT_EQ(1, logs.Count("the two stages do not fit: stage one 30 ms, 40 mel bins, dim 120; "
                          "stage two 30 ms, dim 240"));
}

}  // namespace
