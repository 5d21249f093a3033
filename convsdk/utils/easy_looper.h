#ifndef CONVSDK_UTILS_EASY_LOOPER_H_
#define CONVSDK_UTILS_EASY_LOOPER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "convsdk/utils/easy_handler.h"
#include "convsdk/utils/easy_message.h"

namespace convsdk {

// The looper's clock: nanoseconds of the monotonic clock (CLOCK_MONOTONIC). Due times are
// taken from it so that a step of the wall clock never delays or hurries a queued message.
int64_t SystemTime();

// Milliseconds from `reference_ns` until `due_ns`, rounded up: 0 when due is not later,
// -1 when the wait would exceed (2^31 - 2) ms.
int ToMillisecondTimeoutDelay(int64_t reference_ns, int64_t due_ns);

// Results of EasyLooper::PollOnce.
enum {
  LOOPER_POLL_AWOKEN = -1,      // woken, timed out or interrupted; nothing dispatched
  LOOPER_POLL_DISPATCHED = -2,  // at least one message was dispatched
  LOOPER_POLL_TIMEOUT = -3,     // never returned; kept for the thread loop's accepted results
  LOOPER_POLL_ERROR = -4,       // the wait failed; nothing dispatched
};

// A per-thread message queue ordered by due time (monotonic ns), woken through an eventfd
// watched by a level-triggered epoll instance. Posting and removing are thread-safe; polling
// runs only on the looper's own thread. No lock is held while a handler runs or while the
// looper waits, and the looper never takes a lock of its handlers.
class EasyLooper {
 public:
  explicit EasyLooper(bool allow_non_callbacks);
  // Drops the queued messages, calling each one's handler Discard (no lock held).
  virtual ~EasyLooper();
  EasyLooper(const EasyLooper&) = delete;
  EasyLooper& operator=(const EasyLooper&) = delete;

  // The calling thread's looper, or null. The thread slot does not own the looper: it lives
  // while someone holds the pointer Prepare returned.
  static std::shared_ptr<EasyLooper> GetLooper();
  // Sets (or, with null, clears) the calling thread's looper.
  static void AttachToCurrentThread(const std::shared_ptr<EasyLooper>& looper);
  // The calling thread's looper, created and attached when there is none. Returns null, with
  // an error line, when the existing looper was made with a different flag.
  static std::shared_ptr<EasyLooper> Prepare(int allow_non_callbacks);

  bool GetAllowNonCallbacks() const { return allow_non_callbacks_; }

  // Queues a copy of `msg` for `handler`, due now, behind messages due at the same time.
  // A null handler is refused with an error line. Any thread.
  void SendMessage(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& msg);
  // Queues a copy due at `when_ns` (SystemTime() clock). With `at_front` the message goes to
  // the head of the queue and its due time becomes at most the old head's, so it runs
  // before everything queued. Any thread; never blocks on the looper's thread.
  void SendMessageAtTime(int64_t when_ns, const std::shared_ptr<EasyHandler>& handler,
                         const EasyMessage& msg, bool at_front);

  // Removes the queued messages of `handler` (compared by pointer) whose `what` equals the
  // given id, or all of them when `what` is negative. Each removed message is passed to
  // `destroy` when one is given, else to handler->Discard, after the looper lock has been
  // released. Returns the number removed. Any thread.
  int RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                     const std::function<void(EasyMessage&)>& destroy = {});

  // Waits up to `timeout_ms` (-1 without limit, 0 polls) for the next due message or a
  // wake-up, then dispatches every due message. Returns a LOOPER_POLL_* code. The out values
  // are cleared when given. Looper's own thread only.
  int PollOnce(int timeout_ms, int* out_fd = nullptr, int* out_events = nullptr,
               void** out_data = nullptr);

  // Makes the current or next wait return. Never blocks. Any thread.
  void Wake();

  // Lets the calling thread run a message for this looper itself, sparing its thread a
  // wake-up: succeeds only while nothing is queued and no handler runs. Until the matching
  // EndInlineDispatch the looper dispatches nothing; what is posted meanwhile runs after
  // it, in order, on the looper's thread. Any thread.
  bool TryBeginInlineDispatch();
  void EndInlineDispatch();

  // Number of wake signals written so far (for tests and diagnostics). Any thread.
  uint64_t GetWakeCount() const { return wake_count_.load(std::memory_order_relaxed); }
  // Number of queued messages. Any thread.
  size_t GetMessageCount();

 private:
  struct MessageEnvelope {
    int64_t when = 0;  // due time, SystemTime() ns
    std::shared_ptr<EasyHandler> handler;
    EasyMessage msg;
  };

  void RebuildEpollLocked();
  // Sets the timer to fire at `when_ns` (INT64_MAX stops it); false without a timer.
  bool ArmTimerLocked(int64_t when_ns);
  int PollInner(int timeout_ms);
  void Awoken();

  const bool allow_non_callbacks_;
  int wake_fd_ = -1;   // eventfd, non-blocking; fixed after construction
  int timer_fd_ = -1;  // timerfd on the monotonic clock; fixed after construction
  int64_t timer_when_ = INT64_MAX;  // guarded by mutex_; what the timer is set to
  std::mutex mutex_;
  std::list<MessageEnvelope> messages_;  // guarded by mutex_; ascending by when, FIFO on ties
  // Emptied nodes of dispatched messages (no handler held), reused by the next posts so that
  // posting does not allocate; guarded by mutex_.
  std::list<MessageEnvelope> spare_;
  bool sending_message_ = false;         // guarded by mutex_; true while a handler runs
  bool inline_dispatch_ = false;         // guarded by mutex_; another thread runs a message
  int epoll_fd_ = -1;                    // set in the constructor, then only read
  int64_t next_message_time_;            // looper's own thread only
  std::atomic<uint64_t> wake_count_{0};
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_EASY_LOOPER_H_
