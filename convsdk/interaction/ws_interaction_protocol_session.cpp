// The WebSocket protocol's session handlers (connect, start, stop, exit on
// "ws_int_pro_thread"), its dialog commands, the audio path and the updates.

#include <memory>
#include <string>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/ws_int_pro_on_message.h"
#include "convsdk/interaction/ws_interaction_protocol.h"
#include "convsdk/interaction/ws_interaction_protocol_params.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

using logsdk::Log;

namespace {
constexpr const char* kTag = "WsInteractionProtocol";
// UpdateInfo logs its input only up to this many bytes: a text of 1023 bytes is logged whole, one
// of 1024 bytes is applied but not logged.
constexpr size_t kLongLogText = 1023;
// The connected event names this caller and line in its trace.
constexpr const char* kConnectedCaller = "HandleIntProCmdConnect";
constexpr int kConnectedLine = 971;

// Pairs the action a posted command sends with the log format for its failure; that format is used
// with the owner handle as its single argument, so it must hold exactly one "[%p]".
struct ActionSpec {
  ActionType action;
  const char* failure_line;
};

// The default branch serves MSG_WS_CMD_REQUEST_TO_RESPOND, but any id without a case lands there
// too. A new action command needs its own case, or it would go out as kRequestToRespond.
ActionSpec ActionOf(int what) {
  switch (what) {
    case WsInteractionProtocol::MSG_WS_CMD_SEND_HUMAN_SPEECH:
      return {::kSendHumanSpeech, "[%p] send human speech failed."};
    case WsInteractionProtocol::MSG_WS_CMD_STOP_HUMAN_SPEECH:
      return {::kStopHumanSpeech, "[%p] stop human speech failed."};
    case WsInteractionProtocol::MSG_WS_CMD_CANCEL_HUMAN_SPEECH:
      return {::kCancelHumanSpeech, "[%p] cancel human speech failed."};
    case WsInteractionProtocol::MSG_WS_CMD_HUMAN_REQUEST_TO_SPEAK:
      return {::kHumanRequestToSpeak, "[%p] human request to speak failed."};
    case WsInteractionProtocol::MSG_WS_CMD_HUMAN_LISTENING_STARTED:
      return {::kHumanListeningStarted, "[%p] human listening started failed."};
    case WsInteractionProtocol::MSG_WS_CMD_HUMAN_LISTENING_ENDED:
      return {::kHumanListeningEnded, "[%p] human listening ended failed."};
    case WsInteractionProtocol::MSG_WS_CMD_AVATAR_STATE_CHANGED:
      return {::kAvatarStateChanged, "[%p] avatar state changed failed."};
    default:
      return {::kRequestToRespond, "[%p] request to respond failed."};
  }
}
}  // namespace

// ---- session handlers ("ws_int_pro_thread")

int WsInteractionProtocol::HandleIntProCmdConnect(EasyMessage& msg) {
  // Only the null test runs under request_mutex_; the cancel and the delete below come after the
  // lock is released.
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    held = qsp_request_ != nullptr;
  }
  if (held) {
    Log::e(kTag, __LINE__, "[%p] start with non-null request, show destroy first.", owner_);
    ClientCallScope teardown(this, kInTeardown);
    {
      RequestUse old(this);
      if (old) old->Cancel();
    }
    DeleteRequest();
  }
  // No request exists now, so nobody reads the table while it is filled.
  RegisterRelay(&speech_callback_, WsIntProOnMessage, this);
  // One copy taken under protocol_mutex serves both the choice of request flavour and the
  // parameter mapping, so an update from another thread cannot change the version between the two.
  QspConfig config;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    config = qsp_config;
  }
  QspRequest* created = nullptr;
  // Versions 2 and 3 have their own request flavours; every other value, such as 0 or 1, gets the
  // plain duplex request. All three report through the same speech_callback_ table, so it has to
  // be filled before this point.
  switch (config.GetWsProtocolVer()) {
    case 2:
      created = qsp_client_.createDuplexConversationRequestV2(&speech_callback_, nullptr);
      break;
    case 3:
      created = qsp_client_.createCorvaneConversationRequest(&speech_callback_, nullptr, owner_);
      break;
    default:
      created = qsp_client_.createDuplexConversationRequest(&speech_callback_, nullptr);
      break;
  }
  if (created == nullptr) {
    Log::e(kTag, __LINE__, "[%p] create conversation failed.", owner_);
    return kNoInteractionProtocol;
  }
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    qsp_request_.reset(created);
  }
  ConvEngine* const engine = conv_engine;
  WsConnectSettings settings;
  // Connect placed the ConvMode in param1; the mapping turns it into text, for example 1 into
  // "duplex" and 2 into "push2talk".
  settings.mode = msg.param1;
  settings.sdk_version = VersionUtils::GetVersion();
  settings.owner = owner_;
  // Without an engine the three times stay 0, which the mapping reads as not set. The connect
  // still goes ahead, but it returns 0 further down without a connected event.
  if (engine != nullptr) {
    const ConvConfig& engine_config = engine->GetConvConfig();
    settings.recv_timeout_ms = engine_config.GetConvRecvTimeout();
    settings.ping_interval_ms = engine_config.GetPingIntervalMs();
    settings.heartbeat_interval_ms = engine_config.GetHeartBeatIntervalMs();
  }
  int ret = 0;
  std::string request_task_id;
  {
    // One use spans the parameter setup, the connect and the read of the task id, so all three act
    // on the same request. The parameters have to be in place before Connect is called.
    RequestUse use(this);
    QspRequestSink sink(use.get());
    ApplyConnectParams(config, settings, &sink);
    {
      ClientCallScope busy(this, kInConnect);
      // The abort flag is read inside the kInConnect scope. If it is already set, Connect is not
      // called and the result is kConnectionFailed, handled like a failed connect.
      ret = connect_aborted_.load() ? kConnectionFailed : use->Connect();
    }
    if (ret == 0) request_task_id = use->GetParam("TaskId");
  }
  // A failed connect leaves protocol_state as it was and the request in place; the next connect
  // finds that request, cancels it and deletes it before creating a new one.
  if (ret != 0) {
    // The request has reported the failure through the relay already.
    Log::e(kTag, __LINE__, "[%p] qsp connect failed with %d, session_state %d", owner_, ret,
           GetSessionState());
    return ret;
  }
  // Stored only after Connect has returned 0. HandleIntProCmdExit stops and deletes a request only
  // in this state or in the start and stop states.
  protocol_state.store(kAcSessionStateConnect, std::memory_order_release);
  std::string engine_task_id;
  std::string local_task_id;
  std::string session_id;
  if (engine != nullptr) {
    engine_task_id = engine->GetQspConfig().GetTaskId();
    local_task_id = engine->GetConvConfig().GetLocalTaskId();
    session_id = engine->GetConvConfig().GetSessionId();
  }
  Log::i(kTag, __LINE__,
         "[%p] session_state kAcSessionStateConnect with task_id(%s) in IntPro and task_id(%s) "
         "local_task_id(%s) in QspConfig.",
         owner_, ShortText(request_task_id).c_str(), ShortText(engine_task_id).c_str(),
         local_task_id.c_str());
  // The id reported by the request wins. With "a" from the request and "b" from the engine the
  // event carries "a"; with an empty request id it carries "b".
  const std::string event_task_id = request_task_id.empty() ? engine_task_id : request_task_id;
  if (engine == nullptr) return 0;
  // Fills in a missing engine task id only. An id the engine already holds is kept, even when the
  // request reports a different one.
  if (!request_task_id.empty() && engine_task_id.empty()) {
    Log::i(kTag, __LINE__,
           "[%p] Update TaskId in QspConfig from (%s) to (%s), and LocalTaskId in QspConfig is "
           "(%s).",
           owner_, ShortText(engine_task_id).c_str(), ShortText(request_task_id).c_str(),
           local_task_id.c_str());
    engine->GetQspConfig().SetTaskId(request_task_id);
  }
  // Made here, not by the service: it goes to the host directly, outside the pipeline.
  ConvEvent connected(ConvEvent::kConversationConnected, event_task_id, session_id, local_task_id);
  // With no policy the event is dropped and the connect still counts as successful.
  if (std::shared_ptr<ConvProcessPolicy> policy = engine->GetProcessPolicy()) {
    policy->AbsCallbackEventToUser(connected, kConnectedCaller, kConnectedLine);
  }
  return 0;
}

// Starts the request that connect created. The posted mode is not used here, because the request
// received its mode among the connect parameters.
int WsInteractionProtocol::HandleIntProCmdStart(EasyMessage& msg) {
  (void)msg;
  int ret = 0;
  {
    // The block closes both the use and the kInStart scope before the failure path below deletes
    // the request.
    RequestUse use(this);
    if (!use) {
      Log::e(kTag, __LINE__, "[%p] start with null QSP request", owner_);
      return kQspSessionFailed;
    }
    ClientCallScope busy(this, kInStart);
    ret = connect_aborted_.load() ? kConnectionFailed : use->Start();
  }
  // Unlike a failed connect, a failed start deletes the request at once. A further start would
  // then find none and return kQspSessionFailed, so the host has to connect again first.
  if (ret != 0) {
    Log::w(kTag, __LINE__, "[%p] start QSP failed! ret:%d.", owner_, ret);
    ClientCallScope teardown(this, kInTeardown);
    DeleteRequest();
    return ret;
  }
  protocol_state.store(kAcSessionStateStart, std::memory_order_release);
  Log::i(kTag, __LINE__, "[%p] session_state kAcSessionStateStart", owner_);
  return 0;
}

// Stops the dialog without force but keeps the request object; HandleIntProCmdExit is the handler
// that deletes it afterwards.
int WsInteractionProtocol::HandleIntProCmdStop(EasyMessage& msg) {
  (void)msg;
  if (!DialogConnected()) return kConnectionFailed;
  int ret = 0;
  {
    RequestUse use(this);
    if (!use) {
      Log::e(kTag, __LINE__, "[%p] stop with null QSP request", owner_);
      return kConnectionFailed;
    }
    ClientCallScope closing(this, kInStop);
    ret = use->Stop(false);
  }
  // On failure protocol_state is left alone, so it does not claim a stop that was refused.
  if (ret != 0) {
    Log::e(kTag, __LINE__, "[%p] qsp stop failed.", owner_);
    return ret;
  }
  protocol_state.store(kAcSessionStateStop, std::memory_order_release);
  Log::i(kTag, __LINE__, "[%p] session_state kAcSessionStateStop", owner_);
  return 0;
}

// Ends the session: stops the dialog if it is still connected, then deletes the request. A nonzero
// param1 is handed to the request as the force flag. With no request there is nothing to end and
// the result is 0.
int WsInteractionProtocol::HandleIntProCmdExit(EasyMessage& msg) {
  const bool force = msg.param1 != 0;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (!qsp_request_) return 0;
  }
  const int32_t state = GetSessionState();
  Log::v(kTag, __LINE__, "[%p] HandleIntProCmdExit with session state:%d", owner_, state);
  if (state != kAcSessionStateConnect && state != kAcSessionStateStart &&
      state != kAcSessionStateStop) {
    // Release deletes it after the thread has ended.
    Log::w(kTag, __LINE__, "[%p] invalid QSP session state(%d)", owner_, state);
    return 0;
  }
  int ret = 0;
  // Stays open to the end of the handler, so it covers the deletion as well as the stop.
  ClientCallScope closing(this, kInStop);
  // A dialog that is no longer connected skips the stop and goes straight to deletion. When Stop
  // fails, the state still moves to stop and the request is still deleted; the error only becomes
  // the return value.
  if (DialogConnected()) {
    {
      RequestUse use(this);
      if (use) ret = use->Stop(force);
    }
    protocol_state.store(kAcSessionStateStop, std::memory_order_release);
  }
  Log::i(kTag, __LINE__, "[%p] HandleIntProCmdExit delete QSP request", owner_);
  DeleteRequest();
  return ret;
}

// Shared handler for all the dialog commands: it sets whatever parameters the command carries on
// the request, then sends the matching action. Parameters must precede SendAction, since the
// action goes out with what the request holds at that moment.
int WsInteractionProtocol::HandleIntProCmdAction(EasyMessage& msg) {
  const int what = msg.what;
  const ActionSpec spec = ActionOf(what);
  int ret = 0;
  if (what == MSG_WS_CMD_AVATAR_STATE_CHANGED) {
    // Takes over the heap object made by SendAvatarStateChanged, so each return below frees it.
    // Clearing msg.data leaves the message without a second owner.
    std::unique_ptr<AvatarState> state(static_cast<AvatarState*>(msg.data));
    msg.data = nullptr;
    RequestUse use(this);
    if (!use || !state) {
      Log::e(kTag, __LINE__, "[%p] avatar state changed with null QSP request", owner_);
      return kConnectionFailed;
    }
    use->SetExtendConfig("seq_id", convjson::Value(static_cast<convjson::Int64>(state->seq_id)));
    use->SetExtendConfig("from_state",
                         convjson::Value(static_cast<convjson::Int64>(state->from_state)));
    use->SetExtendConfig("to_state",
                         convjson::Value(static_cast<convjson::Int64>(state->to_state)));
    ret = use->SendAction(spec.action);
  } else {
    if (!DialogConnected()) return kConnectionFailed;
    RequestUse use(this);
    if (!use) {
      Log::e(kTag, __LINE__, "[%p] %s with null QSP request", owner_, WsCallName(what));
      return kConnectionFailed;
    }
    if (what == MSG_WS_CMD_HUMAN_REQUEST_TO_SPEAK) {
      use->SetParam("InterruptionAction", msg.str.c_str());
    } else if (what == MSG_WS_CMD_REQUEST_TO_RESPOND) {
      // Set here, with the call's own text: another caller cannot swap them in between.
      RespondRequest request;
      // The message carries only the text, so it is parsed again here. SendRequestToRespond has
      // already refused text that is not JSON, before posting.
      if (ParseRespondRequest(msg.str, &request)) {
        QspRequestSink sink(use.get());
        ApplyRespondRequest(request, &sink);
      }
    }
    ret = use->SendAction(spec.action);
  }
  if (ret != 0) Log::e(kTag, __LINE__, spec.failure_line, owner_);
  return ret;
}

// ---- audio (caller's thread, no lock of this protocol)

int WsInteractionProtocol::SendData(char* data, int length) {
  // A null pointer is accepted only with length 0. Negative lengths must stop here because the
  // push casts the length to size_t, where -1 would become the largest possible size.
  if (length < 0 || (data == nullptr && length > 0)) {
    Log::e(kTag, __LINE__, "[%p] send voice refused: %d bytes at %p", owner_, length,
           static_cast<void*>(data));
    return kInvalidParameters;
  }
  return HandleIntProCmdPushData(data, length);
}

// Reports only a lost dialog to the caller, as kConnectionFailed. A missing request and a failed
// send are logged and return 0, so a 0 does not prove that the audio was sent.
int WsInteractionProtocol::HandleIntProCmdPushData(const char* data, int len) {
  RequestUse use(this);
  if (!use) {
    Log::e(kTag, __LINE__, "[%p] send voice with null QSP request", owner_);
    return 0;
  }
  if (!DialogConnected()) return kConnectionFailed;
  if (use->SendAudio(data, static_cast<size_t>(len)) < 0) {
    Log::w(kTag, __LINE__, "[%p] send audio failed", owner_);
  }
  return 0;
}

// ---- posted operations

int WsInteractionProtocol::Connect(const QspConfig& config, ConvMode mode) {
  // The refusal comes before the configuration is stored, so a refused call leaves qsp_config
  // unchanged.
  if (const int refused = RefuseFromThisThread(MSG_WS_CMD_CONNECT)) return refused;
  {
    // Stored before the command is posted, because HandleIntProCmdConnect copies qsp_config rather
    // than receiving it in the message. The lock ends before the wait, since the handler takes the
    // same mutex.
    std::lock_guard<std::mutex> lock(protocol_mutex);
    qsp_config = config;
  }
  EasyMessage msg;
  msg.what = MSG_WS_CMD_CONNECT;
  msg.param1 = mode;
  return PostAndWait(msg);
}

// Posts a start after replacing qsp_config. The start handler does not apply that configuration to
// the request; its parameters were set at connect.
int WsInteractionProtocol::Start(const QspConfig& config, ConvMode mode) {
  if (const int refused = RefuseFromThisThread(MSG_WS_CMD_START)) return refused;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    qsp_config = config;
  }
  EasyMessage msg;
  msg.what = MSG_WS_CMD_START;
  msg.param1 = mode;
  return PostAndWait(msg);
}

int WsInteractionProtocol::Stop() {
  EasyMessage msg;
  msg.what = MSG_WS_CMD_STOP;
  return PostAndWait(msg);
}

// For commands that carry nothing but their id. The expansion contains the return, so it has to be
// the last statement of the function using it; the do/while form makes it one statement with its
// semicolon.
#define WS_POST_COMMAND(id)  \
  do {                       \
    EasyMessage msg;         \
    msg.what = (id);         \
    return PostAndWait(msg); \
  } while (0)

int WsInteractionProtocol::SendHumanSpeech() { WS_POST_COMMAND(MSG_WS_CMD_SEND_HUMAN_SPEECH); }
int WsInteractionProtocol::StopHumanSpeech() { WS_POST_COMMAND(MSG_WS_CMD_STOP_HUMAN_SPEECH); }
int WsInteractionProtocol::CancelHumanSpeech() { WS_POST_COMMAND(MSG_WS_CMD_CANCEL_HUMAN_SPEECH); }
int WsInteractionProtocol::SendHumanListeningStarted() {
  WS_POST_COMMAND(MSG_WS_CMD_HUMAN_LISTENING_STARTED);
}
int WsInteractionProtocol::SendHumanListeningEnded() {
  WS_POST_COMMAND(MSG_WS_CMD_HUMAN_LISTENING_ENDED);
}

#undef WS_POST_COMMAND

// The action text travels in the message and becomes the "InterruptionAction" parameter just
// before the handler sends the action.
int WsInteractionProtocol::SendHumanRequestToSpeak(std::string action) {
  EasyMessage msg;
  msg.what = MSG_WS_CMD_HUMAN_REQUEST_TO_SPEAK;
  msg.str = std::move(action);
  return PostAndWait(msg);
}

int WsInteractionProtocol::SendRequestToRespond(std::string json) {
  RespondRequest request;
  // Parsed only to refuse bad text before posting. The parsed members are discarded and the
  // handler receives the original text.
  if (!ParseRespondRequest(json, &request)) {
    Log::e(kTag, __LINE__, "[%p] wrong json format", owner_);
    return kInvalidParameters;
  }
  EasyMessage msg;
  msg.what = MSG_WS_CMD_REQUEST_TO_RESPOND;
  msg.str = std::move(json);
  return PostAndWait(msg);
}

int WsInteractionProtocol::SendAvatarStateChanged(std::string json) {
  AvatarState state;
  if (!ParseAvatarState(json, &state)) {
    Log::e(kTag, __LINE__, "[%p] wrong json format or no avatar state", owner_);
    return kInvalidParameters;
  }
  EasyMessage msg;
  msg.what = MSG_WS_CMD_AVATAR_STATE_CHANGED;
  // The values are copied to the heap because the message holds only a raw pointer; the handler
  // takes ownership of it.
  msg.data = new AvatarState(state);
  msg.len = static_cast<int32_t>(sizeof(AvatarState));
  return PostAndWait(msg);
}

int WsInteractionProtocol::ParseAndPushResponse(std::string json) {
  (void)json;
  return 0;
}

// ---- updates (caller's thread)

int WsInteractionProtocol::UpdateParameters(std::string json_text) {
  return ApplyParameterUpdate(json_text, false);
}

int WsInteractionProtocol::UpdateCustomParameters(std::string json_text) {
  return ApplyParameterUpdate(json_text, true);
}

// Applies an update to the stored configuration and, when a request exists, to that request too.
// With no request the sink stays null and the call still returns 0, having changed qsp_config
// alone.
int WsInteractionProtocol::ApplyParameterUpdate(const std::string& json_text, bool custom) {
  convjson::Value root;
  if (!json::Parse(json_text, &root)) {
    Log::e(kTag, __LINE__, "[%p] wrong json format", owner_);
    return kInvalidParameters;
  }
  // The use is taken before protocol_mutex, the same order as in UpdateInfo. It also has to
  // outlive the sink, which only borrows the request pointer.
  RequestUse use(this);
  std::unique_ptr<QspRequestSink> sink;
  if (use) sink = std::make_unique<QspRequestSink>(use.get());
  std::lock_guard<std::mutex> lock(protocol_mutex);
  if (custom) {
    ApplyCustomParameters(root, &qsp_config, sink.get(), owner_);
  } else {
    ApplyExtendUpdates(root, ExtendUpdateKind::kObjectsOnly, &qsp_config, sink.get(), owner_);
  }
  return 0;
}

// Sets the value on the current request only. Nothing is written to qsp_config, so a request
// created later does not get it from there.
int WsInteractionProtocol::SetQspParameter(std::string name, std::string value) {
  if (name.empty() || value.empty()) return kInvalidQspParameter;
  RequestUse use(this);
  if (!use) {
    Log::e(kTag, __LINE__, "[%p] set parameter %s with null QSP request", owner_, name.c_str());
    return kConnectionFailed;
  }
  return use->SetParam(name.c_str(), value.c_str());
}

int WsInteractionProtocol::UpdateInfo(std::string json_text) {
  if (!DialogConnected()) return kConnectionFailed;
  convjson::Value root;
  if (!json::Parse(json_text, &root)) {
    Log::e(kTag, __LINE__, "[%p] wrong json format", owner_);
    return kInvalidParameters;
  }
  if (json_text.size() <= kLongLogText) {
    Log::v(kTag, __LINE__, "[%p] Input: %s", owner_, json_text.c_str());
  }
  // Declared outside the block so that the extend parameters and the later UpdateAttributes call
  // reach the same request.
  RequestUse use(this);
  convjson::Value attributes;  // null: the task protocol sends the extend parameters
  {
    std::unique_ptr<QspRequestSink> sink;
    if (use) sink = std::make_unique<QspRequestSink>(use.get());
    std::lock_guard<std::mutex> lock(protocol_mutex);
    // Runs before the attributes check, so a call refused below has already stored its listed
    // members and passed them to the request.
    ApplyExtendUpdates(root, ExtendUpdateKind::kAnyNonNull, &qsp_config, sink.get(), owner_);
    // Every version but 3 requires an "attributes" object. For example, {"attributes":{"a":1}}
    // passes {"a":1} on, while {"attributes":5} is refused. Version 3 skips the check and leaves
    // attributes null.
    if (qsp_config.GetWsProtocolVer() != 3) {
      if (!json::Has(root, "attributes")) {
        Log::e(kTag, __LINE__, "[%p] Update invalid parameters.", owner_);
        result_code = kInvalidParameters;
        return kInvalidParameters;
      }
      attributes = json::Member(root, "attributes");
      if (!attributes.isObject()) {
        Log::e(kTag, __LINE__, "[%p] Update invalid attributes.", owner_);
        result_code = kInvalidParameters;
        return kInvalidParameters;
      }
    }
  }
  // The send runs without the API lock: nothing waits behind it but its own caller.
  int ret = kConnectionFailed;
  if (use) {
    ret = use->UpdateAttributes(attributes);
  } else {
    Log::e(kTag, __LINE__, "[%p] update info with null QSP request", owner_);
  }
  if (ret != 0) Log::e(kTag, __LINE__, "[%p] update info failed %d.", owner_, ret);
  StoreResult(ret);
  return ret;
}

// Parsing only checks that the text is JSON; the request is given the original text, not a
// rewritten form.
int WsInteractionProtocol::UpdateCustomMessage(std::string json_text) {
  if (!DialogConnected()) return kConnectionFailed;
  convjson::Value root;
  if (!json::Parse(json_text, &root)) {
    Log::e(kTag, __LINE__, "[%p] wrong json format", owner_);
    return kInvalidParameters;
  }
  int ret = kConnectionFailed;
  {
    RequestUse use(this);
    if (use) {
      // The message travels in a request parameter that the send clears: one at a time.
      std::lock_guard<std::mutex> lock(custom_message_mutex_);
      use->SetParam("CustomMessage", json_text.c_str());
      ret = use->SendAction(::kSendCustomMessage);
    } else {
      Log::e(kTag, __LINE__, "[%p] custom message with null QSP request", owner_);
    }
  }
  StoreResult(ret);
  return ret;
}

}  // namespace convsdk
