// The keyword service's cost while started and idle: no audio arrives, its threads wait. The
// figure is the process CPU time over a stretch of wall time, as a percentage of one core
// (target: under 2 %). Run pinned to one core, e.g. `taskset -c 2 bench_kws_idle_bench`.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/engine_core/kws/kws_impl.h"
#include "convsdk/utils/log.h"

namespace {

const std::string kKit = KWS_KIT_DIR;
constexpr auto kIdleStretch = std::chrono::seconds(5);

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

class QuietListener : public vkssdk::KwsListener {
 public:
  void OnKeywordSpotted(const vkssdk::SdkKwsResult&) override {}
  void OnKeywordTrusted(const vkssdk::SdkKwsResult&) override {}
  void OnKeywordStart() override {}
  void OnKeywordData(const unsigned char*, int) override {}
  void OnKeywordEnd() override {}
  void OnDebugWavPath(vkssdk::VksKeywordType, const char*) override {}
  void OnProactiveEnd() override {}
};

// range(0): 0 PCM hand-over, 1 Ogg-Opus (adds the encode thread); range(1): process thread.
void BM_KwsIdleStarted(benchmark::State& state) {
  const char* encoder = state.range(0) == 0 ? "pcm" : "opus";
  const bool parallel = state.range(1) != 0;
  state.SetLabel(std::string(encoder) + (parallel ? ", process thread" : ", inline"));
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelWarning);
  vkssdk::KwsImpl kws(nullptr, "idle", nullptr);
  if (kws.Init((kKit + "/service/dir").c_str(), nullptr) != 0) {
    state.SkipWithError("the keyword kit's service directory does not load");
    return;
  }
  kws.SetParameter("kws_param_encoder_type_str", encoder, 8);
  kws.SetParameter("kws_param_is_process_parallel", parallel ? "1" : "0", 2);
  QuietListener listener;
  kws.SetListener(&listener);
  double percent = 0.0;
  for (auto _ : state) {
    if (kws.Start("idle") != 0) {
      state.SkipWithError("Start failed");
      break;
    }
    // Threads settle before the stretch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleStretch);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    kws.Stop();
    percent = 100.0 * cpu / wall;
  }
  state.counters["idle_core_percent"] = percent;
  kws.Release();
}
BENCHMARK(BM_KwsIdleStarted)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
