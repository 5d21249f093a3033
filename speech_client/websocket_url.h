#ifndef SPEECH_CLIENT_WEBSOCKET_URL_H_
#define SPEECH_CLIENT_WEBSOCKET_URL_H_

#include <cstddef>
#include <optional>
#include <string>

#include "speech_client/transport/WebSocketAddress.h"

namespace util {

constexpr size_t kMaxUrlBytes = 8192;

// The one parse of a service URL: every check of it and the connection use what this gives.
// Accepted: "ws" or "wss" (any case; stored in lower case), "://", a host and an optional
// ":port" (1..65535; 80 for ws, 443 for wss when absent), then optionally "/" path and "?"
// query. The host is a name of letters, digits, '-' and '.', or a dotted IPv4 address.
// Refused, each with its cause in `why`: other schemes, user information ("...@"), IPv6
// literals, an empty host or port, a fragment ("#"), and any character RFC 3986 does not
// allow where it stands (a blank, '\', a control or non-ASCII byte, a bad %-escape).
// `address->path` is the text after the first "/" behind the host (query included).
bool ParseServiceUrl(const std::string& url, WebSocketAddress* address, std::string* why);

// True for "localhost" and dotted IPv4 addresses in 127.0.0.0/8.
bool IsLoopbackHost(const std::string& host);

// Null when the service URL may carry the API key: it parses, and a plain-text "ws" URL
// names a loopback host. Otherwise the cause, for the host's error text.
std::optional<std::string> ServiceUrlRefusal(const std::string& url);

// The address a session connects to. With an empty `url` and a non-empty `host`
// ("address[:port]", the request's Host parameter) only host and port are taken (port 80
// when absent). Otherwise ParseServiceUrl. Throws util::ExceptionWithString with code
// 10000018 ("ERROR: Could not parse WebSocket ip: " + host, or "ERROR: Could not parse
// WebSocket url: " + url + " (" + cause + ")", the URL cut at 1 KiB) when nothing fits, and
// for a URL or host text above kMaxUrlBytes.
WebSocketAddress urlConvert2WebSocketAddress(const std::string& url, const std::string& host);

}  // namespace util

#endif  // SPEECH_CLIENT_WEBSOCKET_URL_H_
