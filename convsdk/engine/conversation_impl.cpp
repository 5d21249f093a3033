/*
 * Carries one instance's calls to a shared engine object that a successful configuration check in
 * Connect creates and ReleaseEngineLocked gives up. Two locks split the work: impl_mutex_ is held
 * for the whole of a connect, a release or an ordinary call, while engine_mutex_ is held briefly
 * to copy or swap the engine pointer and count pins. Code needing both takes impl_mutex_ first.
 * Dialog calls fetch the engine, ask NoDialogCode whether they may run, and then forward to it.
 * Calls that skip impl_mutex_ hold a Pin instead, so they still get through while Connect keeps
 * that lock.
 */
#include "convsdk/engine/conversation_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/version_utils.h"
#include "platform/ExitBarrier.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "CONVERSATION_IMPL";

// Uses stat, which follows symbolic links, so a link to a directory counts as one. A path that is
// missing or cannot be examined gives false.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Copying the pointer and raising the count happen under one lock. ReleaseEngineLocked clears the
// pointer under the same lock before it looks at pins_, so a call is either counted in time or
// finds no engine. With no engine nothing is counted, and the destructor returns early to match.
ConversationImpl::Pin::Pin(ConversationImpl* impl) : impl_(impl) {
  std::lock_guard<std::mutex> lock(impl_->engine_mutex_);
  engine_ = impl_->conv_engine_;
  if (engine_) ++impl_->pins_;
}

ConversationImpl::Pin::~Pin() {
  if (!engine_) return;
  // Dropped before the count: when teardown gave up waiting, the last pin destroys the engine.
  engine_.reset();
  {
    std::lock_guard<std::mutex> lock(impl_->engine_mutex_);
    --impl_->pins_;
  }
  impl_->pins_released_.notify_all();
}

ConversationImpl::ConversationImpl(Conversation* owner, ConvEventCallback on_event,
                                   ConvEventTrackCallback on_log, void* user_data)
    : owner_(owner),
      event_callback_(on_event),
      log_callback_(on_log),
      user_data_(user_data != nullptr ? user_data : owner),
      conv_config_(owner) {}

// Waits for a call that still holds impl_mutex_ before releasing. After an earlier Disconnect
// there is no engine left and the release is skipped.
ConversationImpl::~ConversationImpl() {
  {
    std::lock_guard<std::mutex> lock(impl_mutex_);
    if (EngineLocked()) (void)ReleaseEngineLocked(true);
  }
  logsdk::Log::v(kTag, __LINE__, "[%p] Destruct ConversationImpl done.", owner_);
}

// Returns a copy that keeps the engine alive for the caller but does not count as a pin. Callers
// that hold impl_mutex_ need no pin, because a release needs that lock too.
std::shared_ptr<ConvEngine> ConversationImpl::EngineLocked() {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return conv_engine_;
}

void ConversationImpl::WarnNoEngine(const char* operation) {
  // A disconnect after the dialog has ended (a stop, then the release) has nothing to do.
  if (std::strcmp(operation, "Disconnect") == 0) {
    logsdk::Log::d(kTag, __LINE__, "[%p] ConvEngine is not created, skip %s.", owner_, operation);
    return;
  }
  logsdk::Log::w(kTag, __LINE__, "[%p] ConvEngine is not created, skip %s.", owner_, operation);
}

// The engine is tested before the phase because dialog_phase_ keeps its last value after a
// release: following a connect and a Disconnect it still reads kPhaseConnected, yet the answer
// must be 57.
int ConversationImpl::NoDialogCode(ConvEngine* engine, const char* operation, bool quiet) {
  if (engine == nullptr) {
    if (quiet) {
      logsdk::Log::v(kTag, __LINE__, "[%p] ConvEngine is not created, skip %s.", owner_, operation);
    } else {
      WarnNoEngine(operation);
    }
    return kUninitialized;
  }
  const int phase = dialog_phase_.load();
  // The policy is not consulted here, so calls reach the engine while Connect is still running.
  if (phase == kPhaseConnecting) return kSuccess;
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  // Connected alone is not enough: the policy marks a dialog that completed or failed later. For
  // example, phase 1 with dialog_ended true falls through to the "has ended" text and 51.
  if (phase == kPhaseConnected && policy && !policy->dialog_ended.load()) return kSuccess;
  const char* why = phase == kPhaseFailed ? "did not connect" : "has ended";
  if (quiet) {
    logsdk::Log::v(kTag, __LINE__, "[%p] the dialog %s, skip %s.", owner_, why, operation);
  } else {
    logsdk::Log::w(kTag, __LINE__, "[%p] the dialog %s, skip %s.", owner_, why, operation);
  }
  return kConnectionFailed;
}

// Order matters here: disconnect, uninitialise, unpublish the engine, wait for the pins, then drop
// the last local reference. The caller must hold impl_mutex_, which keeps a Connect from
// installing another engine in between. With no engine it returns 0.
int ConversationImpl::ReleaseEngineLocked(bool disconnect_first) {
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  if (!engine) return kSuccess;
  releasing_.fetch_add(1);
  // Lowers the count on leaving the function, so ReleasingEngine() stays true through the whole
  // release, the wait for pins included.
  struct Done {
    std::atomic<int>& count;
    ~Done() { count.fetch_sub(1); }
  } done{releasing_};
  // An engine whose initialisation still runs (a load that blocks or runs long) is not
  // waited for: it is released below on a thread of its own that owns it.
  const bool detach = engine->InitRunning();
  if (disconnect_first && !detach) {
    const int ret = engine->Disconnect();
    if (ret != 0) {
      // A failed disconnect is only logged and the release goes on. The caller gets the result of
      // Uninitialize, so a disconnect that fails followed by an Uninitialize that returns 0 is
      // reported as 0.
      logsdk::Log::e(kTag, __LINE__, "[%p] conv engine disconnect failed:%d", owner_, ret);
    }
  }
  // When detaching, 0 means that the release was handed over, not that it has finished.
  const int result = detach ? kSuccess : engine->Uninitialize();
  const int wait_ms = test_hooks::GetEngineWaits().pin_release_ms;
  {
    std::unique_lock<std::mutex> lock(engine_mutex_);
    // Cleared before the wait so that no new pin can be taken and the count can only fall. The
    // wait gives up engine_mutex_ while it sleeps, which Pin's destructor needs to lower pins_.
    // With no pins the condition already holds and there is no delay.
    conv_engine_.reset();
    if (!pins_released_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] {
          return pins_ == 0;
        })) {
      logsdk::Log::w(kTag, __LINE__, "[%p] calls still use the engine, it ends with the last one",
                     owner_);
    }
  }
  if (detach) {
    DetachEngine(std::move(engine));
  } else {
    // Explicit because `done` was declared after `engine` and would be destroyed first. Without
    // this reset, releasing_ would already have dropped while the engine's destructor was still
    // running.
    engine.reset();
  }
  return result;
}

// Takes the reference over from ReleaseEngineLocked, which has already cleared conv_engine_, so a
// later Connect can install a new engine while this one is still finishing.
void ConversationImpl::DetachEngine(std::shared_ptr<ConvEngine> engine) {
  logsdk::Log::w(kTag, __LINE__,
                 "[%p] engine initialisation still running: it is released on its own when it "
                 "returns",
                 owner_);
  // The host may free what its callbacks use once this call returns.
  if (std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy()) policy->SilenceHost();
  // The thread owns the engine, the only object it touches; the engine's own threads and
  // resources are released with it, after the load has returned. Process exit waits for it
  // (bounded), so a host returning from main does not tear down what the release still uses.
  platform::ExitBarrier::Enter();
  std::thread([engine = std::move(engine)]() mutable {
    (void)engine->Uninitialize();
    // Destroys the engine before Leave, so that its destructor is covered by the exit barrier as
    // well. The lambda is mutable to allow this.
    engine.reset();
    platform::ExitBarrier::Leave();
  }).detach();
}

// Ends the dialog and releases the engine but does not free this object. The result of Disconnect
// is dropped, so the answer is 0 even when the release reported an error.
int ConversationImpl::DestroyConversation() {
  logsdk::Log::v(kTag, __LINE__, "[%p] DestroyConversation -->", owner_);
  (void)Disconnect();
  return kSuccess;
}

namespace {

// "Connect failed (54 UnsupportedMode): <cause>".
std::string ConnectFailureText(int code, const std::string& cause) {
  std::string text =
      "Connect failed (" + std::to_string(code) + " " + GetConvResultCodeText(code) + ")";
  return cause.empty() ? text : text + ": " + cause;
}

}  // namespace

// ConnectOnce has given up impl_mutex_ by the time the callback runs. That mutex is not recursive,
// so a callback that called back into this object would block forever if the lock were still held.
// An empty text means there is nothing left to deliver; with no callback the host has only the
// return code.
int ConversationImpl::Connect(const char* json) {
  std::string unreported;
  const int ret = ConnectOnce(json, &unreported);
  if (!unreported.empty() && event_callback_ != nullptr) {
    ConvEvent event(std::string(), unreported, ret);
    event_callback_(&event, user_data_);
  }
  return ret;
}

int ConversationImpl::ConnectOnce(const char* json, std::string* unreported) {
  logsdk::Log::d(kTag, __LINE__, "[%p] Connect -->", owner_);
  if (json == nullptr) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Parameters is invalid.", owner_);
    *unreported = ConnectFailureText(kInvalidParameters, "no connect configuration (null)");
    return kInvalidParameters;
  }
  // strnlen reads at most one byte past the limit, so an oversized or very long text is not
  // scanned to its end. A text of exactly kMaxConnectJsonBytes passes and one byte more is
  // refused.
  if (strnlen(json, limits::kMaxConnectJsonBytes + 1) > limits::kMaxConnectJsonBytes) {
    logsdk::Log::e(kTag, __LINE__, "[%p] connect configuration refused: more than %zu bytes",
                   owner_, limits::kMaxConnectJsonBytes);
    *unreported = ConnectFailureText(
        kInvalidParameters, "the connect configuration is more than " +
                                std::to_string(limits::kMaxConnectJsonBytes) + " bytes");
    return kInvalidParameters;
  }
  {
    // Parsed only to check the form; the result is discarded at the end of this block, before the
    // lock is taken, and the configuration object reads the text again.
    convjson::Value root;
    std::string error;
    if (!json::ParseObject(json, &root, &error)) {
      // Never the text itself: it carries credentials.
      logsdk::Log::e(kTag, __LINE__, "[%p] the connect configuration is no JSON object: %s",
                     owner_, error.c_str());
      *unreported = ConnectFailureText(
          kInvalidParameters, "the connect configuration is not a JSON object (" + error + ")");
      return kInvalidParameters;
    }
  }
  std::lock_guard<std::mutex> lock(impl_mutex_);
  // Read into a local first, so a refused text returns with conv_config_, the current engine and
  // its phase unchanged.
  ConvConfig fresh(owner_);
  int ret = fresh.UpdateConvConfig(nullptr, json, true);
  if (ret != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] conv parse config failed:%d", owner_, ret);
    *unreported = ConnectFailureText(ret, fresh.Refusal());
    return ret;
  }
  // These are static settings, so the levels apply to the logging of other instances in the
  // process too.
  logsdk::Log::SetLogLevel(static_cast<logsdk::LogLevel>(fresh.GetLogLevel()));
  logsdk::Log::SetFileLogLevel(fresh.GetLogLevel());

  const std::string debug_path = fresh.GetDebugPath();
  if (debug_path.empty()) {
    logsdk::Log::d(kTag, __LINE__, "[%p] save path is empty disable convsdk log", owner_);
  } else if (!fresh.GetEnableSaveLogs()) {
    logsdk::Log::d(kTag, __LINE__, "[%p] disable conversation sdk log", owner_);
  } else {
    logsdk::Log::d(kTag, __LINE__, "[%p] enable conversation sdk log", owner_);
    const int made = mkdir(debug_path.c_str(), 0775);
    // mkdir also fails when the path already exists, which is the normal case from the second
    // Connect on, so only a path that is not a directory afterwards counts as an error. None of
    // the log file failures here changes ret, and Connect carries on.
    if (made != 0 && !IsDirectory(debug_path)) {
      logsdk::Log::e(kTag, __LINE__, "[%p] mkdir %s failed, err:%d", owner_,
                     ShortText(debug_path).c_str(), made);
    } else if (logsdk::Log::InitLogSave(debug_path.c_str(), "debug.log", fresh.GetLogFileCount(),
                                        fresh.GetLogFileSize()) == 0) {
      logsdk::Log::debug_to_file.store(true);
      logsdk::Log::i(kTag, __LINE__, "[%p] save log to %s", owner_, ShortText(debug_path).c_str());
    } else {
      logsdk::Log::debug_to_file.store(false);
      logsdk::Log::e(kTag, __LINE__, "[%p] open log path %s failed", owner_,
                     ShortText(debug_path).c_str());
    }
  }

  if (std::shared_ptr<ConvEngine> old = EngineLocked()) {
    std::shared_ptr<ConvProcessPolicy> policy = old->GetProcessPolicy();
    if (policy) {
      // The old engine's policy decides whether it may be replaced: 0 allows it, and any other
      // code goes back to the caller with that engine still in place.
      const int check = policy->CheckTaskState("Initialize");
      if (check == kAlreadyInvoked) {
        logsdk::Log::w(kTag, __LINE__, "[%p] Has connected, please Disconnect() first.", owner_);
        return kAlreadyInvoked;
      }
      if (check != 0) {
        logsdk::Log::e(kTag, __LINE__, "[%p] Initialize failed with ret:%d", owner_, check);
        return check;
      }
      // An engine whose Initialize never finished: its threads are released before the new
      // engine takes its place.
      (void)ReleaseEngineLocked(false);
    } else {
      logsdk::Log::w(kTag, __LINE__, "[%p] invalid conv_engine, delete first.", owner_);
      (void)ReleaseEngineLocked(false);
    }
  }

  auto engine = std::make_shared<ConvEngine>(event_callback_, log_callback_, user_data_, owner_);
  {
    // Published before Initialize so that GetState, the lock-free SetAction and AbandonConnecting
    // can reach the engine during a long start. Pointer and phase change under one lock, so a Pin
    // that gets the new engine cannot still see the previous engine's kPhaseFailed.
    std::lock_guard<std::mutex> engine_lock(engine_mutex_);
    conv_engine_ = engine;
    dialog_phase_.store(kPhaseConnecting);
  }
  {
    // The same text read again: its lines were written by the first read.
    logsdk::Log::RepeatScope repeat;
    ret = conv_config_.UpdateConvConfig(nullptr, json, false);
  }
  if (ret != 0) {
    dialog_phase_.store(kPhaseFailed);
    logsdk::Log::e(kTag, __LINE__, "[%p] conv parse config failed:%d", owner_, ret);
    *unreported = ConnectFailureText(ret, conv_config_.Refusal());
    return ret;
  }
  conv_config_ = fresh;
  ret = engine->Initialize(conv_config_);
  if (ret != 0) {
    logsdk::Log::e(kTag, __LINE__, "[%p] conv engine init failed:%d", owner_, ret);
  } else {
    ret = engine->Connect(conv_config_);
  }
  // After a failure the engine stays in conv_engine_, so dialog calls then answer 51 rather than
  // 57 until it is released. For example, an Initialize that fails skips Connect and stores
  // kPhaseFailed here.
  dialog_phase_.store(ret == 0 ? kPhaseConnected : kPhaseFailed);
  // Whatever failed, the host hears it once (unless a failure event went out already).
  if (ret != 0 && !engine->ReportDialogFailure(ConnectFailureText(ret, std::string()), ret,
                                               "Connect")) {
    *unreported = ConnectFailureText(ret, engine->FailureCause());
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Connect done(%d)", owner_, ret);
  return ret;
}

void ConversationImpl::AbandonConnecting() {
  // The phase also starts as kPhaseConnecting before any engine exists, so the engine is still
  // checked below. Only engine_mutex_ is taken, because Connect holds impl_mutex_ for the whole
  // start and waiting for that would defeat the purpose.
  if (dialog_phase_.load() != kPhaseConnecting) return;
  if (std::shared_ptr<ConvEngine> engine = EngineLocked()) engine->AbandonConnect();
}

int ConversationImpl::Disconnect() {
  logsdk::Log::d(kTag, __LINE__, "[%p] Disconnect -->", owner_);
  std::lock_guard<std::mutex> lock(impl_mutex_);
  // Having nothing to release counts as success, so a repeated Disconnect returns 0.
  if (!EngineLocked()) {
    WarnNoEngine("Disconnect");
    return kSuccess;
  }
  const int ret = ReleaseEngineLocked(true);
  logsdk::Log::i(kTag, __LINE__, "[%p] Disconnect done(%d)", owner_, ret);
  return ret;
}

int ConversationImpl::Interrupt() {
  logsdk::Log::d(kTag, __LINE__, "[%p] Interrupt -->", owner_);
  std::lock_guard<std::mutex> lock(impl_mutex_);
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  // NoDialogCode returns 0 when the call may go ahead, so the condition is true only for a
  // refusal, whose code goes straight back to the host. The other dialog calls use the same form.
  if (const int refused = NoDialogCode(engine.get(), "Interrupt")) return refused;
  logsdk::Log::i(kTag, __LINE__, "%s",
                 VersionUtils::ShowEventTrackerLog("StartDialog", conv_config_.GetConvModeString(),
                                                   conv_config_.qsp_config.GetTaskId())
                     .c_str());
  const int ret = engine->Interrupt("Tap");
  if (ret != 0) logsdk::Log::e(kTag, __LINE__, "[%p] conv engine interrupt failed:%d", owner_, ret);
  logsdk::Log::i(kTag, __LINE__, "[%p] Interrupt done.", owner_);
  return ret;
}

int ConversationImpl::SendAudioData(const unsigned char* data, unsigned long len,
                                    unsigned long long timestamp_ms) {
  std::lock_guard<std::mutex> lock(impl_mutex_);
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  if (const int refused = NoDialogCode(engine.get(), "SendAudioData", true)) return refused;
  // The narrowing to int relies on len being at most INT32_MAX, the limit documented for the
  // public call. The same holds for SendRefData.
  return engine->UpdateAudioData(reinterpret_cast<const char*>(data), static_cast<int>(len),
                                 timestamp_ms);
}

int ConversationImpl::SendRefData(const unsigned char* data, unsigned long len,
                                  unsigned long long timestamp_ms) {
  std::lock_guard<std::mutex> lock(impl_mutex_);
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  if (const int refused = NoDialogCode(engine.get(), "SendRefData", true)) return refused;
  return engine->UpdateRefData(reinterpret_cast<const char*>(data), static_cast<int>(len),
                               timestamp_ms);
}

int ConversationImpl::SendResponseData(const char* json) {
  std::lock_guard<std::mutex> lock(impl_mutex_);
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  // Sets the order of the answers: no engine comes first, then a null text, then the state of the
  // dialog. A null text gives 57 before any Connect but 53 after a Connect that failed, where a
  // valid text would give 51. GetResponse checks in the same order.
  if (!engine) return NoDialogCode(nullptr, "SendResponseData");
  if (json == nullptr) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Parameters is invalid.", owner_);
    return kInvalidParameters;
  }
  if (const int refused = NoDialogCode(engine.get(), "SendResponseData")) return refused;
  return engine->UpdateResponseData(json);
}

int ConversationImpl::GetResponse(const char* json) {
  std::lock_guard<std::mutex> lock(impl_mutex_);
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  if (!engine) return NoDialogCode(nullptr, "GetResponse");
  if (json == nullptr) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Parameters is invalid.", owner_);
    return kInvalidParameters;
  }
  if (const int refused = NoDialogCode(engine.get(), "GetResponse")) return refused;
  return engine->GetResponse(json);
}

int ConversationImpl::SetAction(ConvAction action, const unsigned char* data, unsigned long len,
                                bool locked) {
  if (!locked) {
    // The pin lives until the engine's SetAction has returned, so a release on another thread
    // waits for it up to its time limit, and past that the pin's own reference keeps the engine
    // alive.
    Pin pin(this);
    if (const int refused = NoDialogCode(pin.get(), "SetAction")) return refused;
    return pin.get()->SetAction(action, data, len);
  }
  std::lock_guard<std::mutex> lock(impl_mutex_);
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  if (const int refused = NoDialogCode(engine.get(), "SetAction")) return refused;
  return engine->SetAction(action, data, len);
}

int ConversationImpl::GetState(StateType type) {
  Pin pin(this);
  // Only a missing engine is handled here; the dialog phase is not checked, so an engine whose
  // dialog failed or ended is still asked for its state. Without an engine the answer is 0, with a
  // warning in the log.
  if (pin.get() == nullptr) {
    WarnNoEngine("GetState");
    return kSuccess;
  }
  return pin.get()->GetState(type);
}

int ConversationImpl::UpdateMessage(const char* json) {
  std::lock_guard<std::mutex> lock(impl_mutex_);
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  if (const int refused = NoDialogCode(engine.get(), "UpdateMessage")) return refused;
  return engine->UpdateMessage(json);
}

// Answers are stored in parameter_answer_ because the caller receives a bare pointer into it,
// which the next successful call overwrites. "version" and "app_code" are answered before the
// engine is fetched and so work without a Connect. The paths that return null leave the stored
// text alone.
const char* ConversationImpl::GetParameter(const char* name) {
  std::lock_guard<std::mutex> lock(impl_mutex_);
  if (name == nullptr) {
    logsdk::Log::w(kTag, __LINE__, "[%p] Parameters is invalid.", owner_);
    return nullptr;
  }
  const std::string key(name);
  if (key == "version") {
    parameter_answer_ = Conversation::GetVersion();
    return parameter_answer_.c_str();
  }
  if (key == "app_code") {
    parameter_answer_ = VersionUtils::GetAppCode();
    return parameter_answer_.c_str();
  }
  std::shared_ptr<ConvEngine> engine = EngineLocked();
  if (!engine) {
    WarnNoEngine("GetParameter");
    return nullptr;
  }
  parameter_answer_ = engine->GetParameter(name);
  return parameter_answer_.c_str();
}

std::string ConversationImpl::GetConvActionStr(ConvAction action) {
  const char* text = GetConvActionText(action);
  if (text != nullptr) return text;
  // The number is logged because the returned "Unknown" no longer tells which value was passed.
  logsdk::Log::w(kTag, __LINE__, "[%p] get invalid conversation action:%d", owner_,
                 static_cast<int>(action));
  return "Unknown";
}

}  // namespace convsdk
