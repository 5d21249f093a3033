// Messages the host passes in from the RTC data channel: reading their name, ids and avatar
// states must never crash, whatever the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "convsdk/interaction/rtc_protocol_messages.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int version : {1, 2, 3}) {
    (void)convsdk::rtc_messages::ReadReceivedMessage(text, version);
  }
  convjson::Value root;
  if (convsdk::json::Parse(text, &root)) {
    convsdk::rtc_messages::AvatarStates states;
    (void)convsdk::rtc_messages::ReadAvatarStates(root, &states);
    (void)convsdk::rtc_messages::HasAvatarMember(root);
  }
  return 0;
}
