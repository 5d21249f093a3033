// The WFST decoder's search: cutoffs and beams, epsilon moves, deactivated keywords, the
// reference maxima, the hash and the token pool, the best-path results and the debug dump.
#include "common/engine_core/kwsr/wfst_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/conv_log_collector.h"
#include "support/temp_dir.h"
#include "tests/common/engine_core/kwsr/wfst_decoder_test_util.h"

namespace {

using kwsr_decoder_test::DecodeAll;
using kwsr_decoder_test::HandArc;
using kwsr_decoder_test::HandGraph;
using kwsr_decoder_test::KitBuilder;
using kwsr_decoder_test::KitGraph;
using kwsr_decoder_test::KitModel;
using kwsr_decoder_test::KwsOptions;
using kwsr_decoder_test::ScoreTable;
using kwsr_decoder_test::ScriptedScorer;
using kwsr_decoder_test::Sequence;
using quor::KwsrDetection;
using quor::WfstDecoder;

const std::vector<std::string> kHandSymbols = {"<eps>", "!@!SIL!@!", "<SB>", "K"};
// mono1: transition 2 enters pdf 0, transition 4 pdf 1.
constexpr int kT0 = 2;
constexpr int kT1 = 4;

ScoreTable Zeros(int frames) { return ScoreTable(static_cast<size_t>(frames), std::vector<float>(5, 0.0f)); }

class HandGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    am_ = KitModel("mono1");
    ASSERT_NE(am_, nullptr);
    options_.acoustic_scale = 1.0f;
    options_.global_beam = 10.0f;
  }
  void Decode(const std::vector<HandArc>& arcs, int nodes, int frames) {
    graph_ = HandGraph(nodes, arcs, kHandSymbols, {"K"}, 0, nodes - 1);
    scorer_.SetTable(Zeros(frames));
    decoder_.reset(new WfstDecoder(options_, graph_.get(), am_.get(), &scorer_));
    decoder_->BeginUtterance();
    decoder_->ProcessFrames(frames, nullptr);
  }
  bool Has(int state) const { return decoder_->TokenAtState(state) != nullptr; }

  std::unique_ptr<quor::AcousticModel> am_;
  quor::WfstDecoderOptions options_;
  std::unique_ptr<quor::KwsrGraph> graph_;
  ScriptedScorer scorer_;
  std::unique_ptr<WfstDecoder> decoder_;
};

// Start-state epsilons put tokens at -10 and -9.5 below the best (0); each has an emitting arc
// whose weight would lift it above the next cutoff (0 - beam) if it were expanded.
const std::vector<HandArc> kCutoffArcs = {
    {0, 1, 0, 0, -10.0f}, {0, 2, 0, 0, -9.5f}, {1, 3, kT0, 0, 1.0f},
    {2, 4, kT0, 0, 1.0f}, {0, 5, kT0, 0, 0.0f},
};

// With the default limits the cutoff is exactly best - global_beam, and a token on it is not
// expanded in the emitting step.
TEST_F(HandGraphTest, EmittingCutoffIsBestMinusGlobalBeam) {
  ASSERT_EQ(options_.min_active, 0);
  ASSERT_EQ(options_.max_active, INT_MAX);
  Decode(kCutoffArcs, 6, 1);
  EXPECT_FALSE(Has(3));  // from the token at -10 = the cutoff
  EXPECT_TRUE(Has(4));   // from -9.5
  EXPECT_TRUE(Has(5));
}

TEST_F(HandGraphTest, ActiveTokenLimits) {
  struct Case {
    int min_active;
    int max_active;
    float beam;
    bool from_minus_10;
    bool from_minus_9_5;
  } cases[] = {
      {0, INT_MAX, 10.0f, false, true},
      {0, 1, 10.0f, false, false},  // the second best (-9.5) becomes the cutoff
      {0, 2, 10.0f, false, true},   // the third best (-10) is the cutoff
      {0, 3, 10.0f, false, true},   // not fewer tokens than the limit: the beam alone
      {2, INT_MAX, 5.0f, false, true},  // the beam (-5) would drop both; min_active keeps 2
      {3, INT_MAX, 5.0f, false, false},  // 3 tokens are not more than min_active: the beam
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_active << "/" << c.max_active << "/" << c.beam);
    options_.min_active = c.min_active;
    options_.max_active = c.max_active;
    options_.global_beam = c.beam;
    Decode(kCutoffArcs, 6, 1);
    EXPECT_EQ(Has(3), c.from_minus_10);
    EXPECT_EQ(Has(4), c.from_minus_9_5);
    EXPECT_TRUE(Has(5));
  }
}

// The emitting step leaves the next cutoff at 0 - 10; an epsilon move lands exactly on it and
// is kept, and the token on the cutoff is expanded again; one below it is dropped.
TEST_F(HandGraphTest, TokenOnTheCutoffIsExpandedByEpsilonMoves) {
  Decode({{0, 1, kT0, 0, 0.0f},
          {1, 2, 0, 0, -10.0f},
          {2, 3, 0, 0, 0.0f},
          {1, 4, 0, 0, -10.5f}},
         5, 1);
  EXPECT_TRUE(Has(1));
  ASSERT_TRUE(Has(2));
  ASSERT_TRUE(Has(3));
  EXPECT_FALSE(Has(4));
  EXPECT_EQ(decoder_->TokenAtState(3)->score, decoder_->TokenAtState(2)->score);
}

// Filler nodes (up to the last filler node) must stay within gbg_beam of the best filler move.
TEST_F(HandGraphTest, GarbageBeamPrunesFillerNodesOnly) {
  options_.gbg_beam = 3.0f;
  options_.global_beam = 100.0f;
  // Nodes 1-3 are filler nodes, 4-5 keyword nodes; the end node 6 ends nothing here.
  graph_ = HandGraph(7,
                     {{0, 1, kT0, 0, 0.0f},
                      {0, 2, kT0, 0, -3.5f},
                      {0, 3, kT0, 0, -2.5f},
                      {0, 4, kT0, 0, -3.5f},
                      {1, 5, 0, 0, -4.0f}},
                     kHandSymbols, {"K"}, 3, 6);
  scorer_.SetTable(Zeros(1));
  decoder_.reset(new WfstDecoder(options_, graph_.get(), am_.get(), &scorer_));
  decoder_->BeginUtterance();
  decoder_->ProcessFrames(1, nullptr);
  EXPECT_TRUE(Has(1));
  EXPECT_FALSE(Has(2));  // -3.5 < 0 - 3
  EXPECT_TRUE(Has(3));
  EXPECT_TRUE(Has(4));  // a keyword node: only the global beam applies
  EXPECT_TRUE(Has(5));  // epsilon moves into keyword nodes ignore the garbage cutoff
}

TEST_F(HandGraphTest, ArcsOutsideTheModelAndUnknownKeywordLabelsAreHarmless) {
  options_.kws_mode = true;
  // Transition 999 does not exist; the label "X" (4) names no keyword.
  graph_ = HandGraph(4, {{0, 1, 999, 0, 0.0f}, {0, 2, kT1, 0, 0.0f}, {2, 3, 0, 4, 0.0f},
                         {3, 0, 0, 0, 0.0f}},
                     {"<eps>", "!@!SIL!@!", "<SB>", "K", "X"}, {"K"}, 0, 3);
  scorer_.SetTable(Zeros(3));
  decoder_.reset(new WfstDecoder(options_, graph_.get(), am_.get(), &scorer_));
  decoder_->BeginUtterance();
  std::vector<KwsrDetection*> detections;
  decoder_->ProcessFrames(3, &detections);
  EXPECT_FALSE(Has(1));
  EXPECT_TRUE(Has(3));  // the end node is reached, but by no keyword
  EXPECT_TRUE(detections.empty());
}

// A graph from an image may reach the end node by an arc without the keyword's label after
// the keyword's own arc: the hit has no last word and is not reported.
TEST_F(HandGraphTest, EndNodeReachedWithoutTheKeywordsLabelReportsNothing) {
  options_.kws_mode = true;
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct);
    std::vector<HandArc> arcs = {{0, 1, kT1, 0, 0.0f}, {1, 1, kT1, 0, 0.0f}, {3, 0, 0, 0, 0.0f}};
    if (direct) {
      arcs.push_back({1, 3, 0, 3, 0.0f});
    } else {
      arcs.push_back({1, 2, 0, 3, 0.0f});
      arcs.push_back({2, 3, 0, 0, 0.0f});
    }
    graph_ = HandGraph(4, arcs, {"<eps>", "!@!SIL!@!", "<SB>", "K"}, {"K"}, 0, 3);
    scorer_.SetTable(Zeros(5));
    decoder_.reset(new WfstDecoder(options_, graph_.get(), am_.get(), &scorer_));
    decoder_->BeginUtterance();
    std::vector<KwsrDetection*> detections;
    decoder_->ProcessFrames(5, &detections);
    EXPECT_TRUE(Has(3));
    EXPECT_EQ(detections.size(), direct ? 5u : 0u);  // every frame ends one
    for (KwsrDetection* d : detections) delete d;
  }
}

// An epsilon cycle that gains score (only an image could hold one) would never settle; the
// epsilon moves of a frame are cut short instead, with one Error.
TEST_F(HandGraphTest, EpsilonCycleThatGainsScoreEnds) {
  testing_support::ConvLogCollector log;
  Decode({{0, 1, 0, 0, 1.0f}, {1, 0, 0, 0, 1.0f}, {0, 2, kT0, 0, 0.0f}}, 3, 3);
  EXPECT_EQ(decoder_->CurFrame(), 2);
  EXPECT_EQ(log.Count("epsilon cycle that gains score"), 1);
}

// Keywords switched off make no tokens on their labels, in either step.
TEST(WfstDecoderTest, DeactivatedKeywordCreatesNoTokens) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph =
      KitGraph(builder.get(), R"({"word_list":[{"name":"A B","activation":false}]})");
  ASSERT_NE(graph, nullptr);
  ScriptedScorer scorer;
  WfstDecoder decoder(KwsOptions(), graph.get(), builder->GetAcousticModel(), &scorer);
  scorer.SetTable(Sequence("main"));
  decoder.BeginUtterance();
  std::vector<KwsrDetection*> detections;
  bool inner_reached = false;
  for (int f = 0; f < 22; ++f) {
    decoder.ProcessFrames(1, &detections);
    EXPECT_EQ(decoder.TokenAtState(graph->KeywordEndNode()), nullptr) << f;
    inner_reached = inner_reached || decoder.TokenAtState(6) != nullptr;  // the state of "B"
  }
  EXPECT_TRUE(inner_reached);
  EXPECT_TRUE(detections.empty());

  // An emitting arc carrying the label of a deactivated keyword.
  std::unique_ptr<quor::AcousticModel> am = KitModel("mono1");
  std::unique_ptr<quor::KwsrGraph> hand =
      HandGraph(3, {{0, 1, kT0, 3, 0.0f}, {0, 2, kT0, 0, 0.0f}}, kHandSymbols, {"K"}, 0, 2);
  hand->MutableKeywords()[0].activation = false;
  WfstDecoder hand_decoder(KwsOptions(), hand.get(), am.get(), &scorer);
  hand_decoder.BeginUtterance();
  hand_decoder.ProcessFrames(1, nullptr);
  EXPECT_EQ(hand_decoder.TokenAtState(1), nullptr);
  EXPECT_NE(hand_decoder.TokenAtState(2), nullptr);
}

// Without kws mode the reference sums stay 0 and nothing is reported; with it they are summed.
TEST(WfstDecoderTest, ReferenceMaximaOnlyInKwsMode) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph =
      KitGraph(builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"));
  ASSERT_NE(graph, nullptr);
  for (bool kws : {false, true}) {
    SCOPED_TRACE(kws);
    quor::WfstDecoderOptions options;
    options.kws_mode = kws;
    ScriptedScorer scorer;
    WfstDecoder decoder(options, graph.get(), builder->GetAcousticModel(), &scorer);
    std::vector<std::unique_ptr<KwsrDetection>> detections =
        DecodeAll(&decoder, &scorer, Sequence("main"));
    EXPECT_EQ(detections.empty(), !kws);
    bool any_am = false;
    bool any_reference = false;
    for (const WfstDecoder::Token* t : decoder.ActiveTokens()) {
      any_am = any_am || t->am != 0.0f;
      any_reference = any_reference || t->max_am != 0.0f || t->sil != 0.0f || t->gbg != 0.0f;
    }
    EXPECT_TRUE(any_am);
    EXPECT_EQ(any_reference, kws);
  }
}

TEST(WfstDecoderTest, HashStartsAtItsSizeAndOnlyGrows) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder("mono3");
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(
      builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"));
  ASSERT_NE(graph, nullptr);
  quor::WfstDecoderOptions options = KwsOptions();
  options.hash_table_size = 3;
  ScriptedScorer scorer(Sequence("main"));
  WfstDecoder decoder(options, graph.get(), builder->GetAcousticModel(), &scorer);
  EXPECT_EQ(decoder.HashSize(), 3u);
  decoder.BeginUtterance();
  size_t size = decoder.HashSize();
  int most_tokens = decoder.NumActiveTokens();
  for (int f = 0; f < 22; ++f) {
    decoder.ProcessFrames(1, nullptr);
    EXPECT_GE(decoder.HashSize(), size);
    size = decoder.HashSize();
    // Grown before each emitting step to hash_ratio x the tokens of the step before.
    EXPECT_GE(size, static_cast<size_t>(2 * most_tokens));
    most_tokens = std::max(most_tokens, decoder.NumActiveTokens());
  }
  EXPECT_GT(size, 3u);
  decoder.BeginUtterance();
  EXPECT_EQ(decoder.HashSize(), size);
}

TEST(WfstDecoderTest, BestPathAsTextAndAlignment) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(
      builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"));
  ASSERT_NE(graph, nullptr);
  ScriptedScorer scorer;
  WfstDecoder decoder(quor::WfstDecoderOptions(), graph.get(), builder->GetAcousticModel(), &scorer);
  EXPECT_EQ(decoder.GetAsrResult(), "");  // no utterance yet
  EXPECT_TRUE(decoder.GetAlignResult().empty());
  DecodeAll(&decoder, &scorer, Sequence("main"));  // sil, a x 10, b x 10, sil
  EXPECT_EQ(decoder.CurFrame(), 21);
  EXPECT_EQ(decoder.GetAsrResult(),
            "!@!SIL!@![0,0] <SB>[0.01,0.1] A B[0.11,0.2] !@!SIL!@![0.21,0.21] ");
  const std::vector<quor::KwsWordAlignment> words = decoder.GetAlignResult();
  ASSERT_EQ(words.size(), 4u);
  const char* names[] = {"!@!SIL!@!", "<SB>", "A B", "!@!SIL!@!"};
  const int starts[] = {0, 1, 11, 21};
  const int ends[] = {0, 10, 20, 21};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].word, names[i]);
    EXPECT_FLOAT_EQ(words[i].start, 0.01f * starts[i]);
    EXPECT_FLOAT_EQ(words[i].end, 0.01f * ends[i]);
    EXPECT_EQ(words[i].score, 0.0f);
  }
  decoder.SetFrameShiftSec(0.03f);
  EXPECT_FLOAT_EQ(decoder.GetAlignResult()[2].start, 0.33f);
}

TEST(WfstDecoderTest, UtteranceLifecycleReachesTheScorer) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(builder.get(), R"({"word_list":[]})");
  ASSERT_NE(graph, nullptr);
  ScriptedScorer scorer(Sequence("main"));
  WfstDecoder decoder(KwsOptions(), graph.get(), builder->GetAcousticModel(), &scorer);
  EXPECT_FALSE(decoder.DynamicThresholdEnabled());  // no keyword to take it from
  EXPECT_EQ(decoder.CurFrame(), -1);
  // Frames before any utterance find no token and report nothing.
  std::vector<KwsrDetection*> detections;
  decoder.ProcessFrames(2, &detections);
  EXPECT_TRUE(detections.empty());
  decoder.BeginUtterance();
  EXPECT_EQ(scorer.begins, 1);
  EXPECT_EQ(decoder.CurFrame(), -1);
  decoder.ProcessFrames(5, &detections);
  EXPECT_EQ(decoder.CurFrame(), 4);
  decoder.EndUtterance();
  EXPECT_EQ(scorer.ends, 1);
  decoder.BeginUtterance();
  EXPECT_EQ(decoder.CurFrame(), -1);
  EXPECT_EQ(decoder.GetThresholdStatus(), 0);
  EXPECT_FLOAT_EQ(decoder.GetFrameShiftSec(), 0.01f);
  decoder.LastProcessFrames();
}

// Each pdf's score is asked for once per frame however many arcs use it.
TEST(WfstDecoderTest, ScoresAreAskedOncePerFrameAndPdf) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder("mono3");
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(
      builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"));
  ASSERT_NE(graph, nullptr);
  ScoreTable table(10, std::vector<float>(15, -1.0f));
  ScriptedScorer scorer(table);
  WfstDecoder decoder(KwsOptions(), graph.get(), builder->GetAcousticModel(), &scorer);
  decoder.BeginUtterance();
  decoder.ProcessFrames(10, nullptr);
  EXPECT_EQ(scorer.calls, 10 * 15);  // kws mode asks every pdf for the maxima
}

TEST(WfstDecoderTest, SenoneTypesFromTheGraphsPhones) {
  testing_support::ConvLogCollector log;
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(
      builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"),
      "c");
  ASSERT_NE(graph, nullptr);
  ScriptedScorer scorer;
  {
    WfstDecoder decoder(quor::WfstDecoderOptions(), graph.get(), builder->GetAcousticModel(),
                        &scorer);
    for (const quor::KwsrSenoneFlag& flag : decoder.SenoneFlags()) {
      EXPECT_TRUE(flag.counts_max_am);
      EXPECT_FALSE(flag.silence || flag.garbage);
    }
  }
  WfstDecoder decoder(KwsOptions(), graph.get(), builder->GetAcousticModel(), &scorer);
  const std::vector<quor::KwsrSenoneFlag>& flags = decoder.SenoneFlags();
  ASSERT_EQ(flags.size(), 5u);  // pdfs of sil a b c g
  const bool counts[] = {true, true, true, false, true};
  const bool silence[] = {true, false, false, false, false};
  const bool garbage[] = {false, false, false, false, true};
  for (size_t p = 0; p < flags.size(); ++p) {
    EXPECT_EQ(flags[p].counts_max_am, counts[p]) << p;
    EXPECT_EQ(flags[p].silence, silence[p]) << p;
    EXPECT_EQ(flags[p].garbage, garbage[p]) << p;
  }
  EXPECT_EQ(log.Count("garbage phone set size is zero"), 0);
  const std::string no_fillers;
  std::unique_ptr<quor::KwsrGraph> bare = KitGraph(builder.get(), R"({"word_list":[]})", "", &no_fillers);
  ASSERT_NE(bare, nullptr);
  WfstDecoder bare_decoder(KwsOptions(), bare.get(), builder->GetAcousticModel(), &scorer);
  EXPECT_EQ(log.Count("garbage phone set size is zero, cannot cal cc confidence for kws, make "
                      "sure you want alignment mode"),
            1);
}

// A long stream, cut into utterances the way the recognizer resets them (6000 frames): after
// the first utterance the token pool and the hash keep their size. Within an utterance the
// best path's history is kept for the results, so the stream is decoded utterance by
// utterance.
TEST(WfstDecoderTest, TenMinuteStreamKeepsPoolAndHashWarm) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(
      builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"));
  ASSERT_NE(graph, nullptr);
  const int kUtteranceFrames = 6000;
  std::mt19937 rng(35);
  std::uniform_real_distribution<float> score(-20.0f, 0.0f);
  ScoreTable table(kUtteranceFrames, std::vector<float>(5));
  for (std::vector<float>& row : table) {
    for (float& v : row) v = score(rng);
  }
  ScriptedScorer scorer(table);
  WfstDecoder decoder(KwsOptions(), graph.get(), builder->GetAcousticModel(), &scorer);
  int warm_blocks = 0;
  size_t warm_hash = 0;
  int detections_seen = 0;
  for (int utterance = 0; utterance < 10; ++utterance) {
    decoder.BeginUtterance();
    EXPECT_LE(decoder.TokenPool().NumInUse(), 10);
    std::vector<KwsrDetection*> detections;
    decoder.ProcessFrames(kUtteranceFrames, &detections);
    detections_seen += static_cast<int>(detections.size());
    for (KwsrDetection* d : detections) delete d;
    decoder.EndUtterance();
    if (utterance == 0) {
      warm_blocks = decoder.TokenPool().NumBlocks();
      warm_hash = decoder.HashSize();
    } else {
      EXPECT_EQ(decoder.TokenPool().NumBlocks(), warm_blocks) << utterance;
      EXPECT_EQ(decoder.HashSize(), warm_hash) << utterance;
    }
  }
  EXPECT_EQ(decoder.CurFrame(), kUtteranceFrames - 1);
  decoder.BeginUtterance();
  EXPECT_LE(decoder.TokenPool().NumInUse(), 10);
  (void)detections_seen;
}

TEST(WfstDecoderTest, RunsRepeatExactly) {
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(
      builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"));
  ASSERT_NE(graph, nullptr);
  std::string first;
  for (int run = 0; run < 2; ++run) {
    ScriptedScorer scorer;
    WfstDecoder decoder(KwsOptions(), graph.get(), builder->GetAcousticModel(), &scorer);
    std::ostringstream dump;
    for (const char* name : {"main", "a_weak", "main_then_speech"}) {
      for (const std::unique_ptr<KwsrDetection>& d : DecodeAll(&decoder, &scorer, Sequence(name))) {
        d->DumpLog(dump);
      }
      dump << decoder.GetAsrResult() << "\n";
    }
    if (run == 0) {
      first = dump.str();
      EXPECT_FALSE(first.empty());
    } else {
      EXPECT_EQ(dump.str(), first);
    }
  }
}

TEST(WfstDecoderTest, DebugModeDumpsScoresAndPaths) {
  testing_support::TempDir dir;
  std::unique_ptr<quor::KwsrGraphBuilder> builder = KitBuilder();
  std::unique_ptr<quor::KwsrGraph> graph = KitGraph(
      builder.get(), testing_support::ReadFile(kwsr_decoder_test::KitDir() + "/keywords.json"));
  ASSERT_NE(graph, nullptr);
  quor::WfstDecoderOptions options = KwsOptions();
  options.debug_mode = true;
  options.am_score_file = dir.File("scores.txt");
  {
    ScriptedScorer scorer(ScoreTable{{-0.5f, -1.25f, -2.0f, -3.0f, -4.0f}});
    WfstDecoder decoder(options, graph.get(), builder->GetAcousticModel(), &scorer);
    decoder.BeginUtterance();
    decoder.ProcessFrames(1, nullptr);
    decoder.GetAsrResult();
  }
  const std::string text = testing_support::ReadFile(dir.File("scores.txt"));
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "[-0.5000] [-1.2500] [-2.0000] [-3.0000] [-4.0000] \n");
  EXPECT_NE(text.find("decode 0-th path\n(word=!@!SIL!@!, score="), std::string::npos) << text;
  // Without debug mode no file is made.
  options.debug_mode = false;
  options.am_score_file = dir.File("none.txt");
  ScriptedScorer scorer;
  WfstDecoder decoder(options, graph.get(), builder->GetAcousticModel(), &scorer);
  EXPECT_TRUE(testing_support::ReadFile(dir.File("none.txt")).empty());
}

}  // namespace
