// Acoustic-model scorer: frames per second of a generated keyword-spotting model scored window
// by window, with float, 16-bit and 8-bit weights. The model: 400 input features, four deep
// FSMN layers of 512 hidden units (projection 128, left order 10, right order 1), a 2,000-pdf
// log-softmax. A 320-frame stream is pushed in windows of 16 scored frames plus the net's
// right context. "full" asks every frame for all pdf scores; "lazy" asks 50 pdfs per frame
// through the lazy path. A summary of the ratios to float follows the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_am_scorer.h"
#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/deep_fsmn_layer.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_runtime.h"
#include "convsdk/utils/log.h"

namespace {

using F = quor::ynnFloatRuntimeMatrix;
using F16 = quor::ynnFloat16RuntimeMatrix;
using F8 = quor::ynnFloat8RuntimeMatrix;

// These sizes fix the loops below: 320 / 16 gives 20 windows per stream, and 2000 / 50 gives a
// step of 40 between the pdfs asked in lazy mode.
constexpr int kInput = 400;
constexpr int kHidden = 512;
constexpr int kProjection = 128;
constexpr int kDeepLayers = 4;
constexpr int kPdfs = 2000;
constexpr int kStream = 320;
constexpr int kShift = 16;
constexpr int kLazyPdfs = 50;

// The generator is passed by reference and keeps advancing, so the order of the calls decides
// which values each matrix gets.
F Random(int rows, int cols, float scale, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, scale);
  F m(rows, cols);
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) m(r, c) = d(rng);
  }
  return m;
}

quor::ynnFloatDeepCFSMNLayer* DeepLayer(int in_dim, std::mt19937& rng) {
  auto* layer = new quor::ynnFloatDeepCFSMNLayer();
  layer->l_order_ = 10;
  layer->r_order_ = 1;
  layer->l_stride_ = 1;
  layer->r_stride_ = 1;
  layer->hid_size_ = kHidden;
  layer->proj_size_ = kProjection;
  // The spreads are close to one over the square root of the input count (1/20 for 400 inputs,
  // about 1/22 for 512), which keeps sums over many inputs from growing with the layer width.
  layer->project_ = Random(in_dim, kHidden, 1.0f / 20, rng);
  layer->forward_bias_ = Random(kHidden, 1, 0.1f, rng);
  layer->linearity_ = Random(kHidden, kProjection, 1.0f / 22, rng);
  // One filter column per context step: the 10 and 1 here must agree with l_order_ and r_order_
  // above.
  layer->l_filter_ = Random(kProjection, 10, 0.2f, rng);
  layer->r_filter_ = Random(kProjection, 1, 0.2f, rng);
  return layer;
}

// The float model; 16 and 8 convert it with the layers' converting constructors.
std::unique_ptr<quor::ynnNet> Model(int bits) {
  // The fixed seed makes each call draw the same float weights, so the 16-bit and 8-bit models are
  // conversions of the very model that the float run scores.
  std::mt19937 rng(2024);
  std::vector<quor::ynnFloatDeepCFSMNLayer*> deep;
  // The first layer takes the 400 input features; each later one takes the 128 projected outputs
  // of the layer before it.
  for (int i = 0; i < kDeepLayers; ++i) deep.push_back(DeepLayer(i == 0 ? kInput : kProjection, rng));
  auto* out = new quor::ynnFloatLogSoftmaxLayer();
  out->weights_ = Random(kProjection, kPdfs, 1.0f / 11, rng);
  out->bias_ = Random(kPdfs, 1, 0.1f, rng);
  auto net = std::make_unique<quor::ynnNet>();
  if (bits == 32) {
    // In the float case the layers themselves go into the net and must not be deleted here, unlike
    // the conversions below, where each source is freed once its converted layer exists.
    for (auto* layer : deep) net->layers_.push_back(layer);
    net->layers_.push_back(out);
    return net;
  }
  for (auto* layer : deep) {
    if (bits == 16) {
      net->layers_.push_back(new quor::ynnFloat16DeepCFSMNLayer(*layer));
    } else {
      net->layers_.push_back(new quor::ynnFloat8DeepCFSMNLayer(*layer));
    }
    delete layer;
  }
  if (bits == 16) {
    net->layers_.push_back(new quor::ynnLogSoftmaxLayer<F16, F, F16, F>(*out));
  } else {
    net->layers_.push_back(new quor::ynnLogSoftmaxLayer<F8, F, F8, F>(*out));
  }
  delete out;
  return net;
}

void BM_Scorer(benchmark::State& state) {
  // The library calls this function many times; the static initialiser sets the log level only on
  // the first call.
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  const int bits = static_cast<int>(state.range(0));
  const bool lazy = state.range(1) != 0;
  auto net = Model(bits);
  // Passed to ReviseNetConfigs before anything else uses it: the scorer's input batch, the stream
  // length and the window width all have to be taken from the value left afterwards. The output
  // batch stays at 16.
  int in_frames = kShift;
  net->ReviseNetConfigs(in_frames);
  quor::YNNAcousticModelScorerOpt opt;
  opt.in_batch_frames = in_frames;
  opt.out_batch_frames = kShift;
  opt.lazy = lazy;
  // The scorer gets a plain pointer to the net, which is declared earlier and so outlives it.
  quor::YNNAcousticModelScorer scorer(opt, net.get());
  std::mt19937 rng(7);
  // The extra in_frames columns give the last window, starting at frame 304, real data to its end.
  const F stream = Random(kInput, kStream + in_frames, 1.0f, rng);
  std::vector<F> windows;
  for (int start = 0; start < kStream; start += kShift) {
    F w(kInput, in_frames);
    // Windows start 16 frames apart but are in_frames wide, so any frames beyond 16 are repeated
    // at the start of the next. Copying column by column respects the stride; kInput * 4 is 1600
    // bytes, one column of floats.
    for (int c = 0; c < in_frames; ++c) std::memcpy(w.Col(c), stream.Col(start + c), kInput * 4);
    windows.push_back(std::move(w));
  }
  double sink = 0;
  for (auto _ : state) {
    // One iteration scores the whole stream as one utterance. Each window's frames are queried
    // before the next window is pushed, and the scorer is ended and cleared so that the next
    // iteration can begin again at frame 0.
    scorer.BeginUtterance();
    for (int w = 0; w < static_cast<int>(windows.size()); ++w) {
      const int start = w * kShift;
      scorer.PushFeatures(start, windows[w]);
      for (int f = start; f < start + kShift; ++f) {
        if (lazy) {
          // Asks for pdfs 0, 40, 80 and so on up to 1960, spread evenly over the output layer.
          for (int p = 0; p < kLazyPdfs; ++p) sink += scorer.GetFrameScore(f, p * (kPdfs / kLazyPdfs));
        } else {
          const float* scores = scorer.GetFrameScores(f);
          if (scores == nullptr) {
            state.SkipWithError("frame not scored");
            return;
          }
          // Reading one score per frame into sink keeps the result in use; f stays below 320, so
          // the index is always inside the 2000 scores.
          sink += scores[f % kPdfs];
        }
      }
    }
    scorer.EndUtterance();
    scorer.ClearBuff();
  }
  benchmark::DoNotOptimize(sink);
  // Each iteration counts as 320 frames, so one that takes 100 ms reports 3200 frames/s, or 32
  // times real time at 100 frames/s.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kStream, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Scorer)->ArgsProduct({{32, 16, 8}, {0, 1}})->Unit(benchmark::kMillisecond);

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("frames/s");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

void PrintSummary(const std::map<std::string, double>& rates) {
  auto at = [&](int bits, int lazy) {
    // The key must follow the argument order of the registration, bits and then lazy, as in
    // "BM_Scorer/16/1". A run that was filtered out reads as 0, and its ratios print as 0 when the
    // float rate is missing.
    auto it = rates.find("BM_Scorer/" + std::to_string(bits) + "/" + std::to_string(lazy));
    return it == rates.end() ? 0.0 : it->second;
  };
  std::printf("\nscorer frames/s      float    16-bit   8-bit  | 16/float  8/float\n");
  for (int lazy : {0, 1}) {
    const double f = at(32, lazy), q16 = at(16, lazy), q8 = at(8, lazy);
    std::printf("%-16s  %8.0f  %8.0f  %8.0f  | %8.2f  %7.2f\n", lazy ? "lazy (50 pdfs)" : "full",
                f, q16, q8, f > 0 ? q16 / f : 0.0, f > 0 ? q8 / f : 0.0);
  }
  std::printf("(one thread; real time is 100 frames/s)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, since the reporter's map is filled only as results arrive.
  PrintSummary(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
