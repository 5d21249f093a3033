/*
 * Wraps jsoncpp for lenient reading, writing and typed lookups. The Parse functions build into a
 * local value and move it to the caller's root on success, so a failure leaves that root as it
 * was. The writers share Write() and differ in indentation and ending. The typed getters go
 * through Member(), which turns a missing member into a shared null value, so that one type test
 * covers both absence and a wrong type.
 */
#include "convsdk/utils/json_utils.h"

#include <memory>
#include <sstream>

#include "convsdk/utils/input_limits.h"

namespace convsdk {
namespace json {

namespace {

// One static null, so that Member() can return a reference that stays valid after the call.
const convjson::Value& NullValue() {
  static const convjson::Value kNull;
  return kNull;
}

std::string Write(const convjson::Value& value, const char* indentation) {
  convjson::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  builder["commentStyle"] = "None";
  std::unique_ptr<convjson::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

}  // namespace

bool Parse(const char* data, size_t len, convjson::Value* root, std::string* error) {
  if (data == nullptr || root == nullptr) {
    if (error) *error = "null input";
    return false;
  }
  convjson::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  builder["collectComments"] = false;
  builder["stackLimit"] = limits::kMaxJsonDepth;
  std::unique_ptr<convjson::CharReader> reader(builder.newCharReader());
  std::string errs;
  convjson::Value parsed;
  bool ok = false;
  try {
    ok = reader->parse(data, data + len, &parsed, &errs);
  } catch (const std::exception&) {
    // The reader throws past its nesting limit; its own words ("Exceeded stackLimit in
    // readValue().") name no cause a host would recognise.
    errs = "nested deeper than " + std::to_string(limits::kMaxJsonDepth);
    ok = false;
  }
  if (!ok) {
    if (error) *error = errs;
    return false;
  }
  *root = std::move(parsed);
  return true;
}

bool Parse(const std::string& text, convjson::Value* root, std::string* error) {
  return Parse(text.data(), text.size(), root, error);
}

bool ParseObject(const std::string& text, convjson::Value* root, std::string* error) {
  // Parsed into a local first, so a root of the wrong type does not reach the caller's value
  // either.
  convjson::Value parsed;
  if (!Parse(text, &parsed, error)) return false;
  if (!parsed.isObject()) {
    if (error) *error = "root is not an object";
    return false;
  }
  *root = std::move(parsed);
  return true;
}

std::string WriteCompact(const convjson::Value& value) { return Write(value, ""); }

std::string WriteCompactLine(const convjson::Value& value) { return Write(value, "") + "\n"; }

std::string WriteStyled(const convjson::Value& value) { return Write(value, "  "); }

bool Has(const convjson::Value& obj, const char* key) {
  // isObject() must come before isMember(), which jsoncpp does not allow on other types such as
  // arrays or texts.
  return key != nullptr && obj.isObject() && obj.isMember(key);
}

// The reference points into `obj` when the member exists, so it must not be used after `obj` is
// changed or destroyed.
const convjson::Value& Member(const convjson::Value& obj, const char* key) {
  if (!Has(obj, key)) return NullValue();
  return obj[key];
}

bool GetString(const convjson::Value& obj, const char* key, std::string* out) {
  const convjson::Value& v = Member(obj, key);
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

bool GetInt(const convjson::Value& obj, const char* key, int* out) {
  const convjson::Value& v = Member(obj, key);
  // jsoncpp tests the value, not its spelling: 3.0 passes, while 3.5 and 3000000000 are refused.
  if (!v.isInt()) return false;
  *out = v.asInt();
  return true;
}

bool GetInt64(const convjson::Value& obj, const char* key, int64_t* out) {
  const convjson::Value& v = Member(obj, key);
  if (!v.isInt64()) return false;
  *out = v.asInt64();
  return true;
}

bool GetBool(const convjson::Value& obj, const char* key, bool* out) {
  const convjson::Value& v = Member(obj, key);
  if (!v.isBool()) return false;
  *out = v.asBool();
  return true;
}

bool GetDouble(const convjson::Value& obj, const char* key, double* out) {
  const convjson::Value& v = Member(obj, key);
  // Integers pass as well, so 3 is read as 3.0; booleans and quoted numbers do not.
  if (!v.isNumeric()) return false;
  *out = v.asDouble();
  return true;
}

}  // namespace json
}  // namespace convsdk
