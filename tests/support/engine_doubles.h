#ifndef TESTS_SUPPORT_ENGINE_DOUBLES_H_
#define TESTS_SUPPORT_ENGINE_DOUBLES_H_

// Scripted stand-ins for the engine's policy, protocol and audio engine, installed through
// the engine's test hooks. A shared EngineScript says what they answer (per-operation codes,
// gates that hold an operation until released) and records what reaches them and on which
// thread. Header-only, so that the support library needs none of the engine's archives.

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/policy_factory.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/interaction_protocol.h"

namespace testing_support {

inline std::string CurrentThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Number of threads of this process.
inline int CountProcessThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The process's thread count once the runtime's own helper threads exist (a sanitizer
// starts one with the first thread a program makes).
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  return CountProcessThreads();
}

// Waits up to `timeout_ms` until the process has at most `count` threads.
inline bool WaitForThreadCount(int count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (CountProcessThreads() > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Holds the threads that reach it while closed. A held thread gives up after 30 s so that a
// failing test cannot hang.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = false;
    }
    cond_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closed_) return;
    ++waiters_;
    cond_.notify_all();
    cond_.wait_for(lock, std::chrono::seconds(30), [this] { return !closed_; });
  }
  // Waits up to `timeout_ms` until `count` threads have been held here.
  bool WaitForWaiters(int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return waiters_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool closed_ = false;  // guarded by mutex_
  int waiters_ = 0;      // guarded by mutex_
};

struct CallRecord {
  std::string name;                  // "policy.SendHumanSpeech", "protocol.Connect" ...
  std::string text;                  // string argument or text payload
  std::vector<unsigned char> bytes;  // byte payload as it reached the handler
  int32_t len = 0;                   // the message's len field, when a message was given
  int32_t param1 = 0;
  std::string thread;                // OS name of the calling thread
};

class EngineScript {
 public:
  void SetTaskState(const std::string& operation, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    task_states_[operation] = code;
  }
  int TaskState(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = task_states_.find(operation);
    return it == task_states_.end() ? 0 : it->second;
  }
  void SetResult(const std::string& name, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[name] = code;
  }
  int Result(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = results_.find(name);
    return it == results_.end() ? 0 : it->second;
  }
  Gate& GateFor(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Gate>& gate = gates_[name];
    if (!gate) gate.reset(new Gate());
    return *gate;
  }
  void Record(CallRecord record) {
    record.thread = CurrentThreadName();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(record));
    }
    cond_.notify_all();
  }
  std::vector<CallRecord> CallsNamed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CallRecord> out;
    for (const auto& c : calls_) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  int Count(const std::string& name) { return static_cast<int>(CallsNamed(name).size()); }
  bool WaitFor(const std::string& name, int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      for (const auto& c : calls_) n += c.name == name ? 1 : 0;
      return n >= count;
    });
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  std::atomic<int> policies_made{0};
  std::atomic<int> policies_destroyed{0};
  std::atomic<int> protocols_made{0};
  std::atomic<int> protocols_destroyed{0};
  std::atomic<int> last_policy_kind{-1};
  std::atomic<bool> last_voice_interrupt{false};

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::map<std::string, int> task_states_;              // guarded by mutex_
  std::map<std::string, int> results_;                  // guarded by mutex_
  std::map<std::string, std::unique_ptr<Gate>> gates_;  // guarded by mutex_
  std::vector<CallRecord> calls_;                       // guarded by mutex_
};

class ScriptedProtocol : public convsdk::BaseInteractionProtocol {
 public:
  ScriptedProtocol(std::shared_ptr<EngineScript> script, int chain) : script_(std::move(script)) {
    (void)chain;
    script_->protocols_made.fetch_add(1);
  }
  ~ScriptedProtocol() override { script_->protocols_destroyed.fetch_add(1); }

  int Initialize(const convsdk::IntProListener& l, const convsdk::QspConfig& config,
                 convsdk::ConvEngine* engine) override {
    conv_engine = engine;
    listener = l;
    qsp_config = config;
    protocol_state.store(1);
    return Call("Initialize");
  }
  int Release(bool force) override { return Call("Release", force ? "force" : ""); }
  int Connect(const convsdk::QspConfig&, convsdk::ConvMode) override { return Call("Connect"); }
  int Start(const convsdk::QspConfig&, convsdk::ConvMode) override {
    const int ret = Call("Start");
    if (ret == 0 && conv_engine != nullptr) {
      // What the service's start event does to a policy, enough for the host to see it.
      if (auto policy = conv_engine->GetProcessPolicy()) {
        policy->connected.store(1);
        policy->AbsCallbackEventToUser(
            convsdk::ConvEvent(convsdk::ConvEvent::kConversationStarted), "Start", __LINE__);
      }
    }
    return ret;
  }
  int Stop() override { return Call("Stop"); }
  int SendData(char*, int length) override { return Call("SendData", std::to_string(length)); }
  int SendHumanSpeech() override { return Call("SendHumanSpeech"); }
  int StopHumanSpeech() override { return Call("StopHumanSpeech"); }
  int CancelHumanSpeech() override { return Call("CancelHumanSpeech"); }
  int SendHumanRequestToSpeak(std::string action) override {
    return Call("SendHumanRequestToSpeak", action);
  }
  int SendHumanListeningStarted() override { return Call("SendHumanListeningStarted"); }
  int SendHumanListeningEnded() override { return Call("SendHumanListeningEnded"); }
  int SendRequestToRespond(std::string json) override { return Call("SendRequestToRespond", json); }
  int SendAvatarStateChanged(std::string json) override {
    return Call("SendAvatarStateChanged", json);
  }
  int ParseAndPushResponse(std::string json) override { return Call("ParseAndPushResponse", json); }
  int UpdateParameters(std::string json) override { return Call("UpdateParameters", json); }
  int UpdateCustomParameters(std::string json) override {
    return Call("UpdateCustomParameters", json);
  }
  int SetQspParameter(std::string name, std::string value) override {
    return Call("SetQspParameter", name + "=" + value);
  }
  int UpdateInfo(std::string json) override { return Call("UpdateInfo", json); }
  int UpdateCustomMessage(std::string json) override { return Call("UpdateCustomMessage", json); }

 private:
  int Call(const std::string& op, const std::string& text = std::string()) {
    const std::string name = "protocol." + op;
    CallRecord record;
    record.name = name;
    record.text = text;
    script_->Record(record);
    script_->GateFor(name).Pass();
    return script_->Result(name);
  }
  std::shared_ptr<EngineScript> script_;
};

class ScriptedPolicy : public convsdk::ConvProcessPolicy {
 public:
  ScriptedPolicy(std::shared_ptr<EngineScript> script, convsdk::ConvEngine* engine)
      : ConvProcessPolicy(engine), script_(std::move(script)) {
    script_->policies_made.fetch_add(1);
  }
  ~ScriptedPolicy() override { script_->policies_destroyed.fetch_add(1); }

  // The dispatch contract: one command at a time under command_mutex; DESTROY ends the
  // policy thread before the lock is released.
  int HandleMessage(convsdk::EasyMessage& msg) override {
    std::lock_guard<std::mutex> lock(command_mutex);
    command_result = 0;
    int result = 0;
    switch (msg.what) {
      case convsdk::MSG_POLICY_CMD_DESTROY:
        msg.param1 = 0;
        result = HandlePolicyCmdDestroy(msg);
        Record("policy.DESTROY", msg, false);
        if (conv_engine != nullptr) {
          if (auto thread = conv_engine->GetPolicyThread()) thread->RequestExit();
        }
        break;
      case convsdk::MSG_POLICY_CMD_CONTINUE_ACTION:
        result = HandlePolicyCmdContinueAction(msg);
        break;
      default:
        Record("policy.msg" + std::to_string(msg.what), msg, false);
        break;
    }
    command_result = result;
    const int group = convsdk::GetPolicyCommandGroup(msg.what);
    if (group >= 0) command_conds[group].notify_all();
    return 0;
  }
  int HandlePolicyCmdInit(convsdk::EasyMessage& msg) override {
    script_->GateFor("policy.INIT").Pass();
    (void)StartCallbackThread();
    convsdk::IntProListener listener;
    listener.callback = &ScriptedPolicy::OnMessage;
    listener.engine = conv_engine;
    convsdk::InteractionProtocol* protocol = conv_engine->GetInteractionProtocol();
    (void)protocol->Initialize(listener, conv_engine->GetQspConfig(), conv_engine);
    Record("policy.INIT", msg, false);
    return 0;
  }
  int HandlePolicyCmdExternalVoiceDetectedBegin(convsdk::EasyMessage& msg) override {
    return RecordPayload("policy.VoiceDetectedBegin", msg);
  }
  int HandlePolicyCmdExternalVoiceDetectedEnd(convsdk::EasyMessage& msg) override {
    return RecordPayload("policy.VoiceDetectedEnd", msg);
  }
  int HandlePolicyCmdExternalKeywordTrusted(convsdk::EasyMessage& msg) override {
    // Reads but leaves the payload: the keyword-end step sees the same message.
    CallRecord record = MakeRecord("policy.KeywordTrusted", msg);
    if (msg.data != nullptr && msg.len > 0) {
      const auto* p = static_cast<const unsigned char*>(msg.data);
      record.bytes.assign(p, p + msg.len);
    }
    script_->Record(record);
    script_->GateFor(record.name).Pass();
    return script_->Result(record.name);
  }
  int HandlePolicyCmdExternalKeywordEnd(convsdk::EasyMessage& msg) override {
    return RecordPayload("policy.KeywordEnd", msg);
  }
  int HandlePolicyCmdGetResponse(convsdk::EasyMessage& msg) override {
    return RecordText("policy.GetResponse", msg);
  }
  int HandlePolicyUpdateLocalModules(convsdk::EasyMessage& msg) override {
    return RecordText("policy.UpdateLocalModules", msg);
  }
  int HandlePolicyCmdEnableMonologueMode(convsdk::EasyMessage& msg) override {
    Record("policy.EnableMonologue", msg, false);
    return ConvProcessPolicy::HandlePolicyCmdEnableMonologueMode(msg);
  }
  int HandlePolicyCmdDisableMonologueMode(convsdk::EasyMessage& msg) override {
    Record("policy.DisableMonologue", msg, false);
    return ConvProcessPolicy::HandlePolicyCmdDisableMonologueMode(msg);
  }
  int HandlePolicyCmdPushData(convsdk::EasyMessage& msg) override {
    Record("policy.PushData", msg, false);
    return ConvProcessPolicy::HandlePolicyCmdPushData(msg);
  }
  int HandlePolicyCmdPushRefToEngine(convsdk::EasyMessage& msg) override {
    Record("policy.PushRef", msg, false);
    return ConvProcessPolicy::HandlePolicyCmdPushRefToEngine(msg);
  }
  int HandlePolicyCmdContinueAction(convsdk::EasyMessage& msg) override {
    Record("policy.ContinueAction", msg, false);
    return 0;
  }

  void DebugDiskGovernance() override {}
  void TaskStateProcess(convsdk::ConvEvent&, int) override {}
  void InterruptionPreprocess(convsdk::ConvEvent&, int) override {}
  void InterruptionProcess(convsdk::ConvEvent) override {}
  void CallbackEventToUser(convsdk::ConvEvent event, int) override {
    CallRecord record;
    record.name = "policy.CallbackEventToUser";
    record.param1 = event.GetMsgType();
    script_->Record(record);
    AbsCallbackEventToUser(std::move(event), nullptr, 0);
  }
  int CheckTaskState(std::string operation) override {
    // Like the real policies: an engine whose audio engine is up is initialised.
    if (operation == "Initialize" && audio_engine_initialized.load()) {
      return convsdk::kAlreadyInvoked;
    }
    return script_->TaskState(operation);
  }
  bool CheckAction(const std::string&) override { return true; }

  static void OnMessage(convsdk::ConvEvent* event, void* engine) {
    auto* conv = static_cast<convsdk::ConvEngine*>(engine);
    if (event == nullptr || conv == nullptr) return;
    if (auto policy = conv->GetProcessPolicy()) {
      policy->AbsCallbackEventToUser(*event, "OnMessage", __LINE__);
    }
  }

 private:
  CallRecord MakeRecord(const std::string& name, const convsdk::EasyMessage& msg) {
    CallRecord record;
    record.name = name;
    record.text = msg.str;
    record.len = msg.len;
    record.param1 = msg.param1;
    return record;
  }
  void Record(const std::string& name, const convsdk::EasyMessage& msg, bool) {
    script_->Record(MakeRecord(name, msg));
  }
  int RecordPayload(const std::string& name, convsdk::EasyMessage& msg) {
    CallRecord record = MakeRecord(name, msg);
    record.bytes = convsdk::TakeBytesPayload(msg);
    script_->Record(record);
    script_->GateFor(name).Pass();
    return script_->Result(name);
  }
  int RecordText(const std::string& name, convsdk::EasyMessage& msg) {
    CallRecord record = MakeRecord(name, msg);
    record.text = convsdk::TakeTextPayload(msg);
    script_->Record(record);
    script_->GateFor(name).Pass();
    return script_->Result(name);
  }
  std::shared_ptr<EngineScript> script_;
};

class ScriptedAudioEngine : public convsdk::AudioEngine {
 public:
  ScriptedAudioEngine(std::shared_ptr<EngineScript> script, convsdk::ConvEngine* engine)
      : AudioEngine(engine), script_(std::move(script)) {}
  int Initialize(const convsdk::ConvEngineListener&) override { return Call("Initialize"); }
  int Uninitialize() override { return Call("Uninitialize"); }
  int Start() override { return Call("Start"); }
  int Cancel() override { return Call("Cancel"); }
  int AecApplyScale() override { return Call("AecApplyScale"); }
  std::string GetKeywords() override {
    (void)Call("GetKeywords");
    return R"({"word_list":[{"activation":true,"name":"hello","type":"wakeup"}]})";
  }
  int HandleAecCmdPlayerStart(convsdk::EasyMessage&) override { return Call("PlayerStart"); }
  int HandleAecCmdPlayerStop(convsdk::EasyMessage&) override { return Call("PlayerStop"); }

 private:
  int Call(const std::string& op) {
    const std::string name = "audio." + op;
    CallRecord record;
    record.name = name;
    script_->Record(record);
    script_->GateFor(name).Pass();
    return script_->Result(name);
  }
  std::shared_ptr<EngineScript> script_;
};

// Installs the doubles and the given waits for its lifetime; the library's own afterwards.
class EngineDoublesScope {
 public:
  // Waits short enough for tests whose commands are meant to time out, long enough for a
  // loaded sanitizer build everywhere else.
  static convsdk::test_hooks::EngineWaits FastWaits() {
    convsdk::test_hooks::EngineWaits waits;
    // INIT otherwise waits the configuration's 4 s, which a loaded sanitizer run can exceed.
    waits.init_ms = 30000;
    waits.connect_ms = 10000;
    waits.start_ms = 10000;
    waits.stop_ms = 10000;
    waits.destroy_ms = 10000;
    waits.interrupt_ms = 10000;
    waits.command_ms = 10000;
    waits.callback_release_ms = 10000;
    waits.destroy_connecting_poll_ms = 10;
    waits.destroy_connecting_polls = 20;
    return waits;
  }

  explicit EngineDoublesScope(const convsdk::test_hooks::EngineWaits& waits = FastWaits())
      : script_(std::make_shared<EngineScript>()) {
    std::shared_ptr<EngineScript> script = script_;
    convsdk::test_hooks::SetEngineWaitsForTest(waits);
    convsdk::test_hooks::SetPolicyFactoryForTest(
        [script](convsdk::PolicyKind kind, bool voice_interrupt, convsdk::ConvEngine* engine)
            -> std::shared_ptr<convsdk::ConvProcessPolicy> {
          script->last_policy_kind.store(static_cast<int>(kind));
          script->last_voice_interrupt.store(voice_interrupt);
          return std::make_shared<ScriptedPolicy>(script, engine);
        });
    convsdk::test_hooks::SetProtocolFactoryForTest(
        [script](int chain, convsdk::ConvEngine*) -> std::unique_ptr<convsdk::BaseInteractionProtocol> {
          return std::unique_ptr<convsdk::BaseInteractionProtocol>(new ScriptedProtocol(script, chain));
        });
    convsdk::test_hooks::SetAudioEngineFactoryForTest(
        [script](convsdk::ConvEngine* engine) -> std::shared_ptr<convsdk::AudioEngine> {
          return std::make_shared<ScriptedAudioEngine>(script, engine);
        });
  }
  ~EngineDoublesScope() { convsdk::test_hooks::ResetForTest(); }
  EngineDoublesScope(const EngineDoublesScope&) = delete;
  EngineDoublesScope& operator=(const EngineDoublesScope&) = delete;

  EngineScript& script() { return *script_; }

 private:
  std::shared_ptr<EngineScript> script_;
};

// Collects the events an engine delivers to its host callback.
class EventSink {
 public:
  struct Seen {
    int type = 0;
    int status = 0;
    std::string error;
    void* user_data = nullptr;
    std::string thread;
  };
  static void OnEvent(convsdk::ConvEvent* event, void* user_data) {
    // user_data is the sink unless a test says otherwise through `target`.
    EventSink* sink = Target() != nullptr ? Target() : static_cast<EventSink*>(user_data);
    Seen seen;
    seen.type = event->GetMsgType();
    seen.status = event->GetStatusCode();
    seen.error = event->GetErrorMessage();
    seen.user_data = user_data;
    seen.thread = CurrentThreadName();
    std::function<void(const Seen&)> hook;
    {
      std::lock_guard<std::mutex> lock(sink->mutex_);
      hook = sink->hook_;
    }
    // The hook runs first, so that a test that saw the event also sees what the hook did.
    if (hook) hook(seen);
    // Notified under the lock: a test that saw the event under the lock may destroy the sink
    // while an abandoned callback thread is still ending.
    std::lock_guard<std::mutex> lock(sink->mutex_);
    sink->events_.push_back(seen);
    sink->cond_.notify_all();
  }
  // A sink every OnEvent call goes to whatever its user data (for null-user-data tests).
  static EventSink*& Target() {
    static EventSink* target = nullptr;
    return target;
  }
  // Runs on the callback thread for each event, before it is recorded.
  void SetHook(std::function<void(const Seen&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  bool WaitForType(int type, int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      for (const auto& e : events_) n += e.type == type ? 1 : 0;
      return n >= count;
    });
  }
  std::vector<Seen> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Seen> OfType(int type) {
    std::vector<Seen> out;
    for (const auto& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Seen> events_;                 // guarded by mutex_
  std::function<void(const Seen&)> hook_;    // guarded by mutex_
};

// A connect configuration the engine accepts for `mode` and `chain`, with `extra` members
// (a comma-separated list without braces) appended.
inline std::string MakeConnectJson(int mode = 1, int chain = 0, const std::string& extra = "") {
  std::string json = R"({"url":"wss://svc.example/ws","apikey":"sk-test-key-0123456789",)";
  json += R"("app_id":"app","workspace_id":"ws","token":"tok","appkey":"ak",)";
  json += "\"mode\":" + std::to_string(mode) + ",\"chain_mode\":" + std::to_string(chain);
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_ENGINE_DOUBLES_H_
