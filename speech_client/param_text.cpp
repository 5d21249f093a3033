/*
 * Converts parameter text to integers and hides credentials before they reach a log. Key-based
 * masking covers single parameters, while whole commands are parsed, masked in their header and
 * written out again.
 */
#include "speech_client/param_text.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/safe_text.h"

namespace qsp_text {

int ParseAtoi(const char* text) {
  if (text == nullptr) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0' && std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    // Accumulation stops once the value passes 2147483648, so it cannot overflow: "99999999999"
    // stays at 9999999999 after ten digits and is clamped below. The extra 1 lets "-2147483648"
    // come out exactly.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool IsSecretParamKey(const char* key) {
  if (key == nullptr) return false;
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Unknown keys too: a misspelt credential key must not put its value into the log.
  for (const char* word : {"token", "key", "secret", "auth", "password"}) {
    // A substring match, so harmless keys such as "keyboard" are masked too.
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string ValueForLog(const char* key, const std::string& value) {
  return IsSecretParamKey(key) ? convsdk::MaskSecret(value) : value;
}

std::string MaskCommandSecrets(const std::string& command) {
  convjson::Value root;
  if (!convsdk::json::ParseObject(command, &root)) return command;
  convjson::Value* header = nullptr;
  if (root.isMember("header") && root["header"].isObject()) header = &root["header"];
  if (header == nullptr) return command;
  bool changed = false;
  for (const char* name : {"token", "appkey", "apikey"}) {
    // Names are matched in this exact case, and values that are not text stay unmasked.
    if (header->isMember(name) && (*header)[name].isString()) {
      (*header)[name] = convsdk::MaskSecret((*header)[name].asString());
      changed = true;
    }
  }
  // Without a masked member the caller gets its original formatting back, not a rewritten copy.
  if (!changed) return command;
  const bool line = !command.empty() && command.back() == '\n';
  return line ? convsdk::json::WriteCompactLine(root) : convsdk::json::WriteCompact(root);
}

}  // namespace qsp_text
