// Service events of any type, code and text through the WebSocket protocol's relay into a real
// engine's policy pipeline: the protocol is initialised against an engine connected once for
// the run (duplex mode, WebSocket chain), so every input is one delivery and no connect.
//
// Input: byte 0 picks the client's event type, byte 1 the flags (bit 0 terminate, bit 1 the
// bytes as a binary event, bit 2 a protocol whose release has begun), bytes 2-3 the status
// code (signed, little-endian); the rest is the text (or the bytes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/ws_int_pro_on_message.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "convsdk/utils/log.h"
#include "speech_client/qsp_event.h"
#include "tests/fuzz/engine_fuzz_doubles.h"

namespace {

constexpr QspEvent::EventType kTypes[] = {
    QspEvent::kConversationFailed,     QspEvent::kConversationInitialized,
    QspEvent::kConversationStarted,    QspEvent::kConversationCompleted,
    QspEvent::kInboundAudioStarted,    QspEvent::kInboundAudioReceived,
    QspEvent::kInboundAudioCompleted,  QspEvent::kOutboundAudioStarted,
    QspEvent::kOutboundAudioCompleted, QspEvent::kBinary,
    QspEvent::kClientStateUpdated,     QspEvent::kRequestAccepted,
    QspEvent::kRequestDenied,          QspEvent::kHumanSpeakingEnded,
    QspEvent::kRespondingStarted,      QspEvent::kRespondingEnded,
    QspEvent::kHumanSpeakingDetail,    QspEvent::kRespondingDetail,
    QspEvent::kOtherMessage,           QspEvent::kNetworkStatus,
};

struct Setup {
  fuzz_doubles::PreparedEngine prepared{fuzz_doubles::ConnectJson(1, 0, 3)};
  std::unique_ptr<convsdk::WsInteractionProtocol> live;
  std::unique_ptr<convsdk::WsInteractionProtocol> released;

  Setup() {
    convsdk::ConvEngine& engine = prepared.engine();
    // The engine's own listener: the relay hands each event to the policy as it would.
    const convsdk::IntProListener listener = *engine.GetInteractionProtocol()->GetListener();
    live.reset(new convsdk::WsInteractionProtocol(prepared.owner()));
    released.reset(new convsdk::WsInteractionProtocol(prepared.owner()));
    if (live->Initialize(listener, engine.GetQspConfig(), &engine) != 0 ||
        released->Initialize(listener, engine.GetQspConfig(), &engine) != 0) {
      __builtin_trap();
    }
    (void)released->Release(false);
  }
};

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
  if (size < 4 || size > 8192) return 0;
  static Setup* setup = new Setup();  // lives for the run: the engine's threads stay up
  setup->prepared.Reconnect();
  const QspEvent::EventType type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  const bool terminate = (data[1] & 1) != 0;
  const int code = static_cast<int16_t>(data[2] | (data[3] << 8));
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  convsdk::WsInteractionProtocol* protocol =
      (data[1] & 4) != 0 ? setup->released.get() : setup->live.get();
  if ((data[1] & 2) != 0) {
    QspEvent event(std::vector<unsigned char>(text.begin(), text.end()), code, QspEvent::kBinary);
    convsdk::WsIntProOnMessage(&event, protocol);
  } else {
    QspEvent event(text, code, type, terminate);
    convsdk::WsIntProOnMessage(&event, protocol);
  }
  if (convsdk::WsRelayDeliveringOnThisThread(protocol)) __builtin_trap();
  return 0;
}
