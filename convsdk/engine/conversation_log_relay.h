#ifndef CONVSDK_ENGINE_CONVERSATION_LOG_RELAY_H_
#define CONVSDK_ENGINE_CONVERSATION_LOG_RELAY_H_

// The process-wide registration of the host's log callback. The engine log calls one relay,
// which forwards each line to the callback and user data of the instance registered last.
// Unregistering waits (bounded) for lines in flight, so that no line reaches the user data of
// an instance after it is destroyed. Thread-safe.

#include "convsdk/utils/conv_log_level.h"

namespace convsdk {
namespace log_relay {

// Makes `callback` with `user_data` the host log callback (threshold info) for `owner`.
void Register(const void* owner, ConvEventTrackCallback callback, void* user_data);
// When `owner`'s callback is the registered one: unregisters it and waits up to `wait_ms`
// for calls in flight on other threads. A call from inside the callback does not wait.
void Unregister(const void* owner, int wait_ms);
// True while the calling thread runs inside the host's log callback.
bool InsideHostLogCallback();

}  // namespace log_relay
}  // namespace convsdk

#endif  // CONVSDK_ENGINE_CONVERSATION_LOG_RELAY_H_
