// Cost of a large reply from the dialog service: a "Started" carrying 2 MiB ids turned into
// an event on the receive thread, and the next command, which carries the id, built on the
// caller's thread. Both should grow linearly with the ids, a few copies of them at most.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "convsdk/utils/log.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/frame_converter.h"
#include "speech_client/task_protocol_commands.h"
#include "speech_client/transport/WebSocketFraming.h"

namespace {

constexpr size_t kIdBytes = 2u << 20;

void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }

// The "Started" of each flavour with a dialog id and a session id of kIdBytes each.
std::string StartedText(util::RequestMode mode) {
  const std::string id(kIdBytes, 'x');
  if (mode == util::CORVANE) {
    return R"({"header":{"event":"task-started","session_id":")" + id +
           R"("},"payload":{"output":{"event":"Started","dialog_id":")" + id + R"("}}})";
  }
  return R"({"header":{"name":"Started","session_id":")" + id + R"("},"payload":{"dialog_id":")" +
         id + R"("}})";
}

// The server's frame of the Started read off the connection in TLS-record-sized pieces
// (16 KiB), as the receive loop reads it.
void BM_LargeStartedFrameRead(benchmark::State& state) {
  const std::string text = StartedText(util::CORVANE);
  std::vector<uint8_t> wire = {0x81, 127};
  for (int i = 7; i >= 0; --i) wire.push_back(static_cast<uint8_t>(text.size() >> (8 * i)));
  wire.insert(wire.end(), text.begin(), text.end());
  for (auto _ : state) {
    size_t at = 0;
    const transport::WsReadExactFn read = [&](uint8_t* dst, size_t n) {
      while (n > 0) {
        const size_t piece = std::min<size_t>(n, 16384);
        std::memcpy(dst, wire.data() + at, piece);
        at += piece;
        dst += piece;
        n -= piece;
      }
      return 0;
    };
    util::wsheader_type header;
    std::vector<uint8_t> payload;
    if (transport::ReadOneWsFrame(read, &header, &payload) != 0) state.SkipWithError("read");
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_LargeStartedFrameRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeStartedToEvent(benchmark::State& state) {
  Quiet();
  const auto mode = static_cast<util::RequestMode>(state.range(0));
  const std::string text = StartedText(mode);
  IWebSocketFrameResultConverter converter("UTF-8", mode);
  for (auto _ : state) {
    // A fresh frame each time, as the receive loop hands over one per message.
    state.PauseTiming();
    util::WebsocketFrame frame;
    frame.type = util::wsheader_type::TEXT_FRAME;
    frame.data.assign(text.begin(), text.end());
    state.ResumeTiming();
    std::unique_ptr<QspEvent> event(converter.convertResult(frame));
    benchmark::DoNotOptimize(event.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LargeStartedToEvent)
    ->Arg(util::DUPLEX)
    ->Arg(util::CORVANE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <typename Param>
void SendSpeechWithLongId(benchmark::State& state, Param* p, const char* key) {
  Quiet();
  const std::string id(kIdBytes, 'x');
  p->setParam(key, id.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(p->getSendHumanSpeechEvent());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * id.size()));
}

void BM_LongIdCommandFlavour1(benchmark::State& state) {
  DuplexRequestParam p;
  SendSpeechWithLongId(state, &p, "SessionId");
}
BENCHMARK(BM_LongIdCommandFlavour1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongIdCommandFlavour2(benchmark::State& state) {
  DuplexRequestParamV2 p;
  SendSpeechWithLongId(state, &p, "DialogId");
}
BENCHMARK(BM_LongIdCommandFlavour2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongIdCommandFlavour3(benchmark::State& state) {
  CorvaneRequestParam p(nullptr);
  SendSpeechWithLongId(state, &p, "DialogId");
}
BENCHMARK(BM_LongIdCommandFlavour3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
