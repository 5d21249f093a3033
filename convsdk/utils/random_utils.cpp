#include "convsdk/utils/random_utils.h"

#include <uuid/uuid.h>

namespace convsdk {

std::string RandomUtils::random_uuid() {
  uuid_t id;
  uuid_generate(id);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  // The 16 bytes in order, which is the unpacked fields' big-endian text.
  for (unsigned char b : id) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

}  // namespace convsdk
