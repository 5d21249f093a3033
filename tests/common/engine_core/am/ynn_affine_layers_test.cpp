/*
 * Checks the affine layer family (linear, sigmoid, ReLU, softmax, log-softmax and block softmax)
 * with float, 16-bit and 8-bit weights. Float results are compared with numpy fixtures at fixed
 * tolerances, while quantised results get a tolerance worked out from the quantisation steps,
 * which AffineBound() and CheckQuantisedLayer() do for both kinds. Other tests cover conversion
 * between weight kinds, reuse of frames held in a ring, scoring of a range of units, and input a
 * layer must refuse. The last group writes layers to temporary files and reads them back. Matrices
 * hold one frame per column throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/block_softmax_layer.h"
#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/relu_layer.h"
#include "common/engine_core/am/ynn_net/sigmoid_layer.h"
#include "common/engine_core/am/ynn_net/softmax_layer.h"
#include "common/engine_core/util/serialize_helper.h"
#include "support/runtime_log_capture.h"
#include "ynn_test_util.h"

namespace {

using quor::ynnF16;
using quor::ynnF32;
using quor::ynnF8;
using quor::ynnFloatLinearLayer;
using quor::ynnFloatRuntimeMatrix;
using quor::ynnLayerItf;
using quor::ynnNet;
using testing_support::RuntimeLogCapture;
using ynn_test::Expected;

// Uses one kind W for both weights and input and float for the other two, so Layer<YnnLinearLayer,
// ynnF16> takes 16-bit input and gives float output.
template <template <class, class, class, class> class L, class W>
using Layer = L<W, ynnF32, W, ynnF32>;

// Picks out the layers whose every output depends on all units of the frame. CheckQuantisedLayer()
// gives these a wider error bound.
bool IsOutputLayer(const ynnLayerItf& layer) {
  return layer.getLayerType() == quor::kYnnSoftmaxLayer ||
         layer.getLayerType() == quor::kYnnLogSoftmaxLayer;
}

// ---- float layers against numpy -------------------------------------------------------------

// Each layer of a fixture net, fed numpy's float32 output of the layer before, against numpy;
// then the whole chain on the runtime's own outputs.
void CheckFloatNet(const std::string& name) {
  SCOPED_TRACE(name);
  ynnNet net;
  ASSERT_TRUE(ynn_test::LoadNet(name + ".net", &net));
  const std::vector<Expected> expected = ynn_test::ExpectedOutputs(name + ".expect");
  ASSERT_EQ(net.layers_.size(), expected.size());
  ynnFloatRuntimeMatrix chained = ynn_test::Input(name + ".in");
  for (size_t i = 0; i < net.layers_.size(); ++i) {
    SCOPED_TRACE(i);
    // Feeding numpy's output of the previous layer keeps the errors of earlier layers out of this
    // check, so a failure points at layer i itself.
    const ynnFloatRuntimeMatrix in =
        i == 0 ? ynn_test::Input(name + ".in") : ynn_test::ToFloat(expected[i - 1]);
    ynn_test::ExpectClose(ynn_test::Run(*net.layers_[i], in), expected[i], 2e-5);
    // The second pass feeds the runtime its own results. Rounding adds up from layer to layer
    // there, which is why the final comparison allows 1e-4 and not 2e-5.
    chained = ynn_test::Run(*net.layers_[i], chained);
  }
  ynn_test::ExpectClose(chained, expected.back(), 1e-4);
}

TEST(AffineLayers, FloatNetsAgreeWithNumpy) {
  CheckFloatNet("float_mlp");
  CheckFloatNet("float_softmax");
  CheckFloatNet("float_log_softmax_default");
}

TEST(AffineLayers, SoftmaxColumnsSumToOne) {
  ynnNet net;
  ASSERT_TRUE(ynn_test::LoadNet("float_softmax.net", &net));
  const ynnFloatRuntimeMatrix out =
      ynn_test::Run(*net.layers_[0], ynn_test::Input("float_softmax.in"));
  for (size_t c = 0; c < out.num_cols_; ++c) {
    // The sum is kept in double so that adding up the floats contributes next to nothing to the
    // 1e-6 allowed.
    double s = 0;
    for (size_t r = 0; r < out.num_rows_; ++r) s += out(r, c);
    EXPECT_NEAR(s, 1.0, 1e-6);
  }
}

// ---- quantised layers: bounds from the scales -------------------------------------------------

struct Quantised16 {
  using Matrix = ynnF16;
  // Shift 4 gives a range of 16, which makes 1.0 the code 2048 and one step 1/2048. Step() hides
  // that the two kinds keep the step in different fields, so the bounds below are written once.
  static void Quantise(Matrix& q, const ynnFloatRuntimeMatrix& x) { q.quantize(x, 4); }
  static float Step(const Matrix& q) { return q.scale_; }
};
struct Quantised8 {
  using Matrix = ynnF8;
  static void Quantise(Matrix& q, const ynnFloatRuntimeMatrix& x) { q.quantize(x, 0, 0.0f); }
  static float Step(const Matrix& q) { return q.step_; }
};

// |error| of W^T x when W is off by up to dw and x by up to dx per element.
double AffineBound(const ynnFloatRuntimeMatrix& w, const ynnFloatRuntimeMatrix& x, size_t u,
                   size_t t, double dw, double dx) {
  // Expands (w + dw)(x + dx) - wx into dw*x + w*dx + dw*dx and sums it over the inputs k, taking
  // absolute values so that errors cannot cancel. One input with w = 0.5, x = 2 and dw = dx = 0.01
  // gives 0.02 + 0.005 + 0.0001 = 0.0251.
  double s = 0;
  for (size_t k = 0; k < w.num_rows_; ++k) {
    s += dw * std::fabs(x(k, t)) + std::fabs(w(k, u)) * dx + dw * dx;
  }
  return s;
}

// Runs `layer` on the quantised `x` and checks it against `expected` within the error that
// weight steps `dw` and the input's step allow (doubled for the normalising outputs).
template <class Q>
void CheckQuantisedLayer(ynnLayerItf& layer, const ynnFloatRuntimeMatrix& w, double dw,
                         const ynnFloatRuntimeMatrix& x, const Expected& expected) {
  typename Q::Matrix qx;
  Q::Quantise(qx, x);
  // Rounding to the nearest code is off by at most half a step.
  const double dx = Q::Step(qx) / 2.0;
  const ynnFloatRuntimeMatrix out = ynn_test::Run(layer, qx);
  const bool normalising = IsOutputLayer(layer);
  ynn_test::ExpectClose(out, expected, 2e-5, [&](size_t r, size_t c) {
    // The affine bound also holds after a sigmoid or ReLU, because their slopes do not exceed 1/4
    // and 1 and so cannot enlarge an error.
    if (!normalising) return AffineBound(w, x, r, c, dw, dx);
    // A normalised output depends on every unit of its frame, so the largest bound in the column
    // applies. If each activation moves by at most e, the output's own term moves by e and the log
    // of the sum by e as well, which gives the factor 2.
    double worst = 0;
    for (size_t u = 0; u < w.num_cols_; ++u)
      worst = std::max(worst, AffineBound(w, x, u, c, dw, dx));
    return 2.0 * worst;
  });
}

TEST(AffineLayers, SixteenBitRecordsAgreeWithNumpyWithinTheInputStep) {
  ynnNet net;
  ASSERT_TRUE(ynn_test::LoadNet("q16_mlp.net", &net));
  const std::vector<Expected> expected = ynn_test::ExpectedOutputs("q16_mlp.expect");
  ASSERT_EQ(net.layers_.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(net.layers_[i]->getMatrixType(), quor::kYnnFloat16Matrix);
    // The activation layers derive from the linear layer of their weight kind, so this cast gives
    // access to the weights of all four layers.
    const auto* affine =
        dynamic_cast<const quor::YnnLinearLayer<ynnF16, ynnF32, ynnF16, ynnF32>*>(net.layers_[i]);
    ASSERT_NE(affine, nullptr);
    ynnFloatRuntimeMatrix w;
    w.DeQuantize(affine->weights_);  // the record's codes are the weights
    const ynnFloatRuntimeMatrix x =
        i == 0 ? ynn_test::Input("q16_mlp.in") : ynn_test::ToFloat(expected[i - 1]);
    // The weight error is 0 because nothing is rounded in this test: the fixture already stores
    // 16-bit codes. The step of the input is all that remains in the bound.
    CheckQuantisedLayer<Quantised16>(*net.layers_[i], w, 0.0, x, expected[i]);
  }
}

template <class W, class Q>
void CheckConvertedMlp() {
  ynnNet net;
  ASSERT_TRUE(ynn_test::LoadNet("float_mlp.net", &net));
  const std::vector<Expected> expected = ynn_test::ExpectedOutputs("float_mlp.expect");
  // The casts fix the expected order of the fixture net. A cast to a reference throws
  // std::bad_cast if a layer is of another type, so the test cannot go on with the wrong one.
  const auto& affine = dynamic_cast<const ynnFloatLinearLayer&>(*net.layers_[1]);
  const auto& sigmoid = dynamic_cast<const Layer<quor::ynnSigmoidLayer, ynnF32>&>(*net.layers_[2]);
  const auto& relu = dynamic_cast<const Layer<quor::ynnReLULayer, ynnF32>&>(*net.layers_[3]);
  const auto& log_softmax = dynamic_cast<const quor::ynnFloatLogSoftmaxLayer&>(*net.layers_[4]);

  // Activation layers go through an affine layer of their weight kind, as net quantisation does.
  std::vector<std::unique_ptr<ynnLayerItf>> converted;
  converted.emplace_back(new Layer<quor::YnnLinearLayer, W>(affine));
  converted.emplace_back(new Layer<quor::ynnSigmoidLayer, W>(
      Layer<quor::YnnLinearLayer, W>(static_cast<const ynnFloatLinearLayer&>(sigmoid))));
  converted.emplace_back(new Layer<quor::ynnReLULayer, W>(
      Layer<quor::YnnLinearLayer, W>(static_cast<const ynnFloatLinearLayer&>(relu))));
  converted.emplace_back(new Layer<quor::ynnLogSoftmaxLayer, W>(log_softmax));
  // Lists the float originals in the order of converted. Layer 0 of the net is left out, so entry
  // i here is layer i + 1 of the net.
  const ynnFloatLinearLayer* sources[] = {&affine, &sigmoid, &relu, &log_softmax};

  for (size_t i = 0; i < converted.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& q = dynamic_cast<const Layer<quor::YnnLinearLayer, W>&>(*converted[i]);
    EXPECT_EQ(q.batch_flag_, sources[i]->batch_flag_);
    EXPECT_EQ(q.getLayerType(), sources[i]->getLayerType());
    EXPECT_EQ(q.getMatrixType(), (std::is_same<W, ynnF16>::value ? 1 : 2));
    // Unlike the weights in the 16-bit records, these were rounded during the conversion, so half
    // a weight step enters the bound.
    const double dw = Q::Step(q.weights_) / 2.0;
    // Because of the offset by one, converted[0] is layers_[1]: it takes expected[0], the output
    // of layer 0, and must produce expected[1].
    CheckQuantisedLayer<Q>(*converted[i], sources[i]->weights_, dw, ynn_test::ToFloat(expected[i]),
                           expected[i + 1]);
  }
  const auto& q_log = dynamic_cast<const Layer<quor::ynnLogSoftmaxLayer, W>&>(*converted[3]);
  // The prior is compared exactly because it stays float in a quantised layer, and the two flags
  // have to be carried over along with it.
  EXPECT_EQ(q_log.prior_(2, 0), log_softmax.prior_(2, 0));
  EXPECT_TRUE(q_log.use_real_prob_);
  EXPECT_TRUE(q_log.use_prior_);
}

TEST(AffineLayers, ConvertedSixteenBitLayersStayWithinTheirSteps) {
  CheckConvertedMlp<ynnF16, Quantised16>();
}
TEST(AffineLayers, ConvertedEightBitLayersStayWithinTheirSteps) {
  CheckConvertedMlp<ynnF8, Quantised8>();
}

TEST(AffineLayers, ConversionShifts) {
  ynnFloatLinearLayer affine;
  // Each inner list is a column holding the weights of one unit, so unit 0 has 1.0 and -0.5. The
  // smallest weight overall, -0.5, comes back below as the minimum of the 8-bit copy.
  affine.weights_ = ynn_test::FromColumns({{1.0f, -0.5f}, {0.25f, 0.0f}});
  affine.bias_ = ynn_test::FromColumns({{0.0f, 0.0f}});
  affine.batch_flag_ = false;
  affine.right_context_after_ = 9;
  const Layer<quor::YnnLinearLayer, ynnF16> a16(affine);
  // A shift of s gives a range of 2 to the power s, and the range is spread over 32768 codes. With
  // shift 4 the weight 1.0 becomes 32768 / 16 = 2048, as the next check expects.
  EXPECT_EQ(a16.weights_.range_, 16.0f);  // shift 4
  EXPECT_EQ(a16.weights_(0, 0), 2048);
  EXPECT_FALSE(a16.batch_flag_);
  EXPECT_EQ(a16.right_context_after_, 0u);  // only the batch flag is copied
  quor::ynnFloatSoftmaxLayer softmax(affine);
  EXPECT_EQ(softmax.right_context_after_, 9u);  // same-kind copies take every base field
  const Layer<quor::YnnSoftmaxLayer, ynnF16> s16(softmax);
  EXPECT_EQ(s16.weights_.range_, 4.0f);  // shift 2
  quor::ynnFloatBlockSoftmaxLayer block(affine);
  block.block_dims_ = {1, 1};
  block.block_offsets_ = {0, 1, 2};
  const Layer<quor::ynnBlockSoftmaxLayer, ynnF16> b16(block);
  EXPECT_EQ(b16.weights_.range_, 1.0f);  // shift 0
  EXPECT_EQ(b16.block_offsets_, block.block_offsets_);
  const Layer<quor::ynnBlockSoftmaxLayer, ynnF8> b8(block);
  EXPECT_EQ(b8.weights_.min_, -0.5f);
  EXPECT_EQ(b8.block_dims_, block.block_dims_);
  // The ReLU layer is built from a temporary 8-bit affine layer that is gone after this statement,
  // and the column sums have to come across with the weights.
  const Layer<quor::ynnReLULayer, ynnF8> r8(Layer<quor::YnnLinearLayer, ynnF8>{affine});
  ASSERT_NE(r8.weights_.col_sums_, nullptr);
  // A log-softmax made from a bare affine layer has the prior switched on but empty.
  // ActivationExtremes shows what that means: the output is the plain affine result.
  const quor::ynnFloatLogSoftmaxLayer from_affine(affine);
  EXPECT_FALSE(from_affine.use_real_prob_);
  EXPECT_TRUE(from_affine.use_prior_);
  EXPECT_EQ(from_affine.prior_.num_rows_, 0u);
}

// ---- frame ring reuse -------------------------------------------------------------------------

TEST(AffineLayers, RingFramesStandInForTheLeadingColumns) {
  // A fixed seed gives the same weights and inputs on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::normal_distribution<float> d;
  ynnFloatLinearLayer affine;
  affine.weights_.Resize(4, 3);
  affine.bias_.Resize(3, 1);
  for (size_t c = 0; c < 3; ++c) {
    affine.bias_(c, 0) = d(rng);
    for (size_t r = 0; r < 4; ++r) affine.weights_(r, c) = d(rng);
  }
  Layer<quor::ynnReLULayer, ynnF32> relu(affine);
  ynnFloatRuntimeMatrix in(4, 8);
  for (size_t c = 0; c < 8; ++c) {
    for (size_t r = 0; r < 4; ++r) in(r, c) = d(rng);
  }
  const ynnFloatRuntimeMatrix fresh = ynn_test::Run(affine, in);
  const ynnFloatRuntimeMatrix fresh_relu = ynn_test::Run(relu, in);

  for (ynnLayerItf* layer :
       {static_cast<ynnLayerItf*>(&affine), static_cast<ynnLayerItf*>(&relu)}) {
    std::vector<void*> states;
    layer->InitIntermediateStates(states);
    // The ring is the last of the states the layer creates. It holds finished output frames, which
    // is why it is reserved for 3 rows, the number of units, and not for the 4 inputs.
    auto* ring = static_cast<quor::ynnFloatRuntimeMatrixCircularBuffer*>(states.back());
    ring->Reserve(3, 4);
    for (int f = 0; f < 4; ++f) {                      // the oldest is pushed out by the pop below
      const std::vector<float> frame(3, -100.0f - f);  // negative: ReLU must leave them alone
      ring->PushbackOneColumn(frame.data(), 3);
    }
    ynnFloatRuntimeMatrix dropped;
    // The ring held frames of -100, -101, -102 and -103. Taking one out removes the oldest and
    // leaves three.
    ring->PopNFrames(1, dropped);
    ynnFloatRuntimeMatrix out;
    layer->forwardProp(in, out, states);
    const ynnFloatRuntimeMatrix& ref = layer == &affine ? fresh : fresh_relu;
    for (size_t c = 0; c < 8; ++c) {
      for (size_t r = 0; r < 3; ++r) {
        // The three frames in the ring replace columns 0 to 2, so column 0 reads -101, column 1
        // reads -102 and column 2 reads -103. From column 3 on the values must equal those
        // computed without a ring.
        EXPECT_EQ(out(r, c), c < 3 ? -101.0f - c : ref(r, c)) << r << "," << c;
      }
    }
    // A ring holding at least as many frames as the block: the newest ones, nothing computed.
    ynnFloatRuntimeMatrix two(4, 2);
    // The ring still holds -101 to -103, as forwardProp reads it without adding to it. A block of
    // 2 frames therefore gets the newest two, -102 and -103.
    layer->forwardProp(two, out, states);
    ASSERT_EQ(out.num_cols_, 2u);
    EXPECT_EQ(out(0, 0), -102.0f);
    EXPECT_EQ(out(0, 1), -103.0f);
    layer->DeleteIntermediateStates(states);
    EXPECT_TRUE(states.empty());
  }
}

// ---- ranges and outputs -----------------------------------------------------------------------

template <class W, class Q>
void CheckLogSoftmaxRange() {
  ynnNet net;
  ASSERT_TRUE(ynn_test::LoadNet("float_log_softmax_default.net", &net));
  const auto& source = dynamic_cast<const quor::ynnFloatLogSoftmaxLayer&>(*net.layers_[0]);
  // A copy for float, the converting constructor otherwise.
  std::unique_ptr<Layer<quor::ynnLogSoftmaxLayer, W>> layer(
      new Layer<quor::ynnLogSoftmaxLayer, W>(source));
  const ynnFloatRuntimeMatrix x = ynn_test::Input("float_log_softmax_default.in");
  std::unique_ptr<quor::ynnRuntimeMatrixItf> input;
  // The branch has to be settled at compile time: PlainFloat has no Quantise(), so the other
  // branch would not compile for float weights.
  if constexpr (std::is_same<W, ynnF32>::value) {
    input.reset(new ynnFloatRuntimeMatrix(x));
  } else {
    auto* q = new typename Q::Matrix();
    Q::Quantise(*q, x);
    input.reset(q);
  }
  const ynnFloatRuntimeMatrix full = ynn_test::Run(*layer, *input);
  // One unit at a time into a one-row view of a matrix, as the lazy scorer asks.
  ynnFloatRuntimeMatrix scores(4, x.num_cols_);
  for (size_t unit = 0; unit < 4; ++unit) {
    // The view covers a single row of scores, so each call writes straight into its place in the
    // shared matrix without resizing it.
    quor::ynnFloatRuntimeMatrixView row(scores);
    row.RowView(unit, 1);
    // This call goes through the base interface, which takes a matrix of any kind, while the calls
    // further down pass the concrete matrix type.
    static_cast<ynnLayerItf&>(*layer).forwardPropRange(*input, row, unit, 1, 7);
  }
  for (size_t c = 0; c < x.num_cols_; ++c) {
    for (size_t u = 0; u < 4; ++u)
      EXPECT_NEAR(scores(u, c), full(u, c), 1e-5 * (1 + std::fabs(full(u, c))));
  }
  RuntimeLogCapture log;
  // Real probabilities need the sum over all units, which a range does not have. The layer logs
  // this and returns the values unnormalised, so they can be compared with full, which was
  // computed before the flag was set.
  layer->use_real_prob_ = true;
  ynnFloatRuntimeMatrix out;
  layer->forwardPropRange(*dynamic_cast<const typename Q::Matrix*>(input.get()), out, 1, 2, 0);
  EXPECT_TRUE(log.Contains("use_real_prob_ can only be used in full forwardProp"));
  // Units 1 and 2 were asked for and the output starts at the first of them, so row 0 of out is
  // row 1 of full.
  ASSERT_EQ(out.num_rows_, 2u);
  EXPECT_NEAR(out(0, 0), full(1, 0), 1e-5 * (1 + std::fabs(full(1, 0))));  // left unnormalised
  // With four units, numbered 0 to 3, a range of 2 starting at 3 would run on to unit 4.
  layer->forwardPropRange(*dynamic_cast<const typename Q::Matrix*>(input.get()), out, 3, 2, 0);
  EXPECT_TRUE(log.Contains("requested units out of range"));
}

// Stands in for the quantising helpers when the weights are float. It names the matrix type and
// has nothing to convert.
struct PlainFloat {
  using Matrix = ynnF32;
};

TEST(AffineLayers, LogSoftmaxRangeEqualsTheFullRows) {
  CheckLogSoftmaxRange<ynnF32, PlainFloat>();
  CheckLogSoftmaxRange<ynnF16, Quantised16>();
  CheckLogSoftmaxRange<ynnF8, Quantised8>();
}

TEST(AffineLayers, RangeOfOtherLayersIsNotImplemented) {
  ynnFloatLinearLayer affine;
  affine.weights_.Resize(2, 2);
  affine.bias_.Resize(2, 1);
  std::vector<std::unique_ptr<ynnLayerItf>> layers;
  layers.emplace_back(new ynnFloatLinearLayer(affine));
  layers.emplace_back(new Layer<quor::ynnSigmoidLayer, ynnF32>(affine));
  layers.emplace_back(new Layer<quor::ynnReLULayer, ynnF32>(affine));
  layers.emplace_back(new quor::ynnFloatSoftmaxLayer(affine));
  for (auto& layer : layers) {
    RuntimeLogCapture log;
    // The output has a size the layer would not choose and a marker in its last cell, so either a
    // resize or a write would show.
    ynnFloatRuntimeMatrix in(2, 3), out(5, 5);
    out(4, 4) = 3.0f;
    layer->forwardPropRange(in, out, 0, 1, 0);
    EXPECT_TRUE(log.Contains("not implemented yet for this type of layer"))
        << layer->getLayerType();
    EXPECT_EQ(out.num_rows_, 5u);
    EXPECT_EQ(out(4, 4), 3.0f);
  }
}

TEST(AffineLayers, ActivationExtremes) {
  ynnFloatLinearLayer affine;
  affine.weights_ = ynn_test::FromColumns({{1.0f}});
  affine.bias_ = ynn_test::FromColumns({{0.0f}});
  Layer<quor::ynnSigmoidLayer, ynnF32> sigmoid(affine);
  const ynnFloatRuntimeMatrix out =
      ynn_test::Run(sigmoid, ynn_test::FromColumns({{-1000.0f}, {1000.0f}, {0.0f}}));
  // The input is limited before the exponential is taken. Unlimited, exp(1000) would be infinite
  // in float and the result exactly 0. With the limit of about 88.72 the exponential stays finite
  // and the result is tiny but positive.
  EXPECT_EQ(out(0, 0), 1.0f / (1.0f + std::exp(88.7220078f)));
  EXPECT_GT(out(0, 0), 0.0f);
  EXPECT_EQ(out(0, 1), 1.0f);
  EXPECT_EQ(out(0, 2), 0.5f);
  quor::ynnFloatSoftmaxLayer softmax(affine);
  // With a single unit the softmax divides a value by itself, so the result must be exactly 1,
  // even for inputs as far apart as -50 and 70.
  EXPECT_EQ(ynn_test::Run(softmax, ynn_test::FromColumns({{-50.0f}, {70.0f}}))(0, 1), 1.0f);
  // Log-softmax defaults with no prior: the plain affine output.
  quor::ynnFloatLogSoftmaxLayer plain(affine);
  EXPECT_EQ(ynn_test::Run(plain, ynn_test::FromColumns({{-3.5f}}))(0, 0), -3.5f);
  // A block of zero frames gives an empty output.
  ynnFloatRuntimeMatrix none;
  const ynnFloatRuntimeMatrix empty = ynn_test::Run(sigmoid, none);
  EXPECT_EQ(empty.num_rows_, 0u);
  EXPECT_EQ(empty.num_cols_, 0u);
}

// ---- block softmax ----------------------------------------------------------------------------

std::unique_ptr<quor::ynnFloatBlockSoftmaxLayer> BlockSoftmaxFixture() {
  std::unique_ptr<quor::ynnFloatBlockSoftmaxLayer> layer(new quor::ynnFloatBlockSoftmaxLayer());
  quor::SerializeHelper in(1024);
  ynn_test::FillBuffer(in, ynn_test::Fixture("block_softmax.rec"));
  // The record restores the weights and the bias, and the block sizes come from a separate stream.
  // The record has to be read first because ReadData compares the sum of the sizes with the number
  // of outputs.
  EXPECT_TRUE(layer->Deserialize(in));
  std::istringstream dims(ynn_test::Fixture("block_softmax.dims"));
  layer->ReadData(dims, true);
  return layer;
}

TEST(BlockSoftmax, BlocksNormaliseSeparately) {
  auto layer = BlockSoftmaxFixture();
  EXPECT_EQ(layer->block_dims_, (std::vector<int32_t>{2, 3}));
  // The offsets are the running sums of the sizes, with one entry more than there are blocks:
  // sizes 2 and 3 give 0, 2 and 5. Block b covers the outputs from offset b up to, but not
  // including, offset b + 1.
  EXPECT_EQ(layer->block_offsets_, (std::vector<int32_t>{0, 2, 5}));
  const Expected expected = ynn_test::ExpectedOutputs("block_softmax.expect")[0];
  const ynnFloatRuntimeMatrix x = ynn_test::Input("block_softmax.in");
  const ynnFloatRuntimeMatrix out = ynn_test::Run(*layer, x);
  ynn_test::ExpectClose(out, expected, 2e-6);
  for (size_t c = 0; c < out.num_cols_; ++c) {
    // Outputs 0 and 1 form the first block and 2 to 4 the second. Each block sums to 1 by itself,
    // so a whole column sums to 2.
    EXPECT_NEAR(out(0, c) + out(1, c), 1.0, 1e-6);
    EXPECT_NEAR(out(2, c) + out(3, c) + out(4, c), 1.0, 1e-6);
  }
  // The quantised copies keep their blocks.
  const Layer<quor::ynnBlockSoftmaxLayer, ynnF16> b16(*layer);
  ynnF16 q;
  q.quantize(x, 4);
  // The allowance is 0.02 here because both the weights and the input have been rounded to 16-bit
  // codes.
  ynn_test::ExpectClose(
      ynn_test::Run(const_cast<Layer<quor::ynnBlockSoftmaxLayer, ynnF16>&>(b16), q), expected,
      0.02);
}

TEST(BlockSoftmax, SizesThatDoNotAddUp) {
  auto layer = BlockSoftmaxFixture();
  const ynnFloatRuntimeMatrix x = ynn_test::Input("block_softmax.in");
  {
    RuntimeLogCapture log;
    std::string four("\x04\x02\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00", 13);
    std::istringstream dims(four);
    layer->ReadData(dims, true);
    EXPECT_TRUE(log.Contains("sum of each block dim is not equal to output dim"));
    // The output already has its final size, so the marker survives unless output 4 is written.
    // The sizes just read cover outputs 0 to 3: those are still normalised, and the one outside
    // the blocks keeps its 42.
    ynnFloatRuntimeMatrix out(5, x.num_cols_);
    out(4, 0) = 42.0f;
    std::vector<void*> states;
    layer->InitIntermediateStates(states);
    layer->forwardProp(x, out, states);
    layer->DeleteIntermediateStates(states);
    EXPECT_EQ(out(4, 0), 42.0f);  // not written
    EXPECT_NEAR(out(2, 0) + out(3, 0), 1.0, 1e-6);
  }
  {
    RuntimeLogCapture log;
    // Set directly, bypassing the check in ReadData. The blocks now end at 2 + 4 = 6, past the 5
    // outputs, so forwardProp has to refuse before it writes anything, unlike the case above where
    // the blocks ended too early.
    layer->block_dims_ = {2, 4};
    layer->block_offsets_ = {0, 2, 6};
    ynnFloatRuntimeMatrix out(5, x.num_cols_);
    out(0, 0) = 42.0f;
    std::vector<void*> states;
    layer->forwardProp(x, out, states);
    EXPECT_TRUE(log.Contains("do not fit 5 outputs"));
    EXPECT_EQ(out(0, 0), 42.0f);  // nothing computed
  }
  // Restored from its record alone it has no blocks and computes nothing.
  quor::ynnFloatBlockSoftmaxLayer bare;
  quor::SerializeHelper in(1024);
  ynn_test::FillBuffer(in, ynn_test::Fixture("block_softmax.rec"));
  ASSERT_TRUE(bare.Deserialize(in));
  ynnFloatRuntimeMatrix out = ynn_test::Run(bare, x);
  EXPECT_EQ(out.num_rows_, 5u);
}

// ---- records, shapes and matrix types ---------------------------------------------------------

TEST(AffineLayers, InconsistentRecordsFailTheLoad) {
  ynnFloatLinearLayer affine;
  affine.weights_.Resize(3, 4);
  // Weights of 3x4 mean 3 inputs and 4 units, which need a bias of 4x1. Serialize writes the
  // shapes as they are, and Deserialize is where the mismatch is caught.
  affine.bias_.Resize(5, 1);
  quor::SerializeHelper out(1024);
  affine.Serialize(out);
  quor::SerializeHelper in(1024);
  in.Serialize(out.Data(), out.Size());
  ynnFloatLinearLayer back;
  RuntimeLogCapture log;
  EXPECT_FALSE(back.Deserialize(in));
  EXPECT_TRUE(log.Contains("layer type 1 matrix type 0: weights 3x4 do not fit bias 5x1"));

  quor::ynnFloatLogSoftmaxLayer log_softmax;
  log_softmax.weights_.Resize(3, 4);
  // Weights and bias agree this time, so the load gets past that check and the prior, 3 entries
  // for 4 outputs, is what stops it.
  log_softmax.bias_.Resize(4, 1);
  log_softmax.prior_.Resize(3, 1);
  quor::SerializeHelper out2(1024);
  log_softmax.Serialize(out2);
  quor::SerializeHelper in2(1024);
  in2.Serialize(out2.Data(), out2.Size());
  quor::ynnFloatLogSoftmaxLayer back2;
  EXPECT_FALSE(back2.Deserialize(in2));
  EXPECT_TRUE(log.Contains("prior 3x1 for 4 outputs"));
  // A layer that somehow holds such shapes computes zeros rather than reading past the bias.
  ynnFloatRuntimeMatrix result = ynn_test::Run(affine, ynnFloatRuntimeMatrix(3, 2));
  EXPECT_EQ(result(3, 1), 0.0f);
}

TEST(AffineLayers, MatrixTypesAndWrongInputs) {
  // The matrix type codes are 0 for float, 1 for 16-bit and 2 for 8-bit. The log messages about
  // mismatched records print these numbers.
  EXPECT_EQ((Layer<quor::YnnLinearLayer, ynnF32>().getMatrixType()), 0);
  EXPECT_EQ((Layer<quor::YnnLinearLayer, ynnF16>().getMatrixType()), 1);
  EXPECT_EQ((Layer<quor::YnnLinearLayer, ynnF8>().getMatrixType()), 2);
  EXPECT_EQ((Layer<quor::ynnBlockSoftmaxLayer, ynnF8>().getLayerType()), 12);
  Layer<quor::YnnLinearLayer, ynnF16> layer;
  ynnFloatRuntimeMatrix wrong(2, 2), out(1, 1);
  out(0, 0) = 5.0f;
  std::vector<void*> states;
  RuntimeLogCapture log;
  // Through the base interface the compiler accepts a float matrix for a 16-bit layer, so the kind
  // has to be checked at run time. The call logs the mismatch and leaves the output as it was.
  static_cast<ynnLayerItf&>(layer).forwardProp(wrong, out, states);
  EXPECT_TRUE(log.Contains("matrix of the wrong type for layer type 1"));
  EXPECT_EQ(out(0, 0), 5.0f);
}

TEST(AffineLayers, DefaultStateIsOneEmptyRing) {
  ynnFloatLinearLayer layer;
  std::vector<void*> states;
  layer.InitIntermediateStates(states);
  ASSERT_EQ(states.size(), 1u);
  auto* ring = static_cast<quor::ynnFloatRuntimeMatrixCircularBuffer*>(states[0]);
  // A new ring has no room until Reserve is called, so it refuses the frame below and reports this
  // by returning false.
  EXPECT_EQ(ring->Capacity(), 0u);
  const float frame[1] = {1.0f};
  EXPECT_FALSE(ring->PushbackOneColumn(frame, 1));
  layer.DeleteIntermediateStates(states);
  EXPECT_TRUE(states.empty());
}

// ---- file forms -------------------------------------------------------------------------------

struct FileCloser {
  // unique_ptr does not call its deleter for a null pointer, so fclose is not reached if tmpfile
  // fails.
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Writes with `write`, checks the marker and form code, and reads the rest back with `read`.
template <typename Write, typename Read>
bool RoundTrip(int32_t code, Write write, Read read) {
  File f(std::tmpfile());
  write(f.get());
  std::rewind(f.get());
  // WriteLayer puts a header of 9 bytes in front, the 5 letters and a 4-byte code, but ReadLayer
  // expects to start after it. The header is therefore consumed here and the file position left at
  // the body.
  char marker[5];
  int32_t got = 0;
  if (std::fread(marker, 1, 5, f.get()) != 5 || std::memcmp(marker, "Layer", 5) != 0) return false;
  if (std::fread(&got, 4, 1, f.get()) != 1 || got != code) return false;
  return read(f.get());
}

TEST(AffineLayerFiles, SixteenBitFormsRoundTrip) {
  ynnNet net;
  ASSERT_TRUE(ynn_test::LoadNet("q16_mlp.net", &net));
  const auto& affine = dynamic_cast<const Layer<quor::YnnLinearLayer, ynnF16>&>(*net.layers_[0]);
  Layer<quor::YnnLinearLayer, ynnF16> a = affine;
  a.batch_flag_ = false;
  Layer<quor::YnnLinearLayer, ynnF16> a_back;
  // The form codes tell the reader which layer follows: 1 for linear, 2 for ReLU and 7 for block
  // softmax.
  ASSERT_TRUE(RoundTrip(
      1, [&](FILE* f) { a.WriteLayer(f); }, [&](FILE* f) { return a_back.ReadLayer(f); }));
  EXPECT_FALSE(a_back.batch_flag_);
  EXPECT_EQ(a_back.weights_.scale_, affine.weights_.scale_);
  EXPECT_EQ(a_back.weights_(5, 8), affine.weights_(5, 8));
  EXPECT_EQ(a_back.bias_(8, 0), affine.bias_(8, 0));

  Layer<quor::ynnReLULayer, ynnF16> relu(affine), relu_back;
  ASSERT_TRUE(RoundTrip(
      2, [&](FILE* f) { relu.WriteLayer(f); }, [&](FILE* f) { return relu_back.ReadLayer(f); }));
  EXPECT_EQ(relu_back.weights_(0, 0), affine.weights_(0, 0));

  Layer<quor::ynnBlockSoftmaxLayer, ynnF16> block(affine), block_back;
  // The affine layer has 9 outputs, so blocks of 4 and 5 cover them exactly and the offsets end at
  // 9.
  block.block_dims_ = {4, 5};
  block.block_offsets_ = {0, 4, 9};
  ASSERT_TRUE(RoundTrip(
      7, [&](FILE* f) { block.WriteLayer(f); }, [&](FILE* f) { return block_back.ReadLayer(f); }));
  EXPECT_EQ(block_back.block_offsets_, block.block_offsets_);

  // Every truncation of the body is refused.
  File f(std::tmpfile());
  block.WriteLayer(f.get());
  const long size = std::ftell(f.get());
  // The first cut, at 9, leaves just the header and so an empty body. Later cuts grow by 7 bytes
  // and fall at varying places inside the fields.
  for (long cut = 9; cut < size; cut += 7) {
    File part(std::tmpfile());
    std::rewind(f.get());
    std::vector<char> bytes(cut);
    ASSERT_EQ(std::fread(bytes.data(), 1, cut, f.get()), static_cast<size_t>(cut));
    // The header is skipped when the bytes are copied, because ReadLayer is called here directly
    // and not through RoundTrip.
    std::fwrite(bytes.data() + 9, 1, cut - 9, part.get());
    std::rewind(part.get());
    Layer<quor::ynnBlockSoftmaxLayer, ynnF16> target;
    EXPECT_FALSE(target.ReadLayer(part.get())) << cut;
  }
}

TEST(AffineLayerFiles, FloatAffineReadsTheTFForm) {
  // Builds the body by hand: a 2x1 weight matrix holding 1.5 and -2.0, a 1x1 bias of 0.25, and
  // then the end token passed in. Passing another token gives a body that is wrong in that one
  // place.
  auto tf = [](const char* end) {
    std::string s;
    auto i32 = [&](int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
    auto f32 = [&](float v) { s.append(reinterpret_cast<const char*>(&v), 4); };
    i32(2);
    i32(1);
    f32(1.5f);
    f32(-2.0f);
    i32(1);
    i32(1);
    f32(0.25f);
    s += end;
    return s;
  };
  auto read = [](const std::string& bytes, ynnFloatLinearLayer* layer) {
    File f(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    std::rewind(f.get());
    return layer->ReadLayer(f.get());
  };
  ynnFloatLinearLayer layer;
  ASSERT_TRUE(read(tf("TFLayerEnd"), &layer));
  EXPECT_EQ(layer.vDim(), 2u);
  EXPECT_EQ(layer.uDim(), 1u);
  EXPECT_EQ(layer.weights_(1, 0), -2.0f);
  EXPECT_EQ(layer.bias_(0, 0), 0.25f);
  RuntimeLogCapture log;
  // The numbers are all good here and just the last letter of the end token differs, so the reader
  // has to check the token before it reports success.
  EXPECT_FALSE(read(tf("TFLayerEnX"), &layer));
  EXPECT_TRUE(log.Contains("Unmatched Token"));
  // Ten bytes hold the two dimensions, 8 bytes, and half of the first weight, so the read breaks
  // off inside a number.
  EXPECT_FALSE(read(tf("").substr(0, 10), &layer));
  EXPECT_FALSE(layer.ReadLayer(nullptr));
  EXPECT_TRUE(log.Contains("NULL Pointer"));
  layer.WriteLayer(nullptr);
  EXPECT_TRUE(log.Contains("unsupport type"));
}

TEST(AffineLayerFiles, LayersWithoutAFileFormSaySo) {
  std::vector<std::unique_ptr<ynnLayerItf>> layers;
  layers.emplace_back(new Layer<quor::ynnSigmoidLayer, ynnF16>());
  layers.emplace_back(new Layer<quor::YnnSoftmaxLayer, ynnF32>());
  layers.emplace_back(new Layer<quor::ynnLogSoftmaxLayer, ynnF16>());
  layers.emplace_back(new Layer<quor::ynnReLULayer, ynnF32>());
  layers.emplace_back(new Layer<quor::ynnBlockSoftmaxLayer, ynnF8>());
  File f(std::tmpfile());
  for (auto& layer : layers) {
    RuntimeLogCapture log;
    layer->WriteLayer(f.get());
    EXPECT_FALSE(layer->ReadLayer(f.get()));
    // One message comes from writing and one from reading, hence two for each layer.
    EXPECT_EQ(log.Count("unsupported layer type"), 2) << layer->getLayerType();
  }
  // The position is still 0 after all the calls, so nothing was written to the file and nothing
  // was read from it.
  EXPECT_EQ(std::ftell(f.get()), 0);
  RuntimeLogCapture log;
  Layer<quor::YnnLinearLayer, ynnF8> a8;
  a8.WriteLayer(f.get());
  EXPECT_FALSE(a8.ReadLayer(f.get()));
  // The linear layer does have a file form for other weight kinds, so its 8-bit version complains
  // about the type and not about the layer.
  EXPECT_EQ(log.Count("unsupport type"), 2);
}

}  // namespace
