// Looper costs: post-to-handle latency on an idle handler thread, and messages per second
// when one poster floods a handler thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/handler_thread.h"
#include "convsdk/utils/log.h"

namespace {

using convsdk::EasyHandler;
using convsdk::EasyMessage;
using convsdk::HandlerThread;
using convsdk::SystemTime;

// Measures, on the looper thread, how long each message waited since it was posted
// (param4 = SystemTime() at posting) and counts what it handled.
class LatencyHandler : public EasyHandler {
 public:
  int HandleMessage(EasyMessage& msg) override {
    latency_ns_sum.fetch_add(SystemTime() - msg.param4, std::memory_order_relaxed);
    handled.fetch_add(1, std::memory_order_release);
    return 0;
  }
  std::atomic<int64_t> latency_ns_sum{0};
  std::atomic<int64_t> handled{0};
};

struct Quiet {
  Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }
};

std::shared_ptr<HandlerThread> StartThread() {
  static Quiet quiet;
  auto thread = std::make_shared<HandlerThread>("bench_looper");
  if (thread->Start(thread) != 0) return nullptr;
  return thread;
}

void StopThread(const std::shared_ptr<HandlerThread>& thread) {
  thread->RequestExit();
  thread->Join();
}

// One message at a time to an idle looper: each post wakes the thread through the eventfd.
void BM_LooperPostToHandleLatency(benchmark::State& state) {
  auto thread = StartThread();
  if (!thread) {
    state.SkipWithError("thread start failed");
    return;
  }
  auto looper = thread->GetLooper();
  auto handler = std::make_shared<LatencyHandler>();
  int64_t posted = 0;
  for (auto _ : state) {
    EasyMessage msg;
    msg.param4 = SystemTime();
    looper->SendMessage(handler, msg);
    ++posted;
    while (handler->handled.load(std::memory_order_acquire) < posted) {
      // spin: the bench thread waits for the handler, so each post meets an idle looper
    }
  }
  state.counters["post_to_handle_us"] =
      static_cast<double>(handler->latency_ns_sum.load()) / 1000.0 / static_cast<double>(posted);
  StopThread(thread);
}
BENCHMARK(BM_LooperPostToHandleLatency)->UseRealTime();

// A burst of messages from one poster; the looper drains them, mostly within one pass.
void BM_LooperMessagesPerSecond(benchmark::State& state) {
  auto thread = StartThread();
  if (!thread) {
    state.SkipWithError("thread start failed");
    return;
  }
  auto looper = thread->GetLooper();
  auto handler = std::make_shared<LatencyHandler>();
  const int64_t burst = state.range(0);
  int64_t posted = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) {
      EasyMessage msg;
      msg.what = static_cast<int32_t>(i);
      msg.param4 = SystemTime();
      looper->SendMessage(handler, msg);
    }
    posted += burst;
    while (handler->handled.load(std::memory_order_acquire) < posted) std::this_thread::yield();
  }
  state.SetItemsProcessed(posted);
  state.counters["avg_queue_wait_us"] =
      static_cast<double>(handler->latency_ns_sum.load()) / 1000.0 / static_cast<double>(posted);
  StopThread(thread);
}
BENCHMARK(BM_LooperMessagesPerSecond)->Arg(1000)->UseRealTime();

}  // namespace
