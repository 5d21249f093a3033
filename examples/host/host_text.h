#ifndef EXAMPLES_HOST_HOST_TEXT_H_
#define EXAMPLES_HOST_HOST_TEXT_H_

// Small text helpers of the example host, on jsoncpp directly: the SDK exports only its
// engine API, so a host brings its own JSON reader and its own way to show a key.

#include <json/json.h>

#include <string>

namespace example {

// Parses `text` as one JSON object; false (and `out` untouched) for anything else.
bool ParseJsonObject(const std::string& text, Json::Value* out);

// The value as compact JSON text, without a trailing newline.
std::string WriteJsonCompact(const Json::Value& value);

// Member `key` of `object`, or a null value when `object` is no object or lacks it.
const Json::Value& JsonMember(const Json::Value& object, const char* key);

// Member `key` of `object` when it is a string; false otherwise.
bool JsonString(const Json::Value& object, const char* key, std::string* out);

// A secret as it may be shown: its first four characters (cut on a UTF-8 boundary), "…"
// and its length in bytes, e.g. "sk-d…(40)"; "(0)" for an empty one.
std::string MaskKey(const std::string& key);

}  // namespace example

#endif  // EXAMPLES_HOST_HOST_TEXT_H_
