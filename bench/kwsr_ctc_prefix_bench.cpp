// The CTC prefix keyword decoder runs once per feature frame (10 ms): one prefix beam search
// step over the frame's class posteriors, and a keyword search in the beam after every batch.
// CTC-like posteriors (blank-dominated, with runs of tokens; fixed seed) over 200 classes,
// 20 keywords of four tokens, default beams (5 classes, 10 prefixes).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model_scorer.h"
#include "common/engine_core/kwsr/ctc_prefix_decoder.h"
#include "convsdk/utils/log.h"

namespace {

constexpr int kClasses = 200;
constexpr int kFrames = 6000;  // one minute of frames, then a new utterance

// Posteriors from a fixed table; no member is marked override, like the tests' scorers.
class PosteriorTable : public quor::AcousticModelScorer {
 public:
  PosteriorTable() : table_(static_cast<size_t>(kClasses) * kFrames) {
    std::mt19937 rng(37);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> token(1, kClasses - 1);
    std::uniform_int_distribution<int> run(1, 6);
    int target = 0;
    int left = 0;
    for (int t = 0; t < kFrames; ++t) {
      if (left-- <= 0) {
        target = target == 0 ? token(rng) : 0;
        left = run(rng);
      }
      float* row = &table_[static_cast<size_t>(t) * kClasses];
      float sum = 0.0f;
      for (int c = 0; c < kClasses; ++c) {
        row[c] = std::exp(noise(rng) + (c == target ? 8.0f : 0.0f));
        sum += row[c];
      }
      for (int c = 0; c < kClasses; ++c) row[c] /= sum;
    }
  }
  int NumPdfs() const { return kClasses; }
  void PushFeatures(int, const quor::ynnFloatRuntimeMatrix&) {}
  float GetFrameScore(int frame, int pdf) { return GetFrameScores(frame)[pdf]; }
  const float* GetFrameScores(int frame) {
    return &table_[static_cast<size_t>(frame % kFrames) * kClasses];
  }
  bool LoadSentenceCmvn(const char*, int) { return false; }
  bool UnLoadSentenceCmvn() { return true; }
  int BeginUtterance() { return 0; }
  int EndUtterance() { return 0; }
  void ClearBuff() {}

 private:
  std::vector<float> table_;
};

// Frames per ProcessFrames call: 1 (a decision every frame) or 8 (the recognizer's batch).
void BM_CtcPrefixDecoderFrame(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  const int batch = static_cast<int>(state.range(0));
  std::vector<quor::Keyword> keywords;
  std::vector<std::vector<int32_t>> tokens;
  std::mt19937 rng(38);
  std::uniform_int_distribution<int> token(1, kClasses - 1);
  for (int k = 0; k < 20; ++k) {
    quor::Keyword kw;
    kw.name = "k" + std::to_string(k);
    kw.threshold1 = 0.5f;
    keywords.push_back(kw);
    tokens.push_back({token(rng), token(rng), token(rng), token(rng)});
  }
  quor::KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, keywords);
  graph.MutableKeywordPdfs() = tokens;
  PosteriorTable scorer;
  quor::CtcPrefixDecoderOptions options;
  options.kws_mode = true;
  quor::CtcPrefixDecoder decoder(options, &graph, nullptr, &scorer, nullptr);
  decoder.BeginUtterance();
  std::vector<quor::KwsrDetection*> out;
  int frames = 0;
  for (auto _ : state) {
    if (frames + batch > kFrames) {
      decoder.BeginUtterance();
      frames = 0;
    }
    decoder.ProcessFrames(batch, &out);
    frames += batch;
    for (quor::KwsrDetection* d : out) delete d;
    out.clear();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["sec_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations() * batch),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CtcPrefixDecoderFrame)->Arg(1)->Arg(8);

}  // namespace
