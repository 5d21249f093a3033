#ifndef CONVSDK_UTILS_JSON_STRICT_H_
#define CONVSDK_UTILS_JSON_STRICT_H_

#include <cstddef>
#include <optional>
#include <string>

#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_utils.h"

namespace convsdk {
namespace json {

// JSON exchanged with the service and the host by the API layer: a strict reader and two
// writers that refuse what JSON cannot carry. All functions are reentrant and never throw.

// Which top-level values the strict reader accepts.
enum class StrictRoot {
  kFragmentsAllowed,  // any JSON value, bare strings, numbers, booleans and null included
  kObjectOrArray,     // an object or an array only
};

// Deepest nesting of objects and arrays the strict reader and the checked writers accept.
constexpr size_t kStrictMaxDepth = limits::kMaxJsonDepth;

// Reads exactly one JSON value (RFC 8259). Refused: comments, text after the value, a
// byte-order mark, NaN and Infinity, numbers with a leading '+', leading zeros or a bare '.',
// unescaped control characters in texts, bad or lone-surrogate escapes, input that is not
// UTF-8, a member name given twice in one object, numbers out of the double range, and
// nesting deeper than kStrictMaxDepth. On failure returns false, leaves `*root` as it was and,
// when `error` is given, stores a short reason with the byte offset.
bool ParseStrict(const char* data, size_t len, StrictRoot root_rule, convjson::Value* root,
                 std::string* error = nullptr);
bool ParseStrict(const std::string& text, StrictRoot root_rule, convjson::Value* root,
                 std::string* error = nullptr);

// True when the checked writers can write `value`: every number finite, every text and
// member name well-formed UTF-8, nesting no deeper than kStrictMaxDepth. Otherwise false,
// with the first offending path in `why`.
bool IsWritable(const convjson::Value& value, std::string* why = nullptr);

// Compact text (no blanks, no line breaks) and pretty text (one member or element per line,
// two-space indentation); members in ascending key order, UTF-8 kept as is, no trailing
// newline. Both give no text (std::nullopt) when IsWritable(value) is false, instead of
// writing null, 1e+9999 or bytes that are not UTF-8.
// Walks `value` without recursion, so a tree of any depth is safe to measure. True when its
// nesting is at most `max_depth` and its texts, member names and scalars come to at most
// `*budget` bytes; `*budget` is reduced by what was counted (8 bytes per scalar), so one
// budget can span several values. False at the first excess, with the reason in `why`.
bool WithinBounds(const convjson::Value& value, int max_depth, size_t* budget,
                  std::string* why = nullptr);

// What reading a JSON text would cost, measured without reading it: its values (every
// object, array and element or member after the first, counted by their brackets and commas
// outside strings) and its nesting. Null when within `max_values` and `max_depth`; else the
// cause, e.g. "1000000 values, more than the limit of 100000". Linear, no allocation.
std::optional<std::string> TextCostRefusal(const char* data, size_t len, size_t max_values,
                                           size_t max_depth);

std::optional<std::string> WriteCompactChecked(const convjson::Value& value);
std::optional<std::string> WritePrettyChecked(const convjson::Value& value);

}  // namespace json
}  // namespace convsdk

#endif  // CONVSDK_UTILS_JSON_STRICT_H_
