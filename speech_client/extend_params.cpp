/*
 * Looks up extend values by command and key, and copies them into a command's JSON. AddExtendParam
 * serves one key that a builder asks for, while ApplyExtendRule lets a stored rule choose the
 * entries and the root members they go into. The functions keep no state and take no lock, so
 * callers must guard the values they pass in.
 */
#include "speech_client/extend_params.h"

#include "convsdk/utils/log.h"

namespace qsp_extend {

namespace {

constexpr size_t kLogValueLimit = 1023;

// One static null value lets lookups return a reference that stays valid even when nothing was
// found.
const convjson::Value& NullValue() {
  static const convjson::Value kNull;
  return kNull;
}

}  // namespace

const convjson::Value& ExtendValue(const convjson::Value& extend, const std::string& name) {
  if (!extend.isObject()) return NullValue();
  const convjson::Value* found = extend.find(name.data(), name.data() + name.size());
  return found != nullptr ? *found : NullValue();
}

// With directive "Start" and key "client_info", "Start_client_info" is preferred to "client_info",
// and both are written as "client_info". A member that exists with a null value still counts as a
// hit.
Hit AddExtendParam(const convjson::Value& extend, convjson::Value* target, const std::string& key,
                   const std::string& directive, std::string* found_name) {
  if (target == nullptr || !(target->isNull() || target->isObject()) || !extend.isObject()) {
    return Hit::kNone;
  }
  if (!directive.empty()) {
    const std::string special = directive + "_" + key;
    if (extend.isMember(special)) {
      (*target)[key] = ExtendValue(extend, special);
      if (found_name) *found_name = special;
      return Hit::kSpecial;
    }
  }
  if (extend.isMember(key)) {
    (*target)[key] = ExtendValue(extend, key);
    if (found_name) *found_name = key;
    return Hit::kPlain;
  }
  return Hit::kNone;
}

// Given the rule {"payload": ["Start_foo"]} and the extend value {"Start_foo": 1}, directive
// "Start" yields payload.foo = 1 with kStripPrefix and nothing with kWholeNameObjectsOnly, since 1
// is not an object.
void ApplyExtendRule(convjson::Value* root, const convjson::Value& rule,
                     const convjson::Value& extend, const std::string& directive,
                     RuleStyle style, const RuleLog& log) {
  if (root == nullptr || !root->isObject() || !rule.isObject()) return;
  const std::string prefix = directive + "_";
  for (const std::string& member : rule.getMemberNames()) {
    if (log.on_member) log.on_member(member);
    const convjson::Value& entries = rule[member];
    if (!entries.isArray()) continue;
    convjson::Value target;
    const convjson::Value& current = convsdk::json::Member(*root, member.c_str());
    // Existing members are kept by working on a copy; a current value that is not an object is
    // replaced once an entry is added.
    if (current.isObject()) target = current;
    bool changed = false;
    for (const convjson::Value& entry : entries) {
      if (!entry.isString()) continue;
      const std::string name = entry.asString();
      // Entries meant for other commands are skipped, which lets one rule serve several.
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const convjson::Value& value = ExtendValue(extend, name);
      if (value.isNull()) continue;
      std::string key;
      if (style == RuleStyle::kStripPrefix) {
        key = name.substr(prefix.size());
      } else {
        if (!value.isObject()) continue;
        key = name;
      }
      target[key] = value;
      changed = true;
      if (log.on_added) log.on_added(key, value, member);
    }
    // Without an added entry the member is neither created nor rewritten.
    if (changed && !target.isNull()) (*root)[member] = target;
  }
}

// Only reports the length and never cuts the text: 1023 bytes is still within the limit, 1024 sets
// too_long.
std::string CompactForLog(const convjson::Value& value, bool* too_long) {
  std::string text = convsdk::json::WriteCompact(value);
  const bool long_text = text.size() > kLogValueLimit;
  if (too_long) *too_long = long_text;
  return text;
}

bool LogUntaggedExtendParamSet(const char* log_tag, const char* name,
                               const convjson::Value& value) {
  if (name == nullptr) {
    convsdk::logsdk::Log::e(log_tag, __LINE__, "set extend param with null name");
    return false;
  }
  convsdk::logsdk::Log::v(log_tag, __LINE__, "set extend param %s : %s.", name,
                          convsdk::json::WriteCompact(value).c_str());
  return true;
}

void LogUntaggedExtendRuleSet(const char* log_tag, const convjson::Value& rule) {
  convsdk::logsdk::Log::v(log_tag, __LINE__, "set extend rule %s.",
                          convsdk::json::WriteCompact(rule).c_str());
}

}  // namespace qsp_extend
