// The stage base: all-or-none delivery, dimension checks, the growing feature buffer and the
// pass-through.
#include <gtest/gtest.h>

#include <vector>

#include "common/engine_core/fe/frontend_component.h"

namespace {

using quor::FeatureBuffer;
using quor::FrontendComponentInterface;

// A source stage fed by the test, with a settable output dimension.
class Source : public FrontendComponentInterface {
 public:
  explicit Source(int dim) : FrontendComponentInterface(nullptr, "Source") {
    SetInputDim(dim);
  }
  // There is no predecessor to take a dimension from, so the one given to the constructor is used.
  // The output dimension must be set before SizeOutputFrame, which sizes the frame by it.
  void Init() override {
    FrontendComponentInterface::Init();
    output_dim_ = input_dim_;
    SizeOutputFrame();
  }
  bool Send(const std::vector<float>& frame) { return SendOneFrameToSucceedingComponents(frame.data()); }
};

// A sink that keeps its frames in its 128-frame queue.
class Sink : public FrontendComponentInterface {
 public:
  explicit Sink(const char* name) : FrontendComponentInterface(nullptr, name) {}
  void Init() override {
    FrontendComponentInterface::Init();
    output_dim_ = input_dim_;
  }
  // Replaces the base pass-through, so received frames stay queued until Drop removes them and the
  // queue can really fill up.
  bool Process() override { return true; }
  size_t Held() const { return InputQueue(0).Count(); }
  void Drop(unsigned long n) { DropOldest(InputQueue(0), n); }
};

// Delivery is all or none: one full successor blocks the frame for the others too, which keeps
// parallel branches at the same frame.
TEST(FrontendComponent, AFullSuccessorStopsDeliveryToAll) {
  Source src(2);
  Sink a("a"), b("b");
  a.ConnectToPred(&src);
  b.ConnectToPred(&src);
  src.Init();
  a.Init();
  b.Init();
  ASSERT_EQ(a.InputDim(), 2);
  std::vector<float> f = {1.0f, 2.0f};
  // Fill b alone to its 128 frames.
  for (int i = 0; i < FrontendComponentInterface::kQueueFrames; ++i) {
    // Handing frames straight to b bypasses src, so a stays empty while b fills.
    ASSERT_TRUE(b.ReceiveOneFrameFromPrecedingComponent(&src, f.data(), 2));
  }
  EXPECT_EQ(b.NumEmpty(&src), 0);
  EXPECT_FALSE(src.Send(f));
  // a had room and was connected first, yet it got nothing.
  EXPECT_EQ(a.Held(), 0u);
  EXPECT_EQ(b.Held(), 128u);
  b.Drop(1);
  EXPECT_TRUE(src.Send(f));
  EXPECT_EQ(a.Held(), 1u);
  // Dropping one frame left 127, and the accepted frame brings b back to 128.
  EXPECT_EQ(b.Held(), 128u);
}

TEST(FrontendComponent, WrongDimensionIsRefusedAndNoSuccessorsMeansFalse) {
  Source src(3);
  Sink a("a");
  src.Init();
  std::vector<float> f = {1, 2, 3};
  EXPECT_FALSE(src.Send(f));  // no successors
  a.ConnectToPred(&src);
  // a is initialised after src, because that is when it takes over the dimension 3 that the check
  // below relies on.
  a.Init();
  std::vector<float> g = {1, 2};
  // A refused frame leaves no trace in the queue.
  EXPECT_FALSE(a.ReceiveOneFrameFromPrecedingComponent(&src, g.data(), 2));
  EXPECT_EQ(a.Held(), 0u);
  EXPECT_TRUE(a.ReceiveOneFrameFromPrecedingComponent(&src, f.data(), 3));
}

TEST(FrontendComponent, FeatureBufferDoublesWhenFull) {
  Source src(4);
  FeatureBuffer buf(nullptr, "FeatureBuffer");
  buf.ConnectToPred(&src);
  src.Init();
  buf.Init();
  std::vector<float> f = {1, 2, 3, 4};
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(src.Send(f));
  EXPECT_EQ(buf.InputQueue(0).Capacity(), 128u);
  // The changed first value marks the 129th frame, so the checks below can tell that it landed at
  // index 128 and that frame 0 survived the growth.
  f[0] = 129;
  EXPECT_TRUE(src.Send(f));
  EXPECT_EQ(buf.InputQueue(0).Capacity(), 256u);
  EXPECT_EQ(buf.InputQueue(0).Count(), 129u);
  EXPECT_EQ(buf.InputQueue(0).Frame(128)[0], 129.0f);
  EXPECT_EQ(buf.InputQueue(0).Frame(0)[0], 1.0f);
}

// The base pass-through only runs when the dimensions agree.
class Reshaper : public FrontendComponentInterface {
 public:
  explicit Reshaper(int out) : FrontendComponentInterface(nullptr, "Reshaper"), out_(out) {}
  // Forces an output dimension that may differ from the input. Process is inherited, so the base
  // version is the one under test.
  void Init() override {
    FrontendComponentInterface::Init();
    output_dim_ = out_;
    SizeOutputFrame();
  }
  int out_;
};

TEST(FrontendComponent, PassThroughNeedsEqualDimensions) {
  for (int out : {2, 3}) {
    Source src(2);
    Reshaper r(out);
    FeatureBuffer buf(nullptr, "FeatureBuffer");
    r.ConnectToPred(&src);
    buf.ConnectToPred(&r);
    src.Init();
    r.Init();
    buf.Init();
    std::vector<float> f = {5, 6};
    ASSERT_TRUE(src.Send(f));
    // With 2 in and 2 out the frame moves on to buf. With 3 out, Process returns false and the
    // frame stays in r's queue instead of being lost.
    EXPECT_EQ(r.Process(), out == 2) << out;
    EXPECT_EQ(buf.InputQueue(0).Count(), out == 2 ? 1u : 0u);
    EXPECT_EQ(r.InputQueue(0).Count(), out == 2 ? 0u : 1u);
  }
}

TEST(FrontendComponent, ResetEmptiesTheQueues) {
  Source src(1);
  Sink a("a");
  a.ConnectToPred(&src);
  src.Init();
  a.Init();
  std::vector<float> f = {1};
  ASSERT_TRUE(src.Send(f));
  a.Reset();
  EXPECT_EQ(a.Held(), 0u);
}

}  // namespace
