// ConvEngine::UpdateMessage and the routing of its JSON.

#include <cstring>
#include <string>

#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/update_message_route.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {
// Turns a JSON text from the host into one engine command. The text is parsed only to choose the
// command, and the command then carries the original text. Text that does not parse or matches no
// route is refused before anything is posted. Local module updates wait for their result; the
// other routes return once posted.
constexpr const char* kTag = "ConvEngine";
}  // namespace

// A header name takes priority over type. {"type":"rtc"} alone selects the avatar command, but
// with a header name of "X" the same type is an error.
UpdateMessageRoute RouteUpdateMessage(const convjson::Value& root) {
  UpdateMessageRoute route;
  std::string type;
  (void)json::GetString(root, "type", &type);
  const convjson::Value& name = json::Member(json::Member(root, "header"), "name");
  // A name that is JSON null counts as absent, so type alone decides.
  const bool has_name = !name.isNull();
  if (type.empty() && !has_name) {
    route.error = "illegal json parameters";
    return route;
  }
  if (has_name) {
    // isString guards asString. A name that is a number fails this test but can still be routed
    // when type is update_custom_message.
    if (name.isString() && name.asString() == "AvatarStateChanged") {
      route.command = MSG_CONV_CMD_AVATAR_STATE_CHANGED;
    } else if (type == "update_custom_message") {
      route.command = MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE;
    } else {
      route.error = "Invalid name of request in UpdateMessage.";
    }
    return route;
  }
  if (type == "rtc") {
    route.command = MSG_CONV_CMD_AVATAR_STATE_CHANGED;
  } else if (type == "update_qsp_parameters") {
    route.command = MSG_CONV_CMD_UPDATE_QSP_PARAMETERS;
  } else if (type == "update_custom_qsp_parameters") {
    route.command = MSG_CONV_CMD_UPDATE_CUSTOM_QSP_PARAMETERS;
  } else if (type == "update_info") {
    route.command = MSG_CONV_CMD_UPDATE_INFO;
  } else if (type == "update_custom_message") {
    route.command = MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE;
  } else if (type == "update_local_modules") {
    route.command = MSG_CONV_CMD_UPDATE_LOCAL_MODULES;
    route.wait = true;
  } else {
    route.error = "unsupported json parameters";
  }
  return route;
}

int ConvEngine::UpdateMessage(const char* json) {
  if (json == nullptr) {
    logsdk::Log::d(kTag, __LINE__, "[%p] UpdateMessage -->>", owner_id);
    return kInvalidParameters;
  }
  // The text may carry credentials: only its length is logged.
  const size_t bytes = std::strlen(json);
  logsdk::Log::d(kTag, __LINE__, "[%p] UpdateMessage (%zubytes) -->>", owner_id, bytes);
  convjson::Value root;
  if (!json::Parse(std::string(json, bytes), &root)) {
    logsdk::Log::e(kTag, __LINE__, "[%p] wrong json format : (%zubytes)", owner_id, bytes);
    return kInvalidParameters;
  }
  const UpdateMessageRoute route = RouteUpdateMessage(root);
  // A negative command marks a message that found no route; route.error then says why.
  if (route.command < 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] %s", owner_id, route.error);
    return kInvalidParameters;
  }
  EasyMessage msg;
  msg.what = route.command;
  if (!AttachTextPayload(msg, json)) return kOutOfMemory;
  // Without a wait, the return value tells only how the posting went, not what the command did
  // later.
  if (!route.wait) return Post(msg);

  bool timed_out = false;
  const int result =
      PostAndWait(msg, Millis(test_hooks::GetEngineWaits().command_ms), &timed_out);
  if (timed_out) {
    logsdk::Log::e(kTag, __LINE__, "[%p] wait MSG_CONV_CMD_UPDATE_LOCAL_MODULES timeout", owner_id);
    return kInteractionProtocolTimeout;
  }
  if (result != 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] handle MSG_CONV_CMD_UPDATE_LOCAL_MODULES error %d",
                   owner_id, result);
  }
  return result;
}

}  // namespace convsdk
