#ifndef TESTS_SUPPORT_TALK_DUPLEX_HARNESS_H_
#define TESTS_SUPPORT_TALK_DUPLEX_HARNESS_H_

// A real engine running the tap-to-talk or duplex policy against a scripted protocol and a
// recording audio engine, for the policies' unit tests. The protocol records every command
// and answers with scripted codes; the test plays the service by handing service messages
// to the policy's listener (Emit). The host's events are collected with their type, whole
// response and audio. Header-only, so that the support library needs none of the engine's
// archives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "convsdk/interaction/mix_duplex_process_policy.h"
#include "convsdk/interaction/tap2talk_process_policy.h"

namespace testing_support {
// Own inline namespace: test programs link several harnesses whose helper types share names.
inline namespace talk_harness {

// What the scripted components were asked to do, in order: "protocol.SendHumanSpeech",
// "protocol.SendHumanRequestToSpeak:Speak", "audio.VadRestart", "audio.AecReset" ...
class TalkDuplexCalls {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int Count(const std::string& call) {
    int n = 0;
    for (const auto& c : All()) n += c == call ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  void SetResult(const std::string& call, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[call] = code;
  }
  int Result(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = results_.find(call);
    return it == results_.end() ? 0 : it->second;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;    // guarded by mutex_
  std::map<std::string, int> results_;  // guarded by mutex_
};

class ScriptedTalkProtocol : public convsdk::BaseInteractionProtocol {
 public:
  explicit ScriptedTalkProtocol(std::shared_ptr<TalkDuplexCalls> calls) : calls_(std::move(calls)) {}
  int Initialize(const convsdk::IntProListener& l, const convsdk::QspConfig& config,
                 convsdk::ConvEngine* engine) override {
    conv_engine = engine;
    listener = l;
    qsp_config = config;
    protocol_state.store(1);
    return Call("Initialize");
  }
  int Release(bool) override { return Call("Release"); }
  int Connect(const convsdk::QspConfig&, convsdk::ConvMode) override { return Call("Connect"); }
  int Start(const convsdk::QspConfig&, convsdk::ConvMode) override { return Call("Start"); }
  int Stop() override { return Call("Stop"); }
  int SendData(char*, int) override { return 0; }
  int SendHumanSpeech() override { return Call("SendHumanSpeech"); }
  int StopHumanSpeech() override { return Call("StopHumanSpeech"); }
  int CancelHumanSpeech() override { return Call("CancelHumanSpeech"); }
  int SendHumanRequestToSpeak(std::string action) override {
    return Call("SendHumanRequestToSpeak:" + action);
  }
  int SendHumanListeningStarted() override { return Call("SendHumanListeningStarted"); }
  int SendHumanListeningEnded() override { return Call("SendHumanListeningEnded"); }
  int SendRequestToRespond(std::string) override { return Call("SendRequestToRespond"); }
  int SendAvatarStateChanged(std::string) override { return Call("SendAvatarStateChanged"); }
  int ParseAndPushResponse(std::string) override { return 0; }
  int UpdateParameters(std::string) override { return Call("UpdateParameters"); }
  int UpdateCustomParameters(std::string) override { return Call("UpdateCustomParameters"); }
  int SetQspParameter(std::string name, std::string value) override {
    return Call("SetQspParameter:" + name + "=" + value);
  }
  int UpdateInfo(std::string) override { return Call("UpdateInfo"); }
  int UpdateCustomMessage(std::string) override { return Call("UpdateCustomMessage"); }

 private:
  int Call(const std::string& name) {
    calls_->Add("protocol." + name);
    return calls_->Result("protocol." + name);
  }
  std::shared_ptr<TalkDuplexCalls> calls_;
};

class RecordingAudioEngine : public convsdk::AudioEngine {
 public:
  RecordingAudioEngine(std::shared_ptr<TalkDuplexCalls> calls, convsdk::ConvEngine* engine)
      : AudioEngine(engine), calls_(std::move(calls)) {}
  int Initialize(const convsdk::ConvEngineListener&) override { return 0; }
  int Uninitialize() override { return 0; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  int Cancel() override { return 0; }
  int VadRestart(bool) override { return Call("VadRestart"); }
  int AecReset(bool) override { return Call("AecReset"); }
  void UpdateSessionIdForDebug(std::string id) override { calls_->Add("audio.SessionId:" + id); }

 private:
  int Call(const std::string& name) {
    calls_->Add("audio." + name);
    return calls_->Result("audio." + name);
  }
  std::shared_ptr<TalkDuplexCalls> calls_;
};

// One event as the host received it.
struct HostEvent {
  int type = 0;
  std::string response;
  std::vector<unsigned char> data;
  int dialog_state = 0;
};

class TalkDuplexHarness {
 public:
  // `mode` 0 tap-to-talk, 1 duplex; `extra` adds members to the connect JSON (comma-separated,
  // without braces). With `mode_as_word` the mode is written as its word ("tap2talk",
  // "duplex"), which counts as the host naming the mode; a number does not.
  explicit TalkDuplexHarness(int mode, const std::string& extra = std::string(),
                             bool mode_as_word = false)
      : calls_(std::make_shared<TalkDuplexCalls>()) {
    std::shared_ptr<TalkDuplexCalls> calls = calls_;
    convsdk::test_hooks::EngineWaits waits;
    waits.init_ms = 30000;  // not the configuration's 4 s: a loaded sanitizer run can exceed it
    waits.command_ms = 20000;
    waits.callback_release_ms = 20000;
    convsdk::test_hooks::SetEngineWaitsForTest(waits);
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [](convsdk::PolicyKind kind, bool, convsdk::ConvEngine* engine)
            -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          if (kind == convsdk::PolicyKind::kTap2Talk) {
            return std::make_shared<convsdk::Tap2TalkProcessPolicy>(engine);
          }
          if (kind == convsdk::PolicyKind::kMixDuplex) {
            return std::make_shared<convsdk::MixDuplexProcessPolicy>(engine);
          }
          return nullptr;
        });
    convsdk::test_hooks::SetProtocolFactoryForTest(
        [calls](int, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
          return std::unique_ptr<convsdk::BaseInteractionProtocol>(new ScriptedTalkProtocol(calls));
        });
    convsdk::test_hooks::SetAudioEngineFactoryForTest(
        [calls](convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::AudioEngine> {
          return std::make_shared<RecordingAudioEngine>(calls, engine);
        });
    std::string json = R"({"url":"wss://svc.example/f3","apikey":"sk-test-key-0123456789",)"
                       R"("app_id":"app","workspace_id":"ws","ws_version":3,"chain_mode":0,)";
    if (mode_as_word) {
      json += std::string("\"mode\":\"") + (mode == 0 ? "tap2talk" : "duplex") + "\"";
    } else {
      json += "\"mode\":" + std::to_string(mode);
    }
    if (!extra.empty()) json += "," + extra;
    json += "}";
    config_json_ = json;
    engine_.reset(new convsdk::ConvEngine(&TalkDuplexHarness::OnEvent, nullptr, this, this));
  }

  ~TalkDuplexHarness() {
    if (engine_) {
      (void)engine_->Disconnect();
      (void)engine_->Uninitialize();
      engine_.reset();
    }
    convsdk::test_hooks::ResetForTest();
  }
  TalkDuplexHarness(const TalkDuplexHarness&) = delete;
  TalkDuplexHarness& operator=(const TalkDuplexHarness&) = delete;

  // Initialize and Connect; the first non-zero code, else 0.
  int Start() {
    convsdk::ConvConfig config(this);
    int ret = config.UpdateConvConfig(nullptr, config_json_.c_str(), true);
    if (ret != 0) return ret;
    ret = engine_->Initialize(config);
    if (ret != 0) return ret;
    return engine_->Connect(config);
  }

  convsdk::ConvEngine& engine() { return *engine_; }
  std::shared_ptr<convsdk::TalkDuplexPolicy> policy() {
    return std::dynamic_pointer_cast<convsdk::TalkDuplexPolicy>(engine_->GetProcessPolicy());
  }
  TalkDuplexCalls& calls() { return *calls_; }

  // A service message, through the policy's listener on the calling thread.
  void Emit(const std::string& json) {
    convsdk::ConvEvent event(json);
    EmitEvent(&event);
  }
  void EmitEvent(convsdk::ConvEvent* event) {
    convsdk::IntProListener* l = engine_->GetInteractionProtocol()->GetListener();
    if (l != nullptr && l->callback != nullptr) l->callback(event, l->engine);
  }

  // Flavour-3 service messages.
  static std::string Event(const std::string& name, const std::string& output_extra = "",
                           const std::string& payload_extra = "") {
    std::string json = R"({"header":{"event":"result-generated","task_id":"task-1"},"payload":{)";
    if (!payload_extra.empty()) json += payload_extra + ",";
    json += R"("output":{"event":")" + name + R"(","dialog_id":"dialog-1")";
    if (!output_extra.empty()) json += "," + output_extra;
    return json + "}}}";
  }
  static std::string State(const std::string& state) {
    return Event("DialogStateChanged", "\"state\":\"" + state + "\"");
  }
  static std::string Started() {
    return R"({"header":{"event":"task-started","task_id":"task-1"},)"
           R"("payload":{"output":{"event":"Started","dialog_id":"dialog-1"}}})";
  }

  // The service's start and the first Listening: the turn of a connected dialog.
  void StartListening() {
    Emit(Started());
    Emit(State("Listening"));
  }

  // Waits until the scripted components have seen `call` at least `count` times (for
  // commands the engine posts without waiting).
  bool WaitForCall(const std::string& call, int count = 1, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (calls_->Count(call) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::vector<HostEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> EventTypes() {
    std::vector<int> out;
    for (const auto& e : Events()) out.push_back(e.type);
    return out;
  }
  std::vector<HostEvent> OfType(int type) {
    std::vector<HostEvent> out;
    for (const auto& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Waits until `count` events of `type` have arrived (generous deadline).
  bool WaitForType(int type, int count, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      for (const auto& e : events_) n += e.type == type ? 1 : 0;
      return n >= count;
    });
  }
  // Waits until every event queued so far has reached the host: queues a marker event and
  // waits for it.
  bool Drain(int timeout_ms = 20000) {
    const int marker = convsdk::ConvEvent::kOtherMessage;
    const int before = static_cast<int>(OfType(marker).size());
    policy()->AbsCallbackEventToUser(convsdk::ConvEvent(convsdk::ConvEvent::kOtherMessage), nullptr,
                                     0);
    return WaitForType(marker, before + 1, timeout_ms);
  }

 private:
  static void OnEvent(convsdk::ConvEvent* event, void* user_data) {
    auto* self = static_cast<TalkDuplexHarness*>(user_data);
    HostEvent seen;
    seen.type = event->GetMsgType();
    seen.response = event->GetAllResponse();
    seen.data = event->GetBinaryData();
    seen.dialog_state = event->GetDialogStateChanged();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back(std::move(seen));
    }
    self->cond_.notify_all();
  }

  std::shared_ptr<TalkDuplexCalls> calls_;
  std::string config_json_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<HostEvent> events_;  // guarded by mutex_
};

}  // namespace talk_harness
}  // namespace testing_support

#endif  // TESTS_SUPPORT_TALK_DUPLEX_HARNESS_H_
