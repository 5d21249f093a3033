// Stand-ins for the fuzz targets that run a real engine and policy without a service or audio:
// a protocol that only answers, an audio engine with every module ready and nothing behind it,
// and the fixed connect text of each dialog mode.
#ifndef TESTS_FUZZ_ENGINE_FUZZ_DOUBLES_H_
#define TESTS_FUZZ_ENGINE_FUZZ_DOUBLES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/interaction_protocol.h"

namespace fuzz_doubles {

// Answers every call with success; remembers the listener like the real protocols.
class AnsweringProtocol : public convsdk::BaseInteractionProtocol {
 public:
  int Initialize(const convsdk::IntProListener& l, const convsdk::QspConfig& config,
                 convsdk::ConvEngine* engine) override {
    conv_engine = engine;
    listener = l;
    qsp_config = config;
    protocol_state.store(1);
    return 0;
  }
  int Release(bool) override { return 0; }
  int Connect(const convsdk::QspConfig&, convsdk::ConvMode) override { return 0; }
  int Start(const convsdk::QspConfig&, convsdk::ConvMode) override { return 0; }
  int Stop() override { return 0; }
  int SendData(char*, int) override { return 0; }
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
};

// An audio engine with every module ready and nothing behind it.
class IdleAudioEngine : public convsdk::AudioEngine {
 public:
  explicit IdleAudioEngine(convsdk::ConvEngine* engine) : AudioEngine(engine), engine_(engine) {}
  int Initialize(const convsdk::ConvEngineListener&) override {
    if (auto policy = engine_->GetProcessPolicy()) {
      policy->vad_ready.store(true);
      policy->kws_ready.store(true);
      policy->aec_ready.store(true);
    }
    return 0;
  }
  int Uninitialize() override { return 0; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  int Cancel() override { return 0; }
  int UpdateAudioData(const uint8_t*, int, uint64_t, const uint8_t*, int, uint64_t,
                      EngineWorkType) override {
    return 0;
  }
  int PushDataToQSP(uint8_t*, int) override { return 0; }
  int PushDataToVAD(uint8_t*, int) override { return 0; }
  int PushDataToKWS(uint8_t*, int) override { return 0; }
  int AecReset(bool) override { return 0; }
  int AecApplyScale() override { return 0; }
  void UpdateSessionIdForDebug(std::string) override {}
  int VadRestart(bool) override { return 0; }
  int StopVad() override { return 0; }
  int StartKws() override { return 0; }
  int StopKws() override { return 0; }
  std::string GetKeywords() override { return std::string(); }
  int SetKeywords(std::string) override { return 0; }
  int HandleAecCmdPlayerStart(convsdk::EasyMessage&) override { return 0; }
  int HandleAecCmdPlayerStop(convsdk::EasyMessage&) override { return 0; }

 private:
  convsdk::ConvEngine* engine_;
};

// Short bounds: nothing here waits for a service, and a stuck step must not stall a run.
inline void UseShortEngineWaits() {
  convsdk::test_hooks::EngineWaits waits;
  waits.connect_ms = 2000;
  waits.start_ms = 2000;
  waits.stop_ms = 2000;
  waits.destroy_ms = 2000;
  waits.command_ms = 2000;
  waits.callback_release_ms = 2000;
  waits.audio_handover_ms = 500;
  convsdk::test_hooks::SetEngineWaitsForTest(waits);
}

inline void UseIdleAudioEngine() {
  convsdk::test_hooks::SetAudioEngineFactoryForTest(
      [](convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::AudioEngine> {
        return std::make_shared<IdleAudioEngine>(engine);
      });
}

// The connect text of a dialog `mode` (0 tap-to-talk, 1 duplex, 2 push-to-talk, 3 keyword)
// on `chain` (0 WebSocket, 1 RTC) with that chain's protocol `version`; `extra` is appended
// inside the object (starting with a comma).
inline std::string ConnectJson(int mode, int chain, int version, const std::string& extra = "") {
  return std::string(R"({"url":"wss://svc.example/f3","apikey":"sk-fuzz-key-0123456789",)") +
         R"("app_id":"app","workspace_id":"ws","token":"tok","appkey":"ak","mode":)" +
         std::to_string(mode) + ",\"chain_mode\":" + std::to_string(chain) +
         ",\"ws_version\":" + std::to_string(chain == 0 ? version : 3) +
         ",\"rtc_version\":" + std::to_string(chain == 1 ? version : 3) + extra + "}";
}

// A real engine with its real policy, initialised and connected over `protocol_factory`'s
// protocols and an idle audio engine, kept for the whole run. The host callback reads what
// it is given.
class PreparedEngine {
 public:
  explicit PreparedEngine(const std::string& connect_json)
      : engine_(&OnHostEvent, nullptr, nullptr, &owner_), config_(&owner_) {
    if (config_.UpdateConvConfig(nullptr, connect_json.c_str(), true) != 0 ||
        engine_.Initialize(config_) != 0 || engine_.Connect(config_) != 0) {
      __builtin_trap();  // the fixed configurations are valid
    }
  }
  ~PreparedEngine() {
    (void)engine_.Disconnect();
    (void)engine_.Uninitialize();
  }
  PreparedEngine(const PreparedEngine&) = delete;
  PreparedEngine& operator=(const PreparedEngine&) = delete;

  convsdk::ConvEngine& engine() { return engine_; }
  void* owner() { return &owner_; }
  // Marks the dialog connected again, whatever the last input did to it.
  void Reconnect() {
    if (auto policy = engine_.GetProcessPolicy()) policy->connected.store(1);
  }

 private:
  static void OnHostEvent(convsdk::ConvEvent* event, void*) {
    volatile size_t n = std::char_traits<char>::length(event->GetAllResponse());
    (void)n;
  }

  int owner_ = 0;
  convsdk::ConvEngine engine_;
  convsdk::ConvConfig config_;
};

}  // namespace fuzz_doubles

#endif  // TESTS_FUZZ_ENGINE_FUZZ_DOUBLES_H_
