// CPU of the linear echo path per second of 16 kHz audio, stage by stage: delay estimation,
// analysis filter bank, two-level canceller, residual echo filter, synthesis filter bank.
// Counters are milliseconds of CPU per second of audio.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "linear_echo_chain.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kRate = 16000;

// White-noise far end, its echo 1200 samples later with a few reflections, and noise.
struct Scene {
  std::vector<int16_t> mic, ref;
  Scene() : mic(kSeconds * kRate), ref(kSeconds * kRate) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    for (auto& v : ref) v = static_cast<int16_t>(g(rng));
    for (size_t n = 0; n < mic.size(); ++n) {
      float e = 0.0f;
      if (n >= 1200) e += 0.5f * ref[n - 1200];
      if (n >= 1250) e -= 0.1f * ref[n - 1250];
      if (n >= 1310) e += 0.05f * ref[n - 1310];
      mic[n] = static_cast<int16_t>(e + g(rng) * 0.01f);
    }
  }
};

void BM_LinearEchoChainPerStage(benchmark::State& state) {
  static const Scene scene;
  const bool pwfres = state.range(0) != 0;
  double seconds_of_audio = 0.0;
  std::array<double, linear_echo::kNumStages> cpu{};
  std::vector<int16_t> out(linear_echo::kBlock);
  for (auto _ : state) {
    linear_echo::Chain chain;
    linear_echo::ChainOptions options;
    options.pwfres = pwfres;
    options.time_stages = true;
    if (chain.Init(options) != 0) {
      state.SkipWithError("chain init failed");
      return;
    }
    for (size_t at = 0; at + linear_echo::kBlock <= scene.mic.size(); at += linear_echo::kBlock)
      chain.Process(&scene.mic[at], &scene.ref[at], out.data());
    benchmark::DoNotOptimize(out.data());
    for (int s = 0; s < linear_echo::kNumStages; ++s) cpu[s] += chain.StageSeconds()[s];
    seconds_of_audio += kSeconds;
  }
  const char* names[linear_echo::kNumStages] = {"tde", "analysis", "aec", "pwfres", "synthesis"};
  double total = 0.0;
  for (int s = 0; s < linear_echo::kNumStages; ++s) {
    state.counters[std::string(names[s]) + "_ms_per_s"] = 1000.0 * cpu[s] / seconds_of_audio;
    total += cpu[s];
  }
  state.counters["total_ms_per_s"] = 1000.0 * total / seconds_of_audio;
}
BENCHMARK(BM_LinearEchoChainPerStage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
