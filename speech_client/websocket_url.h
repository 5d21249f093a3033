#ifndef SPEECH_CLIENT_WEBSOCKET_URL_H_
#define SPEECH_CLIENT_WEBSOCKET_URL_H_

#include <cstddef>
#include <string>

#include "speech_client/transport/WebSocketAddress.h"

namespace util {

// Parses the service URL into an address. With an empty `url` and a non-empty `host`
// ("address[:port]", the request's Host parameter) only host and port are taken (port 80
// when absent). Otherwise the URL must be "scheme://host[:port][/path]": port 443 for "wss"
// and "https" and 80 for any other scheme when absent; path is the text after the first "/"
// behind the host, up to the first white space. Throws util::ExceptionWithString with code
// 10000018 ("ERROR: Could not parse WebSocket ip: " + host, or "ERROR: Could not parse
// WebSocket url: " + url, the text cut at 1 KiB) when nothing fits or a port is outside
// 1..65535, and for a URL or host text above kMaxUrlBytes.
constexpr size_t kMaxUrlBytes = 8192;
WebSocketAddress urlConvert2WebSocketAddress(const std::string& url, const std::string& host);

}  // namespace util

#endif  // SPEECH_CLIENT_WEBSOCKET_URL_H_
