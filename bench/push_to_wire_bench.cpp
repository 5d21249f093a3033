// Latency from a host push to the bytes of its frame being written to the TLS socket, at
// real-time pacing (one 20 ms push every 20 ms, "raw-opus" at 16 kHz), for the engine
// (engine thread, audio thread, encoder, WebSocket frame layer, TLS) and for a minimal
// client that encodes, frames, masks and writes on the pushing thread. Both write to the
// same kind of in-process TLS sink. Counters are p50/p99 in microseconds over the pushes of
// one repetition. The read_* counters end at the service's side instead: the sink's read of
// the frame's last byte (what Nagle's wait for a delayed ACK would show).
//
// The turn-start case: the speech-start hold is open (a human-speech command is out and the
// service has not yet reported the start of speech), three pushes are held back, and the
// service's SentenceBegin arrives at a random point between two pushes. Reported: the time
// from that event to the first held frame on the wire, and the share of turns whose held
// frames were all written before the next push came.
//
// Compare with interleaved repetitions, e.g.
//   taskset -c 2-7 bench_push_to_wire_bench --benchmark_repetitions=7
//     --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.h"
#include "bench_tls_ws.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/time_utils.h"
#include "speech_client/transport/WebSocketAgent.h"

namespace {

using bench_engine::kChunkBytes;
using Clock = std::chrono::steady_clock;

constexpr int kPushes = 150;  // 3 s per repetition
constexpr auto kPushInterval = std::chrono::milliseconds(20);
constexpr int kTurns = 12;
constexpr int kHeldPushes = 3;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

const std::string& Audio() {
  static const std::string audio = bench_engine::MakeAudio(4);
  return audio;
}

// Write times of the frames, in order, and where each frame ends in the byte stream.
struct WireLog {
  std::vector<int64_t> at = std::vector<int64_t>(4096, 0);
  std::vector<uint64_t> end = std::vector<uint64_t>(4096, 0);
  uint64_t sent = 0;  // writer thread only
  std::atomic<int> count{0};
  void Add(size_t payload) {
    const int i = count.load(std::memory_order_relaxed);
    sent += bench_ws::ClientFrameBytes(payload);
    if (i < static_cast<int>(at.size())) {
      at[static_cast<size_t>(i)] = NowNs();
      end[static_cast<size_t>(i)] = sent;
    }
    count.store(i + 1, std::memory_order_release);
  }
  bool WaitCount(int n) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (count.load(std::memory_order_acquire) < n && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return count.load(std::memory_order_acquire) >= n;
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError); }

// The engine's sends through a real agent and TLS connection.
struct SdkWire {
  bench_ws::TlsSink sink;
  std::unique_ptr<transport::engine::webSocketAgent> agent;
  WireLog log;
  bool Open() {
    if (!sink.ok()) return false;
    try {
      agent.reset(new transport::engine::webSocketAgent(
          transport::WebSocketTcp::ConnectTo(bench_ws::WssAddress(sink.port()), -1, "bench-key",
                                             util::CORVANE, 5000, 5000, 5000, 5000, "", nullptr)));
    } catch (...) {
      return false;
    }
    return true;
  }
  void Send(const char* data, int len) {
    (void)agent->SendBinary(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(len));
    log.Add(static_cast<size_t>(len));
  }
  ~SdkWire() {
    if (agent) agent->close();
  }
};

void BM_PushToWireSdk(benchmark::State& state) {
  Quiet();
  SdkWire wire;
  if (!wire.Open()) {
    state.SkipWithError("no TLS connection");
    for (auto _ : state) {
    }
    return;
  }
  bench_engine::BenchEngine bench([&wire](const char* d, int n) { wire.Send(d, n); });
  if (!bench.StartedOrSkip(state)) return;
  std::vector<int64_t> pushed(kPushes);
  std::vector<double> latency_us;
  std::vector<double> read_us;
  for (auto _ : state) {
    const int base = wire.log.count.load();
    auto due = Clock::now();
    for (int i = 0; i < kPushes; ++i) {
      std::this_thread::sleep_until(due);
      due += kPushInterval;
      pushed[static_cast<size_t>(i)] = NowNs();
      (void)bench.Push(Audio().data() + i * kChunkBytes);
    }
    if (!wire.log.WaitCount(base + kPushes)) {
      state.SkipWithError("frames missing");
      break;
    }
    for (int i = 0; i < kPushes; ++i) {
      const size_t k = static_cast<size_t>(base + i);
      latency_us.push_back(static_cast<double>(wire.log.at[k] - pushed[static_cast<size_t>(i)]) /
                           1e3);
      const int64_t read = wire.sink.WaitReadAt(wire.log.end[k]);
      if (read > 0) {
        read_us.push_back(static_cast<double>(read - pushed[static_cast<size_t>(i)]) / 1e3);
      }
    }
  }
  state.counters["p50_us"] = Percentile(latency_us, 0.5);
  state.counters["p99_us"] = Percentile(latency_us, 0.99);
  // Push to the bytes being read by the service: what the service sees.
  state.counters["read_p50_us"] = Percentile(read_us, 0.5);
  state.counters["read_p99_us"] = Percentile(read_us, 0.99);
}
BENCHMARK(BM_PushToWireSdk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PushToWireMinimal(benchmark::State& state) {
  Quiet();
  bench_ws::TlsSink sink;
  std::unique_ptr<bench_ws::MinimalWsClient> client;
  if (sink.ok()) client.reset(new bench_ws::MinimalWsClient(sink.port()));
  if (!client || !client->ok()) {
    state.SkipWithError("no TLS sink or client");
    for (auto _ : state) {
    }
    return;
  }
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(bench_engine::kRate, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(27800));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  std::vector<unsigned char> packet(4000);
  std::vector<double> latency_us;
  std::vector<double> read_us;
  uint64_t sent = 0;
  for (auto _ : state) {
    auto due = Clock::now();
    for (int i = 0; i < kPushes; ++i) {
      std::this_thread::sleep_until(due);
      due += kPushInterval;
      const int64_t t0 = NowNs();
      const auto* pcm = reinterpret_cast<const opus_int16*>(Audio().data() + i * kChunkBytes);
      const int n = opus_encode(encoder, pcm, kChunkBytes / 2, packet.data(),
                                static_cast<opus_int32>(packet.size()));
      if (n <= 0 || client->SendBinary(packet.data(), static_cast<size_t>(n)) != n) {
        state.SkipWithError("send failed");
        break;
      }
      latency_us.push_back(static_cast<double>(NowNs() - t0) / 1e3);
      sent += bench_ws::ClientFrameBytes(static_cast<size_t>(n));
      const int64_t read = sink.WaitReadAt(sent);
      if (read > 0) read_us.push_back(static_cast<double>(read - t0) / 1e3);
    }
  }
  opus_encoder_destroy(encoder);
  state.counters["p50_us"] = Percentile(latency_us, 0.5);
  state.counters["p99_us"] = Percentile(latency_us, 0.99);
  state.counters["read_p50_us"] = Percentile(read_us, 0.5);
  state.counters["read_p99_us"] = Percentile(read_us, 0.99);
}
BENCHMARK(BM_PushToWireMinimal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Turn start: the hold is opened as a human-speech command opens it, three pushes are held,
// then SentenceBegin arrives between two pushes through the policy's event pipeline.
void BM_TurnStartSdk(benchmark::State& state) {
  Quiet();
  SdkWire wire;
  if (!wire.Open()) {
    state.SkipWithError("no TLS connection");
    for (auto _ : state) {
    }
    return;
  }
  bench_engine::BenchEngine bench([&wire](const char* d, int n) { wire.Send(d, n); });
  if (!bench.StartedOrSkip(state)) return;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> phase_us(1000, 19000);
  std::vector<double> release_us;
  std::vector<double> held_read_us;  // release to each held frame read by the service
  int flushed_before_next_push = 0;
  int turns = 0;
  for (auto _ : state) {
    int at = 0;
    for (int turn = 0; turn < kTurns; ++turn, ++turns) {
      bench.policy().human_speech_start_us.store(convsdk::TimeUtils::GetTimeMicrosecond());
      const int before = wire.log.count.load();
      auto due = Clock::now();
      for (int i = 0; i < kHeldPushes; ++i, ++at) {
        std::this_thread::sleep_until(due);
        due += kPushInterval;
        (void)bench.Push(Audio().data() + (at % 150) * kChunkBytes);
      }
      // The event arrives somewhere between the last held push and the next one.
      std::this_thread::sleep_until(due - kPushInterval + std::chrono::microseconds(phase_us(rng)));
      const int64_t released = NowNs();
      bench.policy().RunEventPipeline(convsdk::ConvEvent(convsdk::ConvEvent::kSentenceBegin));
      std::this_thread::sleep_until(due);
      if (wire.log.count.load(std::memory_order_acquire) >= before + kHeldPushes) {
        ++flushed_before_next_push;
      }
      // Two more pushes end the turn.
      for (int i = 0; i < 2; ++i, ++at) {
        std::this_thread::sleep_until(due);
        due += kPushInterval;
        (void)bench.Push(Audio().data() + (at % 150) * kChunkBytes);
      }
      if (!wire.log.WaitCount(before + kHeldPushes + 2)) {
        state.SkipWithError("frames missing");
        return;
      }
      release_us.push_back(
          static_cast<double>(wire.log.at[static_cast<size_t>(before)] - released) / 1e3);
      for (int i = 0; i < kHeldPushes; ++i) {
        const int64_t read = wire.sink.WaitReadAt(wire.log.end[static_cast<size_t>(before + i)]);
        if (read > 0) held_read_us.push_back(static_cast<double>(read - released) / 1e3);
      }
    }
  }
  // The held frames, from the release to the service's read:
  // back-to-back writes that Nagle's algorithm would hold for the peer's delayed ACK.
  state.counters["turn_start_read_p50_us"] = Percentile(held_read_us, 0.5);
  state.counters["turn_start_read_max_us"] = Percentile(held_read_us, 1.0);
  state.counters["release_to_wire_p50_us"] = Percentile(release_us, 0.5);
  state.counters["release_to_wire_p99_us"] = Percentile(release_us, 0.99);
  state.counters["held_sent_before_next_push"] =
      turns > 0 ? static_cast<double>(flushed_before_next_push) / turns : 0.0;
}
BENCHMARK(BM_TurnStartSdk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
