#include "speech_client/websocket_url.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/safe_text.h"

namespace util {

namespace {

constexpr int kUrlParseError = 10000018;
const std::string kUrlError = "ERROR: Could not parse WebSocket url: ";

// A small cursor reproducing the scanf conversions the address formats were written in:
// %[^:/] (one or more characters other than ':' and '/'), %d and %s.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : text_(text) {}

  bool Span(std::string* out) {
    size_t end = pos_;
    while (end < text_.size() && text_[end] != ':' && text_[end] != '/') ++end;
    if (end == pos_) return false;
    *out = text_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }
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
      if (value < 1000000) value = value * 10 + (text_[p] - '0');
      ++p;
    }
    if (p == digits) return false;
    *out = negative ? -value : value;
    pos_ = p;
    return true;
  }
  // %s: skips white space, then one or more non-space characters.
  bool Word(std::string* out) {
    size_t p = pos_;
    while (p < text_.size() && std::isspace(static_cast<unsigned char>(text_[p]))) ++p;
    size_t end = p;
    while (end < text_.size() && !std::isspace(static_cast<unsigned char>(text_[end]))) ++end;
    if (end == p) return false;
    *out = text_.substr(p, end - p);
    pos_ = end;
    return true;
  }

 private:
  const std::string& text_;
  size_t pos_ = 0;
};

int DefaultPort(const std::string& scheme) {
  return (scheme == "wss" || scheme == "https") ? 443 : 80;
}

bool ValidPort(long port) { return port >= 1 && port <= 65535; }

}  // namespace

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
  if (url.empty() && !host.empty()) {
    Cursor c(host);
    long port = 0;
    if (!c.Span(&address.host)) {
      throw ExceptionWithString(
          "ERROR: Could not parse WebSocket ip: " + convsdk::ShortText(host), kUrlParseError);
    }
    if (c.Literal(":") && c.Number(&port)) {
      if (!ValidPort(port)) {
        throw ExceptionWithString(
            "ERROR: Could not parse WebSocket ip: " + convsdk::ShortText(host), kUrlParseError);
      }
      address.port = static_cast<int>(port);
    }
    return address;
  }

  // The four forms, tried in order; the first that fills all its fields wins.
  {
    Cursor c(url);
    WebSocketAddress a;
    long port = 0;
    if (c.Span(&a.scheme) && c.Literal("://") && c.Span(&a.host) && c.Literal(":") &&
        c.Number(&port) && c.Literal("/") && c.Word(&a.path)) {
      if (!ValidPort(port)) {
        throw ExceptionWithString(kUrlError + convsdk::ShortText(url), kUrlParseError);
      }
      a.port = static_cast<int>(port);
      return a;
    }
  }
  {
    Cursor c(url);
    WebSocketAddress a;
    if (c.Span(&a.scheme) && c.Literal("://") && c.Span(&a.host) && c.Literal("/") &&
        c.Word(&a.path)) {
      a.port = DefaultPort(a.scheme);
      return a;
    }
  }
  {
    Cursor c(url);
    WebSocketAddress a;
    long port = 0;
    if (c.Span(&a.scheme) && c.Literal("://") && c.Span(&a.host) && c.Literal(":") &&
        c.Number(&port)) {
      if (!ValidPort(port)) {
        throw ExceptionWithString(kUrlError + convsdk::ShortText(url), kUrlParseError);
      }
      a.port = static_cast<int>(port);
      return a;
    }
  }
  {
    Cursor c(url);
    WebSocketAddress a;
    if (c.Span(&a.scheme) && c.Literal("://") && c.Span(&a.host)) {
      a.port = DefaultPort(a.scheme);
      return a;
    }
  }
  throw ExceptionWithString(kUrlError + convsdk::ShortText(url), kUrlParseError);
}

}  // namespace util
