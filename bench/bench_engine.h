// An engine for the audio-path benchmarks: pass-through echo cancelling, a policy that keeps
// every upstream gate open, and a protocol the benchmark supplies. The policy's event steps
// are the framework's own (TraceEvent), so a SentenceBegin event releases the speech-start
// hold exactly as in the shipped modes.
#ifndef BENCH_BENCH_ENGINE_H_
#define BENCH_BENCH_ENGINE_H_

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/utils/log.h"
#include "tests/support/thread_switches.h"

namespace bench_engine {

constexpr int kRate = 16000;
constexpr int kChunkBytes = 640;  // 20 ms pushes, as a host's capture callback delivers

// Speech-like test audio: a gliding harmonic voice with a syllable envelope.
inline std::string MakeAudio(int seconds) {
  const int samples = kRate * seconds;
  std::string bytes(static_cast<size_t>(samples) * 2, '\0');
  double phase = 0.0;
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = 140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    const auto s = static_cast<int16_t>(6000.0 * envelope * v);
    bytes[2 * i] = static_cast<char>(static_cast<uint16_t>(s) & 0xff);
    bytes[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  return bytes;
}

inline double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Voluntary context switches of the whole process so far (each one a thread going to sleep,
// so each one a later wake-up).
inline long VoluntarySwitches() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

// Threads of this process other than `except` that went to sleep at least once per two
// `frames` between the two snapshots: the threads each frame wakes.
inline int ThreadsWokenPerFrame(const std::map<int, testing_support::ThreadSwitches>& before,
                                const std::map<int, testing_support::ThreadSwitches>& after,
                                int64_t frames, int except) {
  int woken = 0;
  for (const auto& [tid, t] : after) {
    if (tid == except) continue;
    const auto it = before.find(tid);
    const long d = t.voluntary - (it != before.end() ? it->second.voluntary : 0);
    if (2 * d >= frames) ++woken;
  }
  return woken;
}

// A protocol whose SendData calls `send`; everything else succeeds and does nothing.
class FuncProtocol : public convsdk::BaseInteractionProtocol {
 public:
  explicit FuncProtocol(std::function<void(const char*, int)> send) : send_(std::move(send)) {}
  int Initialize(const convsdk::IntProListener& l, const convsdk::QspConfig& config,
                 convsdk::ConvEngine* engine) override {
    conv_engine = engine;
    listener = l;
    qsp_config = config;
    return 0;
  }
  int Release(bool) override { return 0; }
  int Connect(const convsdk::QspConfig&, convsdk::ConvMode) override { return 0; }
  int Start(const convsdk::QspConfig&, convsdk::ConvMode) override { return 0; }
  int Stop() override { return 0; }
  int SendData(char* data, int length) override {
    send_(data, length);
    return 0;
  }
  int SendHumanSpeech() override { return 0; }
  int StopHumanSpeech() override { return 0; }
  int CancelHumanSpeech() override { return 0; }
  int SendHumanRequestToSpeak(std::string) override { return 0; }
  int SendHumanListeningStarted() override { return 0; }
  int SendHumanListeningEnded() override { return 0; }
  int SendRequestToRespond(std::string) override { return 0; }
  int SendAvatarStateChanged(std::string) override { return 0; }
  int ParseAndPushResponse(std::string) override { return 0; }
  int UpdateParameters(std::string) override { return 0; }
  int UpdateCustomParameters(std::string) override { return 0; }
  int SetQspParameter(std::string, std::string) override { return 0; }
  int UpdateInfo(std::string) override { return 0; }
  int UpdateCustomMessage(std::string) override { return 0; }

 private:
  std::function<void(const char*, int)> send_;
};

// The upstream gates open: audio goes straight upstream once the session speaks.
class OpenPolicy : public convsdk::ConvProcessPolicy {
 public:
  explicit OpenPolicy(convsdk::ConvEngine* engine) : ConvProcessPolicy(engine) {}
  int HandleMessage(convsdk::EasyMessage& msg) override {
    std::lock_guard<std::mutex> lock(command_mutex);
    if (msg.what == convsdk::MSG_POLICY_CMD_DESTROY && conv_engine != nullptr) {
      if (auto thread = conv_engine->GetPolicyThread()) thread->RequestExit();
    }
    const int group = convsdk::GetPolicyCommandGroup(msg.what);
    if (group >= 0) command_conds[group].notify_all();
    return 0;
  }
  int HandlePolicyCmdInit(convsdk::EasyMessage&) override {
    (void)StartCallbackThread();
    convsdk::IntProListener listener;
    listener.engine = conv_engine;
    return conv_engine->GetInteractionProtocol()->Initialize(listener, conv_engine->GetQspConfig(),
                                                             conv_engine);
  }
  void DebugDiskGovernance() override {}
  void TaskStateProcess(convsdk::ConvEvent& event, int) override { TraceEvent(event, false); }
  void InterruptionPreprocess(convsdk::ConvEvent&, int) override {}
  void InterruptionProcess(convsdk::ConvEvent) override {}
  void CallbackEventToUser(convsdk::ConvEvent, int) override {}
  int CheckTaskState(std::string operation) override {
    return operation == "Initialize" && audio_engine_initialized.load() ? convsdk::kAlreadyInvoked
                                                                        : 0;
  }
  bool CheckAction(const std::string& step) override {
    return step == "SendDataToQsp" || step.compare(0, 10, "UpdateData") == 0;
  }
};

inline void NoEvent(convsdk::ConvEvent*, void*) {}

// A connected engine with "raw-opus" upstream at 16 kHz whose sends go to `send`, the session
// speaking and sending. Null (after cleaning up) when it does not start.
class BenchEngine {
 public:
  explicit BenchEngine(std::function<void(const char*, int)> send) : config_(&owner_) {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind, bool,
           convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<OpenPolicy>(engine);
        });
    convsdk::test_hooks::SetProtocolFactoryForTest(
        [send](int, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
          return std::unique_ptr<convsdk::BaseInteractionProtocol>(new FuncProtocol(send));
        });
    const char* json =
        R"({"url":"wss://127.0.0.1/ws","apikey":"sk-bench","app_id":"a","workspace_id":"w",)"
        R"("upstream":{"audio_format":"raw-opus","sample_rate":16000},"log_level":"error",)"
        R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
        R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
        R"("enable_external_vad_module":true}})";
    if (config_.UpdateConvConfig(nullptr, json, true) != 0) return;
    engine_ = std::make_unique<convsdk::ConvEngine>(&NoEvent, nullptr, nullptr, &owner_);
    if (engine_->Initialize(config_) != 0 || engine_->Connect(config_) != 0) {
      (void)engine_->Uninitialize();
      engine_.reset();
      return;
    }
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
    policy_ = engine_->GetProcessPolicy();
    policy_->conv_session_state.store(convsdk::kStateSentenceBegin);
    policy_->qsp_sending_flag.store(true);
  }
  ~BenchEngine() {
    policy_.reset();
    if (engine_) (void)engine_->Uninitialize();
    engine_.reset();
    convsdk::test_hooks::ResetForTest();
  }
  bool ok() const { return engine_ != nullptr; }
  // ok(), else marks `state` skipped (its loop run empty, as the library wants) and false.
  bool StartedOrSkip(benchmark::State& state) const {
    if (ok()) return true;
    state.SkipWithError("engine did not start");
    for (auto _ : state) {
    }
    return false;
  }
  convsdk::ConvEngine& engine() { return *engine_; }
  convsdk::ConvProcessPolicy& policy() { return *policy_; }
  int Push(const char* data) { return engine_->UpdateAudioData(data, kChunkBytes, 0); }

 private:
  int owner_ = 0;
  convsdk::ConvConfig config_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  std::shared_ptr<convsdk::ConvProcessPolicy> policy_;
};

}  // namespace bench_engine

#endif  // BENCH_BENCH_ENGINE_H_
