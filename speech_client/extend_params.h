#ifndef SPEECH_CLIENT_EXTEND_PARAMS_H_
#define SPEECH_CLIENT_EXTEND_PARAMS_H_

#include <functional>
#include <string>

#include "convsdk/utils/json_utils.h"

// Extend parameters and the extend rule, shared by every command builder.
//
// Extend parameters are a JSON object (name -> any JSON value) set by the host. A command of
// directive D takes a member K from the extend parameter named D + "_" + K when that exists,
// else from the one named K. The extend rule is a JSON object mapping a top-level member of a
// command ("header", "payload", or a new name) to an array of extend-parameter names whose
// values are added into that member. None of these functions ever adds a member to the
// extend parameters, and none throws on odd shapes (non-object rule, non-text elements).
namespace qsp_extend {

enum class Hit { kNone, kSpecial, kPlain };

// Looks up `key` for `directive` (special name first, then the key itself; an empty
// directive skips the special name). On a hit sets (*target)[key] to a copy of the value (any
// JSON type, null included) and stores the found name in *found_name. `target` must be null
// or an object; anything else is left alone and the result is kNone.
Hit AddExtendParam(const convjson::Value& extend, convjson::Value* target, const std::string& key,
                   const std::string& directive, std::string* found_name = nullptr);

// The value stored under `name`, or null when absent (also when `extend` is not an object).
const convjson::Value& ExtendValue(const convjson::Value& extend, const std::string& name);

enum class RuleStyle {
  // Flavours 2 and 3 over WebSocket: any non-null value, added under the name without the
  // "D_" prefix.
  kStripPrefix,
  // Flavour 1 and the RTC generators: only object values, added under the whole name.
  kWholeNameObjectsOnly,
};

struct RuleLog {
  // Called once per rule member before its elements are walked.
  std::function<void(const std::string& member)> on_member;
  // Called per element taken (key as added, the value, the rule member).
  std::function<void(const std::string& key, const convjson::Value& value,
                     const std::string& member)>
      on_added;
};

// Merges the extend rule into `root` (an object) for the command of `directive`. Members
// of the rule are walked in ascending order; a rule member that is not an array adds
// nothing; a member naming a section the command lacks (or one that is not an object)
// becomes a new object holding only the added values.
void ApplyExtendRule(convjson::Value* root, const convjson::Value& rule,
                     const convjson::Value& extend, const std::string& directive,
                     RuleStyle style, const RuleLog& log = RuleLog());

// Compact JSON of `value` for a log line; `*too_long` tells whether it passes 1023 bytes,
// in which case callers log only its size.
std::string CompactForLog(const convjson::Value& value, bool* too_long);

// The log lines of the extend setters that print no user tag (flavours 1 and 2 and the RTC
// generators), under `log_tag`: verbose "set extend param %s : %s." with the value as
// compact JSON, or, for a null name, the error "set extend param with null name" and false.
bool LogUntaggedExtendParamSet(const char* log_tag, const char* name,
                               const convjson::Value& value);
// Verbose "set extend rule %s." with the rule as compact JSON.
void LogUntaggedExtendRuleSet(const char* log_tag, const convjson::Value& rule);

}  // namespace qsp_extend

#endif  // SPEECH_CLIENT_EXTEND_PARAMS_H_
