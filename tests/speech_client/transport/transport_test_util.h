// Helpers shared by the transport tests: a frame collector, a log capture, and an
// in-process WebSocket peer on a socket pair.
#ifndef TESTS_SPEECH_CLIENT_TRANSPORT_TRANSPORT_TEST_UTIL_H_
#define TESTS_SPEECH_CLIENT_TRANSPORT_TRANSPORT_TEST_UTIL_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/utils/log.h"
#include "speech_client/transport/HandleBase.h"
#include "speech_client/transport/WebSocketFraming.h"
#include "speech_client/transport/WebSocketTcp.h"

namespace transport_test {

using Frame = util::WebsocketFrame;

// Copies byte for byte, so a payload with zero bytes keeps its full length in the string.
inline std::string Str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// Collects every record the agent delivers; waits with deadlines.
class FrameCollector : public HandleBaseOneParamWithReturnVoid<util::WebsocketFrame> {
 public:
  void HandlerFrame(util::WebsocketFrame frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // Waits until at least n records arrived; false at the deadline.
  bool WaitFor(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is cumulative, since nothing here removes frames: a test that has waited for 2 and
    // expects one more must ask for 3. The condition is tested before sleeping, so frames
    // delivered before the call also count.
    return cv_.wait_for(lock, deadline, [&] { return frames_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can walk the result while further frames are
  // still being delivered.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

// Captures engine log lines while alive (one capture at a time).
class LogCapture {
 public:
  LogCapture() {
    // Set before the callback is registered, because OnLine finds its target through this pointer
    // and ignores the user argument; a line logged during registration would otherwise be dropped.
    Instance() = this;
    // The cast to void* hides OnLine's signature from the compiler, so a change to its parameters
    // must be matched by hand with what the log calls.
    convsdk::logsdk::Log::InitEventTrackLog(reinterpret_cast<void*>(&LogCapture::OnLine),
                                            convsdk::logsdk::LogLevelVerbose, this);
  }
  // Only clears the pointer. The callback is not unregistered here, so a later log line reaches
  // OnLine, finds null and is discarded.
  ~LogCapture() { Instance() = nullptr; }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  static LogCapture*& Instance() {
    static LogCapture* instance = nullptr;
    return instance;
  }
  static void OnLine(convsdk::ConvLogLevel, const char* line, void*) {
    LogCapture* self = Instance();
    if (self == nullptr || line == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ += line;
    self->text_ += '\n';
  }
  std::mutex mutex_;
  std::string text_;
};

// The server end of a socket pair whose client end is a WebSocketTcp. Blocking I/O with a
// poll deadline on every read, so a broken test fails instead of hanging.
class WsPeer {
 public:
  ~WsPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  const std::string& request() const { return request_; }

  // Connects a client over a socket pair: the peer answers the upgrade properly.
  std::unique_ptr<transport::WebSocketTcp> Connect(util::RequestMode mode = util::CORVANE,
                                                   const std::string& token = "sk-test-credential",
                                                   int recv_ms = 2000, int send_ms = 2000,
                                                   int port = 443, const std::string& scheme = "ws") {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
    fd_ = sv[1];
    // The handshake needs both ends at once: the client constructor below sends the request and
    // expects the reply, so the peer answers from its own thread. Reading stops at the blank line,
    // at end of stream or at ReadExact's deadline; a reply is written in each case.
    std::thread server([this] {
      std::string req;
      // Reading one byte at a time stops exactly after the blank line, so anything the client
      // sends next stays in the socket for ReadClientFrame.
      char c;
      while (req.find("\r\n\r\n") == std::string::npos && ReadExact(&c, 1)) req.push_back(c);
      request_ = req;
      const std::string marker = "Sec-WebSocket-Key: ";
      const size_t at = req.find(marker);
      // The key is the Base64 text of 16 bytes, which is 24 characters with padding. Without the
      // header the key stays empty and the reply carries an accept value computed from that.
      std::string key = at == std::string::npos ? "" : req.substr(at + marker.size(), 24);
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         transport::WebSocketTcp::ComputeAcceptKey(key) + "\r\n\r\n";
      Write(resp.data(), resp.size());
    });
    util::WebSocketAddress addr;
    addr.scheme = scheme;
    addr.host = "peer.test";
    addr.port = port;
    addr.path = "v1/ws";
    std::unique_ptr<transport::WebSocketTcp> tcp;
    // An exception must not leave before the join below, since destroying a joinable std::thread
    // terminates the program. A failed handshake therefore reaches the test as a null pointer.
    try {
      tcp.reset(new transport::WebSocketTcp(util::SocketHandle(sv[0]), recv_ms, send_ms, addr, token,
                                            mode, nullptr));
    } catch (...) {
    }
    // After the join request_ is complete, so tests can read it through request() without a lock.
    server.join();
    return tcp;
  }

  bool ReadExact(void* dst, size_t n, int timeout_ms = 20000) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout restarts for every chunk, so it bounds each silence and not the whole read.
      // After Close the descriptor is -1, which poll ignores, so the call waits out the timeout
      // and returns false.
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t r = ::read(fd_, static_cast<char*>(dst) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool Write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed client into an error return; the default SIGPIPE
      // would end the whole test program. A short send is continued by the loop.
      ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  struct ClientFrame {
    int opcode = -1;
    bool fin = false;
    bool masked = false;
    uint8_t key[4] = {0, 0, 0, 0};
    size_t header_size = 0;
    std::vector<uint8_t> payload;
  };
  // Reads one frame the client sent, unmasking it.
  bool ReadClientFrame(ClientFrame* f) {
    // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of masking key.
    uint8_t h[14];
    if (!ReadExact(h, 2)) return false;
    util::wsheader_type hdr;
    // The first two bytes hold the mask bit and the 7-bit length code, which settle the header
    // size: a masked frame with code 126 has 2 + 2 + 4 = 8 bytes.
    transport::DecodeHeaderSize(h, &hdr);
    if (hdr.headerSize > 2 && !ReadExact(h + 2, hdr.headerSize - 2)) return false;
    transport::DecodeHeaderBody(h, hdr.headerSize, &hdr);
    f->opcode = hdr.opcode;
    f->fin = hdr.fin;
    f->masked = hdr.masked;
    f->header_size = hdr.headerSize;
    std::memcpy(f->key, hdr.maskingKey, 4);
    f->payload.assign(hdr.payloadLength, 0);
    if (hdr.payloadLength > 0 && !ReadExact(f->payload.data(), f->payload.size())) return false;
    // Masking is an XOR with the repeating key, so applying it a second time restores the payload.
    transport::ApplyWsMask(f->payload.data(), f->payload.size(), hdr.maskingKey);
    return true;
  }
  // Sends one unmasked server frame.
  bool SendFrame(int opcode, bool fin, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    f.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
    const uint64_t n = payload.size();
    // The shortest length form is used, big-endian and with the mask bit clear: 125 bytes give 7D,
    // 300 give 7E 01 2C, and 65536 give 7F followed by 00 00 00 00 00 01 00 00.
    if (n <= 125) {
      f.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
      f.push_back(126);
      f.push_back(static_cast<uint8_t>(n >> 8));
      f.push_back(static_cast<uint8_t>(n));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return Write(f.data(), f.size());
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone so the destructor does not close the number again, which by
    // then may belong to another open file.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string request_;
};

}  // namespace transport_test

#endif  // TESTS_SPEECH_CLIENT_TRANSPORT_TRANSPORT_TEST_UTIL_H_
