// Engine events of any type and text through the API layer's engine bridge into the voice-chat
// session's callbacks (onConvEventCallback, onConvRequestCallback and the others) and on to
// the host's callback members. One session is connected once for the run over a recording
// stand-in of the engine API; each input is delivered the way the engine calls the bridge,
// then the session's queue is drained so the work an event hands over (a disconnect after a
// fatal failure) runs before the next.
//
// Input: byte 0 the engine event type (-1..41), byte 1 how the event is made (low 2 bits:
// 0 a service text, 1 a failure text with the code of bytes 2-3, 2 a request of sub type byte
// 2, 3 audio bytes; bit 2 forces the type on a service text; bit 3 a dialog state of byte 2),
// the rest the text (or bytes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/OLError.h"
#include "Source/MultiModal/OLVoiceChatManager.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "platform/Console.h"
#include "platform/ResourceFolder.h"
#include "tests/fuzz/fuzz_temp_dir.h"
#include "tests/support/recording_conversation_engine.h"

namespace {

using convsdk::ConvEvent;

volatile size_t g_sink = 0;

void Read(const std::optional<convjson::Value>& value) {
  if (value) g_sink = g_sink + convsdk::json::WriteCompact(*value).size();
}

struct Session {
  Session() {
    static const fuzz_temp::Dir resources("voice_chat_events_fuzz");
    if (!platform::SetResourceDirectory(resources.path())) __builtin_trap();
    manager = OLVoiceChatManager::create(std::string("wss://svc.example/f3"), ChainMode::WebSocket,
                                         "app", "ws");
    OLVoiceChatManager& m = *manager;
    // The host reads everything it is handed.
    m.onAudioDataProcessed = [](const uint8_t* d, int32_t n, int32_t, int32_t, int32_t) {
      if (d != nullptr && n > 0) g_sink = g_sink + d[0] + d[n - 1];
    };
    m.didReceiveChatMessage = [](const std::optional<convjson::Value>& v, ResponsetMessageType) {
      Read(v);
    };
    m.requestDataReady = [](int64_t, const convjson::Value& v) { Read(v); };
    m.voiceChatStateDidChange = [](DialogState s) { g_sink = g_sink + static_cast<int>(s); };
    m.conversationStarted = [] { g_sink = g_sink + 1; };
    m.conversationFailed = [](const OLError& e) { g_sink = g_sink + e.key().size(); };
    m.respondingEnded = [](const std::optional<convjson::Value>& v) { Read(v); };
    m.onRecordingVolumeChanged = [](float v) { g_sink = g_sink + (v > 0.5f); };
    m.onConvsationEvent = [](DialogEvent e) { g_sink = g_sink + static_cast<int>(e); };
    m.onSynthesizedDataCallback = [](const uint8_t* d, int32_t n) {
      if (d != nullptr && n > 0) g_sink = g_sink + d[n - 1];
    };
    m.onKeywordSpotted = [](const std::string& k, KeyWordsType) { g_sink = g_sink + k.size(); };
    if (!m.connect("sk-fuzz-key-0123456789", std::nullopt, DialogMode::duplex,
                   MultiModalRequestParam(), std::nullopt)) {
      __builtin_trap();
    }
    m.runOnConversationQueue(false, [] {});
    const auto created = recording->Calls("CreateConversation");
    if (created.empty() || created.back().user_data == nullptr) __builtin_trap();
    user_data = created.back().user_data;
  }

  testing_support::ScopedRecordingEngine recording;
  std::shared_ptr<OLVoiceChatManager> manager;
  void* user_data = nullptr;
};

std::unique_ptr<ConvEvent> MakeEvent(const uint8_t* data, size_t size) {
  const int type = static_cast<int>(data[0] % 43) - 1;
  const uint8_t how = data[1];
  const int code = static_cast<int16_t>(data[2] | (data[3] << 8));
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::unique_ptr<ConvEvent> event;
  switch (how & 3) {
    case 0:
      event.reset(new ConvEvent(text));
      if ((how & 4) != 0) event->SetMsgType(static_cast<ConvEvent::ConvEventType>(type));
      break;
    case 1:
      event.reset(new ConvEvent(text, "failed", code, (how & 4) != 0, ""));
      break;
    case 2:
      event.reset(new ConvEvent(static_cast<ConvEvent::ConvEventType>(data[2] % 48), "t", "d", ""));
      event->SetMsgType(ConvEvent::kRTCMessage);
      event->UpdateAllResponse(text.c_str());
      break;
    default:
      if ((how & 4) != 0) {
        event.reset(new ConvEvent(std::vector<unsigned char>(text.begin(), text.end()),
                                  ConvEvent::kUserBinary, code, data[2] % 4));
      } else {
        event.reset(new ConvEvent(std::vector<unsigned char>(text.begin(), text.end()), "", ""));
      }
      break;
  }
  if ((how & 8) != 0) event->SetDialogStateChanged(static_cast<int8_t>(data[2]));
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  // The session's log lines go to the console; the run does not print them.
  (void)platform::SetConsoleSink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 8192) return 0;
  static Session* session = new Session();  // lives for the run
  std::unique_ptr<ConvEvent> event = MakeEvent(data, size);
  conversationListenerOnMessage(event.get(), session->user_data);
  session->manager->runOnConversationQueue(false, [] {});
  return 0;
}
