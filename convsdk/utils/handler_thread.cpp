#include "convsdk/utils/handler_thread.h"

#include <chrono>
#include <utility>

#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "HandlerThread";
// Preparing a looper takes microseconds; the bound only guards against a wedged start.
constexpr auto kPrepareWait = std::chrono::seconds(10);

}  // namespace

HandlerThread::HandlerThread(const char* name) : thread_name_(name ? name : "") {}

HandlerThread::~HandlerThread() {
  // ThreadLoop belongs to this class, so the thread must be gone before this part dies.
  if (IsRunning()) {
    RequestExit();
    Join();  // returns 3 at once when this runs on the thread itself
  }
}

int HandlerThread::Start(std::shared_ptr<HandlerThread> self) {
  if (self.get() != this) {
    logsdk::Log::e(kTag, __LINE__, "start %s needs a pointer to itself", thread_name_.c_str());
    return 1;
  }
  std::lock_guard<std::mutex> serial(start_call_mutex_);
  if (IsRunning()) {
    return RunHoldingSelf(thread_name_.c_str(), 0, nullptr);  // refused with its log line
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_done_ = false;
    prepared_ = false;
  }
  const int ret = RunHoldingSelf(thread_name_.c_str(), 0, std::move(self));
  if (ret != 0) return ret;

  std::unique_lock<std::mutex> lock(mutex_);
  const bool done = cond_.wait_for(lock, kPrepareWait, [this] { return ready_done_; });
  if (done && prepared_) return 0;
  logsdk::Log::w(kTag, __LINE__, "prepare looper failed");
  lock.unlock();
  if (!done) RequestExit();  // a late preparation must not leave a thread nobody uses
  return 1;
}

std::shared_ptr<EasyLooper> HandlerThread::GetLooper() {
  if (!IsRunning()) {
    logsdk::Log::e(kTag, __LINE__, "cannot get looper, thread not run");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return looper_;
}

void HandlerThread::RequestExit() {
  NThread::RequestExit();
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    looper = looper_;
  }
  if (looper) looper->Wake();
}

int HandlerThread::ReadyToRun() {
  std::shared_ptr<EasyLooper> looper = EasyLooper::Prepare(0);
  const bool prepared = looper != nullptr;
  if (!prepared) logsdk::Log::e(kTag, __LINE__, "create looper failed");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    looper_ = std::move(looper);
    prepared_ = prepared;
    ready_done_ = true;
  }
  cond_.notify_all();
  return prepared ? 0 : 1;
}

bool HandlerThread::ThreadLoop() {
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    looper = looper_;
  }
  const int ret = looper ? looper->PollOnce(-1) : LOOPER_POLL_ERROR;
  switch (ret) {
    case LOOPER_POLL_AWOKEN:
    case LOOPER_POLL_DISPATCHED:
    case LOOPER_POLL_TIMEOUT:
      return true;
    default:
      logsdk::Log::e(kTag, __LINE__, "HandlerThread poll with %d", ret);
      return false;
  }
}

}  // namespace convsdk
