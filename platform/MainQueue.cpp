/*
 * Owns one process-wide queue and switches which thread runs its tasks: its own worker or a host
 * thread that pumps it. Every function reaches the queue through State(), which starts the worker
 * on first use. Both switches hold the same mutex, so their two steps never interleave.
 */
#include "platform/MainQueue.h"

#include <mutex>
#include <thread>

namespace platform {
namespace {

struct MainState {
  std::mutex mutex;  // serialises mode switches
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::CreatePumped("platform.main");
};

MainState& State() {
  // Never destroyed: tasks and timers may reach the main queue during exit.
  static auto* state = [] {
    auto* s = new MainState;
    s->queue->StartWorker();
    return s;
  }();
  return *state;
}

}  // namespace

std::shared_ptr<DispatchQueue> MainQueue() { return State().queue; }

bool IsMainThread() {
  auto& q = *State().queue;
  std::thread::id self = std::this_thread::get_id();
  if (q.has_worker()) return q.worker_thread() == self;
  return q.pump_thread() == self;
}

void UseHostMainLoop() {
  MainState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.queue->StopWorker();
  s.queue->SetPumpThread(std::this_thread::get_id());
}

void UseOwnMainThread() {
  MainState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A default thread id matches no running thread, so MainQueueRunOnce() returns 0 from here on.
  s.queue->SetPumpThread(std::thread::id());
  s.queue->StartWorker();
}

std::size_t MainQueueRunOnce(std::chrono::milliseconds max_wait) {
  MainState& s = State();
  if (s.queue->pump_thread() != std::this_thread::get_id()) return 0;
  return s.queue->RunPending(max_wait);
}

}  // namespace platform
