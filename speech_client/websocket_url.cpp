/*
 * Turns a service url, or a bare "address[:port]", into host, port and, for a url, scheme and
 * path, or refuses it with a readable cause. ParseServiceUrl is the strict parser and reports
 * failure through its result and a text. ServiceUrlRefusal builds on it and alone applies the rule
 * that ws is for loopback hosts, while urlConvert2WebSocketAddress turns a failure into an
 * exception. When the url is empty and a host is given, the latter skips the parser and reads the
 * host with Cursor. No names are looked up and no state is kept between calls.
 */
#include "speech_client/websocket_url.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/safe_text.h"

namespace util {

namespace {

constexpr int kUrlParseError = 10000018;
const std::string kUrlError = "ERROR: Could not parse WebSocket url: ";

// The host-only form ("address[:port]"): %[^:/] then an optional ":" and %d.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : text_(text) {}

  // Needs at least one character; on failure neither the position nor `out` changes, so the caller
  // can try something else.
  bool Span(std::string* out) {
    size_t end = pos_;
    while (end < text_.size() && text_[end] != ':' && text_[end] != '/') ++end;
    if (end == pos_) return false;
    *out = text_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }
  // The position moves only after the whole literal has matched, so a partial match consumes
  // nothing.
  bool Literal(const char* lit) {
    size_t p = pos_;
    for (const char* c = lit; *c != '\0'; ++c, ++p) {
      if (p >= text_.size() || text_[p] != *c) return false;
    }
    pos_ = p;
    return true;
  }
  // %d: optional white space and sign, then at least one digit. Saturates far beyond any
  // port so the caller's range check rejects it.
  bool Number(long* out) {
    size_t p = pos_;
    while (p < text_.size() && std::isspace(static_cast<unsigned char>(text_[p]))) ++p;
    bool negative = false;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) negative = text_[p++] == '-';
    const size_t digits = p;
    long value = 0;
    while (p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p]))) {
      // The cap prevents overflow however many digits follow: 99999999 stops at 9999999 after
      // seven digits, and the rest are only skipped.
      if (value < 1000000) value = value * 10 + (text_[p] - '0');
      ++p;
    }
    // A lone sign or white space is not a number, and the position stays where it was.
    if (p == digits) return false;
    *out = negative ? -value : value;
    pos_ = p;
    return true;
  }

 private:
  // A reference, not a copy: the string must outlive the cursor.
  const std::string& text_;
  size_t pos_ = 0;
};

bool ValidPort(long port) { return port >= 1 && port <= 65535; }

// Plain ASCII ranges instead of isalpha, so the locale cannot widen what a host may contain.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: passing a negative char to tolower is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A character shown in a cause: printable ASCII as itself, anything else as its byte value.
std::string Shown(unsigned char c) {
  // Space counts as unprintable and shows as 0x20, a line feed as 0x0A, so a cause cannot break a
  // log line.
  if (c > 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", static_cast<unsigned>(c));
  return text;
}

// RFC 3986 pchar, "/" and "?" (path and query): unreserved, sub-delims, ":" and "@".
bool PathChar(unsigned char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  // strchr also finds the terminating zero of its string, so a zero byte would pass without the
  // second test.
  return std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr && c != '\0';
}

// Four dec-octets (RFC 3986: no leading zeros), each 0..255.
bool DottedQuad(const std::string& host, int octets[4]) {
  size_t p = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p >= host.size() || host[p] != '.') return false;
      ++p;
    }
    const size_t start = p;
    int value = 0;
    // Stops after three digits; a fourth one then fails the test for the dot or for the end of the
    // text.
    while (p < host.size() && IsDigit(static_cast<unsigned char>(host[p])) && p - start < 3) {
      value = value * 10 + (host[p] - '0');
      ++p;
    }
    const size_t len = p - start;
    // A leading zero is refused because some parsers read such numbers as octal; "0" itself is
    // fine.
    if (len == 0 || value > 255 || (len > 1 && host[start] == '0')) return false;
    octets[i] = value;
  }
  // Text after the fourth number makes it a name, not an address.
  return p == host.size();
}

}  // namespace

// The checks run from left to right and the first failure gives the cause. `address` is written
// only after all have passed, so a refusal leaves it untouched; `why` may be null.
bool ParseServiceUrl(const std::string& url, WebSocketAddress* address, std::string* why) {
  auto refuse = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (url.empty()) return refuse("the url is empty");
  if (url.size() > kMaxUrlBytes) {
    return refuse("the url is above " + std::to_string(kMaxUrlBytes) + " bytes");
  }
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return refuse("no scheme (ws:// or wss://)");
  const std::string scheme = Lower(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") {
    std::string shown;
    // Shows at most 16 characters, with unprintable ones and spaces as "?", since this text ends
    // up in messages.
    for (unsigned char c : url.substr(0, std::min<size_t>(sep, 16))) shown += c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    return refuse("the scheme \"" + shown + "\" is not ws or wss");
  }
  const size_t begin = sep + 3;
  size_t end = begin;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  const std::string authority = url.substr(begin, end - begin);
  if (authority.find('@') != std::string::npos) {
    return refuse("user information (\"...@\") in the url's authority");
  }
  // Without this check the literal would be cut at its first colon and refused for its bracket, a
  // less helpful cause.
  if (!authority.empty() && authority[0] == '[') {
    return refuse("an IPv6 address literal (use a host name or an IPv4 address)");
  }
  const size_t colon = authority.find(':');
  // Without a colon the position is npos and substr takes the whole authority.
  const std::string host = authority.substr(0, colon);
  if (host.empty()) return refuse("no host");
  for (unsigned char c : host) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.') {
      return refuse("the character " + Shown(c) + " in the url's host");
    }
  }
  int port = scheme == "wss" ? 443 : 80;
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty()) return refuse("an empty port");
    long value = 0;
    for (unsigned char c : digits) {
      // Stricter than Cursor::Number: no sign, no space and no second colon.
      if (!IsDigit(c)) return refuse("the character " + Shown(c) + " in the url's port");
      if (value < 1000000) value = value * 10 + (c - '0');
    }
    if (!ValidPort(value)) return refuse("the port " + digits.substr(0, 8) + " is not 1..65535");
    port = static_cast<int>(value);
  }
  for (size_t i = end; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '#') return refuse("a fragment (\"#...\")");
    if (c == '%') {
      // Both hex digits must exist: in a url ending in "%4", i + 2 equals the size and the escape
      // is refused. Escapes are checked but stay encoded in the path.
      if (i + 2 >= url.size() || !IsHex(static_cast<unsigned char>(url[i + 1])) ||
          !IsHex(static_cast<unsigned char>(url[i + 2]))) {
        return refuse("a broken %-escape in the url's path");
      }
      i += 2;
      continue;
    }
    if (!PathChar(c)) return refuse("the character " + Shown(c) + " in the url's path");
  }
  address->scheme = scheme;
  address->host = host;
  address->port = port;
  // The leading slash is dropped but a question mark is kept: "/a?x=1" gives "a?x=1", "?x=1" stays
  // as it is, and no path gives an empty string.
  address->path = end < url.size() && url[end] == '/' ? url.substr(end + 1) : url.substr(end);
  return true;
}

// Judges the text alone, so a name that would resolve to a loopback address does not count unless
// it is "localhost" in any letter case.
bool IsLoopbackHost(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  int octets[4];
  return DottedQuad(host, octets) && octets[0] == 127;
}

// An empty optional means the url is accepted; otherwise the text is the cause.
std::optional<std::string> ServiceUrlRefusal(const std::string& url) {
  WebSocketAddress address;
  std::string why;
  if (!ParseServiceUrl(url, &address, &why)) return "the url is refused: " + why;
  if (address.scheme == "ws" && !IsLoopbackHost(address.host)) {
    return std::string(
        "the url is ws:// to a host that is not a loopback address: the API key would travel "
        "in clear (use wss://; ws:// is accepted for 127.0.0.0/8 and localhost)");
  }
  return std::nullopt;
}

WebSocketAddress urlConvert2WebSocketAddress(const std::string& url, const std::string& host) {
  if (url.size() > kMaxUrlBytes || host.size() > kMaxUrlBytes) {
    // Refused before anything is copied: an oversized text would travel into every request,
    // failure text and log line.
    throw ExceptionWithString("ERROR: WebSocket url or host above " +
                                  std::to_string(kMaxUrlBytes) + " bytes (" +
                                  std::to_string(std::max(url.size(), host.size())) + " bytes)",
                              kUrlParseError);
  }
  WebSocketAddress address;
  address.port = 80;
  // The host is used only when the url is empty; with both given, the url decides.
  if (url.empty() && !host.empty()) {
    Cursor c(host);
    long port = 0;
    if (!c.Span(&address.host)) {
      throw ExceptionWithString(
          "ERROR: Could not parse WebSocket ip: " + convsdk::ShortText(host), kUrlParseError);
    }
    // The port is optional, and 80 from above stands when none is read. A number outside 1..65535,
    // negative or capped ones included, is refused.
    if (c.Literal(":") && c.Number(&port)) {
      if (!ValidPort(port)) {
        throw ExceptionWithString(
            "ERROR: Could not parse WebSocket ip: " + convsdk::ShortText(host), kUrlParseError);
      }
      address.port = static_cast<int>(port);
    }
    return address;
  }

  std::string why;
  if (!ParseServiceUrl(url, &address, &why)) {
    // The quote leaves room for the cause within the usual bound of a quoted text.
    throw ExceptionWithString(
        kUrlError + convsdk::ShortText(url, convsdk::kMaxQuotedTextBytes - 128) + " (" + why + ")",
        kUrlParseError);
  }
  return address;
}

}  // namespace util
