/*
 * Puts one timed mutex per instance in front of the engine object. Most calls pass a refusal
 * check, take the lock and are forwarded to impl_; microphone and player actions, GetState and
 * GetParameter go there without it. Teardown calls raise teardowns_ before they wait for the lock,
 * which tells waiting engine threads to give up. Connect raises connecting_flag_, on which
 * DestroyConversation waits and Disconnect acts. The instance must not be used once
 * DestroyConversation has returned kSuccess.
 */
#include "convsdk/engine/conversation.h"

#include <chrono>
#include <cstdio>
#include <climits>
#include <string>
#include <thread>

#include "convsdk/engine/conversation_impl.h"
#include "convsdk/engine/conversation_log_relay.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/engine/engine_threads.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "CONVERSATION";
constexpr int kLogRelayReleaseMs = 2000;

// Calls that take the instance lock cannot run inside the log callback: the logging thread
// may hold that lock already.
bool RefuseInsideLogCallback(const void* self, const char* operation) {
  // True means refused, and the caller has to return before it touches the lock.
  if (!log_relay::InsideHostLogCallback()) return false;
  logsdk::Log::w(kTag, __LINE__, "[%p] %s is not allowed inside the log callback.", self, operation);
  return true;
}

// Teardown calls would wait for, or join, the engine thread they run on.
bool RefuseOnEngineThread(const void* self, const char* operation) {
  // Stricter than the check above: besides the log callback it turns away engine threads, which a
  // teardown may wait for.
  if (!IsEngineOwnedThread() && !log_relay::InsideHostLogCallback()) return false;
  logsdk::Log::w(kTag, __LINE__, "[%p] %s is not allowed on an engine thread or in a callback.",
                 self, operation);
  return true;
}

// Counts a teardown call of an instance for as long as it runs.
class TeardownScope {
 public:
  // Created before the lock is requested, so the count is already up while the teardown call still
  // waits; LockForCall depends on that.
  explicit TeardownScope(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~TeardownScope() { count_.fetch_sub(1); }
  TeardownScope(const TeardownScope&) = delete;
  TeardownScope& operator=(const TeardownScope&) = delete;

 private:
  std::atomic<int>& count_;
};

// Longest time an engine thread waits for the lock before it looks for a teardown again.
constexpr auto kLockSlice = std::chrono::milliseconds(20);

}  // namespace

std::mutex Conversation::instances_lock_;
// Static, hence shared by all instances: DestroyConversation waits for a Connect running on any of
// them.
std::atomic<bool> Conversation::connecting_flag_{false};

Conversation::Conversation() = default;

// Host threads wait without limit. An engine thread must not, because a teardown may hold the lock
// while it waits for that very thread; it tries for 20 ms at a time and gives up once a teardown
// is counted or the engine is being released. On false the lock is not held and the call must not
// go on.
bool Conversation::LockForCall(std::unique_lock<std::timed_mutex>& lock) {
  if (!IsEngineOwnedThread()) {
    lock.lock();
    return true;
  }
  while (!lock.try_lock_for(kLockSlice)) {
    if (teardowns_.load() > 0 || impl_->ReleasingEngine()) {
      logsdk::Log::w(kTag, __LINE__, "[%p] the instance is being torn down, call refused.", this);
      return false;
    }
  }
  return true;
}

Conversation::~Conversation() {
  logsdk::Log::d(kTag, __LINE__, "[%p] Destructing Conversation ...", this);
  // After DestroyConversation impl_ is already gone and nothing is left to release; the steps
  // below serve an instance that still has its engine.
  if (!impl_) {
    logsdk::Log::d(kTag, __LINE__, "[%p] Destructing Conversation with nothing.", this);
    return;
  }
  logsdk::Log::d(kTag, __LINE__, "[%p] Destructing Conversation with instance(this:%p)", this, this);
  std::lock_guard<std::timed_mutex> lock(mutex_);
  logsdk::Log::d(kTag, __LINE__, "[%p] DestroyConversation in destruction -->>", this);
  (void)impl_->DestroyConversation();
  logsdk::Log::d(kTag, __LINE__, "[%p] Delete conversation impl(%p) in destruction", this,
                 static_cast<void*>(impl_.get()));
  impl_.reset();
}

Conversation* Conversation::CreateConversation(ConvEventCallback on_event,
                                               ConvEventTrackCallback on_log, void* user_data) {
  std::lock_guard<std::mutex> lock(instances_lock_);
  Conversation* conversation = new Conversation();
  conversation->impl_.reset(new ConversationImpl(conversation, on_event, on_log, user_data));
  if (on_log != nullptr) {
    logsdk::Log::d(kTag, __LINE__, "[%p] init event track of logsys.", conversation);
    // Done once impl_ exists, because the user data handed to the relay comes from it.
    log_relay::Register(conversation, on_log, conversation->impl_->GetUserData());
  }
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] create impl(%p) with mesg_callback(%p) and et_callback(%p) and user_data(%p)",
                 conversation, static_cast<void*>(conversation->impl_.get()),
                 reinterpret_cast<void*>(on_event), reinterpret_cast<void*>(on_log), user_data);
  return conversation;
}

// Waits a bounded time for a running Connect, releases the engine under the lock, then frees the
// instance. A result other than kSuccess leaves the instance as it was, so the host can call
// again.
int Conversation::DestroyConversation() {
  if (RefuseOnEngineThread(this, "DestroyConversation")) return kInvalidState;
  const auto waits = test_hooks::GetEngineWaits();
  for (int i = 0; i < waits.destroy_connecting_polls && connecting_flag_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waits.destroy_connecting_poll_ms));
  }
  if (connecting_flag_.load()) {
    logsdk::Log::w(kTag, __LINE__,
                   "[%p] Invoking Connect() in progress, ignore this DestroyConversation(). Please try again later.",
                   this);
    return kConnectInProgress;
  }
  // Taken after the polling, so a slow Connect does not hold up CreateConversation. Being static,
  // it can still be released after the instance is deleted.
  std::lock_guard<std::mutex> instances(instances_lock_);
  {
    // The inner block ends before the delete because the count and the mutex are members and have
    // to be released while they exist.
    TeardownScope teardown(teardowns_);
    std::lock_guard<std::timed_mutex> lock(mutex_);
    logsdk::Log::d(kTag, __LINE__, "[%p] DestroyConversation -->>", this);
    (void)impl_->DestroyConversation();
    logsdk::Log::d(kTag, __LINE__, "[%p] Delete conversation impl(%p)", this,
                   static_cast<void*>(impl_.get()));
    impl_.reset();
    // From here no log line reaches this instance's user data.
    log_relay::Unregister(this, kLogRelayReleaseMs);
  }
  logsdk::Log::d(kTag, __LINE__, "[%p] Delete conversation instance", this);
  // The address as text: the pointer itself must not be used once the instance is freed.
  char self[32];
  std::snprintf(self, sizeof(self), "%p", static_cast<void*>(this));
  delete this;
  logsdk::Log::d(kTag, __LINE__, "[%s] DestroyConversation done.", self);
  return kSuccess;
}

int Conversation::Connect(const char* json) {
  if (RefuseOnEngineThread(this, "Connect")) return kInvalidState;
  // Raised before the lock is requested, so Disconnect and DestroyConversation also notice a
  // Connect that is still queued for it.
  connecting_flag_.store(true);
  int ret;
  {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    logsdk::Log::d(kTag, __LINE__, "[%p] connect with impl(%p)", this,
                   static_cast<void*>(impl_.get()));
    ret = impl_->Connect(json);
  }
  connecting_flag_.store(false);
  return ret;
}

int Conversation::Disconnect() {
  if (RefuseOnEngineThread(this, "Disconnect")) return kInvalidState;
  TeardownScope teardown(teardowns_);
  // Connect on another thread may be waiting for a load that blocks or for a service that
  // does not answer: it gives up at once and returns its failure, and this call then releases
  // the engine without waiting for either.
  if (connecting_flag_.load()) impl_->AbandonConnecting();
  // Connect holds this lock until it returns, so the request to give up has to go out before
  // waiting here.
  std::lock_guard<std::timed_mutex> lock(mutex_);
  logsdk::Log::d(kTag, __LINE__, "[%p] disconnect with impl(%p)", this,
                 static_cast<void*>(impl_.get()));
  return impl_->Disconnect();
}

int Conversation::Interrupt() {
  if (RefuseInsideLogCallback(this, "Interrupt")) return kInvalidState;
  // Deferred because LockForCall does the locking, differently for host and engine threads. The
  // other forwarding calls follow the same pattern.
  std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
  if (!LockForCall(lock)) return kInvalidState;
  return impl_->Interrupt();
}

int Conversation::SendAudioData(const unsigned char* data, unsigned long len, EncoderType type,
                                unsigned long long timestamp_ms) {
  (void)type;  // microphone audio is always 16-bit PCM
  // Checked before the lock, so a bad buffer is turned down at once even during a Connect. A
  // length of INT_MAX passes, one more is refused.
  if (data == nullptr || len == 0 || len > static_cast<unsigned long>(INT_MAX)) {
    logsdk::Log::d(kTag, __LINE__, "[%p] invalid parameters!", this);
    return kInvalidParameters;
  }
  if (RefuseInsideLogCallback(this, "SendAudioData")) return kInvalidState;
  std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
  if (!LockForCall(lock)) return kInvalidState;
  return impl_->SendAudioData(data, len, timestamp_ms);
}

int Conversation::SendRefData(const unsigned char* data, unsigned long len,
                              unsigned long long timestamp_ms) {
  if (data == nullptr || len == 0 || len > static_cast<unsigned long>(INT_MAX)) {
    logsdk::Log::d(kTag, __LINE__, "[%p] invalid parameters!", this);
    return kInvalidParameters;
  }
  if (RefuseInsideLogCallback(this, "SendRefData")) return kInvalidState;
  std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
  if (!LockForCall(lock)) return kInvalidState;
  return impl_->SendRefData(data, len, timestamp_ms);
}

int Conversation::SendResponseData(const char* json) {
  if (RefuseInsideLogCallback(this, "SendResponseData")) return kInvalidState;
  std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
  if (!LockForCall(lock)) return kInvalidState;
  return impl_->SendResponseData(json);
}

int Conversation::GetResponse(const char* json) {
  if (RefuseInsideLogCallback(this, "GetResponse")) return kInvalidState;
  std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
  if (!LockForCall(lock)) return kInvalidState;
  return impl_->GetResponse(json);
}

int Conversation::SetAction(ConvAction action, const unsigned char* data, unsigned long len) {
  int ret;
  // A range test on the enumerators: an action added between these two would lose its data and run
  // without the lock.
  if (action >= kMicStarted && action <= kPlayerStopped) {
    // Microphone and player notifications pass no data and take no lock.
    ret = impl_->SetAction(action, nullptr, 0, false);
  } else {
    if (RefuseInsideLogCallback(this, "SetAction")) return kInvalidState;
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    if (!LockForCall(lock)) return kInvalidState;
    ret = impl_->SetAction(action, data, len, true);
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] SetAction %s done with ret %d.", this,
                 impl_->GetConvActionStr(action).c_str(), ret);
  return ret;
}

// Takes no lock here, so a running Connect does not hold it up. impl_ must exist, which rules out
// calls during or after DestroyConversation.
int Conversation::GetState(StateType type) { return impl_->GetState(type); }

int Conversation::UpdateMessage(const char* json) {
  if (RefuseInsideLogCallback(this, "UpdateMessage")) return kInvalidState;
  std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
  if (!LockForCall(lock)) return kInvalidState;
  return impl_->UpdateMessage(json);
}

const char* Conversation::GetVersion() {
  // Built on first use, exactly once even with concurrent callers, so the returned pointer
  // outlives any instance.
  static const std::string version = VersionUtils::GetVersion();
  return version.c_str();
}

// Takes no lock here either, with the same condition on impl_ as GetState.
const char* Conversation::GetParameter(const char* name) { return impl_->GetParameter(name); }

}  // namespace convsdk
