/*
 * Turns each session call or dialog command into a message for one handler thread and hands the
 * result back to the waiting caller. PostAndWait opens a ticket and posts the message;
 * HandleMessageImpl claims the ticket, runs the handler and finishes it, while a message dropped
 * from the queue abandons it. The request pointer changes hands under request_mutex_: callers
 * borrow it through RequestUse, and DeleteRequest takes it out and waits for them. Initialize has
 * to run before a call can be posted, because it supplies the looper. Release closes the queue
 * first and deletes the request last, after the join.
 */
#include "convsdk/interaction/ws_interaction_protocol.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/ws_int_pro_on_message.h"
#include "convsdk/interaction/ws_interaction_protocol_params.h"
#include "convsdk/utils/log.h"

namespace convsdk {

using logsdk::Log;

namespace {
constexpr const char* kTag = "WsInteractionProtocol";
// How long a deleter waits for the request's other users (each holds it for one bounded
// send or setter call) before it gives up and leaves the request undeleted.
constexpr auto kRequestUsersWait = std::chrono::seconds(30);

// Relies on the enum order: connect, exit, start and stop are 0 to 3, so release (MSG_WS_CMD_EXIT)
// counts as a session message too. A new message numbered inside that range would be refused from
// the relay as well.
bool IsSessionMessage(int what) {
  return what >= WsInteractionProtocol::MSG_WS_CMD_CONNECT &&
         what <= WsInteractionProtocol::MSG_WS_CMD_STOP;
}

// Has to run on each path that drops a message before its handler gets it, or the AvatarState
// leaks. Clearing the pointer makes a second call on the same message harmless.
void FreePayload(EasyMessage& msg) {
  if (msg.what == WsInteractionProtocol::MSG_WS_CMD_AVATAR_STATE_CHANGED) {
    delete static_cast<AvatarState*>(msg.data);
    msg.data = nullptr;
  }
}
}  // namespace

// ---- request uses and client-call scopes

WsInteractionProtocol::RequestUse::RequestUse(WsInteractionProtocol* protocol)
    : protocol_(protocol) {
  // DeleteRequest moves the pointer out under this same mutex, so a use gets either a counted
  // reference or nothing.
  std::lock_guard<std::mutex> lock(protocol_->request_mutex_);
  request_ = protocol_->qsp_request_;
}

WsInteractionProtocol::RequestUse::~RequestUse() {
  if (!request_) return;
  {
    // The reference is dropped under the mutex because DeleteRequest tests use_count() under it.
    // Without the lock, the drop and its notification could fall between that test and the sleep,
    // and the deleter would sleep on.
    std::lock_guard<std::mutex> lock(protocol_->request_mutex_);
    request_.reset();
  }
  protocol_->request_released_.notify_all();
}

// The previous call and gate are saved so that scopes can nest: a kInTeardown scope inside a
// kInStop scope puts kInStop back when it ends, not kNoCall.
WsInteractionProtocol::ClientCallScope::ClientCallScope(WsInteractionProtocol* protocol,
                                                        ClientCall call)
    : protocol_(protocol),
      previous_call_(protocol->client_call_.exchange(call)),
      previous_gate_(protocol->calls_.GetGate()) {
  // Stop and teardown close the connection and join its threads; connect and start wait
  // for the receive thread to read the service's answer.
  const bool closing = call == kInStop || call == kInTeardown;
  protocol_->calls_.SetGate(closing ? WsCallTickets::Gate::kTeardown : WsCallTickets::Gate::kBusy,
                            kConnectionFailed);
}

WsInteractionProtocol::ClientCallScope::~ClientCallScope() {
  protocol_->client_call_.store(previous_call_);
  protocol_->calls_.SetGate(previous_gate_, kConnectionFailed);
}

// ---- life cycle

WsInteractionProtocol::WsInteractionProtocol(void* owner)
    : owner_(owner),
      int_pro_thread_(std::make_shared<HandlerThread>("ws_int_pro_thread")),
      int_pro_handler_(std::make_shared<WsIntProHandler>(this)) {
  protocol_state.store(kAcSessionStateIdle, std::memory_order_release);
}

WsInteractionProtocol::~WsInteractionProtocol() {
  Log::i(kTag, __LINE__, "[%p] WsInteractionProtocol destructor", owner_);
  if (!released_.load()) {
    {
      // PostAndWait tests the flag under this mutex, so once it is set here no further call gets
      // into the queue while the thread is being stopped.
      std::lock_guard<std::mutex> lock(looper_mutex_);
      release_begun_.store(true, std::memory_order_release);
    }
    int_pro_thread_->RequestExit();
    int_pro_thread_->Join();
  }
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    held = qsp_request_ != nullptr;
  }
  if (held) {
    Log::w(kTag, __LINE__, "[%p] \tqsp_request_ should deleted", owner_);
    // Called with request_mutex_ free, since DeleteRequest locks it itself and a std::mutex cannot
    // be locked twice by one thread.
    DeleteRequest();
  }
  Log::d(kTag, __LINE__, "[%p] \tdestructing IntProHandler", owner_);
  std::shared_ptr<EasyLooper> looper;
  {
    std::lock_guard<std::mutex> lock(looper_mutex_);
    looper = std::move(int_pro_looper_);
  }
  if (looper) looper->RemoveMessages(int_pro_handler_, -1);
  Log::d(kTag, __LINE__, "[%p] \tdestructing IntProLooper", owner_);
  looper.reset();
  conv_engine = nullptr;
  Log::i(kTag, __LINE__, "[%p] WsInteractionProtocol destructor done", owner_);
}

int WsInteractionProtocol::Initialize(const IntProListener& listener_in, const QspConfig& config,
                                      ConvEngine* engine) {
  {
    // The engine, listener and config are stored before the thread starts, so the first handler to
    // run already finds them.
    std::lock_guard<std::mutex> lock(protocol_mutex);
    conv_engine = engine;
    listener = listener_in;
    qsp_config = config;
  }
  const int ret = int_pro_thread_->Start(int_pro_thread_);
  Log::d(kTag, __LINE__, "[%p] interaction protocol thread start, ret:%d", owner_, ret);
  {
    std::lock_guard<std::mutex> lock(looper_mutex_);
    // A failed start leaves the looper null, and PostAndWait then answers kNoInteractionProtocol
    // instead of waiting for a thread that does not run.
    int_pro_looper_ = ret == 0 ? int_pro_thread_->GetLooper() : nullptr;
  }
  protocol_state.store(kAcSessionStateInitialized, std::memory_order_release);
  return ret;
}

void WsInteractionProtocol::CancelBlockedRequest(std::initializer_list<ClientCall> calls,
                                                 const char* why) {
  const int32_t call = client_call_.load();
  if (std::find(calls.begin(), calls.end(), call) == calls.end()) return;
  // Holds the request for the length of Cancel(). The handler may leave its blocked call meanwhile
  // and go on to DeleteRequest, which then waits for this use to end.
  RequestUse use(this);
  if (!use) return;
  Log::w(kTag, __LINE__, "[%p] %s cancels the request blocked in %s", owner_, why,
         call == kInConnect ? "connect" : (call == kInStart ? "start" : "stop"));
  use->Cancel();
}

void WsInteractionProtocol::AbortConnect() {
  // Flag first, then look: a handler sets its call first, then looks at the flag, so one of
  // the two sees the other.
  connect_aborted_.store(true);
  // kInStop is not listed, so a stop in progress is left to finish; Release does cancel it.
  CancelBlockedRequest({kInConnect, kInStart}, "disconnect");
}

int WsInteractionProtocol::Release(bool force) {
  if (const int refused = RefuseFromThisThread(MSG_WS_CMD_EXIT)) return refused;
  Log::d(kTag, __LINE__, "[%p] InteractionProtocol release, removeMessage of audio_conv_looper.",
         owner_);
  std::shared_ptr<EasyLooper> looper;
  {
    // After this block only the exit message is accepted. Calls posted earlier are already in the
    // queue, where the removal below finds them.
    std::lock_guard<std::mutex> lock(looper_mutex_);
    release_begun_.store(true, std::memory_order_release);
    looper = int_pro_looper_;
  }
  // Their callers are answered at once (Discard) instead of waiting for their time.
  if (looper) looper->RemoveMessages(int_pro_handler_, -1);
  // A connection attempt ends at once, whatever stage it is in.
  CancelBlockedRequest({kInConnect, kInStart, kInStop}, "release");
  // The looper is null when Initialize never started the thread or an earlier Release already took
  // it; the exit message is then skipped and the remaining steps still run.
  if (looper) {
    EasyMessage msg;
    msg.what = MSG_WS_CMD_EXIT;
    msg.param1 = force ? 1 : 0;
    if (PostAndWait(msg) == kInteractionProtocolTimeout) {
      int_pro_thread_->RequestExit();
      Log::w(kTag, __LINE__, "[%p] wait WS interaction protocol release timeout", owner_);
    }
  }
  Log::i(kTag, __LINE__, "[%p] wait WS interaction protocol worker exit", owner_);
  // The handler never waits without bound, so this join ends.
  int_pro_thread_->RequestExit();
  int_pro_thread_->Join();
  Log::i(kTag, __LINE__, "[%p] WS interaction protocol worker exit", owner_);
  {
    std::lock_guard<std::mutex> lock(looper_mutex_);
    looper = std::move(int_pro_looper_);
  }
  // With the thread joined nothing can run these messages any more, so leftovers are discarded
  // here, which frees their payloads.
  if (looper) looper->RemoveMessages(int_pro_handler_, -1);
  looper.reset();
  Log::i(kTag, __LINE__, "[%p] WS interaction protocol looper exit", owner_);
  // Whatever state the exit left, no request outlives the release.
  DeleteRequest();
  protocol_state.store(kAcSessionStateReleased, std::memory_order_release);
  released_.store(true);
  return 0;
}

// ---- post and wait

int WsInteractionProtocol::RefuseFromThisThread(int what) {
  // Waiting here would block the very thread that has to run the message. Until a first message is
  // handled, thread_id_ holds the default id, which equals no running thread's id.
  if (std::this_thread::get_id() == thread_id_.load()) {
    Log::e(kTag, __LINE__, "[%p] %s called on ws_int_pro_thread, refused", owner_,
           WsCallName(what));
    return kInvalidState;
  }
  // Dialog commands pass this test, as they do not join the receive thread; whether they may wait
  // is decided by the gate when PostAndWait opens the ticket.
  if (WsRelayDeliveringOnThisThread(this) && IsSessionMessage(what)) {
    // The relay runs on the request's receive thread, which these calls close and join.
    Log::e(kTag, __LINE__, "[%p] %s called from a service event, refused", owner_,
           WsCallName(what));
    return kInvalidState;
  }
  return 0;
}

int WsInteractionProtocol::PostAndWait(EasyMessage msg) {
  const int what = msg.what;
  const char* const name = WsCallName(what);
  if (const int refused = RefuseFromThisThread(what)) {
    FreePayload(msg);
    return refused;
  }
  const bool command = what >= MSG_WS_CMD_SEND_HUMAN_SPEECH;
  WsCallTickets::Ticket ticket;
  {
    // The check, the ticket and the post share one hold of the mutex. Otherwise Release could set
    // its flag and empty the queue in between, and the message would land behind that clean-up.
    std::lock_guard<std::mutex> lock(looper_mutex_);
    if (!int_pro_looper_ || (release_begun_.load() && what != MSG_WS_CMD_EXIT)) {
      Log::e(kTag, __LINE__, "[%p] %s refused: ws_int_pro_thread is not running", owner_, name);
      FreePayload(msg);
      return kNoInteractionProtocol;
    }
    ticket = calls_.Open(command, WsRelayDeliveringOnThisThread(this));
    if (ticket) {
      // The ticket id travels in param5, where HandleMessageImpl and DiscardImpl read it to answer
      // this caller.
      msg.param5 = ticket.id();
      int_pro_looper_->SendMessage(int_pro_handler_, msg);
    }
  }
  if (!ticket) {
    Log::w(kTag, __LINE__, "[%p] %s refused: the connection is busy or closing", owner_, name);
    FreePayload(msg);
    return kConnectionFailed;
  }
  // The time runs from the posting, so waiting in the queue uses it up: a start (14 s) that sits 5
  // s behind another message has 9 s left for its own work.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(WsCallTimeoutMs(what));
  int result = 0;
  switch (calls_.Wait(ticket, deadline, &result)) {
    case WsCallTickets::Outcome::kDone:
      if (what == MSG_WS_CMD_CONNECT) {
        Log::i(kTag, __LINE__, "[%p] WS interaction protocol connect finish with ret:%d.", owner_,
               result);
      } else if (what == MSG_WS_CMD_START) {
        Log::i(kTag, __LINE__, "[%p] WS interaction protocol start(connect) finish with ret:%d.",
               owner_, result);
      } else if (what == MSG_WS_CMD_STOP) {
        Log::d(kTag, __LINE__, "[%p] WS interaction protocol stop finish", owner_);
      } else {
        Log::d(kTag, __LINE__, "[%p] Ws interaction protocol %s finish", owner_, name);
      }
      return result;
    case WsCallTickets::Outcome::kAbandoned:
      Log::w(kTag, __LINE__, "[%p] WS interaction protocol %s dropped unrun (%d)", owner_, name,
             result);
      return result;
    case WsCallTickets::Outcome::kTimedOut:
      break;
  }
  // Release logs its own timeout line.
  if (what != MSG_WS_CMD_EXIT) {
    Log::e(kTag, __LINE__, "[%p] wait WS interaction protocol %s timeout", owner_, name);
  }
  // The payload is not freed here: the posted message still owns it, and HandleMessageImpl or
  // DiscardImpl frees it when the message is skipped or dropped.
  return kInteractionProtocolTimeout;
}

int WsInteractionProtocol::WsIntProHandler::HandleMessage(EasyMessage& msg) {
  return protocol_->HandleMessageImpl(msg);
}

void WsInteractionProtocol::WsIntProHandler::Discard(EasyMessage& msg) {
  protocol_->DiscardImpl(msg);
}

// The abandoned caller gets the timeout code, so a call dropped unrun looks to it like a wait that
// expired.
void WsInteractionProtocol::DiscardImpl(EasyMessage& msg) {
  FreePayload(msg);
  calls_.Abandon(msg.param5, kInteractionProtocolTimeout);
}

int WsInteractionProtocol::HandleMessageImpl(EasyMessage& msg) {
  thread_id_.store(std::this_thread::get_id());
  const int what = msg.what;
  if (what < MSG_WS_CMD_CONNECT || what > MSG_WS_CMD_REQUEST_TO_RESPOND ||
      what == MSG_WS_CMD_PUSH_DATA) {
    Log::w(kTag, __LINE__, "[%p] nothing to do with msg[%d]", owner_, what);
    FreePayload(msg);
    return 0;
  }
  // A command whose caller already has an answer must not run late. A stop queued behind a connect
  // that takes 5 s times out after 3 s and is skipped here.
  if (!calls_.Begin(msg.param5)) {
    FreePayload(msg);
    Log::d(kTag, __LINE__, "[%p] %s skipped: its caller was already answered", owner_,
           WsCallName(what));
    return 0;
  }
  int result = 0;
  switch (what) {
    case MSG_WS_CMD_CONNECT:
      Log::v(kTag, __LINE__, "[%p] HandleMessage[MSG CONNECT]", owner_);
      result = HandleIntProCmdConnect(msg);
      break;
    case MSG_WS_CMD_EXIT:
      Log::d(kTag, __LINE__, "[%p] HandleMessage[MSG EXIT] with force:%d", owner_, msg.param1);
      result = HandleIntProCmdExit(msg);
      Log::d(kTag, __LINE__, "[%p] HandleMessage[MSG EXIT] done", owner_);
      break;
    case MSG_WS_CMD_START:
      Log::v(kTag, __LINE__, "[%p] HandleMessage[MSG START]", owner_);
      result = HandleIntProCmdStart(msg);
      Log::v(kTag, __LINE__, "[%p] HandleMessage[MSG START] done", owner_);
      break;
    case MSG_WS_CMD_STOP:
      Log::d(kTag, __LINE__, "[%p] HandleMessage[QSP AUDIO CONV STOP]", owner_);
      result = HandleIntProCmdStop(msg);
      Log::d(kTag, __LINE__, "[%p] HandleMessage[QSP AUDIO CONV STOP] done", owner_);
      break;
    default:
      result = HandleIntProCmdAction(msg);
      break;
  }
  // Stored before Finish wakes the caller, so that result_code is already written when the caller
  // goes on.
  StoreResult(result);
  // The thread ends once this message is handled; its caller is woken after the request.
  if (what == MSG_WS_CMD_EXIT) int_pro_thread_->RequestExit();
  calls_.Finish(msg.param5, result);
  return result;
}

void WsInteractionProtocol::StoreResult(int result) {
  std::lock_guard<std::mutex> lock(protocol_mutex);
  result_code = result;
}

bool WsInteractionProtocol::DialogConnected() const {
  ConvEngine* engine = conv_engine;
  if (engine == nullptr) return false;
  // The shared pointer keeps the policy alive while its flag is read. A missing engine or policy
  // counts as not connected.
  std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy();
  return policy != nullptr && policy->connected.load() == 1;
}

void WsInteractionProtocol::DeleteRequest() {
  std::shared_ptr<QspRequest> request;
  {
    std::unique_lock<std::mutex> lock(request_mutex_);
    // Emptying the member first means later RequestUse objects come out empty, so the number of
    // users can only fall.
    request = std::move(qsp_request_);
    if (!request) return;
    // The wait gives up the mutex while it sleeps, which lets ~RequestUse lock it. With two users
    // the count goes 3, 2, 1, and 1 is this function's own reference.
    const bool alone = request_released_.wait_for(lock, kRequestUsersWait,
                                                  [&] { return request.use_count() == 1; });
    if (!alone) {
      // Deleting it under a running call would free it beneath that call; keep it.
      Log::e(kTag, __LINE__, "[%p] QSP request still in use after %llds, left undeleted", owner_,
             static_cast<long long>(kRequestUsersWait.count()));
      // This heap copy is never deleted, so the count cannot reach zero and the last user does not
      // run the request's destructor on its own thread.
      new std::shared_ptr<QspRequest>(std::move(request));
      return;
    }
  }
  // Outside the lock: the destructor joins the request's threads, whose deliveries may
  // still want a use of the (now absent) request.
  request.reset();
}

}  // namespace convsdk
