#ifndef TESTS_SUPPORT_AUDIO_PATH_DOUBLES_H_
#define TESTS_SUPPORT_AUDIO_PATH_DOUBLES_H_

// A policy whose audio gates a test opens and closes, and a protocol that records every
// binary frame sent, installed through the engine's test hooks with the library's own audio
// engine and audio process handler. Together with audio_doubles.h they run the engine's
// audio path end to end: push, frame, echo canceller, routing, encoding, sending.
// Header-only, so that the support library needs none of the engine's archives.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/interaction_protocol.h"
#include "support/interaction_test_config.h"

namespace testing_support {
// Own inline namespace: test programs link several harnesses whose helper types share names.
inline namespace audio_path {

// What the gate policy and the recording protocol saw, and which gates are open.
class AudioPathScript {
 public:
  struct Command {  // one policy command posted to "conv_policy_thread"
    int what = 0;
    int param1 = 0, param2 = 0, param3 = 0;
    int64_t param4 = 0, param5 = 0;
    int len = 0, len2 = 0;
    std::string data;   // the 128-byte keyword field, when given
    std::string data2;  // the 32-byte tag field, when given
  };
  struct Frame {  // one SendData call
    std::string bytes;
    std::string thread;
  };
  struct Event {  // one event that reached the policy through the protocol's listener
    int type = 0;
    std::string bytes;
    int sample_rate = 0;
    int channel_select = 0;
  };

  // Gates: every step open, or only the named ones.
  void OpenAll(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    all_open_ = open;
  }
  void SetGate(const std::string& step, bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open) {
      open_.insert(step);
    } else {
      open_.erase(step);
    }
  }
  // Runs on the asking thread, outside the script's lock, before every later Ask answers.
  void SetAskHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    ask_hook_ = std::move(hook);
  }
  bool Ask(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = ask_hook_;
    }
    if (hook) hook(step);
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(step);
    return all_open_ || open_.count(step) > 0;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  void ClearAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.clear();
  }

  void AddCommand(const Command& command) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
    }
    cond_.notify_all();
  }
  std::vector<Command> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  void ClearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
  }
  bool WaitCommands(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
  }

  void AddFrame(const char* data, int len) {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({std::string(data, static_cast<size_t>(len)), name});
    }
    cond_.notify_all();
  }
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  bool WaitFrames(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  // Waits until the frames hold at least `bytes` bytes in total.
  bool WaitFrameBytes(size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
      size_t total = 0;
      for (const Frame& f : frames_) total += f.bytes.size();
      return total >= bytes;
    });
  }

  void AddEvent(const Event& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    cond_.notify_all();
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool WaitEvents(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool all_open_ = false;                             // guarded by mutex_
  std::set<std::string> open_;                        // guarded by mutex_
  std::vector<std::string> asked_;                    // guarded by mutex_
  std::vector<Command> commands_;                     // guarded by mutex_
  std::vector<Frame> frames_;                         // guarded by mutex_
  std::vector<Event> events_;                         // guarded by mutex_
  std::function<void(const std::string&)> ask_hook_;  // guarded by mutex_
};

// A protocol that accepts everything and records the binary frames sent.
class RecordingProtocol : public convsdk::BaseInteractionProtocol {
 public:
  explicit RecordingProtocol(std::shared_ptr<AudioPathScript> script)
      : script_(std::move(script)) {}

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
  int Start(const convsdk::QspConfig&, convsdk::ConvMode) override {
    if (conv_engine != nullptr) {
      if (auto policy = conv_engine->GetProcessPolicy()) policy->connected.store(1);
    }
    return 0;
  }
  int Stop() override { return 0; }
  int SendData(char* data, int length) override {
    script_->AddFrame(data, length);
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
  std::shared_ptr<AudioPathScript> script_;
};

// A policy whose CheckAction answers from the script's gates; it records the commands
// posted to it (keyword payloads copied, then freed as a real handler does) and the events
// the protocol's listener brings, which it passes on to the host.
class GatePolicy : public convsdk::ConvProcessPolicy {
 public:
  GatePolicy(std::shared_ptr<AudioPathScript> script, convsdk::ConvEngine* engine)
      : ConvProcessPolicy(engine), script_(std::move(script)) {}

  int HandleMessage(convsdk::EasyMessage& msg) override {
    std::lock_guard<std::mutex> lock(command_mutex);
    command_result = 0;
    if (msg.what == convsdk::MSG_POLICY_CMD_DESTROY) {
      msg.param1 = 0;
      command_result = HandlePolicyCmdDestroy(msg);
      if (conv_engine != nullptr) {
        if (auto thread = conv_engine->GetPolicyThread()) thread->RequestExit();
      }
    } else {
      AudioPathScript::Command c;
      c.what = msg.what;
      c.param1 = msg.param1;
      c.param2 = msg.param2;
      c.param3 = msg.param3;
      c.param4 = msg.param4;
      c.param5 = msg.param5;
      c.len = msg.len;
      c.len2 = msg.len2;
      const bool keyword = msg.what == convsdk::MSG_POLICY_CMD_KWS_SPOTTED ||
                           msg.what == convsdk::MSG_POLICY_CMD_KWS_TRUSTED;
      if (keyword) {
        if (msg.data != nullptr) c.data.assign(static_cast<const char*>(msg.data), 128);
        if (msg.data2 != nullptr) c.data2.assign(static_cast<const char*>(msg.data2), 32);
        std::free(msg.data);
        std::free(msg.data2);
        msg.data = nullptr;
        msg.data2 = nullptr;
      }
      script_->AddCommand(c);
    }
    const int group = convsdk::GetPolicyCommandGroup(msg.what);
    if (group >= 0) command_conds[group].notify_all();
    return 0;
  }
  int HandlePolicyCmdInit(convsdk::EasyMessage&) override {
    (void)StartCallbackThread();
    convsdk::IntProListener listener;
    listener.callback = &GatePolicy::OnMessage;
    listener.engine = conv_engine;
    return conv_engine->GetInteractionProtocol()->Initialize(listener, conv_engine->GetQspConfig(),
                                                             conv_engine);
  }
  void DebugDiskGovernance() override {}
  // The framework's own per-event step: SentenceBegin releases the speech-start hold.
  void TaskStateProcess(convsdk::ConvEvent& event, int) override { TraceEvent(event, false); }
  void InterruptionPreprocess(convsdk::ConvEvent&, int) override {}
  void InterruptionProcess(convsdk::ConvEvent) override {}
  void CallbackEventToUser(convsdk::ConvEvent event, int) override {
    AbsCallbackEventToUser(std::move(event), nullptr, 0);
  }
  int CheckTaskState(std::string operation) override {
    if (operation == "Initialize" && audio_engine_initialized.load()) {
      return convsdk::kAlreadyInvoked;
    }
    return 0;
  }
  bool CheckAction(const std::string& step) override { return script_->Ask(step); }

  static void OnMessage(convsdk::ConvEvent* event, void* engine) {
    auto* conv = static_cast<convsdk::ConvEngine*>(engine);
    if (event == nullptr || conv == nullptr) return;
    auto policy = std::static_pointer_cast<GatePolicy>(conv->GetProcessPolicy());
    if (!policy) return;
    AudioPathScript::Event seen;
    seen.type = event->GetMsgType();
    const std::vector<unsigned char> data = event->GetBinaryData();
    seen.bytes.assign(data.begin(), data.end());
    seen.sample_rate = event->GetSampleRate();
    seen.channel_select = event->GetChannelSelect();
    policy->script_->AddEvent(seen);
    policy->AbsCallbackEventToUser(*event, "OnMessage", __LINE__);
  }

 private:
  std::shared_ptr<AudioPathScript> script_;
};

// Installs the gate policy and the recording protocol (and the library's own audio engine)
// for its lifetime; the library's own factories afterwards.
class AudioPathScope {
 public:
  AudioPathScope() : script(std::make_shared<AudioPathScript>()) {
    std::shared_ptr<AudioPathScript> s = script;
    // INIT otherwise waits the configuration's 4 s, which a loaded sanitizer run can exceed.
    convsdk::test_hooks::EngineWaits waits;
    waits.init_ms = 30000;
    convsdk::test_hooks::SetEngineWaitsForTest(waits);
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [s](convsdk::PolicyKind, bool,
            convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          return std::make_shared<GatePolicy>(s, engine);
        });
    convsdk::test_hooks::SetProtocolFactoryForTest(
        [s](int, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
          return std::unique_ptr<convsdk::BaseInteractionProtocol>(new RecordingProtocol(s));
        });
  }
  ~AudioPathScope() { convsdk::test_hooks::ResetForTest(); }
  AudioPathScope(const AudioPathScope&) = delete;
  AudioPathScope& operator=(const AudioPathScope&) = delete;

  std::shared_ptr<AudioPathScript> script;
};

// The events the host callback receives (type, sound level, binary payload).
class HostEvents {
 public:
  struct Seen {
    int type = 0;
    int level = 0;
    float db = 0.0f;
    std::string bytes;
  };
  static void OnEvent(convsdk::ConvEvent* event, void* user) {
    auto* self = static_cast<HostEvents*>(user);
    if (self == nullptr || event == nullptr) return;
    Seen seen;
    seen.type = event->GetMsgType();
    seen.level = event->GetSoundLevel();
    seen.db = event->GetSoundDb();
    const std::vector<unsigned char> data = event->GetBinaryData();
    seen.bytes.assign(data.begin(), data.end());
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back(seen);
    }
    self->cond_.notify_all();
  }
  std::vector<Seen> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int Count(int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Seen& e : events_) n += e.type == type ? 1 : 0;
    return n;
  }
  bool WaitType(int type, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const Seen& e : events_) n += e.type == type ? 1 : 0;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Seen> events_;  // guarded by mutex_
};

// One engine with the gate policy and the recording protocol, configured from connect JSON
// members (see InteractionConfigJson). Uninitialised and deleted on destruction.
class AudioPathEngine {
 public:
  explicit AudioPathEngine(const std::string& members)
      : config_(this),
        engine_(new convsdk::ConvEngine(&HostEvents::OnEvent, nullptr, &host, this)) {
    fill_result_ = FillInteractionConfig(&config_, members);
  }
  ~AudioPathEngine() {
    if (initialized_) (void)engine_->Uninitialize();
    engine_.reset();
  }
  AudioPathEngine(const AudioPathEngine&) = delete;
  AudioPathEngine& operator=(const AudioPathEngine&) = delete;

  int FillResult() const { return fill_result_; }
  // The engine's Initialize (INIT creates the audio engine's components).
  int Initialize() {
    initialized_ = true;
    return engine_->Initialize(config_);
  }
  // Connect: CONNECT, START, then the audio engine's start through the policy.
  int Connect() { return engine_->Connect(config_); }

  convsdk::ConvEngine& engine() { return *engine_; }
  convsdk::ConvConfig& config() { return config_; }
  std::shared_ptr<GatePolicy> policy() {
    return std::static_pointer_cast<GatePolicy>(engine_->GetProcessPolicy());
  }
  std::shared_ptr<convsdk::AudioEngine> audio() { return engine_->GetAudioEngine(); }
  std::shared_ptr<convsdk::AudioProcessHandler> handler() {
    return engine_->GetAudioProcessHandler();
  }

  HostEvents host;

 private:
  convsdk::ConvConfig config_;
  std::unique_ptr<convsdk::ConvEngine> engine_;
  int fill_result_ = 0;
  bool initialized_ = false;
};

}  // namespace audio_path
}  // namespace testing_support

#endif  // TESTS_SUPPORT_AUDIO_PATH_DOUBLES_H_
