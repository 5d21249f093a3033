#ifndef SPEECH_CLIENT_TRANSPORT_WEBSOCKETFRAMING_H_
#define SPEECH_CLIENT_TRANSPORT_WEBSOCKETFRAMING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// RFC 6455 base framing without I/O: header coding, masking, reading one frame from any byte
// source, and folding frames into messages. Everything here is pure and single-threaded.

namespace util {

// One received message as the receive loop hands it to the data handler.
struct WebsocketFrame {
  int32_t type = 0;                // 1 text, 2 binary, 8 close (RFC 6455 opcodes)
  std::vector<unsigned char> data;  // payload; for a close, the reason after the code
  int32_t closeCode = 0;           // close status code; -1 marks a locally made close
};

// One decoded frame header.
struct wsheader_type {
  enum opcode_type : int32_t {
    CONTINUATION = 0x0,
    TEXT_FRAME = 0x1,
    BINARY_FRAME = 0x2,
    CLOSE = 0x8,
    PING = 0x9,
    PONG = 0xa,
  };
  uint32_t headerSize = 0;  // 2, 4 or 10, plus 4 when masked
  bool fin = false;
  bool masked = false;
  opcode_type opcode = CONTINUATION;
  int32_t lengthCode = 0;      // bits 0..6 of byte 1
  uint64_t payloadLength = 0;  // bytes
  uint8_t maskingKey[4] = {0, 0, 0, 0};
};

}  // namespace util

namespace transport {

// Role of a sent frame in its message.
enum WsMessageType {
  kWsMessageWhole = 0,
  kWsMessageFirst = 1,
  kWsMessageMiddle = 2,
  kWsMessageLast = 3,
};

// Largest payload accepted from the wire, per frame and per assembled message; checked
// before anything is allocated.
constexpr uint64_t kMaxWsPayloadBytes = 64ull * 1024 * 1024;
// Largest text message (a JSON event) taken from the service: beyond it the message is
// refused with 1009 before anything parses it.
constexpr size_t kMaxWsTextMessageBytes = 4u << 20;
// Largest control-frame payload (RFC 6455 5.5).
constexpr uint64_t kMaxControlPayloadBytes = 125;
// Close code reported when a close frame carries no status code (RFC 6455 7.1.5).
constexpr int32_t kCloseNoStatus = 1005;
// Close codes this client sends (RFC 6455 7.4.1).
constexpr int32_t kCloseNormal = 1000;
constexpr int32_t kCloseGoingAway = 1001;
constexpr int32_t kCloseProtocolError = 1002;
constexpr int32_t kCloseInvalidPayload = 1007;
constexpr int32_t kClosePolicyViolation = 1008;
constexpr int32_t kCloseMessageTooBig = 1009;

// Header size of a client frame for `payload_len` bytes: 2, 4 or 10, plus 4 for the mask key.
size_t ClientHeaderSize(uint64_t payload_len);

// One masked client frame: header, `key`, then the payload XORed with the key. FIN and
// opcode follow `role` (the given opcode for Whole/First, continuation for Middle/Last).
std::vector<uint8_t> EncodeClientFrame(int opcode, const uint8_t* payload, size_t len,
                                       WsMessageType role, const uint8_t key[4]);
// The same frame written into `out`, which holds at least ClientHeaderSize(len) + len bytes
// and does not overlap `payload`; returns the frame size. Copying and masking are one pass.
size_t EncodeClientFrameInto(uint8_t* out, int opcode, const uint8_t* payload, size_t len,
                             WsMessageType role, const uint8_t key[4]);

// XORs `len` bytes with `key`, starting at key byte `offset % 4` (see WebSocketMask.h).
void ApplyWsMask(uint8_t* data, size_t len, const uint8_t key[4], size_t offset = 0);

// Decodes fin, opcode, masked, lengthCode and headerSize from the first two bytes.
void DecodeHeaderSize(const uint8_t first_two[2], util::wsheader_type* header);
// Decodes payloadLength and maskingKey from the whole header (header->headerSize bytes,
// after DecodeHeaderSize). False when the length is above kMaxWsPayloadBytes, or a control
// frame breaks RFC 6455 5.5 (fragmented, or payload above 125 bytes; a Close of 1 byte).
bool DecodeHeaderBody(const uint8_t* bytes, size_t len, util::wsheader_type* header);

// Reads exactly `len` bytes into `dst`; returns 0 when done, or the negative result that
// ended the read (the caller's codes pass through ReadOneWsFrame unchanged).
using WsReadExactFn = std::function<int(uint8_t* dst, size_t len)>;

// Reads one frame: header in two exact steps, then the payload, unmasked when masked.
// Returns 0 with `header` and `payload` filled; the reader's negative result when a read
// failed; kWsBadFrame (-3) when the header is refused by DecodeHeaderBody.
constexpr int kWsBadFrame = -3;
int ReadOneWsFrame(const WsReadExactFn& read_exact, util::wsheader_type* header,
                   std::vector<uint8_t>* payload);

// Folds frames into messages. Control frames (close, ping, pong) are reported on their own
// and never touch a data message being assembled, as RFC 6455 5.4 allows them between
// fragments.
class WsMessageAssembler {
 public:
  enum class Action {
    kNone,           // a fragment was kept; nothing to report yet
    kMessage,        // *out holds a complete text or binary message
    kClose,          // *out holds the close record (type 8, code, reason)
    kPing,           // *out->data holds the ping payload
    kPong,           // *out->data holds the pong payload
    kIgnored,        // a reserved opcode or a stray continuation; dropped
    kProtocolError,  // a message grew beyond kMaxWsPayloadBytes
  };

  // `payload` is already unmasked. On kMessage/kClose/kPing/kPong `out` is overwritten.
  Action Apply(const util::wsheader_type& header, std::vector<uint8_t>&& payload,
               util::WebsocketFrame* out);
  bool InMessage() const { return inMessage_; }
  void Reset();

 private:
  bool inMessage_ = false;
  int32_t type_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_WEBSOCKETFRAMING_H_
