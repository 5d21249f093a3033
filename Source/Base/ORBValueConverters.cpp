/*
 * Reads loosely typed JSON values as text, numbers, objects or arrays with a fallback, merges
 * objects and picks parameters out of URLs. The number readers first switch on the JSON type; what
 * that does not settle goes through ORBString and a strict parser that must consume the whole
 * text. The URL lookup checks the complete URL before it splits the query, and decodes names and
 * values piece by piece.
 */
#include "Source/Base/ORBValueConverters.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "Source/Base/ORBFormatters.h"

namespace {

bool IsAbsent(const convjson::Value* value) { return value == nullptr || value->isNull(); }

std::string RealText(double d) {
  char buf[64];
  // Without a precision argument, to_chars writes the shortest digits that read back as the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof(buf), d);
  if (res.ec != std::errc()) return std::string();
  return std::string(buf, res.ptr);
}

// [+-]digits, whole text, within int64.
std::optional<std::int64_t> ParseStrictInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // An empty text or a lone sign has no digits and is refused here.
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN is reachable.
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // "42" runs through 0, -4 and -42 and is negated at the end. The builtins report overflow
    // instead of wrapping, so too many digits end in nullopt.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (!negative) {
    // "9223372036854775808" without a minus gets as far as INT64_MIN, which has no positive
    // counterpart in int64; negating it would overflow.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits], whole text.
bool IsDecimalFloatText(const std::string& t) {
  size_t i = 0;
  // Advances the shared index i past a run of digits and returns its length, so callers can tell
  // "no digits" from "some".
  auto digits = [&]() {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t int_digits = digits();
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  // One side of the point may be empty, as in "5." or ".5", but a lone "." is refused.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

}  // namespace

std::string ORBString(const convjson::Value* value, const std::string& defaultValue) {
  if (IsAbsent(value)) return defaultValue;
  switch (value->type()) {
    case convjson::stringValue:
      return value->asString();
    case convjson::intValue:
      return std::to_string(value->asLargestInt());
    case convjson::uintValue:
      return std::to_string(value->asLargestUInt());
    case convjson::realValue:
      return RealText(value->asDouble());
    case convjson::booleanValue:
      return value->asBool() ? "true" : "false";
    default:
      // Objects and arrays end up here. ORBInt and ORBFloat rely on that too: the text starts with
      // a bracket or brace, so their parsers refuse it and the default is returned.
      return convsdk::json::WriteCompact(*value);
  }
}

std::string ORBString(const convjson::Value& value, const std::string& defaultValue) {
  return ORBString(&value, defaultValue);
}

std::int64_t ORBInt(const convjson::Value* value, std::int64_t defaultValue) {
  if (IsAbsent(value)) return defaultValue;
  switch (value->type()) {
    case convjson::intValue:
      return value->asLargestInt();
    case convjson::uintValue:
      // Values above INT64_MAX would turn negative in the cast, so they give the default.
      if (value->asLargestUInt() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->asLargestUInt());
      }
      return defaultValue;
    case convjson::realValue: {
      double d = value->asDouble();
      // [-2^63, 2^63): every double in it converts exactly.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
      // A real with a fraction goes on to the text route, where 4.2 becomes "4.2" and fails at the
      // point, giving the default.
      break;
    }
    case convjson::booleanValue:
      return value->asBool() ? 1 : 0;
    default:
      break;
  }
  auto parsed = ParseStrictInt(ORBString(value));
  return parsed ? *parsed : defaultValue;
}

std::int64_t ORBInt(const convjson::Value& value, std::int64_t defaultValue) { return ORBInt(&value, defaultValue); }

float ORBFloat(const convjson::Value* value, float defaultValue) {
  if (IsAbsent(value)) return defaultValue;
  switch (value->type()) {
    case convjson::intValue:
      return static_cast<float>(value->asLargestInt());
    case convjson::uintValue:
      return static_cast<float>(value->asLargestUInt());
    case convjson::realValue:
      return static_cast<float>(value->asDouble());
    case convjson::booleanValue:
      return value->asBool() ? 1.0f : 0.0f;
    default:
      break;
  }
  std::string text = ORBString(value);
  // This check comes before from_chars because that function would also accept "inf" and "nan" and
  // would stop quietly at trailing characters.
  if (!IsDecimalFloatText(text)) return defaultValue;
  // from_chars takes no leading "+".
  const char* begin = text.data();
  // The check above guarantees at least one digit, so there is a first character to read.
  if (*begin == '+') ++begin;
  float out = 0;
  auto res = std::from_chars(begin, text.data() + text.size(), out);
  // Well-formed text can still be out of range: "1e50" passes the shape check but exceeds a float,
  // so it gives the default.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return defaultValue;
  return out;
}

float ORBFloat(const convjson::Value& value, float defaultValue) { return ORBFloat(&value, defaultValue); }

convjson::Value ORBDictionary(const convjson::Value* value, const convjson::Value& defaultValue) {
  if (value != nullptr && value->isObject()) return *value;
  return defaultValue;
}

convjson::Value ORBDictionary(const convjson::Value& value, const convjson::Value& defaultValue) {
  return ORBDictionary(&value, defaultValue);
}

convjson::Value ORBArray(const convjson::Value* value, const convjson::Value& defaultValue) {
  if (value != nullptr && value->isArray()) return *value;
  return defaultValue;
}

convjson::Value ORBArray(const convjson::Value& value, const convjson::Value& defaultValue) {
  return ORBArray(&value, defaultValue);
}

convjson::Value deepMerge(const convjson::Value& receiver, const convjson::Value& other) {
  // Works on a copy, so neither argument is modified.
  convjson::Value result = receiver.isObject() ? receiver : convjson::Value(convjson::objectValue);
  if (!other.isObject()) return result;
  for (const auto& key : other.getMemberNames()) {
    const convjson::Value& incoming = other[key];
    const convjson::Value* existing = result.find(key.data(), key.data() + key.size());
    if (existing != nullptr && existing->isObject() && incoming.isObject()) {
      // Recurses only where both sides hold objects: {"a":{"x":1},"b":1} merged with
      // {"a":{"y":2},"b":[3]} gives {"a":{"x":1,"y":2},"b":[3]}.
      result[key] = deepMerge(*existing, incoming);
    } else {
      // Covers new keys and mismatched types alike; an incoming JSON null also overwrites what was
      // there.
      result[key] = incoming;
    }
  }
  return result;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUrlChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static const std::string kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return kAllowed.find(c) != std::string::npos;
}

std::optional<std::string> PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must lie inside the text, so "%4" at the end fails while "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Validity is judged on the complete result, since one character may be spread over several
  // escapes.
  if (!orb_isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> ORBGetURLParameter(const std::string& url, const std::string& key) {
  // Covers the fragment as well, so a bad character after "#" fails the lookup even if the wanted
  // item is fine.
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (!IsUrlChar(c)) return std::nullopt;
    if (c == '%' && (i + 2 >= url.size() || HexValue(url[i + 1]) < 0 || HexValue(url[i + 2]) < 0)) {
      return std::nullopt;
    }
  }
  // The query runs from the first "?" to the fragment's "#"; a "?" inside the fragment is not one.
  size_t hash = url.find('#');
  size_t q = url.find('?');
  if (q == std::string::npos || (hash != std::string::npos && q > hash)) return std::nullopt;
  // In "h?a=1&b=2#f", q is 1 and hash is 9, so 7 characters from index 2 are taken: "a=1&b=2".
  std::string query = url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  if (query.empty()) return std::nullopt;
  size_t start = 0;
  // Using <= lets a trailing "&" produce one last empty item; substr accepts a start equal to the
  // size.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = item.find('=');
    // With no "=", eq is npos and the whole item counts as the name. Escapes were checked above,
    // so decoding can fail here only on invalid UTF-8, and such an item is skipped.
    auto name = PercentDecode(item.substr(0, eq));
    if (name && *name == key) {
      // The first item with the name decides: later duplicates are not tried, even when this one
      // has no value.
      if (eq == std::string::npos) return std::nullopt;
      // Only the first "=" separates, so "k=a=b" yields "a=b".
      return PercentDecode(item.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}
