#ifndef PLATFORM_DISPATCH_QUEUE_H_
#define PLATFORM_DISPATCH_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace platform {

using Task = std::function<void()>;

// A token under which a text value can be attached to a queue and read back from code running
// on it. Made by NewQueueSpecificKey(); never 0.
using QueueSpecificKey = std::uint64_t;
QueueSpecificKey NewQueueSpecificKey();

// How long Sync() waits for a submitted task to start before giving up on it.
constexpr std::chrono::milliseconds kDefaultSyncWait{30000};

// A serial task queue: tasks run one at a time, in submission order, either on the queue's own
// worker thread or, for a pumped queue, on the thread that calls RunPending() (the main queue
// in host-loop mode). Held by std::shared_ptr; a task may drop the last reference to the queue
// it runs on. Pending tasks still run after the last reference is gone. All operations are
// thread-safe.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  // A queue with its own worker thread, named after the label (cut to 15 characters for the
  // system only).
  static std::shared_ptr<DispatchQueue> CreateSerial(std::string label);
  // A queue without a thread: tasks run when its pump thread calls RunPending().
  static std::shared_ptr<DispatchQueue> CreatePumped(std::string label);

  // Lets queued tasks finish and stops the worker; joins it unless called on that worker, in
  // which case the thread is joined later by the platform.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `task` and returns at once. An empty task is ignored.
  void Async(Task task);
  // Runs `task` as this queue's next task: at once on the calling thread when the queue has
  // a worker that is idle (nothing queued, nothing running), sparing that thread a wake-up;
  // otherwise queued like Async. Meant for short tasks; an empty one is ignored.
  void AsyncOrInline(Task task);
  // Runs `task` on this queue and returns after it has run. Called from code already running
  // on this queue (or from its pump thread), runs it inline instead of waiting on itself.
  // Returns false, without running the task, when it has not started within `max_wait`
  // (a task that has started is always waited for).
  [[nodiscard]] bool Sync(Task task, std::chrono::milliseconds max_wait = kDefaultSyncWait);

  // Attaches `value` under `key` (replacing an earlier value).
  void SetSpecific(QueueSpecificKey key, std::string value);
  // The value under `key` of the queue the calling code runs on; empty when the caller runs on
  // no queue or that queue carries no such key.
  static std::optional<std::string> GetSpecific(QueueSpecificKey key);
  // The queue whose task the calling thread is running, or nullptr. Valid while that task runs.
  static DispatchQueue* Current();
  // True when the caller runs a task of this queue or is this pumped queue's pump thread.
  bool IsCurrent() const;

  // Switching between thread and pump (used for the main queue). Not from the worker itself.
  // StartWorker: starts the own thread if none runs. StopWorker: joins it after its current
  // task; queued tasks stay queued. Both idempotent.
  void StartWorker();
  void StopWorker();
  // Declares the calling thread this pumped queue's pump thread.
  void SetPumpThread(std::thread::id id);
  std::thread::id pump_thread() const;
  std::thread::id worker_thread() const;
  bool has_worker() const;

  // For a queue without a worker: runs queued tasks on the calling thread until none is left
  // (tasks queued meanwhile included, at most `max_tasks`), waiting up to `max_wait` for the
  // first. Returns how many ran. Returns 0 at once when the queue has a worker.
  std::size_t RunPending(std::chrono::milliseconds max_wait = std::chrono::milliseconds(0),
                         std::size_t max_tasks = 100000);

  // Number of tasks queued and not yet started.
  std::size_t pending() const;

  struct Core;  // internal state, shared with the worker thread

 private:
  explicit DispatchQueue(std::string label);
  static void WorkerLoop(std::shared_ptr<Core> core);

  const std::string label_;
  std::shared_ptr<Core> core_;
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_QUEUE_H_
