// Texts from outside that the API layer decodes: Base64 side-channel records, URL queries,
// date texts and loosely typed JSON values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Source/Base/ORBDatePattern.h"
#include "Source/Base/ORBFormatters.h"
#include "Source/Base/ORBValueConverters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = orb_base64Decode(text)) {
    (void)int64(*decoded);
    if (orb_base64Encode(*decoded) != text) __builtin_trap();  // strict decoding round-trips
  }
  (void)int64(data, size);
  // The first line is the URL, the rest the key.
  size_t nl = text.find('\n');
  std::string url = text.substr(0, nl);
  std::string key = nl == std::string::npos ? std::string("x") : text.substr(nl + 1);
  (void)ORBGetURLParameter(url, key);
  (void)orb_date::Parse(text, "yyyy-MM-dd HH:mm:ss");
  (void)orb_date::Parse(url, key);  // the input as its own pattern
  if (size < 64) (void)orb_date::Render(key, 1700000000123LL);
  convjson::Value v(text);
  (void)ORBInt(v);
  (void)ORBFloat(v);
  convjson::Value parsed;
  if (convsdk::json::Parse(text, &parsed)) {
    (void)ORBString(parsed);
    (void)deepMerge(parsed, parsed);
  }
  return 0;
}
