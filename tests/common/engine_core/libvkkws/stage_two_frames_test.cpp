// Stage one's spliced frames turned into stage two's wider frames, on numbered blocks: every
// float says which frame, block and bin it came from, so a misplaced copy shows by name.
#include "common/engine_core/libvkkws/stage_two_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using VekSpeech::StageTwoFrames;
using Block = std::pair<int, int>;  // (stage-one frame, block)

struct Shape {
  int k;  // blocks per stage-one frame
  int b;  // floats per block
  int d1() const { return k * b; }
  int g() const { return k / 2; }
  int d2() const { return (2 * g() + k) * b; }
};

float Value(int frame, int block, int bin) {
  return static_cast<float>((frame * 100 + block) * 100 + bin);
}

// Stage-one frames first .. first + n - 1.
std::vector<float> Frames(const Shape& s, int first, int n) {
  std::vector<float> out;
  for (int f = first; f < first + n; ++f) {
    for (int j = 0; j < s.k; ++j) {
      for (int i = 0; i < s.b; ++i) out.push_back(Value(f, j, i));
    }
  }
  return out;
}

// The blocks of a stage-two frame centred on stage-one frame t: blocks 1 .. g of t-1, all of
// t, blocks g .. 2g-1 of t+1.
std::vector<Block> Centred(const Shape& s, int t) {
  std::vector<Block> out;
  for (int j = 1; j <= s.g(); ++j) out.emplace_back(t - 1, j);
  for (int j = 0; j < s.k; ++j) out.emplace_back(t, j);
  for (int j = s.g(); j <= 2 * s.g() - 1; ++j) out.emplace_back(t + 1, j);
  return out;
}

// Frame 0 of a replay from the utterance's start: block 0 of frame 0 stands in for the
// missing left neighbour.
std::vector<Block> ZeroFrame(const Shape& s) {
  std::vector<Block> out;
  const int g2 = (s.d2() / s.b) / 2;
  for (int i = 0; i < g2; ++i) out.emplace_back(0, 0);
  for (int j = s.g(); j <= 2 * s.g(); ++j) out.emplace_back(0, j);
  for (int j = s.g(); j <= 2 * s.g() - 1; ++j) out.emplace_back(1, j);
  return out;
}

// Checks that `out` holds exactly the frames of `want`, bin by bin.
void ExpectFrames(const Shape& s, const std::vector<std::vector<Block>>& want,
                  const std::vector<float>& out) {
  ASSERT_EQ(want.size() * static_cast<size_t>(s.d2()), out.size());
  size_t at = 0;
  for (size_t f = 0; f < want.size(); ++f) {
    ASSERT_EQ(static_cast<size_t>(s.d2() / s.b), want[f].size());
    for (size_t j = 0; j < want[f].size(); ++j) {
      for (int i = 0; i < s.b; ++i, ++at) {
        ASSERT_EQ(Value(want[f][j].first, want[f][j].second, i), out[at])
            << "output frame " << f << " block " << j << " bin " << i;
      }
    }
  }
}

const Shape kShapes[] = {{3, 40}, {5, 2}, {1, 4}};

TEST(StageTwoFramesTest, FitTable) {
  struct Case {
    int bins, d1, d2;
    bool fits;
  } cases[] = {
      {40, 120, 200, true},                          // K = 3
      {40, 120, 120, true},                          // equal widths pass through
      {2, 10, 18, true},                             // K = 5
      {40, 40, 40, true},                            // K = 1
      {40, 120, 240, false},                         // too wide
      {40, 120, 160, false}, {40, 160, 240, false},  // K = 4: even
      {40, 100, 200, false},                         // not whole blocks
      {0, 120, 200, false},  {40, 0, 200, false},   {40, 120, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fits, StageTwoFrames::Fits(c.bins, c.d1, c.d2))
        << c.bins << " " << c.d1 << " " << c.d2;
  }
}

// First push from frame 5: one frame lost at each end (no left neighbour of 5 in memory, no
// right neighbour of 11 yet); the next push first emits frame 11, one frame behind its input.
TEST(StageTwoFramesTest, FirstPushThenContinuationLagsByOneFrame) {
  for (const Shape& s : kShapes) {
    if (s.k == 1) continue;
    SCOPED_TRACE(s.k);
    StageTwoFrames conv;
    conv.Configure(s.b, s.d1(), s.d2());
    std::vector<float> out;
    std::vector<float> in = Frames(s, 5, 7);
    ASSERT_EQ(5, conv.Convert(in.data(), 7, false, &out));
    std::vector<std::vector<Block>> want;
    for (int t = 6; t <= 10; ++t) want.push_back(Centred(s, t));
    ExpectFrames(s, want, out);

    in = Frames(s, 12, 4);
    ASSERT_EQ(4, conv.Convert(in.data(), 4, false, &out));
    want.clear();
    for (int t = 11; t <= 14; ++t) want.push_back(Centred(s, t));
    ExpectFrames(s, want, out);

    // A single frame still moves the window on by one.
    in = Frames(s, 16, 1);
    ASSERT_EQ(1, conv.Convert(in.data(), 1, false, &out));
    ExpectFrames(s, {Centred(s, 15)}, out);
  }
}

TEST(StageTwoFramesTest, ReplayFromFrameZeroRepeatsBlockZeroAsLeftContext) {
  for (const Shape& s : kShapes) {
    if (s.k == 1) continue;
    SCOPED_TRACE(s.k);
    StageTwoFrames conv;
    conv.Configure(s.b, s.d1(), s.d2());
    std::vector<float> out;
    std::vector<float> in = Frames(s, 0, 6);
    ASSERT_EQ(5, conv.Convert(in.data(), 6, true, &out));
    std::vector<std::vector<Block>> want = {ZeroFrame(s)};
    for (int t = 1; t <= 4; ++t) want.push_back(Centred(s, t));
    ExpectFrames(s, want, out);
    // Continuation: frame 5 (held back) comes out first.
    in = Frames(s, 6, 3);
    ASSERT_EQ(3, conv.Convert(in.data(), 3, false, &out));
    ExpectFrames(s, {Centred(s, 5), Centred(s, 6), Centred(s, 7)}, out);
  }
}

TEST(StageTwoFramesTest, ResetStartsOverAndShortFirstPushesGiveNothing) {
  const Shape s{3, 40};
  StageTwoFrames conv;
  conv.Configure(s.b, s.d1(), s.d2());
  std::vector<float> out = {1.0f};
  std::vector<float> in = Frames(s, 0, 1);
  EXPECT_EQ(0, conv.Convert(in.data(), 1, true, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(conv.HasMemory());
  conv.Reset();
  EXPECT_FALSE(conv.HasMemory());
  in = Frames(s, 3, 2);
  EXPECT_EQ(0, conv.Convert(in.data(), 2, false, &out));
  in = Frames(s, 5, 1);
  ASSERT_EQ(1, conv.Convert(in.data(), 1, false, &out));
  ExpectFrames(s, {Centred(s, 4)}, out);
  EXPECT_EQ(0, conv.Convert(nullptr, 3, false, &out));
  EXPECT_EQ(0, conv.Convert(in.data(), 0, false, &out));
}

TEST(StageTwoFramesTest, EqualWidthsSkipTheConversion) {
  const Shape s{3, 40};
  StageTwoFrames conv;
  conv.Configure(s.b, s.d1(), s.d1());
  const std::vector<float> in = Frames(s, 0, 4);
  std::vector<float> out;
  ASSERT_EQ(4, conv.Convert(in.data(), 4, true, &out));
  EXPECT_EQ(in, out);
  EXPECT_FALSE(conv.HasMemory());
  // K = 1 has equal widths too: frames pass unchanged.
  const Shape one{1, 4};
  conv.Configure(one.b, one.d1(), one.d2());
  const std::vector<float> in1 = Frames(one, 0, 3);
  ASSERT_EQ(3, conv.Convert(in1.data(), 3, true, &out));
  EXPECT_EQ(in1, out);
}

}  // namespace
