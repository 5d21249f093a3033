/*
 * Turns payloads into masked client frames, and incoming bytes back into messages. Outgoing,
 * EncodeClientFrameInto writes header, key and masked payload into one buffer sized with
 * ClientHeaderSize. Incoming, ReadOneWsFrame passes two bytes to DecodeHeaderSize, fetches the
 * rest of the header, has DecodeHeaderBody check it and only then reads the payload.
 * WsMessageAssembler::Apply takes such frames in arrival order and holds the only lasting state,
 * the unfinished message.
 */
#include "speech_client/transport/WebSocketFraming.h"

#include <cstring>

#include "speech_client/transport/WebSocketMask.h"

namespace transport {

// The length thresholds must match those in EncodeClientFrameInto, which writes without a bounds
// check. For 300 bytes this gives 4 + 4 = 8, so the frame takes 308.
size_t ClientHeaderSize(uint64_t payload_len) {
  size_t size = payload_len <= 125 ? 2 : (payload_len <= 0xffff ? 4 : 10);
  return size + 4;
}

void ApplyWsMask(uint8_t* data, size_t len, const uint8_t key[4], size_t offset) {
  MaskCopy(data, data, len, key, offset);
}

size_t EncodeClientFrameInto(uint8_t* frame, int opcode, const uint8_t* payload, size_t len,
                             WsMessageType role, const uint8_t key[4]) {
  const bool fin = role == kWsMessageWhole || role == kWsMessageLast;
  // Only the first frame of a message names its type. A text sent in three pieces starts with
  // bytes 0x01, 0x00 and 0x80; sent whole, it starts with 0x81.
  const int code = (role == kWsMessageWhole || role == kWsMessageFirst) ? opcode : 0;
  frame[0] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (code & 0x0f));
  size_t pos = 2;
  if (len <= 125) {
    frame[1] = static_cast<uint8_t>(0x80 | len);
  } else if (len <= 0xffff) {
    frame[1] = 0x80 | 126;
    // Lengths go out high byte first: 300 becomes 0x01, 0x2C.
    frame[2] = static_cast<uint8_t>(len >> 8);
    frame[3] = static_cast<uint8_t>(len);
    pos = 4;
  } else {
    frame[1] = 0x80 | 127;
    const uint64_t l = len;
    for (int i = 0; i < 8; ++i) frame[2 + i] = static_cast<uint8_t>(l >> (56 - 8 * i));
    pos = 10;
  }
  std::memcpy(frame + pos, key, 4);
  pos += 4;
  if (len > 0) MaskCopy(frame + pos, payload, len, key);
  return pos + len;
}

std::vector<uint8_t> EncodeClientFrame(int opcode, const uint8_t* payload, size_t len,
                                       WsMessageType role, const uint8_t key[4]) {
  std::vector<uint8_t> frame(ClientHeaderSize(len) + len);
  EncodeClientFrameInto(frame.data(), opcode, payload, len, role, key);
  return frame;
}

void DecodeHeaderSize(const uint8_t first_two[2], util::wsheader_type* h) {
  h->fin = (first_two[0] & 0x80) != 0;
  h->opcode = static_cast<util::wsheader_type::opcode_type>(first_two[0] & 0x0f);
  h->masked = (first_two[1] & 0x80) != 0;
  h->lengthCode = first_two[1] & 0x7f;
  // At most 2 + 8 + 4 = 14 bytes, which is what the header buffer in ReadOneWsFrame holds.
  h->headerSize = 2 + (h->lengthCode == 126 ? 2 : 0) + (h->lengthCode == 127 ? 8 : 0) +
                  (h->masked ? 4 : 0);
  h->payloadLength = 0;
  std::memset(h->maskingKey, 0, 4);
}

// Needs the fields DecodeHeaderSize has set, since lengthCode decides where the length ends and
// the key begins.
bool DecodeHeaderBody(const uint8_t* b, size_t len, util::wsheader_type* h) {
  if (len < h->headerSize) return false;
  size_t pos = 2;
  if (h->lengthCode < 126) {
    h->payloadLength = static_cast<uint64_t>(h->lengthCode);
  } else if (h->lengthCode == 126) {
    h->payloadLength = (static_cast<uint64_t>(b[2]) << 8) | b[3];
    pos = 4;
  } else {
    uint64_t l = 0;
    for (int i = 0; i < 8; ++i) l = (l << 8) | b[2 + i];
    h->payloadLength = l;
    pos = 10;
  }
  if (h->masked) std::memcpy(h->maskingKey, b + pos, 4);
  if (h->payloadLength > kMaxWsPayloadBytes) return false;
  const bool control = (h->opcode & 0x08) != 0;
  if (control && (!h->fin || h->payloadLength > kMaxControlPayloadBytes)) return false;
  // A Close body is empty or starts with a 2-byte code (RFC 6455 5.5.1).
  if (h->opcode == util::wsheader_type::CLOSE && h->payloadLength == 1) return false;
  return true;
}

int ReadOneWsFrame(const WsReadExactFn& read_exact, util::wsheader_type* header,
                   std::vector<uint8_t>* payload) {
  uint8_t head[14];
  int r = read_exact(head, 2);
  if (r != 0) return r;
  DecodeHeaderSize(head, header);
  if (header->headerSize > 2) {
    // Asks for exactly the missing header bytes, so no payload byte is consumed before the header
    // has been accepted.
    r = read_exact(head + 2, header->headerSize - 2);
    if (r != 0) return r;
  }
  if (!DecodeHeaderBody(head, header->headerSize, header)) return kWsBadFrame;
  // Grows with the bytes that actually arrive, so a header that only claims a large payload
  // costs no large allocation.
  constexpr size_t kChunk = 1 << 20;
  const size_t total = static_cast<size_t>(header->payloadLength);
  payload->clear();
  while (payload->size() < total) {
    const size_t off = payload->size();
    // A payload of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    const size_t n = total - off < kChunk ? total - off : kChunk;
    payload->resize(off + n);
    r = read_exact(payload->data() + off, n);
    if (r != 0) {
      // A partly read payload is still masked and incomplete, so the caller gets none of it.
      payload->clear();
      return r;
    }
  }
  if (header->masked) ApplyWsMask(payload->data(), payload->size(), header->maskingKey);
  return 0;
}

void WsMessageAssembler::Reset() {
  inMessage_ = false;
  type_ = 0;
  data_.clear();
}

// Data frames collect in data_ until one arrives with FIN; control frames return from inside the
// switch, leaving the collected part as it was.
WsMessageAssembler::Action WsMessageAssembler::Apply(const util::wsheader_type& h,
                                                     std::vector<uint8_t>&& payload,
                                                     util::WebsocketFrame* out) {
  switch (h.opcode) {
    case util::wsheader_type::TEXT_FRAME:
    case util::wsheader_type::BINARY_FRAME:
      // A new data message while one is unfinished: the server broke the fragment
      // sequence; the unfinished one cannot be completed any more and is dropped.
      inMessage_ = true;
      type_ = h.opcode;
      data_ = std::move(payload);
      break;
    case util::wsheader_type::CONTINUATION:
      if (!inMessage_) return Action::kIgnored;
      // Each frame passed its own size check, but many fragments together could still exceed the
      // limit, so the sum is tested before appending.
      if (data_.size() + payload.size() > kMaxWsPayloadBytes) {
        Reset();
        return Action::kProtocolError;
      }
      data_.insert(data_.end(), payload.begin(), payload.end());
      break;
    case util::wsheader_type::CLOSE:
      out->type = util::wsheader_type::CLOSE;
      out->data.clear();
      if (payload.size() < 2) {
        out->closeCode = kCloseNoStatus;
      } else {
        // The code is big-endian: 0x03, 0xE8 gives 1000.
        out->closeCode = (static_cast<int32_t>(payload[0]) << 8) | payload[1];
        out->data.assign(payload.begin() + 2, payload.end());
      }
      return Action::kClose;
    case util::wsheader_type::PING:
    case util::wsheader_type::PONG:
      out->type = h.opcode;
      out->closeCode = 0;
      out->data = std::move(payload);
      return h.opcode == util::wsheader_type::PING ? Action::kPing : Action::kPong;
    default:
      return Action::kIgnored;
  }
  if (!h.fin) return Action::kNone;
  out->type = type_;
  out->closeCode = 0;
  out->data = std::move(data_);
  // Also brings the moved-from buffer back to a known empty state, and makes a later stray
  // continuation be ignored.
  Reset();
  return Action::kMessage;
}

}  // namespace transport
