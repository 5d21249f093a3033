// Kaldi nnet1 and nnet2 loading, <QuantNnet> files and net quantisation, against the
// struct-written fixtures and numpy references of make_kaldi_nets.py.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/am/ynn_net/pnorm_layer.h"
#include "tests/common/engine_core/am/ynn_test_util.h"

namespace {

using quor::ynnFloatRuntimeMatrix;
using quor::ynnNet;

std::string KPath(const std::string& name) { return std::string(KALDI_NET_FIXTURE_DIR) + "/" + name; }
std::string KFile(const std::string& name) { return testing_support::ReadFile(KPath(name)); }

ynnFloatRuntimeMatrix KInput(const std::string& name) {
  const std::string s = KFile(name);
  const uint32_t rows = ynn_test::U32At(s, 0), cols = ynn_test::U32At(s, 4);
  ynnFloatRuntimeMatrix m(rows, cols);
  for (uint32_t c = 0; c < cols; ++c) std::memcpy(m.Col(c), s.data() + 8 + 4ull * c * rows, 4ull * rows);
  return m;
}

ynn_test::Expected KExpected(const std::string& name) {
  const std::string s = KFile(name);
  ynn_test::Expected e;
  e.rows = ynn_test::U32At(s, 4);
  e.cols = ynn_test::U32At(s, 8);
  e.v.resize(static_cast<size_t>(e.rows) * e.cols);
  std::memcpy(e.v.data(), s.data() + 12, e.v.size() * 8);
  return e;
}

// Every layer in turn over one block.
ynnFloatRuntimeMatrix Evaluate(ynnNet& net, const ynnFloatRuntimeMatrix& x) {
  ynnFloatRuntimeMatrix cur = x;
  for (quor::ynnLayerItf* layer : net.layers_) cur = ynn_test::Run(*layer, cur);
  return cur;
}

bool LoadNnet1(ynnNet* net, const std::string& base, bool log_softmax, int* width,
               bool with_prior = true) {
  std::istringstream n(KFile(base + ".net"));
  std::ifstream probe(KPath(base + ".mvn"));
  std::istringstream t(probe ? KFile(base + ".mvn") : std::string());
  std::istringstream p(with_prior ? KFile(base + ".prior") : std::string());
  return net->loadKaldiNnet1(n, p, t, width, log_softmax, 1);
}

TEST(YnnNetKaldiTest, Nnet1TripleScoresLikeNumpy) {
  ynnNet net;
  int width = 0;
  ASSERT_TRUE(LoadNnet1(&net, "mlp1", true, &width));
  EXPECT_EQ(width, 32);
  ASSERT_EQ(net.layers_.size(), 3u);
  EXPECT_EQ(net.layers_[0]->getLayerType(), quor::kYnnNormalizationLayer);
  EXPECT_FALSE(net.layers_[0]->batch_flag_);
  EXPECT_EQ(net.layers_[1]->getLayerType(), quor::kYnnReLULayer);
  EXPECT_FALSE(net.layers_[1]->batch_flag_);
  EXPECT_EQ(net.layers_[2]->getLayerType(), quor::kYnnLogSoftmaxLayer);
  EXPECT_TRUE(net.layers_[2]->batch_flag_);
  const auto& norm = static_cast<const quor::ynnNormalizationLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>&>(*net.layers_[0]);
  EXPECT_EQ(norm.splice_offsets_, (std::vector<int32_t>{-2, -1, 0, 1, 2}));
  ynn_test::ExpectClose(Evaluate(net, KInput("mlp1.in")), KExpected("mlp1.expect"), 1e-5);

  // Without log-softmax mode: a softmax output and no prior.
  ynnNet plain;
  ASSERT_TRUE(LoadNnet1(&plain, "mlp1", false, &width));
  EXPECT_EQ(plain.layers_.back()->getLayerType(), quor::kYnnSoftmaxLayer);
  ynn_test::ExpectClose(Evaluate(plain, KInput("mlp1.in")), KExpected("mlp1_softmax.expect"), 1e-5);
}

TEST(YnnNetKaldiTest, Nnet1FilesAndStaticLoader) {
  // The path forms through the static loader, float and quantised.
  const std::string base = KPath("mlp1");
  std::unique_ptr<ynnNet> f(ynnNet::LoadKaldiNnet1AndQuant(base, "", true));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->layers_.size(), 3u);
  for (const char* text : {"16BIT", "16 bit", ""}) {
    std::unique_ptr<ynnNet> n(ynnNet::LoadKaldiNnet1AndQuant(base, text, true));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->layers_[1]->getMatrixType(), quor::kYnnFloatMatrix) << text;
  }
  const ynnFloatRuntimeMatrix x = KInput("mlp1.in");
  const ynnFloatRuntimeMatrix ref = Evaluate(*f, x);
  for (auto [text, type] : {std::pair<const char*, int>{"16bit", 1}, {"8bit", 2}}) {
    std::unique_ptr<ynnNet> q(ynnNet::LoadKaldiNnet1AndQuant(base, text, true));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->layers_[0]->getMatrixType(), quor::kYnnFloatMatrix);
    EXPECT_EQ(q->layers_[1]->getMatrixType(), type);
    EXPECT_EQ(q->layers_[2]->getMatrixType(), type);
    // Evaluate with each layer's own input kind.
    ynnFloatRuntimeMatrix cur = ynn_test::Run(*q->layers_[0], x);
    for (size_t i = 1; i < q->layers_.size(); ++i) {
      if (type == 1) {
        quor::ynnFloat16RuntimeMatrix in;
        in.quantize(cur, 4);
        cur = ynn_test::Run(*q->layers_[i], in);
      } else {
        quor::ynnFloat8RuntimeMatrix in;
        in.quantize(cur, 0, 0.0f);
        cur = ynn_test::Run(*q->layers_[i], in);
      }
    }
    ASSERT_EQ(cur.num_rows_, ref.num_rows_);
    // 8-bit codes carry about 1/255 of each range per operand; both nets are small.
    const double bound = type == 1 ? 0.02 : 0.6;
    for (size_t c = 0; c < ref.num_cols_; ++c)
      for (size_t r = 0; r < ref.num_rows_; ++r) EXPECT_NEAR(cur(r, c), ref(r, c), bound) << text;
  }
  EXPECT_EQ(ynnNet::LoadKaldiNnet1AndQuant(KPath("missing"), "", true), nullptr);
}

TEST(YnnNetKaldiTest, PriorAndTransformValues) {
  struct Case {
    const char* prior;
    bool ok;
    std::vector<float> expected;
  } cases[] = {
      {"[ 1 3 ]", true, {std::log(0.25f), std::log(0.75f)}},
      {"[ 0.2 0.3 ]", true, {0.0f, 0.0f}},
      {"[ 0 4 ]", true, {std::sqrt(FLT_MAX), 0.0f}},
      {"[ 1 3", false, {}},
      {"[ 1 x ]", false, {}},
      {"[ 1 2 3 ]", false, {}},
      {"1 3", true, {}},  // not a prior file: skipped with an Error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prior);
    ynnNet net;
    auto* out = new quor::ynnFloatLogSoftmaxLayer();
    out->weights_.Resize(3, 2);
    out->bias_.Resize(2, 1);
    net.layers_.push_back(out);
    std::istringstream is(c.prior);
    EXPECT_EQ(net.loadPriorStream(is, 1), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(out->prior_.num_rows_, c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(out->prior_(i, 0), c.expected[i]);
  }
  ynnNet net;
  std::istringstream t(
      "<Nnet>\n<Splice> 2 2\n[ -2 -1 0 1 2 ]\n<AddShift> 2 2\n<LearnRateCoef> 0 [ -1.5 2 ]\n"
      "<Rescale> 2 2\n<LearnRateCoef> 0 [ 0.5 4 ]\n</Nnet>\n");
  ASSERT_TRUE(net.loadMvnStream(t, 1));
  const auto& n = static_cast<const quor::ynnNormalizationLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>&>(*net.layers_[0]);
  EXPECT_EQ(n.shift_(0, 0), 1.5f);
  EXPECT_EQ(n.shift_(1, 0), -2.0f);
  EXPECT_EQ(n.scale_(0, 0), 2.0f);
  EXPECT_EQ(n.scale_(1, 0), 0.25f);
  ynnNet bad;
  std::istringstream short_scale(
      "<Nnet>\n<AddShift> 2 2\n<LearnRateCoef> 0 [ -1.5 2 ]\n<Rescale> 1 1\n<LearnRateCoef> 0 [ 0.5 ]\n</Nnet>\n");
  EXPECT_FALSE(bad.loadMvnStream(short_scale, 1));
  EXPECT_TRUE(bad.layers_.empty());
}

TEST(YnnNetKaldiTest, Nnet1EndRulesAndEdgeNets) {
  struct Case {
    const char* name;
    bool ok;
    std::vector<int> types;
  } cases[] = {
      {"softmax_middle", true, {1, 4}},
      {"linear_relu", true, {1, 17}},
      {"sigmoid_last", true, {2}},
      {"sigmoid_softmax", true, {2}},
      {"linear_last", true, {1}},
      {"empty", false, {}},
      {"unknown", false, {}},
      {"block_softmax", true, {12}},
      {"rescale_addshift", true, {16, 15, 1}},
      {"conv1", true, {13, 14}},
      {"fsmn1", true, {19}},
      {"blstm1", true, {8}},
      {"pblstm1", true, {9}},
      {"multiconv1", true, {18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ynnNet net;
    std::istringstream is(KFile(std::string(c.name) + ".net"));
    int width = 0;
    EXPECT_EQ(net.loadNetStream(is, &width, true, 1), c.ok);
    std::vector<int> types;
    for (auto* l : net.layers_) types.push_back(l->getLayerType());
    if (c.ok) {
      EXPECT_EQ(types, c.types);
    }
  }
  ynnNet lin;
  std::istringstream is(KFile("linear_relu.net"));
  ASSERT_TRUE(lin.loadNetStream(is, nullptr, true, 1));
  const auto& l = static_cast<const quor::ynnFloatLinearLayer&>(*lin.layers_[0]);
  for (size_t r = 0; r < l.bias_.num_rows_; ++r) EXPECT_EQ(l.bias_(r, 0), 0.0f);
}

TEST(YnnNetKaldiTest, Nnet1LayerNetsMatchNumpy) {
  for (const char* name : {"conv1", "fsmn1", "blstm1", "multiconv1", "rescale_addshift"}) {
    SCOPED_TRACE(name);
    ynnNet net;
    std::istringstream is(KFile(std::string(name) + ".net"));
    ASSERT_TRUE(net.loadNetStream(is, nullptr, true, 1));
    const std::string in = std::string(name) == "rescale_addshift" ? "mlp1.in" : std::string(name) + ".in";
    const ynnFloatRuntimeMatrix x = KInput(in);
    // One window over the whole stream.
    net.layers_[0]->SetWindowSizes(x.num_cols_, x.num_cols_);
    ynn_test::ExpectClose(Evaluate(net, x), KExpected(std::string(name) + ".expect"), 1e-5);
  }
}

TEST(YnnNetKaldiTest, Nnet2ModelsLoadAndScore) {
  for (const char* name : {"nnet2", "nnet2_rankin", "nnet2_nopriors"}) {
    SCOPED_TRACE(name);
    ynnNet net;
    int width = 0;
    ASSERT_TRUE(net.loadKaldi(KPath(std::string(name) + ".mdl"), &width));
    EXPECT_EQ(width, 32);
    std::vector<int> types;
    for (auto* l : net.layers_) types.push_back(l->getLayerType());
    EXPECT_EQ(types, (std::vector<int>{3, 6, 4}));
    const std::string ex = std::string(name) == "nnet2_nopriors" ? "nnet2_nopriors.expect" : "nnet2.expect";
    ynn_test::ExpectClose(Evaluate(net, KInput("nnet2.in")), KExpected(ex), 1e-5);
  }
  ynnNet zero;
  ASSERT_TRUE(zero.loadKaldi(KPath("nnet2_zero_prior.mdl"), nullptr));
  const auto& out = static_cast<const quor::ynnFloatLogSoftmaxLayer&>(*zero.layers_.back());
  EXPECT_EQ(out.prior_(0, 0), std::sqrt(FLT_MAX));
  EXPECT_FLOAT_EQ(out.prior_(1, 0), std::log(4.0f));
  EXPECT_EQ(out.prior_(2, 0), std::sqrt(FLT_MAX));

  ynnNet affine_last;
  ASSERT_TRUE(affine_last.loadKaldi(KPath("nnet2_affine_last.mdl"), nullptr));
  EXPECT_EQ(affine_last.layers_.back()->getLayerType(), quor::kYnnLinearLayer);
  ynnNet too_many;
  EXPECT_FALSE(too_many.loadKaldi(KPath("nnet2_n_too_large.mdl"), nullptr));
  EXPECT_TRUE(too_many.layers_.empty());

  ynnNet pnorm;
  ASSERT_TRUE(pnorm.loadKaldi(KPath("nnet2_pnorm.mdl"), nullptr));
  const auto& p = static_cast<const quor::ynnPnormLayer<ynnFloatRuntimeMatrix, ynnFloatRuntimeMatrix>&>(*pnorm.layers_[1]);
  EXPECT_EQ(p.group_size_, 3u);
  std::unique_ptr<ynnNet> kept(ynnNet::LoadKaldiAndQuant(KPath("nnet2_pnorm.mdl"), "16bit", false));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->layers_.size(), 3u);
  EXPECT_EQ(kept->layers_[0]->getMatrixType(), quor::kYnnFloatMatrix);
  ynnNet target;
  EXPECT_FALSE(target.quantizeFloat8(pnorm));
  EXPECT_TRUE(target.layers_.empty());
  EXPECT_FALSE(pnorm.quantizeFloat16(pnorm));
}

TEST(YnnNetKaldiTest, QuantNetFilesComeBackUnchanged) {
  std::unique_ptr<ynnNet> net(ynnNet::LoadKaldiAndQuant(KPath("quant.mdl"), "8bit", false));
  ASSERT_NE(net, nullptr);
  quor::SerializeHelper out(1024);
  net->Serialize(out);
  EXPECT_EQ(std::string(out.Data(), out.Size()), KFile("quant.body"));
  int width = 0;
  ynnNet again;
  ASSERT_TRUE(again.loadKaldi(KPath("quant.mdl"), &width));
  EXPECT_EQ(width, 16);
}

TEST(YnnNetKaldiTest, FailuresLeaveNothingBehind) {
  ynnNet net;
  EXPECT_FALSE(net.loadKaldi(KPath("missing.mdl"), nullptr));
  EXPECT_EQ(ynnNet::LoadKaldiAndQuant(KPath("missing.mdl"), "", false), nullptr);
  std::string no_zero = KFile("nnet2.mdl").substr(1);
  std::istringstream a(no_zero);
  EXPECT_FALSE(net.loadKaldi(a, nullptr));
  std::istringstream b(std::string("\0B<Other> ", 10));
  EXPECT_FALSE(net.loadKaldi(b, nullptr));
  EXPECT_TRUE(net.layers_.empty());

  // Every cut of every model: false, or the Kaldi reading error; never a partial net.
  for (const char* name : {"nnet2.mdl", "quant.mdl", "mlp1.net", "conv1.net"}) {
    const std::string full = KFile(name);
    for (size_t cut = 0; cut < full.size(); ++cut) {
      ynnNet n;
      std::istringstream is(full.substr(0, cut));
      std::istringstream prior("[ 1 2 3 4 ]");
      std::istringstream mvn("");
      bool ok = false;
      try {
        ok = std::string(name).find(".mdl") != std::string::npos
                 ? n.loadKaldi(is, nullptr)
                 : n.loadKaldiNnet1(is, prior, mvn, nullptr, true, 1);
      } catch (const std::runtime_error&) {
        ok = false;
      }
      if (!ok) {
        EXPECT_TRUE(n.layers_.empty()) << name << " cut at " << cut;
      }
    }
  }
}

}  // namespace
