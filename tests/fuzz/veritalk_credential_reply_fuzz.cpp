// Bodies of the RTC credential reply, and the timing texts of a response's customInfo.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Source/MultiModal/VeritalkWire.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/safe_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (auto reply = VeritalkParseReplyObject(body)) {
    if (!reply->isObject()) __builtin_trap();
    (void)VeritalkReadCredentials(*reply);
    const convjson::Value masked = VeritalkMaskedReply(*reply);
    if (auto credentials = VeritalkReadCredentials(*reply)) {
      // Dumps and log lines see the token only in its masked form.
      if (masked["output"]["token"].asString() != convsdk::MaskSecret(credentials->token)) {
        __builtin_trap();
      }
    }
    (void)VeritalkTimingFromCustomInfo(*reply);
  }
  (void)VeritalkTimeTextToInt64(body);
  return 0;
}
