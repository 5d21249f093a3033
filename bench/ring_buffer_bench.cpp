// Ring throughput for the engine's 640-byte frames (20 ms at 16 kHz), next to a plain
// memcpy of the same bytes in and out.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "convsdk/utils/block_ring_buffer.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/ring_buffer.h"

namespace {

constexpr uint32_t kFrame = 640;

struct Quiet {
  Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }
};
Quiet quiet;

void BM_Memcpy640InAndOut(benchmark::State& state) {
  std::vector<uint8_t> in(kFrame, 1), mid(kFrame), out(kFrame);
  // A run-time size, as the rings copy with: a constant one lets the compiler inline a
  // string move that costs more than the library's copy.
  const size_t n = in.size();
  for (auto _ : state) {
    // No barrier between the two copies: the rings need none either.
    memcpy(mid.data(), in.data(), n);
    memcpy(out.data(), mid.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(BM_Memcpy640InAndOut);

// Byte ring of 100 ms at 16 kHz (the positions wrap every few frames).
void BM_RingBufferWriteRead640(benchmark::State& state) {
  convsdk::RingBuffer ring;
  if (ring.ringbufferInit("bench", 3200 + 7, 16000) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<uint8_t> in(kFrame, 1), out(kFrame);
  for (auto _ : state) {
    ring.ringbufferWrite(in.data(), kFrame, false);
    ring.ringbufferReadChar(out.data(), kFrame);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}
BENCHMARK(BM_RingBufferWriteRead640);

// Block ring as the engine's transfer rings use it: 32 resident blocks of 640 bytes, or one
// allocation per write (non-resident).
void BM_BlockRingBufferWriteRead640(benchmark::State& state) {
  const bool resident = state.range(0) != 0;
  convsdk::BlockRingBuffer ring;
  if (ring.BlockRingbufferInit("bench", 32 * kFrame, 16000, resident, kFrame, 32) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<uint8_t> in(kFrame, 1), out(kFrame);
  uint64_t ts = 1;
  for (auto _ : state) {
    ring.BlockRingbufferWrite(in.data(), kFrame, ts);
    ring.BlockRingbufferReadChar(out.data(), kFrame, &ts);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
  state.SetLabel(resident ? "resident" : "non-resident");
}
BENCHMARK(BM_BlockRingBufferWriteRead640)->Arg(1)->Arg(0);

}  // namespace
