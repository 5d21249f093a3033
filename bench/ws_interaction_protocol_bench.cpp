// Costs of the WebSocket interaction protocol's own work: one call posted to
// "ws_int_pro_thread" and answered (the connection gate, no network), turning a service
// event into an engine event, and mapping the connect configuration onto request parameters.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "convsdk/engine/qsp_config.h"
#include "convsdk/interaction/ws_int_pro_on_message.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "convsdk/interaction/ws_interaction_protocol_params.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

namespace {

// Called first in each benchmark here, so that log output is not timed.
void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }

// Post, handle on the protocol's thread, wake the caller: the fixed cost of every command.
void BM_PostedCommandRoundTrip(benchmark::State& state) {
  Quiet();
  int owner = 0;
  convsdk::WsInteractionProtocol protocol(&owner);
  convsdk::IntProListener listener;
  if (protocol.Initialize(listener, convsdk::QspConfig(), nullptr) != 0) {
    state.SkipWithError("ws_int_pro_thread did not start");
    return;
  }
  // No connection is ever opened, so each call is turned back at the gate; what remains is the
  // hand-over to the protocol's thread and back. The result is only kept alive, not checked.
  for (auto _ : state) benchmark::DoNotOptimize(protocol.SendHumanSpeech());
  protocol.Release(false);
}
// The work runs on another thread while the caller waits, so the caller's CPU time would miss most
// of the cost; wall-clock time covers it.
BENCHMARK(BM_PostedCommandRoundTrip)->UseRealTime();

void BM_RelayEventFromServiceText(benchmark::State& state) {
  Quiet();
  const std::string text =
      R"({"header":{"event":"result-generated","task_id":"t-1","request_id":"r-1"},)"
      R"("payload":{"output":{"event":"RespondingContent","dialog_id":"d-1","round_id":"r-9",)"
      R"("text":"A short answer of the kind the service streams.","finished":false}}})";
  // Built once outside the loop, so copying the text into the event is not timed; only the
  // conversion to an engine event and the release of its result are.
  QspEvent event(text, 0, QspEvent::kRespondingDetail);
  for (auto _ : state) {
    auto conv = convsdk::MakeRelayEvent(event, "t-1", "local-1");
    benchmark::DoNotOptimize(conv.get());
  }
}
BENCHMARK(BM_RelayEventFromServiceText);

// The binary counterpart of the text case: the same conversion, with the payload size as the
// argument, so that the two sizes show how the cost grows with the audio length.
void BM_RelayEventFromAudio(benchmark::State& state) {
  Quiet();
  QspEvent event(std::vector<unsigned char>(static_cast<size_t>(state.range(0)), 3), 0,
                 QspEvent::kBinary);
  for (auto _ : state) {
    auto conv = convsdk::MakeRelayEvent(event, "t-1", "local-1");
    benchmark::DoNotOptimize(conv.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RelayEventFromAudio)->Arg(1920)->Arg(19200);

// Stores nothing and only counts calls, so the benchmark measures the mapping rather than a real
// request object. The setters that return a value hand back the new count, which starts at 1.
class CountingSink : public convsdk::WsRequestParamSink {
 public:
  int SetParam(const char*, const char*) override { return ++writes; }
  int SetExtendConfig(const char*, convjson::Value) override { return ++writes; }
  int SetExtendRuleConfig(convjson::Value) override { return ++writes; }
  void SetTimeoutOnRecv(int) override { ++writes; }
  int writes = 0;
};

void BM_ConnectMapping(benchmark::State& state) {
  Quiet();
  convjson::Value root;
  // Parsing the JSON and filling the config happen once, before the loop; only ApplyConnectParams
  // is timed.
  convsdk::json::ParseObject(
      R"({"url":"wss://svc.example/ws","apikey":"sk-test-key","app_id":"app",)"
      R"("workspace_id":"ws","ws_version":3,"format":"pcm","sample_rate":16000,)"
      R"("parameters":{"a":1},"client_info":{"device":"x"},"upstream":{"type":"AudioOnly"}})",
      &root);
  convsdk::QspConfig config;
  config.UpdateQspConfig(root, convsdk::kModeMixDuplex, convsdk::kChainModeWebsocket);
  convsdk::WsConnectSettings settings;
  settings.mode = convsdk::kModeMixDuplex;
  settings.ping_interval_ms = 2000;
  settings.heartbeat_interval_ms = 20000;
  settings.recv_timeout_ms = 2000;
  settings.sdk_version = "V1.4.4";
  for (auto _ : state) {
    // A fresh sink in each iteration restarts the count at 0, and reading writes afterwards keeps
    // the calls from being optimised away.
    CountingSink sink;
    convsdk::ApplyConnectParams(config, settings, &sink);
    benchmark::DoNotOptimize(sink.writes);
  }
}
BENCHMARK(BM_ConnectMapping);

}  // namespace
