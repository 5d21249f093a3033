/*
 * Checks LSTM, BLSTM and projected BLSTM layers, with 16-bit and 8-bit conversions of the last
 * two, against stored fixtures, against each other and against damaged input. A test loads a layer
 * from a binary record or a Kaldi component, or fills its fields by hand, runs it over blocks
 * whose columns are frames, and compares outputs, serialised bytes or captured log text. State
 * between blocks lives in a void* list that the layer itself creates, updates and deletes, so the
 * order init, forwardProp, delete matters. In the output of a two-direction layer the forward rows
 * come first and the backward rows follow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/blstm_layer.h"
#include "common/engine_core/am/ynn_net/layer_math.h"
#include "common/engine_core/am/ynn_net/lstm_layer.h"
#include "common/engine_core/am/ynn_net/project_blstm_layer.h"
#include "support/runtime_log_capture.h"
#include "ynn_test_util.h"

namespace {

using quor::ynnFloatBLSTMLayer;
using quor::ynnFloatProjectedBLSTMLayer;
using quor::ynnFloatRuntimeMatrix;
using quor::ynnLayerItf;
using quor::ynnNet;
using testing_support::RuntimeLogCapture;
using ynn_test::Expected;
using F = quor::ynnFloatRuntimeMatrix;

// Runs a layer over consecutive blocks with one state list; returns each block's output.
std::vector<F> RunBlocks(ynnLayerItf& layer, const std::vector<F>& blocks) {
  // The list is initialised once and then handed to each block in turn, so whatever the layer
  // saves at the end of one block is what the next one starts from. A second call to RunBlocks
  // builds a new list and so begins from fresh state.
  std::vector<void*> states;
  layer.InitIntermediateStates(states);
  std::vector<F> outs;
  for (const F& b : blocks) {
    outs.emplace_back();
    layer.forwardProp(b, outs.back(), states);
  }
  // The entries are void*, so the vector cannot free what they point to; the layer that made them
  // has to.
  layer.DeleteIntermediateStates(states);
  return outs;
}

// Columns [first, first + n) of m.
F Columns(const F& m, size_t first, size_t n) {
  // The caller keeps first + n within m.num_cols_. Copying one column at a time, 4 bytes per
  // float, makes no assumption about the spacing between columns.
  F out(m.num_rows_, n);
  for (size_t c = 0; c < n; ++c) std::memcpy(out.Col(c), m.Col(first + c), m.num_rows_ * 4);
  return out;
}

// Reads the single record of "<name>.net" into a new L. A failed read is reported with EXPECT_TRUE
// and the layer is still returned, because the fatal ASSERT macros can only be used in functions
// returning void.
template <class L>
std::unique_ptr<L> LoadLayer(const std::string& name) {
  auto layer = std::make_unique<L>();
  EXPECT_TRUE(ynn_test::ReadRecord(layer.get(), ynn_test::OnlyRecord(name + ".net")));
  return layer;
}

// ---- activations ------------------------------------------------------------------------------

TEST(RecurrentActivations, ClampedSigmoidTanhAndHardSigmoidTables) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(quor::YnnSigmoid(0.0f), 0.5f);
  EXPECT_EQ(quor::YnnTanh(0.0f), 0.0f);
  EXPECT_EQ(quor::YnnSigmoid(100.0f), 1.0f);
  const float tiny = quor::YnnSigmoid(-100.0f);
  EXPECT_GT(tiny, 0.0f);  // the clamp keeps expf finite: about 2.94e-39, never 0
  EXPECT_NEAR(tiny, 2.94e-39f, 0.01e-39f);
  EXPECT_EQ(quor::YnnSigmoid(nan), tiny);  // the minimum returns the bound
  EXPECT_EQ(quor::YnnTanh(-100.0f), -1.0f);
  EXPECT_EQ(quor::YnnTanh(nan), -1.0f);
  struct Case {
    float x, hard;
  };
  for (const Case& c : {Case{0.0f, 0.5f}, Case{-2.5f, 0.0f}, Case{2.5f, 1.0f}, Case{-10.0f, 0.0f},
                        Case{10.0f, 1.0f}, Case{nan, 0.0f}}) {
    EXPECT_EQ(quor::YnnHardSigmoid(c.x), c.hard) << c.x;
  }
  // A point on the slope, away from both bounds: 0.2 * 1 + 0.5, about 0.7.
  EXPECT_EQ(quor::YnnHardSigmoid(1.0f), std::fma(0.2f, 1.0f, 0.5f));
  // Cell values are cut to [-50, 50]. NaN becomes -50, so it cannot live on in a carried cell
  // state, and a value inside the range passes unchanged.
  EXPECT_EQ(quor::YnnClipCell(60.0f), 50.0f);
  EXPECT_EQ(quor::YnnClipCell(-60.0f), -50.0f);
  EXPECT_EQ(quor::YnnClipCell(nan), -50.0f);
  EXPECT_EQ(quor::YnnClipCell(12.5f), 12.5f);
}

// ---- float layers against numpy ---------------------------------------------------------------

TEST(RecurrentLayers, FloatLayersAgreeWithNumpyOverATwelveFrameBlock) {
  for (const char* name : {"lstm", "blstm", "blstm_uni", "pblstm"}) {
    SCOPED_TRACE(name);
    ynnNet net;
    // ASSERT leaves the whole test at the first bad fixture, since the following lines index
    // layers_[0] and expected[0]. SCOPED_TRACE adds the layer name to the failure message.
    ASSERT_TRUE(ynn_test::LoadNet(std::string(name) + ".net", &net));
    ASSERT_EQ(net.layers_.size(), 1u);
    const std::vector<Expected> expected = ynn_test::ExpectedOutputs(std::string(name) + ".expect");
    const F x = ynn_test::Input(std::string(name) + ".in");
    ASSERT_EQ(x.num_cols_, 12u);
    ynn_test::ExpectClose(ynn_test::Run(*net.layers_[0], x), expected[0], 1e-5);
  }
}

// The same input goes in twice with one state list. Identical bits show that the LSTM layer starts
// each call from the same state; if it carried its last frame over, the second output would begin
// from something other than the first did.
TEST(RecurrentLayers, TwoLstmCallsGiveTheSameOutput) {
  auto lstm = LoadLayer<quor::ynnFloatLSTMLayer>("lstm");
  const F x = ynn_test::Input("lstm.in");
  const std::vector<F> outs = RunBlocks(*lstm, {x, x});
  ynn_test::ExpectSameBits(outs[0], outs[1]);
  EXPECT_EQ(outs[0].num_rows_, 2u);
}

// ---- Kaldi components -------------------------------------------------------------------------

// Reads a component as the net loader does: header, then the layer's reader.
template <class L>
bool ReadComponent(const std::string& file, L* layer, std::string* token = nullptr) {
  std::istringstream is(ynn_test::Fixture(file));
  // The header has to be consumed first, because the layer's reader expects the stream to stand at
  // the component body.
  const ynn_test::KaldiComponentHeader h = ynn_test::ReadComponentHeader(is);
  if (token != nullptr) *token = h.token;
  // The reader receives only the stream, not the token, so a one-direction component has to be
  // announced through this flag before the body is read.
  if (h.token == "<LstmStreams>") layer->bidirectional_ = false;
  const bool ok = layer->readKaldiLayerNnet1(is);
  // This catches a reader that stops early and leaves bytes behind. peek() also returns eof on a
  // stream that has already failed, so the check does not replace the reader's own result, which
  // is returned separately.
  EXPECT_EQ(is.peek(), std::char_traits<char>::eof()) << "the body is read whole";
  return ok;
}

// Each component is read from its Kaldi form and serialised again. Comparing those bytes with the
// binary record of the same layer covers every serialised weight and dimension at once, including
// their order, without listing fields here.
TEST(RecurrentLayers, KaldiComponentsGiveTheBinaryRecordsOfTheSameLayers) {
  {
    ynnFloatBLSTMLayer layer;
    ASSERT_TRUE(ReadComponent("blstm.nnet1", &layer));
    EXPECT_EQ(ynn_test::SerializedRecord(layer), ynn_test::OnlyRecord("blstm.net"));
    EXPECT_EQ(layer.cell_dim_, 2u);
  }
  {
    ynnFloatBLSTMLayer layer;
    std::string token;
    ASSERT_TRUE(ReadComponent("blstm_uni.nnet1", &layer, &token));
    EXPECT_EQ(token, "<LstmStreams>");
    EXPECT_EQ(ynn_test::SerializedRecord(layer), ynn_test::OnlyRecord("blstm_uni.net"));
    EXPECT_EQ(layer.uDim(), 2u);
    std::vector<void*> states;
    layer.InitIntermediateStates(states);
    // The state list has six entries even with one direction, so the indices used for the carried
    // state (3 and 4 in the tests below) do not depend on bidirectional_.
    EXPECT_EQ(states.size(), 6u);
    layer.DeleteIntermediateStates(states);
  }
  {
    ynnFloatProjectedBLSTMLayer layer;
    ASSERT_TRUE(ReadComponent("pblstm.nnet1", &layer));
    EXPECT_EQ(ynn_test::SerializedRecord(layer), ynn_test::OnlyRecord("pblstm.net"));
    EXPECT_EQ(layer.proj_dim_, 2u);
    // Two directions of proj_dim_ = 2 outputs each give 4 rows; the output height follows the
    // projection, not the cell count.
    EXPECT_EQ(layer.uDim(), 4u);
  }
}

TEST(RecurrentLayers, LatencyControlRunsTheForwardDirectionOverTheShiftOnly) {
  ynnFloatBLSTMLayer layer;
  std::string token;
  ASSERT_TRUE(ReadComponent("blstm_lc.nnet1", &layer, &token));
  EXPECT_EQ(token, "<LcCscBLstmStreamsFA>");
  layer.latency_control_ = true;  // as the loader sets it for this component
  // A block of 12 frames with a shift of 5: the forward direction computes frames 0 to 4, and
  // frames 5 to 11 serve only as look-ahead for the backward direction.
  layer.SetWindowSizes(12, 5);
  const F out = ynn_test::Run(layer, ynn_test::Input("blstm.in"));
  ynn_test::ExpectClose(out, ynn_test::ExpectedOutputs("blstm_lc.expect")[0], 1e-5);
  for (size_t t = 5; t < 12; ++t) {  // zeros, not stale values
    EXPECT_EQ(out(0, t), 0.0f);
    EXPECT_EQ(out(1, t), 0.0f);
  }
  // The binary form carries no latency control.
  ynnFloatBLSTMLayer restored;
  ASSERT_TRUE(ynn_test::ReadRecord(&restored, ynn_test::SerializedRecord(layer)));
  EXPECT_FALSE(restored.latency_control_);
  // The 8-bit layer runs the forward direction over every frame.
  quor::ynnFloat8BLSTMLayer q8(layer);
  quor::ynnFloat8RuntimeMatrix x8;
  x8.quantize(ynn_test::Input("blstm.in"), 0, 0.0f);
  const F out8 = ynn_test::Run(q8, x8);
  // Row 0 belongs to the forward half and frame 11 lies beyond the shift of 5. The float layer
  // gives exactly 0 there, so a nonzero value shows that the conversion did not take over the
  // shortened forward pass.
  EXPECT_NE(out8(0, 11), 0.0f);
}

// ---- windows ----------------------------------------------------------------------------------

template <class L>
void CheckForwardCarry(L& layer, size_t rows_per_direction) {
  const F x = ynn_test::Input("blstm.in");
  layer.SetWindowSizes(8, 3);
  // Block 1 is frames 0-7, block 2 frames 3-10: the state after frame 2 is carried.
  const std::vector<F> outs = RunBlocks(layer, {Columns(x, 0, 8), Columns(x, 3, 8)});
  // Frame t of block 1 and frame t - 3 of block 2 hold the same input: t = 3 pairs with 0, and t =
  // 7 with 4. Equality is exact because both runs reach that frame from the same state through the
  // same arithmetic. Only the forward rows are compared, as the backward rows depend on where the
  // block ends.
  for (size_t t = 3; t < 8; ++t) {
    for (size_t r = 0; r < rows_per_direction; ++r) {
      EXPECT_EQ(outs[0](r, t), outs[1](r, t - 3)) << "frame " << t << " row " << r;
    }
  }
  // Without the carry (shift 0) block 2 would start from zero, and differ.
  layer.SetWindowSizes(8, 0);
  const std::vector<F> fresh = RunBlocks(layer, {Columns(x, 0, 8), Columns(x, 3, 8)});
  EXPECT_NE(fresh[1](0, 0), outs[1](0, 0));
}

// Both fixtures have two forward rows: cell_dim_ is 2 for the plain layer and proj_dim_ is 2 for
// the projected one.
TEST(RecurrentLayers, ForwardHalfOfTheLookAheadEqualsTheNextBlock) {
  auto blstm = LoadLayer<ynnFloatBLSTMLayer>("blstm");
  CheckForwardCarry(*blstm, 2);
  auto pblstm = LoadLayer<ynnFloatProjectedBLSTMLayer>("pblstm");
  CheckForwardCarry(*pblstm, 2);
}

// The backward direction starts at the last frame, so its output there has seen no other frame.
// Altering all earlier frames must leave rows 2 and 3 of frame 11 bit for bit the same, while the
// forward half, which arrives there last, has to change.
TEST(RecurrentLayers, BackwardLastFrameDependsOnlyOnItsOwnInput) {
  for (const char* name : {"blstm", "pblstm"}) {
    SCOPED_TRACE(name);
    ynnNet net;
    ASSERT_TRUE(ynn_test::LoadNet(std::string(name) + ".net", &net));
    const F x = ynn_test::Input("blstm.in");
    F changed = x;
    // Writing the condition as c + 1 < num_cols_ spares the last column and, with an unsigned
    // count, also stays correct for a matrix of no columns, where num_cols_ - 1 would wrap around.
    for (size_t c = 0; c + 1 < changed.num_cols_; ++c) {
      for (size_t r = 0; r < changed.num_rows_; ++r) changed(r, c) = 3.0f - changed(r, c);
    }
    const F a = ynn_test::Run(*net.layers_[0], x);
    const F b = ynn_test::Run(*net.layers_[0], changed);
    for (size_t r = 2; r < 4; ++r) EXPECT_EQ(a(r, 11), b(r, 11));
    EXPECT_NE(a(0, 11), b(0, 11));  // the forward half does see the earlier frames
  }
}

TEST(RecurrentLayers, EmptyBlockLeavesTheCarriedStateAlone) {
  auto blstm = LoadLayer<ynnFloatBLSTMLayer>("blstm");
  // With the shift equal to the block length, the state saved for the next block is the one after
  // the last frame, 11.
  blstm->SetWindowSizes(12, 12);
  const F x = ynn_test::Input("blstm.in");
  std::vector<void*> states;
  blstm->InitIntermediateStates(states);
  F out;
  blstm->forwardProp(x, out, states);
  // Entries 3 and 4 hold the carried output and cell state of the forward direction. They are
  // copied by value, since the next forwardProp call works on the same objects and a pointer would
  // only compare them with themselves.
  const F carried_h = *static_cast<F*>(states[3]);
  const F carried_c = *static_cast<F*>(states[4]);
  F empty(3, 0);
  blstm->forwardProp(empty, out, states);
  // The output is shrunk to 0 by 0, so the 12 frames of the previous call cannot be taken for the
  // result of the empty block.
  EXPECT_EQ(out.num_rows_, 0u);
  EXPECT_EQ(out.num_cols_, 0u);
  ynn_test::ExpectSameBits(*static_cast<F*>(states[3]), carried_h);
  ynn_test::ExpectSameBits(*static_cast<F*>(states[4]), carried_c);
  // A reset starts the next block from zero again.
  blstm->ResetIntermediateStates(states);
  EXPECT_EQ((*static_cast<F*>(states[4]))(0, 0), 0.0f);
  blstm->DeleteIntermediateStates(states);
  EXPECT_TRUE(states.empty());
}

// One cell fed g = 1 (or -1), i = 1 and f = 1 for 60 frames: the cell would reach +-60.
TEST(RecurrentLayers, CellStateIsClippedAtFifty) {
  for (float sign : {1.0f, -1.0f}) {
    ynnFloatBLSTMLayer layer;
    layer.bidirectional_ = false;
    layer.cell_dim_ = 1;
    // With one input and one cell there are four columns, one for the cell input and one for each
    // of three gates. All weights and peepholes are 0, so the bias alone decides every frame and
    // the input values have no influence.
    layer.fw_input_weights_ = ynn_test::FromColumns({{0.0f}, {0.0f}, {0.0f}, {0.0f}});
    layer.fw_recurrent_weights_ = ynn_test::FromColumns({{0.0f}, {0.0f}, {0.0f}, {0.0f}});
    // At 40, sigmoid and tanh both round to exactly 1 in float. Each frame therefore computes c =
    // 1 * c + 1 * sign: after 50 frames the cell stands at 50 in size, and the last 10 frames must
    // leave it there.
    layer.fw_bias_ = ynn_test::FromColumns({{sign * 40.0f, 40.0f, 40.0f, 40.0f}});
    layer.fw_peephole_ = ynn_test::FromColumns({{0.0f}, {0.0f}, {0.0f}});
    ASSERT_TRUE(layer.CheckShapes("test"));
    // A shift of 60 makes the carried state that of the last frame, which the check on states[4]
    // relies on.
    layer.SetWindowSizes(60, 60);
    std::vector<void*> states;
    layer.InitIntermediateStates(states);
    F out;
    layer.forwardProp(F(1, 60), out, states);
    EXPECT_EQ((*static_cast<F*>(states[4]))(0, 0), sign * 50.0f);  // carried c of frame 59
    EXPECT_EQ(out(0, 59), sign * quor::YnnTanh(50.0f));
    layer.DeleteIntermediateStates(states);
  }
}

// ---- quantised layers -------------------------------------------------------------------------

template <class Q, class L>
void CheckQuantisedNearFloat(const L& float_layer, const F& x, double bound) {
  // Q converts the float weights in its constructor. The input type has to match Q, so it is
  // chosen at compile time: 16-bit input for the two 16-bit layers and 8-bit input for everything
  // else.
  Q q(float_layer);
  typename std::conditional<std::is_same<Q, quor::ynnFloat16BLSTMLayer>::value ||
                                std::is_same<Q, quor::ynnFloat16ProjectedBLSTMLayer>::value,
                            quor::ynnFloat16RuntimeMatrix, quor::ynnFloat8RuntimeMatrix>::type xq;
  // The two quantize functions take different arguments. With a plain if, both calls would have to
  // compile for each type; if constexpr discards the branch that does not fit.
  if constexpr (std::is_same<decltype(xq), quor::ynnFloat16RuntimeMatrix>::value) {
    xq.quantize(x, 4);
  } else {
    xq.quantize(x, 0, 0.0f);
  }
  const F expected = ynn_test::Run(const_cast<L&>(float_layer), x);
  const F got = ynn_test::Run(q, xq);
  // The sizes are asserted before the loop, which indexes both matrices with the bounds of one of
  // them.
  ASSERT_EQ(got.num_rows_, expected.num_rows_);
  ASSERT_EQ(got.num_cols_, expected.num_cols_);
  for (size_t c = 0; c < got.num_cols_; ++c) {
    for (size_t r = 0; r < got.num_rows_; ++r) EXPECT_NEAR(got(r, c), expected(r, c), bound);
  }
}

// Outputs lie in (-1, 1) and each product carries a few code steps of error, so a coarse
// bound catches a wrong scale or operand while leaving room for the rounding.
TEST(RecurrentLayers, QuantisedLayersStayNearTheFloatLayers) {
  auto blstm = LoadLayer<ynnFloatBLSTMLayer>("blstm");
  auto pblstm = LoadLayer<ynnFloatProjectedBLSTMLayer>("pblstm");
  const F x = ynn_test::Input("blstm.in");
  // Explicit Q and deduced L keep each pair readable. The 16-bit bounds are far tighter than the
  // 8-bit ones, because an 8-bit code has only 256 levels over the range of the matrix.
  CheckQuantisedNearFloat<quor::ynnFloat16BLSTMLayer>(*blstm, x, 2e-3);
  CheckQuantisedNearFloat<quor::ynnFloat8BLSTMLayer>(*blstm, x, 0.1);
  CheckQuantisedNearFloat<quor::ynnFloat16ProjectedBLSTMLayer>(*pblstm, x, 2e-3);
  CheckQuantisedNearFloat<quor::ynnFloat8ProjectedBLSTMLayer>(*pblstm, x, 0.15);
}

// ---- binary and file forms --------------------------------------------------------------------

void CheckRoundTrip(const ynnLayerItf& layer) {
  // The type numbers of the layer select the class that reads the record, so the factory is tested
  // together with the reader. Comparing the second serialisation with the first avoids a
  // field-by-field comparison. A failed ASSERT leaves only this helper, and the calling test goes
  // on with its next layer.
  const std::string record = ynn_test::SerializedRecord(layer);
  std::unique_ptr<ynnLayerItf> again(
      quor::CreateLayerForRecord(layer.getLayerType(), layer.getWeightMatrixType()));
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(ynn_test::ReadRecord(again.get(), record));
  EXPECT_EQ(ynn_test::SerializedRecord(*again), record);
}

TEST(RecurrentLayers, BinaryRoundTripsOfFloatAndSixteenBitLayers) {
  auto blstm = LoadLayer<ynnFloatBLSTMLayer>("blstm");
  auto uni = LoadLayer<ynnFloatBLSTMLayer>("blstm_uni");
  auto pblstm = LoadLayer<ynnFloatProjectedBLSTMLayer>("pblstm");
  auto lstm = LoadLayer<quor::ynnFloatLSTMLayer>("lstm");
  for (const ynnLayerItf* layer :
       std::vector<const ynnLayerItf*>{blstm.get(), uni.get(), pblstm.get(), lstm.get()}) {
    SCOPED_TRACE(layer->getLayerType());
    CheckRoundTrip(*layer);
  }
  quor::ynnFloat16BLSTMLayer q_blstm(*blstm);
  quor::ynnFloat16BLSTMLayer q_uni(*uni);
  quor::ynnFloat16ProjectedBLSTMLayer q_pblstm(*pblstm);
  EXPECT_EQ(q_uni.bw_input_weights_.num_rows_, 0u);
  CheckRoundTrip(q_blstm);
  CheckRoundTrip(q_uni);
  CheckRoundTrip(q_pblstm);
  // A restored 16-bit layer computes what the converted one does.
  std::unique_ptr<ynnLayerItf> restored(quor::CreateLayerForRecord(8, 1));
  ASSERT_TRUE(ynn_test::ReadRecord(restored.get(), ynn_test::SerializedRecord(q_blstm)));
  quor::ynnFloat16RuntimeMatrix x;
  x.quantize(ynn_test::Input("blstm.in"), 4);
  ynn_test::ExpectSameBits(ynn_test::Run(*restored, x), ynn_test::Run(q_blstm, x));
  // LSTM exists with float weights only.
  RuntimeLogCapture log;
  EXPECT_EQ(quor::CreateLayerForRecord(10, 1), nullptr);
  EXPECT_TRUE(log.Contains("layer type10matrix type1unsupported yet"));
}

TEST(RecurrentLayers, SixteenBitFileFormMatchesAnIndependentWriterAndReadsBack) {
  for (const char* name : {"blstm", "blstm_uni"}) {
    SCOPED_TRACE(name);
    auto layer = LoadLayer<ynnFloatBLSTMLayer>(name);
    quor::ynnFloat16BLSTMLayer q(*layer);
    const std::string bytes = ynn_test::WrittenLayer(q);
    EXPECT_EQ(bytes, ynn_test::Fixture(std::string(name) + ".q16layer"));
    quor::ynnFloat16BLSTMLayer read;
    // ReadLayerFrom is given the body only, so the 9 bytes that WrittenLayer puts before it are
    // cut off.
    ASSERT_TRUE(ynn_test::ReadLayerFrom(read, bytes.substr(9)));
    EXPECT_EQ(ynn_test::SerializedRecord(read), ynn_test::SerializedRecord(q));
    // A stored bidirectional value other than 1 reads as unidirectional, without the
    // backward fields.
    if (std::string(name) == "blstm_uni") {
      std::string two = bytes.substr(9);
      // In the one-direction form no backward fields follow the flag, so it occupies the last four
      // bytes. Changing its first byte to 2 gives a stored value of 2 in little-endian order.
      const size_t flag_at = two.size() - 4;
      two[flag_at] = 2;
      quor::ynnFloat16BLSTMLayer uni;
      EXPECT_TRUE(ynn_test::ReadLayerFrom(uni, two));
      EXPECT_FALSE(uni.bidirectional_);
    }
  }
  RuntimeLogCapture log;
  ynnFloatBLSTMLayer float_layer;
  // The float layer has no file form: one error comes from the write and one from the read, hence
  // the count of 2, and the null stream is not reached. The 16-bit layer does have one and reports
  // the null pointer itself.
  float_layer.WriteLayer(nullptr);
  EXPECT_FALSE(float_layer.ReadLayer(nullptr));
  EXPECT_EQ(log.Count("unsupported layer type"), 2);
  quor::ynnFloat16BLSTMLayer q;
  q.WriteLayer(nullptr);
  EXPECT_TRUE(log.Contains("NULL Pointer"));
  ynnFloatProjectedBLSTMLayer projected;
  EXPECT_FALSE(projected.ReadLayer(nullptr));
}

TEST(RecurrentLayers, TruncatedAndNegativeFileFormsAreRefused) {
  auto layer = LoadLayer<ynnFloatBLSTMLayer>("blstm");
  quor::ynnFloat16BLSTMLayer q(*layer);
  const std::string body = ynn_test::WrittenLayer(q).substr(9);
  RuntimeLogCapture log;
  // Every proper prefix is tried, from no bytes to one byte short, so each field boundary and each
  // cut inside a field is covered.
  for (size_t len = 0; len < body.size(); ++len) {
    quor::ynnFloat16BLSTMLayer read;
    EXPECT_FALSE(ynn_test::ReadLayerFrom(read, body.substr(0, len))) << len;
    EXPECT_EQ(read.cell_dim_, 0u);  // left untouched
  }
  std::string negative = body;
  const int32_t minus = -1;
  std::memcpy(&negative[4], &minus, 4);  // cell_dim
  quor::ynnFloat16BLSTMLayer read;
  EXPECT_FALSE(ynn_test::ReadLayerFrom(read, negative));
  std::string huge = body;
  const int32_t big = 1 << 30;
  // The offset is 4 + 4 + 16 + 4 = 28 bytes into the body. A count of 2^30 columns is far more
  // than the remaining bytes can fill, so the read has to fail on it.
  std::memcpy(&huge[4 + 4 + 16 + 4], &big, 4);  // columns of the input weights
  EXPECT_FALSE(ynn_test::ReadLayerFrom(read, huge));
}

// ---- shape checks -----------------------------------------------------------------------------

TEST(RecurrentLayers, InconsistentShapesAreRefusedWithOneError) {
  auto blstm = LoadLayer<ynnFloatBLSTMLayer>("blstm");
  auto pblstm = LoadLayer<ynnFloatProjectedBLSTMLayer>("pblstm");
  auto lstm = LoadLayer<quor::ynnFloatLSTMLayer>("lstm");
  struct Case {
    const char* what;
    std::function<void(ynnFloatBLSTMLayer&)> blstm;
  };
  // The intact layer has 3 inputs and cell_dim_ 2, which gives 4 * 2 = 8 gate columns: input
  // weights 3 x 8, recurrent weights 2 x 8, bias 8 x 1, peepholes 2 x 3. Each case breaks one of
  // these relations, or a backward counterpart, and leaves the rest valid.
  const Case cases[] = {
      {"cell_dim", [](ynnFloatBLSTMLayer& l) { l.cell_dim_ = 3; }},
      {"recurrent rows", [](ynnFloatBLSTMLayer& l) { l.fw_recurrent_weights_.Resize(3, 8); }},
      {"bias", [](ynnFloatBLSTMLayer& l) { l.fw_bias_.Resize(7, 1); }},
      {"peephole", [](ynnFloatBLSTMLayer& l) { l.fw_peephole_.Resize(2, 2); }},
      {"backward input", [](ynnFloatBLSTMLayer& l) { l.bw_input_weights_.Resize(4, 8); }},
      {"backward peephole", [](ynnFloatBLSTMLayer& l) { l.bw_peephole_.Resize(3, 3); }},
      {"gate rows", [](ynnFloatBLSTMLayer& l) { l.fw_input_weights_.Resize(3, 9); }},
      {"unidirectional with backward data",
       [](ynnFloatBLSTMLayer& l) { l.bidirectional_ = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes its own copy, so the damage of one does not reach the next.
    ynnFloatBLSTMLayer bad = *blstm;
    c.blstm(bad);
    // The capture starts before the read, and the count is taken before the layer is evaluated, so
    // the single error belongs to the read.
    RuntimeLogCapture log;
    ynnFloatBLSTMLayer read;
    EXPECT_FALSE(ynn_test::ReadRecord(&read, ynn_test::SerializedRecord(bad)));
    EXPECT_EQ(log.Count("layer type 8 matrix type 0"), 1);
    // Evaluating such a layer gives zeros, not a read outside a matrix.
    const F out = ynn_test::Run(bad, ynn_test::Input("blstm.in"));
    for (size_t col = 0; col < out.num_cols_; ++col) EXPECT_EQ(out(0, col), 0.0f);
  }
  {
    ynnFloatProjectedBLSTMLayer bad = *pblstm;
    bad.bw_projection_weights_.Resize(2, 3);
    RuntimeLogCapture log;
    ynnFloatProjectedBLSTMLayer read;
    EXPECT_FALSE(ynn_test::ReadRecord(&read, ynn_test::SerializedRecord(bad)));
    EXPECT_EQ(log.Count("layer type 9 matrix type 0"), 1);
    bad = *pblstm;
    // The weights are intact again after the copy; only proj_dim_ now disagrees with matrices
    // built for 2.
    bad.proj_dim_ = 3;
    EXPECT_FALSE(ynn_test::ReadRecord(&read, ynn_test::SerializedRecord(bad)));
  }
  {
    quor::ynnFloatLSTMLayer bad = *lstm;
    bad.recurrent_weights_.Resize(2, 4);
    RuntimeLogCapture log;
    quor::ynnFloatLSTMLayer read;
    EXPECT_FALSE(ynn_test::ReadRecord(&read, ynn_test::SerializedRecord(bad)));
    EXPECT_EQ(log.Count("layer type 10 matrix type 0"), 1);
  }
  // An input of the wrong height is refused at evaluation.
  RuntimeLogCapture log;
  const F out = ynn_test::Run(*blstm, F(5, 4));
  EXPECT_TRUE(log.Contains("input of 5 rows for 3"));
  // Even a refused input yields an output of the layer's full height, 2 directions * 2 cells = 4
  // rows.
  EXPECT_EQ(out.num_rows_, 4u);
}

TEST(RecurrentLayers, KaldiPeepholesOfDifferentLengthsAreRefused) {
  std::string bytes = ynn_test::Fixture("blstm.nnet1");
  // The forward pf vector: "FV " + int 2 is followed by its two floats; make it length 1 and
  // drop one float, so the stream stays in step.
  const size_t pf_at = bytes.find("FV ", bytes.find("FV ", bytes.find("FV ") + 1) + 1);
  ASSERT_NE(pf_at, std::string::npos);
  // The marker takes 3 bytes and the size byte one more, so the length starts at offset 4 and the
  // floats at 8. The second float, bytes 12 to 15, is the one removed. The stream then parses to
  // the end, and only the unequal peephole lengths are left to be refused.
  bytes[pf_at + 4] = 1;
  bytes.erase(pf_at + 8 + 4, 4);
  std::istringstream is(bytes);
  ynn_test::ReadComponentHeader(is);
  RuntimeLogCapture log;
  ynnFloatBLSTMLayer layer;
  EXPECT_FALSE(layer.readKaldiLayerNnet1(is));
  EXPECT_EQ(log.Count("layer type 8 matrix type 0"), 1);
}

}  // namespace
