// Server bytes through the frame reader and the message assembler: no crash, no read out of
// bounds, no allocation beyond the payload cap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "speech_client/transport/WebSocketFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto read_exact = [&](uint8_t* dst, size_t len) -> int {
    if (size - pos < len) return -1;
    if (len > 0) std::memcpy(dst, data + pos, len);
    pos += len;
    return 0;
  };
  transport::WsMessageAssembler assembler;
  for (int frames = 0; frames < 10000; ++frames) {
    util::wsheader_type header;
    std::vector<uint8_t> payload;
    const int r = transport::ReadOneWsFrame(read_exact, &header, &payload);
    if (r != 0) break;
    if (header.payloadLength > transport::kMaxWsPayloadBytes) __builtin_trap();
    util::WebsocketFrame out;
    const auto action = assembler.Apply(header, std::move(payload), &out);
    if (action == transport::WsMessageAssembler::Action::kClose && out.type != 8) __builtin_trap();
  }
  return 0;
}
