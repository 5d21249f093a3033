// Frame layer and raw I/O of WebSocketTcp.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"
#include "convsdk/utils/text_utils.h"
#include "speech_client/transport/WebSocketTcp.h"

namespace transport {

namespace {

// Passed with __LINE__ to the log calls in this file; the "[%p]" in their texts is filled from the
// tag, a pointer that is printed here and never followed.
constexpr const char* kTag = "WebSocketTcp";
using Clock = std::chrono::steady_clock;
// How long a write that needs the peer's data waits before it tries again.
constexpr int kWriteNeedsReadSliceMs = 50;

// Goes negative once the deadline has passed. The cast cuts towards zero, so less than 1 ms left
// reads as 0, and callers treat 0 as expired rather than start a wait of no length.
int64_t MsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Frames up to this size are built in the connection's reused buffer; a rare larger one
// (a long text piece) gets a buffer of its own, so the connection does not keep it.
constexpr size_t kRetainedFrameBytes = 65536 + 14;

}  // namespace

// Only the raw pointer is stored, and OnPong loads and calls it on the receive thread without a
// lock. The handler must therefore outlive any pong still being processed; storing null stops
// later calls but not one already running.
void WebSocketTcp::setDataHandler(HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler,
                                  void* owner_tag) {
  dataHandler.store(handler);
  if (owner_tag != nullptr) tag.store(owner_tag);
}

// Tries SSL_read first and waits only when OpenSSL asks for it, because decrypted bytes may
// already sit inside the SSL object where poll() cannot see them. Returns a count above 0,
// kTimedOut, kInterrupted, or -1 when the connection is over.
int WebSocketTcp::SslRead(void* buffer, size_t length, int timeout_ms, int& error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // SSL_read takes an int, so a larger size_t is clamped instead of turning negative.
  const int want = static_cast<int>(std::min<size_t>(length, INT_MAX));
  for (;;) {
    int r, e, sys;
    unsigned long queued;
    {
      // WriteAll uses the same SSL object, so the call and the reading of its error form one step
      // under this lock. The scope ends before WaitIo, which lets senders in while this thread
      // waits.
      std::lock_guard<std::mutex> lock(ioMutex_);
      if (getSockfd() < 0 || !ssl) {
        error = 0;
        return -1;
      }
      // SSL_get_error also looks at this thread's error queue; an entry left by an earlier call
      // could make a harmless "want read" look like a fatal error.
      ERR_clear_error();
      r = SSL_read(ssl.get(), buffer, want);
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
      // Copied at once, since later calls, logging included, may overwrite errno.
      sys = errno;
      queued = r > 0 ? 0 : ERR_peek_error();
    }
    if (r > 0) {
      error = 0;
      return r;
    }
    error = e;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The deadline covers the whole call, not each wait. With a timeout of 5000 ms, a wait that
      // ends after 3000 ms on half a TLS record leaves 2000 ms for the next one.
      const int64_t left = MsLeft(deadline);
      if (left <= 0) return kTimedOut;
      // The event follows OpenSSL's request, not the direction of the call: a read may first have
      // to send protocol data of its own.
      const int w = WaitIo(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left), true);
      if (w == 1) continue;
      if (w == kTimedOut || w == kInterrupted) return w;
      return -1;
    }
    // A signal cut the system call short and no TLS error is queued, so the stream is intact and
    // the read is repeated.
    if (e == SSL_ERROR_SYSCALL && sys == EINTR && queued == 0) continue;
    // The peer's close alert, a stream that ended without one, or a real TLS failure: the
    // connection is over; only a timeout above is worth another read.
    // The peer's orderly close is no warning: only a stream cut short or a TLS failure is.
    const bool orderly = e == SSL_ERROR_ZERO_RETURN;
    (orderly ? convsdk::logsdk::Log::d : convsdk::logsdk::Log::w)(
        kTag, __LINE__, "[%p] ssl read ret %d ssl_err %d sock_err %d: %s", tag.load(), r, e, sys,
                            queued != 0 ? ERR_reason_error_string(queued)
                                        : (sys != 0 ? std::strerror(sys) : "end of stream"));
    return -1;
  }
}

int WebSocketTcp::ws_read(void* buffer, size_t length, int& error) {
  error = 0;
  if (!CheckSockfdValid()) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] ws_read with invalid fd", tag.load());
    return -1;
  }
  // Answered before touching the socket, where a zero-byte read could not be told from the end of
  // the stream.
  if (length == 0) return 0;
  const int r = isSsl ? SslRead(buffer, length, recvTimeoutMs_, error)
                      : Recv(static_cast<unsigned char*>(buffer),
                             static_cast<int>(std::min<size_t>(length, INT_MAX)));
  // Only real bytes move the mark, so a timeout leaves it showing how long the peer has been
  // silent. AwaitPeerEnd reads without ws_read and does not move it.
  if (r > 0) lastReceiveMs_.store(SteadyMs());
  return r;
}

int64_t WebSocketTcp::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Loops over partial writes until everything is out. A result of -1 says nothing about how much
// was sent, so callers must assume that a part was.
int WebSocketTcp::WriteAll(const uint8_t* data, size_t length, int& error) {
  error = 0;
  if (length > static_cast<size_t>(INT_MAX)) return -1;
  // One deadline for the whole buffer; a peer that takes a few bytes at a time cannot extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_);
  size_t off = 0;
  while (off < length) {
    int r = -1;
    int e = SSL_ERROR_NONE;
    int sys = 0;
    {
      // Held for one write attempt only, so the reader gets its turn between chunks. Keeping
      // frames from mixing is the job of writeMutex_, which the frame senders hold around this
      // whole method.
      std::lock_guard<std::mutex> lock(ioMutex_);
      const int s = getSockfd();
      if (s < 0) return -1;
      if (isSsl) {
        // SSL_get_error reads this thread's error queue, which must hold nothing older than
        // the write; it is nearly always empty already, and peeking costs less than clearing.
        if (ERR_peek_error() != 0) ERR_clear_error();
        // After a "want" result `off` has not moved, so the retry passes the same pointer and
        // length, as OpenSSL requires of a repeated SSL_write.
        r = SSL_write(ssl.get(), data + off, static_cast<int>(length - off));
        if (r <= 0) {
          e = SSL_get_error(ssl.get(), r);
          sys = errno;
        }
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; with it the call just fails.
        ssize_t n = ::send(s, data + off, length - off, MSG_NOSIGNAL);
        r = static_cast<int>(n);
        sys = errno;
      }
    }
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    error = e;
    // Stays 0 for failures that no waiting can cure, which end the write below.
    short events = 0;
    int slice = INT_MAX;
    if (isSsl) {
      if (e == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
        // The receive thread may take the very bytes this write is waiting for, and POLLIN would
        // then not fire again. Short slices make sure SSL_write is tried again anyway.
        slice = kWriteNeedsReadSliceMs;
      } else if (e == SSL_ERROR_SYSCALL && sys == EINTR) {
        continue;
      }
    } else if (r < 0 && (sys == EAGAIN || sys == EWOULDBLOCK)) {
      events = POLLOUT;
    } else if (r < 0 && sys == EINTR) {
      continue;
    }
    if (events == 0) return -1;
    const int64_t left = MsLeft(deadline);
    if (left <= 0) return -1;
    // Interruptible: a teardown must not wait out the send time-out of a peer that stopped
    // reading.
    const int w = WaitIo(events, static_cast<int>(std::min<int64_t>(left, slice)), true);
    if (w < 0) return -1;
    // For POLLOUT the slice is INT_MAX, so a timeout means the whole remaining time is gone. For
    // POLLIN perhaps only 50 ms of, say, 4000 passed, so the loop goes round and the deadline
    // check above decides.
    if (w == kTimedOut && events == POLLOUT) return -1;
  }
  return static_cast<int>(length);
}

// Writes raw bytes without writeMutex_ and without marking the connection broken. It also changes
// exp_msg, which belongs to the constructor thread, so it must not be used once senders are
// running; they go through send() or sendData().
int WebSocketTcp::ws_write(const void* data, size_t length, int& error) {
  if (!CheckSockfdValid()) {
    exp_msg = " ws_write sockfd invalid _sockfd=" + std::to_string(getSockfd());
    convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] ws_write with invalid fd", tag.load());
    return -1;
  }
  const int r = WriteAll(static_cast<const uint8_t*>(data), length, error);
  if (r < static_cast<int>(length)) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] ssl write failed !!!! %d", tag.load(), error);
    if (isSsl) exp_msg += " SSL_write error errcode=" + std::to_string(error);
  }
  return r;
}

// Because the caller holds writeMutex_, the check and the write are one step: a sender that waited
// for the lock while another one failed finds broken_ set and adds nothing to the damaged stream.
int WebSocketTcp::WriteFrameLocked(const uint8_t* frame, size_t length) {
  if (broken_.load()) return -1;
  int error = 0;
  const int r = WriteAll(frame, length, error);
  if (r != static_cast<int>(length)) {
    // Part of a frame may be on the wire: nothing sent after it could be parsed.
    broken_.store(true);
    convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] WebSocketTcp send nRet %d", tag.load(), r);
    return -1;
  }
  return r;
}

// Expects a frame that is already encoded and masked; the bytes go out as they are.
int WebSocketTcp::send(const std::vector<uint8_t>& frame) {
  if (!CheckSockfdValid()) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] ws_write with invalid fd", tag.load());
    return -1;
  }
  std::lock_guard<std::mutex> lock(writeMutex_);
  return WriteFrameLocked(frame.data(), frame.size());
}

// Key, buffer and write all stay under one hold of writeMutex_, since the key pool and frameBuf_
// are shared by all senders. For a 300-byte payload with an 8-byte header, 308 bytes are written
// and 300 is returned.
int WebSocketTcp::sendData(int opcode, const uint8_t* data, size_t len, WsMessageType role) {
  if (!CheckSockfdValid()) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] ws_write with invalid fd", tag.load());
    return -1;
  }
  if (len > 0 && data == nullptr) return -1;
  const size_t header = ClientHeaderSize(len);
  // Written as a subtraction so that a huge `len` cannot wrap around. The total has to fit an int
  // because WriteAll reports it as one.
  if (len > static_cast<size_t>(INT_MAX) - header) return -1;
  std::lock_guard<std::mutex> lock(writeMutex_);
  // WriteFrameLocked checks this too; testing here saves drawing a key and encoding a frame that
  // cannot be sent.
  if (broken_.load()) return -1;
  uint8_t key[4];
  // Nothing has been written yet, so the connection is not marked broken and a later send may
  // still succeed.
  if (!maskKeys_.Next(key)) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "[%p] no random source for a masking key", tag.load());
    return -1;
  }
  std::vector<uint8_t> own;
  std::vector<uint8_t>* buffer = &frameBuf_;
  // With a 14-byte header, a payload of 65536 bytes just fits the kept buffer, while 65537 goes to
  // `own`, which is freed on return.
  if (header + len > kRetainedFrameBytes) {
    buffer = &own;
  }
  // Grown only, never shrunk: a steady stream of frames reuses it without clearing.
  if (buffer->size() < header + len) buffer->resize(header + len);
  // The buffer may still be longer from an earlier frame, so the encoded size, not buffer->size(),
  // says how much to write.
  const size_t size = EncodeClientFrameInto(buffer->data(), opcode, data, len, role, key);
  const int r = WriteFrameLocked(buffer->data(), size);
  // A frame has at least its header, so 0 written bytes cannot be a success.
  if (r <= 0) return r < 0 ? r : -1;
  return r - static_cast<int>(header);
}

int WebSocketTcp::sendPing() {
  const int r = sendData(util::wsheader_type::PING, nullptr, 0, kWsMessageWhole);
  return r < 0 ? r : 0;
}

// An empty payload may give a null data pointer, which sendData accepts when the length is 0. The
// payload count it returns, such as 5 for a five-byte echo, becomes 0 here.
int WebSocketTcp::sendPong(const std::vector<uint8_t>& payload) {
  const size_t n = std::min<size_t>(payload.size(), kMaxControlPayloadBytes);
  const int r = sendData(util::wsheader_type::PONG, payload.data(), n, kWsMessageWhole);
  return r < 0 ? r : 0;
}

namespace {
// Codes a Close frame may carry on the wire (RFC 6455 7.4): 1000-1003, 1007-1014 and the
// registered and private ranges 3000-4999.
bool SendableCloseCode(int code) {
  // The gap at 1004 to 1006 and the missing 1015 are codes RFC 6455 reserves; sendClose sends an
  // empty Close for them.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}
}  // namespace

int WebSocketTcp::sendClose(int code, const std::string& reason) {
  // The exchange tests and sets in one step, so if the receive thread answers a Close while
  // another thread closes, just one of them sends. The flag is set before the write and stays set
  // if that fails: there is no second try.
  if (closeSent_.exchange(true)) return -1;
  std::vector<uint8_t> payload;
  if (SendableCloseCode(code)) {
    // The code goes out high byte first: 1002 is 0x03EA, sent as 03 EA.
    payload.push_back(static_cast<uint8_t>(code >> 8));
    payload.push_back(static_cast<uint8_t>(code & 0xff));
    const size_t n = std::min<size_t>(reason.size(), kMaxControlPayloadBytes - 2);
    payload.insert(payload.end(), reason.begin(), reason.begin() + static_cast<long>(n));
  }
  const int r = sendData(util::wsheader_type::CLOSE, payload.data(), payload.size(), kWsMessageWhole);
  convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] send Close(%d) %s", tag.load(),
                          payload.empty() ? static_cast<int>(kCloseNoStatus) : code,
                          r >= 0 ? "done" : "failed");
  return r < 0 ? -1 : 0;
}

// `why` also travels to the server as the Close reason, so it should hold nothing meant for this
// side alone. The refusal is recorded even when a Close went out earlier and sendClose does
// nothing.
void WebSocketTcp::RefuseFrame(int close_code, const std::string& why) {
  convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] %s; closing with %d", tag.load(), why.c_str(),
                          close_code);
  refusal_ = why + " (connection closed with " + std::to_string(close_code) + ")";
  (void)sendClose(close_code, why);
}

std::string WebSocketTcp::TakeRefusal() {
  std::string out;
  out.swap(refusal_);
  return out;
}

// The bytes are dropped without being parsed as frames, so a receive loop running at the same time
// would lose parts of its stream.
bool WebSocketTcp::AwaitPeerEnd(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t sink[4096];
  for (;;) {
    // Each read gets only what is left of the total, so a peer that keeps sending cannot prolong
    // the wait.
    const int64_t left = MsLeft(deadline);
    if (left <= 0 || !CheckSockfdValid()) return false;
    int r;
    if (isSsl) {
      int error = 0;
      r = SslRead(sink, sizeof(sink), static_cast<int>(left), error);
    } else {
      try {
        r = RecvFor(sink, static_cast<int>(sizeof(sink)), static_cast<int>(left));
      } catch (const util::ExceptionWithString&) {
        return true;  // the peer ended the stream (or it broke): either way it is over
      }
    }
    // Tested before the plain r < 0 below, so that neither result is taken for the peer's end.
    if (r == kTimedOut || r == kInterrupted) return false;
    if (r < 0) return true;
  }
}

// Collects partial reads: for 10 bytes, a read of 4, a timeout and a read of 6 end in 0. When it
// fails or is interrupted, the bytes already taken are gone from the stream, so reading cannot
// resume at a frame boundary.
int WebSocketTcp::RecvDataBySize(uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Checked in every round, because with data steadily arriving the reads may never have to wait
    // and so never notice the wake signal.
    if (Interrupted()) return kInterrupted;
    int error = 0;
    const int r = ws_read(buffer + got, n - got, error);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == kInterrupted) {
      return r;
    } else if (r < 0) {
      convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] ws_read return %d", tag.load(), r);
      return -1;
    }
    // 0: the receive timeout passed without data; read again unless told to stop.
  }
  return 0;
}

// ReadOneWsFrame parses through the callback, so TLS, timeouts and interrupts stay in
// RecvDataBySize, whose failures come back here as the result.
int WebSocketTcp::RecvFullWebSocketFrame(util::wsheader_type& header, std::vector<uint8_t>& payload) {
  const int r = ReadOneWsFrame(
      [this](uint8_t* dst, size_t len) { return RecvDataBySize(dst, len); }, &header, &payload);
  if (r == kWsBadFrame) {
    convsdk::logsdk::Log::w(kTag, __LINE__,
                            "[%p] refused frame: opcode %d fin %d length %llu (limit %llu)",
                            tag.load(), static_cast<int>(header.opcode), header.fin ? 1 : 0,
                            static_cast<unsigned long long>(header.payloadLength),
                            static_cast<unsigned long long>(kMaxWsPayloadBytes));
    // One result stands for two causes, and the announced length tells which Close code fits.
    if (header.payloadLength > kMaxWsPayloadBytes) {
      RefuseFrame(kCloseMessageTooBig, "frame above the size limit from the server");
    } else {
      RefuseFrame(kCloseProtocolError, "broken control frame from the server");
    }
    return -1;
  }
  if (r == 0 && header.masked) {
    // RFC 6455 5.1: a client must close the connection on a masked frame from the server.
    RefuseFrame(kCloseProtocolError, "masked frame from the server");
    return -1;
  }
  // An interrupt is a requested stop, so it is returned without a warning.
  if (r != 0 && r != kInterrupted) {
    convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] recv frame failed, ret:%d", tag.load(), r);
  }
  return r;
}

// Control frames are handled inside the loop, and only a whole message, a Close or a failure
// leaves it. Fragments wait in assembler_, so a ping arriving between two of them is answered
// without disturbing the message.
int WebSocketTcp::ReadMessage(util::WebsocketFrame& out) {
  for (;;) {
    if (Interrupted()) return kInterrupted;
    util::wsheader_type header;
    std::vector<uint8_t> payload;
    const int r = RecvFullWebSocketFrame(header, payload);
    if (r != 0) return r;
    switch (assembler_.Apply(header, std::move(payload), &out)) {
      case WsMessageAssembler::Action::kMessage:
        // Checked on the joined message, not per fragment, because a multi-byte character may be
        // split between two fragments.
        if (out.type == util::wsheader_type::TEXT_FRAME) {
          // What a text message promises is checked before anything reads it (RFC 6455 8.1).
          if (out.data.size() > kMaxWsTextMessageBytes) {
            RefuseFrame(kCloseMessageTooBig,
                        "text message of " + std::to_string(out.data.size()) +
                            " bytes from the server, above the limit of " +
                            std::to_string(kMaxWsTextMessageBytes));
            return -1;
          }
          if (!convsdk::TextUtils::IsValidUtf8(reinterpret_cast<const char*>(out.data.data()),
                                               out.data.size())) {
            RefuseFrame(kCloseInvalidPayload, "text message that is not UTF-8 from the server");
            return -1;
          }
        }
        return 0;
      case WsMessageAssembler::Action::kClose:
        // The answer to the server's Close carries its code (RFC 6455 5.5.1); a Close of
        // this side already sent is the answer.
        if (!CloseSent()) (void)sendClose(out.closeCode, std::string());
        return 0;
      case WsMessageAssembler::Action::kPing:
        convsdk::logsdk::Log::v(kTag, __LINE__, "[%p] recv ping", tag.load());
        // A lost pong does not end reading, so messages already on their way can still be
        // delivered.
        if (sendPong(out.data) != 0) {
          convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] pong not sent", tag.load());
        }
        break;
      case WsMessageAssembler::Action::kPong:
        OnPong();
        break;
      case WsMessageAssembler::Action::kNone:
        convsdk::logsdk::Log::v(kTag, __LINE__, "[%p] fragment kept, fin is false", tag.load());
        break;
      case WsMessageAssembler::Action::kIgnored:
        convsdk::logsdk::Log::d(kTag, __LINE__, "[%p] ignored frame opcode %d", tag.load(),
                                static_cast<int>(header.opcode));
        break;
      case WsMessageAssembler::Action::kProtocolError:
        convsdk::logsdk::Log::w(kTag, __LINE__, "[%p] message above %llu bytes refused", tag.load(),
                                static_cast<unsigned long long>(kMaxWsPayloadBytes));
        RefuseFrame(kCloseMessageTooBig, "message above the size limit from the server");
        return -1;
    }
  }
}

// Turns the measured latency into a text frame shaped like a server message, so the handler needs
// no separate path for it. It runs on the receive thread, and a slow handler delays the next read.
// Without a handler the pong is not even recorded.
void WebSocketTcp::OnPong() {
  HandleBaseOneParamWithReturnVoid<util::WebsocketFrame>* handler = dataHandler.load();
  if (handler == nullptr) return;
  latencyStat.insertPongEvent(NetworkLatencyStat::NowMs());
  const uint64_t latency = latencyStat.getLatencyMS();
  convsdk::logsdk::Log::v(kTag, __LINE__, "[%p] recv pong network latency: %dms", tag.load(),
                          static_cast<int>(latency));
  // A latency of 0 is treated as no measurement, and no message is made.
  if (latency == 0) return;
  convjson::Value root(convjson::objectValue);
  // The two modes use different JSON layouts, so a field added to one does not appear in the
  // other.
  if (mode == util::CORVANE) {
    root["header"]["request_id"] = convsdk::RandomUtils::random_uuid();
    root["header"]["status_code"] = 200;
    root["header"]["status_name"] = "Success";
    root["payload"]["latency"] = static_cast<convjson::UInt64>(latency);
    root["payload"]["output"]["event"] = "NetworkStatus";
  } else {
    root["header"]["name"] = "NetworkStatus";
    root["header"]["namespace"] = "VoiceChat";
    root["header"]["status"] = 20000000;
    root["header"]["status_text"] = "Gateway:SUCCESS:Success.";
    root["payload"]["latency"] = static_cast<convjson::UInt64>(latency);
  }
  const std::string text = convsdk::json::WriteCompact(root);
  util::WebsocketFrame record;
  record.type = util::wsheader_type::TEXT_FRAME;
  record.data.assign(text.begin(), text.end());
  handler->HandlerFrame(record);
}

}  // namespace transport
