#ifndef TESTS_SUPPORT_RECORDING_CONVERSATION_ENGINE_H_
#define TESTS_SUPPORT_RECORDING_CONVERSATION_ENGINE_H_

// A scripted stand-in for the engine API behind the API layer's engine bridge: every call is
// recorded with its arguments and answered with a scripted code (or by a hook); events (real
// convsdk::ConvEvent objects) and log lines are delivered on a callback thread of the instance's
// own, one at a time, the event deleted after the callback returns, as the engine does.
// DestroyConversation answers 55 on that thread, and otherwise the scripted code; on 0 it
// stops the thread and deletes the instance.
//
// Header-only: it needs the engine's and the API layer's archives, which only the test programs
// that use it link.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/OLConversationEngine.h"
#include "convsdk/engine/conv_event.h"

namespace testing_support {

// One call on an engine instance, with its arguments as the engine saw them.
struct RecordedEngineCall {
  int instance = 0;       // 1 for the first instance created
  std::string name;       // "CreateConversation", "Connect", "SendAudioData", "SetAction", ...
  bool has_text = false;  // a text argument that was not null
  std::string text;
  bool null_data = false;  // audio bytes given as a null pointer
  std::vector<uint8_t> bytes;
  unsigned long len = 0;
  int encoder = 0;
  unsigned long long timestamp_ms = 0;
  int value = 0;              // action of SetAction, type of GetState
  void* user_data = nullptr;  // CreateConversation's
  std::string thread;         // OS name of the calling thread
  int result = 0;             // the code answered
  bool finished = false;      // the call has returned
};

class RecordingConversationEngine;

// Shared by the factory and its instances; outlives both.
struct RecordingEngineState {
  using Hook =
      std::function<int(const RecordedEngineCall& call, RecordingConversationEngine& engine)>;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedEngineCall> calls;            // guarded by mutex
  std::map<std::string, std::deque<int>> scripted;  // guarded by mutex: next codes per call name
  std::map<std::string, int> defaults;              // guarded by mutex: code when none is scripted
  std::map<std::string, Hook> hooks;                // guarded by mutex
  std::map<std::string, std::string> parameters;    // guarded by mutex
  std::map<int, RecordingConversationEngine*> alive;  // guarded by mutex
  int created = 0;                                    // guarded by mutex
};

inline std::string RecordingEngineThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class RecordingConversationEngine final : public OLConversationEngine {
 public:
  static constexpr const char* kThreadName = "fake_callback";

  RecordingConversationEngine(std::shared_ptr<RecordingEngineState> state, int id,
                              OLConversationEventCallback on_event,
                              convsdk::ConvEventTrackCallback on_log, void* user_data)
      : state_(std::move(state)),
        id_(id),
        on_event_(on_event),
        on_log_(on_log),
        user_data_(user_data) {
    thread_ = std::thread([this] { Loop(); });
  }

  int id() const { return id_; }
  void* user_data() const { return user_data_; }

  // Queues `event` for the callback thread.
  void Emit(std::unique_ptr<convsdk::ConvEvent> event) {
    Item item;
    item.event = std::move(event);
    Push(std::move(item));
  }
  void EmitLog(convsdk::ConvLogLevel level, std::string line) {
    Item item;
    item.is_log = true;
    item.level = level;
    item.line = std::move(line);
    Push(std::move(item));
  }
  // Runs `fn` on the callback thread after what is queued.
  void Post(std::function<void()> fn) {
    Item item;
    item.fn = std::move(fn);
    Push(std::move(item));
  }
  bool OnCallbackThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  int DestroyConversation() override {
    RecordedEngineCall call;
    call.name = "DestroyConversation";
    if (OnCallbackThread()) return Finish(Begin(call), 55);
    const size_t index = Begin(call);
    const int code = Answer(index);
    if (code != 0) return Finish(index, code);
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stop_ = true;
      queue_.clear();
    }
    queue_cv_.notify_all();
    thread_.join();
    {
      // Gone only once its callback thread has finished.
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->alive.erase(id_);
    }
    Finish(index, 0);
    delete this;
    return 0;
  }
  int Connect(const char* json) override { return Text("Connect", json); }
  int Disconnect() override { return Plain("Disconnect"); }
  int Interrupt() override { return Plain("Interrupt"); }
  int SendAudioData(const unsigned char* data, unsigned long len, convsdk::EncoderType type,
                    unsigned long long timestamp_ms) override {
    RecordedEngineCall call = Audio("SendAudioData", data, len, timestamp_ms);
    call.encoder = static_cast<int>(type);
    const size_t index = Begin(call);
    return Finish(index, Answer(index));
  }
  int SendRefData(const unsigned char* data, unsigned long len,
                  unsigned long long timestamp_ms) override {
    const size_t index = Begin(Audio("SendRefData", data, len, timestamp_ms));
    return Finish(index, Answer(index));
  }
  int SendResponseData(const char* json) override { return Text("SendResponseData", json); }
  int GetResponse(const char* json) override { return Text("GetResponse", json); }
  int UpdateMessage(const char* json) override { return Text("UpdateMessage", json); }
  int SetAction(convsdk::ConvAction action, const unsigned char* data, unsigned long len) override {
    RecordedEngineCall call = Audio("SetAction", data, len, 0);
    call.value = static_cast<int>(action);
    const size_t index = Begin(call);
    return Finish(index, Answer(index));
  }
  int GetState(convsdk::StateType type) override {
    RecordedEngineCall call;
    call.name = "GetState";
    call.value = static_cast<int>(type);
    const size_t index = Begin(call);
    return Finish(index, Answer(index));
  }
  const char* GetParameter(const char* name) override {
    RecordedEngineCall call;
    call.name = "GetParameter";
    call.has_text = name != nullptr;
    if (name != nullptr) call.text = name;
    const size_t index = Begin(call);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls[index].finished = true;
    state_->changed.notify_all();
    auto it = name != nullptr ? state_->parameters.find(name) : state_->parameters.end();
    if (it == state_->parameters.end()) return nullptr;
    parameter_answer_ = it->second;
    return parameter_answer_.c_str();
  }
  void* Handle() override { return this; }

 private:
  struct Item {
    std::unique_ptr<convsdk::ConvEvent> event;
    bool is_log = false;
    convsdk::ConvLogLevel level = convsdk::kLogLevelInfo;
    std::string line;
    std::function<void()> fn;
  };

  ~RecordingConversationEngine() override = default;

  void Push(Item item) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (stop_) return;
      queue_.push_back(std::move(item));
    }
    queue_cv_.notify_all();
  }

  void Loop() {
    pthread_setname_np(pthread_self(), kThreadName);
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      if (item.fn) {
        item.fn();
      } else if (item.is_log) {
        if (on_log_ != nullptr) on_log_(item.level, item.line.c_str(), user_data_);
      } else if (item.event) {
        on_event_(item.event.get(), user_data_);
      }
      // The event dies here, after the callback, as the engine's copy does.
    }
  }

  RecordedEngineCall Audio(const char* name, const unsigned char* data, unsigned long len,
                           unsigned long long timestamp_ms) {
    RecordedEngineCall call;
    call.name = name;
    call.null_data = data == nullptr;
    call.len = len;
    call.timestamp_ms = timestamp_ms;
    if (data != nullptr) call.bytes.assign(data, data + len);
    return call;
  }
  int Text(const char* name, const char* text) {
    RecordedEngineCall call;
    call.name = name;
    call.has_text = text != nullptr;
    if (text != nullptr) call.text = text;
    const size_t index = Begin(call);
    return Finish(index, Answer(index));
  }
  int Plain(const char* name) {
    RecordedEngineCall call;
    call.name = name;
    const size_t index = Begin(call);
    return Finish(index, Answer(index));
  }

  size_t Begin(RecordedEngineCall call) {
    call.instance = id_;
    call.thread = RecordingEngineThreadName();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back(std::move(call));
    state_->changed.notify_all();
    return state_->calls.size() - 1;
  }
  // The scripted answer for the call at `index` (a hook runs without the lock).
  int Answer(size_t index) {
    RecordingEngineState::Hook hook;
    RecordedEngineCall call;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      call = state_->calls[index];
      auto h = state_->hooks.find(call.name);
      if (h != state_->hooks.end()) hook = h->second;
      auto s = state_->scripted.find(call.name);
      if (!hook && s != state_->scripted.end() && !s->second.empty()) {
        const int code = s->second.front();
        s->second.pop_front();
        return code;
      }
      if (!hook) {
        auto d = state_->defaults.find(call.name);
        return d != state_->defaults.end() ? d->second : 0;
      }
    }
    return hook(call, *this);
  }
  int Finish(size_t index, int code) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls[index].result = code;
    state_->calls[index].finished = true;
    state_->changed.notify_all();
    return code;
  }

  const std::shared_ptr<RecordingEngineState> state_;
  const int id_;
  const OLConversationEventCallback on_event_;
  const convsdk::ConvEventTrackCallback on_log_;
  void* const user_data_;
  std::string parameter_answer_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Item> queue_;  // guarded by queue_mutex_
  bool stop_ = false;       // guarded by queue_mutex_
  std::thread thread_;
};

// The factory the bridge uses while a test has installed it (see ScopedRecordingEngine).
class RecordingConversationEngineFactory final : public OLConversationEngineFactory {
 public:
  static constexpr const char* kVersion = "recording-engine 1.0";

  RecordingConversationEngineFactory() : state_(std::make_shared<RecordingEngineState>()) {}

  OLConversationEngine* CreateConversation(OLConversationEventCallback on_event,
                                           convsdk::ConvEventTrackCallback on_log,
                                           void* user_data) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const int id = ++state_->created;
    auto* engine = new RecordingConversationEngine(state_, id, on_event, on_log, user_data);
    state_->alive[id] = engine;
    RecordedEngineCall call;
    call.instance = id;
    call.name = "CreateConversation";
    call.user_data = user_data;
    call.thread = RecordingEngineThreadName();
    call.finished = true;
    state_->calls.push_back(call);
    state_->changed.notify_all();
    return engine;
  }
  const char* GetVersion() override { return kVersion; }

  const std::shared_ptr<RecordingEngineState>& state() const { return state_; }

  // --- scripting ---
  // The next codes of `name`, used one per call before the default.
  void Script(const std::string& name, std::vector<int> codes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& queue = state_->scripted[name];
    queue.insert(queue.end(), codes.begin(), codes.end());
  }
  void SetDefault(const std::string& name, int code) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->defaults[name] = code;
  }
  // Answers every call of `name` instead of the codes (runs on the calling thread).
  void SetHook(const std::string& name, RecordingEngineState::Hook hook) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hooks[name] = std::move(hook);
  }
  void SetParameter(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->parameters[name] = value;
  }

  // --- events, on the callback thread of a live instance (0: the latest created) ---
  bool Emit(std::unique_ptr<convsdk::ConvEvent> event, int instance = 0) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    RecordingConversationEngine* engine = AliveLocked(instance);
    if (engine == nullptr) return false;
    engine->Emit(std::move(event));
    return true;
  }
  bool EmitLog(convsdk::ConvLogLevel level, const std::string& line, int instance = 0) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    RecordingConversationEngine* engine = AliveLocked(instance);
    if (engine == nullptr) return false;
    engine->EmitLog(level, line);
    return true;
  }
  // Waits until everything queued so far on `instance` has been delivered.
  bool Flush(int instance = 0, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto done = std::make_shared<bool>(false);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      RecordingConversationEngine* engine = AliveLocked(instance);
      if (engine == nullptr) return false;
      auto state = state_;
      engine->Post([state, done] {
        std::lock_guard<std::mutex> inner(state->mutex);
        *done = true;
        state->changed.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, deadline, [&] { return *done; });
  }
  // Emits and waits until delivered.
  bool Deliver(std::unique_ptr<convsdk::ConvEvent> event, int instance = 0) {
    return Emit(std::move(event), instance) && Flush(instance);
  }

  // --- what was called ---
  std::vector<RecordedEngineCall> Calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
  }
  std::vector<RecordedEngineCall> Calls(const std::string& name) const {
    std::vector<RecordedEngineCall> out;
    for (auto& call : Calls()) {
      if (call.name == name) out.push_back(call);
    }
    return out;
  }
  // Names of the calls, in order, without "CreateConversation".
  std::vector<std::string> CommandNames() const {
    std::vector<std::string> out;
    for (auto& call : Calls()) {
      if (call.name != "CreateConversation") out.push_back(call.name);
    }
    return out;
  }
  int Created() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->created;
  }
  int Alive() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->alive.size());
  }
  // Waits until `count` finished calls of `name` exist.
  bool WaitForCalls(const std::string& name, size_t count,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    return WaitUntil(
        [&] {
          size_t n = 0;
          for (auto& call : state_->calls) n += call.name == name && call.finished ? 1 : 0;
          return n >= count;
        },
        deadline);
  }
  // Waits (under the state lock) until `done()` holds.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, deadline, done);
  }
  bool WaitForNoneAlive(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    return WaitUntil([&] { return state_->alive.empty(); }, deadline);
  }

 private:
  RecordingConversationEngine* AliveLocked(int instance) {
    if (state_->alive.empty()) return nullptr;
    if (instance == 0) return state_->alive.rbegin()->second;
    auto it = state_->alive.find(instance);
    return it != state_->alive.end() ? it->second : nullptr;
  }

  std::shared_ptr<RecordingEngineState> state_;
};

// Installs a recording factory for the bridge while it lives.
class ScopedRecordingEngine {
 public:
  ScopedRecordingEngine() : factory_(std::make_shared<RecordingConversationEngineFactory>()) {
    OLConversationEngineFactory::setForTest(factory_);
  }
  ~ScopedRecordingEngine() { OLConversationEngineFactory::setForTest(nullptr); }
  ScopedRecordingEngine(const ScopedRecordingEngine&) = delete;
  ScopedRecordingEngine& operator=(const ScopedRecordingEngine&) = delete;

  RecordingConversationEngineFactory& operator*() const { return *factory_; }
  RecordingConversationEngineFactory* operator->() const { return factory_.get(); }
  const std::shared_ptr<RecordingConversationEngineFactory>& factory() const { return factory_; }

 private:
  std::shared_ptr<RecordingConversationEngineFactory> factory_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RECORDING_CONVERSATION_ENGINE_H_
