// Host JSON into the WebSocket protocol's update entry points and the voice-chat connect text:
// UpdateInfo, UpdateParameters, UpdateCustomParameters and UpdateCustomMessage of a protocol
// whose dialog is connected (a real engine connected once for the run; no request exists, so
// nothing is sent), and request parameters merged into the connect configuration the API
// layer builds, then read by the engine's configuration.
//
// Input: byte 0 picks the call (low 3 bits) and the protocol version (bit 3: 2, else 3); the
// rest is the host's text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Source/MultiModal/OLVoiceChatConnectConfig.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "tests/fuzz/engine_fuzz_doubles.h"

namespace {

// A connected engine and a WebSocket protocol initialised against it.
struct Connected {
  explicit Connected(int version)
      : prepared(fuzz_doubles::ConnectJson(1, 0, version,
                                           R"(,"qsp_params":{"custom_a":{"k":1},"custom_b":"v"})")),
        protocol(new convsdk::WsInteractionProtocol(prepared.owner())) {
    convsdk::ConvEngine& engine = prepared.engine();
    if (protocol->Initialize(*engine.GetInteractionProtocol()->GetListener(), engine.GetQspConfig(),
                             &engine) != 0) {
      __builtin_trap();
    }
  }
  fuzz_doubles::PreparedEngine prepared;
  std::unique_ptr<convsdk::WsInteractionProtocol> protocol;
};

Connected* For(int version) {
  static Connected* v2 = nullptr;
  static Connected* v3 = nullptr;
  Connected*& c = version == 2 ? v2 : v3;
  if (c == nullptr) c = new Connected(version);  // lives for the run
  return c;
}

void MergeIntoConnect(const std::string& text, bool rtc) {
  convjson::Value parameters;
  if (!convsdk::json::Parse(text, &parameters)) return;
  OLVoiceChatConnectSettings settings;
  settings.apiKey = "sk-fuzz-key-0123456789";
  settings.url = "wss://svc.example/f3";
  settings.appId = "app";
  settings.workspaceId = "ws";
  settings.chainMode = rtc ? ChainMode::RTC : ChainMode::WebSocket;
  settings.mode = DialogMode::duplex;
  convjson::Value config = BuildVoiceChatConnectConfig(settings);
  MergeVoiceChatRequestParameters(&config, parameters);
  if (parameters.isObject()) {
    for (const std::string& name : parameters.getMemberNames()) {
      if (!(config[name] == parameters[name])) __builtin_trap();
    }
  }
  int owner = 0;
  convsdk::ConvConfig conv_config(&owner);
  (void)conv_config.UpdateConvConfig(nullptr, convsdk::json::WriteCompact(config).c_str(), true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  fuzz_doubles::UseShortEngineWaits();
  convsdk::test_hooks::SetProtocolFactoryForTest(
      [](int, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
        return std::unique_ptr<convsdk::BaseInteractionProtocol>(
            new fuzz_doubles::AnsweringProtocol());
      });
  fuzz_doubles::UseIdleAudioEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int version = (data[0] & 8) != 0 ? 2 : 3;
  switch (data[0] & 7) {
    case 0:
    case 1: {
      Connected& c = *For(version);
      c.prepared.Reconnect();
      (void)c.protocol->UpdateInfo(text);
      break;
    }
    case 2:
      (void)For(version)->protocol->UpdateParameters(text);
      break;
    case 3:
      (void)For(version)->protocol->UpdateCustomParameters(text);
      break;
    case 4: {
      Connected& c = *For(version);
      c.prepared.Reconnect();
      (void)c.protocol->UpdateCustomMessage(text);
      break;
    }
    case 5:
      MergeIntoConnect(text, false);
      break;
    case 6:
      MergeIntoConnect(text, true);
      break;
    default: {
      // A text that is parsed again after an update: the configuration stays readable.
      Connected& c = *For(version);
      (void)c.protocol->UpdateCustomParameters(text);
      (void)c.protocol->UpdateParameters(text);
      break;
    }
  }
  return 0;
}
