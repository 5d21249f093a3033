#include "common/engine_core/kwsr/ctc_win_decoder.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "convsdk/utils/json_utils.h"
#include "support/runtime_log_capture.h"
#include "support/temp_dir.h"
#include "wfst_decoder_test_util.h"

namespace {

using kwsr_decoder_test::ScoreTable;
using kwsr_decoder_test::ScriptedScorer;
using quor::CtcWinDecoder;
using quor::CtcWinDecoderOptions;
using quor::Keyword;
using quor::KwsrDetection;
using quor::KwsrGraph;
using testing_support::TempDir;

// Posteriors over blank (pdf 0), a (1), b (2) and two others sharing the rest.
std::vector<float> Frame(float blank, float a, float b) {
  const float rest = (1.0f - blank - a - b) / 2.0f;
  return {blank, a, b, rest, rest};
}
const std::vector<float> kBlank = Frame(0.9f, 0.03f, 0.03f);
const std::vector<float> kA = Frame(0.1f, 0.8f, 0.04f);
const std::vector<float> kB = Frame(0.04f, 0.02f, 0.9f);
// sqrt(pa * pb) of the peaks above: sqrt(0.72).
const float kPeakScore = 0.84852814f;

ScoreTable Runs(const std::vector<std::pair<std::vector<float>, int>>& runs) {
  ScoreTable t;
  for (const auto& r : runs) {
    for (int i = 0; i < r.second; ++i) t.push_back(r.first);
  }
  return t;
}

Keyword Kw(const std::string& name, float threshold1 = 0.5f) {
  Keyword k;
  k.name = name;
  k.threshold1 = threshold1;
  return k;
}

std::unique_ptr<KwsrGraph> Graph(const std::vector<Keyword>& keywords,
                                 const std::vector<std::vector<int32_t>>& tokens) {
  std::unique_ptr<KwsrGraph> g(new KwsrGraph(nullptr, 0, 0, 1, {}, {}, keywords));
  g->MutableKeywordPdfs() = tokens;
  return g;
}

CtcWinDecoderOptions Options(int frame_len, int shift) {
  CtcWinDecoderOptions o;
  o.kws_mode = true;
  o.ctc_frame_len = frame_len;
  o.ctc_shift_frame = shift;
  return o;
}

// A decoder over a scripted table, fed `chunk` frames per call.
struct WinRun {
  ScriptedScorer scorer;
  std::unique_ptr<KwsrGraph> graph;
  std::unique_ptr<CtcWinDecoder> dec;
  std::vector<std::unique_ptr<KwsrDetection>> hits;
  std::vector<int> hit_calls;  // R after the call that reported each hit

  WinRun(ScoreTable table, const std::vector<Keyword>& keywords,
      const std::vector<std::vector<int32_t>>& tokens, const CtcWinDecoderOptions& options)
      : scorer(std::move(table)), graph(Graph(keywords, tokens)) {
    dec.reset(new CtcWinDecoder(options, graph.get(), nullptr, &scorer));
    dec->SetFrameShiftSec(0.01f);
    dec->BeginUtterance();
  }
  void Feed(int frames, int chunk) {
    for (int done = 0; done < frames; done += chunk) {
      std::vector<KwsrDetection*> out;
      dec->ProcessFrames(std::min(chunk, frames - done), &out);
      Keep(out);
    }
  }
  void Finish() {
    std::vector<KwsrDetection*> out;
    dec->LastProcessFrames();
    dec->ProcessDetectionsDcdPath(&out, true);
    dec->EndUtterance();
    Keep(out);
  }
  void Keep(const std::vector<KwsrDetection*>& out) {
    for (KwsrDetection* d : out) {
      hits.emplace_back(d);
      hit_calls.push_back(dec->CurFrame() + 1);
    }
  }
};

// ---- against the independent reference -------------------------------------------------------

TEST(CtcWinDecoderTest, CandidateMatchesTheNumpyReference) {
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::Parse(testing_support::ReadFile(CTC_WIN_REFERENCE), &root));
  ASSERT_GE(root["cases"].size(), 10u);
  for (const convjson::Value& c : root["cases"]) {
    SCOPED_TRACE(c["name"].asString());
    ScoreTable table;
    for (const convjson::Value& row : c["scores"]) {
      table.emplace_back();
      for (const convjson::Value& v : row) table.back().push_back(static_cast<float>(v.asDouble()));
    }
    std::vector<std::vector<int32_t>> tokens;
    std::vector<Keyword> keywords;
    for (const convjson::Value& kw : c["tokens"]) {
      tokens.emplace_back();
      for (const convjson::Value& t : kw) tokens.back().push_back(t.asInt());
      keywords.push_back(Kw("K" + std::to_string(keywords.size()), 0.0f));
    }
    const int n = static_cast<int>(table.size());
    // One full window over the whole table, fed in one call.
    WinRun run(table, keywords, tokens, Options(n, 10));
    run.Feed(n, n);
    const convjson::Value& best = c["best"];
    ASSERT_EQ(run.dec->BestKeyword(), best["keyword"].asInt());
    EXPECT_NEAR(run.dec->BestResult().score, best["score"].asDouble(),
                1e-5 * best["score"].asDouble());
    EXPECT_EQ(run.dec->BestResult().first_frame, best["first"].asInt());
    EXPECT_EQ(run.dec->BestResult().last_frame, best["last"].asInt());
  }
}

// The reference's first case as a detection: score sqrt(0.8 x 0.9), frames 6 .. 12.
TEST(CtcWinDecoderTest, PeakDetectionFields) {
  convjson::Value root;
  ASSERT_TRUE(convsdk::json::Parse(testing_support::ReadFile(CTC_WIN_REFERENCE), &root));
  const convjson::Value& c = root["cases"][0];
  ASSERT_EQ(c["name"].asString(), "peaks");
  ScoreTable table;
  for (const convjson::Value& row : c["scores"]) {
    table.emplace_back();
    for (const convjson::Value& v : row) table.back().push_back(static_cast<float>(v.asDouble()));
  }
  Keyword kw = Kw("A B", 0.8f);
  kw.high_threshold = 90.0f;
  kw.is_main = true;
  kw.cc_name = "cc";
  kw.threshold2 = 30.0f;
  kw.endtime_offset = 0.25f;
  const int n = static_cast<int>(table.size());
  WinRun run(table, {kw}, {{1, 2}}, Options(n, 10));
  run.Feed(n, n);
  // The early trigger and the full window see the same frames: two equal reports.
  ASSERT_EQ(run.hits.size(), 2u);
  for (const auto& d : run.hits) {
    EXPECT_NEAR(d->pam, c["best"]["score"].asDouble(), 1e-6);
    EXPECT_NEAR(d->pam, kPeakScore, 1e-6f);
    EXPECT_EQ(d->pam_maxam, d->pam);
    EXPECT_EQ(d->cc_confidence, d->pam);
    EXPECT_EQ(d->keyword_id, 0);
    EXPECT_EQ(d->keyword, "A B");
    EXPECT_EQ(d->duration_frames, 6);
    EXPECT_FLOAT_EQ(d->start_time, 0.06f);
    EXPECT_FLOAT_EQ(d->end_time, 0.12f);
    EXPECT_FLOAT_EQ(d->spot_time, 0.12f);
    EXPECT_NEAR(d->pduration, 0.06f, 1e-6f);
    EXPECT_FLOAT_EQ(d->high_threshold, 0.9f);
    EXPECT_TRUE(d->is_main);
    EXPECT_EQ(d->cc_name, "cc");
    EXPECT_EQ(d->threshold2, 30.0f);
    EXPECT_EQ(d->amscore, -10.0f);
    EXPECT_EQ(d->credibility, 0);
  }
  EXPECT_FLOAT_EQ(run.dec->GetKeywordEndTimeOffset(0), 0.25f);
  EXPECT_EQ(run.dec->GetKeywordEndTimeOffset(1), 0.0f);
}

// ---- windows ----------------------------------------------------------------------------------

// blank 0-4, a 5-7, b 8-9, blank after; T = 20, shift 5, one frame per call.
ScoreTable EarlyTable(int total) {
  return Runs({{kBlank, 5}, {kA, 3}, {kB, 2}, {kBlank, total - 10}});
}

TEST(CtcWinDecoderTest, EarlyTriggerAndRepeatedReportsInTheFirstWindow) {
  WinRun run(EarlyTable(40), {Kw("A B")}, {{1, 2}}, Options(20, 5));
  run.Feed(40, 1);
  // Early evaluations from R = 9 (b above 0.1 at frame 8) to R = 20, twice at R = 20 (early,
  // then the full window), then the window 5 .. 24 at R = 25; window 10 .. 29 has no a.
  std::vector<int> want_calls;
  for (int r = 9; r <= 20; ++r) want_calls.push_back(r);
  want_calls.push_back(20);
  want_calls.push_back(25);
  EXPECT_EQ(run.hit_calls, want_calls);
  ASSERT_EQ(run.hits.size(), want_calls.size());
  for (size_t i = 0; i < run.hits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(run.hits[i]->pam, kPeakScore, 1e-6f);
    EXPECT_FLOAT_EQ(run.hits[i]->start_time, 0.05f);
    // The score takes each segment's best frame, so the token-ending path, which keeps b
    // through the first two blank frames, ties with the blank-ending one and wins: the end
    // follows the window's last frame up to R = 12 (frame 11). From R = 13 the token-ending
    // path has to leave a through the blanks and put b on the last frame alone (sqrt(0.8 x
    // 0.03)); the blank-ending path, b on 8 .. 9, wins.
    const float want_end = i < 4 ? 0.01f * static_cast<float>(8 + i) : 0.09f;
    EXPECT_FLOAT_EQ(run.hits[i]->end_time, want_end);
  }
  EXPECT_FALSE(run.dec->FirstWindow());
  EXPECT_EQ(run.dec->WindowStart(), 25);  // full windows at R = 20, 25, 30, 35, 40
  EXPECT_EQ(run.dec->CurFrame(), 39);
}

TEST(CtcWinDecoderTest, NoEarlyTriggerOnTheFirstFrameAlone) {
  // b above 0.1 only in the window's first frame: no early evaluation.
  WinRun run(Runs({{kB, 1}, {kBlank, 30}}), {Kw("A B", 0.0f)}, {{1, 2}}, Options(20, 5));
  run.Feed(19, 1);
  EXPECT_TRUE(run.hits.empty());
  EXPECT_EQ(run.dec->BestKeyword(), -1);
  EXPECT_TRUE(run.dec->FirstWindow());
}

TEST(CtcWinDecoderTest, TiesKeepTheTokenEndingPathAndTheEarlierKeyword) {
  // b's best frame is 8; frame 9 is an even split between blank and b. Ending in b (b on
  // 8 .. 9) and in blank (b on 8) score alike: the token-ending path is kept.
  const std::vector<float> split = Frame(0.45f, 0.0f, 0.45f);
  const ScoreTable table = Runs({{kBlank, 5}, {kA, 3}, {kB, 1}, {split, 1}});
  {
    WinRun run(table, {Kw("A B")}, {{1, 2}}, Options(10, 5));
    run.Feed(10, 10);
    EXPECT_EQ(run.dec->BestResult().last_frame, 9);
    EXPECT_NEAR(run.dec->BestResult().score, kPeakScore, 1e-6f);
  }
  // Same tokens under two names, behind a keyword that cannot align: the first of the two.
  const struct Case {
    std::vector<std::vector<int32_t>> tokens;
    int best;
  } cases[] = {
      {{{1, 2}, {1, 2}}, 0},
      {{{3, 4}, {1, 2}, {1, 2}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<Keyword> kws;
    for (size_t i = 0; i < c.tokens.size(); ++i) kws.push_back(Kw("K" + std::to_string(i)));
    WinRun run(table, kws, c.tokens, Options(10, 5));
    run.Feed(10, 10);
    EXPECT_EQ(run.dec->BestKeyword(), c.best);
    ASSERT_FALSE(run.hits.empty());
    EXPECT_EQ(run.hits[0]->keyword_id, c.best);
  }
}

TEST(CtcWinDecoderTest, OneTokenKeywordTakesItsMinimumDuration) {
  Keyword a = Kw("A");
  a.min_dur = 0.5f;  // longer than the hit: a one-token keyword is never "too short"
  TempDir dir;
  CtcWinDecoderOptions o = Options(10, 5);
  o.debug_mode = true;
  o.am_score_file = dir.File("scores.txt");
  WinRun run(Runs({{kBlank, 5}, {kA, 3}, {kBlank, 2}}), {a}, {{1}}, o);
  run.Feed(10, 10);
  ASSERT_FALSE(run.hits.empty());
  const KwsrDetection& d = *run.hits.back();
  EXPECT_EQ(d.duration_frames, 1);
  EXPECT_FLOAT_EQ(d.start_time, 0.05f);
  EXPECT_FLOAT_EQ(d.pduration, 0.5f);
  EXPECT_FLOAT_EQ(d.end_time, 0.55f);
  // a's segment runs on through the two blank frames (a tie the token-ending path wins).
  EXPECT_FLOAT_EQ(d.spot_time, 0.09f);
  // The square root of the token's best posterior.
  EXPECT_NEAR(d.pam, std::sqrt(0.8f), 1e-6f);
  run.dec.reset();  // closes the score file
  EXPECT_EQ(testing_support::ReadFile(o.am_score_file).find("too short"), std::string::npos);
}

TEST(CtcWinDecoderTest, DurationRefusalsGoToTheScoreFile) {
  // Hits span frames 5 .. 9: 0.04 s.
  const struct Case {
    float min_dur;
    float max_dur;
    const char* text;  // null: accepted
  } cases[] = {
      {0.0f, 0.03f, "detect duration too long, rejected\n"},
      {0.05f, 10.0f, "detect duration too short, rejected\n"},
      {0.03f, 0.05f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "accepted");
    Keyword kw = Kw("A B");
    kw.min_dur = c.min_dur;
    kw.max_dur = c.max_dur;
    TempDir dir;
    CtcWinDecoderOptions o = Options(10, 5);
    o.debug_mode = true;
    o.am_score_file = dir.File("scores.txt");
    WinRun run(EarlyTable(10), {kw}, {{1, 2}}, o);
    run.Feed(10, 10);
    EXPECT_EQ(run.hits.empty(), c.text != nullptr);
    run.dec.reset();
    const std::string file = testing_support::ReadFile(o.am_score_file);
    EXPECT_NE(file.find("total duration_frame=4\n"), std::string::npos) << file;
    if (c.text != nullptr) {
      EXPECT_NE(file.find(c.text), std::string::npos) << file;
    } else {
      EXPECT_EQ(file.find("rejected"), std::string::npos) << file;
    }
  }
}

TEST(CtcWinDecoderTest, ThresholdActivationAndKwsMode) {
  const struct Case {
    float threshold1;
    bool active;
    bool kws_mode;
    bool hit;
  } cases[] = {
      {0.84f, true, true, true},
      {0.85f, true, true, false},  // just above sqrt(0.72)
      {0.5f, false, true, false},
      {0.5f, true, false, false},
  };
  for (const Case& c : cases) {
    Keyword kw = Kw("A B", c.threshold1);
    kw.activation = c.active;
    TempDir dir;
    CtcWinDecoderOptions o = Options(10, 5);
    o.kws_mode = c.kws_mode;
    o.debug_mode = true;
    o.am_score_file = dir.File("scores.txt");
    WinRun run(EarlyTable(10), {kw}, {{1, 2}}, o);
    run.Feed(10, 10);
    EXPECT_EQ(!run.hits.empty(), c.hit) << c.threshold1;
    EXPECT_EQ(run.dec->BestKeyword(), 0);  // searched either way
    run.dec.reset();
    const bool refused = c.active && c.kws_mode && !c.hit;
    EXPECT_EQ(testing_support::ReadFile(o.am_score_file).find("reject by the threshold1\n") !=
                  std::string::npos,
              refused);
  }
}

TEST(CtcWinDecoderTest, KeywordsWithoutUsableTokensAreSkipped) {
  testing_support::RuntimeLogCapture log;
  // An empty list (a word missing from the lexicon), a pdf the scorer does not have, a list
  // missing altogether (fewer lists than keywords), and one good keyword.
  WinRun run(EarlyTable(30), {Kw("EMPTY"), Kw("WIDE"), Kw("A B"), Kw("LOST")},
          {{}, {1, 7}, {1, 2}}, Options(20, 5));
  EXPECT_TRUE(log.Contains("EMPTY, WIDE, LOST"));
  EXPECT_FALSE(run.dec->Params()[0].usable);
  EXPECT_FALSE(run.dec->Params()[1].usable);
  EXPECT_TRUE(run.dec->Params()[2].usable);
  EXPECT_EQ(run.dec->Params().size(), 3u);  // no list, no tables
  run.Feed(30, 3);
  run.Finish();
  ASSERT_FALSE(run.hits.empty());
  for (const auto& d : run.hits) EXPECT_EQ(d->keyword_id, 2);
  // Only skipped keywords: nothing is ever a candidate.
  WinRun none(EarlyTable(30), {Kw("EMPTY", 0.0f)}, {{}}, Options(20, 5));
  none.Feed(30, 1);
  none.Finish();
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.dec->BestKeyword(), -1);
}

// At 0.1 s a phone, a 60-frame window of 20 ms frames holds 12 phones: a longer keyword gets a
// window of its own, up to the 200 frames held (40 phones); a keyword none of whose
// pronunciations fits even that is named, once.
TEST(CtcWinDecoderTest, LongKeywordsGetLongerWindowsUpToTheHistory) {
  const auto tokens = [](int n) {
    std::vector<int32_t> t;
    for (int i = 0; i < n; ++i) t.push_back(1 + i % 2);
    return t;
  };
  struct Case {
    std::vector<std::string> names;
    std::vector<std::vector<int32_t>> pdfs;
    std::vector<int32_t> keyword_of_list;
    std::vector<int> frames;  // each list's window
    std::string named;        // "" none
  };
  const std::vector<Case> cases = {
      // Twelve fit the shared window at 0.1 s a phone; thirteen get room at 0.15 s a phone.
      {{"TWELVE", "THIRTEEN"}, {tokens(12), tokens(13)}, {0, 1}, {60, 98}, ""},
      {{"TWENTY-SIX", "TWENTY-SEVEN"}, {tokens(26), tokens(27)}, {0, 1}, {195, 200}, ""},
      {{"FORTY"}, {tokens(40)}, {0}, {200}, ""},
      {{"LONG", "EMPTY", "SHORT"}, {tokens(41), {}, tokens(2)}, {0, 1, 2}, {200, 0, 60}, "LONG"},
      // Two ways to say the first keyword, one short; two long ways to say the second.
      {{"EITHER", "LONG"}, {tokens(41), tokens(2), tokens(41), tokens(50)}, {0, 0, 1, 1},
       {200, 60, 200, 200}, "LONG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    testing_support::RuntimeLogCapture log;
    std::vector<Keyword> keywords;
    for (const std::string& n : c.names) keywords.push_back(Kw(n));
    KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, keywords);
    graph.SetKeywordPdfs(c.pdfs, c.keyword_of_list);
    ScriptedScorer scorer(EarlyTable(30));
    CtcWinDecoder dec(Options(60, 5), &graph, nullptr, &scorer);
    dec.SetFrameShiftSec(0.02f);
    dec.SetFrameShiftSec(0.02f);
    ASSERT_EQ(dec.Params().size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      if (dec.Params()[i].usable) {
        EXPECT_EQ(dec.Params()[i].num_frames, c.frames[i]) << i;
      }
    }
    EXPECT_EQ(dec.WindowLength(), 60);
    const std::string head = "keywords of more than 40 phones may be longer than the 4.0 s";
    if (c.named.empty()) {
      EXPECT_FALSE(log.Contains(head));
    } else {
      EXPECT_EQ(log.Count(head + " the decoder holds and never be spotted: " + c.named), 1);
    }
  }
}

// A keyword of 8 phones said over 32 frames, with a 20-frame window of 10 ms frames: its own
// 120-frame window holds it and finds it whole.
TEST(CtcWinDecoderTest, ALongKeywordIsFoundInItsOwnWindow) {
  std::vector<std::pair<std::vector<float>, int>> runs = {{kBlank, 40}};
  for (int i = 0; i < 8; ++i) runs.push_back({i % 2 == 0 ? kA : kB, 4});
  runs.push_back({kBlank, 60});
  WinRun run(Runs(runs), {Kw("LONG", 0.5f)}, {{1, 2, 1, 2, 1, 2, 1, 2}}, Options(20, 5));
  ASSERT_EQ(run.dec->Params()[0].num_frames, 120);
  run.Feed(132, 4);
  run.Finish();
  ASSERT_FALSE(run.hits.empty());
  bool whole = false;
  for (const auto& d : run.hits) {
    EXPECT_EQ(d->keyword_id, 0);
    // sqrt(0.8^4 x 0.9^4)
    EXPECT_NEAR(d->pam, 0.5184f, 1e-5f);
    whole = whole || (std::fabs(d->start_time - 0.40f) < 1e-6f && d->duration_frames == 31);
  }
  EXPECT_TRUE(whole);
}

// The same keyword said slowly, 0.14 s a phone (112 frames): longer than the 80 frames the
// phones take at 0.1 s, it still fits the window and one alignment spans all of it.
TEST(CtcWinDecoderTest, ALongKeywordSaidSlowlyStillFitsItsWindow) {
  std::vector<std::pair<std::vector<float>, int>> runs = {{kBlank, 40}};
  for (int i = 0; i < 8; ++i) runs.push_back({i % 2 == 0 ? kA : kB, 14});
  runs.push_back({kBlank, 60});
  WinRun run(Runs(runs), {Kw("LONG", 0.5f)}, {{1, 2, 1, 2, 1, 2, 1, 2}}, Options(20, 5));
  run.Feed(212, 4);
  run.Finish();
  bool whole = false;
  for (const auto& d : run.hits) {
    EXPECT_NEAR(d->pam, 0.5184f, 1e-5f);
    // From the first phone's first frame to (or past, into the blank) the last one's last.
    whole = whole || (std::fabs(d->start_time - 0.40f) < 1e-6f && d->duration_frames >= 111);
  }
  EXPECT_TRUE(whole);
}

// "A B" said two ways (a b, or b a) and another keyword: each way is aligned on its own and a
// hit on either is reported as "A B".
TEST(CtcWinDecoderTest, EachPronunciationOfAKeywordIsSearchedForApart) {
  ScriptedScorer scorer(Runs({{kBlank, 5}, {kB, 2}, {kA, 3}, {kBlank, 20}}));
  KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, {Kw("A B"), Kw("X")});
  graph.SetKeywordPdfs({{1, 2}, {2, 1}, {3, 4}}, {0, 0, 1});
  CtcWinDecoder dec(Options(20, 5), &graph, nullptr, &scorer);
  dec.SetFrameShiftSec(0.01f);
  dec.BeginUtterance();
  std::vector<KwsrDetection*> out;
  dec.ProcessFrames(30, &out);
  ASSERT_EQ(dec.Params().size(), 3u);
  EXPECT_EQ(dec.Params()[1].keyword, 0);
  EXPECT_EQ(dec.Params()[2].keyword, 1);
  ASSERT_FALSE(out.empty());
  for (KwsrDetection* d : out) {
    EXPECT_EQ(d->keyword_id, 0);
    EXPECT_EQ(d->keyword, "A B");
    EXPECT_NEAR(d->pam, kPeakScore, 1e-6f);
    EXPECT_FLOAT_EQ(d->start_time, 0.05f);
    EXPECT_FLOAT_EQ(d->end_time, 0.09f);
    delete d;
  }
}

// The list's pause bound: a pause inside a word longer than the bound is another phrase
// ("Vera, talk" for "veritalk"), except before the word's last phone; a list without the
// bound or without its words' ends is not bounded.
TEST(CtcWinDecoderTest, APauseInsideAWordIsBounded) {
  const std::vector<float> kC = {0.04f, 0.02f, 0.02f, 0.9f, 0.02f};
  const struct Case {
    const char* what;
    int after_a;  // blank frames between a and b
    int after_b;  // between b and c
    std::vector<std::vector<int32_t>> word_ends;
    int bound;
    bool found;
  } cases[] = {
      {"short pause", 5, 2, {{2}}, 5, true},
      {"long pause inside the word", 6, 2, {{2}}, 5, false},
      {"long pause before the last phone", 2, 12, {{2}}, 5, true},
      {"long pause between two words", 12, 2, {{0, 2}}, 5, true},
      {"no bound", 12, 2, {{2}}, 0, true},
      {"words' ends not known", 12, 2, {}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScoreTable table =
        Runs({{kBlank, 5}, {kA, 3}, {kBlank, c.after_a}, {kB, 3}, {kBlank, c.after_b}, {kC, 3},
              {kBlank, 10}});
    const int frames = static_cast<int>(table.size());
    ScriptedScorer scorer(table);
    std::unique_ptr<KwsrGraph> graph(new KwsrGraph(nullptr, 0, 0, 1, {}, {}, {Kw("A B C")}));
    graph->SetKeywordPdfs({{1, 2, 3}}, {0}, c.word_ends);
    graph->SetWordPauseFrames(c.bound);
    CtcWinDecoder dec(Options(frames, frames), graph.get(), nullptr, &scorer);
    dec.SetFrameShiftSec(0.01f);
    dec.BeginUtterance();
    std::vector<KwsrDetection*> out;
    dec.ProcessFrames(frames, &out);
    EXPECT_EQ(!out.empty(), c.found);
    for (KwsrDetection* d : out) delete d;
  }
}

// Two tokens peaking further apart than ctc_max_seg_interval_frms are two things said apart (a
// crowd's mumbled "hey" a while before a speaker's word), not the keyword; unless the first ends
// a word all of whose phones peak at ctc_word_alone_peak or higher (a clear "hey," and a pause).
// The default bounds nothing a window holds.
TEST(CtcWinDecoderTest, TokensPeakingTooFarApartAreNotTheKeyword) {
  const struct Case {
    const char* what;
    int gap;        // blank frames between the two segments; the peaks are 2 + gap apart
    int bound;      // 0: the option's default
    float a_peak;   // A's peak
    std::vector<std::vector<int32_t>> word_ends;  // {{0, 1}}: "A" and "B" are two words
    float alone;
    bool found;
  } cases[] = {
      {"peaks as far apart as the bound", 12, 14, 0.9f, {{1}}, -1.0f, true},
      {"peaks a frame further", 13, 14, 0.9f, {{1}}, -1.0f, false},
      {"a long pause under the default", 40, 0, 0.9f, {{1}}, -1.0f, true},
      {"adjacent segments, bound 2", 0, 2, 0.9f, {{1}}, -1.0f, true},
      {"one blank frame, bound 2", 1, 2, 0.9f, {{1}}, -1.0f, false},
      {"after a clear word", 20, 14, 0.9f, {{0, 1}}, 0.5f, true},
      {"after a word peaking at the bound", 20, 14, 0.5f, {{0, 1}}, 0.5f, true},
      {"after a weak word", 20, 14, 0.45f, {{0, 1}}, 0.5f, false},
      {"after a clear word, no exception", 20, 14, 0.9f, {{0, 1}}, -1.0f, false},
      {"inside a word", 20, 14, 0.9f, {{1}}, 0.5f, false},
      {"words' ends not known", 20, 14, 0.9f, {}, 0.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> a = Frame(0.05f, c.a_peak, 0.02f);
    const ScoreTable table =
        Runs({{kBlank, 5}, {a, 2}, {kBlank, c.gap}, {kB, 2}, {kBlank, 8}});
    const int frames = static_cast<int>(table.size());
    CtcWinDecoderOptions o = Options(frames, frames);
    if (c.bound > 0) o.ctc_max_seg_interval_frms = c.bound;
    o.ctc_word_alone_peak = c.alone;
    ScriptedScorer scorer(table);
    std::unique_ptr<KwsrGraph> graph(new KwsrGraph(nullptr, 0, 0, 1, {}, {}, {Kw("A B", 0.1f)}));
    graph->SetKeywordPdfs({{1, 2}}, {0}, c.word_ends);
    CtcWinDecoder dec(o, graph.get(), nullptr, &scorer);
    dec.SetFrameShiftSec(0.01f);
    dec.BeginUtterance();
    std::vector<KwsrDetection*> out;
    dec.ProcessFrames(frames, &out);
    EXPECT_EQ(!out.empty(), c.found);
    for (KwsrDetection* d : out) {
      EXPECT_NEAR(d->cc_confidence, std::sqrt(c.a_peak * 0.9f), 1e-5f);
      delete d;
    }
  }
}

// A keyword whose best alignment breaks the bound leaves the window to another keyword: "A B"
// and "B C" score alike and the earlier keyword wins a tie, unless it is refused.
TEST(CtcWinDecoderTest, AKeywordOverTheIntervalBoundLeavesTheWindowToAnother) {
  const std::vector<float> kAPeak = Frame(0.05f, 0.9f, 0.02f);
  const std::vector<float> kC = {0.04f, 0.02f, 0.02f, 0.9f, 0.02f};
  const ScoreTable table = Runs(
      {{kBlank, 5}, {kAPeak, 2}, {kBlank, 20}, {kB, 2}, {kBlank, 2}, {kC, 2}, {kBlank, 8}});
  const int frames = static_cast<int>(table.size());
  for (int bound : {100, 10}) {
    SCOPED_TRACE(bound);
    CtcWinDecoderOptions o = Options(frames, frames);
    o.ctc_max_seg_interval_frms = bound;
    WinRun run(table, {Kw("A B"), Kw("B C")}, {{1, 2}, {2, 3}}, o);
    run.Feed(frames, frames);
    // The whole window's decision is the last (an early trigger may come first).
    ASSERT_FALSE(run.hits.empty());
    EXPECT_EQ(run.hits.back()->keyword, bound == 100 ? "A B" : "B C");
  }
}

TEST(CtcWinDecoderTest, SelfDefinedKeywordJudgedAgainstZeroOrMinusHalf) {
  TempDir dir;
  const std::string pdf_file = dir.File("pdf_thresholds.txt");
  ASSERT_TRUE(testing_support::WriteFile(pdf_file, "1 -0.3\n2 -0.4\n"));
  const struct Case {
    bool with_file;
    float threshold1;
    const char* expect;
    bool hit;
  } cases[] = {
      {true, 0.5f, "accept,real am score=0.848528,expect threshold1=0", true},
      {false, 0.5f, "accept,real am score=0.848528,expect threshold1=-0.5", true},
      // Passing the own threshold does not skip the final threshold1 check.
      {true, 0.9f, "expect threshold1=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    testing_support::RuntimeLogCapture log;
    Keyword kw = Kw("MINE", c.threshold1);
    kw.self_define = true;
    CtcWinDecoderOptions o = Options(10, 5);
    if (c.with_file) o.pdf_threshold_file = pdf_file;
    WinRun run(EarlyTable(10), {kw}, {{1, 2}}, o);
    run.Feed(10, 10);
    EXPECT_EQ(!run.hits.empty(), c.hit);
    EXPECT_TRUE(log.Contains(c.expect));
    EXPECT_EQ(log.Contains("loss the pdfid2thres file, default threshold is -0.5"), !c.with_file);
    if (c.with_file) {
      EXPECT_FLOAT_EQ(run.dec->PdfThresholds()[1], -0.3f);
      EXPECT_FLOAT_EQ(run.dec->PdfThresholds()[2], -0.4f);
    }
  }
}

TEST(CtcWinDecoderTest, LastProcessFramesRealignsTheLastWindow) {
  // T = 20, shift 5: windows at R = 20 (0 .. 19) and R = 25 (5 .. 24), W0 = 10 after. a on
  // 24 .. 25 and b on 26 are whole only in a window ending at frame 26.
  const ScoreTable table = Runs({{kBlank, 24}, {kA, 2}, {kB, 1}});
  WinRun run(table, {Kw("A B")}, {{1, 2}}, Options(20, 5));
  run.Feed(27, 1);
  EXPECT_TRUE(run.hits.empty());
  EXPECT_EQ(run.dec->WindowStart(), 10);
  run.Finish();
  EXPECT_EQ(run.dec->WindowStart(), 7);
  ASSERT_EQ(run.hits.size(), 1u);
  EXPECT_FLOAT_EQ(run.hits[0]->start_time, 0.24f);
  EXPECT_FLOAT_EQ(run.hits[0]->end_time, 0.26f);

  // Fewer frames than a window: the window starts at 0.
  WinRun short_run(Runs({{kBlank, 3}, {kA, 2}, {kB, 1}, {kBlank, 6}}), {Kw("A B")}, {{1, 2}},
                Options(20, 5));
  short_run.Feed(12, 12);
  short_run.hits.clear();
  short_run.Finish();
  EXPECT_EQ(short_run.dec->WindowStart(), 0);
  ASSERT_EQ(short_run.hits.size(), 1u);
  EXPECT_FLOAT_EQ(short_run.hits[0]->start_time, 0.03f);

  // No frames: nothing, and no candidate.
  WinRun empty(table, {Kw("A B")}, {{1, 2}}, Options(20, 5));
  empty.Finish();
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_EQ(empty.dec->BestKeyword(), -1);
}

TEST(CtcWinDecoderTest, BigCallsKeepUpWithTheHistory) {
  // 250 frames in one call: the windows whose frames left the 200-frame history are skipped,
  // later ones are evaluated one per shift, so the keyword near the end is found.
  const ScoreTable table = Runs({{kBlank, 230}, {kA, 3}, {kB, 2}, {kBlank, 15}});
  WinRun run(table, {Kw("A B")}, {{1, 2}}, Options(50, 10));
  run.Feed(250, 250);
  EXPECT_EQ(run.dec->WindowStart(), 210);
  ASSERT_FALSE(run.hits.empty());
  for (const auto& d : run.hits) {
    EXPECT_FLOAT_EQ(d->start_time, 2.30f);
    EXPECT_FLOAT_EQ(d->end_time, 2.34f);
  }
}

TEST(CtcWinDecoderTest, HeldScoresAreTheLast200FramesAsScored) {
  const ScoreTable table = Runs({{kBlank, 230}, {kA, 3}, {kB, 2}, {kBlank, 15}});
  WinRun run(table, {Kw("A B")}, {{1, 2}}, Options(50, 10));
  EXPECT_EQ(run.dec->HeldScores(0), nullptr);  // nothing scored yet
  run.Feed(250, 7);
  ASSERT_EQ(run.dec->NumPdfs(), 5);
  // (frame, held?) : the oldest 50 frames left the history, frame 250 was never scored.
  for (const auto& c : std::vector<std::pair<int, bool>>{
           {-1, false}, {0, false}, {49, false}, {50, true}, {231, true}, {233, true}, {249, true},
           {250, false}}) {
    SCOPED_TRACE(c.first);
    const float* held = run.dec->HeldScores(c.first);
    ASSERT_EQ(held != nullptr, c.second);
    if (held != nullptr) {
      EXPECT_EQ(std::vector<float>(held, held + 5), table[c.first]);
    }
  }
  run.dec->BeginUtterance();
  EXPECT_EQ(run.dec->HeldScores(249), nullptr);
}

TEST(CtcWinDecoderTest, BeginUtteranceStartsOver) {
  WinRun run(EarlyTable(30), {Kw("A B")}, {{1, 2}}, Options(20, 5));
  run.Feed(30, 1);
  const size_t first = run.hits.size();
  EXPECT_EQ(run.scorer.begins, 1);
  run.dec->BeginUtterance();
  EXPECT_EQ(run.scorer.begins, 2);
  EXPECT_EQ(run.dec->CurFrame(), -1);
  EXPECT_EQ(run.dec->WindowStart(), 0);
  EXPECT_TRUE(run.dec->FirstWindow());
  run.Feed(30, 1);
  EXPECT_EQ(run.hits.size(), 2 * first);
  run.dec->EndUtterance();
  EXPECT_EQ(run.scorer.ends, 1);
}

TEST(CtcWinDecoderTest, PrintScoreAndWrongCallsGoToTheLog) {
  testing_support::RuntimeLogCapture log;
  CtcWinDecoderOptions o = Options(10, 5);
  o.ctc_print_score = true;
  WinRun run(EarlyTable(10), {Kw("A B")}, {{1, 2}}, o);
  run.Feed(6, 6);
  // Frame 5 (a): the extended labels blank, a, blank, b, blank, then the three best pdfs.
  EXPECT_TRUE(log.Contains(
      "keyword=0, t=5:\t0.100\t0.800\t0.100\t0.040\t0.100\t"
      "top0: index=1,score=0.800; top1: index=0,score=0.100; top2: index=2,score=0.040; "));
  EXPECT_EQ(log.Count("keyword=0, t="), 6);
  EXPECT_EQ(run.dec->GetAsrResult(), "");
  EXPECT_TRUE(run.dec->GetAlignResult().empty());
  EXPECT_TRUE(log.Contains("wrong function call:CtcWinDecoder::GetAsrResult"));
  EXPECT_TRUE(log.Contains("wrong function call:CtcWinDecoder::GetAlignResult"));
  EXPECT_EQ(run.dec->GetThresholdStatus(), 0);
}

TEST(CtcWinDecoderTest, OutOfRangeOptionsAreClamped) {
  // The option reader refuses these; built directly, the decoder stays inside its history.
  CtcWinDecoderOptions o = Options(500, 0);
  WinRun run(EarlyTable(30), {Kw("A B")}, {{1, 2}}, o);
  EXPECT_EQ(run.dec->WindowLength(), CtcWinDecoder::kHistoryFrames);
  EXPECT_EQ(run.dec->ShiftFrames(), 1);
  run.Feed(30, 7);
  run.Finish();
  EXPECT_FALSE(run.hits.empty());
}

// ---- the search's short cuts against the plain search ----------------------------------------

// The plain search over rows 0 .. n - 1, every keyword in turn: full state-by-frame tables in
// the log domain, the first best keyword kept. The decoder's candidate must be the same, bit
// for bit, whatever keywords it leaves out.
struct Candidate {
  int keyword = -1;
  float score = -FLT_MAX;
  int first = -1;
  int last = -1;
};

Candidate PlainSearch(const ScoreTable& table, const std::vector<std::vector<int32_t>>& tokens) {
  const int n = static_cast<int>(table.size());
  const auto logp = [&](int t, int q) {
    const float v = table[t][q];
    return v > 0.0f ? std::log(v) : -std::numeric_limits<float>::infinity();
  };
  Candidate best;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::vector<int32_t>& tok = tokens[k];
    const int num_tokens = static_cast<int>(tok.size());
    std::vector<int32_t> lab(2 * tok.size() + 1, 0);
    for (int i = 0; i < num_tokens; ++i) lab[2 * i + 1] = tok[i];
    const int states = static_cast<int>(lab.size());
    std::vector<std::vector<float>> alpha(states, std::vector<float>(n, -INFINITY));
    std::vector<std::vector<int>> back(states, std::vector<int>(n, 0));
    alpha[0][0] = logp(0, lab[0]);
    alpha[1][0] = logp(0, lab[1]);
    for (int t = 1; t < n; ++t) {
      for (int s = 0; s < states; ++s) {
        float b = alpha[s][t - 1];
        int from = s;
        if (s > 0 && alpha[s - 1][t - 1] > b) b = alpha[s - 1][t - 1], from = s - 1;
        if (s >= 2 && lab[s] != 0 && lab[s] != lab[s - 2] && alpha[s - 2][t - 1] > b) {
          b = alpha[s - 2][t - 1], from = s - 2;
        }
        alpha[s][t] = logp(t, lab[s]) + b;
        back[s][t] = from;
      }
    }
    Candidate ends[2];
    for (int e = 0; e < 2; ++e) {
      std::vector<int> path(n);
      for (int t = n - 1, s = states - 2 + e; t >= 0; --t) {
        path[t] = lab[s];
        if (t > 0) s = back[s][t];
      }
      std::vector<std::pair<int, int>> segs;
      bool extra = false;
      for (int t = 0; t < n; ++t) {
        if (path[t] == 0) continue;
        if (t > 0 && path[t - 1] == path[t]) {
          segs.back().second = t;
        } else if (static_cast<int>(segs.size()) == num_tokens) {
          extra = true;
        } else {
          segs.emplace_back(t, t);
        }
      }
      if (extra || static_cast<int>(segs.size()) != num_tokens) continue;
      double product = 1.0;
      for (int i = 0; i < num_tokens; ++i) {
        float m = -FLT_MAX;
        for (int t = segs[i].first; t <= segs[i].second; ++t) m = std::max(m, table[t][tok[i]]);
        product *= m;
      }
      ends[e] = {static_cast<int>(k), static_cast<float>(std::sqrt(product)), segs[0].first,
                 segs[num_tokens - 1].second};
    }
    const Candidate& c = ends[1].score > ends[0].score ? ends[1] : ends[0];
    if (c.score > best.score) best = c;
  }
  return best;
}

// Posteriors of `frames` frames over `pdfs` pdfs: peaked at random, some rounded to a few
// levels (ties between keywords and paths), some with zeros (paths of no evidence).
ScoreTable RandomTable(std::mt19937* rng, int frames, int pdfs, int kind) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  ScoreTable table;
  for (int t = 0; t < frames; ++t) {
    std::vector<float> row(static_cast<size_t>(pdfs));
    float sum = 0.0f;
    for (float& v : row) {
      v = std::pow(u(*rng), 4.0f);
      if (kind == 1) v = std::round(v * 4.0f) / 4.0f;
      if (kind == 2 && u(*rng) < 0.3f) v = 0.0f;
      sum += v;
    }
    for (float& v : row) v = sum > 0.0f ? v / sum : 0.0f;
    if (kind == 1) {
      for (float& v : row) v = std::round(v * 8.0f) / 8.0f;
    }
    table.push_back(row);
  }
  return table;
}

TEST(CtcWinDecoderTest, TheCandidateIsThePlainSearchsOnRandomLists) {
  const unsigned seed = 20261216;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kPdfs = 6;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int frames = 20 + static_cast<int>(rng() % 60);
    const ScoreTable table = RandomTable(&rng, frames, kPdfs, round % 3);
    // Keywords of 1 .. 40 tokens (some longer than the table), a few said twice.
    std::vector<std::vector<int32_t>> tokens;
    std::vector<Keyword> keywords;
    for (int k = 0; k < 80; ++k) {
      if (k > 0 && rng() % 10 == 0) {
        tokens.push_back(tokens[rng() % tokens.size()]);
      } else {
        tokens.emplace_back(1 + rng() % 40);
        for (int32_t& q : tokens.back()) q = 1 + static_cast<int32_t>(rng() % (kPdfs - 1));
      }
      keywords.push_back(Kw("K" + std::to_string(k), 0.0f));
    }
    WinRun run(table, keywords, tokens, Options(frames, 10));
    run.Feed(frames, frames);
    const Candidate want = PlainSearch(table, tokens);
    EXPECT_EQ(run.dec->BestKeyword(), want.keyword);
    EXPECT_EQ(run.dec->BestResult().score, want.score);
    EXPECT_EQ(run.dec->BestResult().first_frame, want.first);
    EXPECT_EQ(run.dec->BestResult().last_frame, want.last);
  }
}

// A keyword that cannot beat the candidate so far, or has fewer frames than tokens, is not
// aligned at all: with one keyword said and many whose tokens were not, the said one is
// aligned alone, and so are keywords that fit no window.
TEST(CtcWinDecoderTest, KeywordsThatCannotWinAreNotAligned) {
  const ScoreTable table = Runs({{kBlank, 5}, {kA, 3}, {kB, 3}, {kBlank, 9}});
  const struct Case {
    const char* what;
    std::vector<std::vector<int32_t>> tokens;
    int best;
    int aligned;
  } cases[] = {
      {"said among unsaid", {{3, 4}, {4, 3}, {1, 2}, {3, 3}, {4, 4, 3}}, 2, 1},
      {"longer than the window", {std::vector<int32_t>(21, 1), {1, 2}}, 1, 1},
      {"only longer than the window", {std::vector<int32_t>(21, 1)}, -1, 0},
      {"a token twice needs a blank between", {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Keyword> kws;
    for (size_t i = 0; i < c.tokens.size(); ++i) kws.push_back(Kw("K" + std::to_string(i)));
    WinRun run(table, kws, c.tokens, Options(20, 5));
    run.Feed(20, 20);
    EXPECT_EQ(run.dec->BestKeyword(), c.best);
    EXPECT_EQ(run.dec->AlignedKeywords(), c.aligned);
  }
}

// Of two keywords scoring alike the earlier one is the candidate, also when the later one's
// bound is the higher and it is aligned first: a's best frame (2) lies after b's only one.
TEST(CtcWinDecoderTest, AnEarlierKeywordScoringAlikeWinsWhateverItsBound) {
  const ScoreTable table = {
      {0.5f, 0.5f, 0.0f, 0.5f, 0.0f}, {0.1f, 0.0f, 0.9f, 0.0f, 0.9f},
      {0.5f, 0.99f, 0.0f, 0.0f, 0.0f}, {0.9f, 0.0f, 0.0f, 0.0f, 0.0f},
      {0.9f, 0.0f, 0.0f, 0.0f, 0.0f},  {0.9f, 0.0f, 0.0f, 0.0f, 0.0f}};
  WinRun run(table, {Kw("C D"), Kw("A B")}, {{3, 4}, {1, 2}}, Options(6, 5));
  run.Feed(6, 6);
  EXPECT_EQ(run.dec->BestKeyword(), 0);
  EXPECT_EQ(run.dec->BestResult().score, static_cast<float>(std::sqrt(0.5 * static_cast<double>(0.9f))));
  EXPECT_EQ(run.dec->AlignedKeywords(), 2);
}

}  // namespace
