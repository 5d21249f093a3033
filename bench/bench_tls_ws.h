// Loopback pieces shared by the WebSocket benchmarks: a throw-away CA, an in-process TLS
// WebSocket sink that answers the upgrade and drains everything after it, and a minimal
// OpenSSL client that frames and masks binary messages the way any small client would (the
// ceiling the SDK's sender is measured against).
#ifndef BENCH_BENCH_TLS_WS_H_
#define BENCH_BENCH_TLS_WS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "speech_client/transport/WebSocketTcp.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace bench_ws {

// One CA and server certificate per program; SSL_CERT_FILE makes the SDK trust the CA.
struct Certs {
  testing_support::TempDir dir;
  testing_support::TestCerts files;
  bool ok = false;
  Certs() {
    ok = testing_support::MakeTestCerts(dir.path(), &files);
    if (ok) ::setenv("SSL_CERT_FILE", files.ca_file.c_str(), 1);
  }
};
inline const Certs& GetCerts() {
  static Certs certs;
  return certs;
}

inline int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one TLS connection on 127.0.0.1, answers the WebSocket upgrade and then only
// counts the bytes that arrive (no parsing: the sink must stay cheaper than any sender).
class TlsSink {
 public:
  TlsSink() {
    // A peer gone mid-write must fail the write, not end the benchmark program.
    ::signal(SIGPIPE, SIG_IGN);
    const Certs& certs = GetCerts();
    if (!certs.ok) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certs.files.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.files.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listen_fd_ = ListenLoopback(&port_);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~TlsSink() {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    const int c = conn_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }
  // Steady-clock ns of the read that brought the stream (after the upgrade) to at least
  // `offset` bytes: when a frame ending there reached the service. -1 when not (yet) read.
  int64_t ReadAt(uint64_t offset) const {
    std::lock_guard<std::mutex> lock(reads_mutex_);
    for (const auto& r : reads_) {
      if (r.second >= offset) return r.first;
    }
    return -1;
  }
  // Waits (bounded) until `offset` bytes were read; then ReadAt(offset).
  int64_t WaitReadAt(uint64_t offset) const { return WaitBytes(offset) ? ReadAt(offset) : -1; }
  // Waits (bounded) until at least `n` bytes after the upgrade arrived.
  bool WaitBytes(uint64_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return bytes() >= n;
  }

 private:
  void Serve() {
    const int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    conn_.store(c);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char ch;
      while (req.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &ch, 1) == 1) req += ch;
      const size_t at = req.find("Sec-WebSocket-Key: ");
      const std::string key = at == std::string::npos ? "" : req.substr(at + 19, 24);
      const std::string resp =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          transport::WebSocketTcp::ComputeAcceptKey(key) + "\r\n\r\n";
      if (SSL_write(ssl, resp.data(), static_cast<int>(resp.size())) > 0) {
        std::vector<char> buf(1 << 16);
        for (;;) {
          const int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (r <= 0) break;
          const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
          const uint64_t total =
              bytes_.fetch_add(static_cast<uint64_t>(r), std::memory_order_acq_rel) +
              static_cast<uint64_t>(r);
          std::lock_guard<std::mutex> lock(reads_mutex_);
          reads_.emplace_back(now, total);
        }
      }
    }
    SSL_free(ssl);
    conn_.store(-1);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex reads_mutex_;
  std::vector<std::pair<int64_t, uint64_t>> reads_;  // guarded by reads_mutex_: (ns, total)
  std::thread thread_;
};

// Bytes of one masked client frame with `payload` bytes.
inline uint64_t ClientFrameBytes(size_t payload) {
  return (payload <= 125 ? 2 : (payload <= 0xffff ? 4 : 10)) + 4 + payload;
}

// A minimal WebSocket client on OpenSSL: blocking socket, one reused frame buffer, mask keys
// from a pool of RAND_bytes, a plain 64-bit masking loop, one SSL_write per frame.
class MinimalWsClient {
 public:
  explicit MinimalWsClient(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, GetCerts().files.ca_file.c_str(), nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const std::string req =
        "GET /bench HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return;
    std::string resp;
    char ch;
    while (resp.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &ch, 1) == 1) resp += ch;
    ok_ = resp.compare(0, 12, "HTTP/1.1 101") == 0;
  }
  ~MinimalWsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }

  // One masked binary frame; the payload count or -1.
  int SendBinary(const uint8_t* data, size_t len) {
    const size_t header = (len <= 125 ? 2 : (len <= 0xffff ? 4 : 10)) + 4;
    if (frame_.size() < header + len) frame_.resize(header + len);
    uint8_t* f = frame_.data();
    f[0] = 0x82;
    size_t pos = 2;
    if (len <= 125) {
      f[1] = static_cast<uint8_t>(0x80 | len);
    } else if (len <= 0xffff) {
      f[1] = 0x80 | 126;
      f[2] = static_cast<uint8_t>(len >> 8);
      f[3] = static_cast<uint8_t>(len);
      pos = 4;
    } else {
      f[1] = 0x80 | 127;
      for (int i = 0; i < 8; ++i) f[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (56 - 8 * i));
      pos = 10;
    }
    if (key_at_ + 4 > sizeof(keys_)) {
      if (RAND_bytes(keys_, sizeof(keys_)) != 1) return -1;
      key_at_ = 0;
    }
    uint8_t* key = f + pos;
    std::memcpy(key, keys_ + key_at_, 4);
    key_at_ += 4;
    pos += 4;
    uint64_t k8;
    uint32_t k4;
    std::memcpy(&k4, key, 4);
    k8 = (static_cast<uint64_t>(k4) << 32) | k4;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t v;
      std::memcpy(&v, data + i, 8);
      v ^= k8;
      std::memcpy(f + pos + i, &v, 8);
    }
    for (; i < len; ++i) f[pos + i] = data[i] ^ key[i & 3];
    size_t off = 0;
    const size_t total = header + len;
    while (off < total) {
      const int w = SSL_write(ssl_, f + off, static_cast<int>(total - off));
      if (w <= 0) return -1;
      off += static_cast<size_t>(w);
    }
    return static_cast<int>(len);
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<uint8_t> frame_;
  uint8_t keys_[1024];
  size_t key_at_ = sizeof(keys_);
};

// A "wss" address for 127.0.0.1:port.
inline util::WebSocketAddress WssAddress(int port) {
  util::WebSocketAddress a;
  a.scheme = "wss";
  a.host = "127.0.0.1";
  a.port = port;
  a.path = "bench";
  return a;
}

}  // namespace bench_ws

#endif  // BENCH_BENCH_TLS_WS_H_
