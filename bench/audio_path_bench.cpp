// CPU cost of the engine's audio path next to the bare encoder: 60 s of 16 kHz speech-like
// audio pushed through ConvEngine::UpdateAudioData with pass-through echo cancelling and
// "raw-opus" upstream to a protocol that only counts, against opus_encode of the same audio
// with the engine's encoder settings. Both report process CPU time (all threads); the
// engine's own overhead is the difference.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/utils/log.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 60;
constexpr int kChunkBytes = 640;  // 20 ms pushes, as a host's capture callback delivers
constexpr int kBatch = 16;        // pushes in flight before the bench waits for their packets

// Speech-like test audio: a gliding harmonic voice with a syllable envelope.
std::string MakeAudio() {
  const int samples = kRate * kSeconds;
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

const std::string& Audio() {
  static const std::string audio = MakeAudio();
  return audio;
}

// Counts the packets sent.
struct Counter {
  std::mutex mutex;
  std::condition_variable cond;
  int64_t packets = 0;
  int64_t bytes = 0;

  void Add(int len) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++packets;
      bytes += len;
    }
    cond.notify_all();
  }
  bool WaitPackets(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(30), [&] { return packets >= count; });
  }
};

class CountingProtocol : public convsdk::BaseInteractionProtocol {
 public:
  explicit CountingProtocol(Counter* counter) : counter_(counter) {}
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
  int SendData(char*, int length) override {
    counter_->Add(length);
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
  Counter* counter_;
};

// The upstream gates open, the session speaking: audio goes straight upstream.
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
  void TaskStateProcess(convsdk::ConvEvent&, int) override {}
  void InterruptionPreprocess(convsdk::ConvEvent&, int) override {}
  void InterruptionProcess(convsdk::ConvEvent) override {}
  void CallbackEventToUser(convsdk::ConvEvent, int) override {}
  int CheckTaskState(std::string operation) override {
    return operation == "Initialize" && audio_engine_initialized.load() ? convsdk::kAlreadyInvoked
                                                                        : 0;
  }
  bool CheckAction(std::string step) override {
    return step == "SendDataToQsp" || step.compare(0, 10, "UpdateData") == 0;
  }
};

// The engine's encoder settings for raw Opus at 16 kHz.
void BM_BareOpusEncode(benchmark::State& state) {
  const std::string& audio = Audio();
  std::vector<unsigned char> packet(4000);
  for (auto _ : state) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(27800));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(8));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    int64_t bytes = 0;
    for (size_t at = 0; at + kChunkBytes <= audio.size(); at += kChunkBytes) {
      const auto* pcm = reinterpret_cast<const opus_int16*>(audio.data() + at);
      const int n = opus_encode(encoder, pcm, kChunkBytes / 2, packet.data(),
                                static_cast<opus_int32>(packet.size()));
      bytes += n > 0 ? n : 0;
    }
    opus_encoder_destroy(encoder);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["audio_s"] = kSeconds;
}
BENCHMARK(BM_BareOpusEncode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_EnginePassThroughRawOpus(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
  Counter counter;
  convsdk::test_hooks::SetPolicyFactoryForTest(
      [](convsdk::PolicyKind, bool,
         convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
        return std::make_shared<OpenPolicy>(engine);
      });
  convsdk::test_hooks::SetProtocolFactoryForTest(
      [&counter](int, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
        return std::unique_ptr<convsdk::BaseInteractionProtocol>(new CountingProtocol(&counter));
      });
  int owner = 0;
  convsdk::ConvConfig config(&owner);
  const char* json =
      R"({"url":"wss://127.0.0.1/ws","apikey":"sk-bench","app_id":"a","workspace_id":"w",)"
      R"("upstream":{"audio_format":"raw-opus","sample_rate":16000},"log_level":"error",)"
      R"("acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
      R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
      R"("enable_external_vad_module":true}})";
  if (config.UpdateConvConfig(nullptr, json, true) != 0) {
    state.SkipWithError("configuration refused");
    return;
  }
  auto engine = std::make_unique<convsdk::ConvEngine>(nullptr, nullptr, nullptr, &owner);
  if (engine->Initialize(config) != 0 || engine->Connect(config) != 0) {
    state.SkipWithError("engine did not start");
    (void)engine->Uninitialize();
    convsdk::test_hooks::ResetForTest();
    return;
  }
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelError);
  auto policy = engine->GetProcessPolicy();
  policy->conv_session_state.store(convsdk::kStateSentenceBegin);
  policy->qsp_sending_flag.store(true);

  const std::string& audio = Audio();
  const int64_t chunks = static_cast<int64_t>(audio.size() / kChunkBytes);
  for (auto _ : state) {
    int64_t base = 0;
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      base = counter.packets;
    }
    for (int64_t i = 0; i < chunks; ++i) {
      (void)engine->UpdateAudioData(audio.data() + i * kChunkBytes, kChunkBytes, 0);
      // Keep the transfer ring from overflowing, as a real-time host would.
      if ((i + 1) % kBatch == 0 && !counter.WaitPackets(base + i + 1 - kBatch)) {
        state.SkipWithError("packets stopped arriving");
        break;
      }
    }
    if (!counter.WaitPackets(base + chunks)) state.SkipWithError("packets missing");
  }
  state.counters["audio_s"] = kSeconds;
  state.counters["packets"] = static_cast<double>(counter.packets);
  (void)engine->Uninitialize();
  engine.reset();
  convsdk::test_hooks::ResetForTest();
}
BENCHMARK(BM_EnginePassThroughRawOpus)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
