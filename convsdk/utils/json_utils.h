#ifndef CONVSDK_UTILS_JSON_UTILS_H_
#define CONVSDK_UTILS_JSON_UTILS_H_

#include <json/json.h>

#include <string>

namespace convjson = Json;

namespace convsdk {
namespace json {

// Parses text leniently (comments allowed, not strict). Never throws: on failure returns
// false and, when `error` is given, stores the parser's message. A root that parses but is
// not an object is reported as a failure only by ParseObject.
bool Parse(const std::string& text, convjson::Value* root, std::string* error = nullptr);
bool Parse(const char* data, size_t len, convjson::Value* root, std::string* error = nullptr);
// Parse, and require an object root.
bool ParseObject(const std::string& text, convjson::Value* root, std::string* error = nullptr);

// Compact text, members in ascending key order, UTF-8 kept as is, no trailing newline.
std::string WriteCompact(const convjson::Value& value);
// Compact text followed by a line feed (the form of jsoncpp's old fast writer).
std::string WriteCompactLine(const convjson::Value& value);
// Indented text for logs and files.
std::string WriteStyled(const convjson::Value& value);

// Typed lookups that never throw: a missing member, a non-object parent or a value of
// another type leaves `out` unchanged and returns false.
bool GetString(const convjson::Value& obj, const char* key, std::string* out);
bool GetInt(const convjson::Value& obj, const char* key, int* out);
bool GetInt64(const convjson::Value& obj, const char* key, int64_t* out);
bool GetBool(const convjson::Value& obj, const char* key, bool* out);
bool GetDouble(const convjson::Value& obj, const char* key, double* out);
// The member if `obj` is an object holding `key`, else a null value.
const convjson::Value& Member(const convjson::Value& obj, const char* key);
// True when `obj` is an object that holds `key` (false for any other type).
bool Has(const convjson::Value& obj, const char* key);

}  // namespace json
}  // namespace convsdk

#endif  // CONVSDK_UTILS_JSON_UTILS_H_
