/*
 * Carries calls to the engine thread and results back. Post queues a message and returns;
 * PostAndWait also opens a ticket, puts its number in param5 and sleeps on the condition of the
 * command's group until CompleteTicket fills the slot, the time is up or, for INIT, AbandonInit
 * ends the wait. The lifecycle calls may drop the loopers and the policy meanwhile, so users take
 * shared pointer copies under members_mutex_ and check them for null. Dialog failures go to the
 * host through the policy instead, and the destructor takes the parts down in a fixed order.
 */
#include "convsdk/engine/conv_engine.h"

#include <utility>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine_handler.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {
constexpr const char* kTag = "ConvEngine";
}  // namespace

// The result indexes command_conds, so it must stay below kConvCommandGroups. Commands without a
// case of their own share group 9 if their id lies from 5 to 26: 13 gives 9, while 27 gives -1. A
// new command beyond SET_MONOLOGUE_MODE needs the upper bound moved.
int GetConvCommandGroup(int what) {
  switch (what) {
    case MSG_CONV_CMD_INIT: return 0;
    case MSG_CONV_CMD_DESTROY: return 1;
    case MSG_CONV_CMD_CONNECT: return 2;
    case MSG_CONV_CMD_START:
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK: return 3;
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED: return 4;
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return 5;
    case MSG_CONV_CMD_STOP: return 6;
    case MSG_CONV_CMD_PUSH_DATA: return 7;
    case MSG_CONV_CMD_PUSH_REF: return 8;
    default:
      return (what >= MSG_CONV_CMD_SEND_HUMAN_SPEECH && what <= MSG_CONV_CMD_SET_MONOLOGUE_MODE)
                 ? 9
                 : -1;
  }
}

ConvEngine::ConvEngine(void (*on_event)(ConvEvent*, void*),
                       void (*on_log)(ConvLogLevel, const char*, void*), void* user_data,
                       void* owner)
    : owner_id(owner), conv_config(owner) {
  engine_listener.on_event = on_event;
  engine_listener.user_data = user_data;
  engine_listener.on_log = on_log;
  // Both handlers get a plain pointer to this engine, which keeps nothing alive; the destructor
  // therefore drops them while the members still exist.
  engine_handler = std::make_shared<ConvEngineHandler>(this);
  audio_process_handler = std::make_shared<AudioProcessHandler>(this);
  engine_thread = std::make_shared<HandlerThread>("conv_engine_thread");
  audio_process_thread = std::make_shared<HandlerThread>("audio_process_thread");
  policy_thread = std::make_shared<HandlerThread>("conv_policy_thread");
  if (user_data != nullptr) {
    logsdk::Log::d(kTag, __LINE__, "[%p] new ConvEngine attach to user_data:%p", owner_id, user_data);
  }
}

ConvEngine::~ConvEngine() {
  logsdk::Log::i(kTag, __LINE__, "[%p] ConvEngine destructor", owner_id);
  if (engine_thread_started_.load() && !engine_handler->Destroyed()) {
    // Destroyed without Uninitialize: no thread may outlive this object.
    logsdk::Log::w(kTag, __LINE__, "[%p] ConvEngine destroyed before Uninitialize", owner_id);
    std::lock_guard<std::mutex> lock(api_mutex);
    ReleaseEngineThread();
  }
  logsdk::Log::d(kTag, __LINE__, "[%p]   destructing AudioProcessHandler", owner_id);
  audio_process_handler.reset();
  logsdk::Log::d(kTag, __LINE__, "[%p]   destructing AudioProcessLooper", owner_id);
  std::shared_ptr<ConvProcessPolicy> policy;
  std::shared_ptr<EasyLooper> loopers[3];
  {
    // The pointers are only moved out under the lock and released after it. members_mutex_ is not
    // recursive, so a destructor that called back into one of the accessors would otherwise block
    // on it forever. From here on the accessors return null.
    std::lock_guard<std::mutex> lock(members_mutex_);
    loopers[0] = std::move(audio_process_looper);
    loopers[1] = std::move(engine_looper);
    loopers[2] = std::move(policy_looper);
    policy = std::move(process_policy);
  }
  loopers[0].reset();
  logsdk::Log::d(kTag, __LINE__, "[%p]   destructing ConvEngineHandler", owner_id);
  engine_handler.reset();
  logsdk::Log::d(kTag, __LINE__, "[%p]   destructing ConvEngineLooper", owner_id);
  loopers[1].reset();
  logsdk::Log::d(kTag, __LINE__, "[%p]   destructing ConvProcessPolicy", owner_id);
  // The policy's destructor releases and joins "abs_callback_thread".
  policy.reset();
  logsdk::Log::d(kTag, __LINE__, "[%p]   destructing ConvProcessLooper", owner_id);
  loopers[2].reset();
  // The thread objects hold their loopers: dropping them here lets any message still queued
  // be discarded while every member of this engine is alive.
  engine_thread.reset();
  audio_process_thread.reset();
  policy_thread.reset();
  // A callback thread whose policy was released from inside a host callback could not join
  // itself; it is joined here, so no engine thread outlives the teardown.
  NThread::JoinHandedOver();
  logsdk::Log::i(kTag, __LINE__, "[%p] ConvEngine destructor done", owner_id);
}

// The copy keeps the object alive for the caller even if a lifecycle call drops the member right
// afterwards. The same holds for the three accessors below.
std::shared_ptr<AudioEngine> ConvEngine::GetAudioEngine() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return audio_engine;
}

std::shared_ptr<EasyLooper> ConvEngine::GetAudioProcessLooper() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return audio_process_looper;
}

std::shared_ptr<ConvProcessPolicy> ConvEngine::GetProcessPolicy() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return process_policy;
}

std::shared_ptr<EasyLooper> ConvEngine::GetPolicyLooper() {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return policy_looper;
}

bool ConvEngine::OnEngineThread() const {
  return engine_thread_started_.load() && engine_thread_id_.load() == std::this_thread::get_id();
}

// A snapshot only: the thread may stop right after the answer, which is why PostAndWait still
// relies on its timeout.
bool ConvEngine::EngineThreadRunning() {
  return engine_thread_started_.load() && engine_thread->IsRunning() &&
         engine_handler->Accepting();
}

int ConvEngine::PostAndWait(EasyMessage msg, Millis timeout, bool* timed_out) {
  *timed_out = false;
  if (OnEngineThread()) {
    // The engine thread holds command_mutex while it runs a command (and its callers' log
    // callbacks): waiting for itself would never end.
    logsdk::Log::w(kTag, __LINE__, "[%p] cannot wait for msg[%d] on conv_engine_thread", owner_id,
                   msg.what);
    // The message's payload belongs to this call from the start, so a path that does not post has
    // to free it.
    FreeCommandPayload(msg);
    return kInvalidState;
  }
  // Held from before the post until the wait releases it. CompleteTicket needs the same mutex, so
  // even a command that finishes at once cannot signal before this caller is waiting.
  std::unique_lock<std::mutex> lock(ticket_mutex_);
  std::shared_ptr<EasyLooper> looper;
  {
    // Lock order is ticket_mutex_ first, then members_mutex_; taking them the other way round
    // elsewhere could deadlock.
    std::lock_guard<std::mutex> members_lock(members_mutex_);
    looper = engine_looper;
  }
  if (!looper || !EngineThreadRunning()) {
    logsdk::Log::w(kTag, __LINE__, "[%p] conv_engine_thread is not running, skip msg[%d]",
                   owner_id, msg.what);
    FreeCommandPayload(msg);
    return kInvalidState;
  }
  // Tickets start at 1, which leaves 0 in param5 free to mean that nobody waits.
  const int64_t ticket = next_ticket_++;
  tickets_[ticket] = Ticket();
  msg.param5 = ticket;
  const int group = GetConvCommandGroup(msg.what);
  const bool init = msg.what == MSG_CONV_CMD_INIT;
  // Several callers can sleep on one group, so the wait tests this ticket's own slot: a
  // STOP_HUMAN_SPEECH finishing wakes a waiting KEYWORD_TRUSTED caller in group 9, which goes back
  // to sleep. A negative timeout counts as 0.
  looper->SendMessage(engine_handler, msg);
  (void)command_conds[group].wait_for(
      lock, timeout.count() > 0 ? timeout : Millis(0),
      [&] { return tickets_[ticket].done || (init && init_abandoned_); });
  // Read from the slot, not from the wait's return value: an abandoned INIT also satisfies the
  // wait, yet its slot is not done, so it is reported as timed out.
  const bool done = tickets_[ticket].done;
  const int result = tickets_[ticket].result;
  tickets_.erase(ticket);
  *timed_out = !done;
  return result;
}

int ConvEngine::Post(EasyMessage msg, int64_t delay_ns) {
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(members_mutex_);
    looper = engine_looper;
  }
  if (!looper || !EngineThreadRunning()) {
    logsdk::Log::w(kTag, __LINE__, "[%p] conv_engine_thread is not running, skip msg[%d]",
                   owner_id, msg.what);
    FreeCommandPayload(msg);
    return kInvalidState;
  }
  msg.param5 = 0;  // no result slot: nobody waits
  if (delay_ns > 0) {
    // The looper takes an absolute due time, hence the current time plus the delay. Zero and
    // negative delays take the other branch.
    looper->SendMessageAtTime(SystemTime() + delay_ns, engine_handler, msg, false);
  } else {
    looper->SendMessage(engine_handler, msg);
  }
  // Success means queued; the command's own result does not come back this way.
  return kSuccess;
}

void ConvEngine::AbandonInit() {
  std::lock_guard<std::mutex> lock(ticket_mutex_);
  // Set under the mutex, so a waiter either sees the flag in its test or is already asleep and
  // gets the notification.
  init_abandoned_ = true;
  command_conds[GetConvCommandGroup(MSG_CONV_CMD_INIT)].notify_all();
}

void ConvEngine::AbandonConnect() {
  AbandonInit();
  // Runs after AbandonInit has returned and so without ticket_mutex_ held.
  interaction_protocol.AbortConnect();
}

void ConvEngine::CompleteTicket(const EasyMessage& msg, int result) {
  std::lock_guard<std::mutex> lock(ticket_mutex_);
  const int group = GetConvCommandGroup(msg.what);
  if (msg.param5 > 0) {
    auto it = tickets_.find(msg.param5);
    // A caller that gave up has removed its slot: the late result only reaches
    // command_result.
    if (it != tickets_.end()) {
      it->second.done = true;
      it->second.result = result;
    }
  }
  // Everyone in the group is woken, because a single notification could go to a caller whose
  // ticket is still open and leave the right one asleep.
  if (group >= 0) command_conds[group].notify_all();
}

bool ConvEngine::ReportDialogFailure(const std::string& text, int code, const char* caller) {
  std::shared_ptr<ConvProcessPolicy> policy = GetProcessPolicy();
  if (!policy) return false;
  // Claimed before the text is built, so of two threads failing together one reports. The other
  // returns true as well, since the host needs no second message.
  if (!policy->ClaimDialogFailure()) return true;
  // The cause is added only if the text lacks it: "start failed" with cause "no model" becomes
  // "start failed: no model", while a text already containing "no model" stays as it is.
  const std::string cause = FailureCause();
  const std::string full =
      cause.empty() || text.find(cause) != std::string::npos ? text : text + ": " + cause;
  HandBackFailure(full.c_str(), code, caller);
  return true;
}

void ConvEngine::NoteFailureCause(const std::string& cause) {
  std::lock_guard<std::mutex> lock(members_mutex_);
  if (failure_cause_.empty()) failure_cause_ = cause;
}

std::string ConvEngine::FailureCause() const {
  std::lock_guard<std::mutex> lock(members_mutex_);
  return failure_cause_;
}

void ConvEngine::HandBackFailure(const char* error_message, int status_code, const char* caller) {
  std::shared_ptr<ConvProcessPolicy> policy = GetProcessPolicy();
  // The policy is fetched anew here and may have gone since the caller looked; the event is then
  // dropped silently.
  if (!policy) return;
  ConvEvent event(std::string(), std::string(error_message), status_code);
  policy->AbsCallbackEventToUser(event, caller, __LINE__);
}

}  // namespace convsdk
