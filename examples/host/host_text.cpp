/*
 * Wraps jsoncpp so that callers get plain results instead of exceptions on unexpected types:
 * lookups check the type first and fall back to a shared null value. Also shortens keys for
 * display.
 */
#include "host/host_text.h"

#include <memory>
#include <string>

namespace example {

bool ParseJsonObject(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Parsing goes into a local value, so a failure or a non-object root leaves the caller's value
  // as it was.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
      !root.isObject()) {
    return false;
  }
  *out = std::move(root);
  return true;
}

std::string WriteJsonCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

const Json::Value& JsonMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return Json::Value::nullSingleton();
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  // The reference points into the caller's object, so it must not outlive it.
  return member != nullptr ? *member : Json::Value::nullSingleton();
}

bool JsonString(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value& member = JsonMember(object, key);
  if (!member.isString()) return false;
  *out = member.asString();
  return true;
}

std::string MaskKey(const std::string& key) {
  size_t chars = 0;
  size_t end = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are taken along with its first byte.
  // Five two-byte characters give end = 8, then the ellipsis and "(10)".
  while (end < key.size() && chars < 4) {
    ++end;
    while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  std::string shown = key.substr(0, end);
  if (!shown.empty()) shown += "\xE2\x80\xA6";  // "…"
  return shown + "(" + std::to_string(key.size()) + ")";
}

}  // namespace example
