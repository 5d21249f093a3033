// UpdateMessage's JSON routing on arbitrary host text: never crashes, and a refused text
// always names its reason.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/update_message_route.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

// Parses the bytes as JSON, routes the value once and aborts if the route's command, error and
// wait fields contradict each other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser runs once, so only the first input sets the log level.
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  convjson::Value root;
  if (!convsdk::json::Parse(reinterpret_cast<const char*>(data), size, &root)) return 0;
  const convsdk::UpdateMessageRoute route = convsdk::RouteUpdateMessage(root);
  if (route.command < 0 && route.error == nullptr) std::abort();
  if (route.command >= 0 && convsdk::GetConvCommandGroup(route.command) != 9) std::abort();
  // Not guarded by the command's sign, so wait is checked on refused routes as well.
  if (route.wait && route.command != convsdk::MSG_CONV_CMD_UPDATE_LOCAL_MODULES) std::abort();
  return 0;
}
