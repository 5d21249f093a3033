// The example host's readers of outside text: the event name and content text of a service
// message, and the byte count of the local service's record (one JSON object per line). Any
// bytes: never a crash, an overflow or an out-of-bounds read; the count is never negative.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "host/dialog_host.h"
#include "host/local_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (example::EventName(text).empty()) __builtin_trap();
  std::string content;
  bool finished = false;
  (void)example::ReadContentText(text, &content, &finished);
  std::istringstream record(text);
  if (example::CountSentAudioBytes(record) < 0) __builtin_trap();
  return 0;
}
