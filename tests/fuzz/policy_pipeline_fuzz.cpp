// Service messages of any text and any event type through each dialog mode's whole event
// pipeline (tap-to-talk, duplex, push-to-talk, keyword duplex, RTC duplex): a real engine and
// the real policy per input, a protocol that only answers, an audio engine that does nothing,
// and the events queued to the host delivered and torn down with the engine. Each message
// also goes through the session's heartbeat rewrite, which must leave a JSON object.
//
// Input: the first line names the mode ("tap2talk", "duplex", "push2talk", "kws", "rtc",
// optionally followed by " v1", " v2" or " v3"; anything else picks a mode by its first byte).
// Every further line is one message: "<type>|<text>" forces that event type on the parsed
// text, "B|<bytes>" is downstream audio, anything else is the service text as it came.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "speech_client/qsp_session_base.h"
#include "tests/fuzz/engine_fuzz_doubles.h"

namespace {

using convsdk::ConvEvent;

using fuzz_doubles::AnsweringProtocol;
using fuzz_doubles::IdleAudioEngine;

std::atomic<uint64_t> g_delivered{0};

void OnHostEvent(ConvEvent* event, void*) {
  // The host reads what it is given.
  if (event->GetAllResponse()[0] != '\0' || event->GetBinaryDataSize() >= 0) g_delivered++;
}

struct Mode {
  const char* word;
  int mode;
  int chain;
  const char* extra;
};

constexpr Mode kModes[] = {
    {"tap2talk", 0, 0, ""},
    {"duplex", 1, 0, ""},
    {"push2talk", 2, 0, R"(,"enable_aec_module":false,"enable_vad_module":false)"},
    {"kws", 3, 0, R"(,"dialog_id":"dlg-1")"},
    {"rtc", 1, 1, ""},
};

std::string ConnectJson(const Mode& m, int version) {
  return std::string(R"({"url":"wss://svc.example/f3","apikey":"sk-fuzz-key-0123456789",)") +
         R"("app_id":"app","workspace_id":"ws","token":"tok","appkey":"ak","mode":)" +
         std::to_string(m.mode) + ",\"chain_mode\":" + std::to_string(m.chain) +
         ",\"ws_version\":" + std::to_string(version) + m.extra + "}";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 64) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// "<type>|": the forced type (-1..40), or false.
bool ForcedType(const std::string& line, int* type, std::string* rest) {
  const size_t bar = line.find('|');
  if (bar == std::string::npos || bar == 0 || bar > 3) return false;
  char* end = nullptr;
  const long v = std::strtol(line.c_str(), &end, 10);
  if (end != line.c_str() + bar || v < -1 || v > 40) return false;
  *type = static_cast<int>(v);
  *rest = line.substr(bar + 1);
  return true;
}

void Deliver(convsdk::ConvEngine& engine, ConvEvent& event) {
  convsdk::IntProListener* l = engine.GetInteractionProtocol()->GetListener();
  if (l != nullptr && l->callback != nullptr) l->callback(&event, l->engine);
}

void HeartBeatRewrite(const std::string& text) {
  std::string rewritten = text;
  std::string name;
  const auto latency = [](uint64_t* ms) {
    *ms = 42;
    return true;
  };
  if (AddHeartBeatLatency(&rewritten, latency, &name, nullptr)) {
    convjson::Value root;
    if (name != "HeartBeat" || !convsdk::json::ParseObject(rewritten, &root)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  convsdk::test_hooks::EngineWaits waits;
  // Nothing here waits for a service; short bounds keep a stuck step from stalling the run.
  waits.connect_ms = 2000;
  waits.start_ms = 2000;
  waits.stop_ms = 2000;
  waits.destroy_ms = 2000;
  waits.command_ms = 2000;
  waits.callback_release_ms = 2000;
  waits.audio_handover_ms = 500;
  convsdk::test_hooks::SetEngineWaitsForTest(waits);
  convsdk::test_hooks::SetProtocolFactoryForTest(
      [](int, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
        return std::unique_ptr<convsdk::BaseInteractionProtocol>(new AnsweringProtocol());
      });
  convsdk::test_hooks::SetAudioEngineFactoryForTest(
      [](convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::AudioEngine> {
        return std::make_shared<IdleAudioEngine>(engine);
      });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::vector<std::string> lines =
      Lines(std::string(reinterpret_cast<const char*>(data), size));
  const std::string& head = lines[0];
  const Mode* mode = &kModes[data[0] % (sizeof(kModes) / sizeof(kModes[0]))];
  for (const Mode& m : kModes) {
    if (head.compare(0, std::string(m.word).size(), m.word) == 0) mode = &m;
  }
  int version = 3;
  if (head.size() >= 2 && head[head.size() - 2] == 'v') {
    const char v = head.back();
    if (v >= '1' && v <= '3') version = v - '0';
  }

  int owner = 0;
  convsdk::ConvEngine engine(&OnHostEvent, nullptr, nullptr, &owner);
  convsdk::ConvConfig config(&owner);
  if (config.UpdateConvConfig(nullptr, ConnectJson(*mode, version).c_str(), true) != 0) {
    __builtin_trap();  // the fixed configurations are valid
  }
  if (engine.Initialize(config) == 0 && engine.Connect(config) == 0) {
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      HeartBeatRewrite(line);
      int type = 0;
      std::string text;
      if (line.compare(0, 2, "B|") == 0) {
        const std::string bytes = line.substr(2);
        ConvEvent event(std::vector<unsigned char>(bytes.begin(), bytes.end()), std::string(),
                        std::string());
        Deliver(engine, event);
      } else if (ForcedType(line, &type, &text)) {
        ConvEvent event(text);
        event.SetMsgType(static_cast<ConvEvent::ConvEventType>(type));
        Deliver(engine, event);
      } else {
        ConvEvent event(line);
        Deliver(engine, event);
      }
    }
    (void)engine.Disconnect();
  }
  (void)engine.Uninitialize();
  return 0;
}
