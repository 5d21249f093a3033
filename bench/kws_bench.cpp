// Keyword spotting CPU per second of audio: pocketsphinx's keyphrase search (Debian's
// en-us model) beside the acoustic network a keyword recognizer here would run, a
// random-weight net of 40 phones x 3 states (440 -> 3 x 512 -> 120, float, ReLU, log-softmax)
// over 100 frames per second. Audio: the voice detector's held-out espeak-ng sentences mixed
// with sox pink noise at 10 dB (63 s). Counter "cpu_per_audio_s" is thread CPU seconds per
// second of audio. The front end and the keyword decoder have their own benchmarks
// (fe_pipeline_bench, kwsr_decoder_bench); the service itself has no recognizer to run yet.

#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include <pocketsphinx.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/am/ynn_net.h"
#include "common/engine_core/am/ynn_net/log_softmax_layer.h"
#include "common/engine_core/am/ynn_net/relu_layer.h"
#include "common/engine_core/am/ynn_runtime.h"

namespace {

using bench_audio::ThreadCpuSeconds;
using bench_audio::ReadWav;

constexpr int kRate = 16000;

const std::vector<short>& Speech() {
  static const std::vector<short> audio =
      ReadWav(std::string(KWS_BENCH_HELDOUT) + "/heldout_pink_10.wav");
  return audio;
}

void Report(benchmark::State& state, double cpu, double audio_s) {
  state.counters["cpu_per_audio_s"] = cpu / (audio_s * static_cast<double>(state.iterations()));
  state.counters["audio_s"] = audio_s;
}

// Keyphrase search for one phrase, the audio fed in 10 ms blocks as a live stream would be.
void BM_PocketsphinxKeyphrase(benchmark::State& state) {
  const std::vector<short>& x = Speech();
  if (x.empty()) {
    state.SkipWithError("speech missing: build the vad_models target");
    return;
  }
  const std::string model = POCKETSPHINX_MODEL_DIR;
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(),
                                 "-dict", (model + "/cmudict-en-us.dict").c_str(), "-keyphrase",
                                 "what time is it", "-kws_threshold", "1e-20", "-logfn",
                                 "/dev/null", nullptr);
  ps_decoder_t* ps = config != nullptr ? ps_init(config) : nullptr;
  if (ps == nullptr) {
    if (config != nullptr) cmd_ln_free_r(config);
    state.SkipWithError("pocketsphinx could not load its en-us model");
    return;
  }
  int hits = 0;
  double cpu = 0.0;
  constexpr size_t kBlock = kRate / 100;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    ps_start_utt(ps);
    for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
      ps_process_raw(ps, x.data() + i, kBlock, FALSE, FALSE);
      if (ps_get_hyp(ps, nullptr) != nullptr) {
        ++hits;
        ps_end_utt(ps);
        ps_start_utt(ps);
      }
    }
    ps_end_utt(ps);
    cpu += ThreadCpuSeconds() - t0;
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  Report(state, cpu, static_cast<double>(x.size()) / kRate);
  ps_free(ps);
  cmd_ln_free_r(config);
}
BENCHMARK(BM_PocketsphinxKeyphrase)->Unit(benchmark::kMillisecond);

quor::ynnFloatRuntimeMatrix Random(size_t rows, size_t cols, float scale, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, scale);
  quor::ynnFloatRuntimeMatrix m(rows, cols);
  for (size_t c = 0; c < cols; ++c)
    for (size_t r = 0; r < rows; ++r) m(r, c) = d(rng);
  return m;
}

// One second of frames (100) through the net, layer by layer.
void BM_KeywordNet(benchmark::State& state) {
  constexpr size_t kIn = 440, kHidden = 512, kOut = 120, kFrames = 100;
  std::mt19937 rng(38);
  quor::ynnNet net;
  size_t in = kIn;
  for (int i = 0; i < 3; ++i) {
    auto* layer = new quor::ynnReLULayer<quor::ynnF32, quor::ynnF32, quor::ynnF32, quor::ynnF32>();
    layer->weights_ = Random(in, kHidden, 1.0f / 21, rng);
    layer->bias_ = Random(kHidden, 1, 0.1f, rng);
    net.layers_.push_back(layer);
    in = kHidden;
  }
  auto* out = new quor::ynnFloatLogSoftmaxLayer();
  out->weights_ = Random(kHidden, kOut, 1.0f / 23, rng);
  out->bias_ = Random(kOut, 1, 0.1f, rng);
  net.layers_.push_back(out);
  const quor::ynnFloatRuntimeMatrix x = Random(kIn, kFrames, 1.0f, rng);
  std::vector<std::vector<void*>> states(net.layers_.size());
  for (size_t i = 0; i < net.layers_.size(); ++i) net.layers_[i]->InitIntermediateStates(states[i]);
  std::vector<quor::ynnFloatRuntimeMatrix> acts(net.layers_.size());
  double cpu = 0.0;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    const quor::ynnFloatRuntimeMatrix* cur = &x;
    for (size_t i = 0; i < net.layers_.size(); ++i) {
      net.layers_[i]->forwardProp(*cur, acts[i], states[i]);
      cur = &acts[i];
    }
    benchmark::DoNotOptimize(acts.back()(0, 0));
    cpu += ThreadCpuSeconds() - t0;
  }
  for (size_t i = 0; i < net.layers_.size(); ++i) net.layers_[i]->DeleteIntermediateStates(states[i]);
  Report(state, cpu, 1.0);
}
BENCHMARK(BM_KeywordNet)->Unit(benchmark::kMicrosecond);

}  // namespace
