/*
 * Checks the layers that act on each element or column, along with the embedding and
 * language-model layers, against numpy fixtures and small values worked out by hand. Parameters
 * come from a fixture, a binary record or direct assignment, and a run helper then evaluates the
 * layer on a matrix whose columns are frames. Records pass through two local helpers that wrap a
 * serialisation buffer, so a test can write a layer, read it back or show that a bad one is
 * refused. Refusals are often identified by their log text, so the log capture has to exist before
 * the call that logs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/add_shift_layer.h"
#include "common/engine_core/am/ynn_net/embedding_layer.h"
#include "common/engine_core/am/ynn_net/lm_affine_exp_output_layer.h"
#include "common/engine_core/am/ynn_net/lm_recurrent_input_layer.h"
#include "common/engine_core/am/ynn_net/norm_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/am/ynn_net/pnorm_layer.h"
#include "common/engine_core/am/ynn_net/pure_relu.h"
#include "common/engine_core/am/ynn_net/rescale_layer.h"
#include "common/engine_core/util/serialize_helper.h"
#include "support/runtime_log_capture.h"
#include "ynn_test_util.h"

namespace {

using quor::SerializeHelper;
using quor::ynnFloatRuntimeMatrix;
using quor::ynnLayerItf;
using quor::ynnNet;
using testing_support::RuntimeLogCapture;
using ynn_test::Expected;
using F = quor::ynnFloatRuntimeMatrix;

// Puts the bytes into a fresh buffer and returns the layer's own verdict, so tests can expect a
// refusal as well as a success.
template <class L>
bool ReadRecord(L* layer, const std::string& bytes) {
  SerializeHelper in(1024);
  ynn_test::FillBuffer(in, bytes);
  return layer->Deserialize(in);
}

template <class L>
std::string RecordOf(const L& layer) {
  SerializeHelper out(1024);
  layer.Serialize(out);
  // The explicit length matters: a record is binary and may contain zero bytes.
  return std::string(out.Data(), out.Size());
}

TEST(ElementwiseLayers, FixtureNetsAgreeWithNumpy) {
  for (const char* name : {"float_elementwise", "embedding"}) {
    SCOPED_TRACE(name);
    ynnNet net;
    ASSERT_TRUE(ynn_test::LoadNet(std::string(name) + ".net", &net));
    const std::vector<Expected> expected = ynn_test::ExpectedOutputs(std::string(name) + ".expect");
    ASSERT_EQ(net.layers_.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Each layer after the first gets numpy's output of the layer before it, so errors do not
      // build up along the net and a failure points at one layer.
      const F in =
          i == 0 ? ynn_test::Input(std::string(name) + ".in") : ynn_test::ToFloat(expected[i - 1]);
      ynn_test::ExpectClose(ynn_test::Run(*net.layers_[i], in), expected[i], 1e-6);
    }
  }
}

// The layer computes (x - shift) / scale: (3 - 1) / 2 = 1 and (10 - 2) / 4 = 2.
TEST(ElementwiseLayers, NormalisationAndItsDirectRecord) {
  quor::ynnNormalizationLayer<F, F> norm;
  norm.shift_ = ynn_test::FromColumns({{1.0f, 2.0f}});
  norm.scale_ = ynn_test::FromColumns({{2.0f, 4.0f}});
  const F out = ynn_test::Run(norm, ynn_test::FromColumns({{3.0f, 10.0f, 7.0f}}));
  EXPECT_EQ(out(0, 0), 1.0f);
  EXPECT_EQ(out(1, 0), 2.0f);
  EXPECT_EQ(out(2, 0), 7.0f);  // beyond the parameters: unchanged

  // The direct form stores negated shifts followed by reciprocal scales, so -1 is read as shift 1
  // and 0.25 as scale 4. Sixteen bytes are four floats, hence two dimensions.
  const float record[4] = {-1.0f, -2.0f, 0.5f, 0.25f};
  quor::ynnNormalizationLayer<F, F> direct;
  direct.ReadMvnDirect(reinterpret_cast<const char*>(record), 16 + 5);  // trailing bytes unused
  ASSERT_EQ(direct.vDim(), 2u);
  EXPECT_EQ(direct.shift_(0, 0), 1.0f);
  EXPECT_EQ(direct.shift_(1, 0), 2.0f);
  EXPECT_EQ(direct.scale_(0, 0), 2.0f);
  EXPECT_EQ(direct.scale_(1, 0), 4.0f);
  // A null buffer clears the layer and does not keep the values read before.
  direct.ReadMvnDirect(nullptr, 16);
  EXPECT_EQ(direct.vDim(), 0u);

  norm.splice_offsets_ = {-1, 0, 1};
  quor::ynnNormalizationLayer<F, F> back;
  ASSERT_TRUE(ReadRecord(&back, RecordOf(norm)));
  EXPECT_EQ(back.splice_offsets_, norm.splice_offsets_);
  EXPECT_EQ(back.scale_(1, 0), 4.0f);
  // Three scales against two shifts: writing does not object, and the reader is the one to refuse.
  norm.scale_ = ynn_test::FromColumns({{2.0f, 4.0f, 8.0f}});
  RuntimeLogCapture log;
  EXPECT_FALSE(ReadRecord(&back, RecordOf(norm)));
  EXPECT_TRUE(log.Contains("shift 2x1 and scale 3x1 disagree"));
}

// Rows beyond the parameters pass unchanged. Rescale has one factor, so 3 becomes 6 and 5 stays 5;
// shift has two, so 4 becomes 5 and the third row is left alone.
TEST(ElementwiseLayers, RescaleAndShiftPassLongerInputsThrough) {
  quor::ynnRescaleLayer<F, F> rescale;
  rescale.scale_ = ynn_test::FromColumns({{2.0f}});
  quor::ynnAddShiftLayer<F, F> shift;
  shift.shift_ = ynn_test::FromColumns({{-1.0f, 1.0f}});
  const F x = ynn_test::FromColumns({{3.0f, 4.0f, 5.0f}});
  const F r = ynn_test::Run(rescale, x);
  const F s = ynn_test::Run(shift, x);
  EXPECT_EQ(r(0, 0), 6.0f);
  EXPECT_EQ(r(2, 0), 5.0f);
  EXPECT_EQ(s(1, 0), 5.0f);
  EXPECT_EQ(s(2, 0), 5.0f);
}

TEST(ElementwiseLayers, PlainReluAndItsFileForm) {
  quor::ynnPureReLULayer<F, F> relu;
  relu.input_dim_ = 3;
  relu.output_dim_ = 0x100000003ull;  // the file form keeps the low 32 bits
  const F out = ynn_test::Run(relu, ynn_test::FromColumns({{-0.5f, 0.0f, 2.0f}}));
  EXPECT_EQ(out(0, 0), 0.0f);
  EXPECT_EQ(out(1, 0), 0.0f);
  EXPECT_EQ(out(2, 0), 2.0f);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::tmpfile(), &std::fclose);
  relu.WriteLayer(f.get());
  std::rewind(f.get());
  // The file starts with the five letters "Layer" and a four-byte code. Consuming these nine bytes
  // here leaves the stream at the body, which is where ReadLayer has to start.
  char head[9];
  ASSERT_EQ(std::fread(head, 1, 9, f.get()), 9u);
  EXPECT_EQ(std::string(head, 5), "Layer");
  EXPECT_EQ(head[5], 3);
  quor::ynnPureReLULayer<F, F> back;
  ASSERT_TRUE(back.ReadLayer(f.get()));
  EXPECT_EQ(back.input_dim_, 3u);
  EXPECT_EQ(back.output_dim_, 3u);
  EXPECT_FALSE(back.ReadLayer(nullptr));
  RuntimeLogCapture log;
  relu.WriteLayer(nullptr);
  EXPECT_TRUE(log.Contains("NULL Pointer"));
  // The binary record, unlike the file form, keeps all 64 bits of the dimension.
  quor::ynnPureReLULayer<F, F> record_back;
  ASSERT_TRUE(ReadRecord(&record_back, RecordOf(relu)));
  EXPECT_EQ(record_back.output_dim_, 0x100000003ull);
}

TEST(ElementwiseLayers, PnormAgainstNumpyAndItsLimits) {
  quor::ynnPnormLayer<F, F> pnorm;
  ASSERT_TRUE(ReadRecord(&pnorm, ynn_test::Fixture("pnorm.rec")));
  EXPECT_EQ(pnorm.vDim(), 8u);
  EXPECT_EQ(pnorm.uDim(), 4u);
  const F x = ynn_test::Input("pnorm.in");
  const F out = ynn_test::Run(pnorm, x);
  ynn_test::ExpectClose(out, ynn_test::ExpectedOutputs("pnorm.expect")[0], 1e-6);
  EXPECT_EQ(out(0, 0), 5.0f);
  EXPECT_EQ(out(1, 0), 0.0f);
  // Writing the layer again must give the fixture's bytes exactly, so nothing is lost or changed
  // on reading.
  EXPECT_EQ(RecordOf(pnorm), ynn_test::Fixture("pnorm.rec"));

  RuntimeLogCapture log;
  quor::ynnPnormLayer<F, F> p1 = pnorm;
  // An exponent without an implementation is reported in the log; the test makes no claim about
  // the values that come out.
  p1.p_ = 1.0f;
  ynn_test::Run(p1, x);
  EXPECT_TRUE(log.Contains("not implemented yet"));
  // Four groups of 2 need 8 rows and this input has 3. The output still has its 4 rows, filled
  // with zeros.
  const F short_input = ynn_test::FromColumns({{1.0f, 2.0f, 3.0f}});
  const F zeros = ynn_test::Run(pnorm, short_input);
  EXPECT_TRUE(log.Contains("is too short for 4 groups of 2"));
  ASSERT_EQ(zeros.num_rows_, 4u);
  EXPECT_EQ(zeros(0, 0), 0.0f);
  // 7 is one less than the 4 * 2 rows needed, so the reader refuses the record.
  pnorm.input_dim_ = 7;
  EXPECT_FALSE(ReadRecord(&p1, RecordOf(pnorm)));
  EXPECT_TRUE(log.Contains("input 7 is smaller than 4 groups of 2"));
}

TEST(ElementwiseLayers, NormAgainstNumpyWithTheFloor) {
  quor::ynnNormLayer<F, F> norm;
  ASSERT_TRUE(ReadRecord(&norm, ynn_test::Fixture("norm.rec")));
  EXPECT_EQ(norm.vDim(), 5u);
  const F out = ynn_test::Run(norm, ynn_test::Input("norm.in"));
  ynn_test::ExpectClose(out, ynn_test::ExpectedOutputs("norm.expect")[0], 1e-6);
  // The norm of a zero column is raised to 2^-33, so dividing by it gives 0 and not NaN.
  EXPECT_EQ(norm.norms_(1, 0), std::ldexp(1.0f, -33));  // the all-zero column
  EXPECT_EQ(out(3, 1), 0.0f);
}

// An index is rounded to the nearest integer: 2.4 picks column 2, while 2.6 becomes 3, one past
// the end. Negative values and NaN fall back to column 0, whereas too large ones give a column of
// zeros.
TEST(ElementwiseLayers, EmbeddingIndexOutOfRangeGivesAZeroColumn) {
  quor::ynnEmbeddingLayer<F, F> embedding;
  embedding.table_ = ynn_test::FromColumns({{1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 6.0f}});
  RuntimeLogCapture log;
  const F out =
      ynn_test::Run(embedding, ynn_test::FromColumns({{2.4f}, {2.6f}, {-3.0f}, {NAN}, {1e30f}}));
  EXPECT_EQ(out(1, 0), 6.0f);
  EXPECT_EQ(out(0, 1), 0.0f);  // 3 >= 3
  EXPECT_EQ(out(1, 1), 0.0f);
  EXPECT_EQ(out(0, 2), 1.0f);
  EXPECT_EQ(out(0, 3), 1.0f);
  EXPECT_EQ(out(0, 4), 0.0f);
  EXPECT_TRUE(log.Contains("embedding index out of range [3 >= 3"));
  EXPECT_EQ(embedding.vDim(), 1u);
  EXPECT_EQ(embedding.uDim(), 2u);
}

// Input weights of 4 x 3 mean 4 inputs and 3 hidden units. The single state starts as a copy of
// the bias, and forwardProp merely logs, leaving the 9 in `out` untouched.
TEST(ElementwiseLayers, LanguageModelLayersHoldParametersOnly) {
  quor::YnnLmRecurrentInputLayer<F, F, F, F> input;
  input.input_weights_.Resize(4, 3);
  input.recurrent_weights_.Resize(3, 3);
  input.bias_ = ynn_test::FromColumns({{0.5f, 1.5f, 2.5f}});
  EXPECT_EQ(input.vDim(), 4u);
  EXPECT_EQ(input.uDim(), 3u);
  std::vector<void*> states;
  input.InitIntermediateStates(states);
  ASSERT_EQ(states.size(), 1u);
  input.ResetIntermediateStates(states);
  EXPECT_EQ(static_cast<F*>(states[0])->operator()(2, 0), 2.5f);
  RuntimeLogCapture log;
  F out = ynn_test::FromColumns({{9.0f}});
  input.forwardProp(F(4, 2), out, states);
  EXPECT_TRUE(log.Contains("rnnlm input layer not support normal forward prop"));
  EXPECT_EQ(out(0, 0), 9.0f);
  input.DeleteIntermediateStates(states);
  EXPECT_TRUE(states.empty());

  quor::YnnLmAffineExpOutputLayer<F, F, F, F> output;
  output.weights_.Resize(3, 5);
  // The output size is 1 whatever the number of weight columns; the 5 columns show up only in the
  // stored matrix.
  EXPECT_EQ(output.vDim(), 3u);
  EXPECT_EQ(output.uDim(), 1u);
  ynn_test::Run(output, F(3, 1));
  EXPECT_TRUE(log.Contains("rnnlm output layer not support normal forward prop"));
  quor::YnnLmAffineExpOutputLayer<F, F, F, F> back;
  ASSERT_TRUE(ReadRecord(&back, RecordOf(output)));
  EXPECT_EQ(back.weights_.num_cols_, 5u);
}

}  // namespace
