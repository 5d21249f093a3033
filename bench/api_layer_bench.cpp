// API-layer utilities: logging paths, queue hops, formatters.
#include <benchmark/benchmark.h>

#include <string>

#include "Source/Base/OLLogger.h"
#include "Source/Base/OLQueueManager.h"
#include "Source/Base/OLVoiceChatDebugger.h"
#include "Source/Base/ORBDateFormatter.h"
#include "Source/Base/ORBFormatters.h"
#include "platform/Console.h"

namespace {

// Console lines go nowhere, so the figures are the SDK's own cost.
struct QuietConsole {
  // Holds for the object's lifetime, so a benchmark declares it before its loop to have the sink
  // in place when timing starts.
  QuietConsole() { platform::SetConsoleSink([](const std::string&) {}); }
  ~QuietConsole() { platform::SetConsoleSink(nullptr); }
};

void BM_OLLoggerLog(benchmark::State& state) {
  QuietConsole quiet;
  for (auto _ : state) OLLogger::shared().info("engine connect returned 0", __FILE__, "start(completion:)", __LINE__);
}
BENCHMARK(BM_OLLoggerLog);

void BM_DebuggerLogCaching(benchmark::State& state) {
  QuietConsole quiet;
  auto& debugger = OLVoiceChatDebugger::shared();
  // The debugger is shared, so caching is switched off again at the end. Flushing comes after the
  // loop, which leaves its cost out of the timed figure.
  debugger.setIsCaching(true);
  for (auto _ : state) debugger.log("processed audio 640 bytes", __FILE__, "log(_:)", __LINE__);
  debugger.flush();
  debugger.setIsCaching(false);
}
BENCHMARK(BM_DebuggerLogCaching);

void BM_RunOnSyncHop(benchmark::State& state) {
  OLQueue queue = OLQueueManager::createQueue("bench.hop");
  int n = 0;
  // The task writes to a local by reference, so it must have run before this function returns.
  for (auto _ : state) OLQueueManager::runOn(queue, false, [&n] { ++n; });
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_RunOnSyncHop);

void BM_DateFormat(benchmark::State& state) {
  double t = 1700000000.123;
  for (auto _ : state) benchmark::DoNotOptimize(ORBDateFormatter::format(t, "yyyy-MM-dd HH:mm:ss.SSS"));
}
BENCHMARK(BM_DateFormat);

void BM_Base64Decode1K(benchmark::State& state) {
  // Encoding happens once, outside the timed loop.
  std::string encoded = orb_base64Encode(std::string(1024, 'a'));
  for (auto _ : state) benchmark::DoNotOptimize(orb_base64Decode(encoded));
  // Throughput counts the 1024 decoded bytes per pass, not the 1368 characters of padded Base64
  // read: 342 groups of four.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Base64Decode1K);

}  // namespace
