#ifndef CONVSDK_ENGINE_COMMAND_PAYLOAD_H_
#define CONVSDK_ENGINE_COMMAND_PAYLOAD_H_

// Heap payloads of engine and policy commands. A command's `data` belongs to the message:
// the poster makes it with one of the New* functions, a handler that keeps or reads it takes
// it with TakeText/TakeBytes (which clear `data`), and whatever is still attached when the
// command ends, or when the message is dropped unrun, is freed with FreeCommandPayload.
// Everything here is allocation only; thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "convsdk/utils/easy_message.h"

namespace convsdk {

// Attaches a copy of `text` with its terminating zero: `len` = length + 1. A null text
// attaches nothing. False when the copy cannot be allocated (nothing attached).
[[nodiscard]] bool AttachTextPayload(EasyMessage& msg, const char* text);
// Attaches a copy of `count` bytes (`len` = count); with `zero_terminate` one zero byte more
// is appended and counted. Nothing is attached for a null `data` or a count of 0 unless
// `zero_terminate` asks for the terminator. False when the copy cannot be allocated.
[[nodiscard]] bool AttachBytesPayload(EasyMessage& msg, const unsigned char* data,
                                      unsigned long count, bool zero_terminate);
// Takes the attached text (up to its first zero, never past `len`) and frees it; an empty
// text when nothing is attached. Clears `data` and `len`.
std::string TakeTextPayload(EasyMessage& msg);
// Takes the attached bytes and frees them. Clears `data` and `len`.
std::vector<unsigned char> TakeBytesPayload(EasyMessage& msg);
// Frees whatever is still attached to `data`; clears `data` and `len`.
void FreeCommandPayload(EasyMessage& msg);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_COMMAND_PAYLOAD_H_
