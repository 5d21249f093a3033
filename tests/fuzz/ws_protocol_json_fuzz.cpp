// The WebSocket protocol's readers of outside text: the host's request-to-respond, avatar
// state and update messages, and service texts turned into engine events.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convsdk/engine/qsp_config.h"
#include "convsdk/interaction/ws_int_pro_on_message.h"
#include "convsdk/interaction/ws_interaction_protocol_params.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

namespace {

// Answers 0 to each setting and keeps nothing, so the apply functions can run without an engine
// behind them.
class NullSink : public convsdk::WsRequestParamSink {
 public:
  int SetParam(const char*, const char*) override { return 0; }
  int SetExtendConfig(const char*, convjson::Value) override { return 0; }
  int SetExtendRuleConfig(convjson::Value) override { return 0; }
  void SetTimeoutOnRecv(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  convsdk::RespondRequest respond;
  // A request is applied only when its text parsed, so a refused one never reaches the sink.
  if (convsdk::ParseRespondRequest(text, &respond)) {
    NullSink sink;
    convsdk::ApplyRespondRequest(respond, &sink);
  }
  convsdk::AvatarState avatar;
  (void)convsdk::ParseAvatarState(text, &avatar);

  convjson::Value root;
  if (convsdk::json::Parse(text, &root)) {
    // Both apply calls share this config, so the extend updates meet whatever the custom
    // parameters have already changed in it.
    convsdk::QspConfig config;
    NullSink sink;
    convsdk::ApplyCustomParameters(root, &config, &sink, nullptr);
    convsdk::ApplyExtendUpdates(root, convsdk::ExtendUpdateKind::kAnyNonNull, &config, &sink,
                                nullptr);
  }

  // The flag comes from a byte that also stays in the text: '{' is 123, which is odd, so a text
  // starting with it has terminate set. The size test keeps an empty input from reading data[0].
  const bool terminate = size > 0 && (data[0] & 1) != 0;
  for (QspEvent::EventType type : {QspEvent::kConversationFailed, QspEvent::kOtherMessage}) {
    QspEvent event(text, static_cast<int>(size), type, terminate);
    (void)convsdk::MakeRelayEvent(event, "task", "local");
  }
  QspEvent binary(std::vector<unsigned char>(data, data + size), 0, QspEvent::kBinary);
  // The same bytes now sit in the event twice, as binary data and as response text.
  binary.setResponse(text);
  (void)convsdk::MakeRelayEvent(binary, "task", "local");
  return 0;
}
