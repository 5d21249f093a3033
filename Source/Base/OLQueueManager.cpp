/*
 * Runs blocks on labelled serial queues, inline when the caller is already there, and offers
 * delayed, main-thread and global submission. createQueue marks each queue with a key and records
 * it by label; runOn and runOnOrInline use that key to recognise the current queue. The label
 * table is shared under g_keys_mutex, which is not held while a block runs.
 */
#include "Source/Base/OLQueueManager.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "Source/Base/OLLogger.h"
#include "platform/MainQueue.h"
#include "platform/Timer.h"

namespace {

std::mutex g_keys_mutex;
// Label -> marker key of the latest queue with that label. Entries are never removed.
std::map<std::string, platform::QueueSpecificKey>& QueueKeys() {
  static auto* keys = new std::map<std::string, platform::QueueSpecificKey>;  // guarded by g_keys_mutex
  return *keys;
}

std::optional<platform::QueueSpecificKey> KeyFor(const std::string& label) {
  std::lock_guard<std::mutex> lock(g_keys_mutex);
  auto it = QueueKeys().find(label);
  if (it == QueueKeys().end()) return std::nullopt;
  return it->second;
}

}  // namespace

OLQueue OLQueueManager::createQueue(const std::string& label) {
  OLQueue queue = platform::DispatchQueue::CreateSerial(label);
  platform::QueueSpecificKey key = platform::NewQueueSpecificKey();
  // The marker is set before the key is published, so a key found in the table belongs to a queue
  // that already carries its value.
  queue->SetSpecific(key, label + ".value");
  std::lock_guard<std::mutex> lock(g_keys_mutex);
  // After two queues are created as "a", code on the first is no longer recognised by label, so
  // its asynchronous runOn is queued instead of run inline.
  QueueKeys()[label] = key;
  return queue;
}

namespace {

// Whether the caller runs on the queue with `label`, by the label's marker.
bool OnLabelledQueue(const std::string& label) {
  if (auto key = KeyFor(label)) {
    auto value = platform::DispatchQueue::GetSpecific(*key);
    if (value && *value == label + ".value") return true;
  }
  return false;
}

}  // namespace

void OLQueueManager::runOnOrInline(const OLQueue& queue, OLBlock block) {
  if (!queue || !block) return;
  if (OnLabelledQueue(queue->label())) {
    block();
    return;
  }
  queue->AsyncOrInline(std::move(block));
}

void OLQueueManager::runOn(const OLQueue& queue, bool isAsync, OLBlock block) {
  if (!queue || !block) return;
  const std::string& label = queue->label();
  if (OnLabelledQueue(label)) {
    block();
    return;
  }
  if (isAsync) {
    queue->Async(std::move(block));
    return;
  }
  // Waiting on the queue the caller runs on would never end: run it here instead.
  if (queue->IsCurrent()) {
    block();
    return;
  }
  if (!queue->Sync(std::move(block))) {
    OLLOG_WARNING("runOn: queue " + label + " did not start the block in time; it was not run");
  }
}

void orb_dispatch_after(double delay, const OLQueue& queue, OLBlock block) {
  if (!block) return;
  OLQueue target = queue ? queue : platform::MainQueue();
  if (std::isnan(delay)) {
    OLLOG_WARNING("orb_dispatch_after: the delay is not a number; the block is dropped");
    return;
  }
  double ns = delay * 1e9;
  std::int64_t count = 0;
  // Casting an out-of-range double to an integer is undefined, hence the bounds. The upper literal
  // rounds to 2^63, the first value that does not fit: a delay of 1e10 s gives 1e19 ns and is
  // clamped.
  if (ns >= 9223372036854775807.0) {
    count = std::numeric_limits<std::int64_t>::max();
  } else if (ns <= -9223372036854775808.0) {
    count = std::numeric_limits<std::int64_t>::min();
  } else {
    count = static_cast<std::int64_t>(ns);  // truncates toward zero
  }
  platform::DispatchAfter(platform::AddSaturating(platform::SteadyNow(), count), std::move(target), std::move(block));
}

void orb_dispatch_after(double delay, OLBlock block) { orb_dispatch_after(delay, nullptr, std::move(block)); }

void orb_dispatch_main(OLBlock block) {
  if (!block) return;
  // On the main thread the block finishes before this returns, ahead of blocks already waiting in
  // the main queue.
  if (platform::IsMainThread()) {
    block();
    return;
  }
  platform::MainQueue()->Async(std::move(block));
}

void orb_dispatch_global(OLBlock block, platform::QoS qos) { platform::GlobalAsync(std::move(block), qos); }
