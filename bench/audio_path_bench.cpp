// CPU cost of the engine's audio path next to the bare encoder: 16 kHz speech-like audio
// pushed through ConvEngine::UpdateAudioData with pass-through echo cancelling and
// "raw-opus" upstream to a protocol that only counts, against opus_encode of the same audio
// with the engine's encoder settings. Both report process CPU time (all threads); the
// engine's own overhead is the difference.
//
// Two pacings: batched (60 s of audio as fast as the engine takes it, 16 pushes in flight)
// and real time (one 20 ms push every 20 ms, the bare encoder paced the same way), where
// thread wake-ups rather than encoding dominate the overhead. The paced runs also count the
// process's voluntary context switches and C++ allocations per push.
//
// BM_PacedRatio puts the two paced runs side by side in one figure, with the wake-ups per
// second and the threads each frame wakes.
//
// Compare with interleaved repetitions, e.g.
//   taskset -c 2-7 bench_audio_path_bench --benchmark_repetitions=7
//     --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.h"

// Counts C++ allocations of the whole program (the paced runs report them per push). The
// replacement pairs malloc with free on purpose, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n > 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using bench_engine::kChunkBytes;
using bench_engine::kRate;

constexpr int kSeconds = 60;
constexpr int kBatch = 16;         // pushes in flight before the bench waits for their packets
constexpr int kPacedPushes = 150;  // 3 s per paced iteration
constexpr auto kPushInterval = std::chrono::milliseconds(20);

const std::string& Audio() {
  static const std::string audio = bench_engine::MakeAudio(kSeconds);
  return audio;
}

// Counts the packets sent.
struct Counter {
  std::mutex mutex;
  std::condition_variable cond;
  int64_t packets = 0;
  int64_t bytes = 0;

  void Add(int len) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++packets;
      bytes += len;
    }
    cond.notify_all();
  }
  int64_t Packets() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
  }
  bool WaitPackets(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(30), [&] { return packets >= count; });
  }
};

OpusEncoder* MakeEncoder() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(27800));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return encoder;
}

// The engine's encoder settings for raw Opus at 16 kHz.
void BM_BareOpusEncode(benchmark::State& state) {
  const std::string& audio = Audio();
  std::vector<unsigned char> packet(4000);
  for (auto _ : state) {
    OpusEncoder* encoder = MakeEncoder();
    int64_t bytes = 0;
    for (size_t at = 0; at + kChunkBytes <= audio.size(); at += kChunkBytes) {
      const auto* pcm = reinterpret_cast<const opus_int16*>(audio.data() + at);
      const int n = opus_encode(encoder, pcm, kChunkBytes / 2, packet.data(),
                                static_cast<opus_int32>(packet.size()));
      bytes += n > 0 ? n : 0;
    }
    opus_encoder_destroy(encoder);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["audio_s"] = kSeconds;
}
BENCHMARK(BM_BareOpusEncode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_EnginePassThroughRawOpus(benchmark::State& state) {
  Counter counter;
  bench_engine::BenchEngine bench([&counter](const char*, int len) { counter.Add(len); });
  if (!bench.StartedOrSkip(state)) return;
  const std::string& audio = Audio();
  const int64_t chunks = static_cast<int64_t>(audio.size() / kChunkBytes);
  for (auto _ : state) {
    const int64_t base = counter.Packets();
    for (int64_t i = 0; i < chunks; ++i) {
      (void)bench.Push(audio.data() + i * kChunkBytes);
      // Keep the transfer ring from overflowing, as a real-time host would.
      if ((i + 1) % kBatch == 0 && !counter.WaitPackets(base + i + 1 - kBatch)) {
        state.SkipWithError("packets stopped arriving");
        break;
      }
    }
    if (!counter.WaitPackets(base + chunks)) state.SkipWithError("packets missing");
  }
  state.counters["audio_s"] = kSeconds;
  state.counters["packets"] = static_cast<double>(counter.Packets());
}
BENCHMARK(BM_EnginePassThroughRawOpus)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

// Per-push figures of a paced run.
struct PacedCounters {
  long switches = 0;
  uint64_t allocations = 0;
  double cpu = 0.0;
  void Start() {
    switches = bench_engine::VoluntarySwitches();
    allocations = g_allocations.load();
    cpu = bench_engine::ProcessCpuSeconds();
  }
  void Report(benchmark::State& state, int64_t pushes) {
    const double n = static_cast<double>(pushes);
    state.counters["cpu_us_per_push"] = (bench_engine::ProcessCpuSeconds() - cpu) * 1e6 / n;
    state.counters["vcsw_per_push"] =
        static_cast<double>(bench_engine::VoluntarySwitches() - switches) / n;
    state.counters["allocs_per_push"] = static_cast<double>(g_allocations.load() - allocations) / n;
  }
};

// One 20 ms frame encoded every 20 ms on the pushing thread.
void BM_BareOpusEncodePaced(benchmark::State& state) {
  const std::string& audio = Audio();
  std::vector<unsigned char> packet(4000);
  OpusEncoder* encoder = MakeEncoder();
  PacedCounters counters;
  int64_t pushes = 0;
  counters.Start();
  for (auto _ : state) {
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kPacedPushes; ++i, ++pushes) {
      std::this_thread::sleep_until(due);
      due += kPushInterval;
      const auto* pcm = reinterpret_cast<const opus_int16*>(audio.data() + i * kChunkBytes);
      benchmark::DoNotOptimize(opus_encode(encoder, pcm, kChunkBytes / 2, packet.data(),
                                           static_cast<opus_int32>(packet.size())));
    }
  }
  counters.Report(state, pushes);
  opus_encoder_destroy(encoder);
}
BENCHMARK(BM_BareOpusEncodePaced)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

// The same pacing through the engine; the iteration ends when every packet was sent.
void BM_EnginePassThroughRawOpusPaced(benchmark::State& state) {
  Counter counter;
  bench_engine::BenchEngine bench([&counter](const char*, int len) { counter.Add(len); });
  if (!bench.StartedOrSkip(state)) return;
  const std::string& audio = Audio();
  // Settle the engine's threads before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PacedCounters counters;
  int64_t pushes = 0;
  counters.Start();
  for (auto _ : state) {
    const int64_t base = counter.Packets();
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kPacedPushes; ++i, ++pushes) {
      std::this_thread::sleep_until(due);
      due += kPushInterval;
      (void)bench.Push(audio.data() + i * kChunkBytes);
    }
    if (!counter.WaitPackets(base + kPacedPushes)) state.SkipWithError("packets missing");
  }
  counters.Report(state, pushes);
}
BENCHMARK(BM_EnginePassThroughRawOpusPaced)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

// The paced ratio: real-time pushes through the engine and the bare encoder on the same audio,
// alternating within each iteration, so both see the same machine load. Reported: the
// engine's process CPU per push over the bare encoder's (paced_ratio), the process's
// voluntary context switches per second of audio in each (wakeups_per_s; the pacing thread's
// own sleeps, 50 per second, are in both), and how many threads besides the pushing one each
// frame wakes (threads_woken_per_push).
void BM_PacedRatio(benchmark::State& state) {
  Counter counter;
  bench_engine::BenchEngine bench([&counter](const char*, int len) { counter.Add(len); });
  if (!bench.StartedOrSkip(state)) return;
  const std::string& audio = Audio();
  std::vector<unsigned char> packet(4000);
  OpusEncoder* encoder = MakeEncoder();
  const int self = static_cast<int>(syscall(SYS_gettid));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the engine's threads settle
  double engine_cpu = 0, bare_cpu = 0;
  long engine_switches = 0, bare_switches = 0;
  int64_t pushes = 0;
  int woken = 0;
  for (auto _ : state) {
    const int64_t base = counter.Packets();
    const auto threads_before = testing_support::ThreadSwitchesNow();
    long switches = bench_engine::VoluntarySwitches();
    double cpu = bench_engine::ProcessCpuSeconds();
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kPacedPushes; ++i) {
      std::this_thread::sleep_until(due);
      due += kPushInterval;
      (void)bench.Push(audio.data() + i * kChunkBytes);
    }
    if (!counter.WaitPackets(base + kPacedPushes)) {
      state.SkipWithError("packets missing");
      break;
    }
    engine_cpu += bench_engine::ProcessCpuSeconds() - cpu;
    engine_switches += bench_engine::VoluntarySwitches() - switches;
    woken = bench_engine::ThreadsWokenPerFrame(threads_before, testing_support::ThreadSwitchesNow(),
                                               kPacedPushes, self);
    switches = bench_engine::VoluntarySwitches();
    cpu = bench_engine::ProcessCpuSeconds();
    due = std::chrono::steady_clock::now();
    for (int i = 0; i < kPacedPushes; ++i) {
      std::this_thread::sleep_until(due);
      due += kPushInterval;
      const auto* pcm = reinterpret_cast<const opus_int16*>(audio.data() + i * kChunkBytes);
      benchmark::DoNotOptimize(opus_encode(encoder, pcm, kChunkBytes / 2, packet.data(),
                                           static_cast<opus_int32>(packet.size())));
    }
    bare_cpu += bench_engine::ProcessCpuSeconds() - cpu;
    bare_switches += bench_engine::VoluntarySwitches() - switches;
    pushes += kPacedPushes;
  }
  opus_encoder_destroy(encoder);
  if (pushes == 0) return;
  const double seconds = static_cast<double>(pushes) * 0.02;
  state.counters["paced_ratio"] = bare_cpu > 0 ? engine_cpu / bare_cpu : 0.0;
  state.counters["engine_cpu_us_per_push"] = engine_cpu * 1e6 / static_cast<double>(pushes);
  state.counters["bare_cpu_us_per_push"] = bare_cpu * 1e6 / static_cast<double>(pushes);
  state.counters["wakeups_per_s"] = static_cast<double>(engine_switches) / seconds;
  state.counters["bare_wakeups_per_s"] = static_cast<double>(bare_switches) / seconds;
  state.counters["threads_woken_per_push"] = woken;
}
BENCHMARK(BM_PacedRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
