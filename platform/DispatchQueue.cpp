#include "platform/DispatchQueue.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Console.h"
#include "platform/ThreadReaper.h"

namespace platform {

struct DispatchQueue::Core {
  explicit Core(std::string l) : label(std::move(l)) {}

  const std::string label;
  // The user-visible handle; cleared when the handle is destroyed while tasks still drain.
  std::atomic<DispatchQueue*> owner{nullptr};

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;                              // guarded by mutex
  std::map<QueueSpecificKey, std::string> specifics;  // guarded by mutex
  std::thread worker;                                 // guarded by mutex
  std::thread::id worker_id;                          // guarded by mutex
  std::thread::id pump_id;                            // guarded by mutex
  bool stop_worker = false;                           // guarded by mutex
  bool closed = false;                                // guarded by mutex: the handle is gone
  bool pumping = false;                               // guarded by mutex: RunPending is active
  bool worker_busy = false;                           // guarded by mutex: the worker runs a task
  bool inline_busy = false;                           // guarded by mutex: a caller runs one inline
};

namespace {

thread_local DispatchQueue::Core* t_current_core = nullptr;

// Sets the calling thread's current queue for the duration of a task.
class CurrentScope {
 public:
  explicit CurrentScope(DispatchQueue::Core* core) : previous_(t_current_core) { t_current_core = core; }
  ~CurrentScope() { t_current_core = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  DispatchQueue::Core* previous_;
};

void RunGuarded(const std::string& label, const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    ConsoleWriteLine("platform: a task on queue " + label + " threw: " + e.what());
  } catch (...) {
    ConsoleWriteLine("platform: a task on queue " + label + " threw");
  }
}

std::atomic<QueueSpecificKey> g_next_key{1};

}  // namespace

QueueSpecificKey NewQueueSpecificKey() { return g_next_key.fetch_add(1); }

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), core_(std::make_shared<Core>(label_)) {
  core_->owner.store(this);
}

std::shared_ptr<DispatchQueue> DispatchQueue::CreateSerial(std::string label) {
  std::shared_ptr<DispatchQueue> q(new DispatchQueue(std::move(label)));
  q->StartWorker();
  return q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::CreatePumped(std::string label) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label)));
}

DispatchQueue::~DispatchQueue() {
  core_->owner.store(nullptr);
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->closed = true;
    worker = std::move(core_->worker);
  }
  core_->cv.notify_all();
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    AdoptFinishingThread(std::move(worker));
  } else {
    worker.join();
  }
}

void DispatchQueue::WorkerLoop(std::shared_ptr<Core> core) {
  {
    // The system keeps at most 15 characters of a thread name; the label itself stays whole.
    std::string name = core->label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(core->mutex);
      // Every change of these conditions notifies: an idle queue's thread sleeps until work
      // comes. A task run inline by a caller ends before the next one starts here.
      core->cv.wait(lock, [&] {
        return (!core->tasks.empty() && !core->inline_busy) || core->stop_worker || core->closed;
      });
      if (core->stop_worker) break;
      if (core->tasks.empty()) break;  // closed and drained
      task = std::move(core->tasks.front());
      core->tasks.pop_front();
      core->worker_busy = true;
    }
    {
      CurrentScope scope(core.get());
      RunGuarded(core->label, task);
    }
    task = nullptr;
    std::lock_guard<std::mutex> lock(core->mutex);
    core->worker_busy = false;
  }
}

void DispatchQueue::StartWorker() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->worker.joinable() || core_->closed) return;
  core_->stop_worker = false;
  core_->worker = std::thread(&DispatchQueue::WorkerLoop, core_);
  core_->worker_id = core_->worker.get_id();
}

void DispatchQueue::StopWorker() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->worker.joinable() || core_->worker_id == std::this_thread::get_id()) return;
    core_->stop_worker = true;
    worker = std::move(core_->worker);
  }
  core_->cv.notify_all();
  worker.join();
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->stop_worker = false;
  core_->worker_id = std::thread::id();
}

void DispatchQueue::SetPumpThread(std::thread::id id) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->pump_id = id;
}

std::thread::id DispatchQueue::pump_thread() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->pump_id;
}

std::thread::id DispatchQueue::worker_thread() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->worker_id;
}

bool DispatchQueue::has_worker() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->worker.joinable();
}

void DispatchQueue::Async(Task task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->tasks.push_back(std::move(task));
  }
  core_->cv.notify_all();
}

void DispatchQueue::AsyncOrInline(Task task) {
  if (!task) return;
  // Held until the task is over: a task that drops the last handle then ends the queue
  // after its own run, not inside it.
  std::shared_ptr<DispatchQueue> keep = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    const bool idle = core_->worker.joinable() && !core_->closed && !core_->stop_worker &&
                      core_->tasks.empty() && !core_->worker_busy && !core_->inline_busy &&
                      t_current_core != core_.get();
    if (!idle) {
      core_->tasks.push_back(std::move(task));
      core_->cv.notify_all();
      return;
    }
    core_->inline_busy = true;
  }
  {
    CurrentScope scope(core_.get());
    RunGuarded(core_->label, task);
  }
  task = nullptr;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->inline_busy = false;
    queued = !core_->tasks.empty();
  }
  if (queued) core_->cv.notify_all();
}

bool DispatchQueue::IsCurrent() const {
  if (t_current_core == core_.get()) return true;
  std::lock_guard<std::mutex> lock(core_->mutex);
  return !core_->worker.joinable() && core_->pump_id == std::this_thread::get_id();
}

bool DispatchQueue::Sync(Task task, std::chrono::milliseconds max_wait) {
  if (!task) return true;
  if (IsCurrent()) {
    CurrentScope scope(core_.get());
    task();
    return true;
  }
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool abandoned = false;  // guarded by mutex
    bool started = false;    // guarded by mutex
    bool done = false;       // guarded by mutex
  };
  auto state = std::make_shared<State>();
  Async([state, task] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->abandoned) return;
      state->started = true;
    }
    // Marks completion even when the task throws, so the waiter is released.
    struct Done {
      State* s;
      ~Done() {
        {
          std::lock_guard<std::mutex> lock(s->mutex);
          s->done = true;
        }
        s->cv.notify_all();
      }
    } done{state.get()};
    task();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->cv.wait_for(lock, max_wait, [&] { return state->started || state->done; })) {
    state->abandoned = true;
    return false;
  }
  // A started task may still reference the caller's data: wait until it has returned.
  while (!state->done) state->cv.wait_for(lock, std::chrono::seconds(1));
  return true;
}

void DispatchQueue::SetSpecific(QueueSpecificKey key, std::string value) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->specifics[key] = std::move(value);
}

std::optional<std::string> DispatchQueue::GetSpecific(QueueSpecificKey key) {
  Core* core = t_current_core;
  if (core == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(core->mutex);
  auto it = core->specifics.find(key);
  if (it == core->specifics.end()) return std::nullopt;
  return it->second;
}

DispatchQueue* DispatchQueue::Current() {
  Core* core = t_current_core;
  return core ? core->owner.load() : nullptr;
}

std::size_t DispatchQueue::RunPending(std::chrono::milliseconds max_wait, std::size_t max_tasks) {
  // A task may drop the last reference to this queue: keep only the core from here on.
  std::shared_ptr<Core> core = core_;
  std::size_t ran = 0;
  {
    std::unique_lock<std::mutex> lock(core->mutex);
    if (core->worker.joinable() || core->pumping) return 0;
    if (core->tasks.empty() && max_wait.count() > 0) {
      core->cv.wait_for(lock, max_wait, [&] { return !core->tasks.empty() || core->worker.joinable(); });
    }
    if (core->worker.joinable()) return 0;
    core->pumping = true;
  }
  while (ran < max_tasks) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      if (core->tasks.empty()) break;
      task = std::move(core->tasks.front());
      core->tasks.pop_front();
    }
    CurrentScope scope(core.get());
    RunGuarded(core->label, task);
    ++ran;
  }
  std::lock_guard<std::mutex> lock(core->mutex);
  core->pumping = false;
  return ran;
}

std::size_t DispatchQueue::pending() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->tasks.size();
}

}  // namespace platform
