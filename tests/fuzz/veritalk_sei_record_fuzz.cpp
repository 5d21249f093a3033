// Side-channel messages as the RTC session hands them to the dialog class.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Source/Base/ORBFormatters.h"
#include "Source/MultiModal/VeritalkWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  if (auto record = VeritalkDecodeSei(bytes)) {
    // Only the canonical Base64 text of 16 bytes makes a record.
    if (size != 24) __builtin_trap();
    std::string raw(16, '\0');
    for (int i = 0; i < 8; ++i) {
      raw[i] = static_cast<char>((static_cast<uint64_t>(record->avatarState) >> (8 * i)) & 0xff);
      raw[8 + i] = static_cast<char>((static_cast<uint64_t>(record->sequenceId) >> (8 * i)) & 0xff);
    }
    if (orb_base64Encode(raw) != std::string(bytes.begin(), bytes.end())) __builtin_trap();
  }
  return 0;
}
