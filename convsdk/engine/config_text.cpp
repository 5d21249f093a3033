/*
 * Reads loosely typed switch values and turns URLs and JSON into text with their credentials
 * masked. For JSON, SafeJsonText walks a copy of the value, and IsSecretName decides at each
 * object member whether the strings below it are masked. URLs are cut at their delimiters instead,
 * without looking at parameter names.
 */
#include "convsdk/engine/config_text.h"

#include <cctype>
#include <cstring>

#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

// Deep copy with masked secrets. The nesting depth is bounded by the parser that made the
// value, so recursion stays shallow.
convjson::Value MaskSecrets(const convjson::Value& value, bool secret) {
  // Only strings are masked; numbers, bools and null reach the final return unchanged.
  if (value.isString()) return secret ? convjson::Value(MaskSecret(value.asString())) : value;
  if (value.isObject()) {
    convjson::Value out(convjson::objectValue);
    for (const std::string& name : value.getMemberNames()) {
      // The flag is inherited and never cleared further down: in {"auth":{"id":"x"}} the "x" is
      // masked although "id" is no secret name.
      out[name] = MaskSecrets(value[name], secret || IsSecretName(name));
    }
    return out;
  }
  if (value.isArray()) {
    convjson::Value out(convjson::arrayValue);
    for (convjson::ArrayIndex i = 0; i < value.size(); ++i)
      out.append(MaskSecrets(value[i], secret));
    return out;
  }
  return value;
}

}  // namespace

std::string to_lower(std::string text) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // signed char above 127 would give.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  // Equal lengths keep b[i] inside its text in the loop below.
  if (b == nullptr || a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

SwitchKind ReadSwitch(const convjson::Value& value, bool* out, std::string* text) {
  if (value.isBool()) {
    *out = value.asBool();
    return SwitchKind::kValid;
  }
  // `*out` is written only for kValid, so a default the caller stored there survives the other two
  // results.
  if (!value.isString()) return SwitchKind::kAbsent;
  const std::string s = value.asString();
  if (EqualsNoCase(s, "true")) {
    *out = true;
    return SwitchKind::kValid;
  }
  if (EqualsNoCase(s, "false")) {
    *out = false;
    return SwitchKind::kValid;
  }
  if (text != nullptr) *text = s;
  return SwitchKind::kInvalid;
}

bool IsSecretName(const std::string& name) {
  static const char* const kParts[] = {"apikey",  "api_key",    "api-key",  "appkey",   "app_key",
                                       "app-key", "token",      "secret",   "password", "passwd",
                                       "auth",    "credential", "signature"};
  const std::string lower = to_lower(name);
  // Matches anywhere in the name, so "max_tokens" and "author" count as secret too.
  for (const char* part : kParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string SafeUrlText(const std::string& url) {
  std::string out = url;
  const size_t cut = out.find_first_of("?#");
  // Keeps the delimiter itself and masks everything after it.
  if (cut != std::string::npos) out = out.substr(0, cut + 1) + MaskSecret(out.substr(cut + 1));
  // user:password@ in the authority.
  const size_t scheme = out.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = out.find_first_of("/?#", start);
  const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
    out = out.substr(0, start) + MaskSecret(out.substr(start, at - start)) + out.substr(at);
  }
  return out;
}

std::string SafeJsonText(const convjson::Value& value, bool mask_text) {
  return json::WriteCompact(MaskSecrets(value, mask_text));
}

}  // namespace convsdk
