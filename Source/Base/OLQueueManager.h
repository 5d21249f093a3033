#ifndef SOURCE_BASE_OLQUEUEMANAGER_H_
#define SOURCE_BASE_OLQUEUEMANAGER_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/GlobalQueue.h"

// A serial queue of the API layer.
using OLQueue = std::shared_ptr<platform::DispatchQueue>;
using OLBlock = std::function<void()>;

// Serial queues that recognise the code running on them. One process-wide table maps each
// label to the marker key of the latest queue created with it; that queue carries the value
// label + ".value" under its key. Thread-safe.
class OLQueueManager {
 public:
  OLQueueManager() = delete;

  // A new serial queue (its own worker thread) labelled `label`, recorded in the table; a later
  // queue with the same label takes the entry over.
  static OLQueue createQueue(const std::string& label);

  // Runs `block` inline when the calling code runs on `queue` as the table knows it (its
  // label's marker holds label + ".value" here). Otherwise submits it: asynchronously when
  // `isAsync`, or synchronously, waiting until it has run. A synchronous call from code running
  // on `queue` itself (known by identity, e.g. an earlier queue whose label was taken over)
  // also runs inline instead of waiting on itself. A null queue or empty block does nothing.
  static void runOn(const OLQueue& queue, bool isAsync, OLBlock block);
  static void runOn(const OLQueue& queue, OLBlock block) { runOn(queue, true, std::move(block)); }
  // Like the asynchronous runOn, but an idle queue runs the block at once on the caller's
  // thread, in the queue's order, instead of waking its worker (for short, frequent blocks).
  static void runOnOrInline(const OLQueue& queue, OLBlock block);
};

// Submits `block` to `queue` (the main queue when null) to run once `delay` seconds have
// passed on the steady clock; the delay is truncated to whole nanoseconds, and zero or
// negative delays submit at once. A delay that is not a number is refused with a log line; one
// beyond the 64-bit nanosecond range is clamped (it never fires in practice).
void orb_dispatch_after(double delay, const OLQueue& queue, OLBlock block);
void orb_dispatch_after(double delay, OLBlock block);

// Runs `block` at once when called on the main thread, else submits it to the main queue and
// returns at once.
void orb_dispatch_main(OLBlock block);

// Submits `block` to the global concurrent queue; returns at once.
void orb_dispatch_global(OLBlock block, platform::QoS qos = platform::QoS::kDefault);

#endif  // SOURCE_BASE_OLQUEUEMANAGER_H_
