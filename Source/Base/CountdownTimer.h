#ifndef SOURCE_BASE_COUNTDOWNTIMER_H_
#define SOURCE_BASE_COUNTDOWNTIMER_H_

#include <functional>
#include <memory>

// Counts a duration down in whole-second steps on the main thread's loop, reports each step
// and calls a time-out callback at zero. Ticks and callbacks run on the main thread (on Linux
// the run loop of the main queue; the API layer starts countdowns from the main queue).
// Operations are thread-safe; callbacks are called without any lock held and may call back
// into the countdown. Destroying it stops the ticks: no callback starts afterwards (destroy it
// on the main thread to also be sure none is still running).
class CountdownTimer {
 public:
  using TickCallback = std::function<void(double remainingSeconds)>;
  using TimeoutCallback = std::function<void()>;

  // Idle, duration 0, remaining 0.
  CountdownTimer();
  virtual ~CountdownTimer();
  CountdownTimer(const CountdownTimer&) = delete;
  CountdownTimer& operator=(const CountdownTimer&) = delete;

  // While running prints "invalid setDuration" and changes nothing; otherwise sets the duration
  // (and the remaining time) to max(0, duration) seconds, NaN giving 0.
  virtual void setDuration(double duration);
  // While running prints "timer is running" and keeps the running count. With a duration of 0
  // does nothing. Otherwise keeps both callbacks, counts the full duration again, starts a
  // repeating 1-second timer and calls `onTick` at once with the full duration. Each tick
  // lowers the remaining time by 1 and reports it; when it is 0 or less the countdown stops and
  // `onTimeout` runs (isRunning() is false by then).
  virtual void start(TickCallback onTick, TimeoutCallback onTimeout);
  // While running: stops without a callback, keeps the remaining time, prints "cancel timer".
  virtual void cancel();
  // Stops (silently) and sets the remaining time back to the duration.
  virtual void reset();
  virtual double getRemainingTime() const;
  bool isRunning() const;

  struct State;  // internal, shared with the ticks

 private:
  std::shared_ptr<State> state_;
};

#endif  // SOURCE_BASE_COUNTDOWNTIMER_H_
