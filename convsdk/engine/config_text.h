#ifndef CONVSDK_ENGINE_CONFIG_TEXT_H_
#define CONVSDK_ENGINE_CONFIG_TEXT_H_

// Small text helpers of the connect and service configurations: case folding, the "switch"
// reading (a bool or the text "true"/"false" in any case) and the safe forms in which
// configuration values may be logged. All functions are pure and thread-safe.

#include <string>

#include "convsdk/utils/json_utils.h"

namespace convsdk {

// Every byte mapped through the C library's tolower (plain ASCII case folding).
std::string to_lower(std::string text);

// ASCII case-insensitive equality.
bool EqualsNoCase(const std::string& a, const char* b);

// How a switch value was given.
enum class SwitchKind {
  kAbsent,   // missing, null, or a kind other than bool and text
  kValid,    // a bool, or the text "true"/"false" in any case; the value is stored
  kInvalid,  // another text; `text` holds it
};

// Reads `value` as a switch. `value` is the member itself (null when absent).
SwitchKind ReadSwitch(const convjson::Value& value, bool* out, std::string* text);

// "true" / "false".
inline const char* BoolText(bool value) { return value ? "true" : "false"; }
// "enable" / "disable".
inline const char* EnableText(bool value) { return value ? "enable" : "disable"; }

// True for member names that usually carry credentials (API keys, app keys, tokens,
// secrets, passwords, authorisation).
bool IsSecretName(const std::string& name);

// A URL fit for a log line: its query and fragment, which may carry credentials, masked.
std::string SafeUrlText(const std::string& url);

// Compact JSON of `value` fit for a log line: every text under a secret-like member name is
// masked. With `mask_text` a bare text value is masked as a whole.
std::string SafeJsonText(const convjson::Value& value, bool mask_text = false);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONFIG_TEXT_H_
