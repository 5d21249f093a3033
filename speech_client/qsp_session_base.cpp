/*
 * Runs one WebSocket session: it connects in the constructor, turns received frames into events,
 * and keeps a status under status_mutex_ that the opening steps wait on. Incoming data goes from
 * HandlerFrame through the converter to UpdateStatusFor and Deliver; outgoing commands are built
 * by the request parameters and sent through the agent. A step sends its command and then blocks
 * in WaitWhileStatus until the receive thread changes the status or this side closes. A final
 * event hands the close to a separate thread, because the receive loop cannot wait for its own
 * end. Teardown stops the keep-alive, then the agent, then the close thread.
 */
#include "speech_client/qsp_session_base.h"

#include <chrono>
#include <utility>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/param_text.h"
#include "speech_client/transport/AsyncBase.h"
#include "speech_client/transport/WebSocketAgent.h"
#include "speech_client/transport/WebSocketTcp.h"
#include "speech_client/frame_converter.h"
#include "speech_client/websocket_url.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "qspSessionBase";
constexpr int kOpcodeClose = 8;
// Stands for a connection that broke while receiving. It cannot clash with a code sent by the
// peer, as WebSocket close codes are unsigned.
constexpr int kReceiveFailureClose = -1;
constexpr int kSendOrReceiveFailure = 51;
constexpr int kUnsupportedMode = 310;
constexpr size_t kLongCommandLog = 1023;

// A command as a log line quotes it: masked before it is cut, as a cut key would escape the mask.
std::string CommandForLog(const std::string& command) {
  return convsdk::ShortText(qsp_text::MaskCommandSecrets(command));
}
}  // namespace

// Mode is const and has to be set before the body runs, so a null param gets a placeholder mode
// first and is rejected on the first line of the body.
qspSessionBase::qspSessionBase(std::string url, IQspRequestParam* param, void* user,
                               std::shared_ptr<transport::WakeSignal> cancel)
    : param_(param),
      mode_(param != nullptr ? param->GetRequestMode() : util::RequestMode::QSP),
      user_(user),
      url_(url) {
  if (param_ == nullptr) throw util::ExceptionWithString("request parameters missing", 0);
  const IQspRequestParam::ConnectSettings s = param_->GetConnectSettings();
  const util::WebSocketAddress address = util::urlConvert2WebSocketAddress(url_, s.host);
  // Blocks the constructing thread until connected. A failure here throws before agent_ exists, so
  // there is no receive loop to undo.
  std::unique_ptr<transport::WebSocketTcp> tcp = transport::WebSocketTcp::ConnectTo(
      address, s.timeout_ms, s.credential, mode_, s.dns_timeout_ms, s.http_dns_timeout_ms,
      s.local_dns_timeout_ms, s.recv_timeout_ms, s.host, user_, std::move(cancel));
  agent_.reset(new transport::engine::webSocketAgent(std::move(tcp)));
  agent_->setDataHandler(this, user_);
  // A throwing constructor never runs its destructor, so the agent's pointer to this half-built
  // object is taken back by hand before the throw.
  if (mode_ < util::RequestMode::QSP || mode_ > util::RequestMode::CORVANE) {
    Log::e(kTag, __LINE__, "[%p] not support mode(%d)", user_, static_cast<int>(mode_));
    agent_->setDataHandler(nullptr, nullptr);
    throw util::ExceptionWithString("not support mode", kUnsupportedMode);
  }
  // Made before any call to StartReceiving is possible, so HandlerFrame can use it without a null
  // test.
  converter_.reset(new IWebSocketFrameResultConverter("UTF-8", mode_));
}

qspSessionBase::~qspSessionBase() {
  Log::d(kTag, __LINE__, "[%p] qspSessionBase destructor", user_);
  // The threads end before the handlers are detached; the other way round, a frame still being
  // processed could meet a handler that is going away.
  StopAllThreads();
  if (agent_) agent_->setDataHandler(nullptr, nullptr);
  handler_.store(nullptr);
  Log::i(kTag, __LINE__, "[%p] qspSessionBase destructor done", user_);
}

void qspSessionBase::StopAllThreads() {
  // The first caller does the work. Later calls, such as the base destructor's after a derived one
  // has already stopped everything, return at once.
  if (stopped_.exchange(true)) return;
  waitExitPing();
  // The receive loop first: once it is joined no handler call is in flight.
  if (agent_) agent_->close();
  std::thread closer;
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    // Moved out under the lock but joined outside it, so a long close does not hold close_mutex_
    // against a thread that is in StartAsyncClose.
    closer = std::move(close_thread_);
  }
  if (closer.joinable()) closer.join();
}

void qspSessionBase::setHandler(EventHandler* handler) { handler_.store(handler); }

int qspSessionBase::GetStatus() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return qsp_status_;
}

void qspSessionBase::SetStatus(int status) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    qsp_status_ = status;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a mutex that
  // is still held.
  status_cv_.notify_all();
}

// Example with while_status 0 (Begin): if the receive thread sets 1 in time, 1 is returned and
// nothing is reported. If the status is still 0 at the bound, it becomes 3 (Failed), the
// connection is closed, the handler gets code 51 and 3 is returned.
int qspSessionBase::WaitWhileStatus(int while_status, const char* step) {
  const int wait_ms = param_->GetConnectSettings().start_timeout_ms;
  int status = 0;
  bool unanswered = false;
  bool closed_here = false;
  {
    std::unique_lock<std::mutex> lock(status_mutex_);
    // The condition is tested under the lock before the first sleep and after each wake, so an
    // answer that came between the send and this wait is not missed, and a spurious wake does not
    // end the wait.
    status_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                        [&] { return qsp_status_ != while_status || closed_here_; });
    // The status decides, not the reason for waking: an answer that arrived together with a local
    // close still counts as an answer.
    unanswered = qsp_status_ == while_status;
    closed_here = closed_here_;
    // Written under the same lock as the test, so a late answer cannot slip in between.
    // UpdateStatusFor then leaves Failed alone, and the step cannot succeed after it has reported
    // failure.
    if (unanswered) qsp_status_ = kQspStatusFailed;
    status = qsp_status_;
  }
  if (!unanswered) return status;
  status_cv_.notify_all();
  std::string text;
  if (closed_here) {
    Log::e(kTag, __LINE__, "[%p] connection closed before the answer to %s, session failed",
           user_, step);
    text = std::string("connection closed before the answer to ") + step;
  } else {
    Log::e(kTag, __LINE__, "[%p] no answer to %s within %dms, session failed", user_, step,
           wait_ms);
    text = std::string("no answer to ") + step + " within " + std::to_string(wait_ms) + "ms";
  }
  // Closed first (waiting for a close still running on another thread): the receive loop
  // has ended, and holds no handler, before the failure is reported, so a handler that
  // cancels or stops from here cannot wait for it.
  CloseAgentNow();
  DeliverLocalFailure(text, kSendOrReceiveFailure, true);
  return status;
}

void qspSessionBase::MarkClosedHere() {
  {
    // The flag is part of the condition in WaitWhileStatus, so it needs that lock: without it the
    // change could fall between a waiter's test and its sleep, and the wake would be lost.
    std::lock_guard<std::mutex> lock(status_mutex_);
    closed_here_ = true;
  }
  status_cv_.notify_all();
}

bool qspSessionBase::ClosedHere() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return closed_here_;
}

void qspSessionBase::Deliver(QspEvent event) {
  // Loaded once, so the null test and the call see the same pointer even if setHandler swaps it
  // meanwhile. The handler is not owned.
  EventHandler* handler = handler_.load();
  if (handler != nullptr) handler->HandlerFrame(std::move(event));
}

void qspSessionBase::DeliverLocalFailure(const std::string& text, int code, bool terminate) {
  Deliver(QspEvent(text, code, QspEvent::kConversationFailed, terminate));
}

bool qspSessionBase::StartReceiving() { return agent_->Start() == 1; }

int qspSessionBase::SendTextFrame(const std::string& text) { return agent_->SendText(text); }

// The size logged is that of the text sent, while the words quoted come from log_text, so the two
// may differ.
bool qspSessionBase::SendOpeningCommand(const char* log_tag, const char* label,
                                        const std::string& text, const std::string& log_text,
                                        const char* fail_text) {
  Log::i(log_tag, __LINE__, "[%p] %s with header(%d): %s", user_, label,
         static_cast<int>(text.size()), CommandForLog(log_text).c_str());
  const int sent = agent_->SendText(text);
  Log::d(log_tag, __LINE__, "[%p] send header done, text len %dbytes", user_, sent);
  // Zero counts as a failure as well as a negative result: an opening command that put nothing on
  // the wire will get no answer.
  if (sent > 0) return true;
  Log::d(log_tag, __LINE__, "[%p] _qspStatus failed", user_);
  // Set before the event, so a handler that asks for the status already sees Failed. HandlerFrame
  // uses the opposite order because there the step waits on another thread; here the step itself
  // makes this call and cannot return early.
  SetStatus(kQspStatusFailed);
  // It ends the dialog: the one failure the host hears of this start.
  DeliverLocalFailure(fail_text, kSendOrReceiveFailure, true);
  return false;
}

void qspSessionBase::TakeKeepAliveIntervals() {
  const IQspRequestParam::ConnectSettings s = param_->GetConnectSettings();
  ping_interval_ms_.store(s.ping_interval_ms);
  heartbeat_interval_ms_.store(s.heartbeat_interval_ms);
}

void qspSessionBase::CloseAgentNow() {
  // Comes first because the close below can block behind one running on another thread, and steps
  // waiting for an answer should not wait for that too.
  MarkClosedHere();
  agent_->setStatus(transport::engine::Status_Stopped);
  // The peer has had its time (the step's wait): no further wait for its Close.
  agent_->close(transport::kCloseNormal, 0);
}

int qspSessionBase::sendPcmVoice(const unsigned char* data, size_t len) {
  // A null pointer is accepted only with length 0, which goes on to the agent as an empty frame.
  // The session status is not consulted here, unlike in sendAction.
  if (data == nullptr && len > 0) return -1;
  return agent_->SendBinary(data, len);
}

// The base has no commands of its own, so these three touch neither the connection nor the status.
// They are virtual for the flavours to replace.
bool qspSessionBase::initialize() { return true; }
bool qspSessionBase::start() { return true; }
bool qspSessionBase::shutdown() { return false; }

int qspSessionBase::ping() {
  const int result = agent_->Ping();
  Log::v(kTag, __LINE__, "[%p] PING result %d", user_, result);
  return result;
}

bool qspSessionBase::close(bool async) { return close(async, transport::kCloseNormal); }

bool qspSessionBase::close(bool async, int code) {
  // Joined on the calling thread even for an asynchronous close, so no form of close may be called
  // from the keep-alive thread.
  waitExitPing();
  if (async) {
    StartAsyncClose(code);
  } else {
    agent_->close(code);
  }
  return true;
}

// The lock covers both the test and the creation, so two final events cannot start two threads. A
// finished thread stays joinable until it is joined, so the first close code wins: after a close
// with 1008, a later request with 1000 does nothing.
void qspSessionBase::StartAsyncClose(int code) {
  std::lock_guard<std::mutex> lock(close_mutex_);
  // One close does the job; a later final event finds it started.
  if (close_thread_.joinable()) return;
  try {
    // Capturing this is sound because StopAllThreads joins the thread before the session's members
    // are destroyed.
    close_thread_ = std::thread([this, code] {
      transport::engine::SetThreadName("qsp_async_close");
      Log::d(kTag, __LINE__, "[%p] aync close wsa ->", user_);
      agent_->close(code);
    });
  } catch (const std::system_error& e) {
    // No thread: the agent stops its own loop when closed from the receive thread.
    Log::e(kTag, __LINE__, "[%p] close thread not started (%s), closing here", user_, e.what());
    agent_->close(code);
  }
}

std::string qspSessionBase::MaskCredential(std::string text) {
  const std::string credential = param_->GetConnectSettings().credential;
  // Needed for the loop below: an empty search string matches at every position, so masks would be
  // inserted all through the text.
  if (credential.empty()) return text;
  const std::string masked = convsdk::MaskSecret(credential);
  // Each search resumes behind the mask just written, so a mask that happened to contain the
  // credential would not be replaced again. For example, with a 20-character credential found at 5
  // and an 8-character mask, the next search starts at 13.
  for (size_t at = text.find(credential); at != std::string::npos;
       at = text.find(credential, at + masked.size())) {
    text.replace(at, credential.size(), masked);
  }
  return text;
}

bool qspSessionBase::cancel() {
  Log::d(kTag, __LINE__, "[%p] cancel start", user_);
  MarkClosedHere();  // first: a waiting step must not wait for the keep-alive's end
  waitExitPing();
  agent_->close();
  Log::d(kTag, __LINE__, "[%p] Send cancel", user_);
  waitExit();
  // Written last and without a condition, so it replaces any Failed that a step woken by
  // MarkClosedHere has recorded meanwhile.
  SetStatus(kQspStatusCancelled);
  return true;
}

void qspSessionBase::waitExit() {
  Log::d(kTag, __LINE__, "[%p] qspSessionBase ready exit", user_);
  Log::d(kTag, __LINE__, "[%p] qspSessionBase start waiting exit", user_);
  agent_->Join();
  Log::d(kTag, __LINE__, "[%p] qspSessionBase waiting exit done", user_);
  Log::d(kTag, __LINE__, "[%p] waitExit done", user_);
}

// With a bound of 1000 ms and 5 ms sleeps, the socket is checked about 200 times at most.
// exit_mutex_ is held throughout, the forced close included, so a second caller waits for the
// first to finish and then finds the socket's state settled.
void qspSessionBase::WaitSocketGone(const char* log_tag, const char* session_name) {
  Log::d(log_tag, __LINE__, "[%p] %s start waiting exit ->", user_, session_name);
  std::lock_guard<std::mutex> lock(exit_mutex_);
  // A deadline, not a count of sleeps: on a loaded machine each sleep overruns.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSocketGoneWaitMs);
  // Read before the loop, so a socket that has already gone costs no sleep.
  bool open = agent_->IsSocketOpen();
  while (open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    open = agent_->IsSocketOpen();
  }
  // Holds the reading taken after the last sleep, so a socket that went during that sleep is not
  // closed by force.
  if (open) {
    Log::w(log_tag, __LINE__, "[%p] wait _wsa close timeout, close force.", user_);
    CloseAgentNow();
  }
  Log::d(log_tag, __LINE__, "[%p] %s waiting exit done", user_, session_name);
}

// Failed and Cancelled count as not before the start. A Close with 1000 that arrives after a local
// failure is therefore handled as an orderly end and not as a second failed start.
bool qspSessionBase::ClosedBeforeStart() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return qsp_status_ == kQspStatusBegin || qsp_status_ == kQspStatusInitialized;
}

// Moves the status forward only: Begin to Initialized to Started, or from either of the first two
// to Failed. Started, Failed and Cancelled are left as they are, so a late event cannot revive a
// session that has failed or been cancelled.
void qspSessionBase::UpdateStatusFor(int type) {
  // In Begin any other non-final event counts as the answer to the initialise step, so this type
  // has to be left out before the status is looked at.
  if (type == QspEvent::kNetworkStatus) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    const bool final_event =
        type == QspEvent::kConversationFailed || type == QspEvent::kConversationCompleted;
    if (qsp_status_ == kQspStatusBegin) {
      // A completion counts as a failure here too, since the dialog ended before it began. A
      // Started event that arrives in Begin moves the status one step only, to Initialized.
      qsp_status_ = final_event ? kQspStatusFailed : kQspStatusInitialized;
      changed = true;
    } else if (qsp_status_ == kQspStatusInitialized) {
      Log::i(kTag, __LINE__, "[%p] msg type:%d, current qspStatus:%d", user_, type, qsp_status_);
      if (final_event) {
        qsp_status_ = kQspStatusFailed;
        changed = true;
      } else if (type == QspEvent::kConversationStarted) {
        qsp_status_ = kQspStatusStarted;
        changed = true;
      } else {
        Log::i(kTag, __LINE__, "[%p] waiting Started ...", user_);
      }
    }
  }
  if (changed) status_cv_.notify_all();
}

// A frame becomes at most one event: a Close is sorted by its code, anything else goes through the
// converter. The order of status change, close and delivery then depends on whether the event is
// final. For example, a Close with 1000 in status 2 gives a completion, in status 1 a failure with
// code 51, and a Close with 1011 gives a failure with code 1011 in either.
void qspSessionBase::HandlerFrame(util::WebsocketFrame frame) {
  std::unique_ptr<QspEvent> event;
  int close_code = transport::kCloseNormal;  // this side's Close when the event ends the session
  if (frame.type == kOpcodeClose) {
    // Masked at once because the reason goes both into the log and into the event texts below.
    const std::string reason = MaskCredential(std::string(frame.data.begin(), frame.data.end()));
    Log::w(kTag, __LINE__, "[%p] recv CLOSED(%d): %s", user_, frame.closeCode, reason.c_str());
    if (frame.closeCode == kReceiveFailureClose) {
      event.reset(new QspEvent(reason, kSendOrReceiveFailure, QspEvent::kConversationFailed, true));
    } else if ((frame.closeCode == transport::kCloseNormal ||
                frame.closeCode == transport::kCloseGoingAway ||
                frame.closeCode == transport::kCloseNoStatus) &&
               !ClosedBeforeStart()) {
      // An orderly end, with or without a reason.
      event.reset(converter_->convertClosedResult(frame));
      // The converter may have no event for this Close; the completion is then built from the
      // reason and the code, so an orderly end is still reported.
      if (!event) {
        event.reset(new QspEvent(reason, frame.closeCode, QspEvent::kConversationCompleted));
      }
    } else if (frame.closeCode == transport::kCloseNormal ||
               frame.closeCode == transport::kCloseGoingAway ||
               frame.closeCode == transport::kCloseNoStatus) {
      // Closed before the dialog started: the start failed, whatever the code says.
      std::string text = "the service closed the connection before the dialog started (code " +
                         std::to_string(frame.closeCode) + ")";
      if (!reason.empty()) text += ": " + reason;
      event.reset(new QspEvent(text, kSendOrReceiveFailure, QspEvent::kConversationFailed, true));
    } else {
      // Any other code says the service gave up on the dialog: a failure, not an end.
      std::string text =
          "the service closed the connection with code " + std::to_string(frame.closeCode);
      if (!reason.empty()) text += ": " + reason;
      event.reset(new QspEvent(text, frame.closeCode, QspEvent::kConversationFailed, true));
    }
  } else {
    // An empty message carries nothing to convert: it yields no event and leaves the status alone.
    if (frame.data.empty()) return;
    try {
      event.reset(converter_->convertResult(frame));
    } catch (const util::ExceptionWithString& e) {
      event.reset(new QspEvent(MaskCredential(e.what()), e.getErrorcode(),
                               QspEvent::kConversationFailed, true));
      close_code = transport::kClosePolicyViolation;
    }
    // Without an event the frame is dropped and the session carries on; the lines below all
    // dereference it.
    if (!event) {
      Log::e(kTag, __LINE__, "[%p] should never happen.. event null", user_);
      return;
    }
  }
  // Kept in a local because Deliver moves the event away, while the type is still needed for the
  // last status update.
  const int type = event->getMsgType();
  if (type == QspEvent::kOtherMessage && mode_ == util::RequestMode::CORVANE) {
    ModifyQspEvent(event.get());
  }
  if (type == QspEvent::kConversationStarted) {
    // Stored before the status wakes a waiting start, so every command after it carries
    // the service's id.
    if (mode_ == util::RequestMode::DUPLEX) {
      const std::string id = converter_->getLastSessionId();
      param_->setParam("SessionId", id.c_str());
      Log::i(kTag, __LINE__, "[%p] get session_id %s from server in duplex mode when STARTED.",
             user_, convsdk::ShortText(id).c_str());
    } else {
      const std::string id = converter_->getLastDialogId();
      param_->setParam("DialogId", id.c_str());
      Log::i(kTag, __LINE__, "[%p] get dialog_id %s from server when STARTED.", user_,
             convsdk::ShortText(id).c_str());
    }
  }
  // A final event reaches the handler before the status changes, so a start or initialise
  // that fails on it returns only after its failure has been reported.
  const bool final_event =
      type == QspEvent::kConversationFailed || type == QspEvent::kConversationCompleted;
  // Other events change the status first, so a handler told of Started in an initialized session
  // can call sendAction from that very call and is not refused for its status.
  if (!final_event) UpdateStatusFor(type);

  if (type == QspEvent::kConversationFailed) {
    if (event->getTerminate()) {
      Log::w(kTag, __LINE__,
             "[%p] qspSessionBase will close in ConvEngine before handlerframe because of "
             "terminate.",
             user_);
    } else if (disconnect_flag.load()) {
      Log::w(kTag, __LINE__,
             "[%p] qspSessionBase will close before handlerframe and after StopConveration with "
             "Error event.",
             user_);
    } else {
      Log::w(kTag, __LINE__, "[%p] failure event ends the session: closing the connection",
             user_);
    }
    // No half-open session: whatever failed, the connection goes, and the event says so.
    event->terminate = true;
    agent_->setStatus(transport::engine::Status_Stopped);
    // Asynchronous because this runs on the receive thread, which a full close would have to wait
    // for. The close is started before the handler is told, so it does not depend on how long the
    // handler takes.
    close(true, close_code);
    Deliver(std::move(*event));
  } else if (type == QspEvent::kConversationCompleted) {
    Log::i(kTag, __LINE__, "[%p] qspSessionBase will close after completed event.", user_);
    agent_->setStatus(transport::engine::Status_Stopped);
    close(true);
    Deliver(std::move(*event));
  } else if (type == QspEvent::kConversationStarted) {
    // Tested ahead of disconnect_flag, so Started gets through, as final events do, even after
    // this side has begun to disconnect. The remaining types are dropped then.
    Deliver(std::move(*event));
  } else if (disconnect_flag.load()) {
    // Events after this side's own disconnect are expected: nothing is wrong.
    Log::d(kTag, __LINE__,
           "[%p] disconnect_flag is %s, should ignore msg_type:%d(39:NetworkStatus) ...", user_,
           "true", type);
  } else {
    Deliver(std::move(*event));
  }
  if (final_event) UpdateStatusFor(type);
}

// Example: {"payload":{"output":{"event":"HeartBeat"}}} with a latency of 42 comes back with
// "heart_beat_latency":42 inside payload, beside output. A text that is empty, does not parse or
// lacks these objects is left untouched.
bool AddHeartBeatLatency(std::string* text, const std::function<bool(uint64_t*)>& latency,
                         std::string* name, void* user) {
  if (text == nullptr || text->empty()) return false;
  convjson::Value root;
  if (!convsdk::json::Parse(*text, &root)) return false;
  const convjson::Value& payload = convsdk::json::Member(root, "payload");
  const convjson::Value& output = convsdk::json::Member(payload, "output");
  std::string event_name;
  if (!payload.isObject() || !output.isObject() ||
      !convsdk::json::GetString(output, "event", &event_name)) {
    return false;
  }
  Log::d(kTag, __LINE__, "[%p] name:%s", user, event_name.c_str());
  // Set before the heartbeat test, so the caller learns the event name even when the result is
  // false.
  if (name != nullptr) *name = event_name;
  uint64_t ms = 0;
  if (event_name != "HeartBeat" || !latency || !latency(&ms)) return false;
  root["payload"]["heart_beat_latency"] = static_cast<convjson::UInt64>(ms);
  *text = convsdk::json::WriteCompact(root);
  return true;
}

void qspSessionBase::ModifyQspEvent(QspEvent* event) {
  if (event == nullptr) return;
  std::string text = event->getResponse();
  // With no transport there is nothing to measure: returning false makes AddHeartBeatLatency leave
  // the text alone, and the event keeps its response.
  const auto latency = [this](uint64_t* ms) {
    if (agent_->getTcp() == nullptr) return false;
    *ms = agent_->getTcp()->latencyStat.getHeartBeatLatencyNow();
    return true;
  };
  if (AddHeartBeatLatency(&text, latency, nullptr, user_)) event->setResponse(text);
}

std::string qspSessionBase::CommandForAction(ActionType action) {
  switch (action) {
    case kSendHumanSpeech:
      return param_->getSendHumanSpeechEvent();
    case kStopHumanSpeech:
      return param_->getStopHumanSpeechEvent();
    case kCancelHumanSpeech:
      return param_->getCancelHumanSpeechEvent();
    case kHumanRequestToSpeak:
      return param_->getHumanRequestToSpeakEvent();
    case kHumanListeningStarted:
      return param_->getHumanListeningStartedEvent();
    case kHumanListeningEnded:
      return param_->getHumanListeningEndedEvent();
    case kAvatarStateChanged:
      return param_->getAvatarStateChanged();
    case kRequestToRespond: {
      std::string text = param_->getRequestToRespondEvent();
      // These values belong to one request, so they are emptied once the text holds them;
      // otherwise the next request would repeat them. This happens before sendAction sends, so a
      // retry after a failed send needs them set again.
      for (const char* key : {"RespondType", "RespondText", "ExtraInfo", "RequestToRespondParams"}) {
        param_->setParam(key, "");
      }
      return text;
    }
    case kHeartBeat:
      return param_->getHeartBeatEvent();
    case kSendCustomMessage: {
      std::string text = param_->getSendCustomMessageEvent();
      param_->setParam("CustomMessage", "");
      return text;
    }
  }
  // Reached only for a value outside the cases above.
  return std::string();
}

bool qspSessionBase::sendAction(ActionType action) {
  Log::d(kTag, __LINE__, "[%p] qspSessionBase send action", user_);
  const int status = GetStatus();
  // Refused before the command is built, so the one-time parameters that CommandForAction empties
  // survive for a later attempt. The status lock is not held during the send; if the connection
  // closes in between, the agent's result decides.
  if (status != kQspStatusStarted) {
    Log::e(kTag, __LINE__, "[%p] qspSessionBase send action with illegal state[%d]", user_,
           status);
    return false;
  }
  const std::string text = CommandForAction(action);
  Log::i(kTag, __LINE__, "[%p] Send action command with header(%d): %s", user_,
         static_cast<int>(text.size()), CommandForLog(text).c_str());
  const int sent = agent_->SendText(text);
  Log::d(kTag, __LINE__, "[%p] Send action command done, text len:%dbytes", user_, sent);
  return sent > 0;
}

bool qspSessionBase::updateAttributes(convjson::Value value) {
  Log::d(kTag, __LINE__, "[%p] qspSessionBase update attributes", user_);
  const int status = GetStatus();
  if (status != kQspStatusStarted) {
    Log::e(kTag, __LINE__, "[%p] qspSessionBase update attributes with illegal state[%d]", user_,
           status);
    return false;
  }
  // Only fills the second parameter of getUpdateAttributes; its content is not read.
  std::string unused;
  const std::string text = param_->getUpdateAttributes(value, unused);
  // Attribute texts can be long: one of 1023 bytes is logged whole, though masked, and one of 1024
  // bytes by its size only.
  if (text.size() > kLongCommandLog) {
    Log::i(kTag, __LINE__, "[%p] Update attributes command with header(%d)", user_,
           static_cast<int>(text.size()));
  } else {
    Log::i(kTag, __LINE__, "[%p] Update attributes command with header(%d): %s", user_,
           static_cast<int>(text.size()), qsp_text::MaskCommandSecrets(text).c_str());
  }
  const int sent = agent_->SendText(text);
  Log::d(kTag, __LINE__, "[%p] Update attributes command done, text len:%dbytes", user_, sent);
  return sent > 0;
}
