// The keyword-duplex route gate is asked several times for every processed frame: the pure
// decision for each keyword route, and the policy's gate with its state snapshot.

#include <benchmark/benchmark.h>

#include <string>

#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/interaction/mix_kws_duplex_policy_steps.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/log.h"

namespace {

convsdk::kws_steps::GateSnapshot Asleep() {
  convsdk::kws_steps::GateSnapshot s;
  s.session_state = convsdk::kStateConversationStarted;
  s.dialog_state = convsdk::kConvDialogListening;
  s.speech_state = convsdk::kSpeechSilent;
  s.connected = 1;
  s.vad_ready = s.kws_ready = s.aec_ready = true;
  return s;
}

// The four keyword routes in the order the routing asks them, for one frame.
void BM_PureKeywordRoutes(benchmark::State& state) {
  const convsdk::kws_steps::GateSnapshot s = Asleep();
  const std::string routes[] = {"SendDataToVadAsleep", "SendDataToVadAwake", "SendDataToKwsAwake",
                                "SendDataToKwsAwakeResponding"};
  for (auto _ : state) {
    for (const std::string& r : routes)
      benchmark::DoNotOptimize(convsdk::kws_steps::CheckAction(r, s));
  }
}
BENCHMARK(BM_PureKeywordRoutes);

// One frame's questions to the policy while awake (the first three routes refuse).
void BM_PolicyKeywordRoutes(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  convsdk::MixKwsDuplexProcessPolicy policy(nullptr);
  policy.conv_session_state.store(convsdk::kStateSentenceBegin);
  policy.conv_dialog_state.store(convsdk::kConvDialogListening);
  policy.conv_speech_state.store(convsdk::kSpeechKwsAwake);
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy.CheckAction("SendDataToVadAsleep"));
    benchmark::DoNotOptimize(policy.CheckAction("SendDataToVadAwake"));
    benchmark::DoNotOptimize(policy.CheckAction("SendDataToKwsAwake"));
    benchmark::DoNotOptimize(policy.CheckAction("SendDataToQsp"));
  }
}
BENCHMARK(BM_PolicyKeywordRoutes);

}  // namespace
