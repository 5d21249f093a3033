/*
 * Tells whether the caller runs on an engine thread by comparing the thread's OS name with a fixed
 * list. When the name cannot be read or is empty, the answer is false.
 */
#include "convsdk/engine/engine_threads.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace convsdk {

namespace {

// Full names; the OS keeps at most their first 15 characters.
constexpr const char* kEngineThreadNames[] = {
    "conv_engine_thread", "audio_process_thread", "conv_policy_thread", "abs_callback_thread",
    "ws_int_pro_thread",  "webSocketAgent",
};
constexpr size_t kOsNameChars = 15;

}  // namespace

bool IsEngineOwnedThread() {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return false;
  const std::string current(name);
  if (current.empty()) return false;
  for (const char* full : kEngineThreadNames) {
    // Cut as the OS cuts it: "conv_engine_thread" is compared as "conv_engine_thr".
    const std::string os_name = std::string(full).substr(0, kOsNameChars);
    if (current == os_name) return true;
  }
  return false;
}

}  // namespace convsdk
