// The double-talk detector's layered network: every layer kind against a float64 numpy
// reference over a run of blocks (make_dtd_cases.py), the model file's checks, and the
// layer interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dsp_test_arrays.h"
#include "tests/support/stdout_capture.h"

extern "C" {
#include "frontend_dsp/DtdModel.h"
#include "frontend_dsp/DtdModelFile.h"
}

namespace {

std::string CasePath(const std::string& name) { return std::string(FRONTEND_DSP_DTD_CASES) + "/" + name; }

// Keeps the parameter buffer next to the model built on it. The destructor body runs before the
// members are destroyed, so the model is freed while its parameters still exist. The model is null
// when loading failed, and Model_free is then called with null.
struct LoadedModel {
  std::vector<float> params;
  Model* model = nullptr;
  int rc = 0;
  ~LoadedModel() { Model_free(model); }
};

// Reads a text model and builds it for the given channel counts.
std::unique_ptr<LoadedModel> Load(const std::string& file, int numins, int numouts) {
  auto m = std::make_unique<LoadedModel>();
  int count = 0;
  float* values = nullptr;
  // rc keeps the first failure, from reading the file or from building the model; callers must
  // check it before they use the model.
  m->rc = Model_loadParams(file.c_str(), &count, &values);
  if (m->rc != 0) return m;
  // The values move into the vector so that the C buffer can be freed at once and the struct owns
  // the only copy.
  m->params.assign(values, values + count);
  std::free(values);
  m->rc = Model_init(numins, numouts, m->params.data(), count, &m->model);
  return m;
}

std::vector<std::string> LayerCases() {
  std::ifstream in(CasePath("layer_cases.txt"));
  std::vector<std::string> names;
  // A list that cannot be opened yields no names rather than an error; the caller's check of the
  // count catches that.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

// Runs the model over the reference's input blocks; the largest deviation from its output.
double RunAgainstReference(const std::string& name, const std::string& model_file, bool clear_midway = false) {
  dsp_test::ArraySet ref;
  EXPECT_TRUE(dsp_test::ReadArrays(CasePath(name + ".bin"), &ref)) << name;
  const dsp_test::Array& x = ref["input"];
  const dsp_test::Array& y = ref["output"];
  // The reference file stores the channel counts as floats in an array named shape.
  const int numins = static_cast<int>(ref["shape"].data[0]);
  const int numouts = static_cast<int>(ref["shape"].data[1]);
  auto m = Load(model_file, numins, numouts);
  EXPECT_EQ(0, m->rc) << name;
  // Far above the tolerance, so the caller's check fails as well, and the missing model is never
  // touched.
  if (m->rc != 0) return 1e9;
  // The layers together must account for every value in the file, headers included.
  EXPECT_EQ(static_cast<int>(m->params.size()), Model_numParams(m->model)) << name;
  const int blocks = x.shape[0], dimins = x.shape[2], dimouts = y.shape[2];
  EXPECT_EQ(dimins, Model_dimIns(m->model));
  EXPECT_EQ(dimouts, Model_dimOuts(m->model));
  auto in = dsp_test::MakeMatrix(numins, dimins);
  auto out = dsp_test::MakeMatrix(numouts, dimouts);
  double worst = 0;
  for (int t = 0; t < blocks; ++t) {
    if (clear_midway && t == blocks / 2) Model_clear(m->model);
    // The blocks are stored flat as blocks x channels x width, and the outputs below follow the
    // same order.
    for (int c = 0; c < numins; ++c)
      for (int k = 0; k < dimins; ++k) in->rows[c][k] = x.data[(t * numins + c) * dimins + k];
    EXPECT_EQ(0, Model_process(m->model, in.get(), out.get()));
    for (int c = 0; c < numouts; ++c)
      for (int k = 0; k < dimouts; ++k) {
        const double want = y.data[(t * numouts + c) * dimouts + k];
        // Absolute error for small outputs, relative for large ones.
        const double err = std::fabs(out->rows[c][k] - want) / (1.0 + std::fabs(want));
        worst = std::fmax(worst, err);
      }
  }
  return worst;
}

// Float arithmetic and the table tanh (within 2e-5) against exact double references.
constexpr double kTolerance = 2e-4;

TEST(DtdNetworkTest, EveryLayerKindMatchesNumpy) {
  const std::vector<std::string> names = LayerCases();
  // Without this count, an empty or shortened list would let the loop pass with little or nothing
  // compared.
  ASSERT_EQ(13u, names.size());
  for (const std::string& name : names)
    EXPECT_LT(RunAgainstReference(name, CasePath(name + ".txt")), kTolerance) << name;
}

TEST(DtdNetworkTest, CommentsBlankLinesAndCrLfGiveTheSameModel) {
  int n1 = 0, n2 = 0;
  float *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, Model_loadParams(CasePath("dense.txt").c_str(), &n1, &a));
  ASSERT_EQ(0, Model_loadParams(CasePath("dense_crlf.txt").c_str(), &n2, &b));
  // The counts must agree first, since the comparison below reads n1 values from both buffers.
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof(float) * n1));
  std::free(a);
  std::free(b);
  // The decorated file is run against the reference output of the plain one.
  EXPECT_LT(RunAgainstReference("dense", CasePath("dense_crlf.txt")), kTolerance);
}

// Clearing restarts every history: the second half of a run after a clear equals a fresh run
// over the second half only.
TEST(DtdNetworkTest, ClearForgetsHistory) {
  for (const char* kind : {"fsmn", "dfsmn", "gru", "seqfsmn", "fsmnsele"}) {
    const std::string name = kind;
    dsp_test::ArraySet ref;
    ASSERT_TRUE(dsp_test::ReadArrays(CasePath(name + ".bin"), &ref));
    const dsp_test::Array& x = ref["input"];
    const int numins = static_cast<int>(ref["shape"].data[0]);
    const int numouts = static_cast<int>(ref["shape"].data[1]);
    auto a = Load(CasePath(name + ".txt"), numins, numouts);
    // Two models from one file: a sees the whole run and is cleared at its middle, b starts fresh
    // there and sees only the second half.
    auto b = Load(CasePath(name + ".txt"), numins, numouts);
    ASSERT_EQ(0, a->rc);
    ASSERT_EQ(0, b->rc);
    const int blocks = x.shape[0], dimins = x.shape[2];
    const int dimouts = Model_dimOuts(a->model);
    auto in = dsp_test::MakeMatrix(numins, dimins);
    auto oa = dsp_test::MakeMatrix(numouts, dimouts);
    auto ob = dsp_test::MakeMatrix(numouts, dimouts);
    for (int t = 0; t < blocks; ++t) {
      for (int c = 0; c < numins; ++c)
        for (int k = 0; k < dimins; ++k) in->rows[c][k] = x.data[(t * numins + c) * dimins + k];
      // The clear comes before the first block of the second half, so with 10 blocks both models
      // would start block 5 without history.
      if (t == blocks / 2) Model_clear(a->model);
      Model_process(a->model, in.get(), oa.get());
      if (t < blocks / 2) continue;
      Model_process(b->model, in.get(), ob.get());
      // Both models do the same arithmetic on the same input, so the outputs must be equal exactly
      // and no tolerance is needed.
      for (int c = 0; c < numouts; ++c)
        for (int k = 0; k < dimouts; ++k) EXPECT_EQ(oa->rows[c][k], ob->rows[c][k]) << name << " " << t;
    }
  }
}

// A hand-written model text: header values and the layers' parameters as floats.
std::vector<float> Header(float numins, float numouts, float dimins, float dimouts,
                          const std::vector<std::vector<float>>& layers) {
  // The model header takes ten values: four sizes, the layer count and five zeros.
  std::vector<float> p = {numins, numouts, dimins, dimouts, static_cast<float>(layers.size()), 0, 0, 0, 0, 0};
  for (const auto& l : layers) {
    // Each layer also gets ten values, padded with zeros. The weights therefore start at 10 + 10 x
    // layers, which is 20 for a single layer.
    std::vector<float> h(10, 0.0f);
    for (size_t k = 0; k < l.size() && k < 10; ++k) h[k] = l[k];
    p.insert(p.end(), h.begin(), h.end());
  }
  return p;
}

// Builds a model from the headers plus a number of zero weights and returns the status. The vector
// is taken by value because it is resized here and because Model_init can write into it.
int Init(std::vector<float> p, int numins, int numouts, size_t extra = 0) {
  p.resize(p.size() + extra, 0.0f);
  Model* m = nullptr;
  const int rc = Model_init(numins, numouts, p.data(), static_cast<int>(p.size()), &m);
  // A refused model must leave the pointer null, a good one must set it.
  EXPECT_EQ(rc == 0, m != nullptr);
  Model_free(m);
  return rc;
}

TEST(DtdNetworkTest, HeaderAndLayerValuesAreChecked) {
  const float inf = INFINITY, nan = NAN;
  // Dense 1 channel, 3 -> 2, bias: 2 x 4 + 4 = 12 values.
  const std::vector<float> dense = {1, 1, 3, 2, 1, 0};
  // The member extra is the number of weights that follow the headers, so 11 instead of 12 makes
  // the model one value short. Header channel counts of 0 or below leave the choice to the caller,
  // while positive ones must match.
  struct Case {
    const char* what;
    std::vector<float> p;
    int numins, numouts;
    size_t extra;
    int rc;
  } cases[] = {
      {"good", Header(1, 1, 3, 2, {dense}), 1, 1, 12, 0},
      {"header channels as the caller says", Header(0, -1, 3, 2, {dense}), 1, 1, 12, 0},
      {"one value short", Header(1, 1, 3, 2, {dense}), 1, 1, 11, -97},
      {"file numins differs", Header(2, 1, 3, 2, {dense}), 1, 1, 12, -97},
      {"file numouts differs", Header(1, 2, 3, 2, {dense}), 1, 1, 12, -97},
      {"caller numins 0", Header(1, 1, 3, 2, {dense}), 0, 1, 12, -97},
      {"dimins 0", Header(1, 1, 0, 2, {dense}), 1, 1, 12, -97},
      {"dimouts negative", Header(1, 1, 3, -2, {dense}), 1, 1, 12, -97},
      {"no layers", Header(1, 1, 3, 2, {}), 1, 1, 0, -97},
      {"layer code 7", Header(1, 1, 3, 2, {{7, 1, 3, 2}}), 1, 1, 12, -97},
      {"layer code 0", Header(1, 1, 3, 2, {{0}}), 1, 1, 12, -97},
      {"dense width does not chain", Header(1, 1, 4, 2, {dense}), 1, 1, 12, -97},
      {"last layer is not the model's output", Header(1, 1, 3, 3, {dense}), 1, 1, 12, -97},
      {"activation 6", Header(1, 1, 3, 2, {{1, 1, 3, 2, 1, 6}}), 1, 1, 12, -97},
      {"layer channels differ from the model's", Header(1, 1, 3, 2, {{1, 2, 3, 2, 1, 0}}), 1, 1, 24, -97},
      {"dimension past the bound", Header(1, 1, 3, 5000, {{1, 1, 3, 5000, 0, 0}}), 1, 1, 5000 * 4, -97},
      {"infinite header value", Header(1, 1, inf, 2, {dense}), 1, 1, 12, -97},
      {"NaN layer argument", Header(1, 1, 3, 2, {{1, 1, 3, nan, 1, 0}}), 1, 1, 12, -97},
      {"huge layer count", Header(1, 1, 3, 2, {dense}), 1, 1, 12, 0},
      {"fsmn lorder 0", Header(1, 1, 4, 4, {{4, 1, 4, 0, 0}}), 1, 1, 16, -97},
      {"fsmn rorder negative", Header(1, 1, 4, 4, {{4, 1, 4, 1, -1}}), 1, 1, 16, -97},
      {"attention numouts 2 of 3", Header(3, 2, 4, 4, {{3, 3, 2, 4, 4, 2}}), 3, 2, 64, -97},
      {"fsmnsele numouts 2 of 3", Header(3, 2, 4, 4, {{6, 3, 2, 4, 4, 4, 1, 0}}), 3, 2, 200, -97},
      {"dfsmn too many stacks", Header(1, 1, 4, 4, {{8, 1, 4, 4, 4, 1, 0, 1000}}), 1, 1, 64, -97},
      {"maxpooling", Header(3, 1, 4, 4, {{9, 3, 4}}), 3, 1, 0, 0},
  };
  // Row 18 is the one named "huge layer count", and adding a row above it would shift this index.
  // Header takes the count from the list it is given, so an impossible count has to be written in
  // afterwards.
  cases[18].p[4] = 1e9f;  // a layer count no file can hold
  cases[18].rc = -97;
  for (const Case& k : cases) EXPECT_EQ(k.rc, Init(k.p, k.numins, k.numouts, k.extra)) << k.what;
}

TEST(DtdNetworkTest, ProcessRefusesOtherShapes) {
  std::vector<float> p = Header(1, 1, 3, 2, {{1, 1, 3, 2, 1, 0}});
  p.resize(p.size() + 12, 0.5f);
  Model* m = nullptr;
  ASSERT_EQ(0, Model_init(1, 1, p.data(), static_cast<int>(p.size()), &m));
  auto in = dsp_test::MakeMatrix(1, 3), wide = dsp_test::MakeMatrix(1, 4), out = dsp_test::MakeMatrix(1, 2);
  EXPECT_EQ(0, Model_process(m, in.get(), out.get()));
  // An input of width 4 does not fit a model of width 3, even though only one column differs.
  EXPECT_EQ(-97, Model_process(m, wide.get(), out.get()));
  // Here the output is the wrong one: the matrix is 3 wide and the model writes 2 columns.
  EXPECT_EQ(-97, Model_process(m, in.get(), in.get()));
  Model_free(m);
}

TEST(DtdNetworkTest, FsmnEdgeCases) {
  // lorder 1, rorder 0, zero taps: identity. rorder 2, zero taps: two blocks of delay.
  for (int rorder : {0, 2}) {
    std::vector<float> p = Header(1, 1, 3, 3, {{4, 1, 3, 1, static_cast<float>(rorder)}});
    // Width 3 is padded to 4, and there is one tap row for the current block plus one for each
    // block of look-ahead: 4 values for rorder 0 and 12 for rorder 2.
    p.resize(p.size() + 4 * (1 + rorder), 0.0f);
    Model* m = nullptr;
    ASSERT_EQ(0, Model_init(1, 1, p.data(), static_cast<int>(p.size()), &m));
    // A layer is a table of functions that take the layer's own state, self, as their argument.
    EXPECT_EQ(rorder, Model_layer(m, 0)->delayBlocks(Model_layer(m, 0)->self));
    auto in = dsp_test::MakeMatrix(1, 3), out = dsp_test::MakeMatrix(1, 3);
    for (int t = 0; t < 6; ++t) {
      for (int k = 0; k < 3; ++k) in->rows[0][k] = static_cast<float>(10 * t + k + 1);
      Model_process(m, in.get(), out.get());
      // The input passes through unweighted, so zero taps leave only the delay. With rorder 2,
      // block 3 gives 10 x 1 + 1 = 11 in the first column, and blocks 0 and 1 give zeros because
      // nothing has arrived yet.
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(t < rorder ? 0.0f : static_cast<float>(10 * (t - rorder) + k + 1), out->rows[0][k]);
    }
    Model_free(m);
  }
}

TEST(DtdNetworkTest, MaxPoolingTakesTheColumnMaximum) {
  // Max pooling has no weights, so the two headers alone are the complete model.
  std::vector<float> p = Header(2, 1, 2, 2, {{9, 2, 2}});
  Model* m = nullptr;
  ASSERT_EQ(0, Model_init(2, 1, p.data(), static_cast<int>(p.size()), &m));
  auto in = dsp_test::MakeMatrix(2, 2), out = dsp_test::MakeMatrix(1, 2);
  // The two maxima sit in different channels, 1 in the first and 4 in the second, so copying
  // either channel would fail.
  in->rows[0][0] = 1, in->rows[0][1] = -2, in->rows[1][0] = -3, in->rows[1][1] = 4;
  Model_process(m, in.get(), out.get());
  EXPECT_EQ(1.0f, out->rows[0][0]);
  EXPECT_EQ(4.0f, out->rows[0][1]);
  Model_free(m);
}

TEST(DtdNetworkTest, SequentialFsmnFusionShapes) {
  // numins 3, dimlinear 4, dimproj 4, lorder 1, rorder 0, two stacks.
  for (int fusion : {-1, 0}) {
    // Fusion -1 keeps the three channels, fusion 0 reduces them to one; the header's output count
    // has to follow.
    std::vector<float> p = Header(3, fusion < 0 ? 3 : 1, 4, 4, {{5, 3, 4, 4, 1, 0, 2, static_cast<float>(fusion)}});
    Model* m = nullptr;
    // 40 values per stack, 80 for the two. The same count is expected for both settings, so fusion
    // 0 brings no weights of its own.
    const int per_stack = 16 + 4 + 16 + 4;
    p.resize(p.size() + 2 * per_stack, 0.0f);
    ASSERT_EQ(0, Model_init(3, fusion < 0 ? 3 : 1, p.data(), static_cast<int>(p.size()), &m)) << fusion;
    const Layer* l = Model_layer(m, 0);
    EXPECT_EQ(fusion < 0 ? 3 : 1, l->numOuts(l->self));
    EXPECT_EQ(2 * per_stack, l->numParams(l->self));
    Model_free(m);
  }
}

TEST(DtdNetworkTest, GruFoldsRecurrentBiasesOnce) {
  int count = 0;
  float* values = nullptr;
  ASSERT_EQ(0, Model_loadParams(CasePath("gru.txt").c_str(), &count, &values));
  std::vector<float> p(values, values + count);
  std::free(values);
  // Model_init changes the parameter buffer in place, so the original values are saved for the
  // comparison.
  std::vector<float> before = p;
  Model* m = nullptr;
  ASSERT_EQ(0, Model_init(2, 2, p.data(), count, &m));
  // Header of one layer (20 values), 6 -> 5: matrices 3 x 5 x 8 + 3 x 5 x 8, vectors of 8.
  const int v0 = 20 + 240, pv = 8;
  for (int k = 0; k < 5; ++k) {
    // Vectors 3 and 4 are added onto vectors 0 and 1. For k = 0 the value at 284 is added to the
    // one at 260.
    EXPECT_EQ(before[v0 + k] + before[v0 + 3 * pv + k], p[v0 + k]);
    EXPECT_EQ(before[v0 + pv + k] + before[v0 + 4 * pv + k], p[v0 + pv + k]);
    // The source vectors are cleared after they are added, so folding a second time adds only
    // zeros.
    EXPECT_EQ(0.0f, p[v0 + 3 * pv + k]);
    EXPECT_EQ(0.0f, p[v0 + 4 * pv + k]);
  }
  const std::vector<float> folded = p;
  const Layer* l = Model_layer(m, 0);
  // Setting the same parameters again runs the folding again; the buffer must come out unchanged.
  l->setParams(l->self, l->params(l->self));
  EXPECT_EQ(folded, p);
  Model_free(m);
}

TEST(DtdNetworkTest, LayerTablesAnswerForTheirKinds) {
  struct Kind {
    // The type equals the layer code in the model file, and the delay is the look-ahead in blocks.
    const char* file;
    int numins, numouts, type, delay;
    const char* first_summary_line;
  } kinds[] = {
      {"dense", 2, 2, 1, 0, "Dense"},
      {"gru", 2, 2, 2, 0, "GRU"},
      {"attention_shared", 3, 1, 3, 0, "Attention"},
      {"fsmn", 2, 2, 4, 2, "FSMN"},
      {"seqfsmn", 3, 3, 5, 2, "SequentialFSMN"},
      {"fsmnsele_pool", 3, 1, 6, 1, "FSMNSele"},
      {"dfsmn", 2, 2, 8, 2, "DFSMN"},
      {"maxpooling", 3, 1, 9, 0, "MaxPooling"},
  };
  for (const Kind& k : kinds) {
    auto m = Load(CasePath(std::string(k.file) + ".txt"), k.numins, k.numouts);
    ASSERT_EQ(0, m->rc) << k.file;
    const Layer* l = Model_layer(m->model, 0);
    EXPECT_EQ(k.type, l->type(l->self)) << k.file;
    EXPECT_EQ(k.delay, l->delayBlocks(l->self)) << k.file;
    // The capture has to start before the summary is printed, and Stop returns what was written in
    // between.
    testing_support::StdoutCapture capture;
    l->printSummary(l->self);
    const std::string text = capture.Stop();
    // Position 0 means the text starts with this name. The line end is part of the search, so FSMN
    // does not match FSMNSele.
    EXPECT_EQ(0u, text.find(std::string(k.first_summary_line) + "\n")) << text;
  }
  auto dense = Load(CasePath("dense.txt"), 2, 2);
  {
    // The inner block ends this capture before the next one is created below.
    testing_support::StdoutCapture capture;
    Model_layer(dense->model, 0)->printSummary(Model_layer(dense->model, 0)->self);
    // With 6 inputs padded to 8 and 5 outputs, the matrix takes 5 x 8 = 40 values and the padded
    // bias 8, which gives 48.
    EXPECT_EQ("Dense\nnumchs = 2\ndimins = 6\ndimouts = 5\nhasbias = 1\nact = 1\nnumparams = 48\n",
              capture.Stop());
  }
  auto att = Load(CasePath("attention_shared.txt"), 3, 1);
  testing_support::StdoutCapture capture;
  Model_layer(att->model, 0)->printSummary(Model_layer(att->model, 0)->self);
  EXPECT_NE(std::string::npos, capture.Stop().find("attwsize = 9\n"));  // 3 blocks x 3 channels
}

}  // namespace
