/*
 * Wraps a platform dispatch timer in a shared object that passes itself to a block at each firing.
 * create() configures the source and then posts its first Resume to the main queue, while stop(),
 * restart() and invalidate() change its state under one mutex. The isFire_ flag records whether
 * this class has resumed the source, and invalidated_ bars any later resume.
 */
#include "Source/Base/ORBGCDTimer.h"

#include <cmath>
#include <limits>

#include "platform/MainQueue.h"

namespace {

// timeInterval × 1000 truncated to whole milliseconds, kept within range.
std::int64_t IntervalMs(double seconds) {
  double ms = seconds * 1000.0;
  // NaN needs its own test because it compares false with everything; the cap below keeps the cast
  // within int64 range.
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 9.2e15) return static_cast<std::int64_t>(9.2e15);  // ~290000 years
  return static_cast<std::int64_t>(ms);
}

}  // namespace

std::shared_ptr<ORBGCDTimer> ORBGCDTimer::create(double timeInterval, bool repeats,
                                                 std::optional<platform::SteadyTimePoint> deadline, OLQueue queue,
                                                 Block block) {
  std::shared_ptr<ORBGCDTimer> self(new ORBGCDTimer);
  self->repeats_ = repeats;
  self->block_ = std::move(block);
  // The handler is owned by timer_, which the object owns, so a strong capture would form a cycle
  // and the timer would never be destroyed.
  std::weak_ptr<ORBGCDTimer> weak = self;
  OLQueue target = queue ? std::move(queue) : platform::MainQueue();
  self->timer_ = platform::DispatchTimer::Create(target, [weak] {
    auto timer = weak.lock();
    if (!timer) return;
    if (timer->block_) timer->block_(timer);
    if (!timer->repeats_) timer->timer_->Cancel();
  });
  platform::SteadyTimePoint start = deadline ? *deadline : platform::SteadyNow();
  std::int64_t interval_ms = IntervalMs(timeInterval);
  // The source always repeats; a one-shot cancels itself after its first firing.
  if (interval_ms == 0 && repeats) interval_ms = 1;
  self->timer_->SetTimer(start, std::chrono::milliseconds(interval_ms), std::chrono::nanoseconds(1));
  // This closure holds a strong reference, so the object lives at least until the closure has run
  // or been dropped. An invalidate() that gets in first is seen under the lock, and the source is
  // not resumed.
  orb_dispatch_main([self] {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->invalidated_) return;
    self->timer_->Resume();
    self->isFire_ = true;
  });
  return self;
}

std::shared_ptr<ORBGCDTimer> ORBGCDTimer::scheduledTimer(double timeInterval, bool repeats, OLQueue queue,
                                                         Block block) {
  return create(timeInterval, repeats, std::nullopt, std::move(queue), std::move(block));
}

// The qualified call makes it plain that an override in a subclass is not reached from here.
ORBGCDTimer::~ORBGCDTimer() { ORBGCDTimer::invalidate(); }

void ORBGCDTimer::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Suspend is issued only after a matching Resume, so repeated stops do not stack up suspensions.
  if (!isFire_) return;
  isFire_ = false;
  if (timer_) timer_->Suspend();
}

void ORBGCDTimer::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isFire_ || invalidated_) return;
  isFire_ = true;
  if (timer_) timer_->Resume();
}

void ORBGCDTimer::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  isFire_ = false;
  invalidated_ = true;
  if (timer_) timer_->Cancel();
}

bool ORBGCDTimer::isFire() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isFire_;
}
