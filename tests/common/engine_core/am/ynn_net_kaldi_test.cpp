// Kaldi nnet1 and nnet2 loading, <QuantNnet> files and net quantisation, against the
// struct-written fixtures and numpy references of make_kaldi_nets.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_am_scorer.h"
#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/am/ynn_net/pnorm_layer.h"
#include "common/engine_core/util/file_packer.h"
#include "support/runtime_log_capture.h"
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

// Largest output error of the quantised copy `q` of the affine stack f (layer 0 float, then
// affine layers) over input x. Per layer, with the input's error at most d per element and
// ew, ex half a quantisation step of the weights and of the layer's input:
//   error of unit j at frame t <= sum_i |w_ij| (d + ex) + ew (|a_it| + d + ex)
// ew is read from the quantised layer (16-bit: scale / 2; 8-bit: step / 2); ex follows the
// input quantiser: 16-bit with shift 4, (max|a| + d) * 16 / 32767.5 / 2; 8-bit over the
// range widened by d, (max a - min a + 2d) / 255 / 2. ReLU does not grow the error and the
// log-softmax layer subtracts a constant prior. make_kaldi_nets.py computes the same formula
// with numpy from its own weights and quantiser rules (mlp1_quant.bound).
double QuantBound(ynnNet& f, ynnNet& q, const ynnFloatRuntimeMatrix& x, int bits) {
  ynnFloatRuntimeMatrix a = ynn_test::Run(*f.layers_[0], x);
  double d = 0.0;
  for (size_t l = 1; l < f.layers_.size(); ++l) {
    const auto& fl = static_cast<const quor::ynnFloatLinearLayer&>(*f.layers_[l]);
    const double ew =
        bits == 16 ? static_cast<const quor::YnnLinearLayer<quor::ynnF16, quor::ynnF32, quor::ynnF16,
                                                            quor::ynnF32>&>(*q.layers_[l]).weights_.scale_ / 2
                   : static_cast<const quor::YnnLinearLayer<quor::ynnF8, quor::ynnF32, quor::ynnF8,
                                                            quor::ynnF32>&>(*q.layers_[l]).weights_.step_ / 2;
    double amax = -HUGE_VAL, amin = HUGE_VAL, aabs = 0.0;
    for (size_t c = 0; c < a.num_cols_; ++c)
      for (size_t r = 0; r < a.num_rows_; ++r) {
        amax = std::max<double>(amax, a(r, c));
        amin = std::min<double>(amin, a(r, c));
        aabs = std::max<double>(aabs, std::fabs(a(r, c)));
      }
    const double ex = bits == 16 ? (aabs + d) * 16.0 / 32767.5 / 2 : ((amax + d) - (amin - d)) / 255.0 / 2;
    const quor::ynnF32& w = fl.weights_;  // input rows, one column per unit
    double worst = 0.0;
    for (size_t j = 0; j < w.num_cols_; ++j)
      for (size_t t = 0; t < a.num_cols_; ++t) {
        double e = 0.0;
        for (size_t i = 0; i < w.num_rows_; ++i) e += std::fabs(w(i, j)) * (d + ex) + ew * (std::fabs(a(i, t)) + d + ex);
        worst = std::max(worst, e);
      }
    d = worst;
    a = ynn_test::Run(*f.layers_[l], a);
  }
  return d;
}

double NumpyQuantBound(int bits) {
  std::istringstream is(KFile("mlp1_quant.bound"));
  int b = 0;
  double v = 0.0;
  while (is >> b >> v)
    if (b == bits) return v;
  return -1.0;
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
    const double bound = QuantBound(*f, *q, x, type == 1 ? 16 : 8);
    EXPECT_NEAR(bound, NumpyQuantBound(type == 1 ? 16 : 8), 1e-4 * bound) << text;
    for (size_t c = 0; c < ref.num_cols_; ++c)
      for (size_t r = 0; r < ref.num_rows_; ++r)
        EXPECT_NEAR(cur(r, c), ref(r, c), bound + 1e-5 * (1.0 + std::fabs(ref(r, c)))) << text;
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

// The keyword model's form (projection, FSMN memory, deep FSMN block with right context, ReLU
// layer, softmax) scored as the keyword recognizer scores it: windows carrying the net's right
// context, a few frames a window. Every frame matches numpy's chain over the whole stream.
TEST(YnnNetKaldiTest, Nnet1DeepFsmnNetScoresWindowByWindowAsNumpy) {
  const ynnFloatRuntimeMatrix x = KInput("dfsmn1.in");
  const ynn_test::Expected expected = KExpected("dfsmn1.expect");
  const int frames = static_cast<int>(x.num_cols_);
  for (int shift : {1, 3, 8, frames}) {
    SCOPED_TRACE(shift);
    ynnNet net;
    std::istringstream is(KFile("dfsmn1.net"));
    ASSERT_TRUE(net.loadNetStream(is, nullptr, false, 1));
    std::vector<int> types;
    for (auto* l : net.layers_) types.push_back(l->getLayerType());
    EXPECT_EQ(types, (std::vector<int>{1, 19, 20, 3, 11}));
    int in_frames = shift;
    net.ReviseNetConfigs(in_frames);
    EXPECT_EQ(in_frames, shift + 4);  // memory 2 x 1, deep block 1 x 2
    quor::YNNAcousticModelScorerOpt opt;
    opt.in_batch_frames = in_frames;
    opt.out_batch_frames = shift;
    quor::YNNAcousticModelScorer scorer(opt, &net);
    ASSERT_EQ(scorer.BeginUtterance(), 0);
    for (int start = 0; start < frames; start += shift) {
      const int n = std::min(in_frames, frames - start);
      ynnFloatRuntimeMatrix window(x.num_rows_, n);
      for (int c = 0; c < n; ++c) std::memcpy(window.Col(c), x.Col(start + c), x.num_rows_ * 4);
      scorer.PushFeatures(start, window);
      for (int f = start; f < std::min(start + shift, frames); ++f) {
        const float* column = scorer.GetFrameScores(f);
        ASSERT_NE(column, nullptr) << f;
        for (int p = 0; p < scorer.NumPdfs(); ++p)
          EXPECT_NEAR(column[p], expected(p, f), 1e-5) << "frame " << f << " pdf " << p;
      }
    }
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

// A pre-quantised nnet1 net brings its own transform (shift 1, scale 2); the one read from the
// .mvn file (the same) is replaced, so a frame is normalised once: (5, 9) -> (2, 4), not
// (0.5, 1.5). From loose files through the static loader and from pack members.
TEST(YnnNetKaldiTest, StoredQuantNnet1NormalisesOnce) {
  ynnFloatRuntimeMatrix x(2, 1);
  x(0, 0) = 5.0f;
  x(1, 0) = 9.0f;
  auto check = [&](ynnNet& net, int width, const char* route) {
    EXPECT_EQ(width, 16) << route;
    ASSERT_EQ(net.layers_.size(), 1u) << route;
    EXPECT_EQ(net.layers_[0]->getLayerType(), quor::kYnnNormalizationLayer) << route;
    const ynnFloatRuntimeMatrix y = Evaluate(net, x);
    ASSERT_EQ(y.num_rows_, 2u) << route;
    EXPECT_FLOAT_EQ(y(0, 0), 2.0f) << route;
    EXPECT_FLOAT_EQ(y(1, 0), 4.0f) << route;
  };
  std::unique_ptr<ynnNet> from_files(ynnNet::LoadKaldiNnet1AndQuant(KPath("qnorm1"), "", true));
  ASSERT_NE(from_files, nullptr);
  check(*from_files, 16, "files");

  quor::FilePacker packer(KPath("qnorm1.pack").c_str());
  ASSERT_TRUE(packer.IsValidPack());
  std::istringstream no_prior("");
  for (bool log_softmax : {true, false}) {
    ynnNet from_pack;
    int width = 0;
    ASSERT_TRUE(from_pack.loadKaldiNnet1(*packer.GetFileStream("am/qnorm1.net"), no_prior,
                                         *packer.GetFileStream("am/qnorm1.mvn"), &width, log_softmax, 1));
    check(from_pack, width, log_softmax ? "pack, log-softmax" : "pack");
  }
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

// Captured lines at Error level: "[tag] E pid tid time [prefix] text".
int ErrorLines(testing_support::RuntimeLogCapture& log) {
  int n = 0;
  for (const std::string& line : log.Lines()) {
    const size_t tag_end = line.find("] ");
    if (tag_end != std::string::npos && line.compare(tag_end + 2, 2, "E ") == 0) ++n;
  }
  return n;
}

TEST(YnnNetKaldiTest, PackMembersLoadLikeFiles) {
  quor::FilePacker packer(KPath("nets.pack").c_str());
  ASSERT_TRUE(packer.IsValidPack());
  // nnet1 triple from three members.
  ynnNet from_pack;
  int width = 0;
  ASSERT_TRUE(from_pack.loadKaldiNnet1(*packer.GetFileStream("nets/mlp1.net"),
                                       *packer.GetFileStream("nets/mlp1.prior"),
                                       *packer.GetFileStream("nets/mlp1.mvn"), &width, true, 1));
  EXPECT_EQ(width, 32);
  ASSERT_EQ(from_pack.layers_.size(), 3u);
  ynn_test::ExpectClose(Evaluate(from_pack, KInput("mlp1.in")), KExpected("mlp1.expect"), 1e-5);

  ynnNet nnet2;
  ASSERT_TRUE(nnet2.loadKaldi(*packer.GetFileStream("nets/nnet2.mdl"), &width));
  EXPECT_EQ(width, 32);
  ynn_test::ExpectClose(Evaluate(nnet2, KInput("nnet2.in")), KExpected("nnet2.expect"), 1e-5);

  ynnNet quant;
  ASSERT_TRUE(quant.loadKaldi(*packer.GetFileStream("nets\\quant.mdl"), &width));
  EXPECT_EQ(width, 16);
  quor::SerializeHelper out(1024);
  quant.Serialize(out);
  EXPECT_EQ(std::string(out.Data(), out.Size()), KFile("quant.body"));

  ynnNet conv;
  ASSERT_TRUE(conv.loadNetStream(*packer.GetFileStream("nets/conv1.net"), nullptr, true, 1));
  const ynnFloatRuntimeMatrix x = KInput("conv1.in");
  conv.layers_[0]->SetWindowSizes(x.num_cols_, x.num_cols_);
  ynn_test::ExpectClose(Evaluate(conv, x), KExpected("conv1.expect"), 1e-5);

  // A member the pack does not hold comes as a failed stream: a failed load, one Error.
  testing_support::RuntimeLogCapture log;
  ynnNet none;
  EXPECT_FALSE(none.loadKaldi(*packer.GetFileStream("nets/absent.mdl"), nullptr));
  EXPECT_TRUE(none.layers_.empty());
  EXPECT_EQ(ErrorLines(log), 1);
}

TEST(YnnNetKaldiTest, EachFailureLogsOneErrorAndKeepsTheNet) {
  const std::string nnet2_full = KFile("nnet2.mdl");
  struct Case {
    const char* name;
    std::function<bool(ynnNet&)> load;
  } cases[] = {
      {"missing file", [](ynnNet& n) { return n.loadKaldi(KPath("missing.mdl"), nullptr); }},
      {"no binary marker",
       [&](ynnNet& n) { std::istringstream is(nnet2_full.substr(1)); return n.loadKaldi(is, nullptr); }},
      {"no head token",
       [](ynnNet& n) { std::istringstream is(std::string("\0B<Other> ", 10)); return n.loadKaldi(is, nullptr); }},
      {"N too large",
       [](ynnNet& n) { return n.loadKaldi(KPath("nnet2_n_too_large.mdl"), nullptr); }},
      {"nnet1 without components",
       [](ynnNet& n) { std::istringstream is(KFile("empty.net")); return n.loadNetStream(is, nullptr, true, 1); }},
      {"unknown component",
       [](ynnNet& n) { std::istringstream is(KFile("unknown.net")); return n.loadNetStream(is, nullptr, true, 1); }},
      {"shift and scale lengths differ",
       [](ynnNet& n) {
         std::istringstream is("<Nnet>\n<AddShift> 2 2\n<LearnRateCoef> 0 [ -1.5 2 ]\n<Rescale> 1 1\n"
                               "<LearnRateCoef> 0 [ 0.5 ]\n</Nnet>\n");
         return n.loadMvnStream(is, 1);
       }},
      {"prior cut short",
       [](ynnNet& n) { std::istringstream is("[ 1 3"); return n.loadPriorStream(is, 1); }},
      {"prior not numeric",
       [](ynnNet& n) { std::istringstream is("[ 1 x ]"); return n.loadPriorStream(is, 1); }},
      {"prior of another length",
       [](ynnNet& n) { std::istringstream is("[ 1 2 3 ]"); return n.loadPriorStream(is, 1); }},
      {"nnet1 triple whose net fails",
       [](ynnNet& n) {
         std::istringstream net(KFile("unknown.net")), prior(KFile("mlp1.prior")), mvn(KFile("mlp1.mvn"));
         return n.loadKaldiNnet1(net, prior, mvn, nullptr, true, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller's net already holds a layer (an output layer of 2 units, for the priors).
    ynnNet net;
    auto* held = new quor::ynnFloatLogSoftmaxLayer();
    held->weights_.Resize(3, 2);
    held->bias_.Resize(2, 1);
    net.layers_.push_back(held);
    testing_support::RuntimeLogCapture log;
    EXPECT_FALSE(c.load(net));
    ASSERT_EQ(net.layers_.size(), 1u);
    EXPECT_EQ(net.layers_[0], held);
    EXPECT_EQ(held->prior_.num_rows_, 0u);
    EXPECT_EQ(ErrorLines(log), 1);
  }

  // The static loaders: null, one Error.
  for (const char* path : {"missing.mdl", "nnet2_n_too_large.mdl"}) {
    SCOPED_TRACE(path);
    testing_support::RuntimeLogCapture log;
    EXPECT_EQ(ynnNet::LoadKaldiAndQuant(KPath(path), "16bit", false), nullptr);
    EXPECT_EQ(ErrorLines(log), 1);
  }
  {
    // A quantisation that cannot be done: the target stays empty, one Error.
    ynnNet pnorm;
    ASSERT_TRUE(pnorm.loadKaldi(KPath("nnet2_pnorm.mdl"), nullptr));
    testing_support::RuntimeLogCapture log;
    ynnNet target;
    EXPECT_FALSE(target.quantizeFloat16(pnorm));
    EXPECT_TRUE(target.layers_.empty());
    EXPECT_EQ(ErrorLines(log), 1);
    EXPECT_EQ(log.Count("unsupported layer type"), 1);
  }
  {
    // The float net is kept: the p-norm reader's 100/30 line, the quantiser's line and the
    // loader's one Error.
    testing_support::RuntimeLogCapture log;
    std::unique_ptr<ynnNet> kept(ynnNet::LoadKaldiAndQuant(KPath("nnet2_pnorm.mdl"), "8bit", false));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->layers_[1]->getLayerType(), quor::kYnnPnormLayer);
    EXPECT_EQ(kept->layers_[1]->getMatrixType(), quor::kYnnFloatMatrix);
    EXPECT_EQ(log.Count("vdim and udim mismatch 100 vs. 30"), 1);
    EXPECT_EQ(log.Count("unsupported layer type"), 1);
    EXPECT_EQ(log.Count("net kept in float"), 1);
    EXPECT_EQ(ErrorLines(log), 3);
  }
}

}  // namespace
