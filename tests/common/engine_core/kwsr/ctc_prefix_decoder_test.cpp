/*
 * Checks a keyword search over per-frame class posteriors, first on scripted score tables and then
 * inside the recognizer on audio. In the first part a Harness ties a scripted scorer, a graph
 * holding token lists and the decoder together and starts the utterance; each Step then feeds
 * frames and collects what was detected. Many cases share the table kAB, so expected times are
 * frame numbers times 0.03 s and expected scores follow from its peaks. Reasons for a refusal are
 * read from a score file, once the decoder writing it is gone, or from the captured log. The
 * second part compiles a JSON word list into a graph, loads it into a recognizer and looks at the
 * decoder chosen or at the hits on tone recordings.
 */
#include "common/engine_core/kwsr/ctc_prefix_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/kwsr_recognizer.h"
#include "support/runtime_log_capture.h"
#include "support/temp_dir.h"
#include "wfst_decoder_test_util.h"

namespace {

using kwsr_decoder_test::ScoreTable;
using kwsr_decoder_test::ScriptedScorer;
using quor::CtcPrefixDecoder;
using quor::CtcPrefixDecoderOptions;
using quor::Keyword;
using quor::KwsrDetection;
using quor::KwsrGraph;

// Classes: 0 blank, 1 a, 2 b, 3 c.
constexpr int kClasses = 4;

// One frame whose posterior mass sits on `cls` (the rest below the candidate floor).
std::vector<float> Peak(int cls, float p = 0.94f) {
  // The remaining mass is split evenly so the frame still sums to 1: the default 0.94 leaves 0.02
  // for each of the other three classes, and 0.97 leaves 0.01.
  std::vector<float> f(kClasses, (1.0f - p) / (kClasses - 1));
  f[cls] = p;
  return f;
}

// The duration limits of 0 to 10 s are wide enough that no scripted hit breaks them, so a test
// that wants a duration refusal has to narrow them itself. threshold1 is on the 0 to 1 scale of
// the confidence.
Keyword MakeKeyword(const std::string& name, float threshold1 = 0.5f) {
  Keyword k;
  k.name = name;
  k.threshold1 = threshold1;
  k.threshold2 = 20.0f;
  // Given in percent; a detection carries it divided by 100, here 0.8.
  k.high_threshold = 80.0f;
  k.min_dur = 0.0f;
  k.max_dur = 10.0f;
  k.is_main = true;
  return k;
}

// The two lists run in parallel: tokens[i] is the one pronunciation of keywords[i], and an empty
// entry makes a keyword without tokens. Several pronunciations for one keyword need SetKeywordPdfs
// with an owner list instead.
std::unique_ptr<KwsrGraph> MakeGraph(const std::vector<Keyword>& keywords,
                                     const std::vector<std::vector<int32_t>>& tokens) {
  std::unique_ptr<KwsrGraph> g(new KwsrGraph(nullptr, 0, 0, 1, {}, {}, keywords));
  g->MutableKeywordPdfs() = tokens;
  return g;
}

// kws_mode is off in default options, and a decoder built that way reports nothing, so the harness
// takes these unless a test passes its own.
CtcPrefixDecoderOptions KwsOptions() {
  CtcPrefixDecoderOptions o;
  o.kws_mode = true;
  return o;
}

// A decoder over scripted posteriors, fed one frame per ProcessFrames call.
struct Harness {
  Harness(const std::vector<Keyword>& keywords, const std::vector<std::vector<int32_t>>& tokens,
          const ScoreTable& table, const CtcPrefixDecoderOptions& options = KwsOptions())
      : scorer(table), graph(MakeGraph(keywords, tokens)) {
    decoder.reset(new CtcPrefixDecoder(options, graph.get(), nullptr, &scorer, nullptr));
    // Turns frame indices into seconds: frame 2 is 0.06 s, frame 4 is 0.12 s. The expected times
    // below rest on this value.
    decoder->SetFrameShiftSec(0.03f);
    decoder->BeginUtterance();
  }
  // ProcessFrames hands over bare pointers that the caller must delete. Step records each one
  // here, so a test must not delete what Step returned, and must not use it after the harness is
  // gone.
  ~Harness() {
    for (KwsrDetection* d : all) delete d;
  }
  // Detections of each call, in order; the harness owns them.
  std::vector<KwsrDetection*> Step(int frames = 1) {
    std::vector<KwsrDetection*> out;
    decoder->ProcessFrames(frames, &out);
    all.insert(all.end(), out.begin(), out.end());
    return out;
  }
  // The order of the members matters: the decoder holds bare pointers to the scorer and the graph,
  // so they are declared first, built first and destroyed after it.
  ScriptedScorer scorer;
  std::unique_ptr<KwsrGraph> graph;
  std::unique_ptr<CtcPrefixDecoder> decoder;
  std::vector<KwsrDetection*> all;
};

// blank, a (peak 0.97 at frame 2), b (peak 0.98 at frame 4), then blank.
const ScoreTable kAB = {Peak(0), Peak(1, 0.9f), Peak(1, 0.97f), Peak(2, 0.95f),
                        Peak(2, 0.98f), Peak(0), Peak(0), Peak(0)};

// One frame per call shows how a hit develops: the same occurrence is reported three times, with
// its start fixed and its end moving as b's peak improves.
TEST(CtcPrefixDecoderTest, HitRepeatsInsideItsLastTokenAndRestartsAfterBlank) {
  Harness h({MakeKeyword("A B")}, {{1, 2}}, kAB);
  int hits_per_frame[8];
  float ends[8] = {};
  for (int f = 0; f < 8; ++f) {
    const auto out = h.Step();
    hits_per_frame[f] = static_cast<int>(out.size());
    if (!out.empty()) {
      const KwsrDetection& d = *out[0];
      EXPECT_EQ(d.keyword, "A B");
      EXPECT_EQ(d.keyword_id, 0);
      EXPECT_NEAR(d.start_time, 0.06f, 1e-6f) << f;  // a's peak frame 2
      ends[f] = d.end_time;
      EXPECT_FLOAT_EQ(d.spot_time, d.end_time);
      EXPECT_EQ(d.credibility, 0);
      EXPECT_FLOAT_EQ(d.pam, d.cc_confidence);
      EXPECT_FLOAT_EQ(d.pam_maxam, d.cc_confidence);
      EXPECT_FLOAT_EQ(d.high_threshold, 0.8f);
      EXPECT_EQ(d.threshold1_transmit, 0.0f);
      EXPECT_EQ(d.amscore, -10.0f);
    }
  }
  // Reported at b's first frame, again while b lasts, once more when the prefix ends in
  // blank, and not after the restart.
  EXPECT_EQ(std::vector<int>(hits_per_frame, hits_per_frame + 8),
            (std::vector<int>{0, 0, 0, 1, 1, 1, 0, 0}));
  // The end is b's best frame so far: at frame 3 that is 0.95 (3 x 0.03 = 0.09 s), and frame 4
  // raises it to 0.98 and moves the end to 0.12 s.
  EXPECT_NEAR(ends[3], 0.09f, 1e-6f);
  EXPECT_NEAR(ends[4], 0.12f, 1e-6f);
  EXPECT_NEAR(ends[5], 0.12f, 1e-6f);  // the peak stays at frame 4
  ASSERT_EQ(h.all.size(), 3u);
  // The confidence is the square root of the product of the tokens' peak posteriors: sqrt(0.97 x
  // 0.95) is about 0.960 here, and about 0.975 once b peaks at 0.98.
  EXPECT_FLOAT_EQ(h.all[0]->cc_confidence, std::sqrt(0.97f * 0.95f));
  EXPECT_FLOAT_EQ(h.all[1]->cc_confidence, std::sqrt(0.97f * 0.98f));
  // Counted from peak to peak, frame 4 minus frame 2, not as the number of frames covered, which
  // would be 3.
  EXPECT_EQ(h.all[1]->duration_frames, 2);
  EXPECT_NEAR(h.all[1]->pduration, 0.06f, 1e-6f);
  // The restart leaves a single empty prefix in the beam, which is why the trailing blanks find
  // nothing.
  const auto beam = h.decoder->BeamSearch().GetPrefix();
  ASSERT_EQ(beam.size(), 1u);
  EXPECT_TRUE(beam[0].labels.empty());
  // CurFrame is the index of the last processed frame, counted from 0, so eight frames give 7.
  EXPECT_EQ(h.decoder->CurFrame(), 7);
}

// Frames processed in one call get one decision at the end.
TEST(CtcPrefixDecoderTest, OneDecisionPerCall) {
  Harness h({MakeKeyword("A B")}, {{1, 2}}, kAB);
  // Frames 0 to 4 include two frames of b, which would give two reports if fed singly; a single
  // call gives one.
  EXPECT_EQ(h.Step(5).size(), 1u);
  EXPECT_EQ(h.Step(3).size(), 1u);  // ends in blank now: reported, then the restart
  EXPECT_EQ(h.decoder->CurFrame(), 7);
  std::vector<KwsrDetection*> out;
  // Asking again, now as the final call, finds nothing because the restart has already emptied the
  // beam.
  h.decoder->ProcessDetectionsDcdPath(&out, true);
  EXPECT_TRUE(out.empty());
}

// List order decides, not length or score: in the second case "B" alone would score sqrt(0.95),
// about 0.975, against 0.960 for "A B", yet "A B" is reported because it comes first.
TEST(CtcPrefixDecoderTest, EarliestKeywordInListOrderWins) {
  const struct Case {
    std::vector<Keyword> keywords;
    std::vector<std::vector<int32_t>> tokens;
    const char* winner;
  } cases[] = {
      {{MakeKeyword("B"), MakeKeyword("A B")}, {{2}, {1, 2}}, "B"},
      {{MakeKeyword("A B"), MakeKeyword("B")}, {{1, 2}, {2}}, "A B"},
      // A keyword longer than the prefix, or without tokens, is passed over.
      {{MakeKeyword("A B C"), MakeKeyword("NONE"), MakeKeyword("A B")}, {{1, 2, 3}, {}, {1, 2}},
       "A B"},
  };
  for (const Case& c : cases) {
    Harness h(c.keywords, c.tokens, kAB);
    const auto out = h.Step(4);
    ASSERT_EQ(out.size(), 1u) << c.winner;
    EXPECT_EQ(out[0]->keyword, c.winner);
  }
}

// One token: one frame long, with the keyword's minimum duration as its duration.
TEST(CtcPrefixDecoderTest, SingleTokenKeyword) {
  Keyword b = MakeKeyword("B");
  // A lone token has no distance between peaks, so this value stands in for its length: the hit
  // starts at b's peak, 0.12 s, and ends at 0.12 + 0.4 = 0.52 s.
  b.min_dur = 0.4f;
  Harness h({b}, {{2}}, kAB);
  const auto out = h.Step(5);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->duration_frames, 1);
  EXPECT_NEAR(out[0]->start_time, 0.12f, 1e-6f);
  EXPECT_FLOAT_EQ(out[0]->pduration, 0.4f);
  EXPECT_NEAR(out[0]->end_time, 0.52f, 1e-6f);
  EXPECT_FLOAT_EQ(out[0]->cc_confidence, std::sqrt(0.98f));
}

TEST(CtcPrefixDecoderTest, SwitchedOffKeywordDoesNotHideOthers) {
  Keyword a = MakeKeyword("A");
  // The switched-off keyword comes first in the list, so a search that stopped at it would never
  // get to "A B".
  a.activation = false;
  Harness h({a, MakeKeyword("A B")}, {{1}, {1, 2}}, kAB);
  const auto out = h.Step(4);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->keyword, "A B");
  // Nothing at all while only the switched-off keyword is there.
  Harness alone({a}, {{1}}, kAB);
  EXPECT_TRUE(alone.Step(5).empty());
}

// "C B A" said two ways (c b, or a b) beside "C": the a b list finds it in the a-then-b
// frames, reported as "C B A"; the filter lets every pronunciation's tokens through.
TEST(CtcPrefixDecoderTest, EachPronunciationOfAKeywordIsSearchedForApart) {
  ScriptedScorer scorer(kAB);
  KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, {MakeKeyword("C"), MakeKeyword("C B A")});
  // The second list names the keyword each token list belongs to: list 0 is "C", lists 1 and 2 are
  // both "C B A".
  graph.SetKeywordPdfs({{3}, {3, 2}, {1, 2}}, {0, 1, 1});
  CtcPrefixDecoderOptions o = KwsOptions();
  o.ctc_prefix_use_filter = true;
  CtcPrefixDecoder decoder(o, &graph, nullptr, &scorer, nullptr);
  decoder.SetFrameShiftSec(0.03f);
  decoder.BeginUtterance();
  // There is one entry for each token list, not for each keyword, so two keywords give three
  // entries, and the keyword field leads back to the keyword's index.
  ASSERT_EQ(decoder.KeywordInfo().size(), 3u);
  EXPECT_EQ(decoder.KeywordInfo()[2].keyword, 1);
  EXPECT_EQ(decoder.AllowedClasses(), (std::vector<bool>{true, true, true, true}));
  std::vector<KwsrDetection*> out;
  decoder.ProcessFrames(4, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->keyword, "C B A");
  EXPECT_EQ(out[0]->keyword_id, 1);
  EXPECT_FLOAT_EQ(out[0]->cc_confidence, std::sqrt(0.97f * 0.95f));
  // No harness here, so the test itself has to free the detections.
  for (KwsrDetection* d : out) delete d;
}

TEST(CtcPrefixDecoderTest, FilterFloorsClassesOutsideTheKeywords) {
  // c dominates a frame between a and b.
  const ScoreTable table = {Peak(0), Peak(1), Peak(3), Peak(2), Peak(0)};
  CtcPrefixDecoderOptions filtered = KwsOptions();
  filtered.ctc_prefix_use_filter = true;
  Harness h({MakeKeyword("A B")}, {{1, 2}}, table, filtered);
  // The mask is the union of the keywords' tokens plus the blank, which stays open although no
  // keyword lists it.
  EXPECT_EQ(h.decoder->AllowedClasses(), (std::vector<bool>{true, true, true, false}));
  // Stops right on the c frame, since only the scores of the last frame are looked at.
  h.Step(3);
  const quor::ynnFloatRuntimeMatrix& seen = h.decoder->LastFrameScores();
  EXPECT_EQ(seen(3, 0), 1e-20f);
  EXPECT_EQ(seen(0, 0), Peak(3)[0]);  // the blank is never floored
  EXPECT_EQ(seen(1, 0), Peak(3)[1]);
  // No class of that frame passed the floor: the search started over, so "A B" is not found.
  EXPECT_TRUE(h.Step(2).empty());

  Harness open({MakeKeyword("A B")}, {{1, 2}}, table);
  open.Step(3);
  // Without the filter c joins the prefix after a.
  EXPECT_EQ(open.decoder->BeamSearch().GetPrefix()[0].labels, (std::vector<int32_t>{1, 3}));
}

TEST(CtcPrefixDecoderTest, TokensTooFarApartAreRejected) {
  ScoreTable table = {Peak(1)};
  for (int i = 0; i < 10; ++i) table.push_back(Peak(0));
  table.push_back(Peak(2));  // b 11 frames after a
  // The bound is inclusive: a at frame 0 and b at frame 11 are 11 apart, so 11 accepts the pair
  // and 10 refuses it.
  for (int gap : {10, 11}) {
    testing_support::TempDir dir;
    CtcPrefixDecoderOptions o = KwsOptions();
    o.ctc_max_seg_interval_frms = gap;
    o.debug_mode = true;
    o.am_score_file = dir.File("scores.txt");
    {
      // The inner scope destroys the decoder before the score file is read, so what it wrote is
      // complete on disk by then.
      Harness h({MakeKeyword("A B")}, {{1, 2}}, table, o);
      EXPECT_EQ(h.Step(12).size(), gap == 11 ? 1u : 0u) << gap;
    }
    const std::string debug = testing_support::ReadFile(dir.File("scores.txt"));
    EXPECT_EQ(debug.find("reject by the max seg interval frames") != std::string::npos, gap == 10)
        << debug;
  }
}

// Each keyword breaks one limit with the same hit, which scores about 0.975 and lasts 2 frames or
// 0.06 s: below 0.99, above 0.05 s, or below 0.5 s. The duration line is written in all three
// cases, whatever the reason for the refusal.
TEST(CtcPrefixDecoderTest, ThresholdAndDurationRefusalsInTheScoreFile) {
  Keyword high = MakeKeyword("A B", 0.99f);
  Keyword long_kw = MakeKeyword("A B");
  long_kw.max_dur = 0.05f;
  Keyword short_kw = MakeKeyword("A B");
  short_kw.min_dur = 0.5f;
  const struct Case {
    Keyword keyword;
    const char* text;
  } cases[] = {
      {high, "reject by the threshold1\n"},
      {long_kw, "detect duration too long, rejected\n"},
      {short_kw, "detect duration too short, rejected\n"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    CtcPrefixDecoderOptions o = KwsOptions();
    o.debug_mode = true;
    o.am_score_file = dir.File("scores.txt");
    {
      Harness h({c.keyword}, {{1, 2}}, kAB, o);
      EXPECT_TRUE(h.Step(5).empty()) << c.text;
    }
    const std::string debug = testing_support::ReadFile(dir.File("scores.txt"));
    EXPECT_NE(debug.find("total duration_frame=2\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find(c.text), std::string::npos) << debug;
  }
}

TEST(CtcPrefixDecoderTest, SelfDefinedKeywordThresholds) {
  // A threshold1 of 0 lets the hit through, leaving the separate threshold for self-defined
  // keywords as the thing observed in the log.
  Keyword own = MakeKeyword("A B", 0.0f);
  own.self_define = true;
  for (bool with_file : {false, true}) {
    testing_support::RuntimeLogCapture log;
    CtcPrefixDecoderOptions o = KwsOptions();
    // The test creates no such file; naming one is enough to change the expected threshold from
    // -0.5 to 0.
    if (with_file) o.pdf_threshold_file = "thresholds.txt";
    Harness h({own}, {{1, 2}}, kAB, o);
    EXPECT_EQ(h.Step(4).size(), 1u);
    EXPECT_EQ(log.Contains("loss the pdfid2thres file, default threshold is -0.5"), !with_file);
    EXPECT_TRUE(log.Contains(with_file ? ",expect threshold1=0" : ",expect threshold1=-0.5"));
    EXPECT_TRUE(log.Contains("accept,real am score="));
  }
}

TEST(CtcPrefixDecoderTest, NothingReportedWithoutKwsModeOrList) {
  CtcPrefixDecoderOptions off;
  Harness h({MakeKeyword("A B")}, {{1, 2}}, kAB, off);
  EXPECT_TRUE(h.Step(5).empty());
  EXPECT_EQ(h.decoder->DetectKeyword(), nullptr);
  Harness on({MakeKeyword("A B")}, {{1, 2}}, kAB);
  // With no output list the frames are still scored and searched, so the position advances to 4
  // and the hit can be fetched later.
  on.decoder->ProcessFrames(5, nullptr);
  EXPECT_EQ(on.decoder->CurFrame(), 4);
  on.decoder->ProcessDetectionsDcdPath(nullptr, false);
  std::vector<KwsrDetection*> out;
  on.decoder->ProcessDetectionsDcdPath(&out, false);  // the hit is still in the beam
  ASSERT_EQ(out.size(), 1u);
  // Fetched directly from the decoder rather than through Step, so the harness does not own it.
  delete out[0];
}

TEST(CtcPrefixDecoderTest, InterfaceOddments) {
  // The capture has to start before the harness, because two of the messages checked below are
  // logged while the harness is being built.
  testing_support::RuntimeLogCapture log;
  Keyword k = MakeKeyword("A B");
  k.endtime_offset = 0.25f;
  Harness h({k, MakeKeyword("EMPTY")}, {{1, 2}, {}}, kAB);
  EXPECT_TRUE(log.Contains("use prefix_decoder"));
  EXPECT_TRUE(log.Contains("keywords without tokens are not searched for: EMPTY"));
  EXPECT_EQ(h.decoder->CurFrame(), -1);
  EXPECT_FLOAT_EQ(h.decoder->GetKeywordEndTimeOffset(0), 0.25f);
  EXPECT_EQ(h.decoder->GetAsrResult(), "");
  EXPECT_TRUE(log.Contains("wrong function call:CtcPrefixDecoder::GetAsrResult"));
  EXPECT_TRUE(h.decoder->GetAlignResult().empty());
  EXPECT_TRUE(log.Contains("wrong function call:CtcPrefixDecoder::GetAlignResult"));
  EXPECT_EQ(h.decoder->GetThresholdStatus(), 0);
  EXPECT_FLOAT_EQ(h.decoder->GetFrameShiftSec(), 0.03f);
  // A blank is placed before, between and after the tokens, so n tokens become 2n + 1 labels: {1,
  // 2} becomes {0, 1, 0, 2, 0}.
  EXPECT_EQ(h.decoder->KeywordInfo()[0].labels, (std::vector<int32_t>{0, 1, 0, 2, 0}));
  EXPECT_EQ(h.scorer.begins, 1);
  h.decoder->EndUtterance();
  EXPECT_EQ(h.scorer.ends, 1);
  // Frames the scorer cannot give have no candidate.
  h.Step(8);
  // The table has eight frames, so these two lie past its end. The frame counter still moves on,
  // to 9, and the prefix is left empty.
  h.Step(2);
  EXPECT_EQ(h.decoder->CurFrame(), 9);
  EXPECT_TRUE(h.decoder->BeamSearch().GetPrefix()[0].labels.empty());
}

TEST(CtcPrefixDecoderTest, PrintScoreGoesToTheEngineLog) {
  testing_support::RuntimeLogCapture log;
  CtcPrefixDecoderOptions o = KwsOptions();
  o.ctc_print_score = true;
  // Blank and b tie at 0.1, which fixes the order of equal scores in the log: best first, then the
  // lower index.
  Harness h({MakeKeyword("A B")}, {{1, 2}}, {{0.1f, 0.6f, 0.1f, 0.2f}}, o);
  h.Step();
  EXPECT_TRUE(log.Contains("t=0:\ttop0: index=1,score=0.600; top1: index=3,score=0.200; "
                           "top2: index=0,score=0.100; top3: index=2,score=0.100; "))
      << ::testing::PrintToString(log.Lines());
}

// ---- through the recognizer ---------------------------------------------------------------------

namespace recognizer {

using quor::KwsrRecognizer;

const std::string kRes = std::string(RECOGNIZER_FIXTURE_DIR) + "/res";
const char kMainKeyword[] =
    R"({"word_list":[{"name":"A B","is_main":true,"threshold1":0.5,"threshold2":20}]})";

std::unique_ptr<KwsrGraph> Compile(KwsrRecognizer& rec, const std::string& json) {
  std::istringstream is(json);
  return rec.CompileGrammar(is);
}

TEST(CtcPrefixRecognizerTest, DecoderTypesSelectTheDecoder) {
  const struct Case {
    const char* cfg;
    bool prefix;
  } cases[] = {
      {"passby_ctc_pre.cfg", true},
      {"passby_ctc_prefix.cfg", true},
      {"passby_other_type.cfg", false},
      {"passby.cfg", false},
  };
  for (const Case& c : cases) {
    // A fresh capture for each configuration keeps the message of an earlier one from satisfying
    // the check.
    testing_support::RuntimeLogCapture log;
    KwsrRecognizer rec(true);
    ASSERT_EQ(rec.Init(kRes + "/" + c.cfg, kRes, false), 0) << c.cfg;
    auto g = Compile(rec, kMainKeyword);
    ASSERT_NE(g, nullptr);
    // LoadGrammar receives a bare pointer; the graph remains owned by the caller.
    ASSERT_EQ(rec.LoadGrammar(g.get(), "main", nullptr, nullptr), 0) << c.cfg;
    quor::Decoder* d = rec.DecoderSet(0)->decoder();
    ASSERT_NE(d, nullptr) << c.cfg;
    EXPECT_EQ(dynamic_cast<CtcPrefixDecoder*>(d) != nullptr, c.prefix) << c.cfg;
    EXPECT_EQ(dynamic_cast<quor::WfstDecoder*>(d) != nullptr, !c.prefix) << c.cfg;
    EXPECT_EQ(log.Contains("kws: initialize ctc prefix decoder [done]"), c.prefix) << c.cfg;
    EXPECT_FLOAT_EQ(d->GetFrameShiftSec(), 0.03f);  // the pass-by front end's shift
  }
}

// The tone kit's CTC variant: sox tones through the feature pipeline and a softmax net.
const std::string kTone = std::string(KWS_KIT_DIR) + "/rec/tone";
constexpr float kToneAOnset = 0.5f;  // seconds
constexpr float kToneBStart = 0.8f;
constexpr float kToneBEnd = 1.1f;
constexpr float kWindow = 0.025f;  // a frame's time is its 25 ms window's start

struct ToneHit {
  float start;
  float end;
  float score;
  int credibility;
};

// Plays a recording as one utterance and copies the hits out as plain values after each block and
// once more after the end, since closing the utterance can still bring detections. At 16 kHz and 2
// bytes a sample, 640 bytes are 320 samples.
std::vector<ToneHit> FeedTone(KwsrRecognizer& rec, const std::string& name) {
  const std::string pcm = testing_support::ReadFile(kTone + "/utt/" + name + ".pcm");
  EXPECT_FALSE(pcm.empty()) << name;
  std::vector<ToneHit> hits;
  auto take = [&] {
    for (const KwsrDetection* d : rec.ReportedDetections()) {
      EXPECT_EQ(d->keyword, "A B");
      hits.push_back({d->start_time, d->end_time, d->pam, d->credibility});
    }
  };
  EXPECT_EQ(rec.BeginUtterance(), 0);
  for (size_t at = 0; at < pcm.size(); at += 640) {  // 20 ms blocks
    const size_t n = std::min<size_t>(640, pcm.size() - at);
    rec.PushAudio(pcm.data() + at, n, quor::QUOR_FE_PCM_16K_16BIT);
    EXPECT_EQ(rec.ProcessAudio(), 0);
    take();
  }
  EXPECT_EQ(rec.EndUtterance(), 0);
  take();
  return hits;
}

TEST(CtcPrefixRecognizerTest, ToneKitDetectsItsKeyword) {
  KwsrRecognizer rec(false);
  ASSERT_EQ(rec.Init(kTone + "/kwsr_ctc_prefix.cfg", kTone, false), 0);
  auto g = Compile(rec, testing_support::ReadFile(kTone + "/keywords_ctc.json"));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(rec.LoadGrammar(g.get(), "main", nullptr, nullptr), 0);
  ASSERT_NE(dynamic_cast<CtcPrefixDecoder*>(rec.DecoderSet(0)->decoder()), nullptr);

  const std::vector<ToneHit> hits = FeedTone(rec, "ab");
  ASSERT_FALSE(hits.empty());
  float start_distance = 1e9f;
  float best = 0.0f;
  for (const ToneHit& h : hits) {
    // A frame that already hears tone b can start up to one window before it, so the earliest end
    // is 0.8 - 0.025 = 0.775 s.
    EXPECT_GT(h.end, kToneBStart - kWindow);
    EXPECT_LE(h.end, kToneBEnd);
    EXPECT_GE(h.score, 0.5f);
    EXPECT_LE(h.score, 1.0f);
    // Credibility follows the keyword's high threshold (90 %): 1 below it, 0 above.
    EXPECT_EQ(h.credibility, h.score < 0.9f ? 1 : 0);
    // One occurrence may be reported several times, so only the hit starting nearest to the onset
    // of tone a is held to the limit below.
    start_distance = std::min(start_distance, std::fabs(h.start - kToneAOnset));
    best = std::max(best, h.score);
  }
  EXPECT_LT(start_distance, 0.3f);  // a's peak lies inside tone a
  std::printf("ctc prefix, tones: %zu hits, first %.3f-%.3f s, best score %.4f; a's peak %.0f ms "
              "after its onset\n",
              hits.size(), hits.front().start, hits.front().end, best, 1000.0f * start_distance);
  // The same recognizer is used again: the reversed order, one tone alone and noise must each give
  // nothing, even right after a recording that was detected.
  EXPECT_TRUE(FeedTone(rec, "ba").empty());
  EXPECT_TRUE(FeedTone(rec, "a").empty());
  EXPECT_TRUE(FeedTone(rec, "noise").empty());

  // A high threshold above every score: the same hits, each with credibility 1.
  auto strict = Compile(rec, R"({"word_list":[{"name":"A B","is_main":true,"threshold1":0.5,)"
                             R"("threshold2":20,"high_threshold":101}]})");
  ASSERT_NE(strict, nullptr);
  ASSERT_EQ(rec.LoadGrammar(strict.get(), "main", nullptr, nullptr), 0);
  const std::vector<ToneHit> again = FeedTone(rec, "ab");
  // The high threshold affects only the credibility and not whether a hit is accepted: 101 % is
  // out of reach for scores of at most 1, yet the number of hits stays the same.
  ASSERT_EQ(again.size(), hits.size());
  for (const ToneHit& h : again) EXPECT_EQ(h.credibility, 1);
}

}  // namespace recognizer

}  // namespace
