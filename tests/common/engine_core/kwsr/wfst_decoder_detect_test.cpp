// The WFST decoder's keyword decision over the kit's scripted sequences: which hits are
// reported, with which features, and the dynamic thresholds on a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/wfst_decoder.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"
#include "tests/common/engine_core/kwsr/wfst_decoder_test_util.h"

namespace {

using kwsr_decoder_test::DecodeAll;
using kwsr_decoder_test::KitBuilder;
using kwsr_decoder_test::KitGraph;
using kwsr_decoder_test::KitSequences;
using kwsr_decoder_test::KwsOptions;
using kwsr_decoder_test::ScriptedScorer;
using kwsr_decoder_test::Sequence;
using quor::KwsrDetection;
using quor::WfstDecoder;
using quor::WfstDecoderOptions;
using Detections = std::vector<std::unique_ptr<KwsrDetection>>;

constexpr float kShift = 0.01f;

// The end frame of a hit, and its start frame (start_time carries one frame shift more).
int EndFrame(const KwsrDetection& d) { return static_cast<int>(std::lround(d.end_time / kShift)); }
int StartFrame(const KwsrDetection& d) {
  return static_cast<int>(std::lround(d.start_time / kShift)) - 1;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> frames;
  for (int f = first; f <= last; ++f) frames.push_back(f);
  return frames;
}

// The features the kit's Python computed for a hit of a sequence.
const convjson::Value& PythonFeatures(const std::string& sequence, int start, int end) {
  static const convjson::Value none;
  for (const convjson::Value& f : KitSequences()["features"]) {
    if (f["sequence"].asString() == sequence && f["start"].asInt() == start &&
        f["end"].asInt() == end) {
      return f;
    }
  }
  ADD_FAILURE() << "no Python features of " << sequence;
  return none;
}

void ExpectPythonFeatures(const KwsrDetection& d, const std::string& sequence) {
  const convjson::Value& f = PythonFeatures(sequence, StartFrame(d), EndFrame(d));
  EXPECT_NEAR(d.pam, f["pam"].asDouble(), 1e-4);
  EXPECT_NEAR(d.pam_maxam, f["pam_maxam"].asDouble(), 1e-4);
  EXPECT_NEAR(d.pam_sil, f["pam_sil"].asDouble(), 1e-4);
  EXPECT_NEAR(d.pam_gbg, f["pam_gbg"].asDouble(), 1e-4);
}

const char kMain[] =
    R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-0.5,"threshold2":20}]})";

struct DecisionCase {
  const char* what;
  std::string keywords;
  const char* sequence;
  std::function<void(WfstDecoderOptions*)> options;
  std::vector<int> end_frames;  // of the reported hits, in order
  int start_frame;              // of every reported hit
  std::function<void(const Detections&)> check;
};

class DecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_ = KitBuilder();
    // Per-pdf threshold1 for custom keywords: sil -0.9, a -0.2, b -0.05.
    ASSERT_TRUE(testing_support::WriteFile(dir_.File("pdf_thresholds.txt"),
                                           "1 -0.2\n2\t-0.05\n0 -0.9\n"));
  }
  Detections Run(const DecisionCase& c) {
    graph_ = KitGraph(builder_.get(), c.keywords);
    EXPECT_NE(graph_, nullptr);
    if (graph_ == nullptr) return {};
    WfstDecoderOptions options = KwsOptions();
    if (c.options) c.options(&options);
    decoder_.reset(new WfstDecoder(options, graph_.get(), builder_->GetAcousticModel(), &scorer_));
    return DecodeAll(decoder_.get(), &scorer_, Sequence(c.sequence));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<quor::KwsrGraphBuilder> builder_;
  std::unique_ptr<quor::KwsrGraph> graph_;
  ScriptedScorer scorer_;
  std::unique_ptr<WfstDecoder> decoder_;
};

std::string Keyword(const std::string& fields) {
  return R"({"word_list":[{"name":"A B",)" + fields + "}]}";
}

auto HeadSilence = [](WfstDecoderOptions* o) {
  o->wuw_head_frm_num_do_sil_det = 5;
  o->wuw_head_sil_frm_num = 3;
};
auto TailSilence = [](WfstDecoderOptions* o) {
  o->fast_wuw_tail_frm_num_do_sil_det = 3;
  o->fast_wuw_tail_sil_frm_num = 2;
};

// Sequences (frames from 0): "main" is sil, a x 10, b x 10, sil. The keyword path starts at
// the start-state token of frame 0 (after the silence) and reaches the end node from frame 11
// (the first b) on; every frame of b ends a hit. The trailing silence frame scores b far below
// the best pdf, so that hit fails threshold1.
TEST_F(DecisionTest, ScriptedSequences) {
  const std::string self_define = Keyword(R"("self_define":true,"threshold1":-0.6)");
  const std::string path_file = dir_.File("pdf_thresholds.txt");
  const DecisionCase cases[] = {
      {"main keyword", kMain, "main", nullptr, Range(11, 20), 0,
       [](const Detections& d) {
         const KwsrDetection& first = *d[0];
         ExpectPythonFeatures(first, "main");
         EXPECT_EQ(first.keyword_id, 0);
         EXPECT_EQ(first.keyword, "A B");
         EXPECT_EQ(first.duration_frames, 11);
         EXPECT_FLOAT_EQ(first.spot_time, first.end_time);
         EXPECT_FLOAT_EQ(first.pduration, 0.11f);
         EXPECT_FLOAT_EQ(first.amscore_avg, first.pam);
         EXPECT_NEAR(first.amscore, first.pam * 11, 1e-5);
         EXPECT_TRUE(first.is_main);
         EXPECT_EQ(first.type, "wakeup");
         EXPECT_EQ(first.threshold1, -0.5f);
         EXPECT_EQ(first.threshold2, 20.0f);
         EXPECT_EQ(first.threshold1_transmit, 1.0f);
         EXPECT_EQ(first.threshold2_transmit, 101.0f);
         EXPECT_EQ(first.credibility, 0);
         EXPECT_EQ(first.cc_confidence, 0.0f);
         EXPECT_EQ(first.oneshot_boundary_time, -1.0f);
         EXPECT_TRUE(first.grammar_name.empty());
         for (const auto& hit : d) EXPECT_FALSE(hit->dynamic_lowered);
         // Two sub-segments: the "<SB>" of "A" (frames 0-10), then "A B" (10-11).
         ASSERT_EQ(first.segments.size(), 2u);
         EXPECT_EQ(first.segments[0].name, "<SB>");
         EXPECT_EQ(first.segments[0].frames, 10);
         EXPECT_FLOAT_EQ(first.segments[0].start, 0.0f);
         EXPECT_FLOAT_EQ(first.segments[0].end, 0.1f);
         EXPECT_EQ(first.segments[1].name, "A B");
         EXPECT_EQ(first.segments[1].frames, 1);
         EXPECT_NEAR(first.segments[0].rel_duration, 10.0 / 11, 1e-5);
         EXPECT_EQ(d.back()->segments[1].frames, 10);
       }},
      {"b then a", kMain, "b_then_a", nullptr, {}, 0, nullptr},
      {"a alone", kMain, "a_alone", nullptr, {}, 0, nullptr},
      {"keyword switched off", Keyword(R"("is_main":true,"threshold1":-0.5,"activation":false)"),
       "main", nullptr, {}, 0, nullptr},
      // pam_maxam is exactly 0 on "main": a transmit value of 0 makes every hit suspected.
      {"credibility at the transmit value itself",
       Keyword(R"("threshold1":0.1,"vec_threshold1_transmit":"0","vec_threshold2_transmit":"1")"),
       "main", nullptr, Range(11, 20), 0,
       [](const Detections& d) {
         for (const auto& hit : d) {
           EXPECT_EQ(hit->pam_maxam, 0.0f);
           EXPECT_EQ(hit->credibility, 2);
         }
       }},
      // a scores about 12 below c: pam_maxam stays below -0.5 on every frame of b.
      {"pam_maxam below threshold1", kMain, "a_poor", nullptr, {}, 0, nullptr},
      // a about 3 below c: -0.27 at frame 11, -0.15 at 20; threshold1 -0.2, transmit -0.5.
      {"credibility through the transmit value",
       Keyword(R"("threshold1":-0.2,"vec_threshold1_transmit":"-0.5","vec_threshold2_transmit":"10")"),
       "a_weak", nullptr, Range(11, 20), 0,
       [](const Detections& d) {
         EXPECT_EQ(d.front()->credibility, 2);
         EXPECT_EQ(d.back()->credibility, 0);
         EXPECT_EQ(d.front()->threshold1_transmit, -0.5f);
         EXPECT_EQ(d.front()->threshold2_transmit, 10.0f);
         ExpectPythonFeatures(*d.front(), "a_weak");
         ExpectPythonFeatures(*d.back(), "a_weak");
       }},
      // g x 6 before the keyword: the 5 frames up to its start (frame 5) are not silent.
      {"head silence refused", kMain, "head_noise6", HeadSilence, {}, 0, nullptr},
      {"head silence present", kMain, "head_sil6", HeadSilence, Range(16, 25), 5, nullptr},
      {"no head check before frame h", kMain, "head_noise2", HeadSilence, Range(12, 21), 1,
       nullptr},
      {"no head check by default", kMain, "head_noise6", nullptr, Range(16, 25), 5, nullptr},
      // A non-main hit waits 3 frames for 2 silent ones: only the hits of frames 19 and 20
      // have them, and are reported with their end moved 3 frames on.
      {"tail silence", Keyword(R"("threshold1":-0.5)"), "main_tail", TailSilence, {22, 23}, 0,
       [](const Detections& d) {
         EXPECT_EQ(d[0]->duration_frames, 22);
         EXPECT_FLOAT_EQ(d[0]->spot_time, d[0]->end_time);
         EXPECT_NEAR(d[0]->pduration, 0.22f, 1e-6);
       }},
      {"tail silence: main hits at once", kMain, "main_tail", TailSilence, Range(11, 20), 0,
       nullptr},
      {"tail silence: prefix hits at once", Keyword(R"("threshold1":-0.5,"type":"prefix")"),
       "main_tail", TailSilence, Range(11, 20), 0, nullptr},
      // Sub-segment durations: "A" lasts 0.10 s, "B" (E - 10) x 0.01 s.
      {"sub-segment durations",
       Keyword(R"("threshold1":-0.5,"each_subseg_min_dur":"0.045|0.045","each_subseg_max_dur":"0.2|0.065")"),
       "main", nullptr, {15, 16}, 0, nullptr},
      {"one sub-segment duration for all", Keyword(R"("threshold1":-0.5,"each_subseg_min_dur":"0.045")"),
       "main", nullptr, Range(15, 20), 0, nullptr},
      {"sub-segment duration of the first segment", Keyword(R"("threshold1":-0.5,"each_subseg_min_dur":"0.105|0")"),
       "main", nullptr, {}, 0, nullptr},
      {"path duration", Keyword(R"("threshold1":-0.5,"min_dur":0.135,"max_dur":0.175)"), "main",
       nullptr, Range(14, 17), 0, nullptr},
      // "A B C": three segments, a list of two minimum durations; the last segment has none
      // and passes.
      {"sub-segment list shorter than the segments",
       R"({"word_list":[{"name":"A B C","threshold1":-0.3,"each_subseg_min_dur":"0.05|0.05"}]})",
       "abc", nullptr, Range(21, 30), 0,
       [](const Detections& d) {
         ASSERT_EQ(d[0]->segments.size(), 3u);
         EXPECT_EQ(d[0]->segments[0].name, "<SB>");
         EXPECT_EQ(d[0]->segments[1].name, "<SB>");
         EXPECT_EQ(d[0]->segments[2].name, "A B C");
       }},
      {"sub-segment threshold", Keyword(R"("threshold1":-0.5,"subseg_threshold":-0.2)"), "a_weak",
       nullptr, {}, 0, nullptr},
      {"sub-segment threshold 0 is off", Keyword(R"("threshold1":-0.5,"subseg_threshold":0)"),
       "a_weak", nullptr, Range(11, 20), 0, nullptr},
      {"per-segment thresholds met",
       Keyword(R"("threshold1":-0.5,"each_subseg_threshold":"-0.35|-0.1")"), "a_weak", nullptr,
       Range(11, 20), 0, nullptr},
      {"per-segment thresholds missed",
       Keyword(R"("threshold1":-0.5,"each_subseg_threshold":"-0.25|-0.1")"), "a_weak", nullptr,
       {}, 0, nullptr},
      // Custom keywords without a per-pdf file are judged against -0.5.
      {"self_define without file", self_define, "a_near", nullptr, Range(11, 20), 0,
       [](const Detections& d) { EXPECT_FALSE(d[0]->self_define); }},
      {"self_define without file, poor", self_define, "a_poor", nullptr, {}, 0, nullptr},
      // With the file: the path's average of a -0.2 and b -0.05, about -0.19 at frame 11.
      {"self_define with file", self_define, "main",
       [path_file](WfstDecoderOptions* o) { o->pdf_threshold_file = path_file; }, Range(11, 20),
       0, nullptr},
      {"self_define with file, weak", self_define, "a_weak",
       [path_file](WfstDecoderOptions* o) { o->pdf_threshold_file = path_file; }, {}, 0, nullptr},
      // The per-pdf walk stops at the keyword's start: the silence before it (pdf 0 at -0.9 in
      // the file) does not lower the expectation.
      {"self_define with file, silence before", self_define, "head_sil6_weak",
       [path_file](WfstDecoderOptions* o) { o->pdf_threshold_file = path_file; }, {}, 0, nullptr},
      {"amscore threshold", Keyword(R"("threshold1":-0.5,"amscore_thres":0.1)"), "main", nullptr,
       {}, 0, nullptr},
      {"amscore_avg threshold", Keyword(R"("threshold1":-0.5,"amscore_avg_thres":0.1)"), "main",
       nullptr, {}, 0, nullptr},
      // Speech (g) after the keyword: the hit of frame 21 (accepted with threshold1 -0.9 and
      // a low amscore threshold) is the best path's, whose keyword ended at frame 20.
      {"one-shot boundary", Keyword(R"("is_main":true,"threshold1":-0.9,"amscore_thres":-100)"), "main_then_speech",
       [](WfstDecoderOptions* o) { o->tany_speech_beg_offset = -3; }, Range(11, 21), 0,
       [](const Detections& d) {
         for (size_t i = 0; i + 1 < d.size(); ++i) EXPECT_EQ(d[i]->oneshot_boundary_time, -1.0f);
         EXPECT_FLOAT_EQ(d.back()->oneshot_boundary_time, 0.17f);
       }},
      {"one-shot boundary capped at the current frame", Keyword(R"("is_main":true,"threshold1":-0.9,"amscore_thres":-100)"),
       "main_then_speech", [](WfstDecoderOptions* o) { o->tany_speech_beg_offset = 5; },
       Range(11, 21), 0,
       [](const Detections& d) { EXPECT_FLOAT_EQ(d.back()->oneshot_boundary_time, 0.21f); }},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ConvLogCollector log;
    const Detections detections = Run(c);
    std::vector<int> ends;
    for (const auto& d : detections) ends.push_back(EndFrame(*d));
    EXPECT_EQ(ends, c.end_frames);
    for (const auto& d : detections) EXPECT_EQ(StartFrame(*d), c.start_frame);
    if (c.check && !detections.empty()) c.check(detections);
  }
}

// "A B" said twice without a pause: the second keyword leaves the start state where the first
// one ended (frame 20), for custom keywords judged by the per-pdf file as for the others.
TEST_F(DecisionTest, BackToBackKeywordsStartWhereTheFirstEnded) {
  const std::string path_file = dir_.File("pdf_thresholds.txt");
  for (bool self_define : {false, true}) {
    SCOPED_TRACE(self_define);
    const Detections detections =
        Run({"", Keyword(self_define ? R"("self_define":true,"threshold1":-0.6)"
                                     : R"("threshold1":-0.5)"),
             "main_twice",
             [path_file](WfstDecoderOptions* o) { o->pdf_threshold_file = path_file; }, {}, 0,
             nullptr});
    std::vector<int> ends;
    std::vector<int> starts;
    for (const auto& d : detections) {
      ends.push_back(EndFrame(*d));
      starts.push_back(StartFrame(*d));
    }
    std::vector<int> expected_ends = Range(11, 20);
    for (int f : Range(31, 40)) expected_ends.push_back(f);
    EXPECT_EQ(ends, expected_ends);
    std::vector<int> expected_starts(10, 0);
    expected_starts.resize(20, 20);
    EXPECT_EQ(starts, expected_starts);
    if (detections.size() == 20) {
      EXPECT_EQ(detections[10]->duration_frames, 11);
    }
  }
}

TEST_F(DecisionTest, DiagnosticLines) {
  testing_support::ConvLogCollector log;
  Run({"", R"({"word_list":[{"name":"A B C","threshold1":-0.3,"each_subseg_min_dur":"0.05|0.05"}]})",
       "abc", nullptr, {}, 0, nullptr});
  EXPECT_GE(log.Count("each_subseg_min_dur for kw: A B Cnot properly set!"), 1);
  log.Clear();
  Run({"", Keyword(R"("threshold1":-0.5,"each_subseg_threshold":"-1|-1|-1")"), "main", nullptr, {},
       0, nullptr});
  EXPECT_GE(log.Count("subseg_threshold for kw: A Bnot properly set!"), 1);
  log.Clear();
  Run({"", Keyword(R"("self_define":true,"threshold1":-0.6)"), "a_poor", nullptr, {}, 0, nullptr});
  EXPECT_GE(log.Count("loss the pdfid2thres file, default threshold is -0.5"), 1);
  EXPECT_GE(log.Count("reject by expect threshold1,real am score="), 1);
  EXPECT_EQ(log.Count("accept,real am score="), 0);
}

TEST_F(DecisionTest, TailSilenceDelaysAndFlushReleases) {
  graph_ = KitGraph(builder_.get(), Keyword(R"("threshold1":-0.5)"));
  ASSERT_NE(graph_, nullptr);
  WfstDecoderOptions options = KwsOptions();
  TailSilence(&options);
  decoder_.reset(new WfstDecoder(options, graph_.get(), builder_->GetAcousticModel(), &scorer_));
  scorer_.SetTable(Sequence("main_tail"));
  decoder_->BeginUtterance();
  std::vector<int> reported_at;
  std::vector<KwsrDetection*> detections;
  for (int f = 0; f < 26; ++f) {
    const size_t before = detections.size();
    decoder_->ProcessFrames(1, &detections);
    for (size_t i = before; i < detections.size(); ++i) reported_at.push_back(f);
  }
  EXPECT_EQ(reported_at, (std::vector<int>{22, 23}));
  for (KwsrDetection* d : detections) delete d;
  detections.clear();

  // Flushing hands over the held-back hits unchecked and unextended.
  scorer_.SetTable(Sequence("main"));
  decoder_->BeginUtterance();
  decoder_->ProcessFrames(22, &detections);
  EXPECT_TRUE(detections.empty());
  EXPECT_EQ(decoder_->NumPendingDetections(), 3u);
  decoder_->ProcessDetectionsDcdPath(&detections, true);
  EXPECT_EQ(decoder_->NumPendingDetections(), 0u);
  std::vector<int> ends;
  for (KwsrDetection* d : detections) ends.push_back(EndFrame(*d));
  EXPECT_EQ(ends, (std::vector<int>{19, 20}));
  for (KwsrDetection* d : detections) delete d;
  // Without a tail check a flush has nothing to release; a null list takes nothing.
  decoder_->ProcessDetectionsDcdPath(nullptr, true);
}

// A pronunciation without phones makes a keyword path of no frames: no detection, also for a
// custom keyword whose per-pdf walk spans nothing.
TEST_F(DecisionTest, ZeroFramePathGivesNoDetection) {
  builder_ = KitBuilder("mono1", "Z\n");
  const std::string path_file = dir_.File("pdf_thresholds.txt");
  for (bool self_define : {false, true}) {
    SCOPED_TRACE(self_define);
    testing_support::ConvLogCollector log;
    const Detections detections =
        Run({"", std::string(R"({"word_list":[{"name":"Z","threshold1":-0.5,"self_define":)") +
                     (self_define ? "true" : "false") + "}]}",
             "main",
             [path_file](WfstDecoderOptions* o) {
               o->debug_mode = true;
               o->pdf_threshold_file = path_file;
             },
             {}, 0, nullptr});
    EXPECT_TRUE(detections.empty());
    EXPECT_NE(decoder_->TokenAtState(graph_->KeywordEndNode()), nullptr);
    EXPECT_GE(log.Count(self_define ? "expected threshold over a path of no frames"
                                    : "keyword path of 0 frames ignored"),
              1);
  }
}

TEST_F(DecisionTest, DebugFileRecordsTheDecision) {
  const std::string file = dir_.File("scores.txt");
  Run({"", Keyword(R"("threshold1":-0.5,"max_dur":0.115)"), "main",
       [file](WfstDecoderOptions* o) {
         o->debug_mode = true;
         o->am_score_file = file;
       },
       {}, 0, nullptr});
  decoder_.reset();  // closes the file
  const std::string text = testing_support::ReadFile(file);
  for (const char* line : {"total duration_frame=11\n", "total sum_am=", "total sum_max=",
                           "total sum_sil=", "total sum_gbg=", "total am_maxam=0.000000\n",
                           "total avg_sum_am=", "segstr=<SB> duration_sec=0.100000\n",
                           "segstr=A B relative_duration=", "segstr=A B sil_gbg=",
                           "detect duration too long, rejected\n",
                           "reject by the threshold1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// ---- dynamic thresholds ----

class DynamicThresholdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_ = KitBuilder();
    Make(true);
  }
  void Make(bool enabled) {
    graph_ = KitGraph(
        builder_.get(),
        std::string(R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-0.2,)"
                    R"("threshold1_beam":0.3,"threshold2":20,"threshold2_beam":5,)"
                    R"("min_dur":0.05,"min_dur_beam":0.01,"subseg_threshold":-0.9,)"
                    R"("subseg_threshold_beam":0.05,"enable_dynamic_thresh":)") +
            (enabled ? "true" : "false") + "}]}");
    ASSERT_NE(graph_, nullptr);
    decoder_.reset(new WfstDecoder(KwsOptions(), graph_.get(), builder_->GetAcousticModel(),
                                   &scorer_, [this] { return now_; }));
  }
  Detections Decode(const char* sequence) {
    return DecodeAll(decoder_.get(), &scorer_, Sequence(sequence));
  }
  void Tick() { decoder_->ProcessFrames(0, nullptr); }

  int64_t now_ = 500000;
  std::unique_ptr<quor::KwsrGraphBuilder> builder_;
  std::unique_ptr<quor::KwsrGraph> graph_;
  ScriptedScorer scorer_;
  std::unique_ptr<WfstDecoder> decoder_;
};

// "a_near": a about 5 below c; the best hit reaches about -0.25, above -0.2 - 0.3 but below
// -0.2: a near miss.
TEST_F(DynamicThresholdTest, NearMissLowersThenRecovers) {
  testing_support::ConvLogCollector log;
  ASSERT_TRUE(decoder_->DynamicThresholdEnabled());
  EXPECT_TRUE(Decode("a_near").empty());
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kPreLowThreshold);
  EXPECT_EQ(log.Count("enter kPreLowThreshold,threshold_status_=1, cur_am_max_="), 1);
  now_ += 1000;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kPreLowThreshold);
  now_ += 1;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kLowThreshold);
  EXPECT_EQ(log.Count("TryChangeThreshold:threshold_status_ enter kLowThreshold, "
                      "threshold_status_=2, cur_am_max_="),
            1);
  // The repetition, in a new utterance, is judged against the lowered thresholds.
  const Detections hits = Decode("a_near");
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kLowThreshold);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(EndFrame(*hits.front()), 11);
  for (const auto& d : hits) {
    EXPECT_TRUE(d->dynamic_lowered);
    EXPECT_FLOAT_EQ(d->threshold1, -0.5f);
    EXPECT_FLOAT_EQ(d->threshold2, 15.0f);
  }
  EXPECT_EQ(log.Count("kw.subseg_threshold_beam=0.05,kw.min_dur_beam=0.01"), 1);
  EXPECT_EQ(log.Count("current_threshold1=-0.5, current_threshold2=15, "
                      "current_subseg_threshold=-0.95, current_min_dur=0.04"),
            1);
  // kws_recover_time (6 s) after entering the low state it ends.
  now_ += 6000;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kLowThreshold);
  now_ += 1;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kNormalThreshold);
  EXPECT_EQ(log.Count("TryChangeThreshold:overtime, threshold_status_ enter kNormalThreshold, "
                      "threshold_status_=0"),
            1);
  EXPECT_TRUE(Decode("a_near").empty());
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kPreLowThreshold);
}

TEST_F(DynamicThresholdTest, ClearingRestartsTheLowPeriod) {
  Decode("a_near");
  now_ += 1001;
  Tick();
  ASSERT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kLowThreshold);
  now_ += 3000;
  decoder_->ClearThresholdStatusLow();
  decoder_->BeginUtterance();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kLowThreshold);  // kept
  now_ += 6000;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kLowThreshold);
  now_ += 1;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kNormalThreshold);
}

// Clearing while a near miss waits drops it: the state does not stay at 1 for good.
TEST_F(DynamicThresholdTest, ClearingDropsAPendingNearMiss) {
  Decode("a_near");
  ASSERT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kPreLowThreshold);
  decoder_->ClearThresholdStatusLow();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kNormalThreshold);
  now_ += 5000;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kNormalThreshold);
  Decode("a_near");
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kPreLowThreshold);
}

TEST_F(DynamicThresholdTest, OffLeavesTheStateAlone) {
  Make(false);
  EXPECT_FALSE(decoder_->DynamicThresholdEnabled());
  EXPECT_TRUE(Decode("a_near").empty());
  now_ += 2000;
  Tick();
  EXPECT_EQ(decoder_->GetThresholdStatus(), WfstDecoder::kNormalThreshold);
  for (const auto& d : Decode("main")) EXPECT_FALSE(d->dynamic_lowered);
}

TEST(WfstDecoderClockTest, DefaultClockIsSteady) {
  const int64_t a = WfstDecoder::SteadyClockMs();
  const int64_t b = WfstDecoder::SteadyClockMs();
  EXPECT_GE(b, a);
}

}  // namespace
