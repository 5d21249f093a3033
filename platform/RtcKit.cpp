#include "platform/RtcKit.h"
#include "platform/RtcKitCalls.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/DispatchQueue.h"

namespace platform {
namespace rtc {
namespace {

// The kit answered when none is installed: no engine.
class DefaultKit : public Kit {
 public:
  std::string getSdkVersion() override { return ""; }
  std::shared_ptr<Engine> sharedInstance(std::weak_ptr<EngineDelegate>, const std::string&) override {
    return nullptr;
  }
  void destroy() override {}
};

std::mutex g_kit_mutex;
std::shared_ptr<Kit> g_kit;  // guarded by g_kit_mutex; null: the default kit
std::atomic<std::int64_t> g_wait_ms{5000};

std::shared_ptr<Kit> CurrentKit() {
  {
    std::lock_guard<std::mutex> lock(g_kit_mutex);
    if (g_kit) return g_kit;
  }
  static const auto* default_kit = new std::shared_ptr<Kit>(std::make_shared<DefaultKit>());
  return *default_kit;
}

DispatchQueue& KitQueue() {
  // Never destroyed: a destroy may be queued while the process exits.
  static auto* queue = new std::shared_ptr<DispatchQueue>(DispatchQueue::CreateSerial("platform.rtc.kit"));
  return **queue;
}

// A result that a kit-queue task fills and one caller waits for; a caller that gave up leaves
// the late result to the task.
template <typename T>
struct ResultSlot {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;  // guarded by mutex
  T value{};          // guarded by mutex
};

// Runs `call` on the kit queue (inline when already there) and waits up to `wait` for it.
template <typename T>
std::optional<T> CallAndWait(std::function<T()> call, std::chrono::milliseconds wait) {
  if (KitQueue().IsCurrent()) return call();
  auto slot = std::make_shared<ResultSlot<T>>();
  KitQueue().Async([slot, call = std::move(call)] {
    T value = call();
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->value = std::move(value);
    slot->done = true;
    // Notified under the lock: the waiter may drop its reference as soon as it sees `done`.
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(slot->mutex);
  if (!slot->cv.wait_for(lock, wait, [&] { return slot->done; })) return std::nullopt;
  return std::move(slot->value);
}

}  // namespace

std::shared_ptr<Kit> SetKit(std::shared_ptr<Kit> kit) {
  std::lock_guard<std::mutex> lock(g_kit_mutex);
  std::swap(g_kit, kit);
  return kit;
}

bool HasKit() {
  std::lock_guard<std::mutex> lock(g_kit_mutex);
  return g_kit != nullptr;
}

void SetKitCallWait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count() < 0 ? 0 : wait.count()); }

std::chrono::milliseconds KitCallWait() { return std::chrono::milliseconds(g_wait_ms.load()); }

std::string GetSdkVersion() {
  auto kit = CurrentKit();
  auto version = CallAndWait<std::string>([kit] { return kit->getSdkVersion(); }, KitCallWait());
  return version ? *version : std::string();
}

std::shared_ptr<Engine> SharedInstance(std::weak_ptr<EngineDelegate> delegate, const std::string& extras,
                                       SharedInstanceStatus* status) {
  auto kit = CurrentKit();
  auto engine = CallAndWait<std::shared_ptr<Engine>>(
      [kit, delegate = std::move(delegate), extras] { return kit->sharedInstance(delegate, extras); },
      KitCallWait());
  SharedInstanceStatus found = !engine ? SharedInstanceStatus::kTimedOut
                               : *engine ? SharedInstanceStatus::kEngine
                                         : SharedInstanceStatus::kNoEngine;
  if (status) *status = found;
  return engine ? *engine : nullptr;
}

void PostDestroy() {
  auto kit = CurrentKit();
  KitQueue().Async([kit] { kit->destroy(); });
}

bool FlushKitCalls(std::chrono::milliseconds deadline) {
  return CallAndWait<bool>([] { return true; }, deadline).value_or(false);
}

}  // namespace rtc
}  // namespace platform
