// Service URLs and Host texts through the address parser: an address or its documented
// exception, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "speech_client/websocket_url.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each input is tried twice, as the first argument with the second empty and then the other way
  // round, so both arguments meet the same bytes.
  for (int form = 0; form < 2; ++form) {
    try {
      const util::WebSocketAddress a = form == 0 ? util::urlConvert2WebSocketAddress(text, "")
                                                 : util::urlConvert2WebSocketAddress("", text);
      if (a.port < 1 || a.port > 65535) __builtin_trap();
    } catch (const util::ExceptionWithString& e) {
      // Right type with another code traps here; an exception of another type is not caught and
      // ends the run by itself.
      if (e.getErrorcode() != 10000018) __builtin_trap();
    }
  }
  return 0;
}
