// The service's answer to the WebSocket upgrade as the connection reads it (status line, header
// lines, Sec-WebSocket-Accept), then the frames that follow, over a socket pair. The input is
// the answer; "{ACCEPT}" in it becomes the accept value this connection's random key calls for,
// so that inputs reach the accepted path too. Never a crash, a hang or an unbounded read, and a
// connection is accepted only with the right accept value.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "speech_client/transport/WebSocketTcp.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr int kPeerWaitMs = 2000;
const std::string kMarker = "{ACCEPT}";

// Reads the upgrade request, answers with `reply` (marker replaced) and closes its side.
void Answer(int fd, std::string reply) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPeerWaitMs) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  const std::string field = "Sec-WebSocket-Key: ";
  const size_t at = request.find(field);
  if (at != std::string::npos) {
    const size_t end = request.find("\r\n", at);
    const std::string key = request.substr(at + field.size(), end - at - field.size());
    const std::string accept = transport::WebSocketTcp::ComputeAcceptKey(key);
    for (size_t pos = reply.find(kMarker); pos != std::string::npos;
         pos = reply.find(kMarker, pos + accept.size())) {
      reply.replace(pos, kMarker.size(), accept);
    }
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n =
        ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;  // the reader gave up; the rest is not needed
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size > kMaxInput) return 0;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::thread peer(Answer, sv[1], reply);
  util::WebSocketAddress address;
  address.scheme = "ws";
  address.host = "127.0.0.1";
  address.port = 80;
  address.path = "f3/dialog";
  try {
    transport::WebSocketTcp tcp(util::SocketHandle(sv[0]), 200, 200, address, "tok-fuzz",
                                util::CORVANE, nullptr);
    if (reply.find(kMarker) == std::string::npos) __builtin_trap();  // accepted a guess
    util::WebsocketFrame frame;
    for (int i = 0; i < 64 && tcp.ReadMessage(frame) == 0; ++i) {
      if (frame.type == 8) break;
    }
  } catch (const util::ExceptionWithString&) {
    // Refused answers and the peer's close end here.
  }
  peer.join();
  ::close(sv[1]);
  return 0;
}
