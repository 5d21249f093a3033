#ifndef TESTS_SUPPORT_MIX_KWS_POLICY_HARNESS_H_
#define TESTS_SUPPORT_MIX_KWS_POLICY_HARNESS_H_

// An engine that runs the real keyword-duplex policy against a scripted protocol
// (engine_doubles.h) and a recording audio engine, for the policy's unit tests. Commands are
// run straight through the policy's HandleMessage on the test thread, service events through
// its pipeline; the host's events are collected whole. Header-only, like engine_doubles.h.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/json_utils.h"
#include "support/engine_doubles.h"

namespace testing_support {
// Own inline namespace: test programs link several harnesses whose helper types share names.
inline namespace kws_harness {

// What the recording audio engine saw: one entry per call, with the speech state and the
// audio pause at that moment.
struct KwsAudioCall {
  std::string name;  // "VadRestart", "StartKws", "StopKws", "StopVad", "AecReset", ...
  std::string text;  // SetKeywords' text, UpdateSessionIdForDebug's id
  int speech_state = -1;
  bool audio_paused = false;
};

class KwsAudioProbe {
 public:
  bool vad_ready = true;
  bool kws_ready = true;
  bool aec_ready = true;
  int set_keywords_result = 0;

  void Add(KwsAudioCall call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<KwsAudioCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.name);
    return out;
  }
  int Count(const std::string& name) {
    const auto names = Names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<KwsAudioCall> calls_;
};

class RecordingAudioEngine : public convsdk::AudioEngine {
 public:
  RecordingAudioEngine(std::shared_ptr<KwsAudioProbe> probe, convsdk::ConvEngine* engine)
      : AudioEngine(engine), engine_(engine), probe_(std::move(probe)) {}

  int Initialize(const convsdk::ConvEngineListener&) override {
    if (auto policy = engine_->GetProcessPolicy()) {
      policy->vad_ready.store(probe_->vad_ready);
      policy->kws_ready.store(probe_->kws_ready);
      policy->aec_ready.store(probe_->aec_ready);
    }
    return Record("Initialize");
  }
  int Uninitialize() override { return Record("Uninitialize"); }
  int Start() override { return Record("Start"); }
  int Stop() override { return Record("Stop"); }
  int Cancel() override { return Record("Cancel"); }
  int UpdateAudioData(const uint8_t*, int, uint64_t, const uint8_t*, int, uint64_t,
                      EngineWorkType) override {
    return 0;
  }
  int PushDataToQSP(uint8_t*, int) override { return 0; }
  int PushDataToVAD(uint8_t*, int) override { return 0; }
  int PushDataToKWS(uint8_t*, int) override { return 0; }
  int AecReset(bool force) override { return Record(force ? "AecReset:force" : "AecReset"); }
  int AecApplyScale() override { return Record("AecApplyScale"); }
  void UpdateSessionIdForDebug(std::string id) override {
    (void)Record("UpdateSessionIdForDebug", id);
  }
  int VadRestart(bool force) override { return Record(force ? "VadRestart" : "VadRestart:soft"); }
  int StopVad() override { return Record("StopVad"); }
  int StartKws() override { return Record("StartKws"); }
  int StopKws() override { return Record("StopKws"); }
  std::string GetKeywords() override { return std::string(); }
  int SetKeywords(std::string text) override {
    (void)Record("SetKeywords", text);
    return probe_->set_keywords_result;
  }
  int HandleAecCmdPlayerStart(convsdk::EasyMessage&) override { return Record("PlayerStart"); }
  int HandleAecCmdPlayerStop(convsdk::EasyMessage&) override { return Record("PlayerStop"); }

 private:
  int Record(const std::string& name, const std::string& text = std::string()) {
    KwsAudioCall call;
    call.name = name;
    call.text = text;
    if (auto policy = engine_->GetProcessPolicy()) {
      call.speech_state = policy->conv_speech_state.load();
      call.audio_paused = policy->skip_processed_audio.load();
    }
    probe_->Add(call);
    return 0;
  }
  convsdk::ConvEngine* engine_;
  std::shared_ptr<KwsAudioProbe> probe_;
};

// An event as the host received it.
struct HostEvent {
  int type = 0;
  std::string response;
  int binary_size = 0;
  std::string thread;
  std::string error;
};

class HostEventLog {
 public:
  static void OnEvent(convsdk::ConvEvent* event, void* user_data) {
    auto* log = static_cast<HostEventLog*>(user_data);
    HostEvent seen;
    seen.type = event->GetMsgType();
    seen.error = event->GetErrorMessage();
    seen.response = event->GetAllResponse();
    seen.binary_size = event->GetBinaryDataSize();
    seen.thread = CurrentThreadName();
    {
      std::lock_guard<std::mutex> lock(log->mutex_);
      log->events_.push_back(std::move(seen));
    }
    log->cond_.notify_all();
  }
  bool WaitForType(int type, int count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      for (const auto& e : events_) n += e.type == type ? 1 : 0;
      return n >= count;
    });
  }
  // Waits until `count` events in all have arrived.
  bool WaitForCount(size_t count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return events_.size() >= count; });
  }
  std::vector<HostEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<HostEvent> OfType(int type) {
    std::vector<HostEvent> out;
    for (const auto& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  std::vector<int> Types() {
    std::vector<int> out;
    for (const auto& e : Events()) out.push_back(e.type);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<HostEvent> events_;
};

// A service message of flavour 3 whose payload.output.event is `event`, with `fields` (a
// comma-separated list of JSON members) added to payload.output.
inline std::string ServiceMessage(const std::string& event, const std::string& fields = "",
                                  const std::string& payload_fields = "") {
  std::string json =
      R"({"header":{"event":"result-generated","task_id":"task-1","request_id":"r1",)"
      R"("status_code":200,"status_name":"Success","status_message":"Success"},)"
      R"("payload":{)";
  if (!payload_fields.empty()) json += payload_fields + ",";
  json += R"("output":{"event":")" + event + R"(","dialog_id":"dlg-1")";
  if (!fields.empty()) json += "," + fields;
  return json + "}}}";
}

inline std::string DialogStateMessage(const std::string& state) {
  return ServiceMessage("DialogStateChanged", "\"state\":\"" + state + "\"");
}

struct MixKwsHarnessOptions {
  std::string extra_config;  // JSON members added to the connect configuration
  int ws_version = 3;
  bool event_callback = true;
  bool vad_ready = true;
  bool kws_ready = true;
  bool aec_ready = true;
};

// The engine, policy, scripted protocol and recording audio engine of one test.
class MixKwsPolicyHarness {
 public:
  using Options = MixKwsHarnessOptions;

  explicit MixKwsPolicyHarness(const Options& options = Options())
      : script_(std::make_shared<EngineScript>()), audio_(std::make_shared<KwsAudioProbe>()) {
    audio_->vad_ready = options.vad_ready;
    audio_->kws_ready = options.kws_ready;
    audio_->aec_ready = options.aec_ready;
    std::shared_ptr<EngineScript> script = script_;
    std::shared_ptr<KwsAudioProbe> audio = audio_;
    convsdk::test_hooks::SetEngineWaitsForTest(EngineDoublesScope::FastWaits());
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind, bool,
           convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<convsdk::MixKwsDuplexProcessPolicy>(engine);
        });
    convsdk::test_hooks::SetProtocolFactoryForTest(
        [script](int chain,
                 convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
          return std::unique_ptr<convsdk::BaseInteractionProtocol>(
              new ScriptedProtocol(script, chain));
        });
    convsdk::test_hooks::SetAudioEngineFactoryForTest(
        [audio](convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::AudioEngine> {
          return std::make_shared<RecordingAudioEngine>(audio, engine);
        });
    engine_.reset(new convsdk::ConvEngine(options.event_callback ? &HostEventLog::OnEvent : nullptr,
                                          nullptr, &events_, this));
    convsdk::ConvConfig config(this);
    std::string extra =
        "\"ws_version\":" + std::to_string(options.ws_version) + R"(,"dialog_id":"dlg-1")";
    if (!options.extra_config.empty()) extra += "," + options.extra_config;
    config_result_ = config.UpdateConvConfig(nullptr, MakeConnectJson(3, 0, extra).c_str(), true);
    init_result_ = engine_->Initialize(config);
    engine_->GetConvConfig().SetDialogId("dlg-1");
    engine_->GetConvConfig().SetSessionId("sess-1");
  }

  ~MixKwsPolicyHarness() {
    (void)engine_->Uninitialize();
    engine_.reset();
    convsdk::test_hooks::ResetForTest();
  }
  MixKwsPolicyHarness(const MixKwsPolicyHarness&) = delete;
  MixKwsPolicyHarness& operator=(const MixKwsPolicyHarness&) = delete;

  int config_result() const { return config_result_; }
  int init_result() const { return init_result_; }
  convsdk::ConvEngine& engine() { return *engine_; }
  std::shared_ptr<convsdk::MixKwsDuplexProcessPolicy> policy() {
    return std::dynamic_pointer_cast<convsdk::MixKwsDuplexProcessPolicy>(
        engine_->GetProcessPolicy());
  }
  // The policy itself; it lives as long as the harness.
  convsdk::MixKwsDuplexProcessPolicy& P() {
    auto* p = dynamic_cast<convsdk::MixKwsDuplexProcessPolicy*>(engine_->GetProcessPolicy().get());
    if (p == nullptr) std::abort();
    return *p;
  }
  convsdk::AudioProcessHandler& rings() { return *engine_->GetAudioProcessHandler(); }
  EngineScript& protocol() { return *script_; }
  KwsAudioProbe& audio() { return *audio_; }
  HostEventLog& events() { return events_; }

  // Runs a policy command on this thread, as "conv_policy_thread" would; returns the
  // command's stored result.
  int Command(int what, int param1 = 0, int param2 = 0, int64_t param4 = 0, int param3 = 0) {
    convsdk::EasyMessage msg;
    msg.what = what;
    msg.param1 = param1;
    msg.param2 = param2;
    msg.param3 = param3;
    msg.param4 = param4;
    return Run(msg);
  }
  int Run(convsdk::EasyMessage& msg) {
    auto p = policy();
    (void)p->HandleMessage(msg);
    std::lock_guard<std::mutex> lock(p->command_mutex);
    return p->command_result;
  }
  // A keyword report as the keyword listener posts it (malloc'd 128- and 32-byte fields).
  int KeywordCommand(int what, const std::string& keyword, const std::string& tag) {
    convsdk::EasyMessage msg;
    msg.what = what;
    msg.data = MallocField(keyword, 128);
    msg.data2 = MallocField(tag, 32);
    return Run(msg);
  }
  static void* MallocField(const std::string& text, size_t size) {
    char* block = static_cast<char*>(std::calloc(size, 1));
    std::memcpy(block, text.data(), std::min(text.size(), size));
    return block;
  }
  // Runs a service message through the policy's pipeline.
  void Deliver(const std::string& json) {
    convsdk::ConvEvent event(json);
    convsdk::MixKwsDuplexPolicyOnMessage(&event, engine_.get());
  }
  void Deliver(convsdk::ConvEvent event) {
    convsdk::MixKwsDuplexPolicyOnMessage(&event, engine_.get());
  }

  // The states of a dialog asleep and listening after the service started it.
  void StartListening() {
    Deliver(ServiceMessage("Started"));
    Deliver(DialogStateMessage("Listening"));
  }

  // Writes `ms` of 16-kHz PCM into `ring` in 10-ms frames, every sample holding `value`.
  static void Fill(convsdk::RingBuffer& ring, int ms, int16_t value = 1) {
    std::vector<int16_t> frame(160, value);
    for (int i = 0; i < ms / 10; ++i) {
      (void)ring.ringbufferWrite(reinterpret_cast<const uint8_t*>(frame.data()),
                                 static_cast<uint32_t>(frame.size() * 2), false);
    }
  }
  // Waits until every event queued for the host so far has been delivered (a marker event
  // of type kOtherMessage goes behind them).
  bool Flush() {
    const size_t markers = events_.OfType(convsdk::ConvEvent::kOtherMessage).size();
    policy()->AbsCallbackEventToUser(convsdk::ConvEvent(convsdk::ConvEvent::kOtherMessage), nullptr,
                                     0);
    return events_.WaitForType(convsdk::ConvEvent::kOtherMessage, static_cast<int>(markers + 1));
  }

 private:
  std::shared_ptr<EngineScript> script_;
  std::shared_ptr<KwsAudioProbe> audio_;
  HostEventLog events_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  int config_result_ = 0;
  int init_result_ = 0;
};

}  // namespace kws_harness
}  // namespace testing_support

#endif  // TESTS_SUPPORT_MIX_KWS_POLICY_HARNESS_H_
