// Convolutional, max-pooling and multi-convolution layers against numpy references
// (make_ynn_nets.py), their Kaldi nnet1 bodies, binary records and shape refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/convolutional_layer.h"
#include "tests/common/engine_core/am/ynn_test_util.h"

namespace {

using quor::ynnFloat16ConvolutionalLayer;
using quor::ynnFloat8ConvolutionalLayer;
using quor::ynnFloatConvolutionalLayer;
using quor::ynnFloatMaxpoolingLayer;
using quor::ynnFloatMultiConvolutional1DLayer;
using quor::ynnFloatRuntimeMatrix;
using namespace ynn_test;

// Reads a fixture nnet1 component into `layer` as the component reader does: header, body,
// then the header dimensions.
template <class L>
bool ReadComponent(const std::string& name, L* layer, KaldiComponentHeader* header) {
  std::istringstream is(Fixture(name));
  *header = ReadComponentHeader(is);
  // The header's sizes go back only through `header`. A caller whose layer needs them copies them
  // in itself before it runs CheckShapes.
  return layer->readKaldiLayerNnet1(is);
}

TEST(YnnConvLayersTest, ConvolutionAndPoolingNetMatchNumpy) {
  quor::ynnNet net;
  ASSERT_TRUE(LoadNet("conv.net", &net));
  // ASSERT rather than EXPECT, because the lines below index both layers.
  ASSERT_EQ(net.layers_.size(), 2u);
  EXPECT_EQ(net.layers_[0]->getLayerType(), quor::kYnnConvolutionalLayer);
  EXPECT_EQ(net.layers_[1]->getLayerType(), quor::kYnnMaxpoolingLayer);
  EXPECT_EQ(net.layers_[0]->vDim(), 24u);
  EXPECT_EQ(net.layers_[0]->uDim(), 24u);
  EXPECT_EQ(net.layers_[1]->uDim(), 8u);
  const std::vector<Expected> expected = ExpectedOutputs("conv.expect");
  ynnFloatRuntimeMatrix x = Input("conv.in");
  for (size_t i = 0; i < net.layers_.size(); ++i) {
    ynnFloatRuntimeMatrix y = ynn_test::Run(*net.layers_[i], x);
    ExpectClose(y, expected[i], 1e-5);
    // The next layer is fed numpy's reference, not this layer's own output, so an error in the
    // convolution can neither add to nor hide one in the pooling.
    x = ToFloat(expected[i]);
  }
}

TEST(YnnConvLayersTest, KaldiBodiesGiveTheSameRecordsAsTheBinaryNet) {
  const std::string net_bytes = Fixture("conv.net");
  quor::ynnNet net;
  ASSERT_TRUE(LoadNet("conv.net", &net));

  ynnFloatConvolutionalLayer conv;
  KaldiComponentHeader h;
  ASSERT_TRUE(ReadComponent("conv.nnet1", &conv, &h));
  EXPECT_EQ(h.token, "<ConvolutionalComponent>");
  // The body reader is given only the stream after the header, so the dimensions and the batch
  // flag are set by hand. The records are then compared byte for byte, which needs every stored
  // value to agree and not just the weights.
  conv.input_dim_ = h.in_dim;
  conv.output_dim_ = h.out_dim;
  conv.batch_flag_ = false;
  ASSERT_TRUE(conv.CheckShapes("test"));
  EXPECT_EQ(SerializedRecord(conv), SerializedRecord(*net.layers_[0]));

  ynnFloatMaxpoolingLayer pool;
  ASSERT_TRUE(ReadComponent("maxpool.nnet1", &pool, &h));
  pool.input_dim_ = h.in_dim;
  pool.output_dim_ = h.out_dim;
  pool.batch_flag_ = false;
  ASSERT_TRUE(pool.CheckShapes("test"));
  EXPECT_EQ(SerializedRecord(pool), SerializedRecord(*net.layers_[1]));
}

// An output row is patch * 4 + filter, so row 5 is filter 1 at patch 1. The 24 input rows form
// three blocks of 8, and a patch is 3 rows wide with a step of 1, so patch 1 covers rows 1 to 3 of
// each block: 1 to 3, 9 to 11 and 17 to 19.
TEST(YnnConvLayersTest, OutputRowFiveSeesOnlyPatchOneOfEveryBlock) {
  quor::ynnNet net;
  ASSERT_TRUE(LoadNet("conv.net", &net));
  auto& conv = *net.layers_[0];
  ynnFloatRuntimeMatrix x = Input("conv.in");
  const ynnFloatRuntimeMatrix base = ynn_test::Run(conv, x);
  for (size_t row = 0; row < 24; ++row) {
    ynnFloatRuntimeMatrix moved = x;
    moved(row, 0) += 1.0f;
    const ynnFloatRuntimeMatrix y = ynn_test::Run(conv, moved);
    const bool feeds = (row >= 1 && row <= 3) || (row >= 9 && row <= 11) ||
                       (row >= 17 && row <= 19);
    // Exact comparison works because a row outside the patch leaves the arithmetic of this output
    // untouched. It also relies on the fixture having a non-zero weight for each of the nine rows
    // that do feed it.
    EXPECT_EQ(y(5, 0) != base(5, 0), feeds) << "input row " << row;
    // Only frame 0 was moved. Frame 1 must keep its value to the bit, since columns are convolved
    // independently.
    EXPECT_EQ(y(5, 1), base(5, 1));
  }
}

TEST(YnnConvLayersTest, QuantisedConvolutionsStayNearTheFloatOne) {
  quor::ynnNet net;
  ASSERT_TRUE(LoadNet("conv.net", &net));
  // The cast is unchecked; it holds because layer 0 of this fixture is the float convolution, as
  // the first test verifies.
  auto& conv = static_cast<ynnFloatConvolutionalLayer&>(*net.layers_[0]);
  ynnFloat16ConvolutionalLayer q16(conv);
  ynnFloat8ConvolutionalLayer q8(conv);
  // Both quantised layers report float as their matrix type, so all three can be run on the same
  // x; only the weight type tells them apart.
  EXPECT_EQ(q16.getMatrixType(), quor::kYnnFloatMatrix);
  EXPECT_EQ(q8.getMatrixType(), quor::kYnnFloatMatrix);
  EXPECT_EQ(q16.getWeightMatrixType(), quor::kYnnFloat16Matrix);
  EXPECT_EQ(q8.getWeightMatrixType(), quor::kYnnFloat8Matrix);
  const ynnFloatRuntimeMatrix x = Input("conv.in");
  const ynnFloatRuntimeMatrix ref = ynn_test::Run(conv, x);
  const ynnFloatRuntimeMatrix y16 = ynn_test::Run(q16, x);
  const ynnFloatRuntimeMatrix y8 = ynn_test::Run(q8, x);
  // Per product term the error is at most half a code of each operand times the other
  // operand's range; 9 terms per output.
  float wmax = 0, xmax = 0;
  for (size_t c = 0; c < conv.weights_.num_cols_; ++c)
    for (size_t r = 0; r < conv.weights_.num_rows_; ++r)
      wmax = std::max(wmax, std::fabs(conv.weights_(r, c)));
  for (size_t c = 0; c < x.num_cols_; ++c)
    for (size_t r = 0; r < x.num_rows_; ++r) xmax = std::max(xmax, std::fabs(x(r, c)));
  // First-order bounds: the product of the two errors is left out and the factor 1.01 gives one
  // per cent of slack. With wmax = xmax = 1, bound16 is 9 * (8 + 1) / 32767.5 * 1.01, about
  // 0.0025, and bound8 is 9 * (4 + 4) / 255 * 1.01, about 0.285.
  const double bound16 = 9 * (wmax * (8 * xmax / 32767.5) + xmax * (wmax / 32767.5)) * 1.01;
  const double bound8 = 9 * (2 * wmax * (2 * xmax / 255) + 2 * xmax * (2 * wmax / 255)) * 1.01;
  ASSERT_EQ(y16.num_rows_, ref.num_rows_);
  for (size_t c = 0; c < ref.num_cols_; ++c) {
    for (size_t r = 0; r < ref.num_rows_; ++r) {
      EXPECT_NEAR(y16(r, c), ref(r, c), bound16);
      EXPECT_NEAR(y8(r, c), ref(r, c), bound8);
    }
  }
  // The 16-bit record round-trips through a binary net.
  quor::ynnNet restored;
  quor::SerializeHelper buffer(1024);
  {
    // The inner scope ends the writing net before the reading starts, so the restored layer
    // depends on the buffer alone.
    quor::ynnNet one;
    one.layers_.push_back(new ynnFloat16ConvolutionalLayer(conv));
    one.Serialize(buffer);
  }
  ASSERT_TRUE(restored.Deserialize(buffer));
  ASSERT_EQ(restored.layers_.size(), 1u);
  EXPECT_EQ(SerializedRecord(*restored.layers_[0]), SerializedRecord(q16));
  ExpectSameBits(ynn_test::Run(*restored.layers_[0], x), y16);
}

TEST(YnnConvLayersTest, ShortInputGivesTheBiasesAndPoolingFloorHolds) {
  quor::ynnNet net;
  ASSERT_TRUE(LoadNet("conv.net", &net));
  auto& conv = static_cast<ynnFloatConvolutionalLayer&>(*net.layers_[0]);
  // Five rows are fewer than the 24 the layer expects. The output must still have its full 24
  // rows, each holding only the bias of its filter; the four filters repeat down the rows, so row
  // 5 holds bias 1.
  const ynnFloatRuntimeMatrix y = ynn_test::Run(*net.layers_[0], ynnFloatRuntimeMatrix(5, 2));
  ASSERT_EQ(y.num_rows_, 24u);
  for (size_t t = 0; t < 2; ++t)
    for (size_t r = 0; r < 24; ++r) EXPECT_EQ(y(r, t), conv.bias_(r % 4, 0));

  ynnFloatRuntimeMatrix low(24, 1);
  // -3.0e38 is a finite float below the floor of -1.0e20, so no row can win the maximum and the
  // floor itself comes out. The NaN in row 20 must not win or spread either.
  for (size_t r = 0; r < 24; ++r) low(r, 0) = -3.0e38f;
  low(20, 0) = std::nanf("");
  const ynnFloatRuntimeMatrix p = ynn_test::Run(*net.layers_[1], low);
  for (size_t r = 0; r < 8; ++r) EXPECT_EQ(p(r, 0), -1.0e20f);
}

TEST(YnnConvLayersTest, MultiConvolutionMatchesNumpy) {
  for (const char* name : {"multiconv", "multiconv_t1"}) {
    SCOPED_TRACE(name);
    ynnFloatMultiConvolutional1DLayer layer;
    KaldiComponentHeader h;
    ASSERT_TRUE(ReadComponent(std::string(name) + ".nnet1", &layer, &h));
    EXPECT_EQ(h.token, "<MultiConvolution1d>");
    // Unlike the convolution above, this layer knows its sizes from the body alone, so the header
    // is compared with them and never copied in.
    EXPECT_EQ(layer.vDim(), static_cast<size_t>(h.in_dim));
    EXPECT_EQ(layer.uDim(), static_cast<size_t>(h.out_dim));
    const ynnFloatRuntimeMatrix y = ynn_test::Run(layer, Input(std::string(name) + ".in"));
    ExpectClose(y, ExpectedOutputs(std::string(name) + ".expect")[0], 1e-5);
  }
}

TEST(YnnConvLayersTest, MultiConvolutionSaturatesAndItsRecordIsRefused) {
  ynnFloatMultiConvolutional1DLayer layer;
  KaldiComponentHeader h;
  ASSERT_TRUE(ReadComponent("multiconv_t1.nnet1", &layer, &h));
  ynnFloatRuntimeMatrix big(4, 1);
  for (size_t r = 0; r < 4; ++r) big(r, 0) = 1.0e30f;
  const ynnFloatRuntimeMatrix y = ynn_test::Run(layer, big);
  // The sign depends on the fixture's weights, so only the magnitude is fixed: the activation must
  // reach exactly 1.
  EXPECT_TRUE(std::fabs(y(0, 0)) == 1.0f);
  for (size_t r = 0; r < 4; ++r) big(r, 0) = std::nanf("");
  const ynnFloatRuntimeMatrix n = ynn_test::Run(layer, big);
  // Both comparisons are false for NaN, so this also requires that a NaN input does not come out
  // as NaN.
  EXPECT_TRUE(n(0, 0) >= -1.0f && n(0, 0) <= 1.0f);

  // The binary form has no kernels: read back, it is refused.
  ynnFloatMultiConvolutional1DLayer restored;
  // The refused read must leave an empty layer: no output rows, and a batch count of 1.
  EXPECT_FALSE(ReadRecord(&restored, SerializedRecord(layer)));
  EXPECT_EQ(restored.uDim(), 0u);
  EXPECT_EQ(restored.batch_num_, 1);
}

TEST(YnnConvLayersTest, InconsistentRecordsAreRefused) {
  quor::ynnNet net;
  ASSERT_TRUE(LoadNet("conv.net", &net));
  const std::string good = SerializedRecord(*net.layers_[0]);
  const size_t sizes = good.size() - 40;  // the five u64 sizes end the record
  // The intact sizes are, in field order, input 24, output 24, patch 3, step 1 and stride 8. 23 is
  // no multiple of 8, a patch of 9 exceeds the stride, step 4 does not divide 8 - 3 = 5, and a
  // patch of 2 would need 3 * 2 = 6 weights per filter where 9 are stored.
  struct Case {
    const char* what;
    size_t field;
    uint64_t value;
  } cases[] = {
      {"input not whole blocks", 0, 23},  {"output not whole patches", 1, 25},
      {"patch wider than stride", 2, 9},  {"zero step", 3, 0},
      {"step does not divide", 3, 4},     {"zero stride", 4, 0},
      {"filter rows differ", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    std::memcpy(&bad[sizes + 8 * c.field], &c.value, 8);
    ynnFloatConvolutionalLayer layer;
    EXPECT_FALSE(ReadRecord(&layer, bad));
  }
  ynnFloatConvolutionalLayer truncated;
  // Three bytes short cuts into the last of the u64 sizes.
  EXPECT_FALSE(ReadRecord(&truncated, good.substr(0, good.size() - 3)));

  const std::string pool = SerializedRecord(*net.layers_[1]);
  const size_t psizes = pool.size() - 40;
  for (std::pair<size_t, uint64_t> f : {std::pair<size_t, uint64_t>{1, 12}, {2, 7}, {3, 0}, {4, 0}}) {
    std::string bad = pool;
    std::memcpy(&bad[psizes + 8 * f.first], &f.second, 8);
    ynnFloatMaxpoolingLayer layer;
    EXPECT_FALSE(ReadRecord(&layer, bad)) << "field " << f.first;
  }
  // An empty pool with a stride wider than the input and an output of that stride: the sizes
  // agree with each other, but the output's rows come from the file alone.
  {
    std::string bad = pool;
    // 2^40 output rows would take 4 TiB for a single float column, so the record has to be refused
    // when it is read, before anything is evaluated.
    const uint64_t wide = uint64_t{1} << 40, empty = 0;
    std::memcpy(&bad[psizes + 8 * 1], &wide, 8);
    std::memcpy(&bad[psizes + 8 * 2], &empty, 8);
    std::memcpy(&bad[psizes + 8 * 4], &wide, 8);
    ynnFloatMaxpoolingLayer layer;
    EXPECT_FALSE(ReadRecord(&layer, bad));
  }
}

TEST(YnnConvLayersTest, CompressedOrIncompleteKaldiBodiesAreRefused) {
  std::string body = Fixture("conv.nnet1");
  // No patch sizes (nor coefficients, nor <Filters>): the data follows the header at once.
  const std::string no_sizes = body.substr(0, body.find("<PatchDim>")) + body.substr(body.find("FM "));
  std::string compressed = body;
  // "CM" marks a compressed Kaldi matrix, a form this reader refuses by returning false.
  compressed[compressed.find("FM ")] = 'C';
  for (const std::string& bad : {no_sizes, compressed}) {
    std::istringstream is(bad);
    ReadComponentHeader(is);
    ynnFloatConvolutionalLayer layer;
    EXPECT_FALSE(layer.readKaldiLayerNnet1(is));
  }
  // A size token missing among the others puts the reader out of step: the next Kaldi int
  // it reads is a token's byte, and that is the Kaldi reading error.
  std::string no_step = body;
  // The token and its space are 12 bytes; a binary Kaldi int is 5, one size byte and four of data.
  no_step.erase(no_step.find("<PatchStep>"), 12 + 5);
  {
    std::istringstream is(no_step);
    ReadComponentHeader(is);
    ynnFloatConvolutionalLayer layer;
    EXPECT_THROW(layer.readKaldiLayerNnet1(is), std::runtime_error);
  }
  std::string multi = Fixture("multiconv.nnet1");
  multi[multi.find("FM ")] = 'C';
  std::istringstream is(multi);
  ReadComponentHeader(is);
  ynnFloatMultiConvolutional1DLayer layer;
  EXPECT_FALSE(layer.readKaldiLayerNnet1(is));
}

TEST(YnnConvLayersTest, PaddingAndConvolutionRefuseWrongShapes) {
  ynnFloatRuntimeMatrix src(2, 1);
  src(0, 0) = 1.0f;
  src(1, 0) = 2.0f;
  ynnFloatRuntimeMatrix padded(2, 4);
  padded(0, 0) = 7.0f;
  padded.Padding(src, 1, 1);  // 1 + 1 + 1 != 4: unchanged
  EXPECT_EQ(padded(0, 0), 7.0f);
  // -1 + 1 + 4 does equal 4, so here the negative count alone is the reason to refuse.
  padded.Padding(src, -1, 4);
  EXPECT_EQ(padded(0, 0), 7.0f);
  // 1 + 1 + 2 fits: src lands in column 1 and the columns around it are zeroed, which overwrites
  // the 7.
  padded.Padding(src, 1, 2);
  EXPECT_EQ(padded(0, 0), 0.0f);
  EXPECT_EQ(padded(1, 1), 2.0f);
  EXPECT_EQ(padded(0, 3), 0.0f);

  ynnFloatRuntimeMatrix kernel(2, 2);
  kernel(0, 0) = 1.0f;
  kernel(1, 1) = 10.0f;
  // Four columns and a kernel two columns wide give 4 - 2 + 1 = 3 output rows. The kernel elements
  // not set above must be zero for the sums below to hold.
  ynnFloatRuntimeMatrix c(3, 1);
  c.Convolution1d(padded, kernel);
  EXPECT_EQ(c(0, 0), 20.0f);  // column 0 . (0,0) + column 1 . (1,2)
  EXPECT_EQ(c(1, 0), 1.0f);
  EXPECT_EQ(c(2, 0), 0.0f);
  ynnFloatRuntimeMatrix wrong(2, 1);
  wrong(0, 0) = 5.0f;
  // Two rows where three are needed: the destination stays as it was.
  wrong.Convolution1d(padded, kernel);
  EXPECT_EQ(wrong(0, 0), 5.0f);
}

}  // namespace
