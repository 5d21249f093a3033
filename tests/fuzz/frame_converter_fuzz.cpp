// Server messages through the frame conversion of every flavour: only its documented
// exception may leave it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "speech_client/frame_converter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  return 0;
}

// Byte 0 is shared by several choices: bits 0-1 the mode, bits 2-3 the frame type, bits 4-7 the
// close code, and bit 7 again the encoding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const util::RequestMode mode = static_cast<util::RequestMode>(data[0] & 3);
  static const int kTypes[] = {1, 2, 8, 0};
  util::WebsocketFrame frame;
  frame.type = kTypes[(data[0] >> 2) & 3];
  // Gives -1, 999, 1999 and so on up to 14999; as bit 7 also picks GBK, that encoding comes only
  // with codes from 7999 up.
  frame.closeCode = (data[0] >> 4) * 1000 - 1;
  frame.data.assign(data + 1, data + size);
  IWebSocketFrameResultConverter converter((data[0] & 0x80) ? "GBK" : "UTF-8", mode);
  try {
    std::unique_ptr<QspEvent> event(converter.convertResult(frame));
  } catch (const util::ExceptionWithString&) {
  }
  // Outside the try, so here even ExceptionWithString ends the run.
  std::unique_ptr<QspEvent> closed(converter.convertClosedResult(frame));
  return 0;
}
