#ifndef SOURCE_BASE_ORBVALUECONVERTERS_H_
#define SOURCE_BASE_ORBVALUECONVERTERS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "convsdk/utils/json_utils.h"

// Loose readers of the API layer's dynamic (JSON) values, each with a fallback. A value is
// "absent" when the pointer is null or the value is JSON null. Stateless; any thread; never
// throw.

// Text: a string as is; an integer as its decimal digits; a real as its shortest round-trip
// form ("1.5", "1e+20"); a boolean as "true"/"false"; an object or array as compact JSON.
std::string ORBString(const convjson::Value* value, const std::string& defaultValue = "");
std::string ORBString(const convjson::Value& value, const std::string& defaultValue = "");

// Integer: a number whose value is an exact integer within the signed 64-bit range; a boolean
// as 1/0; otherwise ORBString(value) when it is an optional sign and digits only, within range.
// Anything else (" 42", "4.2", 2^63) gives `defaultValue`.
std::int64_t ORBInt(const convjson::Value* value, std::int64_t defaultValue = 0);
std::int64_t ORBInt(const convjson::Value& value, std::int64_t defaultValue = 0);

// 32-bit float: a number rounded to the nearest float; a boolean as 1/0; otherwise ORBString(value)
// read whole as [sign] digits [. digits] [exponent] (also ".5" and "5."); no "inf", "nan" or
// hexadecimal forms; a text whose value does not fit a float gives `defaultValue`.
float ORBFloat(const convjson::Value* value, float defaultValue = 0.0f);
float ORBFloat(const convjson::Value& value, float defaultValue = 0.0f);

// The value when it is an object (dictionary), else `defaultValue` (an empty object by default).
convjson::Value ORBDictionary(const convjson::Value* value,
                              const convjson::Value& defaultValue = convjson::Value(convjson::objectValue));
convjson::Value ORBDictionary(const convjson::Value& value,
                              const convjson::Value& defaultValue = convjson::Value(convjson::objectValue));

// The value when it is an array, else `defaultValue` (an empty array by default).
convjson::Value ORBArray(const convjson::Value* value,
                         const convjson::Value& defaultValue = convjson::Value(convjson::arrayValue));
convjson::Value ORBArray(const convjson::Value& value,
                         const convjson::Value& defaultValue = convjson::Value(convjson::arrayValue));

// A new object: `receiver` with each member of `other` set into it, except that where both
// hold objects under a key they are merged the same way. Arrays are replaced. A receiver that
// is not an object counts as empty; an `other` that is not an object changes nothing.
convjson::Value deepMerge(const convjson::Value& receiver, const convjson::Value& other);

// The value of the first query item named exactly `key` in `url`, percent-decoded ("+" stays
// "+"). nullopt when the URL holds characters RFC 3986 does not allow or a broken "%"
// escape, has no query, has no such item, the item has no "=", or decodes to invalid UTF-8.
std::optional<std::string> ORBGetURLParameter(const std::string& url, const std::string& key);

#endif  // SOURCE_BASE_ORBVALUECONVERTERS_H_
