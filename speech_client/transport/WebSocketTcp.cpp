/*
 * Opens a client WebSocket over TCP, with TLS when the scheme asks for it, and yields an object
 * only once the server has accepted the upgrade. ConnectTo checks the address and credential,
 * creates the socket, resolves the name, connects without blocking and hands the descriptor to the
 * constructor, which runs SetUpTls and then ConnectToHttp. The TCP wait, the handshake and the
 * reading of the response share one attempt deadline, so a slow stage leaves less for the next.
 * Errors leave as exceptions: through the fail lambda in ConnectTo, and mostly through exp_msg and
 * Fail afterwards.
 */
#include "speech_client/transport/WebSocketTcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/text_utils.h"
#include "speech_client/transport/InetAddress.h"
#include "speech_client/transport/SocketFuncs.h"

namespace transport {

const char* const TOKEN = "X-QSP-Token";
const char* const APIKEY_AUTHORIZATION = "Authorization: bearer";
const char* const SEC_WS_VER = "13";

namespace {

constexpr const char* kTag = "WebSocketTcp";
constexpr int kDefaultSendTimeoutMs = 5000;
constexpr int kDefaultRecvTimeoutMs = 12000;
// Counts the newline: 1022 characters plus '\n' still pass, while 1023 bytes without one make
// ReadHttpLine return 2.
constexpr size_t kMaxHttpLine = 1023;
// Counts the closing blank line too, as ConnectToHttp tests the number before it looks for that
// line: 99 headers and the blank line pass, 100 headers do not.
constexpr int kMaxHttpHeaderLines = 100;
// Thrown for a refused scheme, address or port, and for a plain-text target outside loopback.
constexpr int kAddressError = 10000018;
using Clock = std::chrono::steady_clock;
// TCP keep-alive: first probe after 10 s of silence, then every 5 s, given up after 3.
constexpr int kKeepAliveIdleS = 10;
constexpr int kKeepAliveIntervalS = 5;
// With the values above, a peer that stops answering is given up about 10 + 3 x 5 = 25 s after its
// last sign of life.
constexpr int kKeepAliveProbes = 3;

std::string Num(long long v) { return convsdk::TextUtils::to_string(v); }

bool HasControlChar(const std::string& s) {
  // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Small frames (a 20 ms audio packet, a command) go out at once: with Nagle the second of two
// back-to-back writes waits for the peer's delayed ACK (~40 ms). Keep-alive probing finds a
// peer that vanished without a word even while nothing is being sent. Failures only log: the
// connection works without them.
void TuneStreamSocket(int fd, void* tag) {
  auto set = [fd, tag](int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
      convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] setsockopt %s failed: %s", tag, what,
                              std::strerror(errno));
    }
  };
  set(IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  set(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
#ifdef TCP_KEEPIDLE
  set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS, "TCP_KEEPIDLE");
  set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS, "TCP_KEEPINTVL");
  set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "TCP_KEEPCNT");
#endif
}

std::string Lower(std::string s) {
  // Through unsigned char because std::tolower is undefined for negative values, which a plain
  // char above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

enum class SchemeKind { kPlain, kTls, kRefused };

// An empty scheme counts as plain text, which ConnectTo then accepts for loopback addresses only.
SchemeKind ClassifyScheme(const std::string& scheme) {
  const std::string s = Lower(scheme);
  if (s.empty() || s == "ws" || s == "http") return SchemeKind::kPlain;
  if (s == "wss" || s == "https") return SchemeKind::kTls;
  return SchemeKind::kRefused;
}

// The host may have its own SIGPIPE handler; only the default (terminate) is replaced.
void IgnoreSigpipe() {
  static std::once_flag once;
  // Checked and replaced once per process. With the signal ignored, a write to a connection the
  // peer has closed returns EPIPE instead of ending the process.
  std::call_once(once, [] {
    struct sigaction old;
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ign;
      std::memset(&ign, 0, sizeof(ign));
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

std::string Base64(const unsigned char* data, size_t len) {
  // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. 16 bytes need 4 x 6 + 1 = 25, and the resize below cuts the NUL off to leave 24.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(len));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool RandomBytes(unsigned char* out, size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) == 1) return true;
  // The kernel steps in when OpenSSL's generator fails. getrandom may deliver less than asked or
  // be interrupted, so the loop goes on from out + got until len bytes are there.
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::getrandom(out + got, len - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string OpenSslErrorText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Negative once the deadline has passed. Callers must clamp it before poll, which takes a negative
// time-out as "wait forever".
int64_t MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

void WebSocketTcp::SslDeleter::operator()(SSL* s) const { SSL_free(s); }
void WebSocketTcp::SslDeleter::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

std::string WebSocketTcp::MakeSecWsKey() {
  unsigned char nonce[16];
  if (!RandomBytes(nonce, sizeof(nonce))) {
    throw util::ExceptionWithString("no random source for Sec-WebSocket-Key", 312);
  }
  return Base64(nonce, sizeof(nonce));
}

// Hashes the key in its Base64 text form, not the decoded nonce. The 20-byte digest becomes 28
// characters, which ConnectToHttp compares with the server's header.
std::string WebSocketTcp::ComputeAcceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof(digest));
}

// Builds both the real header and its log copy, so the two can differ in the credential alone. The
// caller adds the line end.
std::string WebSocketTcp::AuthLine(util::RequestMode mode, const std::string& token, bool masked) {
  const std::string value = masked ? convsdk::MaskSecret(token) : token;
  if (mode == util::CORVANE) return std::string(APIKEY_AUTHORIZATION) + " " + value;
  return std::string(TOKEN) + ": " + value;
}

// Returns a connection whose upgrade is complete, or throws. The descriptor belongs to fd until it
// is moved into the constructor at the end, so the error paths before that point have a single
// owner to reset.
std::unique_ptr<WebSocketTcp> WebSocketTcp::ConnectTo(const util::WebSocketAddress& address,
                                                      int timeOut, std::string token,
                                                      util::RequestMode mode, int dns_timeout,
                                                      int send_timeout_on_httpdns,
                                                      int send_timeout_on_localdns,
                                                      int recv_timeout, std::string host,
                                                      void* tag,
                                                      std::shared_ptr<WakeSignal> cancel) {
  using convsdk::logsdk::Log;
  SocketFuncs::Startup();
  IgnoreSigpipe();

  // Refuse what cannot make a sound request before any socket exists.
  if (ClassifyScheme(address.scheme) == SchemeKind::kRefused) {
    Log::e(kTag, __LINE__, "[%p] unsupported scheme %s", tag, address.scheme.c_str());
    throw util::ExceptionWithString("ERROR: unsupported WebSocket scheme: " + address.scheme,
                                    kAddressError);
  }
  // Host and path go into the request head as they are, where a line break would end the header
  // line early and start another.
  if (HasControlChar(address.host) || HasControlChar(address.path) || HasControlChar(host) ||
      HasControlChar(address.scheme)) {
    Log::e(kTag, __LINE__, "[%p] control character in the service address", tag);
    throw util::ExceptionWithString("ERROR: control character in WebSocket address", kAddressError);
  }
  // Must come before the cast to uint16_t further down, which would turn 65617 into port 81.
  if (address.port < 1 || address.port > 65535) {
    Log::e(kTag, __LINE__, "[%p] bad port %d", tag, address.port);
    throw util::ExceptionWithString("ERROR: bad WebSocket port: " + Num(address.port), kAddressError);
  }
  // The token becomes part of a header line as well. The messages carry it masked only.
  if (HasControlChar(token)) {
    Log::e(kTag, __LINE__, "[%p] control character in the credential %s", tag,
           convsdk::MaskSecret(token).c_str());
    throw util::ExceptionWithString(
        "ERROR: control character in the credential " + convsdk::MaskSecret(token), 314);
  }

  rlimit lim{0, 0};
  const bool have_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0;
  if (have_limit) {
    Log::d(kTag, __LINE__, "[%p] Soft limit: %lu, Hard limit: %lu", tag,
           static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(lim.rlim_max));
  } else {
    Log::w(kTag, __LINE__, "[%p] Failed to get file descriptor limits.", tag);
  }
  util::SocketHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Out of descriptors: the soft limit is doubled up to the hard one and the socket tried again,
  // for example 1024, 2048, 4096 under a hard limit of 4096. Re-reading lim each turn is what ends
  // the loop at the hard limit. The raised limit stays in force for the whole process.
  while (!fd.valid() && errno == EMFILE && have_limit && lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_cur * 2, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) break;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Log::d(kTag, __LINE__, "[%p] Soft change limit: %lu, new sockfd: %d", tag,
           static_cast<unsigned long>(lim.rlim_cur), fd.get());
  }
  Log::d(kTag, __LINE__, "[%p] SOCKET FD = %d(FD_SETSIZE:%d,rlim_cur:%lu) CONNECT TO %s:%d", tag,
         fd.get(), 1024, static_cast<unsigned long>(lim.rlim_cur), address.host.c_str(),
         address.port);
  if (!host.empty() && address.host.empty()) {
    Log::d(kTag, __LINE__,
           "[%p] websocket connect directly host:%s, port:%d, send_timeout_on_httpdns:%d, "
           "send_timeout_on_localdns:%d.",
           tag, host.c_str(), address.port, send_timeout_on_httpdns, send_timeout_on_localdns);
  } else {
    Log::d(kTag, __LINE__,
           "[%p] websocket connect url:%s, port:%d, send_timeout_on_httpdns:%d, "
           "send_timeout_on_localdns:%d.",
           tag, address.host.c_str(), address.port, send_timeout_on_httpdns,
           send_timeout_on_localdns);
  }
  Log::d(kTag, __LINE__,
         "[%p] websocket(%d) timeOut:%d, dns_timeout:%d, send_timeout_on_httpdns:%d, "
         "send_timeout_on_localdns:%d, recv_timeout:%d",
         tag, fd.get(), timeOut, dns_timeout, send_timeout_on_httpdns, send_timeout_on_localdns,
         recv_timeout);

  std::string exp_msg;
  std::string ip;
  // Reads ip and fd at the moment of the call, so it has to run before fail resets the descriptor.
  auto coordinates = [&]() {
    return " host=" + address.host + " port=" + Num(address.port) + " ip=" + ip +
           " sockfd=" + Num(fd.get());
  };
  // Every failure here closes the socket, empties the name cache and throws.
  auto fail = [&](int code, bool log_text) {
    fd.reset();
    if (log_text) Log::e(kTag, __LINE__, "[%p] connect failed: %s", tag, exp_msg.c_str());
    // With the cache empty, the next attempt looks the name up afresh rather than returning to an
    // address that just failed.
    InetAddress::ClearDnsCache();
    throw util::ExceptionWithString(exp_msg, code);
  };

  int send_timeout;
  // A non-empty host means the target is already a numeric address and no lookup is made:
  // address.host is used, or host itself when address.host is empty.
  if (!host.empty()) {
    ip = address.host.empty() ? host : address.host;
    send_timeout = send_timeout_on_httpdns;
  } else {
    if (!InetAddress::GetInetAddressByHostname(address.host, ip, dns_timeout, exp_msg)) {
      exp_msg += coordinates();
      fail(315, true);
    }
    send_timeout = send_timeout_on_localdns;
  }
  int recv_during_connect = recv_timeout;
  // A positive timeOut overrides the send time-out chosen above: timeOut 3000 with
  // send_timeout_on_localdns 8000 waits 3000 ms at most. The result also becomes the connection's
  // later send time-out.
  if (timeOut >= 1) {
    send_timeout = timeOut;
    recv_during_connect = timeOut;
  }
  if (send_timeout < 1) send_timeout = kDefaultSendTimeoutMs;
  // One bound for the whole attempt; the name lookup above has no time-out of its own.
  const auto attempt_deadline = Clock::now() + std::chrono::milliseconds(kMaxConnectMs);
  Log::d(kTag, __LINE__,
         "[%p] websocket connect ip is %s, send_timeout.tv_sec %d send_timeout.tv_usec %d, "
         "recv_timeout.tv_sec %d recv_timeout.tv_usec %d",
         tag, ip.c_str(), send_timeout / 1000, (send_timeout % 1000) * 1000,
         recv_during_connect / 1000, (recv_during_connect % 1000) * 1000);

  if (!fd.valid()) {
    exp_msg = "socket create failed" + coordinates() + " errstr=" + std::strerror(errno);
    fail(319, true);
  }
  InetAddress inet(ip, static_cast<uint16_t>(address.port));
  if (!inet.pton(ip)) {
    Log::e(kTag, __LINE__, "[%p] pton failed", tag);
    exp_msg = "pton failed host=" + address.host + " port=" + Num(address.port) + " ip=" + ip;
    fail(315, true);
  }
  // The last word on plain text: the address the socket is about to reach, whatever led
  // here (a name, a direct host), must be this machine's, or the credential would cross the
  // network in clear.
  if (ClassifyScheme(address.scheme) == SchemeKind::kPlain &&
      (ntohl(inet.getAddr().sin_addr.s_addr) >> 24) != 127) {
    Log::e(kTag, __LINE__, "[%p] plain-text connection to %s refused: not a loopback address",
           tag, ip.c_str());
    exp_msg = "ERROR: a plain-text (ws://) connection to " + ip +
              " is refused: not a loopback address, the credential would travel in clear";
    // Passing false avoids a second log line, since the refusal was logged just above.
    fail(kAddressError, false);
  }
  TuneStreamSocket(fd.get(), tag);
  const int flags = ::fcntl(fd.get(), F_GETFL, 0);
  if (flags < 0) {
    exp_msg = "fcntl get failed" + coordinates() + " errstr=" + std::strerror(errno);
    fail(319, true);
  }
  // From here connect returns at once and poll enforces the time-out. The mode is not switched
  // back, and the handshake loop in SetUpTls relies on it to get WANT_READ or WANT_WRITE instead
  // of blocking.
  if (::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    exp_msg = "fcntl set failed" + coordinates() + " errstr=" + std::strerror(errno);
    fail(319, true);
  }
  const sockaddr_in& sa = inet.getAddr();
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  // An interrupted connect carries on in the background, so EINTR is waited for like EINPROGRESS
  // rather than answered with a second connect.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    // Saved first, because the logging below may change errno.
    const int err = errno;
    Log::e(kTag, __LINE__, "[%p] select with error %s", tag, std::strerror(err));
    // A refused or unreachable peer is a connect failure like one reported after the wait.
    if (err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT ||
        err == ECONNRESET) {
      exp_msg = "connect error" + coordinates() + " errstr=" + std::strerror(err);
      fail(51, true);
    }
    // What is left points at the local call rather than the peer, hence 319 instead of 51.
    exp_msg = "select error" + coordinates() + " strerror=" + std::strerror(err);
    fail(319, true);
  }
  // A connect that finished at once has rc 0 and skips the whole wait.
  if (rc != 0) {
    Log::d(kTag, __LINE__, "[%p] connect in progress", tag);
    const auto deadline =
        std::min(attempt_deadline, Clock::now() + std::chrono::milliseconds(send_timeout));
    int pr;
    pollfd pfds[2];
    pollfd& pfd = pfds[0];
    // Watching the signal's descriptor as well ends the wait as soon as it is raised. Without a
    // usable one, a cancellation is noticed only after the poll returns.
    const nfds_t watched = cancel && cancel->fd() >= 0 ? 2 : 1;
    do {
      pfds[0] = {fd.get(), POLLOUT, 0};
      if (watched == 2) pfds[1] = {cancel->fd(), POLLIN, 0};
      // Recomputed on every turn, so repeated interruptions by signals cannot stretch the
      // deadline.
      const int64_t left = MsLeft(deadline);
      pr = left <= 0 ? 0 : ::poll(pfds, watched, static_cast<int>(left));
    } while (pr < 0 && errno == EINTR);
    // Must precede the tests of pr: a wake-up through pfds[1] gives pr = 1 with no POLLOUT on the
    // socket, which would be reported as "select failed" further down. A cancellation also wins
    // over a connect that completed at the same moment.
    if (cancel && cancel->Raised()) {
      Log::w(kTag, __LINE__, "[%p] connect cancelled", tag);
      exp_msg = "connect cancelled during the TCP connect" + coordinates();
      fail(51, true);
    }
    if (pr == 0) {
      exp_msg = "connect timeout" + coordinates() + " rc=0 errstr=" + std::strerror(ETIMEDOUT);
      fail(51, true);
    }
    if (pr < 0) {
      const int err = errno;
      Log::e(kTag, __LINE__, "[%p] connect failed with %s", tag, std::strerror(err));
      exp_msg = "connect failed" + coordinates() + " errstr=" + std::strerror(err);
      fail(51, false);
    }
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from failure.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      exp_msg = "connect error" + coordinates() + " errstr=" + std::strerror(so_error);
      fail(51, true);
    }
    if ((pfd.revents & POLLOUT) == 0) {
      Log::e(kTag, __LINE__, "[%p] rc is %d", tag, pr);
      exp_msg = "select failed" + coordinates() + " rc=" + Num(pr) + " errstr=" + std::strerror(EIO);
      fail(319, true);
    }
    Log::d(kTag, __LINE__, "[%p] connect done", tag);
  }
  Log::d(kTag, __LINE__, "[%p] connect to fd %d done", tag, fd.get());
  // Covers the connect that finished at once and never reached the check inside the wait.
  if (cancel && cancel->Raised()) {
    exp_msg = "connect cancelled during the TCP connect" + coordinates();
    fail(51, true);
  }
  // Here recv_timeout wins over timeOut, the reverse of the send side: 8000 and 3000 give 8000, 0
  // and 3000 give 3000, 0 and 0 give 12000.
  int recv_ms = recv_timeout >= 1 ? recv_timeout : (timeOut >= 1 ? timeOut : kDefaultRecvTimeoutMs);
  // What the TCP connect has left of the attempt. Kept at 1 or more because the constructor reads
  // a smaller value as "no budget given" and would start again with the full kMaxConnectMs.
  const int64_t budget = std::max<int64_t>(1, MsLeft(attempt_deadline));
  return std::unique_ptr<WebSocketTcp>(new WebSocketTcp(std::move(fd), recv_ms, send_timeout,
                                                        address, token, mode, tag,
                                                        std::move(cancel),
                                                        static_cast<int>(budget)));
}

// Runs the TLS and HTTP stages itself, so no object exists without a finished upgrade. When a
// stage throws, ~WebSocketTcp does not run; the base class and the members release the descriptor
// and the TLS objects.
WebSocketTcp::WebSocketTcp(util::SocketHandle fd, int recv_timeout_ms, int send_timeout_ms,
                           const util::WebSocketAddress& address, const std::string& token,
                           util::RequestMode request_mode, void* owner_tag,
                           std::shared_ptr<WakeSignal> wake, int handshake_budget_ms)
    : Socket(std::move(fd), recv_timeout_ms, std::move(wake)),
      mode(request_mode),
      sendTimeoutMs_(send_timeout_ms >= 1 ? send_timeout_ms : kDefaultSendTimeoutMs),
      host_(address.host),
      port_(address.port) {
  tag.store(owner_tag);
  int budget = handshake_budget_ms >= 1 ? handshake_budget_ms : kMaxConnectMs;
  if (budget > kMaxConnectMs) budget = kMaxConnectMs;
  // Kept as milliseconds since the steady clock's epoch, the same unit StageDeadlineMs and
  // ReadHttpLine calculate with.
  attemptDeadlineMs_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count() +
      budget;
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] new WebSocketTcp(%d) timeout:%d", owner_tag,
                          getSockfd(), recvTimeoutMs_);
  // Made before the request is sent and kept afterwards, since ConnectToHttp derives the expected
  // Sec-WebSocket-Accept from it.
  secWsKey = MakeSecWsKey();
  secWsKeyLine = "Sec-WebSocket-Key: " + secWsKey;
  // TLS has to come first: it sets isSsl, by which ReadHttpLine chooses between SslRead and
  // RecvFor.
  if (ClassifyScheme(address.scheme) == SchemeKind::kTls) SetUpTls(address);
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] start connect to http", owner_tag);
  if (!ConnectToHttp(address, token)) {
    // Asked before the general failure, so that a cancelled upgrade is reported with 51 and not
    // 314.
    if (Interrupted()) FailCancelled("upgrade");
    exp_msg += " host=" + host_ + " port=" + Num(port_) + " sockfd=" + Num(getSockfd()) +
               " token" + convsdk::MaskSecret(token);
    Fail(314);
  }
  if (isSsl) {
    std::lock_guard<std::mutex> lock(ioMutex_);
    convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] ssl get cipher: %s", owner_tag,
                            SSL_get_cipher(ssl.get()));
  }
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] end connect to http", owner_tag);
}

WebSocketTcp::~WebSocketTcp() {
  void* t = tag.load();
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] \t\t\t\tWebSocketTcp destructor", t);
  if (CheckSockfdValid()) Shutdown();
  {
    // The lock keeps the handle from being freed in the middle of an SSL call made under ioMutex_.
    std::lock_guard<std::mutex> lock(ioMutex_);
    ssl.reset();
    sslCtx.reset();
  }
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] \t\t\t\tWebSocketTcp destructor done", t);
}

std::string WebSocketTcp::Coordinates() const {
  return " host=" + host_ + " port=" + Num(port_) + " sockfd=" + Num(getSockfd());
}

// Does not return: SetUpTls counts on the throw to leave its checks. exp_msg must be complete
// beforehand, as it is both logged and thrown.
void WebSocketTcp::Fail(int code) {
  convsdk::logsdk::Log::e(kTag, __LINE__, "[%p] connection failed(%d): %s", tag.load(), code,
                          exp_msg.c_str());
  // The base destructor closes the descriptor once; the TLS objects go with the members.
  throw util::ExceptionWithString(exp_msg, code);
}

// Gives each stage a fresh receive time-out, cut off at the end of the attempt: with 12000 ms
// allowed and 5000 ms of the attempt left, the stage gets 5000.
int64_t WebSocketTcp::StageDeadlineMs() const {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  return std::min<int64_t>(now + recvTimeoutMs_, attemptDeadlineMs_);
}

void WebSocketTcp::FailCancelled(const char* stage) {
  convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] connect cancelled during the %s", tag.load(),
                          stage);
  exp_msg = std::string("connect cancelled during the ") + stage + Coordinates();
  Fail(51);
}

std::string WebSocketTcp::TlsVersion() const {
  // A plain connection has no TLS version and yields an empty string.
  if (!isSsl) return std::string();
  std::lock_guard<std::mutex> lock(ioMutex_);
  return ssl ? SSL_get_version(ssl.get()) : "";
}

// Builds the context and the handle, then drives SSL_connect to its end. It returns only with
// isSsl set; otherwise it throws 312 for a set-up step, 313 for the handshake or 51 for a
// cancellation.
void WebSocketTcp::SetUpTls(const util::WebSocketAddress& address) {
  using convsdk::logsdk::Log;
  void* t = tag.load();
  Log::d(kTag, __LINE__, "[%p] new openssl", t);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  auto setup_fail = [&](const char* what) {
    exp_msg = std::string(what) + Coordinates() + " errno=" + Num(static_cast<long long>(ERR_peek_last_error()));
    Fail(312);
  };
  const SSL_METHOD* method = TLS_client_method();
  if (method == nullptr) setup_fail("SSLv23_client_method fail");
  sslCtx.reset(SSL_CTX_new(method));
  if (!sslCtx) setup_fail("SSL_CTX_new fail");
  SSL_CTX* ctx = sslCtx.get();
  // The moving-buffer mode lets a write that came back unfinished be repeated with the same bytes
  // at another address, which OpenSSL otherwise rejects as a bad retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  Log::d(kTag, __LINE__, "[%p] ssl ctx mode %ld", t, SSL_CTX_get_mode(ctx));
  Log::d(kTag, __LINE__, "OpenSSL version: %s", OpenSSL_version(OPENSSL_VERSION));
  // Renegotiation is refused so that a write never has to read records the reader waits for.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) setup_fail("SSL_CTX_set_min_proto_version fail");
  // On a client this makes SSL_connect itself fail when the certificate does not verify, so no
  // separate check follows a successful handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    Log::w(kTag, __LINE__, "[%p] no default trust store; the handshake will not verify", t);
  }
  ssl.reset(SSL_new(ctx));
  if (!ssl) setup_fail("SSL_new fail");
  const std::string& name = address.host;
  unsigned char ipbuf[16];
  // Only the parse result counts; ipbuf is just scratch space, with 16 bytes to fit an IPv6
  // address.
  const bool is_ip = inet_pton(AF_INET, name.c_str(), ipbuf) == 1 ||
                     inet_pton(AF_INET6, name.c_str(), ipbuf) == 1;
  // An empty name, possible when only a direct address was given, would make SSL_set1_host drop
  // the name check, so it is refused.
  if (name.empty()) setup_fail("no host name to verify");
  if (is_ip) {
    // An address literal is verified against the certificate's IP entries; SNI carries
    // names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
      setup_fail("X509_VERIFY_PARAM_set1_ip_asc fail");
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1) {
      Log::d(kTag, __LINE__, "[%p] Set SNI %s success", t, name.c_str());
    } else {
      Log::w(kTag, __LINE__, "[%p] Error setting SNI host name", t);
    }
    // This ties the certificate to the host name, so its failure is fatal, whereas a failed SNI
    // call only loses the hint that helps the server choose a certificate.
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1) setup_fail("SSL_set1_host fail");
  }
  // The handle borrows the descriptor: SSL_free does not close it, and the base class stays its
  // only owner.
  if (SSL_set_fd(ssl.get(), getSockfd()) != 1) setup_fail("SSL_set_fd fail");

  Log::d(kTag, __LINE__, "[%p] start ssl connect", t);
  Log::d(kTag, __LINE__, "[%p] SSL_connect ...", t);
  // Taken once, outside the loop, so the round trips of the handshake do not renew the time-out.
  const int64_t deadline_ms = StageDeadlineMs();
  for (;;) {
    int r, e, sys;
    unsigned long queued;
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      // SSL_get_error also consults this thread's error queue, so old entries have to go before
      // the call. The result, errno and the queue are then read under the same lock, before
      // another call can change them.
      ERR_clear_error();
      r = SSL_connect(ssl.get());
      e = SSL_get_error(ssl.get(), r);
      sys = errno;
      queued = ERR_peek_error();
    }
    if (r == 1) {
      Log::d(kTag, __LINE__, "[%p] SSL_connect done.ret=%d", t, r);
      break;
    }
    // Stays -1 when no wait took place, so the error text below can tell a time-out from a failure
    // inside OpenSSL.
    int w = -1;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int64_t left =
          deadline_ms -
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
              .count();
      // Waits for the direction OpenSSL asked for, without holding ioMutex_. A result of 1 means
      // ready, and SSL_connect is called again to continue where it stopped.
      w = left <= 0 ? kTimedOut
                    : WaitIo(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left), true);
      if (w == 1) continue;
      if (w == kInterrupted) FailCancelled("TLS handshake");
    } else if (e == SSL_ERROR_SYSCALL && sys == EINTR && queued == 0) {
      continue;
    }
    Log::e(kTag, __LINE__, "[%p] SSL_connect failed.ret=%d", t, r);
    exp_msg = "ssl connect failed host=" + host_ + " port=" + Num(port_) +
              " sockfd=" + Num(getSockfd()) + " err_code=" + Num(e);
    if (w == kTimedOut) {
      exp_msg += " err_mesg=handshake timeout";
    } else if (e == SSL_ERROR_SYSCALL) {
      // An empty queue together with errno 0 means the peer closed the stream in the middle of the
      // handshake.
      exp_msg += queued != 0 ? " err_mesg=OpenSSL error: " + OpenSslErrorText(queued)
                             : std::string(" err_mesg=I/O error: ") +
                                   (sys != 0 ? std::strerror(sys) : "unexpected end of stream");
    } else if (queued != 0) {
      exp_msg += " err_mesg=OpenSSL error: " + OpenSslErrorText(queued);
    }
    // Adds the certificate's own reason, such as an expired date or a host mismatch, which the
    // queued error only gives as a failed verification.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      exp_msg += std::string(" verify=") + X509_verify_cert_error_string(verify);
    }
    Fail(313);
  }
  // Set last, so that it stands for a completed handshake.
  isSsl = true;
}

// Returns 1 for a line, its newline included, 2 when the line is full without one, 0 on time-out,
// -1 on error and kInterrupted on cancellation. It reads single bytes so as to take nothing beyond
// the header's end, where the server's first frame may follow directly.
int WebSocketTcp::ReadHttpLine(std::string* line, int64_t deadline_ms) {
  // deadline_ms: steady-clock milliseconds since the clock's epoch.
  line->clear();
  while (line->size() < kMaxHttpLine) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now().time_since_epoch())
                            .count();
    // Worked out anew for each byte, so a server that sends slowly cannot extend the deadline.
    const int64_t left = deadline_ms - now;
    if (left <= 0) return 0;
    unsigned char c = 0;
    int r;
    int err = 0;
    if (isSsl) {
      r = SslRead(&c, 1, static_cast<int>(left), err);
    } else {
      try {
        r = RecvFor(&c, 1, static_cast<int>(left));
      } catch (const util::ExceptionWithString&) {
        // The plain path reports errors by exception; turning them into -1 gives both paths the
        // same result codes.
        r = -1;
      }
    }
    if (r == kInterrupted) return kInterrupted;
    if (r == kTimedOut) return 0;
    if (r < 0) return -1;
    line->push_back(static_cast<char>(c));
    if (c == '\n') return 1;
  }
  return 2;
}

// Returns false with the details appended to exp_msg, and the constructor adds the coordinates and
// throws 314. A bad status is the exception and throws 301 from here.
bool WebSocketTcp::ConnectToHttp(const util::WebSocketAddress& address, const std::string& token) {
  using convsdk::logsdk::Log;
  void* t = tag.load();
  // The slash is supplied here, so the path comes without one: "v1/ws" gives "GET /v1/ws".
  std::string head = "GET /" + address.path + " HTTP/1.1\r\n";
  // Only port 80 is left out, whatever the scheme, so TLS on 443 sends "Host: name:443".
  head += address.port == 80 ? "Host: " + address.host + "\r\n"
                             : "Host: " + address.host + ":" + Num(address.port) + "\r\n";
  head += "Upgrade: websocket\r\n";
  head += "Connection: Upgrade\r\n";
  head += secWsKeyLine + "\r\n";
  head += std::string("Sec-WebSocket-Version: ") + SEC_WS_VER + "\r\n";
  // The double line end closes the head, so the credential line has to remain the last one.
  const std::string request = head + AuthLine(mode, token, false) + "\r\n\r\n";
  const std::string for_log = head + AuthLine(mode, token, true) + "\r\n\r\n";
  Log::d(kTag, __LINE__, "[%p] ws_write(%dbytes):\n%s", t, static_cast<int>(request.size()),
         for_log.c_str());
  int err = 0;
  const int w = ws_write(request.data(), request.size(), err);
  if (w < static_cast<int>(request.size())) {
    Log::e(kTag, __LINE__, "[%p] ws_write failed %d", t, w);
    exp_msg += " write cmd=" + for_log + " write ret=" + Num(w);
    return false;
  }
  Log::d(kTag, __LINE__, "[%p] send http head to server", t);
  // One deadline covers the status line and all the headers together.
  const int64_t deadline = StageDeadlineMs();
  std::string line;
  int r = ReadHttpLine(&line, deadline);
  // No text is added here, because the constructor sees Interrupted() and writes its own message.
  if (r == kInterrupted) return false;
  if (r < 1) {
    exp_msg += r == 0 ? " ws read first line fail (timeout)" : " ws read first line fail";
    return false;
  }
  Log::d(kTag, __LINE__, "[%p] http: %s", t, line.c_str());
  if (r == 2) {
    Log::e(kTag, __LINE__, "[%p] ERROR: Got invalid status line connecting to: %s", t, host_.c_str());
    exp_msg += " SSL_read first line error read line=" + line;
    return false;
  }
  int status = 0;
  // The literal prefix must match first: "HTTP/1.1 101 Switching Protocols" yields 101, while
  // "HTTP/1.0 101" converts nothing and is refused like a wrong status.
  if (std::sscanf(line.c_str(), "HTTP/1.1 %d", &status) != 1 || status != 101) {
    Log::e(kTag, __LINE__, "[%p] ERROR: Got bad status connecting to %s: %s", t, host_.c_str(),
           line.c_str());
    exp_msg += " Got bad status host=" + host_ + " line=" + line + " token=" + convsdk::MaskSecret(token);
    Fail(301);
  }
  Log::d(kTag, __LINE__, "[%p] receive http status response from server", t);
  std::string accept;
  bool have_accept = false;
  for (int n = 0;; ++n) {
    r = ReadHttpLine(&line, deadline);
    if (r != 1 || n >= kMaxHttpHeaderLines) {
      exp_msg += " ws_read for http resp error errcode=" + Num(r == 1 ? 0 : r);
      Log::e(kTag, __LINE__, "[%p] ws_read error", t);
      return false;
    }
    if (line == "\r\n" || line == "\n") break;
    Log::d(kTag, __LINE__, "[%p] http: %s", t, line.c_str());
    const size_t colon = line.find(':');
    // Header names are case-insensitive, hence Lower. ReadHttpLine keeps the line end, so the
    // value has to be trimmed before the exact comparison below. If the header comes twice, the
    // last one counts.
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == "sec-websocket-accept") {
      std::string value = line.substr(colon + 1);
      convsdk::TextUtils::trim(&value);
      accept = value;
      have_accept = true;
    }
  }
  // A match shows that the server processed this very key as a WebSocket upgrade; a missing header
  // is treated like a wrong one.
  if (!have_accept || accept != ComputeAcceptKey(secWsKey)) {
    Log::e(kTag, __LINE__, "[%p] ERROR: bad Sec-WebSocket-Accept", t);
    exp_msg += " Sec-WebSocket-Accept mismatch got=" + accept;
    return false;
  }
  Log::d(kTag, __LINE__, "[%p] receive http head response from server", t);
  return true;
}

}  // namespace transport
