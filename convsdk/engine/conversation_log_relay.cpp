#include "convsdk/engine/conversation_log_relay.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "convsdk/utils/log.h"

namespace convsdk {
namespace log_relay {

namespace {

struct Registration {
  std::mutex mutex;
  std::condition_variable idle;
  const void* owner = nullptr;              // guarded by mutex
  ConvEventTrackCallback callback = nullptr;  // guarded by mutex
  void* user_data = nullptr;                // guarded by mutex
  int in_flight = 0;                        // guarded by mutex
};

// Never destroyed: a thread the host holds up (a blocked callback) may still log while the
// process exits and runs the static destructors.
Registration& GetRegistration() {
  static Registration* registration = new Registration;
  return *registration;
}

thread_local bool inside_callback = false;

void Relay(ConvLogLevel level, const char* line, void* unused) {
  (void)unused;
  Registration& reg = GetRegistration();
  ConvEventTrackCallback callback = nullptr;
  void* user_data = nullptr;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.callback == nullptr) return;
    callback = reg.callback;
    user_data = reg.user_data;
    ++reg.in_flight;
  }
  inside_callback = true;
  callback(level, line, user_data);
  inside_callback = false;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    --reg.in_flight;
  }
  reg.idle.notify_all();
}

}  // namespace

void Register(const void* owner, ConvEventTrackCallback callback, void* user_data) {
  Registration& reg = GetRegistration();
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.owner = owner;
    reg.callback = callback;
    reg.user_data = user_data;
  }
  logsdk::Log::InitEventTrackLog(reinterpret_cast<void*>(&Relay), logsdk::LogLevelInfo, nullptr);
}

void Unregister(const void* owner, int wait_ms) {
  Registration& reg = GetRegistration();
  std::unique_lock<std::mutex> lock(reg.mutex);
  if (reg.owner != owner || owner == nullptr) return;
  reg.owner = nullptr;
  reg.callback = nullptr;
  reg.user_data = nullptr;
  ConvEventTrackCallback relay = &Relay;
  logsdk::Log::log_method.compare_exchange_strong(relay, nullptr);
  // A line already inside the callback on this thread is the caller itself.
  const int own = inside_callback ? 1 : 0;
  reg.idle.wait_for(lock, std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0),
                    [&] { return reg.in_flight <= own; });
}

bool InsideHostLogCallback() { return inside_callback; }

}  // namespace log_relay
}  // namespace convsdk
