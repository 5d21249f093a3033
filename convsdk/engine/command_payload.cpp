/*
 * Copies text or bytes into a heap buffer that a message owns, and moves them back out into
 * standard containers. Both attach functions go through one allocating helper; both take functions
 * copy first, then free through FreeCommandPayload. The buffer is allocated as a char array, so it
 * must be released as one.
 */
#include "convsdk/engine/command_payload.h"

#include <cstring>
#include <limits>
#include <new>

namespace convsdk {

namespace {

bool Attach(EasyMessage& msg, const void* src, size_t count, size_t extra_zeros) {
  const size_t total = count + extra_zeros;
  // The total is stored as an int32_t, so a larger one is refused before allocating.
  if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  char* copy = new (std::nothrow) char[total];
  if (copy == nullptr) return false;
  if (count > 0) std::memcpy(copy, src, count);
  if (extra_zeros > 0) std::memset(copy + count, 0, extra_zeros);
  // Set only once the copy is complete, so a failure leaves the message unchanged.
  msg.data = copy;
  msg.len = static_cast<int32_t>(total);
  return true;
}

}  // namespace

bool AttachTextPayload(EasyMessage& msg, const char* text) {
  if (text == nullptr) return true;
  return Attach(msg, text, std::strlen(text), 1);
}

bool AttachBytesPayload(EasyMessage& msg, const unsigned char* data, unsigned long count,
                        bool zero_terminate) {
  // Null data with `zero_terminate` still attaches one zero byte, giving `len` 1.
  if (data == nullptr) count = 0;
  if (count == 0 && !zero_terminate) return true;
  return Attach(msg, data, count, zero_terminate ? 1 : 0);
}

std::string TakeTextPayload(EasyMessage& msg) {
  std::string text;
  if (msg.data != nullptr && msg.len > 0) {
    const char* chars = static_cast<const char*>(msg.data);
    // "hi" is attached with `len` 3 and comes back as 2 characters.
    text.assign(chars, strnlen(chars, static_cast<size_t>(msg.len)));
  }
  FreeCommandPayload(msg);
  return text;
}

std::vector<unsigned char> TakeBytesPayload(EasyMessage& msg) {
  std::vector<unsigned char> bytes;
  if (msg.data != nullptr && msg.len > 0) {
    const unsigned char* p = static_cast<const unsigned char*>(msg.data);
    bytes.assign(p, p + msg.len);
  }
  FreeCommandPayload(msg);
  return bytes;
}

// Repeating the call is harmless, as delete[] accepts the null pointer left here.
void FreeCommandPayload(EasyMessage& msg) {
  delete[] static_cast<char*>(msg.data);
  msg.data = nullptr;
  msg.len = 0;
}

}  // namespace convsdk
