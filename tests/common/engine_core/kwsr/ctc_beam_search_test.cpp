/*
 * Tests the CTC prefix beam search from its helpers up to whole runs. The helpers are checked
 * alone; then Start is called, frames of posteriors go through Process one at a time, and
 * GetPrefix is read after each. Class 0 is the blank, and the other classes are tokens that can
 * extend a prefix. pb and pnb split the probability of a prefix into paths ending in the blank and
 * paths ending in a token. Small cases are worked by hand, and a long run is compared with results
 * that a Python script writes to a temporary directory.
 */
#include "common/engine_core/kwsr/ctc_beam_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_runtime.h"
#include "support/temp_dir.h"

namespace {

using quor::CtcBeamSearch;
using quor::CtcNode;
using quor::CtcPrefix;
using quor::GetTopK;
using quor::IsSubarray;

// The result is the index of the first contiguous match, and -1 when there is none; an empty
// pattern matches at 0. For {1, 2, 1, 2, 3} and {1, 2, 3}, start 0 fails at the third element and
// start 2 matches.
TEST(CtcIsSubarrayTest, Table) {
  const struct Case {
    std::vector<int32_t> sequence;
    std::vector<int32_t> pattern;
    int index;
  } cases[] = {
      {{3, 4, 5}, {4, 5}, 1},
      {{4, 5}, {4, 5}, 0},
      {{4}, {4, 5}, -1},
      {{4, 6}, {4, 5}, -1},
      {{}, {4}, -1},
      {{1, 2, 1, 2, 3}, {1, 2, 3}, 2},  // the first start that fails does not hide a later one
      {{2, 2, 2}, {2, 2}, 0},
      {{1, 3, 2}, {1, 2}, -1},          // runs must be contiguous
      {{7, 8}, {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSubarray(c.sequence, c.pattern), c.index)
        << ::testing::PrintToString(c.sequence) << " " << ::testing::PrintToString(c.pattern);
  }
}

std::vector<int> Classes(const std::vector<CtcNode>& nodes) {
  std::vector<int> out;
  for (const CtcNode& n : nodes) out.push_back(n.token);
  return out;
}

// Classes come back by falling probability, ties by rising class number. With k = 3, {0.2, 0.3,
// 0.3, 0.2} yields 1 and 2, then 0 rather than 3. Values must exceed 0.05 and be finite, so fewer
// than k nodes, even none, may return.
TEST(CtcGetTopKTest, TiesFloorAndOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct Case {
    std::vector<float> probs;
    int k;
    std::vector<int> classes;
  } cases[] = {
      {{0.1f, 0.4f, 0.2f, 0.3f}, 2, {1, 3}},
      {{0.3f, 0.3f, 0.3f, 0.1f}, 2, {0, 1}},      // among equals the lower class wins
      {{0.2f, 0.3f, 0.3f, 0.2f}, 3, {1, 2, 0}},
      {{0.05f, 0.9f, 0.04f, 0.01f}, 4, {1}},      // 0.05 itself is not above the floor
      {{0.02f, 0.03f, 0.01f}, 3, {}},
      {{0.5f, 0.5f}, 5, {0, 1}},                  // more slots than classes
      {{nan, 0.6f, inf, 0.3f}, 2, {1, 3}},        // values that are not finite never enter
  };
  for (const Case& c : cases) {
    const std::vector<CtcNode> nodes =
        GetTopK(c.probs.data(), static_cast<int>(c.probs.size()), c.k, 7);
    EXPECT_EQ(Classes(nodes), c.classes) << ::testing::PrintToString(c.probs) << " k=" << c.k;
    for (const CtcNode& n : nodes) {
      EXPECT_EQ(n.frame, 7);
      EXPECT_EQ(n.prob, c.probs[n.token]);
    }
  }
}

struct ScoredInt {
  float score;
  int id;
};
struct HigherScore {
  bool operator()(const ScoredInt& a, const ScoredInt& b) const { return a.score > b.score; }
};

TEST(CtcTopNTest, KeepsTheBestAndPeeksTheWorst) {
  quor::TopN<ScoredInt, HigherScore> top(3);
  EXPECT_TRUE(top.Push({0.5f, 0}));
  EXPECT_TRUE(top.Push({0.1f, 1}));
  EXPECT_EQ(top.PeekBottom().id, 1);  // not yet full: found by a scan
  EXPECT_TRUE(top.Push({0.7f, 2}));
  EXPECT_EQ(top.PeekBottom().id, 1);
  EXPECT_FALSE(top.Push({0.1f, 3}));  // equal to the worst: dropped
  EXPECT_FALSE(top.Push({0.05f, 4}));
  // The kept scores are 0.5, 0.1 and 0.7, so 0.6 pushes out 0.1, and 0.5 (id 0) becomes the new
  // worst.
  EXPECT_TRUE(top.Push({0.6f, 5}));   // replaces the worst
  EXPECT_EQ(top.PeekBottom().id, 0);
  EXPECT_EQ(top.size(), 3u);
  std::vector<int> ids;
  // Extract hands the items over best first and leaves the container empty.
  for (const ScoredInt& s : top.Extract()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int>{2, 5, 0}));
  EXPECT_TRUE(top.empty());
}

// Runs the search over frames given as rows of posteriors and returns the beam after each.
std::vector<std::vector<CtcPrefix>> RunFrames(CtcBeamSearch* search,
                                        const std::vector<std::vector<float>>& frames) {
  std::vector<std::vector<CtcPrefix>> beams;
  for (const std::vector<float>& f : frames) {
    // One frame is a single column with one row per class, so the row index is the token number.
    quor::ynnFloatRuntimeMatrix column(f.size(), 1);
    for (size_t c = 0; c < f.size(); ++c) column(c, 0) = f[c];
    search->Process(column);
    beams.push_back(search->GetPrefix());
  }
  return beams;
}

TEST(CtcBeamSearchTest, StartHoldsTheEmptyPrefix) {
  CtcBeamSearch search(5, 10);
  search.Start();
  const std::vector<CtcPrefix> beam = search.GetPrefix();
  // All probability starts on the empty prefix, counted as ending in the blank, so the first frame
  // multiplies by 1.
  ASSERT_EQ(beam.size(), 1u);
  EXPECT_TRUE(beam[0].labels.empty());
  EXPECT_EQ(beam[0].pb, 1.0f);
  EXPECT_EQ(beam[0].pnb, 0.0f);
  EXPECT_EQ(search.frame(), 0);
}

// Two frames worked by hand: a token then the blank, with the repeat and merge rules.
TEST(CtcBeamSearchTest, TwoFramesByHand) {
  CtcBeamSearch search(2, 10);
  search.Start();
  const auto beams = RunFrames(&search, {{0.3f, 0.7f, 0.0f}, {0.6f, 0.4f, 0.0f}});
  // Frame 0: [1] pnb 0.7; [] pb 0.3.
  ASSERT_EQ(beams[0].size(), 2u);
  EXPECT_EQ(beams[0][0].labels, std::vector<int32_t>{1});
  EXPECT_FLOAT_EQ(beams[0][0].pnb, 0.7f);
  EXPECT_FLOAT_EQ(beams[0][1].pb, 0.3f);
  // Frame 1: [1] pb 0.7*0.6, pnb 0.7*0.4 (continued) + 0.3*0.4 (from the empty prefix);
  // [] pb 0.3*0.6.
  ASSERT_EQ(beams[1].size(), 2u);
  const CtcPrefix& one = beams[1][0];
  EXPECT_EQ(one.labels, std::vector<int32_t>{1});
  EXPECT_FLOAT_EQ(one.pb, 0.42f);
  EXPECT_FLOAT_EQ(one.pnb, 0.28f + 0.12f);
  EXPECT_EQ(one.last_token, 1);  // the blank came first, the token candidate last
  EXPECT_EQ(one.blank_run, 1);
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_EQ(one.nodes[0].frame, 0);  // the peak stays at 0.7
  EXPECT_FLOAT_EQ(one.nodes[0].prob, 0.7f);
  EXPECT_FLOAT_EQ(beams[1][1].pb, 0.18f);
  EXPECT_EQ(beams[1][1].blank_run, 2);
  EXPECT_EQ(search.frame(), 2);
}

TEST(CtcBeamSearchTest, NoCandidateStartsOver) {
  CtcBeamSearch search(5, 10);
  search.Start();
  // In the second frame both values are below the 0.05 floor, so no candidate is left to carry the
  // beam on. It falls back to the lone empty prefix, and the earlier [1] is lost.
  const auto beams = RunFrames(&search, {{0.1f, 0.9f}, {0.04f, 0.04f}});
  EXPECT_EQ(beams[0][0].labels, std::vector<int32_t>{1});
  ASSERT_EQ(beams[1].size(), 1u);
  EXPECT_TRUE(beams[1][0].labels.empty());
  EXPECT_EQ(beams[1][0].pb, 1.0f);
}

// A prefix that has not grown for more than 100 blank frames leaves the beam.
TEST(CtcBeamSearchTest, LongBlankRunDropsThePrefix) {
  CtcBeamSearch search(5, 10);
  search.Start();
  // Frame 0 puts token 1 in the beam with probability 1, and the frames after it are pure blank.
  // For n >= 1, beams[n] therefore follows exactly n blank frames.
  std::vector<std::vector<float>> frames = {{0.0f, 1.0f}};
  for (int i = 0; i < 101; ++i) frames.push_back({1.0f, 0.0f});
  const auto beams = RunFrames(&search, frames);
  // Gives the blank run of the prefix [1], or -1 when that prefix is not in the beam.
  auto has_token = [](const std::vector<CtcPrefix>& beam) {
    for (const CtcPrefix& p : beam) {
      if (p.labels == std::vector<int32_t>{1}) return p.blank_run;
    }
    return -1;
  };
  EXPECT_EQ(has_token(beams[100]), 100);  // 100 blank frames: still there
  EXPECT_EQ(has_token(beams[101]), -1);   // the 101st drops it
  // Nothing is left, so the beam starts over.
  ASSERT_EQ(beams[101].size(), 1u);
  EXPECT_TRUE(beams[101][0].labels.empty());
}

TEST(CtcBeamSearchTest, PathBeamBoundsTheBeam) {
  // Four candidates per frame are allowed but only three prefixes are kept. After the first frame
  // [], [1], [2] and [3] hold 0.1, 0.4, 0.3 and 0.2, so the empty prefix is cut.
  CtcBeamSearch search(4, 3);
  search.Start();
  const auto beams = RunFrames(&search, {{0.1f, 0.4f, 0.3f, 0.2f}, {0.1f, 0.4f, 0.3f, 0.2f}});
  for (const auto& beam : beams) {
    EXPECT_EQ(beam.size(), 3u);
    for (size_t i = 1; i < beam.size(); ++i) EXPECT_GE(beam[i - 1].Score(), beam[i].Score());
  }
}

TEST(CtcBeamSearchTest, WidthsBelowOneAreClamped) {
  // With one candidate per frame only token 1 at 0.8 is taken; the blank at 0.2 is left out, and
  // the beam holds [1] alone.
  CtcBeamSearch search(0, -3);
  EXPECT_EQ(search.score_beam(), 1);
  EXPECT_EQ(search.path_beam(), 1);
  search.Start();
  const auto beams = RunFrames(&search, {{0.2f, 0.8f}});
  ASSERT_EQ(beams[0].size(), 1u);
  EXPECT_EQ(beams[0][0].labels, std::vector<int32_t>{1});
}

// ---- against the independent double-precision search ------------------------------------------

struct RefPrefix {
  double pb;
  double pnb;
  int last;
  int run;
  // Comma-separated token:frame:probability items, or "-" when there are none, kept as text until
  // SameNodes parses them.
  std::string nodes;
};

// Builds the key used in the reference file: labels 3 and 5 become "3,5". The empty prefix needs
// "-" because reading words with >> cannot yield an empty one.
std::string LabelsText(const std::vector<int32_t>& labels) {
  if (labels.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) out += (i ? "," : "") + std::to_string(labels[i]);
  return out;
}

bool Close(double want, double got) {
  // The tolerance is relative to the larger value, so tiny probabilities are held to the same
  // precision as large ones. 0.50000 and 0.50004 agree, being 0.00004 apart with about 0.00005
  // allowed; two zeros agree because <= admits a difference of 0.
  return std::fabs(want - got) <= 1e-4 * std::max(std::fabs(want), std::fabs(got));
}

// Node frames and tokens must match exactly and peaks within the tolerance.
::testing::AssertionResult SameNodes(const std::string& want, const std::vector<CtcNode>& got) {
  std::vector<CtcNode> parsed;
  if (want != "-") {
    std::stringstream ss(want);
    std::string item;
    while (std::getline(ss, item, ',')) {
      CtcNode n;
      double p = 0;
      if (std::sscanf(item.c_str(), "%d:%d:%lf", &n.token, &n.frame, &p) != 3) {
        return ::testing::AssertionFailure() << "bad node " << item;
      }
      n.prob = static_cast<float>(p);
      parsed.push_back(n);
    }
  }
  if (parsed.size() != got.size()) return ::testing::AssertionFailure() << "node count";
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i].token != got[i].token || parsed[i].frame != got[i].frame ||
        !Close(parsed[i].prob, got[i].prob)) {
      return ::testing::AssertionFailure() << "node " << i << " differs: want " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(CtcBeamSearchTest, AgreesWithTheDoublePrecisionReference) {
  testing_support::TempDir dir;
  const std::string cmd = std::string(VERITALK_PYTHON_EXE) + " " + CTC_PREFIX_REFERENCE + " " +
                          dir.path() + " --frames 200 --classes 8 --score-beam 5 --path-beam 10";
  // The script must finish before its two files are read; a non-zero status ends the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::vector<float>> frames;
  {
    std::istringstream in(testing_support::ReadFile(dir.File("posteriors.txt")));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      frames.emplace_back();
      std::string v;
      while (row >> v) frames.back().push_back(std::strtof(v.c_str(), nullptr));
    }
  }
  ASSERT_EQ(frames.size(), 200u);
  // Both widths must equal the --score-beam and --path-beam values given to the script, or the
  // beams would not correspond.
  CtcBeamSearch search(5, 10);
  search.Start();
  const auto beams = RunFrames(&search, frames);

  std::istringstream expected(testing_support::ReadFile(dir.File("expected.txt")));
  std::string word;
  // Counts compared prefixes: 200 frames with at most 10 each allow 2000, and the bound of 1500 at
  // the end demands more than 7.5 a frame on average.
  int checked = 0;
  int longest = 0;
  for (size_t t = 0; t < beams.size(); ++t) {
    int frame = -1;
    size_t count = 0;
    // Each block starts with the word frame, the frame index and the prefix count, followed by
    // that many records of labels, pb, pnb, last token, blank run and nodes. Checking the header
    // stops the test as soon as the reading gets out of step.
    ASSERT_TRUE(expected >> word >> frame >> count) << t;
    ASSERT_EQ(word, "frame");
    ASSERT_EQ(frame, static_cast<int>(t));
    // Keyed by labels, so the order of prefixes within a frame is not compared with the reference;
    // the equal count and the lookup of each prefix compare the contents.
    std::map<std::string, RefPrefix> want;
    for (size_t i = 0; i < count; ++i) {
      std::string labels;
      RefPrefix r;
      ASSERT_TRUE(expected >> labels >> r.pb >> r.pnb >> r.last >> r.run >> r.nodes);
      want[labels] = r;
    }
    ASSERT_EQ(beams[t].size(), count) << "frame " << t;
    for (const CtcPrefix& p : beams[t]) {
      const std::string key = LabelsText(p.labels);
      auto it = want.find(key);
      ASSERT_NE(it, want.end()) << "frame " << t << ": prefix " << key << " not in the reference";
      EXPECT_TRUE(Close(it->second.pb, p.pb)) << "frame " << t << " " << key << " pb "
                                              << it->second.pb << " vs " << p.pb;
      EXPECT_TRUE(Close(it->second.pnb, p.pnb)) << "frame " << t << " " << key << " pnb "
                                                << it->second.pnb << " vs " << p.pnb;
      EXPECT_EQ(it->second.last, p.last_token) << "frame " << t << " " << key;
      EXPECT_EQ(it->second.run, p.blank_run) << "frame " << t << " " << key;
      EXPECT_TRUE(SameNodes(it->second.nodes, p.nodes)) << "frame " << t << " " << key;
      longest = std::max(longest, static_cast<int>(p.labels.size()));
      ++checked;
    }
  }
  // The run must have exercised a full beam of long prefixes.
  EXPECT_GT(checked, 1500);
  EXPECT_GE(longest, 8);
}

}  // namespace
