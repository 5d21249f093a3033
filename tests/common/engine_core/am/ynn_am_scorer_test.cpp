/*
 * Tests the scorer that turns windows of feature frames into per-pdf scores, and the evaluator
 * beneath it. A stream test builds a net, lets ReviseNetConfigs grow the window by the look-ahead,
 * builds a scorer on that net, pushes windows and reads the scores back frame by frame. The layers
 * are shared state: ReviseNetConfigs changes their batch flags and an evaluator writes its window
 * sizes into them, so the stream comparisons build a net for each run. Quantised nets are held to
 * an error bound carried layer by layer through the float activations, and block caching is
 * observed with a layer that counts its calls.
 */
#include "common/engine_core/am/ynn_am_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/blstm_layer.h"
#include "common/engine_core/am/ynn_net/deep_fsmn_layer.h"
#include "common/engine_core/am/ynn_net/fsmn_layer.h"
#include "common/engine_core/am/ynn_net/linear_layer.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/normalization_layer.h"
#include "common/engine_core/am/ynn_net/softmax_layer.h"
#include "support/runtime_log_capture.h"
#include "ynn_test_util.h"

namespace {

using quor::YNNAcousticModelScorer;
using quor::YNNAcousticModelScorerOpt;
using quor::ynnAmEvaluator;
using quor::ynnLayerItf;
using quor::ynnNet;
using testing_support::RuntimeLogCapture;
using F = quor::ynnFloatRuntimeMatrix;
using F16 = quor::ynnFloat16RuntimeMatrix;
using F8 = quor::ynnFloat8RuntimeMatrix;

// The tests compare against this marker with exact equality, so it has to be the very float that
// is returned for a score that does not exist.
constexpr float kInvalid = -1.0e10f;
constexpr int kFrames = 40;       // frames of fsmn_am.in
constexpr int kRightContext = 7;  // CFSMN 2 x 3, deep CFSMN 1 x 1
// 40 - 7 = 33 frames have their full look-ahead inside the input; the last 7 serve only as right
// context and are not scored.
constexpr int kScored = kFrames - kRightContext;

// Precondition: first + n must not exceed x.num_cols_, as the range is not clipped here. Callers
// shorten n themselves at the end of the stream.
F Window(const F& x, size_t first, size_t n) {
  F out(x.num_rows_, n);
  // Copies column by column through Col(), so nothing is assumed about how columns follow each
  // other in memory; 4 is the size of a float in bytes.
  for (size_t c = 0; c < n; ++c) std::memcpy(out.Col(c), x.Col(first + c), x.num_rows_ * 4);
  return out;
}

// fsmn_am with its weights as stored (float), or converted to 16-bit or 8-bit weights.
std::unique_ptr<ynnNet> FsmnNet(int bits = 32) {
  auto net = std::make_unique<ynnNet>();
  EXPECT_TRUE(ynn_test::LoadNet("fsmn_am.net", net.get()));
  if (bits == 32) return net;
  // The casts are to references, so a stored net with another layer order ends in std::bad_cast
  // here instead of a wrong conversion.
  auto& affine = dynamic_cast<quor::ynnFloatLinearLayer&>(*net->layers_[0]);
  auto& cfsmn = dynamic_cast<quor::ynnFloatCFSMNLayer&>(*net->layers_[1]);
  auto& deep = dynamic_cast<quor::ynnFloatDeepCFSMNLayer&>(*net->layers_[2]);
  auto& out = dynamic_cast<quor::ynnFloatLogSoftmaxLayer&>(*net->layers_[3]);
  // The converted layers are built from the float layers of net, which goes out of scope at the
  // return, so q must be filled before then.
  auto q = std::make_unique<ynnNet>();
  // 16 selects 16-bit weights; any value other than 32 and 16 falls through to 8-bit.
  if (bits == 16) {
    q->layers_ = {new quor::YnnLinearLayer<F16, F, F16, F>(affine),
                  new quor::ynnFloat16CFSMNLayer(cfsmn), new quor::ynnFloat16DeepCFSMNLayer(deep),
                  new quor::ynnLogSoftmaxLayer<F16, F, F16, F>(out)};
  } else {
    // Only the weight types change: the activations passed between layers stay float, so both
    // kinds of net can be driven by the same scorer.
    q->layers_ = {new quor::YnnLinearLayer<F8, F, F8, F>(affine),
                  new quor::ynnFloat8CFSMNLayer(cfsmn), new quor::ynnFloat8DeepCFSMNLayer(deep),
                  new quor::ynnLogSoftmaxLayer<F8, F, F8, F>(out)};
  }
  return q;
}

// Scores of frames [0, kScored) of fsmn_am.in, window by window with the given shift (the
// whole stream in one window when shift is kScored). Row f holds frame f's pdf scores.
std::vector<std::vector<float>> ScoreStream(ynnNet& net, int shift, bool lazy = false) {
  // ReviseNetConfigs takes the count by reference and adds the look-ahead: a shift of 4 comes back
  // as 11. This has to precede the options below, which need the enlarged window.
  int in_frames = shift;
  net.ReviseNetConfigs(in_frames);
  EXPECT_EQ(in_frames, shift + kRightContext);
  YNNAcousticModelScorerOpt opt;
  opt.in_batch_frames = in_frames;
  opt.out_batch_frames = shift;
  opt.lazy = lazy;
  YNNAcousticModelScorer scorer(opt, &net);
  const F x = ynn_test::Input("fsmn_am.in");
  std::vector<std::vector<float>> scores;
  EXPECT_EQ(scorer.BeginUtterance(), 0);
  // Windows advance by shift but overlap by the right context. With shift 4 the starts are 0, 4,
  // ..., 32; the window at 28 still holds 11 frames, while the one at 32 is cut to 40 - 32 = 8.
  for (int start = 0; start < kScored; start += shift) {
    scorer.PushFeatures(start, Window(x, start, std::min(in_frames, kFrames - start)));
    // The last window may cover more frames than are wanted: at start 32 with shift 4 only frame
    // 32 is read, because kScored is 33.
    for (int f = start; f < std::min(start + shift, kScored); ++f) {
      std::vector<float> row(scorer.NumPdfs());
      if (lazy) {
        // The lazy path is asked for one pdf at a time, which is how it is meant to produce its
        // values; the other path reads a whole column.
        for (int p = 0; p < scorer.NumPdfs(); ++p) row[p] = scorer.GetFrameScore(f, p);
      } else {
        const float* column = scorer.GetFrameScores(f);
        EXPECT_NE(column, nullptr) << f;
        // On a null column the expectation above fails but the row keeps its zeros, so the result
        // still has one full-length row per frame and later comparisons can index it.
        if (column != nullptr) row.assign(column, column + scorer.NumPdfs());
      }
      scores.push_back(row);
    }
  }
  EXPECT_EQ(scorer.EndUtterance(), 0);
  scorer.ClearBuff();
  return scores;
}

// Fatal assertions leave only this helper, not the calling test. They guard the memcmp, which
// reads as many floats from b as a has.
void ExpectSameScores(const std::vector<std::vector<float>>& a,
                      const std::vector<std::vector<float>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t f = 0; f < a.size(); ++f) {
    ASSERT_EQ(a[f].size(), b[f].size());
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different here.
    EXPECT_EQ(std::memcmp(a[f].data(), b[f].data(), a[f].size() * sizeof(float)), 0)
        << "frame " << f;
  }
}

// ---- windowed evaluation -------------------------------------------------------------------

TEST(AmScorer, WindowByWindowEqualsTheWholeStreamBitForBit) {
  auto whole_net = FsmnNet();
  const auto whole = ScoreStream(*whole_net, kScored);
  ASSERT_EQ(whole.size(), static_cast<size_t>(kScored));
  // The whole stream agrees with numpy's chain of the same layers.
  const ynn_test::Expected expected = ynn_test::ExpectedOutputs("fsmn_am.expect").back();
  // The tolerance is absolute near zero and relative for large scores: an expected -3 allows 1e-4
  // * 4 = 4e-4.
  for (int f = 0; f < kScored; ++f) {
    for (int p = 0; p < 5; ++p)
      EXPECT_NEAR(whole[f][p], expected(p, f), 1e-4 * (1 + std::fabs(expected(p, f))));
  }
  // The shifts lie below, at and above the right context of 7. Those that do not divide 33, such
  // as 2, 4 and 7, also exercise a shortened last window.
  for (int shift : {1, 2, 3, 4, 7, 11}) {
    SCOPED_TRACE(shift);
    auto net = FsmnNet();
    ExpectSameScores(ScoreStream(*net, shift), whole);
  }
}

// Uses two nets because each scorer run leaves its own window settings in the layers. Shift 10
// leaves a last window of 10 frames, starting at frame 30.
TEST(AmScorer, LazyScoresEqualFullScores) {
  for (int shift : {3, 10}) {
    SCOPED_TRACE(shift);
    auto full_net = FsmnNet();
    auto lazy_net = FsmnNet();
    ExpectSameScores(ScoreStream(*lazy_net, shift, true), ScoreStream(*full_net, shift));
  }
}

// Scores the same 12 frames twice with one scorer and expects identical results. Left-context
// frames surviving from the first run would change the early frames of the second, so
// BeginUtterance alone has to drop them.
TEST(AmScorer, ANewUtteranceDoesNotReuseTheLastOnesFrames) {
  auto net = FsmnNet();
  int in_frames = 4;
  net->ReviseNetConfigs(in_frames);
  YNNAcousticModelScorerOpt opt;
  opt.in_batch_frames = in_frames;
  opt.out_batch_frames = 4;
  YNNAcousticModelScorer scorer(opt, net.get());
  const F x = ynn_test::Input("fsmn_am.in");
  std::vector<float> first, second;
  for (std::vector<float>* run : {&first, &second}) {
    scorer.BeginUtterance();  // no ClearBuff in between
    for (int start = 0; start < 12; start += 4) {
      // in_frames is 11 after the revision, so the last push, at 8, ends at frame 18, well inside
      // the 40 frames of input.
      scorer.PushFeatures(start, Window(x, start, in_frames));
      for (int f = start; f < start + 4; ++f) run->push_back(scorer.GetFrameScore(f, 2));
    }
  }
  EXPECT_EQ(first, second);
}

// ---- quantised nets: a bound from the scales -------------------------------------------------

// Element-wise bounds (rows x frames, column-major) on the error of an activation.
struct ErrorBound {
  size_t rows = 0, cols = 0;
  std::vector<double> v;
  ErrorBound(size_t r, size_t c) : rows(r), cols(c), v(r * c, 0.0) {}
  double& at(size_t r, size_t c) { return v[c * rows + r]; }
  double at(size_t r, size_t c) const { return v[c * rows + r]; }
  // The empty case is handled apart because max_element would return end(), which must not be
  // dereferenced.
  double Max() const { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }
};

// Largest magnitude in the matrix, 0 for an empty one. It is used as the half-width of the range a
// quantiser has to cover.
double MaxAbs(const F& m) {
  double v = 0;
  for (size_t c = 0; c < m.num_cols_; ++c) {
    for (size_t r = 0; r < m.num_rows_; ++r) v = std::max(v, std::fabs(double(m(r, c))));
  }
  return v;
}

// The same for one column, that is, one frame.
double MaxAbs(const F& m, size_t col) {
  double v = 0;
  for (size_t r = 0; r < m.num_rows_; ++r) v = std::max(v, std::fabs(double(m(r, col))));
  return v;
}

// Error of W^T x (+ b) when x is off by e plus half a quantisation step dq and every weight by
// dw: sum over k of |W| (e + dq) + (|x| + e + dq) dw.
ErrorBound AffineError(const F& w, const F& x, const ErrorBound& e, double dq, double dw) {
  ErrorBound out(w.num_cols_, x.num_cols_);
  for (size_t t = 0; t < x.num_cols_; ++t) {
    for (size_t u = 0; u < w.num_cols_; ++u) {
      double s = 0;
      for (size_t k = 0; k < w.num_rows_; ++k) {
        const double ek = e.at(k, t) + dq;
        s += std::fabs(double(w(k, u))) * ek + (std::fabs(double(x(k, t))) + ek) * dw;
      }
      out.at(u, t) = s;
    }
  }
  return out;
}

// Error of the FSMN taps over p (whole stream) with p off by e, quantised with half step dq,
// the filters by df; `identity` is the error of the value the taps are added to.
ErrorBound TapError(const F& left, const F& right, uint64_t l_stride, uint64_t r_stride, const F& p,
                    const ErrorBound& e, double dq, double df, const ErrorBound& identity) {
  ErrorBound out = identity;
  const int64_t n = static_cast<int64_t>(p.num_cols_);
  auto tap = [&](const F& f, size_t j, size_t r, int64_t m) {
    const double em = e.at(r, m) + dq;
    return std::fabs(double(f(r, j))) * em + (std::fabs(double(p(r, m))) + em) * df;
  };
  // Signed frame indices are needed: with unsigned ones a tap before the stream would wrap to a
  // huge index and pass for a valid one.
  for (int64_t i = 0; i < n; ++i) {
    for (size_t r = 0; r < p.num_rows_; ++r) {
      double s = 0;
      // Left taps start at j = 0, so the current frame is included. For i = 4, j = 3 and a stride
      // of 2 the tap would be frame -2, which is skipped and adds no error.
      for (size_t j = 0; j < left.num_cols_; ++j) {
        const int64_t m = i - static_cast<int64_t>(j * l_stride);
        if (m >= 0) s += tap(left, j, r, m);
      }
      // Right taps start one stride ahead, so tap j uses filter column j - 1. For i = 10, j = 2
      // and a stride of 3 it reads frame 16.
      for (size_t j = 1; j <= right.num_cols_; ++j) {
        const int64_t m = i + static_cast<int64_t>(j * r_stride);
        if (m < n) s += tap(right, j - 1, r, m);
      }
      out.at(r, i) += s;
    }
  }
  return out;
}

// Half a step is the largest rounding error of a value inside the range. The branch is chosen at
// compile time, so a matrix type needs only the member its own branch reads.
template <class W>
double HalfStep(const W& m) {
  if constexpr (std::is_same<W, F16>::value) {
    return m.scale_ / 2.0;
  } else {
    return m.step_ / 2.0;
  }
}

// Element-wise bounds on |quantised score - float score|, propagated layer by layer from the
// float activations of the whole stream and the quantised layers' steps. A window is quantised
// with its own range, never wider than the stream's, so the stream's steps bound it.
template <class W>
ErrorBound ScoreBound(const ynnNet& float_net, const ynnNet& q_net) {
  const auto& affine = dynamic_cast<const quor::ynnFloatLinearLayer&>(*float_net.layers_[0]);
  const auto& cfsmn = dynamic_cast<const quor::ynnFloatCFSMNLayer&>(*float_net.layers_[1]);
  const auto& deep = dynamic_cast<const quor::ynnFloatDeepCFSMNLayer&>(*float_net.layers_[2]);
  const auto& out = dynamic_cast<const quor::ynnFloatLogSoftmaxLayer&>(*float_net.layers_[3]);
  const auto& q_affine = dynamic_cast<const quor::YnnLinearLayer<W, F, W, F>&>(*q_net.layers_[0]);
  const auto& q_cfsmn = dynamic_cast<const quor::ynnCFSMNLayer<W, F, F, W, F>&>(*q_net.layers_[1]);
  const auto& q_deep =
      dynamic_cast<const quor::ynnDeepCFSMNLayer<W, F, F, W, F>&>(*q_net.layers_[2]);
  const auto& q_out = dynamic_cast<const quor::ynnLogSoftmaxLayer<W, F, W, F>&>(*q_net.layers_[3]);
  // Half the step of values within +-m: 16-bit range m 2^shift over 32767.5 codes; 8-bit
  // (max - min) over 255 codes.
  auto dq = [](double m, int shift16) {
    return std::is_same<W, F16>::value ? m * (1 << shift16) / 32767.5 / 2.0 : m / 255.0;
  };
  // Float activations of the whole stream, layer by layer.
  std::vector<F> act{ynn_test::Input("fsmn_am.in")};
  for (ynnLayerItf* layer : float_net.layers_) {
    // The whole stream becomes one window with no later look-ahead to reserve. The loops below
    // index each activation with the same n columns, so the layers must return all frames.
    layer->SetWindowSizes(kFrames, kFrames);
    layer->right_context_after_ = 0;
    act.push_back(ynn_test::Run(*layer, act.back()));
  }
  const size_t n = act[0].num_cols_;
  ErrorBound e(act[0].num_rows_, n);  // the features are exact
  // act[i] is the input of layer i and act[4] holds the final scores. From here on, e bounds the
  // error of the activation about to enter the next layer.
  double d = dq(MaxAbs(act[0]), 4);
  e = AffineError(affine.weights_, act[0], e, d, HalfStep(q_affine.weights_));

  // The quantised net sees its own, slightly wrong activation, whose magnitude can exceed the
  // float one by up to e. Adding e.Max() keeps the assumed range wide enough.
  d = dq(MaxAbs(act[1]) + e.Max(), 4);
  ErrorBound identity = e;
  // The value that bypasses the taps is taken as quantised too, so it carries the incoming error
  // plus half a step.
  for (double& v : identity.v) v += d;
  // Left and right filters have separate steps; the larger one covers both.
  e = TapError(cfsmn.l_filter_, cfsmn.r_filter_, cfsmn.l_stride_, cfsmn.r_stride_, act[1], e, d,
               std::max(HalfStep(q_cfsmn.l_filter_), HalfStep(q_cfsmn.r_filter_)), identity);

  // Deep layer: hidden and projection recomputed from the float weights.
  const F& x = act[2];
  const double dx = dq(MaxAbs(x) + e.Max(), 4);
  // Each column starts as the bias, then the product with the input is added to it, so the copy
  // has to come before PlusMatTMat.
  F hidden(deep.hid_size_, n);
  for (size_t t = 0; t < n; ++t)
    std::memcpy(hidden.Col(t), deep.forward_bias_.Col(0), deep.hid_size_ * 4);
  hidden.PlusMatTMat(deep.project_, x);
  for (size_t t = 0; t < n; ++t) {
    // Clamping at zero cannot increase a difference: -0.2 against 0.1 becomes 0 against 0.1. That
    // is why the affine bound computed next also holds for the clamped values.
    for (size_t u = 0; u < deep.hid_size_; ++u) hidden(u, t) = std::max(hidden(u, t), 0.0f);
  }
  const ErrorBound eh = AffineError(deep.project_, x, e, dx, HalfStep(q_deep.project_));
  F proj(deep.proj_size_, n);
  proj.PlusMatTMat(deep.linearity_, hidden);
  // The hidden values and the projection use a shift of 3 rather than 4 in the 16-bit case, which
  // halves the assumed step.
  const ErrorBound ep = AffineError(deep.linearity_, hidden, eh, dq(MaxAbs(hidden) + eh.Max(), 3),
                                    HalfStep(q_deep.linearity_));
  ErrorBound skip = e;
  // The taps are added to the projection plus the layer's input, so both errors count, with half a
  // step for the quantised input. The flat index works because projection and input have the same
  // number of rows.
  for (size_t i = 0; i < skip.v.size(); ++i) skip.v[i] = ep.v[i] + e.v[i] + dx;
  e = TapError(deep.l_filter_, deep.r_filter_, deep.l_stride_, deep.r_stride_, proj, ep,
               dq(MaxAbs(proj) + ep.Max(), 3),
               std::max(HalfStep(q_deep.l_filter_), HalfStep(q_deep.r_filter_)), skip);

  d = dq(MaxAbs(act[3]) + e.Max(), 4);
  e = AffineError(out.weights_, act[3], e, d, HalfStep(q_out.weights_));
  // Single-precision rounding of the float path itself.
  for (size_t t = 0; t < n; ++t) {
    // The margin follows the largest score of the frame: if that is 9, each pdf of the frame gets
    // 1e-4 * 10 = 1e-3.
    for (size_t r = 0; r < e.rows; ++r) e.at(r, t) += 1e-4 * (1.0 + MaxAbs(act[4], t));
  }
  return e;
}

// W and bits have to name the same format: F16 with 16, F8 with 8. Otherwise the casts in
// ScoreBound throw.
template <class W>
void CheckQuantisedScores(int bits) {
  auto float_net = FsmnNet();
  const auto reference = ScoreStream(*float_net, kScored);
  // A net of its own for the bound, because ScoreBound overwrites the window settings of the
  // layers it runs.
  auto bound_net = FsmnNet();
  auto q_net = FsmnNet(bits);
  const ErrorBound bound = ScoreBound<W>(*bound_net, *q_net);
  double worst = 0, worst_bound = 0;
  // Shift 4 quantises many short windows, each with its own range, while kScored quantises the
  // stream at once; one bound has to cover both.
  for (int shift : {4, kScored}) {
    auto net = FsmnNet(bits);
    const auto scores = ScoreStream(*net, shift);
    ASSERT_EQ(scores.size(), reference.size());
    for (size_t f = 0; f < scores.size(); ++f) {
      for (size_t p = 0; p < scores[f].size(); ++p) {
        const double err = std::fabs(double(scores[f][p]) - reference[f][p]);
        worst = std::max(worst, err);
        worst_bound = std::max(worst_bound, bound.at(p, f));
        // Scores are indexed frame first and the bound row first, hence the swapped order. The
        // bound spans all 40 frames, of which the first 33 are used.
        EXPECT_LE(err, bound.at(p, f)) << "frame " << f << " pdf " << p;
      }
    }
  }
  // Printed for information only. The two maxima are taken independently and may belong to
  // different frames or pdfs.
  std::printf("[ quantised %d-bit scores: largest error %.3g, largest bound %.3g ]\n", bits, worst,
              worst_bound);
}

TEST(AmScorer, SixteenAndEightBitScoresStayWithinTheBoundOfTheirSteps) {
  CheckQuantisedScores<F16>(16);
  CheckQuantisedScores<F8>(8);
}

// ---- the evaluator's bookkeeping -------------------------------------------------------------

// A float layer that records its calls: unit u of frame t is in(0, t) * (u + 1) + u.
class SpyLayer : public quor::ynnLayerBase<F, F> {
 public:
  using quor::ynnLayerBase<F, F>::forwardProp;
  using quor::ynnLayerBase<F, F>::forwardPropRange;

  SpyLayer(size_t in_dim, size_t out_dim) : in_dim_(in_dim), out_dim_(out_dim) {}
  void WriteLayer(FILE*) override {}
  bool ReadLayer(FILE*) override { return false; }
  void forwardProp(const F& in, F& out, std::vector<void*>&) const override {
    ++forward_calls;
    out.Resize(out_dim_, in.num_cols_);
    Fill(in, out, 0);
  }
  void forwardPropRange(const F& in, F& out, size_t first, size_t count,
                        size_t extra) const override {
    ++range_calls;
    // Kept so a test can check which extra argument the evaluator passes down.
    last_extra = extra;
    if (out.num_rows_ != count || out.num_cols_ != in.num_cols_) out.Resize(count, in.num_cols_);
    // Row 0 of a range result belongs to unit first, so Fill must offset the unit number to give
    // the values a full pass would.
    Fill(in, out, first);
  }
  size_t vDim() const override { return in_dim_; }
  size_t uDim() const override { return out_dim_; }
  // Reports itself as a linear layer, so code that looks at layer types treats it as one.
  int32_t getLayerType() const override { return quor::kYnnLinearLayer; }

  // For example, input 10 at unit 5 gives 10 * 6 + 5 = 65, and at unit 3 gives 43.
  static float Value(float x, size_t unit) { return x * float(unit + 1) + float(unit); }
  mutable int forward_calls = 0;
  mutable int range_calls = 0;
  mutable size_t last_extra = 0;

 private:
  // Reads only row 0 of the input, so the results do not depend on further input rows.
  void Fill(const F& in, F& out, size_t first) const {
    for (size_t t = 0; t < out.num_cols_; ++t) {
      for (size_t u = 0; u < out.num_rows_; ++u) out(u, t) = Value(in(0, t), first + u);
    }
  }
  size_t in_dim_, out_dim_;
};

// An affine layer 1 -> 1 that doubles its input.
ynnLayerItf* Doubler() {
  auto* layer = new quor::ynnFloatLinearLayer();
  layer->weights_ = ynn_test::FromColumns({{2.0f}});
  layer->bias_ = ynn_test::FromColumns({{0.0f}});
  return layer;
}

// Frame t holds first + t, so a score reveals which frame it was computed from.
F Ramp(size_t n, float first = 0.0f) {
  F m(1, n);
  for (size_t t = 0; t < n; ++t) m(0, t) = first + float(t);
  return m;
}

TEST(AmScorer, LazyRequestsComputeEachUnitOnceAndReuseIt) {
  ynnNet net;
  auto* spy = new SpyLayer(1, 6);
  // Two layers, so that a hidden part comes before the output layer whose units are requested one
  // by one.
  net.layers_ = {Doubler(), spy};
  ynnAmEvaluator evaluator(net, 1.0f, 0, 17, 12, 4);
  EXPECT_EQ(evaluator.BatchSize(), 8u);  // batch size 0 means 8
  // Sets the evaluator's fields directly in place of a push. Frame 100 is column 0 and holds 1;
  // frame 104 is column 4 and holds 5.
  evaluator.feats_start_ = 100;
  evaluator.feats_ = Ramp(12, 1.0f);
  // -1 marks that no block is current, so the next request has to compute.
  evaluator.block_start_ = -1;
  // Column 0 holds 1, doubled to 2, and unit 3 makes it 2 * 4 + 3 = 11.
  EXPECT_EQ(evaluator.logLikelihood_lazy(100, 3, nullptr), SpyLayer::Value(2.0f, 3));
  EXPECT_EQ(spy->range_calls, 1);
  EXPECT_EQ(spy->last_extra, 17u);
  EXPECT_EQ(evaluator.logLikelihood_lazy(100, 3, nullptr), SpyLayer::Value(2.0f, 3));
  // Later frames of the block were computed by the same call.
  EXPECT_EQ(evaluator.logLikelihood_lazy(104, 3, nullptr), SpyLayer::Value(10.0f, 3));
  EXPECT_EQ(spy->range_calls, 1);
  // Another unit of the same block needs one more range call, since the first call covered only
  // unit 3.
  EXPECT_EQ(evaluator.logLikelihood_lazy(104, 5, nullptr), SpyLayer::Value(10.0f, 5));
  EXPECT_EQ(spy->range_calls, 2);
  EXPECT_EQ(spy->forward_calls, 0);
  // The same value as the full path.
  ynnNet full_net;
  full_net.layers_ = {Doubler(), new SpyLayer(1, 6)};
  ynnAmEvaluator full(full_net, 1.0f, 0, 0, 12, 4);
  full.feats_start_ = 100;
  full.feats_ = Ramp(12, 1.0f);
  // Frame 104 holds 5, doubled to 10, so unit 5 gives 65 on both paths.
  EXPECT_EQ(full.logLikelihood(104, 5, nullptr), SpyLayer::Value(10.0f, 5));
  // A push starts over, even for a frame of the old block.
  evaluator.feats_ = Ramp(12, 1.0f);
  evaluator.block_start_ = -1;
  EXPECT_EQ(evaluator.logLikelihood_lazy(104, 5, nullptr), SpyLayer::Value(10.0f, 5));
  EXPECT_EQ(spy->range_calls, 3);
}

TEST(AmScorer, BlocksAreEvaluatedOncePerBlockAndAgainAfterAPush) {
  ynnNet net;
  auto* spy = new SpyLayer(1, 2);
  net.layers_ = {spy};
  ynnAmEvaluator evaluator(net, 2.0f, 0, 0, 20, 20);
  // The frames are numbered from 0 here because feats_start_ is left as constructed.
  evaluator.feats_ = Ramp(20);
  // The factor 2 is the scale given to the evaluator: frame 3, unit 1 gives 2 * (3 * 2 + 1) = 14.
  for (int f = 0; f < 8; ++f)
    EXPECT_EQ(evaluator.logLikelihood(f, 1, nullptr), 2.0f * SpyLayer::Value(float(f), 1));
  EXPECT_EQ(spy->forward_calls, 1);
  // Frame 8 is the first beyond the block 0..7, so it triggers a second pass; frame 9 then falls
  // into that new block.
  evaluator.logLikelihood(8, 0, nullptr);
  EXPECT_EQ(spy->forward_calls, 2);
  evaluator.logLikelihood(9, 0, nullptr);
  EXPECT_EQ(spy->forward_calls, 2);
  evaluator.feats_ = Ramp(20);
  // Replacing the features is not enough: without this reset the request for frame 9 could be
  // answered from the old block.
  evaluator.block_start_ = -1;
  evaluator.logLikelihood(9, 0, nullptr);
  EXPECT_EQ(spy->forward_calls, 3);
  // A lazy request on a one-layer net is the full evaluation of its frame (unscaled).
  EXPECT_EQ(evaluator.logLikelihood_lazy(10, 1, nullptr), SpyLayer::Value(10.0f, 1));
}

// Without lazy scoring the block follows the output batch, whether the input window is equal (5
// and 5) or larger (9 and 5). With lazy set, the 9 and 5 case uses the default block of 8 instead.
TEST(AmScorer, EqualInAndOutBatchesGiveBlocksOfThatSize) {
  ynnNet net;
  net.layers_ = {new SpyLayer(1, 2)};
  YNNAcousticModelScorerOpt opt;
  opt.in_batch_frames = opt.out_batch_frames = 5;
  YNNAcousticModelScorer scorer(opt, &net);
  EXPECT_EQ(scorer.evaluator().BatchSize(), 5u);
  opt.in_batch_frames = 9;
  YNNAcousticModelScorer full(opt, &net);
  EXPECT_EQ(full.evaluator().BatchSize(), 5u);
  opt.lazy = true;
  YNNAcousticModelScorer lazy(opt, &net);
  EXPECT_EQ(lazy.evaluator().BatchSize(), 8u);
}

// Runs with both modes because each has its own path to a score, yet both must give the same
// marker and the same null.
TEST(AmScorer, OutOfRangeRequestsGiveTheMarkerOrNull) {
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy);
    auto net = FsmnNet();
    int in_frames = 4;
    net->ReviseNetConfigs(in_frames);
    YNNAcousticModelScorerOpt opt;
    opt.in_batch_frames = in_frames;
    opt.out_batch_frames = 4;
    opt.lazy = lazy;
    YNNAcousticModelScorer scorer(opt, net.get());
    EXPECT_EQ(scorer.NumPdfs(), 5);
    const F x = ynn_test::Input("fsmn_am.in");
    scorer.BeginUtterance();
    EXPECT_EQ(scorer.GetFrameScore(0, 0), kInvalid);  // nothing pushed
    EXPECT_EQ(scorer.GetFrameScores(0), nullptr);
    // The revised window is 11 frames, so this push covers frames 8 to 18; 7 and 19 are the
    // nearest frames outside it.
    scorer.PushFeatures(8, Window(x, 8, in_frames));
    EXPECT_NE(scorer.GetFrameScore(8, 0), kInvalid);
    EXPECT_EQ(scorer.GetFrameScore(7, 0), kInvalid);
    EXPECT_EQ(scorer.GetFrameScore(8 + in_frames, 0), kInvalid);
    // There are 5 pdfs, so 5 is the first index past the end.
    EXPECT_EQ(scorer.GetFrameScore(8, 5), kInvalid);
    EXPECT_EQ(scorer.GetFrameScore(8, -1), kInvalid);
    EXPECT_EQ(scorer.GetFrameScores(7), nullptr);
    EXPECT_EQ(scorer.GetFrameScores(8 + in_frames), nullptr);
    // A frame of the window that lies beyond the columns the net produced (look-ahead).
    EXPECT_EQ(scorer.GetFrameScores(8 + in_frames - 1), nullptr);
    EXPECT_EQ(scorer.GetFrameScore(8 + in_frames - 1, 0), kInvalid);
  }
}

TEST(AmScorer, WindowShiftZeroOnAnFsmnNetScoresNothing) {
  auto net = FsmnNet();
  int in_frames = 0;
  net->ReviseNetConfigs(in_frames);
  // The window of 10 frames is passed directly, and the shift of 0 leaves no output frames. Both
  // the column and the single-score form must report that nothing exists.
  ynnAmEvaluator evaluator(*net, 1.0f, 4, 0, 10, 0);
  evaluator.feats_ = Window(ynn_test::Input("fsmn_am.in"), 0, 10);
  EXPECT_EQ(evaluator.logLikelihood(0, nullptr), nullptr);
  EXPECT_EQ(evaluator.logLikelihood(0, 0, nullptr), kInvalid);
  // Resets the block so that the lazy request evaluates for itself instead of meeting the state
  // left by the full one.
  evaluator.block_start_ = -1;
  EXPECT_EQ(evaluator.logLikelihood_lazy(0, 0, nullptr), kInvalid);
}

// ---- ReviseNetConfigs --------------------------------------------------------------------------

template <class L>
L* Flagged(L* layer, bool batch) {
  layer->batch_flag_ = batch;
  return layer;
}

std::vector<bool> Flags(const ynnNet& net) {
  std::vector<bool> flags;
  for (const ynnLayerItf* l : net.layers_) flags.push_back(l->batch_flag_);
  return flags;
}

TEST(AmScorer, ReviseNetConfigsEdgeCases) {
  using Norm = quor::ynnNormalizationLayer<F, F>;
  {
    ynnNet net;
    net.layers_ = {Flagged(new Norm(), true), Flagged(new quor::ynnFloatLinearLayer(), true),
                   Flagged(new quor::ynnFloatBLSTMLayer(), true),
                   Flagged(new quor::ynnFloatLinearLayer(), true),
                   Flagged(new quor::ynnFloatSoftmaxLayer(), true)};
    int frames = 10;
    net.ReviseNetConfigs(frames);
    EXPECT_EQ(frames, 10);
    // The layers ahead of the BLSTM lose the batch flag; the BLSTM and those after it keep theirs.
    // No look-ahead is added, so the frame count stays at 10.
    EXPECT_EQ(Flags(net), (std::vector<bool>{false, false, true, true, true}));
  }
  {
    ynnNet net;
    net.layers_ = {Flagged(new Norm(), true), Flagged(new quor::ynnFloatLinearLayer(), true),
                   Flagged(new quor::ynnFloatSoftmaxLayer(), true)};
    int frames = 10;
    net.ReviseNetConfigs(frames);
    EXPECT_EQ(frames, 10);
    // Without a recurrent or FSMN layer in the net, all flags and the frame count stay as they
    // were.
    EXPECT_EQ(Flags(net), (std::vector<bool>{true, true, true}));
  }
  {
    // Layer 0 is never examined, nor is its right context added.
    auto net = FsmnNet();
    ynnNet one;
    one.layers_ = {Flagged(net->layers_[1], true)};
    // Takes the layer out of the first net so that it is never held by two nets at once.
    net->layers_.erase(net->layers_.begin() + 1);
    int frames = 10;
    one.ReviseNetConfigs(frames);
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(Flags(one), std::vector<bool>{true});
  }
  {
    auto net = FsmnNet();
    int frames = 10;
    net->ReviseNetConfigs(frames);
    // Here the FSMN layers are past position 0, so their contexts count: 10 + 6 + 1 = 17. Only the
    // output layer ends up flagged.
    EXPECT_EQ(frames, 10 + kRightContext);
    EXPECT_EQ(Flags(*net), (std::vector<bool>{false, false, false, true}));
  }
  // The capture must exist before the calls whose messages it counts.
  RuntimeLogCapture log;
  ynnNet empty;
  int frames = 3;
  empty.ReviseNetConfigs(frames);
  EXPECT_EQ(frames, 3);
  EXPECT_TRUE(log.Contains("layer size illegal"));
  ynnAmEvaluator evaluator(empty, 1.0f, 1, 0, 0, 0);
  // One message came from ReviseNetConfigs, the second from building the evaluator. An empty net
  // is reported, and the requests below still return null or the marker.
  EXPECT_EQ(log.Count("layer size illegal"), 2);
  EXPECT_EQ(evaluator.logLikelihood(0, nullptr), nullptr);
  EXPECT_EQ(evaluator.logLikelihood_lazy(0, 0, nullptr), kInvalid);
  YNNAcousticModelScorerOpt opt;
  YNNAcousticModelScorer scorer(opt, &empty);
  EXPECT_EQ(scorer.NumPdfs(), 0);
}

TEST(AmScorer, EvaluatorsWriteTheirWindowIntoTheLayers) {
  auto net = FsmnNet();
  int in_frames = 5;
  net->ReviseNetConfigs(in_frames);
  ynnAmEvaluator evaluator(*net, 1.0f, 5, 0, in_frames, 5);
  const auto& cfsmn = dynamic_cast<const quor::ynnFloatCFSMNLayer&>(*net->layers_[1]);
  // 5 frames of shift plus 7 of look-ahead make a window of 12.
  EXPECT_EQ(cfsmn.window_size_, 12u);
  EXPECT_EQ(cfsmn.window_shift_, 5u);
  // Each layer is told how much look-ahead the layers after it still need: 6 + 1 after the affine
  // layer, 1 after the CFSMN, none after the deep one.
  EXPECT_EQ(net->layers_[0]->right_context_after_, 7u);
  EXPECT_EQ(net->layers_[1]->right_context_after_, 1u);
  EXPECT_EQ(net->layers_[2]->right_context_after_, 0u);
  // The same layer objects are rewritten, so the earlier evaluator no longer finds its own window
  // in them. Two evaluators with different windows must not take turns on one net.
  ynnAmEvaluator classifier(*net, 1.0f, 1, 0, 0, 0);  // the last one built decides
  EXPECT_EQ(cfsmn.window_shift_, 0u);
}

// ---- sentence normalisation -----------------------------------------------------------------

// [normalisation 2, affine 2 -> 3, log-softmax 3 -> 2], every layer a batch layer.
std::unique_ptr<ynnNet> NormalisedNet(const std::vector<float>& add,
                                      const std::vector<float>& rescale) {
  auto net = std::make_unique<ynnNet>();
  auto* norm = new quor::ynnNormalizationLayer<F, F>();
  // The layer is given the negated offset and the reciprocal factor, which makes it equivalent to
  // (x + add) * rescale: with add 0.5 and rescale 2, an input of 1 becomes 3. No rescale entry may
  // be 0.
  norm->shift_ = ynn_test::FromColumns({{-add[0], -add[1]}});
  norm->scale_ = ynn_test::FromColumns({{1.0f / rescale[0], 1.0f / rescale[1]}});
  auto* affine = new quor::ynnFloatLinearLayer();
  // Each inner list is a column and holds the input weights of one output unit, so three columns
  // of two make the 2 -> 3 layer.
  affine->weights_ = ynn_test::FromColumns({{1.0f, -0.5f}, {0.25f, 2.0f}, {-1.0f, 1.0f}});
  affine->bias_ = ynn_test::FromColumns({{0.1f, 0.2f, 0.3f}});
  auto* out = new quor::ynnFloatLogSoftmaxLayer();
  out->weights_ = ynn_test::FromColumns({{1.0f, 0.5f, -0.25f}, {-1.0f, 2.0f, 0.75f}});
  out->bias_ = ynn_test::FromColumns({{0.0f, 0.5f}});
  net->layers_ = {norm, affine, out};
  return net;
}

// Starts a new utterance on each call, so one scorer can be reused before and after a
// normalisation change. Twelve input frames give 8 * 2 = 16 scores.
std::vector<float> Scores(YNNAcousticModelScorer& scorer, const F& x) {
  scorer.BeginUtterance();
  scorer.PushFeatures(0, x);
  std::vector<float> scores;
  // From frame 4 on, so the block does not start at the window's first frame.
  for (int f = 4; f < int(x.num_cols_); ++f) {
    for (int p = 0; p < 2; ++p) scores.push_back(scorer.GetFrameScore(f, p));
  }
  return scores;
}

TEST(AmScorer, SentenceNormalisationStandsInForTheFirstLayer) {
  // The rescale values are powers of two, so their reciprocals 0.5 and 4 are exact and the results
  // can be compared without a tolerance.
  const std::vector<float> add = {0.5f, -1.5f}, rescale = {2.0f, 0.25f};
  F x(2, 12);
  for (size_t t = 0; t < 12; ++t) {
    x(0, t) = std::sin(float(t));
    x(1, t) = std::cos(0.7f * float(t)) * 3.0f;
  }
  YNNAcousticModelScorerOpt opt;
  opt.in_batch_frames = 12;
  opt.out_batch_frames = 4;
  auto reference_net = NormalisedNet(add, rescale);
  YNNAcousticModelScorer reference(opt, reference_net.get());
  const std::vector<float> expected = Scores(reference, x);

  auto net = NormalisedNet({0.0f, 0.0f}, {1.0f, 1.0f});
  YNNAcousticModelScorer scorer(opt, net.get());
  const std::vector<float> plain = Scores(scorer, x);
  // The record lists all offsets first, then all factors: 2 dimensions * 2 values * 4 bytes = 16
  // bytes.
  const float record[4] = {add[0], add[1], rescale[0], rescale[1]};
  ASSERT_TRUE(scorer.LoadSentenceCmvn(reinterpret_cast<const char*>(record), 16));
  EXPECT_EQ(Scores(scorer, x), expected);
  EXPECT_TRUE(scorer.UnLoadSentenceCmvn());
  // Unloading must bring back the net's own first layer, so the scores match those from before the
  // load.
  EXPECT_EQ(Scores(scorer, x), plain);

  // Created after the successful load, so the count covers only the rejected ones.
  RuntimeLogCapture log;
  EXPECT_FALSE(scorer.LoadSentenceCmvn(nullptr, 16));
  EXPECT_FALSE(scorer.LoadSentenceCmvn(reinterpret_cast<const char*>(record), 0));
  EXPECT_EQ(log.Count("load sentence mvn failed"), 2);
  // 8 bytes describe one offset and one factor, while the net takes two inputs.
  EXPECT_FALSE(scorer.LoadSentenceCmvn(reinterpret_cast<const char*>(record), 8));  // d = 1
  EXPECT_TRUE(log.Contains("Dim of input cmvn Error !!!"));
  EXPECT_EQ(Scores(scorer, x), plain);  // nothing installed

  // 12 bytes are one dimension (the trailing 4 are not used).
  ynnNet one;
  auto* norm = new quor::ynnNormalizationLayer<F, F>();
  norm->shift_ = ynn_test::FromColumns({{0.0f}});
  norm->scale_ = ynn_test::FromColumns({{1.0f}});
  one.layers_ = {norm};
  YNNAcousticModelScorer single(opt, &one);
  EXPECT_TRUE(single.LoadSentenceCmvn(reinterpret_cast<const char*>(record), 12));
  single.PushFeatures(0, Ramp(12));
  // With one dimension record[1] serves as the factor: frame 2 holds 2, so the score is (2 + 0.5)
  // * -1.5 = -3.75. The net is a single layer, so the normalised value itself is the score.
  EXPECT_EQ(single.GetFrameScore(2, 0), (2.0f + record[0]) * record[1]);
}

}  // namespace
