#ifndef SPEECH_CLIENT_TRANSPORT_WEBSOCKETTCP_H_
#define SPEECH_CLIENT_TRANSPORT_WEBSOCKETTCP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speech_client/transport/HandleBase.h"
#include "speech_client/transport/NetworkLatencyStat.h"
#include "speech_client/transport/RequestMode.h"
#include "speech_client/transport/Socket.h"
#include "speech_client/transport/WakeSignal.h"
#include "speech_client/transport/WebSocketAddress.h"
#include "speech_client/transport/WebSocketFraming.h"
#include "speech_client/transport/WebSocketMaskKeys.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace transport {

extern const char* const TOKEN;                 // "X-QSP-Token"
extern const char* const APIKEY_AUTHORIZATION;  // "Authorization: bearer"
extern const char* const SEC_WS_VER;            // "13"

// One client WebSocket connection to the dialog service: TCP, TLS for "wss" and "https"
// (certificate chain and host name verified, TLS 1.2 minimum), the HTTP upgrade, and the
// frame layer.
//
// Failures of ConnectTo and of the constructor throw util::ExceptionWithString; codes:
// 10000018 bad address (scheme, control characters), 315 name lookup or IP text, 319
// descriptor set-up or unexpected connect result, 51 connect refused, failed, timed out or
// cancelled (the wake signal raised), 312 TLS set-up, 313 TLS handshake (including
// certificate verification), 301 upgrade status not 101, 314 upgrade request or response
// incomplete or Sec-WebSocket-Accept wrong. The credential never appears in clear in a
// failure text or a log line.
//
// Time: the whole attempt (TCP connect, TLS handshake, upgrade) ends within
// kMaxConnectMs, whatever the configured times, and at once when the wake signal given to
// ConnectTo is raised; that signal stays the connection's own afterwards (Interrupt()).
//
// Closing (RFC 6455 7): sendClose() sends the one Close frame of this side; a server's Close
// is answered with the same code by the frame layer; a masked frame from the server is a
// protocol error (Close 1002, then the read fails).
//
// Threads: after the handshake one receive thread calls ReadMessage() (and the reading
// helpers) while any number of sender threads call the sending operations; each frame is
// written whole under a frame lock, and no lock is held while a reader waits, so a waiting
// reader never stalls a sender. Shutdown() and Interrupt() are safe from any thread.
class WebSocketTcp : public Socket {
 public:
  // Longest time one connection attempt may take (below the dialog layer's 14 s wait, so a
  // caller sees the attempt's own failure).
  static constexpr int kMaxConnectMs = 13000;

  // Opens the connection. Times in ms: `timeOut` >= 1 bounds the connect wait and every
  // send (else the send timeout for a direct `host` or a looked-up name); the receive
  // timeout is `recv_timeout` when >= 1, else `timeOut`. `token` is the token (flavours 1,
  // 2) or the API key (flavour 3). `host` is a direct IPv4 address that bypasses the name
  // lookup. `tag` prefixes the log lines as "[%p]". `dns_timeout` is only logged. `cancel`,
  // when given, ends the attempt at once when raised (code 51) and becomes the connection's
  // wake signal.
  static std::unique_ptr<WebSocketTcp> ConnectTo(const util::WebSocketAddress& address, int timeOut,
                                                 std::string token, util::RequestMode mode,
                                                 int dns_timeout, int send_timeout_on_httpdns,
                                                 int send_timeout_on_localdns, int recv_timeout,
                                                 std::string host, void* tag,
                                                 std::shared_ptr<WakeSignal> cancel = nullptr);

  // Runs TLS (for "wss"/"https") and the upgrade on the connected descriptor `fd`: each
  // stage within one receive time-out, both within `handshake_budget_ms` (below 1 or above
  // kMaxConnectMs: kMaxConnectMs). `wake`: as ConnectTo's `cancel`.
  WebSocketTcp(util::SocketHandle fd, int recv_timeout_ms, int send_timeout_ms,
               const util::WebSocketAddress& address, const std::string& token,
               util::RequestMode mode, void* tag, std::shared_ptr<WakeSignal> wake = nullptr,
               int handshake_budget_ms = -1);
  ~WebSocketTcp() override;

  // ---- Frame layer ----
  // Encodes one masked frame (fresh random key from the connection's key pool) in the
  // connection's frame buffer and writes it whole. Returns the payload count (0 for an empty
  // payload) or -1 when the connection is closed or broken.
  int sendData(int opcode, const uint8_t* data, size_t len, WsMessageType role);
  // Writes an encoded frame completely within the send timeout; a frame that cannot be
  // completed marks the connection broken (the stream would be corrupt). Returns the
  // frame size or -1.
  int send(const std::vector<uint8_t>& frame);
  // An empty ping; 0 when written, -1 otherwise.
  int sendPing();
  // A pong echoing `payload` (at most 125 bytes); 0 when written.
  int sendPong(const std::vector<uint8_t>& payload);
  // This side's Close frame: `code` and `reason` (cut to 123 bytes); a code of
  // kCloseNoStatus (or one that may not be sent) goes out as an empty Close. Only the first
  // call sends; 0 when written, -1 otherwise (also when a Close went out already).
  int sendClose(int code, const std::string& reason);
  // True once this side has sent (or tried to send) its Close: no data may follow it.
  bool CloseSent() const { return closeSent_.load(); }

  // Reads exactly `n` bytes into `buffer`: 0 when all are in, -1 on failure or a TLS peer's
  // close, Socket::kInterrupted after Interrupt(). Timed-out waits are repeated until
  // Interrupt(). A plain socket whose peer closed throws (see Socket::Recv).
  int RecvDataBySize(uint8_t* buffer, size_t n);
  // Reads one frame (header and unmasked payload). 0, -1 (also for a refused frame: length
  // above kMaxWsPayloadBytes, a broken control frame or a masked frame, each answered with
  // this side's Close) or Socket::kInterrupted.
  int RecvFullWebSocketFrame(util::wsheader_type& header, std::vector<uint8_t>& payload);
  // Reads frames until a complete data message or a close frame is in `out`, answering
  // pings with pongs and a Close with a Close of the same code, and turning pongs into
  // network-status messages for the data handler. Returns 0 with `out` set, -1 on failure,
  // Socket::kInterrupted after Interrupt().
  int ReadMessage(util::WebsocketFrame& out);
  // Why the frame layer refused the last frame ("masked frame from the server ..."), or
  // empty; cleared by the call. Receive thread.
  std::string TakeRefusal();
  // After this side's Close: reads (and drops) what still arrives until the peer ends the
  // connection, at most `timeout_ms`. True when the peer ended it. For a caller that is not
  // the receive loop (none may run).
  bool AwaitPeerEnd(int timeout_ms);

  // Handler of the pong path's network-status messages; the tag is kept only when not null.
  // Thread-safe.
  void setDataHandler(HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler, void* tag);

  // ---- Raw I/O used by the handshake and the frame layer ----
  // Reads up to `length` bytes: > 0 count, 0 when the receive timeout passed with no data,
  // -1 on failure or a TLS stream that ended, Socket::kInterrupted. `error` gets the TLS
  // error code (0 on a plain connection).
  int ws_read(void* buffer, size_t length, int& error);
  // Writes all `length` bytes (see send()); returns `length` or -1.
  int ws_write(const void* data, size_t length, int& error);

  // The "Sec-WebSocket-Key: <key>" line of this connection (key: base64 of 16 random bytes).
  const std::string& getSecWsKey() const { return secWsKeyLine; }
  // base64(SHA-1(key + RFC 6455 GUID)): the Sec-WebSocket-Accept the server must send.
  static std::string ComputeAcceptKey(const std::string& key);
  // A fresh random key: base64 of 16 bytes from the system's random source.
  static std::string MakeSecWsKey();
  // The credential header line: "Authorization: bearer <key>" for mode 3, else
  // "X-QSP-Token: <token>"; `masked` gives the log form.
  static std::string AuthLine(util::RequestMode mode, const std::string& token, bool masked);

  // Steady-clock ms of the last byte read from the peer (the end of the handshake at first).
  int64_t LastReceiveMs() const { return lastReceiveMs_.load(); }
  static int64_t SteadyMs();

  bool isSslConnection() const { return isSsl; }
  bool IsBroken() const { return broken_.load(); }
  util::RequestMode getMode() const { return mode; }
  // Negotiated TLS version text ("TLSv1.3"), empty on a plain connection.
  std::string TlsVersion() const;

  NetworkLatencyStat latencyStat;

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const;
    void operator()(SSL_CTX* ctx) const;
  };

  void SetUpTls(const util::WebSocketAddress& address);
  bool ConnectToHttp(const util::WebSocketAddress& address, const std::string& token);
  // Reads one header line (ending in LF) into `line` by the steady-clock `deadline_ms`:
  // 1 a line, 2 a line too long, 0 the deadline passed, -1 failure, kInterrupted.
  int ReadHttpLine(std::string* line, int64_t deadline_ms);
  // The attempt was given up from outside (the wake signal): code 51.
  [[noreturn]] void FailCancelled(const char* stage);
  // Sends this side's Close for a refused frame and records why for TakeRefusal().
  void RefuseFrame(int close_code, const std::string& why);
  int SslRead(void* buffer, size_t length, int timeout_ms, int& error);
  int WriteAll(const uint8_t* data, size_t length, int& error);
  // Writes one encoded frame whole, or marks the connection broken; writeMutex_ held.
  int WriteFrameLocked(const uint8_t* frame, size_t length);
  void OnPong();
  std::string Coordinates() const;
  [[noreturn]] void Fail(int code);

  bool useMask = true;
  bool isSsl = false;
  std::unique_ptr<SSL_CTX, SslDeleter> sslCtx;
  std::unique_ptr<SSL, SslDeleter> ssl;  // guarded by ioMutex_ for every call after set-up
  std::string secWsKey;
  std::string secWsKeyLine;
  util::RequestMode mode;
  std::atomic<HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>*> dataHandler{nullptr};
  std::atomic<void*> tag{nullptr};
  int sendTimeoutMs_;
  std::string host_;  // for failure texts
  int port_;
  // Steady-clock ms by which the whole attempt must be done; constructor thread only.
  int64_t attemptDeadlineMs_ = 0;
  // The deadline of one handshake stage starting now: one receive time-out, within the
  // attempt's deadline.
  int64_t StageDeadlineMs() const;
  std::string exp_msg;         // failure text of the handshake (constructor thread only)
  std::mutex writeMutex_;      // one frame at a time on the wire
  WsMaskKeyPool maskKeys_;     // guarded by writeMutex_
  std::vector<uint8_t> frameBuf_;  // frames are built here; guarded by writeMutex_
  std::atomic<bool> broken_{false};
  std::atomic<int64_t> lastReceiveMs_{SteadyMs()};
  std::atomic<bool> closeSent_{false};
  WsMessageAssembler assembler_;  // receive thread only
  std::string refusal_;           // receive thread only
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_WEBSOCKETTCP_H_
