#ifndef TESTS_SUPPORT_KWS_DUPLEX_E2E_H_
#define TESTS_SUPPORT_KWS_DUPLEX_E2E_H_

// A whole keyword-duplex dialog for end-to-end tests: the local dialog service (over wss),
// an engine with the real audio engine, routing, send path and WebSocket protocol, and the
// test doubles of the voice detector and keyword spotter (audio_doubles.h). Echo cancelling
// is off, so processed audio is routed synchronously on the audio process thread. The host's
// events are collected whole (HostEventLog). Header-only, like the other engine doubles.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "support/audio_doubles.h"
#include "support/dialog_record.h"
#include "support/dialog_service.h"
#include "support/mix_kws_policy_harness.h"
#include "support/temp_dir.h"

namespace testing_support {

struct KwsDialogOptions {
  int flavour = 3;                      // the service's flavour and the engine's ws_version
  std::string script;                   // the service's script; empty: the default dialog
  std::vector<std::string> extra_args;  // further service options
  std::string extra_config;             // JSON members added to the connect configuration
  bool without_word_list = false;       // connect without a keyword list
  // The members of "key_words_spotting_attributes" in place of the "hello there" list.
  std::string kws_attributes;
  // Resource directory (the engine's workspace); empty: a fresh temporary directory.
  std::string workspace;
  // The engine's own keyword service on the workspace's resources instead of the scripted
  // spotter.
  bool real_spotter = false;
  // The engine's own voice detector on the workspace's resources instead of the scripted one.
  bool real_vad = false;
  // Push no faster than real time. The engine's handlers (voice start, wake-up) run on other
  // threads and are timed for audio that comes at the pace it is said; pushed as fast as the
  // audio thread takes it on a slow machine, seconds can pass a handler that is still queued.
  bool real_time = false;
};

class KwsDuplexDialog {
 public:
  static constexpr int kChunkBytes = 640;  // one 20-ms push at 16 kHz

  explicit KwsDuplexDialog(const KwsDialogOptions& options = KwsDialogOptions())
      : options_(options) {}

  ~KwsDuplexDialog() {
    if (engine_) {
      (void)engine_->Disconnect();
      (void)engine_->Uninitialize();
      engine_.reset();
    }
    convsdk::test_hooks::ResetForTest();
  }
  KwsDuplexDialog(const KwsDuplexDialog&) = delete;
  KwsDuplexDialog& operator=(const KwsDuplexDialog&) = delete;

  // Starts the service, connects the engine and waits for the first Listening. The voice
  // detector's script for its first round may be set on vad.probe before.
  bool Start() {
    DialogServiceOptions service_options;
    service_options.flavour = options_.flavour;
    service_options.script = options_.script;
    service_options.extra_args = options_.extra_args;
    service_options.extra_args.push_back("--upstream-dir");
    service_options.extra_args.push_back(upstream_dir_.path());
    service_.reset(new DialogService(service_options));
    if (!service_->Start()) return false;
    service_->TrustCa();
    // An empty factory is the built-in service; `kws` puts the scripted one back at the end.
    if (options_.real_spotter) (void)vkssdk::SetKwsFactory(vkssdk::KwsFactory());
    // `vad` puts the scripted one back at the end.
    if (options_.real_vad) (void)convsdk::SetVadFactory(&convsdk::CreateDefaultVad);
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind kind, bool,
           convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          if (kind != convsdk::PolicyKind::kMixKwsDuplex) return nullptr;
          return std::make_shared<convsdk::MixKwsDuplexProcessPolicy>(engine);
        });
    engine_.reset(new convsdk::ConvEngine(&HostEventLog::OnEvent, nullptr, &events, this));
    convsdk::ConvConfig config(this);
    if (config.UpdateConvConfig(nullptr, ConnectJson().c_str(), true) != 0) return false;
    if (engine_->Initialize(config) != 0) return false;
    if (engine_->Connect(config) != 0) return false;
    return WaitUntil([this] {
      return policy().conv_dialog_state.load() == convsdk::kConvDialogListening &&
             policy().CheckTaskState("UpdateAudioData") == 0;
    });
  }

  std::string ConnectJson() const {
    std::string json = "{\"url\":\"" + service_->Url() + "\",\"apikey\":\"" + service_->api_key() +
                       "\",\"token\":\"" + service_->api_key() + "\",";
    json +=
        R"("appkey":"ak","app_id":"app","workspace_id":"ws","mode":"kws_duplex","chain_mode":0,)";
    json += "\"ws_version\":" + std::to_string(options_.flavour) + ",";
    json += "\"workspace\":\"" + work_dir() + "\",";
    json += R"("format":"pcm","sample_rate":16000,"out_format":"pcm","out_sample_rate":16000,)";
    json += R"("upstream":{"audio_format":"pcm","sample_rate":16000},)";
    json += R"("downstream":{"audio_format":"pcm","sample_rate":16000},)";
    // The default keyword resources (a 73,000-word lexicon) load slowly under the sanitizers.
    json += R"("init_timeout":30,"acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)";
    if (!options_.kws_attributes.empty()) {
      json += "\"key_words_spotting_attributes\":{" + options_.kws_attributes + "}";
    } else {
      json +=
          options_.without_word_list
              ? R"("key_words_spotting_attributes":{})"
              : R"("key_words_spotting_attributes":{"word_list":[{"activation":true,"name":"hello there","type":"wakeup"}]})";
    }
    if (!options_.extra_config.empty()) json += "," + options_.extra_config;
    return json + "}";
  }

  convsdk::ConvEngine& engine() { return *engine_; }
  DialogService& service() { return *service_; }
  const std::string& work_dir() const {
    return options_.workspace.empty() ? work_dir_.path() : options_.workspace;
  }
  convsdk::MixKwsDuplexProcessPolicy& policy() {
    auto* p = dynamic_cast<convsdk::MixKwsDuplexProcessPolicy*>(engine_->GetProcessPolicy().get());
    if (p == nullptr) std::abort();
    return *p;
  }
  int Speech() { return policy().conv_speech_state.load(); }

  // Polls `done` every 2 ms until it holds or `timeout` passes.
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until the policy command or event that has begun is over (a command holds the
  // command lock while it runs, the pipeline the event lock).
  void WaitCommandsIdle() {
    for (int i = 0; i < 3; ++i) {
      std::lock_guard<std::mutex> command(policy().command_mutex);
      std::lock_guard<std::mutex> event(policy().event_mutex);
    }
  }

  // Pushes `pcm` in 20-ms chunks, each after the audio thread has processed the one
  // before, like a real-time host. False when a push was refused or not processed in time.
  bool Push(const std::string& pcm) {
    std::shared_ptr<convsdk::AudioProcessHandler> handler = engine_->GetAudioProcessHandler();
    auto due = std::chrono::steady_clock::now();
    for (size_t at = 0; at < pcm.size(); at += kChunkBytes) {
      const std::string chunk = pcm.substr(at, kChunkBytes);
      if (options_.real_time) {
        std::this_thread::sleep_until(due);
        due += std::chrono::milliseconds(20);
      }
      // A frame that arrives while the policy holds the audio pause (a wake-up or a turn's
      // end reconfiguring detector and spotter) is dropped by design. A device pushes in real
      // time and the pause lasts a frame or two; pushed as fast as the engine takes them, a
      // slow pause (a sanitizer on a busy machine) would swallow seconds, so the push waits
      // it out and what a test checks does not hang on the machine's speed.
      if (!WaitUntil([&] { return !policy().skip_processed_audio.load(); })) return false;
      const uint64_t frames = policy().frame_count.load();
      if (engine_->UpdateAudioData(chunk.data(), static_cast<int>(chunk.size()), 0) != 0) {
        return false;
      }
      // Each chunk is one frame through the routing: the frame counter moves when the
      // frame has been routed. A wake-up or a turn's end zeroes it meanwhile and may bring it
      // back to the value read above, so once the audio thread has taken the chunk an
      // unmoved counter only bounds the wait.
      if (!WaitUntil([&] {
            return handler->mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked() == 0;
          })) {
        return false;
      }
      (void)WaitUntil([&] { return policy().frame_count.load() != frames; },
                      std::chrono::seconds(2));
    }
    return true;
  }

  // Posts a listener command to "conv_policy_thread" and waits until it has run.
  void Post(int what, int param1 = 0, int param2 = 0, int64_t param4 = 0, int param3 = 0) {
    convsdk::EasyMessage msg;
    msg.what = what;
    msg.param1 = param1;
    msg.param2 = param2;
    msg.param3 = param3;
    msg.param4 = param4;
    std::shared_ptr<convsdk::ConvProcessPolicy> p = engine_->GetProcessPolicy();
    convsdk::MixKwsDuplexProcessPolicy& kws_policy = policy();
    std::condition_variable* cond = nullptr;
    switch (what) {
      case convsdk::MSG_POLICY_CMD_VOICE_TIMEOUT:
        cond = &kws_policy.voice_timeout_cond_;
        break;
      case convsdk::MSG_POLICY_CMD_KWS_SPOTTED:
        cond = &kws_policy.kws_spotted_cond_;
        break;
      case convsdk::MSG_POLICY_CMD_KWS_TRUSTED:
        cond = &kws_policy.kws_trusted_cond_;
        break;
      case convsdk::MSG_POLICY_CMD_KWS_PROACTIVE_END:
      case convsdk::MSG_POLICY_CMD_KWS_END:
        cond = &kws_policy.kws_end_cond_;
        break;
      default: {
        const int group = convsdk::GetPolicyCommandGroup(what);
        if (group >= 0) cond = &p->command_conds[group];
      }
    }
    // Posted under the command lock, so the notification cannot come before the wait.
    std::unique_lock<std::mutex> lock(p->command_mutex);
    engine_->GetPolicyLooper()->SendMessage(p, msg);
    if (cond != nullptr) (void)cond->wait_for(lock, std::chrono::seconds(10));
  }

  DialogRecord Record() const { return DialogRecord::Read(*service_); }
  std::string Upstream(int conn = 1) const {
    return ReadFile(upstream_dir_.path() + "/upstream_" + std::to_string(conn) + ".bin");
  }

  // Declared first: the engine's threads use them until the engine is gone.
  ScopedFakeVad vad;
  ScopedFakeKws kws;
  HostEventLog events;

 private:
  KwsDialogOptions options_;
  TempDir work_dir_;
  TempDir upstream_dir_;
  std::unique_ptr<DialogService> service_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
};

// `ms` of 16-kHz PCM whose samples count up from `first` (distinct bytes for comparisons).
inline std::string RampPcm(int ms, int16_t first) { return MakePcm(ms * 16, first, 3); }

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KWS_DUPLEX_E2E_H_
