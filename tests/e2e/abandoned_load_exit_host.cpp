// A host that gives up a connect while the engine is still loading, destroys the instance and
// returns from main at once. The given-up engine is released on a thread of its own when its
// load returns, which is after main has returned: process exit must not tear down what that
// thread still uses.
//
//   abandoned_load_exit_host <workspace folder> <load ms>
//
// Exit status 0 when the connect was given up during the load; 1 otherwise; 2 for bad usage.
// "slow audio engine released" on standard error shows the release finished before exit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conversation.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "support/e2e_config.h"

namespace {

struct Entered {
  std::mutex mutex;
  std::condition_variable cond;
  bool entered = false;
};

// A load that takes `ms` whatever happens meanwhile, as reading models from a slow disk would.
class SlowAudioEngine : public convsdk::AudioEngine {
 public:
  SlowAudioEngine(convsdk::ConvEngine* engine, std::shared_ptr<Entered> entered, int ms)
      : AudioEngine(engine), entered_(std::move(entered)), ms_(ms) {}
  // The last step of the given-up engine's release: the test looks for this line.
  ~SlowAudioEngine() override { std::fputs("slow audio engine released\n", stderr); }
  int Initialize(const convsdk::ConvEngineListener&) override {
    {
      std::lock_guard<std::mutex> lock(entered_->mutex);
      entered_->entered = true;
    }
    entered_->cond.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    return convsdk::kInvalidParameters;
  }

 private:
  std::shared_ptr<Entered> entered_;
  int ms_;
};

void OnEvent(convsdk::ConvEvent*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: abandoned_load_exit_host <workspace> <load ms>\n");
    return 2;
  }
  const int load_ms = std::atoi(argv[2]);
  if (load_ms <= 0) return 2;
  auto entered = std::make_shared<Entered>();
  convsdk::test_hooks::SetAudioEngineFactoryForTest(
      [entered, load_ms](convsdk::ConvEngine* engine) {
        return std::make_shared<SlowAudioEngine>(engine, entered, load_ms);
      });

  example::HostSettings s = testing_support::E2eSettings("ws://127.0.0.1:9/exit", "sk-exit");
  const std::string config = testing_support::E2eConfig(s, argv[1], {});

  convsdk::Conversation* api =
      convsdk::Conversation::CreateConversation(&OnEvent, nullptr, nullptr);
  if (api == nullptr) return 1;
  std::atomic<int> code{0};
  std::thread connect([&] { code = api->Connect(config.c_str()); });
  bool during_load = false;
  {
    std::unique_lock<std::mutex> lock(entered->mutex);
    during_load =
        entered->cond.wait_for(lock, std::chrono::seconds(30), [&] { return entered->entered; });
  }
  api->Disconnect();
  connect.join();
  api->DestroyConversation();
  if (!during_load || code == 0) {
    std::fprintf(stderr, "connect was not given up during the load (%d)\n", code.load());
    return 1;
  }
  return 0;
}
