// Cost of building the dialog commands: each action and each heartbeat builds its text
// afresh under the parameter lock, on the caller's (or the keep-alive) thread.
#include <benchmark/benchmark.h>

#include <string>

#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "speech_client/corvane_request_generator.h"
#include "speech_client/duplex_request_generator_v2.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/task_protocol_commands.h"

namespace {

// Each benchmark silences the SDK log, builds one parameter or generator object and fills it with
// fixed values, all before the timed loop. The loop then calls a single command getter on that
// same object, so the figures leave out construction and parameter setting. Results go through
// DoNotOptimize so that the compiler cannot drop the calls.
void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }

convjson::Value Client() {
  convjson::Value v;
  convsdk::json::Parse(R"({"device":{"platform":"linux"},"network":{"type":"wifi"}})", &v);
  return v;
}

// Works for any type with matching setParam and SetExtendParam members. Sharing it gives the
// parameter classes the same payload, so their timings can be compared.
template <typename Param>
void Prepare(Param* p) {
  p->setParam("DialogId", "0123456789abcdef0123456789abcdef");
  p->setParam("Token", "tok-0123456789");
  p->SetExtendParam("client_info", Client());
  p->SetExtendParam("upstream", Client());
}

void BM_TaskProtocolRunTask(benchmark::State& state) {
  Quiet();
  CorvaneRequestParam p(nullptr);
  Prepare(&p);
  for (auto _ : state) benchmark::DoNotOptimize(p.getStartCommand());
}
BENCHMARK(BM_TaskProtocolRunTask);

void BM_TaskProtocolSendSpeech(benchmark::State& state) {
  Quiet();
  CorvaneRequestParam p(nullptr);
  Prepare(&p);
  for (auto _ : state) benchmark::DoNotOptimize(p.getSendHumanSpeechEvent());
}
BENCHMARK(BM_TaskProtocolSendSpeech);

void BM_Flavour2SendSpeech(benchmark::State& state) {
  Quiet();
  DuplexRequestParamV2 p;
  Prepare(&p);
  for (auto _ : state) benchmark::DoNotOptimize(p.getSendHumanSpeechEvent());
}
BENCHMARK(BM_Flavour2SendSpeech);

void BM_Flavour1Initialize(benchmark::State& state) {
  Quiet();
  DuplexRequestParam p;
  Prepare(&p);
  for (auto _ : state) benchmark::DoNotOptimize(p.getInitializeCommand());
}
BENCHMARK(BM_Flavour1Initialize);

void BM_GeneratorV2Start(benchmark::State& state) {
  Quiet();
  DuplexRequestGeneratorV2 g;
  // The generator spells its setter SetParam, so Prepare does not fit it. It gets no token and one
  // extend object instead of two, so its payload differs from the other benchmarks.
  g.SetParam("DialogId", "0123456789abcdef0123456789abcdef");
  g.SetExtendParam("dialog_attributes", Client());
  for (auto _ : state) benchmark::DoNotOptimize(g.GetStartCommand());
}
BENCHMARK(BM_GeneratorV2Start);

}  // namespace
