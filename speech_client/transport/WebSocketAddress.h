#ifndef SPEECH_CLIENT_TRANSPORT_WEBSOCKETADDRESS_H_
#define SPEECH_CLIENT_TRANSPORT_WEBSOCKETADDRESS_H_

#include <string>

namespace util {

// Address of the dialog service as the URL parser leaves it. Texts are std::string so that
// no part of a long URL is ever cut; the connection refuses control characters in them.
struct WebSocketAddress {
  std::string scheme;  // "ws", "wss", "http", "https", or empty for a host-only address
  std::string path;    // the part after the first "/" behind the host, without that "/"
  std::string host;    // host name or dotted IPv4 address
  int port = 80;       // 1..65535 once parsed
};

}  // namespace util

#endif  // SPEECH_CLIENT_TRANSPORT_WEBSOCKETADDRESS_H_
