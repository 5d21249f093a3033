/*
 * Wraps one engine instance behind a shared_mutex-style lock and passes the engine's callbacks on
 * to a weakly held delegate. Calls into the engine share engine_mutex_, while creating and
 * destroying take it exclusively, so destroy_conversation cannot pull the engine out from under a
 * running call. Events come in through two free functions, which find the bridge through the
 * context given to the engine as user data, then call the delegate on the engine's thread. Because
 * such a thread may call back into the bridge while a teardown waits for it, delivering threads
 * are marked, give up on locks held up by a teardown, and leave destruction to the global pool.
 */
#include "Source/MultiModal/NativeConversation.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "Source/MultiModal/OLConversationEngine.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "platform/ExitBarrier.h"
#include "platform/GlobalQueue.h"

// The engine's user data. It outlives the bridge (it is freed only after the engine instance is
// gone), so a late event finds either the live bridge or nothing.
struct NativeConversationContext {
  explicit NativeConversationContext(std::weak_ptr<NativeConversation> owner)
      : bridge(std::move(owner)) {}

  // Weak because the bridge owns this context through context_: a strong pointer back would form a
  // cycle, and the bridge's destructor would not run.
  const std::weak_ptr<NativeConversation> bridge;
  // Cleared when the instance is detached from the bridge before it is destroyed.
  std::atomic<bool> attached{true};
};

namespace {

// Pause between two attempts to destroy an engine on the pool.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// Longest a delivering thread waits for the lock before it looks again for a competing teardown.
constexpr auto kLockSlice = std::chrono::milliseconds(20);

// A depth, not a flag: a callback delivered inside another on the same thread takes it from 1 to 2
// and back to 1, so the outer one still counts as delivering.
thread_local int t_delivering = 0;

// Engine instances handed to the global pool and not yet destroyed.
std::atomic<int> g_pending_destroys{0};

// Marks the calling thread as delivering an engine callback while it lives.
class DeliveryMark {
 public:
  DeliveryMark() { ++t_delivering; }
  ~DeliveryMark() { --t_delivering; }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;
};

// Counts a call that may wait for the engine's threads, for as long as it runs.
class TeardownScope {
 public:
  // Construct it before trying for engine_mutex_, so that a delivering thread blocked on that lock
  // can see the teardown while it is still waiting or running.
  explicit TeardownScope(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~TeardownScope() { count_.fetch_sub(1); }
  TeardownScope(const TeardownScope&) = delete;
  TeardownScope& operator=(const TeardownScope&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

// --- delegate defaults: not implemented, nothing done ---

bool NativeConversationSdkDelegate::implements(Operation) const { return false; }
// Since implements() answers false here, the listeners skip every callback of a delegate that
// doesn't override it. A subclass has to override both the callback and implements() to receive
// anything.
void NativeConversationSdkDelegate::onConvEventCallback(ConvEventType, int32_t, const char*,
                                                        const char*, const char*, const char*,
                                                        bool) {}
void NativeConversationSdkDelegate::onConvRequestCallback(int32_t, const char*, const char*,
                                                          const char*) {}
void NativeConversationSdkDelegate::onConvConnectionChangedCallback(int32_t) {}
void NativeConversationSdkDelegate::onConvStateChangedCallback(ConvDialogState) {}
int32_t NativeConversationSdkDelegate::onConvDataSendCallback(const uint8_t*, int32_t, int32_t,
                                                              int32_t, int32_t) {
  return 0;
}
int32_t NativeConversationSdkDelegate::onConvDataReceivedCallback(const uint8_t*, int32_t) {
  return 0;
}
void NativeConversationSdkDelegate::onConvSoundLevelCallback(int32_t, float) {}
void NativeConversationSdkDelegate::onConvNetworkEventCallback(int32_t, int32_t, const char*) {}
void NativeConversationSdkDelegate::onConvEventTrackCallback(int32_t, const char*) {}

// --- bridge ---

NativeConversation::NativeConversation() = default;

std::shared_ptr<NativeConversation> NativeConversation::create() {
  return std::shared_ptr<NativeConversation>(new NativeConversation());
}

// The shared_ptr itself is heap-allocated and leaked, so static destruction at exit doesn't run
// the bridge's destructor. The instance starts without an engine; create_conversation is still
// needed.
std::shared_ptr<NativeConversation> NativeConversation::get_instance() {
  // Never released.
  static const auto* instance = new std::shared_ptr<NativeConversation>(create());
  return *instance;
}

NativeConversation::~NativeConversation() {
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    delegate_.reset();
  }
  // No lock: nothing else can reach a bridge whose last reference has gone, and this may run on
  // an engine thread that holds the engine's own locks.
  OLConversationEngine* const engine = engine_;
  // Taken over into a local so that the context stays alive through the DestroyConversation call
  // below, during which the engine may still use its raw user-data pointer.
  std::shared_ptr<NativeConversationContext> context = std::move(context_);
  engine_ = nullptr;
  if (engine == nullptr) return;
  context->attached.store(false);
  // One direct attempt first. Any result other than kSuccess means the engine still exists, so it
  // goes to the pool together with its context.
  if (engine->DestroyConversation() == convsdk::kSuccess) return;
  destroyOnPool(engine, std::move(context));
}

void NativeConversation::destroyOnPool(OLConversationEngine* engine,
                                       std::shared_ptr<NativeConversationContext> context) {
  // Counted before the task is queued, so pendingDestroys() has no gap in which an engine is
  // handed over but not yet visible.
  g_pending_destroys.fetch_add(1);
  // Process exit waits for it (bounded): a host may drop its dialog inside a callback and
  // return from main.
  platform::ExitBarrier::Enter();
  // Captures the engine and a share of the context but nothing of the bridge, because the bridge
  // may be in its destructor and gone before the task runs.
  platform::GlobalAsync([engine, context]() mutable {
    // 66 while a connect runs elsewhere (the engine has waited for it already); never 55 here.
    while (engine->DestroyConversation() != convsdk::kSuccess)
      std::this_thread::sleep_for(kRetryPause);
    // Released only after the loop has seen kSuccess: until then the engine holds a raw pointer to
    // this context.
    context.reset();
    g_pending_destroys.fetch_sub(1);
    platform::ExitBarrier::Leave();
  });
}

// A momentary count over all bridges in the process, not just one.
int NativeConversation::pendingDestroys() { return g_pending_destroys.load(); }

// Tells about the calling thread and a callback from any bridge's engine, not only this one's.
bool NativeConversation::isDeliveringEngineCallback() { return t_delivering > 0; }

int32_t NativeConversation::create_conversation() {
  std::unique_lock<std::shared_timed_mutex> lock(engine_mutex_);
  // A repeated call keeps the existing engine and reports success.
  if (engine_ != nullptr) return convsdk::kSuccess;
  auto factory = OLConversationEngineFactory::current();
  // weak_from_this() yields a usable pointer only when a shared_ptr owns the bridge, as create()
  // arranges. With an empty one, BridgeOf would drop every event.
  auto context = std::make_shared<NativeConversationContext>(weak_from_this());
  engine_ = factory->CreateConversation(&conversationListenerOnMessage,
                                        &eventTrackListenerOnMessage, context.get());
  // The engine got only a raw pointer, so context_ takes ownership for as long as the engine
  // lives. If no engine came back, all three members stay unset and later calls through withEngine
  // return kUninitialized.
  if (engine_ != nullptr) {
    context_ = std::move(context);
    factory_ = std::move(factory);
  }
  return convsdk::kSuccess;
}

// On kSuccess the bridge has let go of the engine, though the engine itself may still be ending on
// the pool. create_conversation can then make a new one at once, while pendingDestroys() still
// counts the old.
int32_t NativeConversation::destroy_conversation() {
  TeardownScope teardown(teardowns_);
  std::unique_lock<std::shared_timed_mutex> lock(engine_mutex_, std::defer_lock);
  // The 1 stands for this call's own TeardownScope, which must not be mistaken for a competing
  // teardown.
  if (!lockForCall(lock, 1)) return convsdk::kInvalidState;
  if (engine_ == nullptr) return convsdk::kUninitialized;
  // This starting value remains on a delivering thread, which skips the direct attempt and so
  // takes the pool path below.
  int ret = convsdk::kInvalidState;
  // On a delivering thread the engine may be waiting for this very thread: do not wait here.
  if (!isDeliveringEngineCallback()) ret = engine_->DestroyConversation();
  // Nothing has been moved or cleared yet, so the bridge keeps a working engine and context and
  // the caller can try again.
  if (ret == convsdk::kConnectInProgress) return ret;
  OLConversationEngine* engine = engine_;
  std::shared_ptr<NativeConversationContext> context = std::move(context_);
  engine_ = nullptr;
  factory_.reset();
  if (ret != convsdk::kSuccess) {
    // Still alive: detached from this bridge, ended elsewhere.
    context->attached.store(false);
    destroyOnPool(engine, std::move(context));
  }
  return convsdk::kSuccess;
}

template <typename Lock>
bool NativeConversation::lockForCall(Lock& lock, int ownTeardowns) const {
  // Ordinary threads may block without limit, since the engine's callbacks don't depend on them
  // returning.
  if (!isDeliveringEngineCallback()) {
    lock.lock();
    return true;
  }
  // Another teardown may hold the lock while the engine waits for this very thread: give up then.
  while (!lock.try_lock_for(kLockSlice)) {
    // ownTeardowns is how many counts the caller itself added. If connect runs in a callback while
    // another thread destroys, teardowns_ is 2 > 1 and it gives up after a failed slice of 20 ms.
    // If it merely waits behind create_conversation, 1 > 1 is false and it keeps trying.
    if (teardowns_.load() > ownTeardowns) return false;
  }
  return true;
}

template <typename Fn>
int32_t NativeConversation::withEngine(Fn&& fn, int ownTeardowns) const {
  // The shared lock stays held while fn runs, so fn must not call create_conversation or
  // destroy_conversation, which need the same mutex exclusively.
  std::shared_lock<std::shared_timed_mutex> lock(engine_mutex_, std::defer_lock);
  if (!lockForCall(lock, ownTeardowns)) return convsdk::kInvalidState;
  if (engine_ == nullptr) return convsdk::kUninitialized;
  return std::forward<Fn>(fn)(engine_);
}

// Counted as a teardown because it may wait for the engine's threads. reachedEngine lets the
// caller tell the bridge's own refusals, kInvalidState or kUninitialized, from a result that
// Connect returned.
int32_t NativeConversation::connect(const char* config, bool* reachedEngine) {
  TeardownScope teardown(teardowns_);
  if (reachedEngine != nullptr) *reachedEngine = false;
  return withEngine(
      [&](OLConversationEngine* e) {
        if (reachedEngine != nullptr) *reachedEngine = true;
        return e->Connect(config);
      },
      1);
}

int32_t NativeConversation::disconnect() {
  TeardownScope teardown(teardowns_);
  return withEngine([](OLConversationEngine* e) { return e->Disconnect(); }, 1);
}

int32_t NativeConversation::interrupt() {
  return withEngine([](OLConversationEngine* e) { return e->Interrupt(); });
}

// len must not be negative: the conversion to unsigned long would turn -1 into the largest value
// of that type.
int32_t NativeConversation::send_audio_data(const char* data, int32_t len) {
  return withEngine([&](OLConversationEngine* e) {
    return e->SendAudioData(reinterpret_cast<const unsigned char*>(data),
                            static_cast<unsigned long>(len), convsdk::kEncoderTypePcm, 0);
  });
}

int32_t NativeConversation::send_ref_data(const char* data, int32_t len) {
  return withEngine([&](OLConversationEngine* e) {
    return e->SendRefData(reinterpret_cast<const unsigned char*>(data),
                          static_cast<unsigned long>(len), 0);
  });
}

int32_t NativeConversation::send_response_data(const char* text) {
  return withEngine([&](OLConversationEngine* e) { return e->SendResponseData(text); });
}

int32_t NativeConversation::update_message(const char* text) {
  return withEngine([&](OLConversationEngine* e) { return e->UpdateMessage(text); });
}

int32_t NativeConversation::get_response(const char* text) {
  return withEngine([&](OLConversationEngine* e) { return e->GetResponse(text); });
}

int32_t NativeConversation::set_action(int32_t action) {
  return withEngine([&](OLConversationEngine* e) {
    return e->SetAction(static_cast<convsdk::ConvAction>(action), nullptr, 0);
  });
}

// The bridge's own error codes come back through the same integer as the engine's state.
int32_t NativeConversation::get_state(int32_t type) {
  return withEngine(
      [&](OLConversationEngine* e) { return e->GetState(static_cast<convsdk::StateType>(type)); });
}

std::string NativeConversation::get_version() {
  std::shared_lock<std::shared_timed_mutex> lock(engine_mutex_);
  // The version comes from the factory that made the current engine, so without an engine the
  // answer is empty.
  if (engine_ == nullptr || !factory_) return std::string();
  const char* version = factory_->GetVersion();
  return version != nullptr ? std::string(version) : std::string();
}

std::string NativeConversation::get_parameter(const char* name) {
  std::shared_lock<std::shared_timed_mutex> lock(engine_mutex_);
  if (engine_ == nullptr) return std::string();
  // The engine's answer lasts only until its next GetParameter: one caller at a time.
  std::lock_guard<std::mutex> parameter(parameter_mutex_);
  // Copied into a std::string before parameter_mutex_ is released. The order is engine_mutex_
  // first, then parameter_mutex_.
  const char* value = engine_->GetParameter(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Returns a strong reference and drops the mutex before the caller uses it, so a delegate can call
// setDelegate from within its callback without deadlock.
std::shared_ptr<NativeConversationSdkDelegate> NativeConversation::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}

void NativeConversation::setDelegate(const std::weak_ptr<NativeConversationSdkDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = delegate;
}

// A borrowed pointer: the lock covers only the lookup and does not keep the engine alive after the
// return.
void* NativeConversation::conv_sdk() const {
  std::shared_lock<std::shared_timed_mutex> lock(engine_mutex_);
  return engine_ != nullptr ? engine_->Handle() : nullptr;
}

// --- listeners ---

namespace {

using Operation = NativeConversationSdkDelegate::Operation;

Operation OperationFor(ConvDelegateRoute route) {
  switch (route) {
    case ConvDelegateRoute::event:
      return Operation::onConvEventCallback;
    case ConvDelegateRoute::request:
      return Operation::onConvRequestCallback;
    case ConvDelegateRoute::connectionChanged:
      return Operation::onConvConnectionChangedCallback;
    case ConvDelegateRoute::stateChanged:
      return Operation::onConvStateChangedCallback;
    case ConvDelegateRoute::dataSend:
      return Operation::onConvDataSendCallback;
    case ConvDelegateRoute::dataReceived:
      return Operation::onConvDataReceivedCallback;
    case ConvDelegateRoute::soundLevel:
      return Operation::onConvSoundLevelCallback;
    case ConvDelegateRoute::networkEvent:
      return Operation::onConvNetworkEventCallback;
  }
  // Reached only by a value outside the routes above. The listener's own switch would then match
  // no case and call nothing.
  return Operation::onConvEventCallback;
}

// The bridge behind the engine's user data, or null when it has gone or was detached.
std::shared_ptr<NativeConversation> BridgeOf(void* user_data) {
  auto* context = static_cast<NativeConversationContext*>(user_data);
  // Checked before the weak pointer because a detached engine's bridge can still be alive, and
  // lock() alone would succeed.
  if (context == nullptr || !context->attached.load()) return nullptr;
  return context->bridge.lock();
}

}  // namespace

// Turns one engine event into at most one delegate call, chosen by the message type. Events
// without a live bridge, a delegate or an implemented callback are dropped. Text and data pointers
// are passed on uncopied, nulls included.
void conversationListenerOnMessage(convsdk::ConvEvent* event, void* user_data) {
  if (event == nullptr) return;
  const int32_t statusCode = event->GetStatusCode();
  const char* result = event->GetAllResponse();
  const char* errMsg = event->GetErrorMessage();
  const char* taskId = event->GetTaskId();
  const char* dialogId = event->GetDialogId();
  const uint8_t* data = event->GetBinaryDataInChar();
  const int32_t size = event->GetBinaryDataSize();
  const float db = event->GetSoundDb();
  const int32_t level = event->GetSoundLevel();
  const bool terminate = event->GetTerminate();
  const int32_t type = event->GetMsgType();
  const int32_t subType = event->GetSubMsgType();
  const int32_t state = event->GetDialogStateChanged();
  const int32_t sampleRate = event->GetSampleRate();
  const int32_t channelSelect = event->GetChannelSelect();
  const int32_t networkEvent = event->GetNetworkEvent();
  const int32_t latency = event->GetNetworkLatency();

  // Held to the end of the function, so the bridge survives even if the delegate drops the host's
  // last reference during the callback.
  const std::shared_ptr<NativeConversation> bridge = BridgeOf(user_data);
  if (!bridge) return;
  // Declared before the delegate reference so that it is destroyed after it: a delegate whose last
  // reference ends here still runs its destructor marked as delivering.
  DeliveryMark mark;
  const ConvDelegateRoute route = ConvDelegateRouteForEngineType(type);
  const std::shared_ptr<NativeConversationSdkDelegate> delegate = bridge->delegate();
  if (!delegate || !delegate->implements(OperationFor(route))) return;
  switch (route) {
    case ConvDelegateRoute::dataReceived:
      (void)delegate->onConvDataReceivedCallback(data, size);
      break;
    case ConvDelegateRoute::soundLevel:
      delegate->onConvSoundLevelCallback(level, db);
      break;
    case ConvDelegateRoute::networkEvent:
      delegate->onConvNetworkEventCallback(networkEvent, latency, result);
      break;
    case ConvDelegateRoute::stateChanged:
      delegate->onConvStateChangedCallback(static_cast<ConvDialogState>(state));
      break;
    case ConvDelegateRoute::connectionChanged:
      delegate->onConvConnectionChangedCallback(ConvConnectedForEngineType(type));
      break;
    case ConvDelegateRoute::dataSend:
      (void)delegate->onConvDataSendCallback(data, size, sampleRate, level, channelSelect);
      break;
    case ConvDelegateRoute::request:
      // Requests are told apart by the sub-type, unlike events and connection changes, which use
      // the main type.
      delegate->onConvRequestCallback(ConvRequestTypeForSubType(subType), result, taskId, dialogId);
      break;
    case ConvDelegateRoute::event:
      delegate->onConvEventCallback(ConvEventTypeForEngineType(type), statusCode, errMsg, result,
                                    taskId, dialogId, terminate);
      break;
  }
}

// Follows the same path as the event listener, with one fixed operation instead of a route.
void eventTrackListenerOnMessage(convsdk::ConvLogLevel level, const char* log, void* user_data) {
  const std::shared_ptr<NativeConversation> bridge = BridgeOf(user_data);
  if (!bridge) return;
  DeliveryMark mark;
  const std::shared_ptr<NativeConversationSdkDelegate> delegate = bridge->delegate();
  if (!delegate || !delegate->implements(Operation::onConvEventTrackCallback)) return;
  delegate->onConvEventTrackCallback(static_cast<int32_t>(level), log);
}
