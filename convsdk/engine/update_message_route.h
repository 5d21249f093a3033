#ifndef CONVSDK_ENGINE_UPDATE_MESSAGE_ROUTE_H_
#define CONVSDK_ENGINE_UPDATE_MESSAGE_ROUTE_H_

// Which engine command serves an UpdateMessage JSON: a `header.name` of
// "AvatarStateChanged", or a top-level `type` ("rtc", "update_qsp_parameters",
// "update_custom_qsp_parameters", "update_info", "update_custom_message",
// "update_local_modules"). Names compare exactly. Pure.

#include "convsdk/utils/json_utils.h"

namespace convsdk {

struct UpdateMessageRoute {
  int command = -1;      // MSG_CONV_CMD_* to post, or -1 when refused
  bool wait = false;     // the caller waits for the command's result
  const char* error = nullptr;  // the refusal's log text (after "[%p] ") when refused
};

UpdateMessageRoute RouteUpdateMessage(const convjson::Value& root);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_UPDATE_MESSAGE_ROUTE_H_
