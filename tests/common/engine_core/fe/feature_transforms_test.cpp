// Delta, context expansion, concatenation and decimation on hand-made frames.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/feature_transforms.h"

namespace {

using quor::Concatenator;
using quor::ContextExpansion;
using quor::Decimate;
using quor::Delta;
using quor::FeatureBuffer;
using quor::FrontendComponentInterface;
using quor::ParseOptions;

// One input (a feature buffer fed by the test) -> stage -> output buffer.
struct Chain {
  explicit Chain(int dim) : po("test"), in(&po, "In"), out(&po, "Out") { in.SetInputDim(dim); }
  // The order matters. Options are read before any Init, so the stages see them when they set
  // themselves up, and Init runs from input to output because each stage takes its dimension from
  // the one before it. The chain only borrows the stage, which the test owns.
  void Build(FrontendComponentInterface* s, const std::string& config = "") {
    stage = s;
    s->ConnectToPred(&in);
    out.ConnectToPred(s);
    if (!config.empty()) {
      EXPECT_EQ(po.ReadConfigString(config), 0);
    }
    in.Init();
    s->Init();
    out.Init();
  }
  // One frame is carried through by hand: in passes it to the stage, and the stage passes what it
  // can to out. Nothing calls out.Process, so results pile up in out's input queue, where Frames
  // reads them.
  void Push(const std::vector<float>& f) {
    ASSERT_TRUE(in.ReceiveOneFrameFromPrecedingComponent(nullptr, f.data(), static_cast<int>(f.size())));
    in.Process();
    stage->Process();
  }
  // Copies the frames without removing them, so a test can look before and after Finalize.
  std::vector<std::vector<float>> Frames() {
    std::vector<std::vector<float>> v;
    auto& q = out.InputQueue(0);
    for (unsigned long i = 0; i < q.Count(); ++i) v.emplace_back(q.Frame(i), q.Frame(i) + q.Rows());
    return v;
  }
  // po has to be declared first: members are built in declaration order, and both buffers take its
  // address.
  ParseOptions po;
  FeatureBuffer in, out;
  FrontendComponentInterface* stage = nullptr;
};

TEST(Delta, ScalesFollowTheRecursion) {
  // With window 2 the weight at offset t is t / (2 * (1 + 4)), so t = 2 gives 0.2.
  const auto s1 = Delta::ComputeScales(2, 1);
  const std::vector<float> want1 = {-0.2f, -0.1f, 0.0f, 0.1f, 0.2f};
  ASSERT_EQ(s1.size(), want1.size());
  for (size_t i = 0; i < s1.size(); ++i) EXPECT_NEAR(s1[i], want1[i], 1e-7);
  const auto s2 = Delta::ComputeScales(2, 2);
  // Applying a 5-tap filter twice spans 5 + 5 - 1 = 9 taps.
  ASSERT_EQ(s2.size(), 9u);
  // Order 2 is the order-1 filter applied twice: symmetric, summing to 0, centre -0.1.
  double sum = 0.0;
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(s2[i], s2[8 - i], 1e-7);
    sum += s2[i];
  }
  EXPECT_NEAR(sum, 0.0, 1e-7);
  // The centre is the sum of products of opposite taps: 2 * (-0.2 * 0.2) + 2 * (-0.1 * 0.1) =
  // -0.1.
  EXPECT_NEAR(s2[4], -0.1f, 1e-7);
  // The outermost tap comes from a single product, -0.2 * -0.2.
  EXPECT_NEAR(s2[0], 0.04f, 1e-7);
}

TEST(Delta, SingleFrameGivesZeros) {
  Chain c(3);
  Delta d(&c.po, "Delta", 1);
  c.Build(&d);
  c.Push({1, 2, 3});
  // The stage still waits for the frames to the right, so nothing comes out before Finalize.
  EXPECT_TRUE(c.Frames().empty());
  EXPECT_TRUE(d.Finalize());
  const auto f = c.Frames();
  ASSERT_EQ(f.size(), 1u);
  // At the end the only frame stands in for all its neighbours, and weights that sum to 0 turn a
  // constant into 0.
  EXPECT_EQ(f[0], std::vector<float>({0, 0, 0}));
}

TEST(Delta, RampGivesSlopeWithClampedEdges) {
  Chain c(1);
  Delta d(&c.po, "Delta", 1);
  c.Build(&d);
  for (int t = 0; t < 6; ++t) c.Push({static_cast<float>(t)});
  d.Finalize();
  const auto f = c.Frames();
  ASSERT_EQ(f.size(), 6u);
  // Interior slope 1; the first frame sees copies of 0 on its left.
  EXPECT_NEAR(f[2][0], 1.0f, 1e-6);
  EXPECT_NEAR(f[3][0], 1.0f, 1e-6);
  // The window over frame 0 holds 0, 0, 0, 1, 2, which gives 0.5, half the true slope.
  EXPECT_NEAR(f[0][0], (0.1f * 1 + 0.2f * 2), 1e-6);
  // The window over the last frame holds 3, 4, 5, 5, 5, so the result is -0.6 - 0.4 + 0.5 + 1.0 =
  // 0.5, the mirror of the first frame.
  EXPECT_NEAR(f[5][0], -0.2f * 3 - 0.1f * 4 + 0.0f * 5 + 0.1f * 5 + 0.2f * 5 + 0.0f, 1e-5);
}

struct BadDeltaCase {
  const char* config;
  int order;
};

// What counts is order times window: 64 * 2 and 128 * 1 both reach 128 and are refused, while 63 *
// 2 = 126 still passes. A bad window does not stop Build; it shows up afterwards in Usable.
TEST(Delta, BadWindowsAreConfigurationErrors) {
  for (const BadDeltaCase bc : {BadDeltaCase{"--Delta::delta-window=0", 1},
                                BadDeltaCase{"--Delta::delta-window=-3", 1},
                                BadDeltaCase{"--Delta::delta-window=64", 2},
                                BadDeltaCase{"--Delta::delta-window=128", 1}}) {
    Chain c(2);
    Delta d(&c.po, "Delta", bc.order);
    c.Build(&d, bc.config);
    EXPECT_FALSE(d.Usable()) << bc.config;
  }
  Chain c(2);
  Delta d(&c.po, "Delta", 2);
  c.Build(&d, "--Delta::delta-window=63");
  EXPECT_TRUE(d.Usable());
}

TEST(ContextExpansion, ThreeFramesWithFiveAndFive) {
  Chain c(1);
  ContextExpansion ce(&c.po, "ContextExpansion");
  c.Build(&ce);
  // The defaults are five frames on each side, so one value becomes 5 + 1 + 5 = 11.
  EXPECT_EQ(ce.OutputDim(), 11);
  for (int t = 0; t < 3; ++t) c.Push({static_cast<float>(t)});
  EXPECT_TRUE(c.Frames().empty());  // R = 5 frames of latency
  EXPECT_TRUE(ce.Finalize());
  const auto f = c.Frames();
  ASSERT_EQ(f.size(), 3u);
  // Frame 0 gets five copies of itself on the left; on the right, frames 1 and 2 are real and the
  // last one is repeated three times.
  EXPECT_EQ(f[0], std::vector<float>({0, 0, 0, 0, 0, 0, 1, 2, 2, 2, 2}));
  EXPECT_EQ(f[2], std::vector<float>({0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 2}));
}

// Negative contexts are refused on either side, and so are 128 and 200.
TEST(ContextExpansion, BadContextsAreConfigurationErrors) {
  for (const char* cfg : {"--ContextExpansion::minus=-1", "--ContextExpansion::plus=-2",
                          "--ContextExpansion::minus=128", "--ContextExpansion::plus=200"}) {
    Chain c(2);
    ContextExpansion ce(&c.po, "ContextExpansion");
    c.Build(&ce, cfg);
    EXPECT_FALSE(ce.Usable()) << cfg;
  }
}

TEST(Concatenator, WaitsForEveryInput) {
  ParseOptions po("t");
  FeatureBuffer a(&po, "A"), b(&po, "B"), out(&po, "Out");
  a.SetInputDim(2);
  b.SetInputDim(1);
  Concatenator cat(&po, "Concatenator");
  // The order of the connections fixes both the queue numbers and the layout of the output: a's
  // two values come first, then b's one.
  cat.ConnectToPred(&a);
  cat.ConnectToPred(&b);
  out.ConnectToPred(&cat);
  a.Init();
  b.Init();
  cat.Init();
  out.Init();
  EXPECT_EQ(cat.OutputDim(), 3);
  for (int i = 0; i < 4; ++i) {
    std::vector<float> f = {static_cast<float>(i), 10.0f + i};
    ASSERT_TRUE(a.ReceiveOneFrameFromPrecedingComponent(nullptr, f.data(), 2));
    a.Process();
  }
  // Waiting for an input is not an error: Process returns true, sends nothing and leaves a's four
  // frames queued.
  EXPECT_TRUE(cat.Process());
  EXPECT_EQ(out.InputQueue(0).Count(), 0u);
  EXPECT_EQ(cat.InputQueue(0).Count(), 4u);
  std::vector<float> g = {99.0f};
  ASSERT_TRUE(b.ReceiveOneFrameFromPrecedingComponent(nullptr, g.data(), 1));
  b.Process();
  EXPECT_TRUE(cat.Process());
  ASSERT_EQ(out.InputQueue(0).Count(), 1u);
  const float* f = out.InputQueue(0).Frame(0);
  // b's first frame is paired with a's oldest waiting frame, number 0, and not with the latest.
  EXPECT_EQ(std::vector<float>(f, f + 3), std::vector<float>({0.0f, 10.0f, 99.0f}));
}

struct DecimateCase {
  int factor, begin;
  std::vector<int> kept;
};

// Frame t is kept when t and the begin frame leave the same remainder. Begin 5 with factor 3
// therefore starts at frame 2, before the begin frame itself, and begin -2 with factor 5 keeps 3
// and 8. Factor 0 has no remainder to compare and keeps just the begin frame.
TEST(Decimate, KeepsFramesCongruentToTheBeginFrame) {
  const DecimateCase cases[] = {
      {3, 0, {0, 3, 6, 9}}, {3, 1, {1, 4, 7, 10}}, {3, 5, {2, 5, 8, 11}}, {1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {0, 4, {4}},           {5, -2, {3, 8}},
  };
  for (const auto& dc : cases) {
    // Each case needs its own chain, since frame numbers count from the first frame pushed.
    Chain c(1);
    Decimate d(&c.po, "Decimate", dc.factor);
    c.Build(&d, "--Decimate::begin-frame=" + std::to_string(dc.begin));
    for (int t = 0; t < 12; ++t) c.Push({static_cast<float>(t)});
    std::vector<int> kept;
    for (const auto& f : c.Frames()) kept.push_back(static_cast<int>(f[0]));
    EXPECT_EQ(kept, dc.kept) << "N " << dc.factor << " B " << dc.begin;
    d.Reset();
  }
}

}  // namespace
