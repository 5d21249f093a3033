// The strict JSON reader in both root modes. Whatever it accepts must be writable by both
// checked writers and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "convsdk/utils/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (auto mode : {convsdk::json::StrictRoot::kFragmentsAllowed, convsdk::json::StrictRoot::kObjectOrArray}) {
    convjson::Value value;
    if (!convsdk::json::ParseStrict(text, size, mode, &value)) continue;
    if (mode == convsdk::json::StrictRoot::kObjectOrArray && !value.isObject() && !value.isArray()) __builtin_trap();
    for (const auto& written : {convsdk::json::WriteCompactChecked(value), convsdk::json::WritePrettyChecked(value)}) {
      if (!written) __builtin_trap();
      convjson::Value back;
      if (!convsdk::json::ParseStrict(*written, mode, &back)) __builtin_trap();
      if (!(back == value)) __builtin_trap();
    }
  }
  return 0;
}
