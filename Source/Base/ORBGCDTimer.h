#ifndef SOURCE_BASE_ORBGCDTIMER_H_
#define SOURCE_BASE_ORBGCDTIMER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Source/Base/OLQueueManager.h"
#include "platform/Clock.h"
#include "platform/Timer.h"

// A dispatch timer: fires a block on a queue (the main queue by default) from a start time on,
// once or every interval, and can be stopped, restarted and invalidated. The source is resumed
// from the main queue (at once when created on the main thread). The block holds no strong
// reference: once the last std::shared_ptr is gone no firing calls it, even one already queued.
// All operations are thread-safe and idempotent; restart after invalidate does nothing.
class ORBGCDTimer : public std::enable_shared_from_this<ORBGCDTimer> {
 public:
  // Called with the timer itself on the timer's queue.
  using Block = std::function<void(const std::shared_ptr<ORBGCDTimer>&)>;

  // `timeInterval` seconds between firings, truncated to whole milliseconds (a repeating
  // interval below 1 ms counts as 1 ms; negative or NaN as 0). First firing at `deadline`, or
  // right away when absent. With `repeats` false the timer fires once. `queue` null: the main
  // queue.
  static std::shared_ptr<ORBGCDTimer> create(double timeInterval, bool repeats,
                                             std::optional<platform::SteadyTimePoint> deadline, OLQueue queue,
                                             Block block);
  // create() without a deadline.
  static std::shared_ptr<ORBGCDTimer> scheduledTimer(double timeInterval, bool repeats, OLQueue queue, Block block);

  // Invalidates the timer.
  virtual ~ORBGCDTimer();
  ORBGCDTimer(const ORBGCDTimer&) = delete;
  ORBGCDTimer& operator=(const ORBGCDTimer&) = delete;

  // Suspends firing when running.
  virtual void stop();
  // Resumes firing when stopped (not after invalidate()).
  virtual void restart();
  // Stops firing for good; the source stays referenced.
  virtual void invalidate();

  // True while the source has been resumed by this object and not suspended or invalidated.
  bool isFire() const;

 protected:
  ORBGCDTimer() = default;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<platform::DispatchTimer> timer_;  // set once by create()
  bool isFire_ = false;                             // guarded by mutex_
  bool invalidated_ = false;                        // guarded by mutex_
  bool repeats_ = false;                            // set once by create()
  Block block_;                                     // set once by create()
};

#endif  // SOURCE_BASE_ORBGCDTIMER_H_
