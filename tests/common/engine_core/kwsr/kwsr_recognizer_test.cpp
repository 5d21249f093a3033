/*
 * Drives the keyword recognizer through its public calls with input whose results can be worked
 * out by hand, and checks return codes, log text, detections and copied feature frames. The usual
 * path is Init, CompileGrammar and LoadGrammar, then BeginUtterance, repeated PushAudio and
 * ProcessAudio, and EndUtterance. Reported detections are read after each ProcessAudio and again
 * after EndUtterance, because hits can appear at either point. LoadMain, RunUtterance and
 * ExpectMainHits wrap that path for the one-hot sequences, while the ring and tone tests push
 * numbered frames or PCM. Each test builds its own recognizers, so only constants are shared.
 */
#include "common/engine_core/kwsr/kwsr_recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"
#include "common/engine_core/fe/frontend_pipeline.h"
#include "common/engine_core/kwsr/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/ctc_win_decoder.h"
#include "common/engine_core/kwsr/wfst_decoder.h"
#include "support/runtime_log_capture.h"
#include "support/temp_dir.h"

namespace {

using quor::KwsrDetection;
using quor::KwsrGraph;
using quor::KwsrRecognizer;

// The build has to define this macro as a string. The two paths below are built from it during
// static initialization, so they must stay after it in this order.
const std::string kFixtures = RECOGNIZER_FIXTURE_DIR;
const std::string kRes = kFixtures + "/res";
const std::string kPacks = kFixtures + "/packs";

// pdfs of the one-state model: pdf = phone - 1.
enum Pdf { kSil = 0, kA = 1, kB = 2, kC = 3, kG = 4 };
// One value per Pdf entry, and also the number of floats in a frame, so it is the stride for
// indexing pushed and copied buffers.
constexpr int kDim = 5;
// The pass-by front end's frame shift.
constexpr float kShift = 0.03f;

// One-hot frames: runs of (pdf, count).
std::vector<float> OneHot(const std::vector<std::pair<int, int>>& runs) {
  // Frames lie back to back with kDim floats each. For {{kSil, 1}, {kA, 10}} the result has 55
  // floats: index 0 is 1 for the silence frame, and index 6 (frame 1, 5 + 1) is 1 for the first
  // frame of a.
  std::vector<float> out;
  for (const auto& run : runs) {
    for (int i = 0; i < run.second; ++i) {
      for (int p = 0; p < kDim; ++p) out.push_back(p == run.first ? 1.0f : 0.0f);
    }
  }
  return out;
}

// sil, a x 10, b x 10, sil: "A B" starts with the first frame of a (frame 1) and every frame
// of b (11 .. 20) ends a hit; the last silence frame fails threshold1.
const std::vector<std::pair<int, int>> kMainRuns = {{kSil, 1}, {kA, 10}, {kB, 10}, {kSil, 1}};
// Same frames and lengths as kMainRuns with the two phones swapped, so a hit on it would mean that
// order is ignored.
const std::vector<std::pair<int, int>> kBThenA = {{kSil, 1}, {kB, 10}, {kA, 10}, {kSil, 1}};

// Holds plain copies of the detection fields, so hits gathered in one step can be compared after
// later calls on the recognizer.
struct Hit {
  std::string keyword;
  std::string grammar;
  float start;
  float end;
  int credibility;
  float cc_confidence;
  bool is_main;
};

std::vector<Hit> Take(const KwsrRecognizer& rec) {
  std::vector<Hit> out;
  for (const KwsrDetection* d : rec.ReportedDetections()) {
    out.push_back({d->keyword, d->grammar_name, d->start_time, d->end_time, d->credibility,
                   d->cc_confidence, d->is_main});
  }
  return out;
}

// One utterance of one-hot frames pushed `chunk` frames at a time (format 9999), every step's
// reported detections gathered.
std::vector<Hit> RunUtterance(KwsrRecognizer& rec, const std::vector<float>& frames, int chunk,
                              int* end_result = nullptr) {
  std::vector<Hit> hits;
  EXPECT_EQ(rec.BeginUtterance(), 0);
  // Counted in floats, while PushAudio takes bytes. With chunk 8 the step is 40, so the 110 floats
  // of the main sequence go in as 40, 40 and 30; the min below cuts the last piece.
  const size_t step = static_cast<size_t>(chunk) * kDim;
  for (size_t i = 0; i < frames.size(); i += step) {
    const size_t n = std::min(step, frames.size() - i);
    EXPECT_EQ(rec.PushAudio(frames.data() + i, n * sizeof(float), quor::QUOR_FE_FEATURE), 0);
    EXPECT_EQ(rec.ProcessAudio(), 0);
    // Gathering after every step relies on ReportedDetections listing just the newest step's hits.
    // If it kept older ones, they would be appended twice and the count of ten in ExpectMainHits
    // would fail.
    for (const Hit& h : Take(rec)) hits.push_back(h);
  }
  // The code is handed to the caller instead of being checked here, because callers expect -1 when
  // no loaded grammar is active.
  const int r = rec.EndUtterance();
  if (end_result != nullptr) *end_result = r;
  // Frames that do not fill a batch are scored in EndUtterance. With a batch of 8, the last 6 of
  // the 22 main frames are left for it, and b lasts until frame 20, so leaving out this read would
  // lose hits.
  for (const Hit& h : Take(rec)) hits.push_back(h);
  return hits;
}

// A refused word list comes back as null, so callers check the result before they dereference it.
std::unique_ptr<KwsrGraph> Compile(KwsrRecognizer& rec, const std::string& json) {
  std::istringstream is(json);
  return rec.CompileGrammar(is);
}

const char kMainKeyword[] =
    R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-0.5,"threshold2":20}]})";

// A recognizer from an option file of the fixture directory, with the main keyword loaded
// under "main".
struct Loaded {
  std::unique_ptr<KwsrRecognizer> rec;
  // Kept next to the recognizer because LoadGrammar is given only the raw pointer, and because
  // some tests load the same graph again after unloading it.
  std::unique_ptr<KwsrGraph> graph;
};

Loaded LoadMain(const std::string& cfg, const std::string& json = kMainKeyword) {
  Loaded l;
  l.rec.reset(new KwsrRecognizer(true));
  // EXPECT is used since the ASSERT macros work only in functions returning void. A failure here
  // is recorded and the function carries on to the next step.
  EXPECT_EQ(l.rec->Init(kRes + "/" + cfg, kRes, false), 0) << cfg;
  l.graph = Compile(*l.rec, json);
  EXPECT_NE(l.graph, nullptr);
  EXPECT_EQ(l.rec->LoadGrammar(l.graph.get(), "main", nullptr, nullptr), 0);
  return l;
}

// The hand-derived hits of the main sequence: start frame 1, end frames 11 .. 20, 30 ms each.
void ExpectMainHits(const std::vector<Hit>& hits, float offset = 0.0f,
                    const char* grammar = "main") {
  // ASSERT returns from this helper only, so the calling test goes on. It also keeps the loop
  // below from judging a list of the wrong length.
  ASSERT_EQ(hits.size(), 10u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].keyword, "A B");
    EXPECT_TRUE(hits[i].is_main);
    EXPECT_EQ(hits[i].grammar, grammar);
    EXPECT_EQ(hits[i].credibility, 0);
    EXPECT_NEAR(hits[i].start, kShift, 1e-6f);
    // Hit 0 ends at 11 x 0.03 = 0.33 s and hit 9 at 20 x 0.03 = 0.60 s, plus the keyword's
    // end-time offset. The tolerance is far below one frame shift, so an end that is one frame off
    // fails.
    EXPECT_NEAR(hits[i].end, static_cast<float>(11 + i) * kShift + offset, 1e-5f) << i;
  }
}

// ---- Init -------------------------------------------------------------------------------------

TEST(KwsrRecognizerInitTest, DirectoryFormTable) {
  // Each row gives the option file, the constructor flag and the exact code Init must return. The
  // codes differ by cause, so a change that merges two failures into one code is noticed here.
  const struct Case {
    const char* cfg;
    bool pass_by;
    int code;
  } cases[] = {
      {"passby.cfg", true, 0},
      {"passby_16bit.cfg", true, 0},
      {"passby_cc.cfg", true, 0},
      {"no_tree.cfg", true, 21},
      {"no_net.cfg", true, 14},
      {"no_feature_dim.cfg", true, 14},
      {"bad_splice.cfg", true, 14},
      {"bad_line.cfg", true, 8},
      {"zero_batch.cfg", true, 8},
      {"bad_cc_list.cfg", true, 8},
      {"passby_no_cc_model.cfg", true, 8},
      {"ctc_long_window.cfg", true, 8},
      {"ctc_zero_beam.cfg", true, 8},
      {"passby_ctc_win_prob.cfg", true, 0},
      // A missing option file leaves every option at its default: no model named.
      {"does_not_exist.cfg", true, 14},
  };
  for (const Case& c : cases) {
    // A fresh recognizer per row keeps what a failed Init may have set from reaching the next
    // case.
    KwsrRecognizer rec(c.pass_by);
    EXPECT_EQ(rec.Init(kRes + "/" + c.cfg, kRes, false), c.code) << c.cfg;
  }
}

TEST(KwsrRecognizerInitTest, PackFormTable) {
  // The failing packs all give 8, even no_tree.pack, while the directory form answers no_tree.cfg
  // with 21. Callers cannot tell causes apart by code with this form.
  const struct Case {
    const char* pack;
    int code;
  } cases[] = {
      {"good.pack", 0},
      {"cc.pack", 0},
      {"no_cfg.pack", 8},
      {"no_lexicon.pack", 8},
      {"no_tree.pack", 8},
      {"not_there.pack", 8},
  };
  for (const Case& c : cases) {
    KwsrRecognizer rec(true);
    EXPECT_EQ(rec.Init(kPacks + "/" + c.pack, false), c.code) << c.pack;
  }
  // The first stage reads "lp_kws/kwsr.cfg", which these packs do not hold.
  KwsrRecognizer first(true);
  EXPECT_EQ(first.Init(kPacks + "/good.pack", true), 8);
}

TEST(KwsrRecognizerInitTest, NoConfigInPackIsLogged) {
  // The capture has to exist before Init runs, as the message is written during that call.
  testing_support::RuntimeLogCapture log;
  KwsrRecognizer rec(true);
  EXPECT_EQ(rec.Init(kPacks + "/no_cfg.pack", false), 8);
  EXPECT_TRUE(log.Contains("get config stream from pack file failed"));
}

TEST(KwsrRecognizerInitTest, LoaderErrorsAreCaughtAndLogged) {
  {
    // The inner block ends this capture and recognizer before the pack case begins, so the second
    // check for "Caught: " rests on a capture of its own.
    testing_support::RuntimeLogCapture log;
    KwsrRecognizer rec(true);
    EXPECT_EQ(rec.Init(kRes + "/broken_net.cfg", kRes, false), 8);
    EXPECT_TRUE(log.Contains("Caught: "));
    EXPECT_TRUE(log.Contains("load kws nn model form " + kRes + "/broken failed and throw exception"));
  }
  testing_support::RuntimeLogCapture log;
  KwsrRecognizer rec(true);
  EXPECT_EQ(rec.Init(kPacks + "/broken_net.pack", false), 8);
  EXPECT_TRUE(log.Contains("Caught: "));
  EXPECT_TRUE(log.Contains("load kws packed model form " + kPacks + "/broken_net.pack"));
}

TEST(KwsrRecognizerInitTest, PackAndDirectoryDecodeAlike) {
  KwsrRecognizer dir(true), pack(true);
  ASSERT_EQ(dir.Init(kRes + "/passby.cfg", kRes, false), 0);
  ASSERT_EQ(pack.Init(kPacks + "/good.pack", false), 0);
  EXPECT_EQ(pack.pack_path(), kPacks + "/good.pack");
  EXPECT_TRUE(dir.pack_path().empty());
  // Both forms keep the phone set.
  ASSERT_NE(dir.phone_set(), nullptr);
  ASSERT_NE(pack.phone_set(), nullptr);
  EXPECT_EQ(pack.phone_set()->symbols(), dir.phone_set()->symbols());
  EXPECT_EQ(pack.FeatureDim(), kDim);
  auto g1 = Compile(dir, kMainKeyword);
  auto g2 = Compile(pack, kMainKeyword);
  ASSERT_NE(g1, nullptr);
  ASSERT_NE(g2, nullptr);
  ASSERT_EQ(dir.LoadGrammar(g1.get(), "main", nullptr, nullptr), 0);
  ASSERT_EQ(pack.LoadGrammar(g2.get(), "main", nullptr, nullptr), 0);
  // Both recognizers get the same frames in one push and must give the same ten hits, which shows
  // that the two ways of loading lead to equal decoding and not just to equal return codes.
  const std::vector<float> frames = OneHot(kMainRuns);
  ExpectMainHits(RunUtterance(dir, frames, 22));
  ExpectMainHits(RunUtterance(pack, frames, 22));
}

TEST(KwsrRecognizerInitTest, AnAcousticModelWithPdfsTheNetDoesNotScoreGetsNoDecoder) {
  KwsrRecognizer rec(true);
  // Init and CompileGrammar both accept this model. The mismatch surfaces only when LoadGrammar is
  // called, so its return code must be checked even after a successful Init.
  ASSERT_EQ(rec.Init(kRes + "/passby_wide_tree.cfg", kRes, false), 0);
  auto graph = Compile(rec, kMainKeyword);
  ASSERT_NE(graph, nullptr);
  EXPECT_NE(rec.LoadGrammar(graph.get(), "main", nullptr, nullptr), 0);
}

TEST(KwsrRecognizerInitTest, CompileGrammarRefusesBadListsWithNull) {
  KwsrRecognizer rec(true);
  ASSERT_EQ(rec.Init(kRes + "/passby.cfg", kRes, false), 0);
  // Broken JSON and valid JSON of the wrong shape end the same way: a null graph, with no
  // exception reaching the caller.
  EXPECT_EQ(Compile(rec, "not json"), nullptr);
  EXPECT_EQ(Compile(rec, R"({"word_list": 3})"), nullptr);
  // Before Init there is no builder.
  KwsrRecognizer bare(true);
  EXPECT_EQ(Compile(bare, kMainKeyword), nullptr);
}

// ---- decoding ---------------------------------------------------------------------------------

TEST(KwsrRecognizerDecodeTest, OneHotFeaturesThroughIdentityNet) {
  Loaded l = LoadMain("passby.cfg");
  const std::vector<float> frames = OneHot(kMainRuns);
  // The sizes cover pushes smaller than the batch of 8, equal to it, and the whole utterance at
  // once. Hits must not depend on how the frames are cut up, and reusing one recognizer also shows
  // that nothing carries over between utterances.
  for (int chunk : {1, 3, 8, 22}) {
    SCOPED_TRACE(chunk);
    ExpectMainHits(RunUtterance(*l.rec, frames, chunk));
  }
  // Three ways to miss the keyword: its phones in the wrong order, a without b, and a long run of
  // an unrelated phone.
  EXPECT_TRUE(RunUtterance(*l.rec, OneHot(kBThenA), 4).empty());
  EXPECT_TRUE(RunUtterance(*l.rec, OneHot({{kSil, 1}, {kA, 10}, {kSil, 1}}), 4).empty());
  EXPECT_TRUE(RunUtterance(*l.rec, OneHot({{kG, 30}}), 4).empty());
}

TEST(KwsrRecognizerDecodeTest, SixteenBitNetGivesTheSameHits) {
  Loaded l = LoadMain("passby_16bit.cfg");
  ExpectMainHits(RunUtterance(*l.rec, OneHot(kMainRuns), 5));
  EXPECT_TRUE(RunUtterance(*l.rec, OneHot(kBThenA), 5).empty());
}

TEST(KwsrRecognizerDecodeTest, NonMainKeyword) {
  // The list leaves out is_main, so this pins down that a keyword is not a main one unless it says
  // so.
  Loaded l = LoadMain("passby.cfg", R"({"word_list":[{"name":"A B","threshold1":-0.5}]})");
  const std::vector<Hit> hits = RunUtterance(*l.rec, OneHot(kMainRuns), 22);
  ASSERT_FALSE(hits.empty());
  EXPECT_FALSE(hits[0].is_main);
}

TEST(KwsrRecognizerDecodeTest, FewerFramesThanABatchWaitForEndUtterance) {
  Loaded l = LoadMain("passby.cfg");
  ASSERT_EQ(l.rec->BeginUtterance(), 0);
  // One frame short of a batch. Nothing is scored yet, and CurFrame, the index of the last scored
  // frame, is -1.
  const std::vector<float> frames = OneHot({{kSil, 7}});
  // Guards the numbers below, which hold only for a batch of 8.
  ASSERT_EQ(l.rec->options().input_batch_size, 8);
  l.rec->PushAudio(frames.data(), frames.size() * sizeof(float), quor::QUOR_FE_FEATURE);
  EXPECT_EQ(l.rec->ProcessAudio(), 0);
  EXPECT_EQ(l.rec->FramesScored(), 0);
  EXPECT_EQ(l.rec->CurFrame(), -1);
  const std::vector<float> one = OneHot({{kSil, 1}});
  l.rec->PushAudio(one.data(), one.size() * sizeof(float), quor::QUOR_FE_FEATURE);
  EXPECT_EQ(l.rec->ProcessAudio(), 0);
  EXPECT_EQ(l.rec->FramesScored(), 8);
  // Seven more frames after the first full batch stay queued, so the count remains 8. EndUtterance
  // then scores them without waiting for an eighth, giving 15 frames with 14 as the last index.
  l.rec->PushAudio(frames.data(), frames.size() * sizeof(float), quor::QUOR_FE_FEATURE);
  EXPECT_EQ(l.rec->ProcessAudio(), 0);
  EXPECT_EQ(l.rec->FramesScored(), 8);
  EXPECT_EQ(l.rec->EndUtterance(), 0);
  EXPECT_EQ(l.rec->FramesScored(), 15);
  EXPECT_EQ(l.rec->CurFrame(), 14);
}

// All frames wait for EndUtterance; the hits found there are judged once: reported once, the
// end-time offset added once.
TEST(KwsrRecognizerDecodeTest, HitsAcceptedAtEndUtteranceAreReportedOnce) {
  // This configuration has a batch of 64, more than the 22 frames pushed, so ProcessAudio scores
  // nothing and all work falls to EndUtterance.
  Loaded l = LoadMain("passby_big_batch.cfg",
                      R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-0.5,)"
                      R"("threshold2":20,"endtime_offset":0.25}]})");
  int end_result = -2;
  const std::vector<float> frames = OneHot(kMainRuns);
  ASSERT_EQ(l.rec->BeginUtterance(), 0);
  l.rec->PushAudio(frames.data(), frames.size() * sizeof(float), quor::QUOR_FE_FEATURE);
  EXPECT_EQ(l.rec->ProcessAudio(), 0);
  EXPECT_EQ(l.rec->FramesScored(), 0);
  EXPECT_TRUE(l.rec->ReportedDetections().empty());
  end_result = l.rec->EndUtterance();
  EXPECT_EQ(end_result, 0);
  // The first end becomes 0.33 + 0.25 = 0.58 s. Adding the offset a second time would give 0.83 s,
  // which is what the repeated check after EndDetections would catch.
  ExpectMainHits(Take(*l.rec), 0.25f);
  // A second pass over the same detections changes nothing.
  EXPECT_EQ(l.rec->EndDetections(), 0);
  ExpectMainHits(Take(*l.rec), 0.25f);
}

TEST(KwsrRecognizerDecodeTest, RtfAndTotalTimeReachTheEngineLog) {
  testing_support::RuntimeLogCapture log;
  {
    // The capture lives outside this block and the recognizer inside it, so anything logged while
    // the recognizer is destroyed is captured too.
    Loaded l = LoadMain("passby.cfg");
    RunUtterance(*l.rec, OneHot(kMainRuns), 22);
    EXPECT_TRUE(log.Contains("RTF: "));
    EXPECT_NEAR(l.rec->TotalUtteranceTimeMs(), 22 * 30.0, 1e-9);
  }
  // 22 frames of 30 ms are 660 ms, written in seconds. The check stands after the block, when the
  // recognizer is already gone.
  EXPECT_TRUE(log.Contains("TOT_UTT_TIME = 0.66"));
}

// ---- grammars ---------------------------------------------------------------------------------

TEST(KwsrRecognizerGrammarTest, LoadUnloadAndActivationSwitchDetection) {
  Loaded l = LoadMain("passby.cfg");
  KwsrRecognizer& rec = *l.rec;
  const std::vector<float> frames = OneHot(kMainRuns);
  ExpectMainHits(RunUtterance(rec, frames, 8));

  // Switching the set off leaves BeginUtterance, PushAudio and ProcessAudio returning 0, as
  // RunUtterance expects. Only EndUtterance tells the caller, with -1, that nothing was decoding.
  EXPECT_EQ(rec.SetDecoderActivation("main", false), 0);
  int end_result = 0;
  EXPECT_TRUE(RunUtterance(rec, frames, 8, &end_result).empty());
  EXPECT_EQ(end_result, -1);
  // A name that was never loaded is accepted with 0 and creates no set, as the count of 1 below
  // confirms. The return code therefore does not reveal a misspelt name.
  EXPECT_EQ(rec.SetDecoderActivation("other", true), 0);
  EXPECT_EQ(rec.SetDecoderActivation("main", true), 0);
  ExpectMainHits(RunUtterance(rec, frames, 8));

  testing_support::RuntimeLogCapture log;
  EXPECT_EQ(rec.UnLoadGrammar("main"), 0);
  // Unloading empties the set but keeps its place, so set indices stay stable and a later load
  // under the same name can fill it again.
  EXPECT_EQ(rec.NumDecoderSets(), 1u);
  EXPECT_TRUE(RunUtterance(rec, frames, 8, &end_result).empty());
  EXPECT_EQ(end_result, -1);
  EXPECT_TRUE(log.Contains("kws: dcd_cnt not match decoder set: 1 vs 1"));
  EXPECT_EQ(rec.UnLoadGrammar("not loaded"), 0);

  // Reloading under the same name reuses the set.
  EXPECT_EQ(rec.LoadGrammar(l.graph.get(), "main", nullptr, nullptr), 0);
  EXPECT_EQ(rec.NumDecoderSets(), 1u);
  ExpectMainHits(RunUtterance(rec, frames, 8));

  // A second grammar under another name: both report; unloading all silences both.
  auto second = Compile(rec, R"({"word_list":[{"name":"A B","threshold1":-0.5}]})");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(rec.LoadGrammar(second.get(), "second", nullptr, nullptr), 0);
  EXPECT_EQ(rec.NumDecoderSets(), 2u);
  std::vector<Hit> both = RunUtterance(rec, frames, 22);
  // Each grammar reports its own ten hits on the same frames; neither hides the other's.
  EXPECT_EQ(both.size(), 20u);
  int second_hits = 0;
  for (const Hit& h : both) second_hits += h.grammar == "second";
  EXPECT_EQ(second_hits, 10);
  // A null name unloads every grammar, yet the sets themselves remain, which is why the count is
  // still 2 further down.
  EXPECT_EQ(rec.UnLoadGrammar(nullptr), 0);
  EXPECT_TRUE(RunUtterance(rec, frames, 8, &end_result).empty());
  EXPECT_EQ(end_result, -1);

  // A null graph changes nothing; a null name makes a set named "null".
  EXPECT_EQ(rec.LoadGrammar(nullptr, "main", nullptr, nullptr), 0);
  EXPECT_EQ(rec.NumDecoderSets(), 2u);
  EXPECT_EQ(rec.LoadGrammar(l.graph.get(), nullptr, nullptr, nullptr), 0);
  // The sets keep the order in which their names were first loaded: "main" is 0, "second" is 1 and
  // the new one is 2. Ten hits in the run below, not twenty, show that loading a null graph did
  // not bring "main" back.
  ASSERT_EQ(rec.NumDecoderSets(), 3u);
  EXPECT_EQ(rec.DecoderSet(2)->name(), "null");
  const std::vector<Hit> hits = RunUtterance(rec, frames, 22);
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits[0].grammar, "null");
}

TEST(KwsrRecognizerGrammarTest, WithoutDecoderSetsBeginUtteranceFails) {
  KwsrRecognizer rec(true);
  ASSERT_EQ(rec.Init(kRes + "/passby.cfg", kRes, false), 0);
  // Differs from a grammar that was unloaded: there the empty set still exists and BeginUtterance
  // returns 0, while here no set was ever made and the utterance cannot start.
  EXPECT_EQ(rec.BeginUtterance(), -1);
  EXPECT_EQ(rec.EndUtterance(), -1);
}

TEST(KwsrRecognizerGrammarTest, OwnConfigurationPerNameKeepsTheFirst) {
  KwsrRecognizer rec(true);
  ASSERT_EQ(rec.Init(kRes + "/passby.cfg", kRes, false), 0);
  auto g = Compile(rec, kMainKeyword);
  ASSERT_NE(g, nullptr);
  const std::string first = kRes + "/passby_big_batch.cfg";
  const std::string second = kRes + "/passby_16bit.cfg";
  ASSERT_EQ(rec.LoadGrammar(g.get(), "own", first.c_str(), kRes.c_str()), 0);
  ASSERT_EQ(rec.NumDecoderSets(), 1u);
  EXPECT_EQ(rec.DecoderSet(0)->options().config_path, first);
  EXPECT_EQ(rec.DecoderSet(0)->options().resource_dir, kRes);
  // The recognizer's own passby.cfg has a batch of 8, so 64 proves that the set took its options
  // from the file given to LoadGrammar.
  EXPECT_EQ(rec.DecoderSet(0)->options().input_batch_size, 64);
  // The second load succeeds with 0 although its configuration is ignored. Only the options of the
  // existing set show which file is in force.
  ASSERT_EQ(rec.LoadGrammar(g.get(), "own", second.c_str(), kRes.c_str()), 0);
  ASSERT_EQ(rec.NumDecoderSets(), 1u);
  EXPECT_EQ(rec.DecoderSet(0)->options().config_path, first);
  // An unreadable configuration is refused.
  const std::string bad = kRes + "/bad_line.cfg";
  // The refusal happens before a set is added, so the failed name leaves no empty entry behind.
  EXPECT_EQ(rec.LoadGrammar(g.get(), "bad", bad.c_str(), kRes.c_str()), 8);
  EXPECT_EQ(rec.NumDecoderSets(), 1u);
  ExpectMainHits(RunUtterance(rec, OneHot(kMainRuns), 22), 0.0f, "own");
}

TEST(KwsrRecognizerGrammarTest, DecoderTypeSelectsTheDecoder) {
  enum Kind { kWfst, kCtcWin, kCtcPre };
  const struct Case {
    const char* cfg;
    int code;
    Kind kind;
  } cases[] = {
      {"passby_ctc_win.cfg", 0, kCtcWin},
      {"passby_ctc_window.cfg", 0, kCtcWin},
      // ctc_win_decoder=true with decoder_type wfst: the flag wins.
      {"passby_ctc_flag.cfg", 0, kCtcWin},
      {"passby_ctc_prefix.cfg", 0, kCtcPre},
      {"passby_other_type.cfg", 0, kWfst},
      {"passby.cfg", 0, kWfst},
  };
  // The decoder is identified by its dynamic type, not by the option text, because the two can
  // disagree: the flag overrides the wfst type, and the type text in passby_other_type.cfg ends up
  // with the WFST decoder.
  for (const Case& c : cases) {
    testing_support::RuntimeLogCapture log;
    KwsrRecognizer rec(true);
    ASSERT_EQ(rec.Init(kRes + "/" + c.cfg, kRes, false), 0) << c.cfg;
    auto g = Compile(rec, kMainKeyword);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(rec.LoadGrammar(g.get(), "main", nullptr, nullptr), c.code) << c.cfg;
    ASSERT_EQ(rec.NumDecoderSets(), 1u);
    const quor::Decoder* d = rec.DecoderSet(0)->decoder();
    ASSERT_NE(d, nullptr) << c.cfg;
    // All three casts are compared in each row, so exactly the expected one must succeed and the
    // other two must give null.
    EXPECT_EQ(dynamic_cast<const quor::CtcWinDecoder*>(d) != nullptr, c.kind == kCtcWin) << c.cfg;
    EXPECT_EQ(dynamic_cast<const quor::CtcPrefixDecoder*>(d) != nullptr, c.kind == kCtcPre) << c.cfg;
    EXPECT_EQ(dynamic_cast<const quor::WfstDecoder*>(d) != nullptr, c.kind == kWfst) << c.cfg;
    if (c.kind == kCtcWin) {
      EXPECT_TRUE(log.Contains("kws: initialize ctc win decoder [done]")) << c.cfg;
    }
    if (c.kind == kCtcPre) {
      EXPECT_TRUE(log.Contains("kws: initialize ctc prefix decoder [done]")) << c.cfg;
    }
    EXPECT_FLOAT_EQ(d->GetFrameShiftSec(), kShift) << c.cfg;
  }
}

// ---- default thresholds ------------------------------------------------------------------------

TEST(KwsrRecognizerThresholdTest, TextGrammarsTakeTheBaseAverages) {
  KwsrRecognizer rec(true);
  ASSERT_EQ(rec.Init(kRes + "/passby.cfg", kRes, false), 0);
  // The averages expected below come from the first two entries: (-0.2 - 0.4) / 2 = -0.3 and (30 +
  // 50) / 2 = 40. The third entry is stored in the base but left out of the averages; with it they
  // would be about -0.17 and 60.
  auto base = Compile(rec, R"({"word_list":[{"name":"A B","threshold1":-0.2,"threshold2":30},)"
                           R"({"name":"B C","threshold1":-0.4,"threshold2":50},)"
                           R"({"name":"A","threshold1":0.1,"threshold2":100}]})");
  ASSERT_NE(base, nullptr);
  // Without a base nothing is filled in.
  auto early = Compile(rec, R"({"word_list":[{"name":"B"}]})");
  ASSERT_NE(early, nullptr);
  // An omitted threshold1 reads as 0, and without a base it stays 0 instead of getting some
  // made-up default.
  rec.ApplyDefaultThresholds(early.get(), rec.options());
  EXPECT_EQ(early->Keywords()[0].threshold1, 0.0f);

  EXPECT_TRUE(rec.KeepThresholdBase(*base));
  auto other = Compile(rec, R"({"word_list":[{"name":"A B","threshold1":-0.9}]})");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(rec.KeepThresholdBase(*other));  // the first base stays
  ASSERT_EQ(rec.ThresholdBase().size(), 3u);
  // The kept base is a copy: changing the base graph later changes nothing.
  base->MutableKeywords()[0].threshold1 = -0.8f;

  auto text = Compile(rec, R"({"word_list":[{"name":"B"},{"name":"A","threshold1":-0.7}]})");
  ASSERT_NE(text, nullptr);
  rec.ApplyDefaultThresholds(text.get(), rec.options());
  // Also proves that the base was copied: had it followed the change to -0.8 in the original
  // graph, the average would be (-0.8 - 0.4) / 2 = -0.6.
  EXPECT_NEAR(text->Keywords()[0].threshold1, -0.3f, 1e-6f);
  EXPECT_NEAR(text->Keywords()[0].threshold2, 40.0f, 1e-4f);
  // A threshold given in the list is left alone; only keywords without one are filled in.
  EXPECT_FLOAT_EQ(text->Keywords()[1].threshold1, -0.7f);

  // Offsets are added to the averages.
  quor::KwsrRecognizerOptions shifted = rec.options();
  // The options are passed as an argument, so this altered copy affects one call and leaves the
  // recognizer's own options as they were. The result is -0.3 + 0.1 = -0.2.
  shifted.wfst_opts.def_wuw_thresh1_by_avg_ofs = 0.1f;
  auto text2 = Compile(rec, R"({"word_list":[{"name":"B"}]})");
  rec.ApplyDefaultThresholds(text2.get(), shifted);
  EXPECT_NEAR(text2->Keywords()[0].threshold1, -0.2f, 1e-6f);

  // A configured default threshold1 wins over the averages.
  quor::KwsrRecognizerOptions fixed = rec.options();
  // The base is still kept at this point, so -0.45 and 35 in place of -0.3 and 40 show that the
  // configured values take priority and are not mixed with the averages.
  fixed.default_wuw_threshold1 = -0.45f;
  fixed.default_wuw_threshold2 = 35.0f;
  auto text3 = Compile(rec, R"({"word_list":[{"name":"B"}]})");
  rec.ApplyDefaultThresholds(text3.get(), fixed);
  EXPECT_FLOAT_EQ(text3->Keywords()[0].threshold1, -0.45f);
  EXPECT_FLOAT_EQ(text3->Keywords()[0].threshold2, 35.0f);
}

// ---- confidence -------------------------------------------------------------------------------

std::string CcKeyword(const char* cc_name, const char* extra = "") {
  // The extra text is pasted straight after the cc_name value, so it must begin with a comma and
  // hold complete JSON members, such as ,"self_define":true.
  return std::string(R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-0.5,)") +
         R"("threshold2":50,"high_threshold":60,"vec_threshold1_transmit":"-0.5",)" +
         R"("vec_threshold2_transmit":"40","endtime_offset":0.5,"cc_name":")" + cc_name + "\"" +
         extra + "}]}";
}

TEST(KwsrRecognizerConfidenceTest, ClassifierTable) {
  // The expected values follow from the thresholds in CcKeyword. 100 lies above high_threshold 60
  // and gives credibility 0; 55 lies between threshold2 50 and 60 and gives 1; 45 is under 50 but
  // over the transmit value 40 and gives 2; 35 is under both and nothing is reported.
  const struct Case {
    const char* cc_name;
    const char* extra;
    size_t hits;
    int credibility;
    float confidence;
    float offset;
  } cases[] = {
      {"b55", "", 10, 1, 55.0f, 0.5f},
      {"b45", "", 10, 2, 45.0f, 0.5f},
      {"b35", "", 0, 0, 0.0f, 0.0f},
      // No model of that name: 100.
      {"nothing", "", 10, 0, 100.0f, 0.5f},
      // A self-defined keyword is reported without a classifier and without the offset.
      {"b35", R"(,"self_define":true)", 10, 0, 0.0f, 0.0f},
  };
  // "pack" is a marker for this loop and not a file name. It selects the pack form of Init, so
  // every row runs against classifiers loaded in both ways.
  for (const char* cfg : {"passby_cc.cfg", "pack"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cfg) + " " + c.cc_name + c.extra);
      KwsrRecognizer rec(true);
      if (std::string(cfg) == "pack") {
        ASSERT_EQ(rec.Init(kPacks + "/cc.pack", false), 0);
      } else {
        ASSERT_EQ(rec.Init(kRes + "/" + cfg, kRes, false), 0);
      }
      ASSERT_NE(rec.cc_models(), nullptr);
      EXPECT_EQ(rec.cc_models()->Size(), 3u);
      auto g = Compile(rec, CcKeyword(c.cc_name, c.extra));
      ASSERT_NE(g, nullptr);
      ASSERT_EQ(rec.LoadGrammar(g.get(), "main", nullptr, nullptr), 0);
      const std::vector<Hit> hits = RunUtterance(rec, OneHot(kMainRuns), 22);
      ASSERT_EQ(hits.size(), c.hits);
      for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].credibility, c.credibility);
        EXPECT_NEAR(hits[i].cc_confidence, c.confidence, 1e-3f);
        // For the classified rows the first end is 0.33 + 0.5 = 0.83 s; for the self-defined
        // keyword it stays 0.33 s.
        EXPECT_NEAR(hits[i].end, static_cast<float>(11 + i) * kShift + c.offset, 1e-5f);
      }
    }
  }
}

TEST(KwsrRecognizerConfidenceTest, WithoutClassifiersTheConfidenceIsPamMaxam) {
  // The same classifier name yields no hits at all with passby_cc.cfg. Here no classifiers are
  // loaded, so nothing rejects the ten hits.
  Loaded l = LoadMain("passby.cfg", CcKeyword("b35"));
  EXPECT_EQ(l.rec->cc_models(), nullptr);
  ASSERT_EQ(l.rec->BeginUtterance(), 0);
  const std::vector<float> frames = OneHot(kMainRuns);
  l.rec->PushAudio(frames.data(), frames.size() * sizeof(float), quor::QUOR_FE_FEATURE);
  // ProcessAudio is skipped on purpose: all frames are decoded in this call, so one reading of the
  // reported detections holds all ten.
  ASSERT_EQ(l.rec->EndUtterance(), 0);
  ASSERT_EQ(l.rec->ReportedDetections().size(), 10u);
  for (const KwsrDetection* d : l.rec->ReportedDetections()) {
    EXPECT_EQ(d->cc_confidence, d->pam_maxam);
  }
}

// A CTC detection's confidence is its score (about 1 here, the identity net's posteriors);
// credibility 1 below high_threshold / 100, else 0. The rule follows the decoder: with
// ctc_win_decoder set the type text still says wfst, and a type text that falls back to the
// WFST decoder keeps the WFST rule (confidence = pam_maxam, credibility 0 without
// classifiers).
TEST(KwsrRecognizerConfidenceTest, CtcCredibilityFollowsHighThreshold) {
  // The last row is the contrast: under the CTC rule a high_threshold of 200 would give
  // credibility 1, but the decoder there is the WFST one and the answer must be 0.
  const struct Case {
    const char* cfg;
    float threshold1;
    float high_threshold;
    int credibility;
  } cases[] = {
      {"passby_ctc_win_prob.cfg", 0.5f, 200.0f, 1},
      {"passby_ctc_win_prob.cfg", 0.5f, 50.0f, 0},
      {"passby_ctc_flag.cfg", 0.5f, 200.0f, 1},
      {"passby_ctc_flag.cfg", 0.5f, 99.0f, 0},
      {"passby_other_type.cfg", -0.5f, 200.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cfg) + " " + std::to_string(c.high_threshold));
    const std::string json = R"({"word_list":[{"name":"A B","is_main":true,"threshold1":)" +
                             std::to_string(c.threshold1) + R"(,"threshold2":20,)" +
                             R"("high_threshold":)" + std::to_string(c.high_threshold) + "}]}";
    Loaded l = LoadMain(c.cfg, json);
    // Asks the decoder object itself, since the option text does not settle which rule applies.
    const bool ctc = dynamic_cast<quor::CtcWinDecoder*>(l.rec->DecoderSet(0)->decoder()) != nullptr;
    ASSERT_EQ(l.rec->BeginUtterance(), 0);
    const std::vector<float> frames = OneHot(kMainRuns);
    std::vector<const KwsrDetection*> all;
    l.rec->PushAudio(frames.data(), frames.size() * sizeof(float), quor::QUOR_FE_FEATURE);
    ASSERT_EQ(l.rec->ProcessAudio(), 0);
    for (const KwsrDetection* d : l.rec->ReportedDetections()) all.push_back(d);
    std::vector<std::unique_ptr<KwsrDetection>> copies;
    // Copies are taken before EndUtterance, so the checks below do not depend on pointers from the
    // earlier step remaining valid.
    for (const KwsrDetection* d : all) copies.emplace_back(new KwsrDetection(*d));
    ASSERT_EQ(l.rec->EndUtterance(), 0);
    for (const KwsrDetection* d : l.rec->ReportedDetections()) {
      copies.emplace_back(new KwsrDetection(*d));
    }
    ASSERT_FALSE(copies.empty());
    for (const auto& d : copies) {
      EXPECT_EQ(d->credibility, c.credibility);
      EXPECT_EQ(d->cc_confidence, d->pam_maxam);
      EXPECT_NEAR(d->start_time, kShift, 1e-6f);
      if (ctc) {
        EXPECT_NEAR(d->cc_confidence, 1.0f, 1e-5f);
        // The CTC path scales the threshold to the range of its scores: 200 becomes 2.0, which a
        // score near 1 cannot reach, so credibility is 1; 99 becomes 0.99, which it passes, so
        // credibility is 0.
        EXPECT_FLOAT_EQ(d->high_threshold, c.high_threshold * 0.01f);
      }
    }
  }
}

// ---- feature ring -----------------------------------------------------------------------------

// Frame f of the ring test: value f + p / 10 in dimension p.
std::vector<float> Numbered(int frames) {
  std::vector<float> out;
  for (int f = 0; f < frames; ++f) {
    // Each value names its own frame and dimension, so a copied buffer shows at once which frame
    // ended up where: 47.4 is frame 47, dimension 4.
    for (int p = 0; p < kDim; ++p) out.push_back(static_cast<float>(f) + 0.1f * p);
  }
  return out;
}

TEST(KwsrRecognizerRingTest, KeepsTheLastThreeSeconds) {
  Loaded l = LoadMain("passby_ring.cfg");
  KwsrRecognizer& rec = *l.rec;
  // 3000 ms of 30 ms frames.
  ASSERT_EQ(rec.InnerBufCapacity(), 100);
  const std::vector<float> frames = Numbered(130);
  ASSERT_EQ(rec.BeginUtterance(), 0);
  rec.PushAudio(frames.data(), 50 * kDim * sizeof(float), quor::QUOR_FE_FEATURE);
  rec.ProcessAudio();
  // 48 of the 50 frames fill whole batches; the other two wait and cannot be copied yet.
  EXPECT_EQ(rec.FramesScored(), 48);
  // Filled with -1, a value no numbered frame contains, so any slot that was written by mistake
  // stands out.
  std::vector<float> out(200 * kDim, -1.0f);
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 0, 47), 48);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[47 * kDim + 4], 47.4f);
  EXPECT_EQ(out[48 * kDim], -1.0f);  // nothing beyond the span
  // A span reaching past the last scored frame yields 0, not the part that is available. Callers
  // get the full span or nothing.
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 40, 48), 0);  // 48 is not scored yet

  rec.PushAudio(frames.data() + 50 * kDim, 80 * kDim * sizeof(float), quor::QUOR_FE_FEATURE);
  rec.ProcessAudio();
  ASSERT_EQ(rec.EndUtterance(), 0);
  EXPECT_EQ(rec.FramesScored(), 130);
  // With 130 frames scored and room for 100, frames 30 to 129 remain. Frame numbers go on counting
  // from the start of the utterance, not from the oldest frame held.
  EXPECT_EQ(rec.InnerBufCount(), 100);
  // The oldest 30 frames fell out.
  std::fill(out.begin(), out.end(), -1.0f);
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 0, 0), 0);
  // One lost frame at the start is enough to refuse the whole span, and the buffer is left
  // untouched.
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 29, 40), 0);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 30, 129), 100);
  for (int f = 30; f < 130; ++f) {
    for (int p = 0; p < kDim; ++p) {
      ASSERT_FLOAT_EQ(out[(f - 30) * kDim + p], f + 0.1f * p) << f << " " << p;
    }
  }
  // Spans that wrap round the ring end come out in order.
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 95, 105), 11);
  EXPECT_FLOAT_EQ(out[0], 95.0f);
  EXPECT_FLOAT_EQ(out[10 * kDim + 2], 105.2f);
  // Three refusals that each give 0: an end past the last frame, 129; an end before the start; and
  // a null destination.
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 120, 130), 0);
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 50, 49), 0);
  EXPECT_EQ(rec.CopyFromInnerBuf(nullptr, 50, 60), 0);

  // A new utterance empties the ring.
  ASSERT_EQ(rec.BeginUtterance(), 0);
  // Frame 100 could be copied just before BeginUtterance, so 0 here shows that old frames cannot
  // be mistaken for those of the new utterance.
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 100, 100), 0);
}

// 3.5 s of 16 kHz audio through the feature pipeline: the ring holds the last 300 frames of
// 10 ms, exactly as the front end made them.
TEST(KwsrRecognizerRingTest, PipelineFramesOfTenMilliseconds) {
  KwsrRecognizer rec(false);
  const std::string cfg = kRes + "/pipeline.cfg";
  ASSERT_EQ(rec.Init(cfg, kRes, false), 0);
  ASSERT_EQ(rec.FeatureDim(), kDim);
  ASSERT_EQ(rec.InnerBufCapacity(), 300);
  auto g = Compile(rec, kMainKeyword);
  ASSERT_EQ(rec.LoadGrammar(g.get(), "main", nullptr, nullptr), 0);

  std::vector<int16_t> audio(56000);
  // A fixed seed makes the noise the same on every run, and unsigned arithmetic lets the generator
  // wrap without undefined behaviour.
  uint32_t state = 12345;
  for (int16_t& s : audio) {
    state = state * 1664525u + 1013904223u;
    // The upper 16 bits, 0 to 65535, are shifted to -32768 to 32767 and then divided by 8, giving
    // samples from -4096 to 4095.
    s = static_cast<int16_t>(static_cast<int32_t>(state >> 16) - 32768) / 8;
  }
  ASSERT_EQ(rec.BeginUtterance(), 0);
  // 160 samples are 10 ms, and 56000 / 160 = 350 exactly, so there is no short last block and the
  // fixed size never reads past the end.
  for (size_t i = 0; i < audio.size(); i += 160) {
    rec.PushAudio(audio.data() + i, 160 * sizeof(int16_t), quor::QUOR_FE_PCM_16K_16BIT);
    ASSERT_EQ(rec.ProcessAudio(), 0);
  }
  ASSERT_EQ(rec.EndUtterance(), 0);
  const int n = rec.FramesScored();
  // More frames than the ring's 300 are needed, or the checks on frames that fell out would test
  // nothing.
  ASSERT_GT(n, 330);
  EXPECT_EQ(rec.CurFrame(), n - 1);
  EXPECT_FLOAT_EQ(rec.FrameShiftSec(), 0.01f);

  // The same audio through a front end of its own.
  quor::FrontendPipeline fe("");
  ASSERT_EQ(fe.Init(cfg), 0);
  fe.BeginUtterance();
  fe.PushAudio(audio.data(), static_cast<int>(audio.size() * sizeof(int16_t)),
               quor::QUOR_FE_PCM_16K_16BIT);
  fe.EndUtterance();
  quor::ynnFloatRuntimeMatrix all;
  // Asks for ten frames more than expected, so getting exactly n shows that both front ends
  // produced the same number.
  ASSERT_EQ(fe.PopNFrames(n + 10, all), n);

  std::vector<float> out(300 * kDim, -1.0f);
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 0, 0), 0);
  // A span of 301 frames starts one frame before the oldest one held, so it is refused as a whole.
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), n - 301, n - 1), 0);
  EXPECT_EQ(out[0], -1.0f);
  ASSERT_EQ(rec.CopyFromInnerBuf(out.data(), n - 300, n - 1), 300);
  for (int f = 0; f < 300; ++f) {
    for (int p = 0; p < kDim; ++p) {
      // The matrix is indexed by dimension and then frame, the copied buffer frame by frame. The
      // comparison is exact because the ring must return the stored values unchanged, and feeding
      // the audio in blocks or all at once must make no difference.
      ASSERT_EQ(out[f * kDim + p], all(p, n - 300 + f)) << f << " " << p;
    }
  }
}

TEST(KwsrRecognizerRingTest, NumbersFollowTheScoredFramesWithTheFirstSetUnloaded) {
  Loaded l = LoadMain("passby_ring.cfg");
  KwsrRecognizer& rec = *l.rec;
  auto second = Compile(rec, kMainKeyword);
  ASSERT_EQ(rec.LoadGrammar(second.get(), "second", nullptr, nullptr), 0);
  ASSERT_EQ(rec.UnLoadGrammar("main"), 0);
  const std::vector<float> frames = Numbered(20);
  ASSERT_EQ(rec.BeginUtterance(), 0);
  rec.PushAudio(frames.data(), frames.size() * sizeof(float), quor::QUOR_FE_FEATURE);
  ASSERT_EQ(rec.EndUtterance(), 0);
  // Set 0 is unloaded here, so a frame count taken from it would not advance. 20 scored frames
  // must still give 19.
  EXPECT_EQ(rec.CurFrame(), 19);
  EXPECT_FLOAT_EQ(rec.FrameShiftSec(), kShift);
  std::vector<float> out(20 * kDim);
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 5, 19), 15);
  EXPECT_FLOAT_EQ(out[0], 5.0f);

  // A switched-off first set: the count goes on with the scored frames.
  ASSERT_EQ(rec.LoadGrammar(l.graph.get(), "main", nullptr, nullptr), 0);
  ASSERT_EQ(rec.SetDecoderActivation("main", false), 0);
  ASSERT_EQ(rec.BeginUtterance(), 0);
  rec.PushAudio(frames.data(), 12 * kDim * sizeof(float), quor::QUOR_FE_FEATURE);
  ASSERT_EQ(rec.EndUtterance(), 0);
  EXPECT_EQ(rec.CurFrame(), 11);
  EXPECT_EQ(rec.CopyFromInnerBuf(out.data(), 11, 11), 1);
  EXPECT_FLOAT_EQ(out[0], 11.0f);
}

TEST(KwsrRecognizerRingTest, PassByWithoutStateTwoHasNoRing) {
  Loaded l = LoadMain("passby.cfg");
  // Whether a ring exists depends on the configuration: passby_ring.cfg gives 100 slots, this one
  // none, and every copy then returns 0.
  EXPECT_EQ(l.rec->InnerBufCapacity(), 0);
  RunUtterance(*l.rec, OneHot(kMainRuns), 22);
  std::vector<float> out(kDim);
  EXPECT_EQ(l.rec->CopyFromInnerBuf(out.data(), 0, 0), 0);
}

// Spliced frames of 5 one-value vectors, 3 new vectors per frame (30 ms = 3 base frames):
// frame j holds base frames 3j .. 3j + 4.
TEST(KwsrRecognizerRingTest, RawFeaturesFromSplicedFrames) {
  KwsrRecognizer rec(true);
  ASSERT_EQ(rec.Init(kRes + "/passby_splice.cfg", kRes, false), 0);
  ASSERT_EQ(rec.front_end()->GetMelBins(), 1);
  // Builds overlapping frames: 0 to 4, 3 to 7 and 6 to 10. Two values of each frame repeat in the
  // next, and this overlap is what GetRawFeat has to remove.
  auto spliced = [](int frames) {
    std::vector<float> buf;
    for (int j = 0; j < frames; ++j) {
      for (int i = 0; i < 5; ++i) buf.push_back(static_cast<float>(3 * j + i));
    }
    return buf;
  };
  std::vector<float> buf = spliced(3);
  int dim = 5, frames = 3;
  // Buffer, dimension and frame count are all rewritten in place, which is why they are set up
  // again before the next call. Of the 11 base frames, 9 fill three rows, and the values 9 and 10
  // are dropped.
  rec.GetRawFeat(buf.data(), &dim, &frames, false);
  // Base frames 0 .. 10; (5 + 3 x 2) / 3 = 3 rows of 3.
  EXPECT_EQ(dim, 3);
  EXPECT_EQ(frames, 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(buf[i], static_cast<float>(i)) << i;

  buf = spliced(3);
  dim = 5;
  frames = 3;
  // With the flag set, each frame gives its last three values: 2 to 4, 5 to 7 and 8 to 10. The
  // values 0 and 1 are left out, as a continuation assumes that the previous call covered them.
  rec.GetRawFeat(buf.data(), &dim, &frames, true);
  // A continuation takes the newest 3 base frames of every frame: 2 .. 10.
  EXPECT_EQ(dim, 3);
  EXPECT_EQ(frames, 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(buf[i], static_cast<float>(i + 2)) << i;

  // A dimension that is not whole blocks, or frames narrower than a shift: nothing.
  dim = 2;
  frames = 3;
  rec.GetRawFeat(buf.data(), &dim, &frames, false);
  // Refusal is signalled through the frame count alone, so callers must read it back before using
  // the buffer.
  EXPECT_EQ(frames, 0);
}

TEST(KwsrRecognizerRingTest, RawFeaturesNeedMelBins) {
  Loaded l = LoadMain("passby_ring.cfg");
  std::vector<float> buf = Numbered(4);
  int dim = kDim, frames = 4;
  l.rec->GetRawFeat(buf.data(), &dim, &frames, false);
  EXPECT_EQ(frames, 0);
}

// ---- the tone kit through the CTC window decoder -------------------------------------------

// Tone a from 0.5 s, b from 0.8 s to 1.1 s in "ab"; 10 ms frames.
TEST(KwsrRecognizerCtcTest, ToneKitFindsItsKeywordOnAudio) {
  const std::string tone = std::string(KWS_KIT_DIR) + "/rec/tone";
  KwsrRecognizer rec(false);
  ASSERT_EQ(rec.Init(tone + "/kwsr_ctc_win.cfg", tone, false), 0);
  auto g = Compile(rec, R"({"word_list":[{"name":"A B","is_main":true,"threshold1":0.5,)"
                        R"("threshold2":20,"high_threshold":200}]})");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(rec.LoadGrammar(g.get(), "main", nullptr, nullptr), 0);
  ASSERT_NE(dynamic_cast<quor::CtcWinDecoder*>(rec.DecoderSet(0)->decoder()), nullptr);
  auto run = [&](const std::string& name) {
    const std::string pcm = testing_support::ReadFile(tone + "/utt/" + name + ".pcm");
    EXPECT_FALSE(pcm.empty()) << name;
    std::vector<Hit> hits;
    EXPECT_EQ(rec.BeginUtterance(), 0);
    // 640 bytes are 320 samples of 16 bits, 20 ms at 16 kHz. The last piece may be shorter, hence
    // the min.
    for (size_t at = 0; at < pcm.size(); at += 640) {
      EXPECT_EQ(rec.PushAudio(pcm.data() + at, std::min<size_t>(640, pcm.size() - at),
                              quor::QUOR_FE_PCM_16K_16BIT),
                0);
      EXPECT_EQ(rec.ProcessAudio(), 0);
      for (const Hit& h : Take(rec)) hits.push_back(h);
    }
    EXPECT_EQ(rec.EndUtterance(), 0);
    for (const Hit& h : Take(rec)) hits.push_back(h);
    return hits;
  };
  const std::vector<Hit> hits = run("ab");
  ASSERT_FALSE(hits.empty());
  float start_distance = 1e9f;
  for (const Hit& h : hits) {
    EXPECT_EQ(h.keyword, "A B");
    EXPECT_EQ(h.credibility, 1);  // a posterior score stays below 2.0
    EXPECT_GT(h.cc_confidence, 0.5f);
    // A window's hit starts at a's first frame inside it. The end reaches b (frame 79's 25 ms
    // already holds b's onset), and the token-ending path, which wins ties, carries b on
    // through the silence after it up to the window's end.
    EXPECT_GE(h.start, 0.45f);
    EXPECT_LT(h.start, 0.8f);
    EXPECT_GE(h.end, 0.78f);
    EXPECT_LE(h.end, 1.6f);
    // Overlapping windows can report the keyword several times with different starts, so the
    // closest start is tracked and only that one has to lie within 60 ms of the tone's onset.
    start_distance = std::min(start_distance, std::fabs(h.start - 0.5f));
  }
  std::printf("ctc window decoder on tones: %zu hits, first %.3f-%.3f s, score %.3f; start %.0f "
              "ms from tone a's onset\n",
              hits.size(), hits.front().start, hits.front().end, hits.front().cc_confidence,
              1000.0f * start_distance);
  EXPECT_LE(start_distance, 0.06f);
  // Runs on the same recognizer after a successful detection, so these also show that the earlier
  // hit does not leak into later utterances.
  for (const char* other : {"ba", "a", "noise"}) {
    EXPECT_TRUE(run(other).empty()) << other;
  }
}

}  // namespace
