#include "convsdk/interaction/ws_int_pro_on_message.h"

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

using logsdk::Log;

namespace {
constexpr const char* kTag = "WsInteractionProtocol";

// The protocol whose event this thread is delivering now (nested deliveries restore the
// outer one).
thread_local const WsInteractionProtocol* t_delivering = nullptr;

class DeliveryScope {
 public:
  explicit DeliveryScope(const WsInteractionProtocol* protocol) : previous_(t_delivering) {
    t_delivering = protocol;
  }
  ~DeliveryScope() { t_delivering = previous_; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  const WsInteractionProtocol* const previous_;
};
// The client wraps its own connect and start failures in a task-failed text that carries the
// code and reason in its header only, where the engine event does not look, and does not say
// that they end the dialog. Fills in what the engine event reads from "payload" and is
// missing there; true when something was added. A failure the client ends the session on
// says so even when the service called it recoverable: the connection is gone.
bool CompleteFailureText(const QspEvent& event, convjson::Value* root) {
  convjson::Value& payload = (*root)["payload"];
  if (!payload.isNull() && !payload.isObject()) return false;
  bool changed = false;
  bool terminate = false;
  if (event.getTerminate() && !(json::GetBool(payload, "terminate", &terminate) && terminate)) {
    payload["terminate"] = true;
    changed = true;
  }
  if (event.getErrorCode() != 0 && !json::Has(payload, "error_code")) {
    payload["error_code"] = event.getErrorCode();
    changed = true;
  }
  std::string reason;
  if (!json::Has(payload, "error_message") &&
      json::GetString(json::Member(*root, "header"), "status_text", &reason)) {
    payload["error_message"] = reason;
    changed = true;
  }
  return changed;
}
}  // namespace

bool WsRelayDeliveringOnThisThread(const WsInteractionProtocol* protocol) {
  return protocol != nullptr && t_delivering == protocol;
}

std::unique_ptr<ConvEvent> MakeRelayEvent(const QspEvent& event, const std::string& task_id,
                                          const std::string& local_task_id) {
  if (event.getMsgType() == QspEvent::kBinary) {
    return std::make_unique<ConvEvent>(event.getBinaryData(), event.getResponse(), local_task_id);
  }
  std::string response = event.getResponse();
  convjson::Value parsed;
  // Only an object can name an event; any other text is the client's own failure report.
  if (json::ParseObject(response, &parsed)) {
    if (event.getMsgType() == QspEvent::kConversationFailed &&
        CompleteFailureText(event, &parsed)) {
      response = json::WriteCompact(parsed);
    }
    return std::make_unique<ConvEvent>(response, task_id, local_task_id);
  }
  return std::make_unique<ConvEvent>(response, event.getErrorMessage(), event.getErrorCode(),
                                     event.getTerminate(), local_task_id);
}

void WsIntProOnMessage(QspEvent* event, void* user) {
  if (event == nullptr) {
    Log::e(kTag, __LINE__, "QspEvent ptr is null");
    return;
  }
  if (user == nullptr) {
    Log::e(kTag, __LINE__, "int_pro is nullptr, QspEvent:%s",
           ShortText(event->getResponse()).c_str());
    return;
  }
  auto* protocol = static_cast<WsInteractionProtocol*>(user);
  void* const owner = protocol->GetOwnerHandle();
  const std::string response = event->getResponse();
  if (!response.empty()) Log::v(kTag, __LINE__, "[%p] recv QspEvent:%s", owner, response.c_str());
  if (protocol->GetSessionState() == kAcSessionStateStop) {
    Log::e(kTag, __LINE__, "[%p] ws_int_pro has stopped, skip callback.", owner);
    return;
  }
  // A policy being torn down must see nothing more.
  if (protocol->ReleaseBegun()) {
    Log::e(kTag, __LINE__, "[%p] ws_int_pro is releasing, skip callback.", owner);
    return;
  }
  std::string task_id;
  std::string local_task_id;
  if (ConvEngine* engine = protocol->GetConvEngine()) {
    local_task_id = engine->GetConvConfig().GetLocalTaskId();
    task_id = engine->GetQspConfig().GetTaskId();
  }
  std::unique_ptr<ConvEvent> conv_event = MakeRelayEvent(*event, task_id, local_task_id);
  const IntProListener listener = *protocol->GetListener();
  if (listener.callback == nullptr) return;
  DeliveryScope scope(protocol);
  listener.callback(conv_event.get(), listener.engine);
}

}  // namespace convsdk
