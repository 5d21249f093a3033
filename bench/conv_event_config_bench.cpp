// Cost of reading one service message into a ConvEvent (paid for every message on the
// receive thread) and of reading a full connect configuration (paid once per connect).

#include <benchmark/benchmark.h>

#include <string>

#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/log.h"

namespace {

// Times the parsing of JSON text into SDK objects and the copying of a parsed event. Each
// benchmark first switches SDK logging off for the process, then prepares its input, so the timed
// loop holds just object construction, the call under test and destruction.
void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }

// Adjacent raw literals join into one JSON text without line breaks; the last piece's two closing
// braces end "payload" and the root object, so keep them when adding fields.
const char kStateMessage[] =
    R"({"header":{"event":"result-generated","task_id":"0123456789abcdef0123456789abcdef"},)"
    R"("payload":{"output":{"event":"DialogStateChanged","state":"Thinking",)"
    R"("dialog_id":"d-1","round_id":"r-1"},"interruption_policy":"Ask"}})";

void BM_ParseServerMessage(benchmark::State& state) {
  Quiet();
  const std::string text = kStateMessage;
  for (auto _ : state) {
    convsdk::ConvEvent event(text, "", "");
    benchmark::DoNotOptimize(event.GetDialogStateChanged());
  }
}
BENCHMARK(BM_ParseServerMessage);

void BM_ParseServerMessageWithLocalTaskId(benchmark::State& state) {
  Quiet();
  const std::string text = kStateMessage;
  for (auto _ : state) {
    // The local id differs from the task_id in the message header, so the two stay
    // distinguishable.
    convsdk::ConvEvent event(text, "", "fedcba9876543210fedcba9876543210");
    benchmark::DoNotOptimize(event.GetAllResponse());
  }
}
BENCHMARK(BM_ParseServerMessageWithLocalTaskId);

void BM_CopyEventWithIds(benchmark::State& state) {
  Quiet();
  // Parsed once, outside the loop. The braces matter: with parentheses this line would declare a
  // function taking a std::string named kStateMessage.
  const convsdk::ConvEvent event{std::string(kStateMessage)};
  for (auto _ : state) {
    convsdk::ConvEvent copy(event, "task", "session");
    benchmark::DoNotOptimize(copy.GetTaskId());
  }
}
BENCHMARK(BM_CopyEventWithIds);

void BM_ReadConnectConfiguration(benchmark::State& state) {
  Quiet();
  const std::string text =
      R"({"url":"wss://svc.example/ws","apikey":"sk-0123456789","app_id":"a","workspace_id":"w",)"
      R"("chain_mode":"ws","mode":"duplex","workspace":"/w","debug_path":"/d","save_log":true,)"
      R"("log_level":"debug","recv_timeout":2000,"ping_interval_ms":2000,)"
      R"("heart_beat_interval_ms":20000,"channel_select":2,)"
      R"("voice_activity_detection_attributes":{"enable_vad_module":true},)"
      R"("upstream":{"type":"AudioOnly","audio_format":"opus","sample_rate":16000},)"
      R"("downstream":{"audio_format":"pcm","sample_rate":24000},)"
      R"("client_info":{"user_id":"u"},"biz_params":{"x":1},"qsp_params":{"model":"m"}})";
  for (auto _ : state) {
    // A fresh object per pass keeps values read earlier from affecting the next read; its
    // construction is therefore part of the measured time.
    convsdk::ConvConfig config(nullptr);
    benchmark::DoNotOptimize(config.UpdateConvConfig(nullptr, text.c_str(), true));
  }
}
BENCHMARK(BM_ReadConnectConfiguration);

}  // namespace
