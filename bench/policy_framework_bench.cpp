// Costs on the dialog policies' hot paths: a debug dump write from the audio path (closed and
// open), the hand-over of an event to the host's callback thread, and the operating-data
// rewrite of a network-status event.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/callback_abs_layer.h"
#include "convsdk/interaction/debug_dump_stream.h"
#include "convsdk/interaction/policy_event_steps.h"
#include "convsdk/utils/handler_thread.h"
#include "convsdk/utils/log.h"

namespace {

void Quiet() { convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone); }

// A 20 ms frame at 16 kHz to a dump that is closed: what every frame pays without recording.
void BM_DumpWriteClosed(benchmark::State& state) {
  convsdk::DebugDumpStream dump;
  const std::string frame(640, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(dump.Write(frame.data(), frame.size()));
}
BENCHMARK(BM_DumpWriteClosed);

// The same frame to an open dump (the null device, so the disk does not decide).
void BM_DumpWriteOpen(benchmark::State& state) {
  convsdk::DebugDumpStream dump;
  if (!dump.Open("/dev/null")) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  const std::string frame(640, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(dump.Write(frame.data(), frame.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640);
}
BENCHMARK(BM_DumpWriteOpen);

struct Counter {
  std::mutex mutex;
  std::condition_variable cond;
  int64_t seen = 0;
  static void OnEvent(convsdk::ConvEvent*, void* user) {
    auto* self = static_cast<Counter*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->seen;
    }
    self->cond.notify_all();
  }
};

// Heap copy, post and delivery on "abs_callback_thread" of a batch of events, until the host
// has seen the whole batch.
void BM_CallbackDeliveryBatch(benchmark::State& state) {
  Quiet();
  Counter counter;
  int owner = 0;
  convsdk::ConvEngine engine(&Counter::OnEvent, nullptr, &counter, &owner);
  auto thread = std::make_shared<convsdk::HandlerThread>("abs_callback_thread");
  auto layer = std::make_shared<convsdk::CallbackAbsLayer>(&engine);
  layer->AttachThread(thread);
  if (thread->Start(thread) != 0) {
    state.SkipWithError("thread did not start");
    return;
  }
  convsdk::EasyMessage init;
  (void)layer->HandleCallbackInit(init);
  std::shared_ptr<convsdk::EasyLooper> looper = thread->GetLooper();
  const int batch = static_cast<int>(state.range(0));
  const convsdk::ConvEvent event(std::string(
      R"({"header":{"name":"SpeechContent"},"payload":{"output":{"text":"hello there"}}})"));
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      convsdk::EasyMessage msg;
      msg.what = convsdk::MSG_CALLBACK_CMD_TRIGGER;
      msg.data = new convsdk::ConvEvent(event);
      looper->SendMessage(layer, msg);
    }
    expected += batch;
    std::unique_lock<std::mutex> lock(counter.mutex);
    counter.cond.wait(lock, [&] { return counter.seen >= expected; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  thread->RequestExit();
  thread->Join();
}
BENCHMARK(BM_CallbackDeliveryBatch)->Arg(1)->Arg(100)->UseRealTime();

void BM_AddOperatingData(benchmark::State& state) {
  const std::string text =
      R"({"header":{"name":"NetworkStatus","task_id":"0123456789abcdef"},"payload":{"latency":42}})";
  convsdk::policy_steps::OperatingData data;
  data.mic_round_bytes = 320000;
  data.dialog_state = "Listening";
  data.session_state = "kStateSentenceBegin";
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(convsdk::policy_steps::AddOperatingData(&copy, data));
  }
}
BENCHMARK(BM_AddOperatingData);

}  // namespace
