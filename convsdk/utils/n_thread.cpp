#include "convsdk/utils/n_thread.h"

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "convsdk/utils/log.h"
#include "convsdk/utils/process_exit.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "NThread";
constexpr auto kStartWait = std::chrono::seconds(3);

void SetOsThreadName(const std::string& name) {
  // The kernel keeps at most 15 characters; logs keep the full name.
  const std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

// Threads handed over for the next owner operation to join. At exit those that end within the
// exit's bound are joined; one still running then (a host callback that does not return) is
// left to the process's end with its object, which it still uses, never freed.
class HandedOverThreads {
 public:
  void Add(std::shared_ptr<NThread> thread, bool abandoned) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back({std::move(thread), abandoned});
  }

  // Moves the threads to reap into `out`: all but `skip` or only those that have ended
  // (abandoned ones always only once ended, except at exit). Joined there, with no lock held,
  // so a reap never waits under this lock.
  void Take(bool ended_only, std::vector<std::shared_ptr<NThread>>* out,
            const std::function<bool(NThread&)>& skip = nullptr, bool at_exit = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> keep;
    for (auto& e : threads_) {
      const bool wait_needed = e.thread->IsRunning();
      if (((ended_only || (e.abandoned && !at_exit)) && wait_needed) || (skip && skip(*e.thread))) {
        keep.push_back(std::move(e));
      } else {
        out->push_back(std::move(e.thread));
      }
    }
    threads_.swap(keep);
  }

  // The exit handler: joins what ends by the exit's deadline, keeps the rest.
  static void AtExit();

 private:
  struct Entry {
    std::shared_ptr<NThread> thread;
    bool abandoned = false;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;  // guarded by mutex_
};

HandedOverThreads& HandedOver() {
  // Never destroyed: threads ending during exit still hand themselves over. Its exit handler
  // is registered after the log is made, so it runs while the log still stands.
  static HandedOverThreads* threads = [] {
    (void)logsdk::Log::instance();
    auto* made = new HandedOverThreads;
    std::atexit(&HandedOverThreads::AtExit);
    return made;
  }();
  return *threads;
}

void HandedOverThreads::AtExit() {
  std::vector<std::shared_ptr<NThread>> left;
  HandedOver().Take(false, &left, nullptr, true);
  const auto deadline = ProcessExitDeadline();
  for (auto& t : left) {
    if (t->WaitEnded(deadline)) {
      (void)t->Join();
    } else {
      // Still in a host's callback: not joined, not freed; the process's end takes it.
      HandedOver().Add(std::move(t), true);
    }
  }
}

}  // namespace

NThread::~NThread() {
  logsdk::Log::d(kTag, __LINE__, "nthread join in destructor");
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Only an object started without HoldSelf can get here (a thread holding its own last
    // reference hands itself over instead); it cannot join itself.
    thread_.detach();
  } else {
    thread_.join();
  }
}

int NThread::Run(const char* name, int priority) { return RunHoldingSelf(name, priority, nullptr); }

void NThread::HandOver(std::shared_ptr<NThread> thread, bool abandoned) {
  if (thread) HandedOver().Add(std::move(thread), abandoned);
}

void NThread::JoinHandedOver() { ReapHandedOver(false); }

void NThread::ReapEndedHandedOver() { ReapHandedOver(true); }

void NThread::ReapHandedOver(bool ended_only) {
  std::vector<std::shared_ptr<NThread>> reap;
  HandedOver().Take(ended_only, &reap, [](NThread& t) { return t.OnThisThread(); });
  for (auto& t : reap) (void)t->Join();
  reap.clear();  // the objects are freed here, on this thread
}

bool NThread::OnThisThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && thread_id_ == std::this_thread::get_id();
}

int NThread::RunHoldingSelf(const char* name, int priority, std::shared_ptr<NThread> self) {
  if (name == nullptr || name[0] == '\0') {
    logsdk::Log::e(kTag, __LINE__, "thread name is empty");
    return 1;
  }
  // The next create: threads handed over earlier that have ended are joined now.
  ReapHandedOver(true);
  std::shared_ptr<NThread> drop_on_failure;
  bool created = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load()) {
      logsdk::Log::e(kTag, __LINE__, "thread already run");
      return 1;
    }
    // An earlier run that ended but was never joined no longer needs mutex_, so reaping it
    // here is bounded.
    if (thread_.joinable()) thread_.join();
    exit_status_ = 0;
    exit_requested_.store(false);
    running_.store(true);
    name_ = name;
    if (self) self_ = std::move(self);
    {
      std::lock_guard<std::mutex> start_lock(start_mutex_);
      started_ = false;
    }
    try {
      thread_ = std::thread(&NThread::ThreadBody, this, std::string(name), priority);
      thread_id_ = thread_.get_id();
      created = true;
    } catch (const std::system_error& e) {
      logsdk::Log::e(kTag, __LINE__, "create thread %s failed: %s", name, e.what());
      running_.store(false);
      drop_on_failure = std::move(self_);
    }
  }
  if (!created) return 1;  // drop_on_failure is released here, outside mutex_

  std::unique_lock<std::mutex> start_lock(start_mutex_);
  if (!start_cond_.wait_for(start_lock, kStartWait, [this] { return started_; })) {
    logsdk::Log::w(kTag, __LINE__, "start thread %s timeout", name);
  } else {
    logsdk::Log::v(kTag, __LINE__, "thread %s start", name);
  }
  return 0;
}

void NThread::RequestExit() {
  logsdk::Log::d(kTag, __LINE__, "RequestExit %s", GetName().c_str());
  exit_requested_.store(true);
}

bool NThread::ThreadLoop() {
  logsdk::Log::e(kTag, __LINE__, "should not enter here");
  return false;
}

bool NThread::WaitEnded(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_cond_.wait_until(lock, deadline, [this] { return !running_.load(); });
}

int NThread::Join() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    name = name_;
    if (running_.load() && thread_id_ == std::this_thread::get_id()) {
      logsdk::Log::w(kTag, __LINE__, "call Join in self may block");
      return 3;
    }
  }
  logsdk::Log::d(kTag, __LINE__, "Join %s", name.c_str());
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  std::thread to_join;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to_join = std::move(thread_);
  }
  if (to_join.joinable()) to_join.join();
  int status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status = exit_status_;
  }
  logsdk::Log::d(kTag, __LINE__, "Join %s, condition done", name.c_str());
  return status;
}

void NThread::HoldSelf(std::shared_ptr<NThread> self) {
  std::shared_ptr<NThread> old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(self_);
  self_ = std::move(self);
}

std::string NThread::GetName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void NThread::ThreadBody(std::string name, int priority) {
  SetOsThreadName(name);
  // Only an explicit priority changes the nice value; 0 keeps what the process has.
  if (priority != 0) setpriority(PRIO_PROCESS, 0, priority);
  {
    std::lock_guard<std::mutex> start_lock(start_mutex_);
    started_ = true;
  }
  start_cond_.notify_all();

  try {
    const int status = ReadyToRun();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exit_status_ = status;
    }
    if (status == 0) {
      bool go_on = exit_requested_.load() ? false : ThreadLoop();
      while (go_on && !exit_requested_.load()) go_on = ThreadLoop();
    }
  } catch (const std::exception& e) {
    logsdk::Log::e(kTag, __LINE__, "occur expcetion force exit %s", e.what());
  } catch (...) {
    logsdk::Log::e(kTag, __LINE__, "occur expcetion force exit %s", "unknown exception");
  }

  // Whatever ended the loop, the thread is marked ended and joiners are released.
  std::shared_ptr<NThread> keep;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
    keep = std::move(self_);
    ended_cond_.notify_all();
  }
  // The last reference: destroying the object here would leave this thread to finish
  // unjoined, logging from its destructors after its owner is gone. The next owner
  // operation joins and frees it instead.
  if (keep && keep.use_count() == 1) HandOver(std::move(keep), false);
  // Otherwise someone else still holds the object; nothing below touches it.
}

}  // namespace convsdk
