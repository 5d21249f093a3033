// Cost of engine log lines: filtered out, written to the debug file only, and the
// UTF-8 cutting of a long console line; plus the sound-level computation of one frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "convsdk/utils/data_utils.h"
#include "convsdk/utils/log.h"

using convsdk::logsdk::Log;
namespace logsdk = convsdk::logsdk;

namespace {

// Each benchmark puts the process-wide Log settings into the state it needs, runs its loop and, if
// it changed them, sets the level back to verbose for the next one. The file benchmark installs
// this empty callback through a void pointer, so the compiler cannot check that its signature
// still fits what Log calls. The last two benchmarks call a text cutter and a level meter
// directly, without writing any log line.
void IgnoreLine(convsdk::ConvLogLevel, const char*, void*) {}

void BM_LogFilteredOut(benchmark::State& state) {
  Log::SetLogLevel(logsdk::LogLevelNone);
  Log::log_method.store(nullptr);
  for (auto _ : state) Log::d("Bench", __LINE__, "dropped %d", 42);
  Log::SetLogLevel(logsdk::LogLevelVerbose);
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogToFileOnly(benchmark::State& state) {
  char tmpl[] = "/tmp/veritalk_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  Log::SetLogLevel(logsdk::LogLevelNone);
  // A callback that ignores lines lets them reach the file while the console stays quiet.
  Log::InitEventTrackLog(reinterpret_cast<void*>(&IgnoreLine), logsdk::LogLevelVerbose, nullptr);
  if (Log::InitLogSave(tmpl, "debug.log", 1, 50) != 0) {
    state.SkipWithError("InitLogSave failed");
    return;
  }
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) Log::i("Bench", __LINE__, "[%p] %s", &state, text.c_str());
  // Only the message text counts as bytes; the pointer prefix and whatever the logger adds are
  // left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Saving stops before the folder is removed below, so the log file is no longer being written
  // when it is deleted.
  Log::StopLogSave();
  Log::log_method.store(nullptr);
  Log::SetLogLevel(logsdk::LogLevelVerbose);
  convsdk::DataUtils::RmDir(tmpl);
}
BENCHMARK(BM_LogToFileOnly)->Arg(64)->Arg(4096);

void BM_TruncateUtf8(benchmark::State& state) {
  // The repeated unit is 10 bytes: three letters, two 3-byte characters and a space. Whole units
  // are appended, so an argument of 4096 gives 4100 bytes, and the throughput below uses the real
  // size.
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "abc\xE4\xBD\xA0\xE5\xA5\xBD ";
  for (auto _ : state) {
    std::vector<std::string> pieces;
    benchmark::DoNotOptimize(Log::truncateUTF8(text.c_str(), 1000, pieces));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TruncateUtf8)->Arg(4096)->Arg(65536);

// The frame holds a fixed byte pattern that wraps at 256 (index 7 gives 259, stored as 3), so
// every run measures the same non-silent input.
void BM_SoundLevel(benchmark::State& state) {
  std::vector<char> frame(640);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 37);
  int level = 0;
  float db = 0;
  for (auto _ : state) {
    convsdk::DataUtils::CalSoundLevelInDB(frame.data(), static_cast<int>(frame.size()), &level, &db);
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_SoundLevel);

}  // namespace
