#include "convsdk/utils/easy_looper.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "EasyLooper";
constexpr int kMaxEvents = 16;
// Nodes of dispatched messages kept for reuse; enough for the bursts of a dialog.
constexpr size_t kMaxSpareNodes = 64;

// The thread's looper. Weak, so the slot never keeps a looper (and its queued handlers)
// alive after its owners let go.
thread_local std::weak_ptr<EasyLooper> tls_looper;

}  // namespace

int64_t SystemTime() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int ToMillisecondTimeoutDelay(int64_t reference_ns, int64_t due_ns) {
  if (due_ns <= reference_ns) return 0;
  // Work in unsigned so a far-away due time cannot overflow the subtraction.
  const uint64_t diff = static_cast<uint64_t>(due_ns) - static_cast<uint64_t>(reference_ns);
  constexpr uint64_t kMaxNs = static_cast<uint64_t>(INT_MAX - 1) * 1000000ULL;
  if (diff > kMaxNs) return -1;
  return static_cast<int>((diff + 999999ULL) / 1000000ULL);
}

EasyLooper::EasyLooper(bool allow_non_callbacks)
    : allow_non_callbacks_(allow_non_callbacks), next_message_time_(INT64_MAX) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    logsdk::Log::e(kTag, __LINE__, "cannot create wake event fd, err=%s", strerror(errno));
  }
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0) {
    logsdk::Log::w(kTag, __LINE__, "cannot create timer fd, err=%s; later messages wake the looper",
                   strerror(errno));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  RebuildEpollLocked();
}

EasyLooper::~EasyLooper() {
  logsdk::Log::d(kTag, __LINE__, "destory EasyLooper");
  if (wake_fd_ >= 0) close(wake_fd_);
  if (timer_fd_ >= 0) close(timer_fd_);
  if (epoll_fd_ >= 0) {
    logsdk::Log::d(kTag, __LINE__, "destory EasyLooper: close epoll_fd_ %d", epoll_fd_);
    close(epoll_fd_);
  }
  std::list<MessageEnvelope> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(messages_);
  }
  for (auto& env : dropped) env.handler->Discard(env.msg);
}

void EasyLooper::RebuildEpollLocked() {
  if (epoll_fd_ >= 0) {
    logsdk::Log::i(kTag, __LINE__, "RebuildEpollLocked: close epoll_fd_ %d", epoll_fd_);
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    logsdk::Log::e(kTag, __LINE__, "cannot create epoll instance, err=%s", strerror(errno));
    return;
  }
  logsdk::Log::d(kTag, __LINE__, "RebuildEpollLocked: open epoll_fd_ %d", epoll_fd_);
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;  // level-triggered
  ev.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    logsdk::Log::e(kTag, __LINE__, "cannot add wake event fd to epoll instance, err=%s",
                   strerror(errno));
  }
  if (timer_fd_ >= 0) {
    ev.data.fd = timer_fd_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) != 0) {
      logsdk::Log::w(kTag, __LINE__, "cannot add timer fd to epoll instance, err=%s",
                     strerror(errno));
      close(timer_fd_);
      timer_fd_ = -1;
    }
  }
}

bool EasyLooper::ArmTimerLocked(int64_t when_ns) {
  if (timer_fd_ < 0) return false;
  if (when_ns == timer_when_) return true;
  struct itimerspec spec;
  memset(&spec, 0, sizeof(spec));
  if (when_ns != INT64_MAX) {
    // 0 would disarm: a due time at the clock's origin is taken as one nanosecond later.
    const int64_t at = when_ns > 0 ? when_ns : 1;
    spec.it_value.tv_sec = static_cast<time_t>(at / 1000000000LL);
    spec.it_value.tv_nsec = static_cast<long>(at % 1000000000LL);
  }
  if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return false;
  timer_when_ = when_ns;
  return true;
}

std::shared_ptr<EasyLooper> EasyLooper::GetLooper() { return tls_looper.lock(); }

void EasyLooper::AttachToCurrentThread(const std::shared_ptr<EasyLooper>& looper) {
  tls_looper = looper;
}

std::shared_ptr<EasyLooper> EasyLooper::Prepare(int allow_non_callbacks) {
  const bool allow = allow_non_callbacks != 0;
  std::shared_ptr<EasyLooper> looper = GetLooper();
  if (!looper) {
    looper = std::make_shared<EasyLooper>(allow);
    AttachToCurrentThread(looper);
  }
  if (looper->GetAllowNonCallbacks() != allow) {
    // A programming error; refused instead of ending the host's process.
    logsdk::Log::e(kTag, __LINE__, "set looper with allow_non_callbacks with %d but read %d",
                   allow_non_callbacks, looper->GetAllowNonCallbacks() ? 1 : 0);
    return nullptr;
  }
  return looper;
}

void EasyLooper::SendMessage(const std::shared_ptr<EasyHandler>& handler, const EasyMessage& msg) {
  SendMessageAtTime(SystemTime(), handler, msg, false);
}

void EasyLooper::SendMessageAtTime(int64_t when_ns, const std::shared_ptr<EasyHandler>& handler,
                                   const EasyMessage& msg, bool at_front) {
  if (!handler) {
    logsdk::Log::e(kTag, __LINE__, "refuse message %d without handler", msg.what);
    return;
  }
  // A node of an earlier message is reused, so a steady stream of posts allocates nothing;
  // it is filled outside the lock, and only the splices happen under it.
  std::list<MessageEnvelope> node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) node.splice(node.begin(), spare_, spare_.begin());
  }
  if (node.empty()) node.emplace_back();
  MessageEnvelope& env = node.front();
  env.when = when_ns;
  env.handler = handler;
  env.msg = msg;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (at_front) {
      // Never later than the old head: the queue stays sorted, so messages posted after
      // this one still line up behind it by time.
      if (!messages_.empty() && messages_.front().when < when_ns) {
        node.front().when = messages_.front().when;
      }
      messages_.splice(messages_.begin(), node);
      wake = !sending_message_;
    } else {
      // Walk from the back: new messages are nearly always due last, so this is O(1) on the
      // audio path; equal times keep their posting order.
      auto rit = messages_.rbegin();
      while (rit != messages_.rend() && rit->when > when_ns) ++rit;
      auto it = rit.base();
      const bool becomes_head = it == messages_.begin();
      messages_.splice(it, node);
      // A dispatching looper looks at the head again itself before it waits. A sleeping one
      // is not woken for a head due later: its timer is set to the new due time instead.
      wake = becomes_head && !sending_message_;
      if (wake && timer_fd_ >= 0 && when_ns > SystemTime()) {
        // A timer set earlier fires first anyway, and the looper then sets it again.
        wake = when_ns < timer_when_ && !ArmTimerLocked(when_ns);
      }
    }
  }
  if (wake) Wake();
}

int EasyLooper::RemoveMessages(const std::shared_ptr<EasyHandler>& handler, int what,
                               const std::function<void(EasyMessage&)>& destroy) {
  if (!handler) return 0;
  std::list<MessageEnvelope> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = messages_.begin(); it != messages_.end();) {
      auto next = std::next(it);
      if (it->handler == handler && (what < 0 || it->msg.what == what)) {
        removed.splice(removed.end(), messages_, it);
      }
      it = next;
    }
  }
  // Destroy functions and Discard may post or log: run them without the lock.
  int count = 0;
  for (auto& env : removed) {
    if (destroy) {
      destroy(env.msg);
    } else {
      env.handler->Discard(env.msg);
    }
    ++count;
  }
  return count;
}

size_t EasyLooper::GetMessageCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

int EasyLooper::PollOnce(int timeout_ms, int* out_fd, int* out_events, void** out_data) {
  int result;
  do {
    result = PollInner(timeout_ms);
  } while (result == 0);
  if (out_fd) *out_fd = 0;
  if (out_events) *out_events = 0;
  if (out_data) *out_data = nullptr;
  return result;
}

int EasyLooper::PollInner(int timeout_ms) {
  bool timed = false;
  if (timeout_ms != 0) {
    // The timer carries the head's due time, read now: a later head posted since the last
    // pass has set the timer already. It is stopped without a head (a message removed
    // meanwhile wakes nobody) and during another thread's inline run, whose end wakes this
    // one. Without a timer the wait's timeout carries the due time.
    std::lock_guard<std::mutex> lock(mutex_);
    timed = ArmTimerLocked(messages_.empty() || inline_dispatch_ ? INT64_MAX
                                                                  : messages_.front().when);
  }
  if (!timed && timeout_ms != 0 && next_message_time_ != INT64_MAX) {
    const int d = ToMillisecondTimeoutDelay(SystemTime(), next_message_time_);
    if (d >= 0 && (timeout_ms < 0 || d < timeout_ms)) timeout_ms = d;
  }

  struct epoll_event events[kMaxEvents];
  const int n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  const int wait_errno = errno;

  std::unique_lock<std::mutex> lock(mutex_);
  int result = LOOPER_POLL_AWOKEN;
  if (n < 0) {
    if (wait_errno != EINTR) {
      logsdk::Log::i(kTag, __LINE__, "poll failed with an unexpected error %s",
                     strerror(wait_errno));
      result = LOOPER_POLL_ERROR;
    }
  }
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    const uint32_t ev = events[i].events;
    if (fd == timer_fd_) {
      uint64_t expired;
      (void)!read(timer_fd_, &expired, sizeof(expired));
      timer_when_ = INT64_MAX;
    } else if (fd == wake_fd_) {
      if (ev & EPOLLIN) {
        Awoken();
      } else {
        logsdk::Log::e(kTag, __LINE__, "ignore unexpected epoll events 0x%0x on wake event fd",
                       ev);
      }
    } else {
      logsdk::Log::e(kTag, __LINE__,
                     "ignoring unexpected epoll events 0x%x on fd %d that is no longer registered",
                     ev, fd);
    }
  }

  next_message_time_ = INT64_MAX;
  // While another thread runs a message inline this thread waits for its end's wake-up.
  while (!messages_.empty() && !inline_dispatch_) {
    const int64_t now = SystemTime();
    MessageEnvelope& head = messages_.front();
    if (head.when > now) {
      next_message_time_ = head.when;
      break;
    }
    std::shared_ptr<EasyHandler> handler = std::move(head.handler);
    EasyMessage msg = std::move(head.msg);
    if (spare_.size() < kMaxSpareNodes) {
      spare_.splice(spare_.end(), messages_, messages_.begin());
    } else {
      messages_.pop_front();
    }
    sending_message_ = true;
    lock.unlock();
    try {
      handler->HandleMessage(msg);
    } catch (...) {
      // Leave the looper consistent for whoever catches this (the thread body ends the
      // thread) and for the messages still queued.
      handler.reset();
      lock.lock();
      sending_message_ = false;
      throw;
    }
    handler.reset();
    lock.lock();
    sending_message_ = false;
    result = LOOPER_POLL_DISPATCHED;
  }
  return result;
}

void EasyLooper::Wake() {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = write(wake_fd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(one))) {
    wake_count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // EAGAIN: the counter is saturated, so the looper is awake anyway.
  if (n < 0 && errno == EAGAIN) return;
  logsdk::Log::e(kTag, __LINE__, "cannot write wake signal, err = %s",
                 n < 0 ? strerror(errno) : "short write");
}

bool EasyLooper::TryBeginInlineDispatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!messages_.empty() || sending_message_) return false;
  sending_message_ = true;  // posts meanwhile do not wake the thread: the end does
  inline_dispatch_ = true;
  return true;
}

void EasyLooper::EndInlineDispatch() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sending_message_ = false;
    inline_dispatch_ = false;
    wake = !messages_.empty();
  }
  if (wake) Wake();
}

void EasyLooper::Awoken() {
  uint64_t counter;
  ssize_t n;
  do {
    n = read(wake_fd_, &counter, sizeof(counter));
  } while (n < 0 && errno == EINTR);
}

}  // namespace convsdk
