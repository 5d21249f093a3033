/*
 * Tests the float, 16-bit and 8-bit FSMN layers: their streaming evaluation, their binary, Kaldi,
 * TF and file forms, and the refusal of inconsistent shapes. A layer keeps its parameters in
 * itself but its stream in a vector of states, which InitIntermediateStates fills, forwardProp
 * carries from window to window and DeleteIntermediateStates frees. The first state is the ring of
 * past input frames and the last is the output cache; tests look into both, and sometimes fill
 * them by hand. Window sizes have to be set before evaluation, since they decide how many frames
 * are put out and how many enter the history. Tests that expect an error install the log capture
 * before provoking it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/deep_fsmn_layer.h"
#include "common/engine_core/am/ynn_net/fsmn_layer.h"
#include "support/runtime_log_capture.h"
#include "ynn_test_util.h"

namespace {

using quor::ynnFloatCFSMNLayer;
using quor::ynnFloatDeepCFSMNLayer;
using quor::ynnLayerItf;
using testing_support::RuntimeLogCapture;
using F = quor::ynnFloatRuntimeMatrix;
using Ring = quor::ynnFloatRuntimeMatrixCircularBuffer;

template <class L>
std::unique_ptr<L> FsmnFixture(const std::string& name) {
  auto layer = std::make_unique<L>();
  // EXPECT is used because a gtest ASSERT cannot appear in a function that returns a value; after
  // a failed read the caller still gets a layer and goes on.
  EXPECT_TRUE(ynn_test::ReadRecord(layer.get(), ynn_test::OnlyRecord(name + ".net")));
  return layer;
}

// The states are untyped, so this cast is right only for a vector filled by the
// InitIntermediateStates of one of these layers.
Ring& History(std::vector<void*>& states) { return *static_cast<Ring*>(states[0]); }
// The output cache is the last slot of every layer.
Ring& Cache(std::vector<void*>& states) { return *static_cast<Ring*>(states.back()); }

// Copies columns first to first + n - 1; nothing checks the range, so the caller keeps it within
// x. The 4 is the size of a float.
F Window(const F& x, size_t first, size_t n) {
  F out(x.num_rows_, n);
  for (size_t c = 0; c < n; ++c) std::memcpy(out.Col(c), x.Col(first + c), x.num_rows_ * 4);
  return out;
}

TEST(FsmnLayers, WholeStreamAgreesWithNumpy) {
  auto cfsmn = FsmnFixture<ynnFloatCFSMNLayer>("cfsmn");
  auto deep = FsmnFixture<ynnFloatDeepCFSMNLayer>("deep_fsmn");
  for (ynnLayerItf* layer : std::vector<ynnLayerItf*>{cfsmn.get(), deep.get()}) {
    const std::string name = layer == cfsmn.get() ? "cfsmn" : "deep_fsmn";
    SCOPED_TRACE(name);
    const F x = ynn_test::Input(name + ".in");
    layer->SetWindowSizes(x.num_cols_, x.num_cols_);  // one window over the whole stream
    ynn_test::ExpectClose(ynn_test::Run(*layer, x), ynn_test::ExpectedOutputs(name + ".expect")[0],
                          1e-5);
  }
  EXPECT_EQ(cfsmn->GetRightContextSize(), 6u);  // r_order 2 x r_stride 3
  // r_order 1 x r_stride 2.
  EXPECT_EQ(deep->GetRightContextSize(), 2u);
  // Defaults before an evaluator sets them.
  ynnFloatCFSMNLayer fresh;
  EXPECT_EQ(fresh.window_size_, 20u);
  EXPECT_EQ(fresh.window_shift_, 20u);
  EXPECT_FALSE(fresh.batch_flag_);
}

// Float CFSMN, R 0, S 4, l_order 3, l_stride 1, no right taps: the history carries the three
// frames before the window.
TEST(FsmnLayers, WorkedExampleOfTheHistory) {
  ynnFloatCFSMNLayer layer;
  layer.dim_ = 2;
  layer.l_order_ = 3;
  layer.l_stride_ = 1;
  // The filter has one column per tap, the newest frame first: column 0 weighs the current frame,
  // column 1 the one before it, and column 2 the one before that.
  layer.l_filter_ = ynn_test::FromColumns({{0.5f, -1.0f}, {0.25f, 2.0f}, {-0.75f, 0.125f}});
  ASSERT_TRUE(layer.CheckShapes("test"));
  EXPECT_EQ(layer.GetRightContextSize(), 0u);
  layer.SetWindowSizes(4, 4);
  const F w1 = ynn_test::FromColumns({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
  const F w2 = ynn_test::FromColumns({{-1, 0.5f}, {2, 2}, {0, 1}, {3, -3}});
  std::vector<void*> states;
  layer.InitIntermediateStates(states);
  F out;
  layer.forwardProp(w1, out, states);
  // First window: taps before position 0 contribute nothing.
  EXPECT_EQ(out(0, 0), std::fma(1.0f, 0.5f, 1.0f));
  // The ring holds l_order x l_stride = 3 frames, so of the four in the window the last three
  // remain, oldest first.
  ASSERT_EQ(History(states).count_, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(History(states).Frame(i)[0], w1(0, i + 1));
    EXPECT_EQ(History(states).Frame(i)[1], w1(1, i + 1));
  }
  layer.forwardProp(w2, out, states);
  for (size_t r = 0; r < 2; ++r) {
    // The same fma steps in the same order as the layer, so that equality can be exact. For row 0:
    // -1 + (-1 * 0.5) + (7 * 0.25) + (5 * -0.75) = -3.5, where 7 and 5 come from the previous
    // window through the history.
    float expected = w2(r, 0);
    expected = std::fma(w2(r, 0), layer.l_filter_(r, 0), expected);
    expected = std::fma(w1(r, 3), layer.l_filter_(r, 1), expected);
    expected = std::fma(w1(r, 2), layer.l_filter_(r, 2), expected);
    EXPECT_EQ(out(r, 0), expected) << r;
  }
  layer.DeleteIntermediateStates(states);
}

TEST(FsmnLayers, WindowValuesAtTheEdges) {
  auto cfsmn = FsmnFixture<ynnFloatCFSMNLayer>("cfsmn");  // l_order 3, l_stride 2: capacity 6
  const F x = ynn_test::Input("cfsmn.in");
  std::vector<void*> states;
  cfsmn->InitIntermediateStates(states);
  F out;
  // Window shift 0 and no right context: no output column and no history.
  cfsmn->SetWindowSizes(0, 0);
  // These five frames leave no trace, so the stream can start again at frame 0 below.
  cfsmn->forwardProp(Window(x, 0, 5), out, states);
  EXPECT_EQ(out.num_cols_, 0u);
  EXPECT_EQ(History(states).count_, 0u);
  // A window shorter than the shift appends all its frames.
  cfsmn->SetWindowSizes(8, 8);
  cfsmn->forwardProp(Window(x, 0, 3), out, states);
  EXPECT_EQ(out.num_cols_, 3u);
  EXPECT_EQ(History(states).count_, 3u);
  cfsmn->forwardProp(Window(x, 3, 8), out, states);
  ASSERT_EQ(History(states).count_, 6u);
  // Frames 0 to 10 have now passed, so the full ring holds 5 to 10 and its last index is the
  // newest frame.
  EXPECT_EQ(History(states).Frame(5)[0], x(0, 10));
  // On a full ring a short window drops one frame more than it needs to make room.
  cfsmn->forwardProp(Window(x, 11, 3), out, states);
  // 6 - 4 + 3 = 5: four frames are dropped for three that arrive, and frame 13 is the newest.
  EXPECT_EQ(History(states).count_, 5u);
  EXPECT_EQ(History(states).Frame(4)[0], x(0, 13));
  // A reset empties the history.
  cfsmn->ResetIntermediateStates(states);
  EXPECT_EQ(History(states).count_, 0u);
  cfsmn->DeleteIntermediateStates(states);
  EXPECT_TRUE(states.empty());
}

TEST(FsmnLayers, DeepLayerWithOnlyCachedFramesLeavesTheHistoryAlone) {
  auto deep = FsmnFixture<ynnFloatDeepCFSMNLayer>("deep_fsmn");
  const F x = ynn_test::Input("deep_fsmn.in");
  deep->SetWindowSizes(4, 2);
  deep->right_context_after_ = 2;
  std::vector<void*> states;
  deep->InitIntermediateStates(states);
  // History and cache are filled directly, without an earlier forwardProp. The cached columns 5
  // and 6 differ from the window's columns 0 and 1, so the output shows which source it came from.
  History(states).PushbackOneColumn(x.Col(0), 3);
  Cache(states).Reserve(3, 2);
  Cache(states).PushbackOneColumn(x.Col(5), 3);
  Cache(states).PushbackOneColumn(x.Col(6), 3);
  F out;
  deep->forwardProp(Window(x, 0, 2), out, states);  // N 2, nOut min(2, 2 + 2) = 2, both cached
  ASSERT_EQ(out.num_cols_, 2u);
  EXPECT_EQ(out(1, 0), x(1, 5));
  EXPECT_EQ(out(2, 1), x(2, 6));
  // Both outputs came from the cache, so no new frame was filtered and the one history frame is
  // still alone.
  EXPECT_EQ(History(states).count_, 1u);
  deep->DeleteIntermediateStates(states);
}

// The float deep layer keeps the projections of a window's look-ahead frames, which open the
// next window, and takes them again only for an input column equal bit for bit: the next
// window's output is the one a layer without the memo computes, with the same or a changed
// first column.
TEST(FsmnLayers, DeepLayerReusesALookAheadProjectionOnlyForTheSameInput) {
  auto deep = FsmnFixture<ynnFloatDeepCFSMNLayer>("deep_fsmn");
  const F x = ynn_test::Input("deep_fsmn.in");
  // Two windows of 2 + right = 4 frames, the second starting at frame 2, reach up to frame 5.
  ASSERT_GE(x.num_cols_, 6u);
  const size_t right = deep->GetRightContextSize();
  ASSERT_GT(right, 0u);
  // A shift of 2 leaves `right` frames of each window as look-ahead. The next window starts at
  // frame 2, which is the first of them.
  deep->SetWindowSizes(2 + right, 2);
  deep->right_context_after_ = 0;
  F changed = Window(x, 2, 2 + right);
  changed(0, 0) += 0.5f;
  // A null entry stands for the unchanged second window.
  for (const F* next : std::vector<const F*>{nullptr, &changed}) {
    SCOPED_TRACE(next == nullptr ? "same input" : "changed input");
    const F second = next == nullptr ? Window(x, 2, 2 + right) : *next;
    F out[2];
    // Pass 0 clears the memo and so computes every projection afresh; pass 1 keeps it. Both must
    // end in the same bits.
    for (int memo = 0; memo < 2; ++memo) {
      std::vector<void*> states;
      deep->InitIntermediateStates(states);
      F first;
      deep->forwardProp(Window(x, 0, 2 + right), first, states);
      ASSERT_EQ(first.num_cols_, 2u);
      // Slot 1 holds the remembered input columns and slot 2 their projections. They belong
      // together frame by frame, so pass 0 empties both.
      Ring& memo_in = *static_cast<Ring*>(states[1]);
      ASSERT_EQ(memo_in.count_, right);  // the look-ahead frames, inputs as given
      EXPECT_EQ(std::memcmp(memo_in.Frame(0), x.Col(2), x.num_rows_ * 4), 0);
      if (memo == 0) {
        memo_in.Reset();
        static_cast<Ring*>(states[2])->Reset();
      }
      deep->forwardProp(second, out[memo], states);
      deep->DeleteIntermediateStates(states);
    }
    ASSERT_EQ(out[1].num_cols_, out[0].num_cols_);
    for (size_t c = 0; c < out[0].num_cols_; ++c) {
      // Compared as bytes, because a reused projection must be identical and not merely close.
      EXPECT_EQ(std::memcmp(out[1].Col(c), out[0].Col(c), out[0].num_rows_ * 4), 0) << c;
    }
  }
}

TEST(FsmnLayers, ZeroStrideReadsTheCurrentFrameAndZeroOrderKeepsNoHistory) {
  ynnFloatCFSMNLayer layer;
  layer.dim_ = 1;
  layer.l_order_ = 2;
  layer.l_stride_ = 0;
  layer.l_filter_ = ynn_test::FromColumns({{2.0f}, {3.0f}});
  ASSERT_TRUE(layer.CheckShapes("test"));
  layer.SetWindowSizes(2, 2);
  std::vector<void*> states;
  layer.InitIntermediateStates(states);
  // The capacity is l_order x l_stride = 2 x 0, so the ring can hold nothing.
  EXPECT_EQ(History(states).Capacity(), 0u);
  F out;
  layer.forwardProp(ynn_test::FromColumns({{1.0f}, {10.0f}}), out, states);
  EXPECT_EQ(out(0, 1), 60.0f);  // 10 + 2 * 10 + 3 * 10
  EXPECT_EQ(History(states).count_, 0u);
  layer.DeleteIntermediateStates(states);
}

// ---- Kaldi, TF and file forms -----------------------------------------------------------------

TEST(FsmnLayers, KaldiComponentsGiveTheBinaryRecords) {
  {
    std::istringstream is(ynn_test::Fixture("cfsmn.nnet1"));
    const ynn_test::KaldiComponentHeader h = ynn_test::ReadComponentHeader(is);
    EXPECT_EQ(h.token, "<Fsmn>");
    ynnFloatCFSMNLayer layer;
    ASSERT_TRUE(layer.ReadKaldiLayerNnet1(is));
    layer.dim_ = h.out_dim;  // as the loader does
    EXPECT_TRUE(layer.CheckShapes("test"));
    EXPECT_EQ(ynn_test::SerializedRecord(layer), ynn_test::OnlyRecord("cfsmn.net"));
    // A header that disagrees with the filters is caught by the check the loader runs.
    RuntimeLogCapture log;
    layer.dim_ = h.out_dim + 1;
    EXPECT_FALSE(layer.CheckShapes("test"));
    // One bad shape must give exactly one log line, naming the layer and matrix type.
    EXPECT_EQ(log.Count("layer type 19 matrix type 0"), 1);
  }
  {
    std::istringstream is(ynn_test::Fixture("deep_fsmn.nnet1"));
    const ynn_test::KaldiComponentHeader h = ynn_test::ReadComponentHeader(is);
    EXPECT_EQ(h.token, "<DeepFsmn>");
    ynnFloatDeepCFSMNLayer layer;
    ASSERT_TRUE(layer.ReadKaldiLayerNnet1(is));
    // The reader must stop exactly at the end of the body; leftover bytes would put the next
    // component of a net out of step.
    EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
    layer.proj_size_ = h.out_dim;
    EXPECT_EQ(ynn_test::SerializedRecord(layer), ynn_test::OnlyRecord("deep_fsmn.net"));
    // The hidden size is not set from the header here, so the body reader has to supply it.
    EXPECT_EQ(layer.hid_size_, 5u);
  }
}

TEST(FsmnLayers, TfFormOfTheFloatDeepLayer) {
  auto expected = FsmnFixture<ynnFloatDeepCFSMNLayer>("deep_fsmn");
  ynnFloatDeepCFSMNLayer layer;
  ASSERT_TRUE(ynn_test::ReadLayerFrom(layer, ynn_test::Fixture("deep_fsmn.tf")));
  EXPECT_EQ(ynn_test::SerializedRecord(layer), ynn_test::SerializedRecord(*expected));
  RuntimeLogCapture log;
  std::string bad = ynn_test::Fixture("deep_fsmn.tf");
  // The form ends in a token, and spoiling its last byte is enough for the read to fail even
  // though the values before it are intact.
  bad[bad.size() - 1] = 'x';
  ynnFloatDeepCFSMNLayer other;
  EXPECT_FALSE(ynn_test::ReadLayerFrom(other, bad));
  EXPECT_TRUE(log.Contains("Unmatched Token"));
  // The float deep layer can be read from this form but not written in it, which the log reports.
  other.WriteLayer(nullptr);
  EXPECT_TRUE(log.Contains("unsupport type"));
}

// `sizes_at`: offset (after the marker and code) of the first stored order or size.
template <class Q, class L>
void CheckSixteenBitForm(const std::string& name, size_t sizes_at) {
  // The quantised layer is built from the float fixture, written, and compared with a file from
  // another writer. It is then read back and has to serialise to the same record.
  auto layer = FsmnFixture<L>(name);
  Q q(*layer);
  const std::string bytes = ynn_test::WrittenLayer(q);
  EXPECT_EQ(bytes, ynn_test::Fixture(name + ".q16layer"));
  // Skips the five-letter marker and the four-byte code, which the layer's own reader does not
  // expect.
  const std::string body = bytes.substr(9);
  Q read;
  ASSERT_TRUE(ynn_test::ReadLayerFrom(read, body));
  EXPECT_EQ(ynn_test::SerializedRecord(read), ynn_test::SerializedRecord(q));
  RuntimeLogCapture log;
  // Tries each proper prefix, from no bytes at all to one byte short, so a missing check on a
  // single read shows up with its length.
  for (size_t len = 0; len < body.size(); ++len) {
    Q cut;
    EXPECT_FALSE(ynn_test::ReadLayerFrom(cut, body.substr(0, len))) << len;
  }
  std::string negative = body;
  // The sizes are stored as 32-bit integers, so a file can hold a negative one; it must be refused
  // and not turned into a huge unsigned size.
  const int32_t minus = -3;
  std::memcpy(&negative[sizes_at], &minus, 4);
  Q neg;
  EXPECT_FALSE(ynn_test::ReadLayerFrom(neg, negative));
}

TEST(FsmnLayers, SixteenBitFileFormsMatchAnIndependentWriter) {
  // Batch flag, then 2 or 4 quantisers (range, scale), then the sizes.
  CheckSixteenBitForm<quor::ynnFloat16CFSMNLayer, ynnFloatCFSMNLayer>("cfsmn", 4 + 16);
  // The flag takes 4 bytes and each quantiser two 4-byte values, so two quantisers put the sizes
  // at 4 + 16 = 20 and four put them at 4 + 32 = 36.
  CheckSixteenBitForm<quor::ynnFloat16DeepCFSMNLayer, ynnFloatDeepCFSMNLayer>("deep_fsmn", 4 + 32);
  RuntimeLogCapture log;
  quor::ynnFloat16CFSMNLayer q;
  EXPECT_FALSE(q.ReadLayer(nullptr));
  EXPECT_TRUE(log.Contains("NULL Pointer"));
  quor::ynnFloat8CFSMNLayer q8;
  q8.WriteLayer(nullptr);
  EXPECT_TRUE(log.Contains("unsupport type"));
}

TEST(FsmnLayers, BinaryRoundTripsAndTheDeepLayersInformationLine) {
  auto cfsmn = FsmnFixture<ynnFloatCFSMNLayer>("cfsmn");
  auto deep = FsmnFixture<ynnFloatDeepCFSMNLayer>("deep_fsmn");
  quor::ynnFloat16CFSMNLayer q_cfsmn(*cfsmn);
  quor::ynnFloat16DeepCFSMNLayer q_deep(*deep);
  for (const ynnLayerItf* layer :
       std::vector<const ynnLayerItf*>{cfsmn.get(), deep.get(), &q_cfsmn, &q_deep}) {
    SCOPED_TRACE(std::to_string(layer->getLayerType()) + "/" +
                 std::to_string(layer->getMatrixType()));
    const std::string record = ynn_test::SerializedRecord(*layer);
    // The type and matrix codes alone choose the class, as when a net is loaded; the caller owns
    // the new layer.
    std::unique_ptr<ynnLayerItf> again(
        quor::CreateLayerForRecord(layer->getLayerType(), layer->getMatrixType()));
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(ynn_test::ReadRecord(again.get(), record));
    EXPECT_EQ(ynn_test::SerializedRecord(*again), record);
  }
  RuntimeLogCapture log;
  // Values other than the defaults, so that the line logged below can only come from this layer's
  // current settings.
  deep->SetWindowSizes(9, 4);
  // Run for the line it logs; the bytes are not needed.
  ynn_test::SerializedRecord(*deep);
  EXPECT_TRUE(
      log.Contains("Serialize: l_order_=3, r_order_=1, l_stride_=1, r_stride_=2, "
                   "hid_size_=5, proj_size_=3window_size_=9, window_shift_4"));
  ynnFloatDeepCFSMNLayer read;
  ynn_test::ReadRecord(&read, ynn_test::OnlyRecord("deep_fsmn.net"));
  EXPECT_TRUE(log.Contains("Deserialize: l_order_=3"));
  // Reading a record leaves the evaluator's settings at their defaults, so the evaluator has to
  // set them after loading.
  EXPECT_EQ(read.window_size_, 20u);
  EXPECT_EQ(read.right_context_after_, 0u);
}

// The error of a CFSMN output bounded from the steps of its quantised input and filters: the
// identity part is off by half an input step, every tap by |f| dx + |x| df + dx df.
template <class Q>
void CheckQuantisedCfsmn(const ynnFloatCFSMNLayer& layer, const F& x) {
  Q q(layer);
  typename std::conditional<std::is_same<Q, quor::ynnFloat16CFSMNLayer>::value,
                            quor::ynnFloat16RuntimeMatrix, quor::ynnFloat8RuntimeMatrix>::type xq;
  double dx = 0, df = 0;
  // The choice is made at compile time because the two matrix types name their step differently,
  // scale_ and step_, and the branch for the other type would not compile.
  if constexpr (std::is_same<Q, quor::ynnFloat16CFSMNLayer>::value) {
    xq.quantize(x, 4);
    dx = xq.scale_ / 2.0;
    df = std::max(q.l_filter_.scale_, q.r_filter_.scale_) / 2.0;
  } else {
    xq.quantize(x, 0, 0.0f);
    dx = xq.step_ / 2.0;
    df = std::max(q.l_filter_.step_, q.r_filter_.step_) / 2.0;
  }
  double max_x = 0, max_f = 0;
  for (size_t c = 0; c < x.num_cols_; ++c) {
    for (size_t r = 0; r < x.num_rows_; ++r) max_x = std::max(max_x, std::fabs(double(x(r, c))));
  }
  // The larger of the two filters' maxima serves every tap, which makes the bound looser but valid
  // for each.
  for (const F* f : {&layer.l_filter_, &layer.r_filter_}) {
    for (size_t c = 0; c < f->num_cols_; ++c) {
      for (size_t r = 0; r < f->num_rows_; ++r)
        max_f = std::max(max_f, std::fabs(double((*f)(r, c))));
    }
  }
  const double taps = double(layer.l_order_ + layer.r_order_);
  // (max_x + dx) * df covers both |x| df and dx df. For example, with dx = df = 0.01, max_f = 1,
  // max_x = 2 and 5 taps the bound is 0.01 + 5 * (0.01 + 0.0201) = 0.1605, plus 1e-5 for float
  // rounding.
  const double bound = dx + taps * (max_f * dx + (max_x + dx) * df) + 1e-5;
  // A copy, since the layer comes in as const and setting the window sizes changes it.
  ynnFloatCFSMNLayer float_layer = layer;
  float_layer.SetWindowSizes(x.num_cols_, x.num_cols_);
  q.SetWindowSizes(x.num_cols_, x.num_cols_);
  const F expected = ynn_test::Run(float_layer, x);
  // The quantised layer takes input that is already quantised, so the steps measured on xq are the
  // ones that enter the result.
  const F got = ynn_test::Run(q, xq);
  ASSERT_EQ(got.num_cols_, expected.num_cols_);
  for (size_t c = 0; c < got.num_cols_; ++c) {
    for (size_t r = 0; r < got.num_rows_; ++r) EXPECT_NEAR(got(r, c), expected(r, c), bound);
  }
}

TEST(FsmnLayers, QuantisedCfsmnStaysWithinTheBoundOfItsSteps) {
  auto cfsmn = FsmnFixture<ynnFloatCFSMNLayer>("cfsmn");
  const F x = ynn_test::Input("cfsmn.in");
  CheckQuantisedCfsmn<quor::ynnFloat16CFSMNLayer>(*cfsmn, x);
  CheckQuantisedCfsmn<quor::ynnFloat8CFSMNLayer>(*cfsmn, x);
}

// ---- shape checks -----------------------------------------------------------------------------

TEST(FsmnLayers, InconsistentShapesAreRefusedWithOneError) {
  auto cfsmn = FsmnFixture<ynnFloatCFSMNLayer>("cfsmn");
  auto deep = FsmnFixture<ynnFloatDeepCFSMNLayer>("deep_fsmn");
  struct CfsmnCase {
    const char* what;
    std::function<void(ynnFloatCFSMNLayer&)> change;
  };
  // Each case starts from the valid fixture and spoils it. Limits are passed by exactly one, as in
  // kYnnFsmnMaxStride + 1, and ~uint64_t{0} has the bits of -1, the form a negative order takes in
  // an unsigned field.
  const CfsmnCase cfsmn_cases[] = {
      {"left filter narrower than its order", [](ynnFloatCFSMNLayer& l) { l.l_order_ = 4; }},
      {"right filter narrower than its order", [](ynnFloatCFSMNLayer& l) { l.r_order_ = 3; }},
      {"filter rows", [](ynnFloatCFSMNLayer& l) { l.dim_ = 5; }},
      {"right filter rows", [](ynnFloatCFSMNLayer& l) { l.r_filter_.Resize(3, 2); }},
      {"stride", [](ynnFloatCFSMNLayer& l) { l.l_stride_ = quor::kYnnFsmnMaxStride + 1; }},
      {"negative order", [](ynnFloatCFSMNLayer& l) { l.r_order_ = ~uint64_t{0}; }},
      {"no dimension",
       [](ynnFloatCFSMNLayer& l) {
         // Filters and orders are emptied along with the width so that they agree with each other
         // and the zero width is the only thing to refuse.
         l.dim_ = 0;
         l.l_filter_.Resize(0, 0);
         l.r_filter_.Resize(0, 0);
         l.l_order_ = l.r_order_ = 0;
       }},
      // Nothing but the limit bounds a layer with empty filters; evaluating it would allocate
      // dim_ rows per frame.
      {"width beyond the limit with empty filters",
       [](ynnFloatCFSMNLayer& l) {
         l.dim_ = quor::kYnnFsmnMaxDim + 1;
         l.l_filter_.Resize(0, 0);
         l.r_filter_.Resize(0, 0);
         l.l_order_ = l.r_order_ = 0;
       }},
  };
  for (const CfsmnCase& c : cfsmn_cases) {
    SCOPED_TRACE(c.what);
    ynnFloatCFSMNLayer bad = *cfsmn;
    c.change(bad);
    RuntimeLogCapture log;
    ynnFloatCFSMNLayer read;
    // Writing does not check shapes, which lets the test produce a bad record; the refusal has to
    // come from the reader, with a single error.
    EXPECT_FALSE(ynn_test::ReadRecord(&read, ynn_test::SerializedRecord(bad)));
    EXPECT_EQ(log.Count("layer type 19 matrix type 0"), 1);
  }
  struct DeepCase {
    const char* what;
    std::function<void(ynnFloatDeepCFSMNLayer&)> change;
  };
  const DeepCase deep_cases[] = {
      {"hidden size", [](ynnFloatDeepCFSMNLayer& l) { l.hid_size_ = 6; }},
      {"projection size", [](ynnFloatDeepCFSMNLayer& l) { l.proj_size_ = 2; }},
      {"bias", [](ynnFloatDeepCFSMNLayer& l) { l.forward_bias_.Resize(4, 1); }},
      {"linearity", [](ynnFloatDeepCFSMNLayer& l) { l.linearity_.Resize(5, 4); }},
      {"input narrower than the projection",
       [](ynnFloatDeepCFSMNLayer& l) { l.project_.Resize(2, 5); }},
      {"left filter", [](ynnFloatDeepCFSMNLayer& l) { l.l_filter_.Resize(3, 2); }},
      {"span",
       [](ynnFloatDeepCFSMNLayer& l) {
         // Stride and order are each set to a limit, but the history they call for is their
         // product, which is what the span limits.
         l.l_stride_ = quor::kYnnFsmnMaxStride;
         l.l_order_ = quor::kYnnFsmnMaxSpan;
       }},
  };
  for (const DeepCase& c : deep_cases) {
    SCOPED_TRACE(c.what);
    ynnFloatDeepCFSMNLayer bad = *deep;
    c.change(bad);
    RuntimeLogCapture log;
    ynnFloatDeepCFSMNLayer read;
    EXPECT_FALSE(ynn_test::ReadRecord(&read, ynn_test::SerializedRecord(bad)));
    EXPECT_EQ(log.Count("layer type 20 matrix type 0"), 1);
  }
  // Evaluating an inconsistent layer gives zeros instead of reading beyond a filter.
  ynnFloatCFSMNLayer bad = *cfsmn;
  // Set directly on the layer, so no reader has checked it and forwardProp must notice by itself.
  bad.l_order_ = 9;
  RuntimeLogCapture log;
  const F out = ynn_test::Run(bad, ynn_test::Input("cfsmn.in"));
  EXPECT_EQ(out(0, 0), 0.0f);
  EXPECT_TRUE(log.Contains("inconsistent shapes"));
  // The layer is sound here and the input is wrong: 3 rows where its width is 4.
  ynn_test::Run(*cfsmn, F(3, 4));
  EXPECT_TRUE(log.Contains("input of 3 rows for 4"));
}

TEST(FsmnLayers, KaldiBodyWithABadMatrixIsRefused) {
  std::string bytes = ynn_test::Fixture("deep_fsmn.nnet1");
  const size_t at = bytes.find("FM ");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = 'X';  // "FX": logged, then read as if it were a matrix
  std::istringstream is(bytes);
  ynn_test::ReadComponentHeader(is);
  RuntimeLogCapture log;
  ynnFloatDeepCFSMNLayer layer;
  // The result is not tested: reading goes on after the bad token, and only the logged complaint
  // is fixed here.
  layer.ReadKaldiLayerNnet1(is);
  EXPECT_TRUE(log.Contains(": Expected token FM, got FX"));
  // A stream cut inside the bias fails the read.
  std::string cut = ynn_test::Fixture("deep_fsmn.nnet1");
  cut.resize(cut.size() - 3);
  std::istringstream short_is(cut);
  ynn_test::ReadComponentHeader(short_is);
  ynnFloatDeepCFSMNLayer partial;
  EXPECT_FALSE(partial.ReadKaldiLayerNnet1(short_is));
}

}  // namespace
