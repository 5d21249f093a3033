/*
 * Turns dialog operations into JSON command texts, built by a request generator, and passes them
 * up as events; received messages enter here too and update the ids and the protocol state. Start
 * creates the generator and Stop drops it, so commands between the two share its parameters. An
 * operation typically checks its preconditions and builds its text under protocol_mutex, lets the
 * lock go, and then calls HandUp. The result code is read under the same lock, before delivery.
 * Two configurations are in play: the local copy supplies the version and extend parameters, the
 * engine's supplies the task id.
 */
#include "convsdk/interaction/rtc_interaction_protocol.h"

#include <utility>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/rtc_protocol_messages.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "RtcIntPro";
// Values kept in protocol_state. Release compares them to decide whether a stop command is due,
// and ProtocolStateName turns them into words for the log.
constexpr int kStateInitialized = 1;
constexpr int kStateStarted = 3;
constexpr int kStateStopped = 4;
constexpr int kStateReleased = 6;

// An empty value makes no SetParam call, so a generator that is being reused keeps what it already
// held for that key.
void SetIfNotEmpty(QspRequestGenerator* generator, const char* key, const std::string& value) {
  if (!value.empty()) (void)generator->SetParam(key, value.c_str());
}

}  // namespace

RtcInteractionProtocol::RtcInteractionProtocol() : qsp_client(true) { protocol_state.store(0); }

RtcInteractionProtocol::~RtcInteractionProtocol() {
  logsdk::Log::i(kTag, __LINE__, "RtcInteractionProtocol destructor");
  // Clears the pointer without deleting: the engine is not owned here. The generator is freed by
  // its unique_ptr.
  conv_engine = nullptr;
  logsdk::Log::i(kTag, __LINE__, "RtcInteractionProtocol destructor done");
}

bool RtcInteractionProtocol::HasRequestGenerator() {
  std::lock_guard<std::mutex> lock(protocol_mutex);
  return request_generator != nullptr;
}

int RtcInteractionProtocol::Initialize(const IntProListener& l, const QspConfig& config,
                                       ConvEngine* engine) {
  std::lock_guard<std::mutex> lock(protocol_mutex);
  conv_engine = engine;
  listener = l;
  qsp_config = config;
  protocol_state.store(kStateInitialized);
  return 0;
}

// Takes no protocol_mutex itself, which is why callers can use it while they hold that lock. The
// shared_ptr keeps the policy alive while its flag is read.
bool RtcInteractionProtocol::Connected() {
  if (conv_engine == nullptr) return false;
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine->GetProcessPolicy();
  return policy && policy->connected.load() == 1;
}

// Must be called with protocol_mutex released: the listener way locks it again, and a std::mutex
// cannot be locked twice by one thread. Nothing is returned, so an operation's result does not
// tell whether a callback or policy was there to take the event.
void RtcInteractionProtocol::HandUp(const Outgoing& out) {
  // The format comes from the Outgoing, so any replacement for the default must hold exactly one
  // %s.
  logsdk::Log::i(kTag, __LINE__, out.log_format, ShortText(out.text).c_str());
  if (out.by_listener) {
    IntProListener target;
    {
      // The listener is copied under the lock and called after it, so the callback may call back
      // into the protocol without deadlock.
      std::lock_guard<std::mutex> lock(protocol_mutex);
      target = listener;
    }
    // The event is a local object; the pointer given to the callback is valid only until the
    // callback returns.
    ConvEvent event(out.text);
    if (target.callback != nullptr) target.callback(&event, target.engine);
    return;
  }
  if (conv_engine == nullptr) return;
  std::shared_ptr<ConvProcessPolicy> policy = conv_engine->GetProcessPolicy();
  if (!policy) {
    logsdk::Log::e(kTag, __LINE__, "no process policy, cannot hand up %s",
                   ShortText(out.text).c_str());
    return;
  }
  ConvEvent event(out.text);
  // The ids are read from the engine now, after the command was built. When ApplyTaskIdLocked has
  // just renewed the task id, the stamp therefore takes the renewed id, not the one from before
  // the command.
  ConvEvent copy(event, conv_engine->GetQspConfig().GetTaskId(),
                 conv_engine->GetConvConfig().GetDialogId());
  // Overrides the type that the event got from its text; the update-info and custom messages ask
  // for this.
  if (out.as_other_message) copy.SetMsgType(ConvEvent::kOtherMessage);
  policy->CallbackEventToUser(std::move(copy), policy->conv_session_state.load());
}

int RtcInteractionProtocol::Release(bool force) {
  (void)force;
  Outgoing stop;
  bool send = false;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    const int state = protocol_state.load();
    logsdk::Log::v(kTag, __LINE__, "QspAudioConv release with session state:%d", state);
    // A stopped state counts too, because a received "Stopped" leaves the generator in place.
    // After a local Stop the generator is gone, so Release then sends no second stop command.
    if (state == kStateStarted || state == kStateStopped) {
      if (request_generator && Connected()) {
        stop.text = request_generator->GetStopCommand();
        stop.by_listener = true;
        send = true;
      }
    } else {
      logsdk::Log::w(kTag, __LINE__, "invalid qsp session state(%d)", state);
    }
    // Stored in every case, also when the state was invalid for a stop, and before the command
    // goes up: a callback that runs during HandUp already finds state 6.
    protocol_state.store(kStateReleased);
  }
  if (send) HandUp(stop);
  return 0;
}

int RtcInteractionProtocol::Connect(const QspConfig& config, ConvMode mode) {
  (void)mode;
  std::lock_guard<std::mutex> lock(protocol_mutex);
  qsp_config = config;
  result_code = 0;
  return 0;
}

// Copies the configuration into the generator. The caller holds protocol_mutex and has checked
// that a generator exists, since the pointer is used here without a test.
void RtcInteractionProtocol::FillGeneratorLocked(const QspConfig& config, ConvMode mode) {
  QspRequestGenerator* generator = request_generator.get();
  SetIfNotEmpty(generator, "DeviceId", config.GetDeviceId());
  if (!config.GetDialogId().empty()) {
    logsdk::Log::i(kTag, __LINE__, "set dialog_id %s by user.",
                   ShortText(config.GetDialogId()).c_str());
    (void)generator->SetParam("DialogId", config.GetDialogId().c_str());
  }
  // Neither generator keeps an API key; it is offered as the other credentials are.
  SetIfNotEmpty(generator, "ApiKey", config.GetApiKey());
  SetIfNotEmpty(generator, "AppId", config.GetAppId());
  SetIfNotEmpty(generator, "WorkspaceId", config.GetWorkspaceId());
  SetIfNotEmpty(generator, "UserAgent", config.GetUserAgent());
  (void)generator->SetParam("SdkVersion", VersionUtils::GetVersion().c_str());
  // An empty word means the mode has no name to send; the generator's mode is then left alone.
  const char* mode_word = rtc_messages::ModeWord(mode);
  if (mode_word[0] != '\0') (void)generator->SetParam("Mode", mode_word);

  const convjson::Value rule = config.GetCustomParamsRule();
  if (!rule.isNull()) {
    logsdk::Log::d(kTag, __LINE__, "\tqsp set extend params rule: %s",
                   json::WriteCompact(rule).c_str());
    (void)generator->SetExtendRuleParam(rule);
  }
  // Two levels: each configured name leads to a list of keys, and each key is looked up for its
  // own value. An object or a string is passed on under the key, not under the outer name.
  for (const std::string& name : config.GetAllExtendParamsName()) {
    logsdk::Log::d(kTag, __LINE__, "\tqsp get extend params name: %s ", name.c_str());
    for (const std::string& key : config.GetExtendParamsName(name)) {
      const convjson::Value value = config.GetExtendParams(key);
      if (value.isObject()) {
        logsdk::Log::d(kTag, __LINE__, "\tqsp set extend params %s : %s", key.c_str(),
                       json::WriteCompact(value).c_str());
      } else if (value.isString()) {
        logsdk::Log::d(kTag, __LINE__, "\tqsp set extend params %s : %s", key.c_str(),
                       value.asCString());
      } else {
        continue;  // null, numbers, booleans and arrays are not extend parameters here
      }
      (void)generator->SetExtendParam(key.c_str(), value);
    }
  }
}

int RtcInteractionProtocol::Start(const QspConfig& config, ConvMode mode) {
  Outgoing start;
  bool send = false;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    qsp_config = config;
    // A generator still held from an earlier Start is reused, whatever protocol version the new
    // configuration names; a Stop in between makes the next Start create a fresh one. The
    // unique_ptr takes ownership of the returned object. If none is created, the error is logged
    // and Start still returns 0.
    if (!request_generator) {
      request_generator.reset(qsp_client.createNetProtocolGenerator(config.GetWsProtocolVer()));
    }
    if (request_generator) {
      FillGeneratorLocked(config, mode);
      const int rtc_version = config.GetRtcProtocolVer();
      // Version 1 sends the start command here and later gives no acknowledgement. Version 2 sends
      // nothing here but acknowledges the service's "Started" in ParseAndPushResponse. Version 3
      // does both. In each case the generator has already been filled, so later commands can use
      // it.
      if (rtc_version == 1 || rtc_version == 3) {
        start.text = request_generator->GetStartCommand();
        start.by_listener = true;
        send = true;
      } else {
        logsdk::Log::i(kTag, __LINE__, "rtc_protocol is %d, skip (Start)", rtc_version);
      }
    } else {
      logsdk::Log::e(kTag, __LINE__, "cannot create request generator(%d)",
                     config.GetWsProtocolVer());
    }
    result_code = 0;
  }
  if (send) HandUp(start);
  return 0;
}

int RtcInteractionProtocol::Stop() {
  Outgoing stop;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    if (conv_engine == nullptr || !request_generator || !Connected()) return kConnectionFailed;
    // The text has to be built before the reset, which destroys the generator that builds it. From
    // the reset on, commands that need a generator answer kConnectionFailed, including those
    // called from within the listener during HandUp, and so does a second Stop.
    stop.text = request_generator->GetStopCommand();
    stop.by_listener = true;
    request_generator.reset();
    result_code = 0;
  }
  HandUp(stop);
  bool has_callback = false;
  {
    // Locked again because the lock was let go for HandUp and the listener is guarded by it.
    // Without a callback the state stays as it was.
    std::lock_guard<std::mutex> lock(protocol_mutex);
    has_callback = listener.callback != nullptr;
  }
  if (has_callback) {
    protocol_state.store(kStateStopped);
    logsdk::Log::i(kTag, __LINE__, "session_state %s",
                   rtc_messages::ProtocolStateName(kStateStopped));
  }
  return 0;
}

int RtcInteractionProtocol::SendData(char* data, int length) {
  (void)data;
  (void)length;
  return 0;
}

// The version comes from the local configuration copy, while the id is renewed and read in the
// engine's configuration, the same place HandUp stamps from. With version 3 the engine's present
// id is put on the generator unchanged. The caller must also have checked conv_engine for null.
void RtcInteractionProtocol::ApplyTaskIdLocked(bool renew) {
  QspConfig& engine_config = conv_engine->GetQspConfig();
  if (renew && qsp_config.GetRtcProtocolVer() != 3) engine_config.RefreshTaskId();
  const std::string task_id = engine_config.GetTaskId();
  (void)request_generator->SetParam("TaskId", task_id.c_str());
}

// `build` is a pointer to a generator member function, so the callers differ just in the command
// they name, the renewal flag and the log text. Any failed precondition returns before something
// is renewed or built, leaving the task id untouched.
int RtcInteractionProtocol::RunRequest(bool renew_task_id,
                                       std::string (QspRequestGenerator::*build)(),
                                       const char* done_text) {
  Outgoing out;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    if (conv_engine == nullptr || !request_generator || !Connected()) return kConnectionFailed;
    if (renew_task_id) ApplyTaskIdLocked(true);
    out.text = (request_generator.get()->*build)();
    // Copied under the lock, because the callback may run other operations that set result_code
    // before this one returns.
    result = result_code;
  }
  HandUp(out);
  logsdk::Log::d(kTag, __LINE__, "%s", done_text);
  return result;
}

int RtcInteractionProtocol::SendHumanSpeech() {
  // Passes true because speech sent by the user opens a new task; the commands below stay within
  // the current one.
  return RunRequest(true, &QspRequestGenerator::GetSendHumanSpeechEvent,
                    "RTC interaction protocol send human speech finish");
}

int RtcInteractionProtocol::StopHumanSpeech() {
  return RunRequest(false, &QspRequestGenerator::GetStopHumanSpeechEvent,
                    "RTC interaction protocol stop human speech finish");
}

int RtcInteractionProtocol::CancelHumanSpeech() {
  logsdk::Log::d(kTag, __LINE__, "RTC interaction protocol cancel human speech finish");
  // Locked just to read result_code, which other operations write under the same mutex.
  std::lock_guard<std::mutex> lock(protocol_mutex);
  return result_code;
}

int RtcInteractionProtocol::SendHumanRequestToSpeak(std::string action) {
  (void)action;
  return RunRequest(false, &QspRequestGenerator::GetRequestToSpeakEvent,
                    "RTC interaction protocol send human request to speak finish");
}

int RtcInteractionProtocol::SendHumanListeningStarted() {
  return RunRequest(false, &QspRequestGenerator::GetRespondingStartedEvent,
                    "RTC interaction protocol send human listening started finish");
}

int RtcInteractionProtocol::SendHumanListeningEnded() {
  return RunRequest(false, &QspRequestGenerator::GetRespondingEndedEvent,
                    "RTC interaction protocol send human listening ended finish");
}

int RtcInteractionProtocol::SendRequestToRespond(std::string json) {
  convjson::Value root;
  // Parsed before the lock and before the connection check, so malformed text answers
  // kInvalidParameters even when disconnected. UpdateInfo and UpdateCustomMessage check in the
  // opposite order.
  if (!json::Parse(json, &root)) {
    logsdk::Log::e(kTag, __LINE__, "wrong json format");
    return kInvalidParameters;
  }
  Outgoing out;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    std::string type;
    std::string text;
    // The respond type and text are put on the generator before the connection check, so they are
    // set even when the call then answers kConnectionFailed. A missing or empty member makes no
    // SetParam call.
    if (request_generator) {
      if (json::GetString(root, "type", &type) && !type.empty()) {
        (void)request_generator->SetParam("RespondType", type.c_str());
      }
      if (json::GetString(root, "text", &text) && !text.empty()) {
        (void)request_generator->SetParam("RespondText", text.c_str());
      }
    }
    if (conv_engine == nullptr || !request_generator || !Connected()) return kConnectionFailed;
    ApplyTaskIdLocked(true);
    // The generator receives the whole request text as well, not just the two members picked out
    // above.
    out.text = request_generator->GetRequestToRespondEvent(json);
    result = result_code;
  }
  HandUp(out);
  logsdk::Log::d(kTag, __LINE__, "RTC interaction protocol request to respond finish");
  return result;
}

// The text is parsed and its states are read before the generator is looked at, so an unreadable
// report answers kInvalidParameters even when there is no generator. `command` is written on
// success alone. Numbers go in as decimal text: a state of 2 is set as "2".
int RtcInteractionProtocol::BuildAvatarCommandLocked(const std::string& json,
                                                     std::string* command) {
  convjson::Value root;
  if (!json::Parse(json, &root)) {
    logsdk::Log::e(kTag, __LINE__, "wrong json format");
    return kInvalidParameters;
  }
  rtc_messages::AvatarStates states;
  if (!rtc_messages::ReadAvatarStates(root, &states)) return kInvalidParameters;
  if (!request_generator) {
    logsdk::Log::w(kTag, __LINE__, "no request generator, skip (AvatarStateChanged)");
    return kConnectionFailed;
  }
  (void)request_generator->SetParam("FromState", std::to_string(states.from_state).c_str());
  (void)request_generator->SetParam("SeqId", std::to_string(states.seq_id).c_str());
  (void)request_generator->SetParam("ToState", std::to_string(states.to_state).c_str());
  *command = request_generator->GetAvatarStateChangedEvent();
  return 0;
}

std::unique_ptr<ConvEvent> RtcInteractionProtocol::ParseAndGenerateRequest(
    const std::string& json) {
  std::string command;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    // Either error code becomes null, so the caller cannot tell a bad report from a lacking
    // generator. On success the event is returned and not handed up; delivery is left to the
    // caller.
    if (BuildAvatarCommandLocked(json, &command) != 0) return nullptr;
  }
  logsdk::Log::i(kTag, __LINE__, "Request:%s will been send.", ShortText(command).c_str());
  return std::unique_ptr<ConvEvent>(new ConvEvent(command));
}

int RtcInteractionProtocol::SendAvatarStateChanged(std::string json) {
  Outgoing out;
  int result = 0;
  {
    // Unlike the request commands, this path does not ask Connected(), so a report can go up
    // before the service has said "Started".
    std::lock_guard<std::mutex> lock(protocol_mutex);
    const int ret = BuildAvatarCommandLocked(json, &out.text);
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, "cannot parse and generate request of avatar.");
      return ret;
    }
    result = result_code;
  }
  HandUp(out);
  logsdk::Log::d(kTag, __LINE__, "RTC interaction protocol send avatar state changed finish");
  return result;
}

// Runs in steps: read the message, store its ids and state under the lock, pass it to the
// listener, then acknowledge if needed. The lock is free while the text is read and while the
// listener runs.
int RtcInteractionProtocol::ParseAndPushResponse(std::string json) {
  int rtc_version = 0;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    rtc_version = qsp_config.GetRtcProtocolVer();
  }
  const rtc_messages::ReceivedMessage message = rtc_messages::ReadReceivedMessage(json, rtc_version);
  if (!message.name.empty()) {
    logsdk::Log::v(kTag, __LINE__, "Receive name %s", message.name.c_str());
  }

  Outgoing passed;
  passed.by_listener = true;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    // The service's task id goes to both the generator and the engine's configuration, so later
    // commands and the stamps that HandUp adds agree on it.
    if (!message.task_id.empty()) {
      logsdk::Log::i(kTag, __LINE__, "Set task_id :%s", ShortText(message.task_id).c_str());
      if (request_generator) (void)request_generator->SetParam("TaskId", message.task_id.c_str());
      if (conv_engine != nullptr) conv_engine->GetQspConfig().SetTaskId(message.task_id);
    }
    // The state moves before the listener is called, so a callback handling "Started" already
    // finds state 3.
    if (message.name == "Started") {
      protocol_state.store(kStateStarted);
      logsdk::Log::i(kTag, __LINE__, "session_state %s",
                     rtc_messages::ProtocolStateName(kStateStarted));
      if (rtc_version == 3 && !message.dialog_id.empty()) {
        logsdk::Log::d(kTag, __LINE__, "Receive dialog_id %s", message.dialog_id.c_str());
      }
      if (!message.dialog_id.empty()) {
        logsdk::Log::i(kTag, __LINE__, "Set dialog_id :%s", ShortText(message.dialog_id).c_str());
        if (request_generator) {
          (void)request_generator->SetParam("DialogId", message.dialog_id.c_str());
        }
      }
    } else if (message.name == "Stopped") {
      protocol_state.store(kStateStopped);
      logsdk::Log::i(kTag, __LINE__, "session_state %s",
                     rtc_messages::ProtocolStateName(kStateStopped));
    }
    if (message.avatar) {
      // A failure here ends the call with nothing passed on, but a task id or state taken from the
      // same message above stays in force.
      const int ret = BuildAvatarCommandLocked(json, &passed.text);
      if (ret != 0) {
        logsdk::Log::e(kTag, __LINE__, "cannot parse and push response.");
        return ret;
      }
    } else {
      passed.text = json;
    }
  }

  IntProListener target;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    target = listener;
  }
  if (message.avatar) {
    logsdk::Log::i(kTag, __LINE__, passed.log_format, ShortText(passed.text).c_str());
  }
  // Delivered here and not through HandUp: ordinary received messages are not logged as requests,
  // and a null callback is reported as an error. Neither stops the acknowledgement below.
  ConvEvent event(passed.text);
  if (target.callback != nullptr) {
    target.callback(&event, target.engine);
  } else {
    logsdk::Log::e(kTag, __LINE__, "Interaction Protocol callback is nullptr!!!");
  }

  // Comes after the listener call, so the host side sees "Started" before the acknowledgement.
  // Versions 2 and 3 do nothing more for other messages; the remaining versions just log that the
  // step was skipped.
  if ((rtc_version == 2 || rtc_version == 3) && message.name == "Started") {
    Outgoing ack;
    ack.by_listener = true;
    {
      std::lock_guard<std::mutex> lock(protocol_mutex);
      // Checked afresh, since the listener ran without the lock and may have called Stop, which
      // drops the generator.
      if (!request_generator) {
        logsdk::Log::w(kTag, __LINE__, "no request generator, skip (StartedReceived)");
        return kConnectionFailed;
      }
      ack.text = request_generator->GetStartedReceivedCommand();
    }
    HandUp(ack);
  } else if (rtc_version != 2 && rtc_version != 3) {
    logsdk::Log::i(kTag, __LINE__, "rtc_protocol is %d, skip (%s)", rtc_version,
                   ShortText(message.name).c_str());
  }
  return 0;
}

// Goes by the configured names, not by the members of `source`. With "a" as the one configured
// name, {"a":{"x":1},"b":{}} stores "a" and ignores "b"; {"a":5} stores nothing, because the
// member is no object.
void RtcInteractionProtocol::StoreExtendObjectsLocked(const convjson::Value& source) {
  for (const std::string& name : qsp_config.GetAllExtendParamsName()) {
    const convjson::Value& member = json::Member(source, name.c_str());
    if (!member.isObject()) continue;
    logsdk::Log::d(kTag, __LINE__, "set extend params(%s: %s)", name.c_str(),
                   json::WriteCompact(member).c_str());
    qsp_config.SetExtendParams(name, member);
    // Read back from the configuration, so the generator gets what was actually stored there.
    // Without a generator the value stays in the configuration copy alone.
    const convjson::Value stored = qsp_config.GetExtendParams(name);
    if (!stored.isNull() && request_generator) {
      (void)request_generator->SetExtendParam(name.c_str(), stored);
    }
  }
}

int RtcInteractionProtocol::UpdateParameters(std::string json) {
  convjson::Value root;
  if (!json::Parse(json, &root)) {
    logsdk::Log::e(kTag, __LINE__, "wrong json format");
    return kInvalidParameters;
  }
  std::lock_guard<std::mutex> lock(protocol_mutex);
  StoreExtendObjectsLocked(root);
  return 0;
}

int RtcInteractionProtocol::UpdateCustomParameters(std::string json) {
  convjson::Value root;
  if (!json::Parse(json, &root)) {
    logsdk::Log::e(kTag, __LINE__, "wrong json format");
    return kInvalidParameters;
  }
  std::lock_guard<std::mutex> lock(protocol_mutex);
  // A missing or non-object "qsp_rule" is passed over without an error, and "qsp_params" below is
  // treated alike; text holding neither still returns 0.
  const convjson::Value& rule = json::Member(root, "qsp_rule");
  if (rule.isObject()) {
    qsp_config.SetCustomParamsRule(rule);
    if (request_generator) (void)request_generator->SetExtendRuleParam(rule);
  }
  const convjson::Value& params = json::Member(root, "qsp_params");
  if (params.isObject()) {
    // The names must be registered first: StoreExtendObjectsLocked looks at configured names only
    // and would skip a new one. Names whose value is no object are registered too, but nothing is
    // stored for them.
    for (const std::string& name : params.getMemberNames()) qsp_config.AddExtendParamsName(name);
    StoreExtendObjectsLocked(params);
  }
  return 0;
}

int RtcInteractionProtocol::SetQspParameter(std::string name, std::string value) {
  if (name.empty() || value.empty()) return kInvalidQspParameter;
  std::lock_guard<std::mutex> lock(protocol_mutex);
  if (!request_generator) return kConnectionFailed;
  // The value goes to the generator and not to qsp_config, so it is not carried over when Stop
  // drops that generator and Start makes another.
  return request_generator->SetParam(name.c_str(), value.c_str());
}

int RtcInteractionProtocol::UpdateInfo(std::string json) {
  Outgoing out;
  out.as_other_message = true;
  out.log_format = "UpdateInfo request: %s will been send.";
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    if (conv_engine == nullptr || !request_generator || !Connected()) return kConnectionFailed;
    convjson::Value root;
    if (!json::Parse(json, &root)) {
      logsdk::Log::e(kTag, __LINE__, "wrong json format : %s", ShortText(json).c_str());
      return kInvalidParameters;
    }
    logsdk::Log::v(kTag, __LINE__, "Ready to UpdateInfo with json: %s", json.c_str());
    for (const std::string& name : qsp_config.GetAllExtendParamsName()) {
      logsdk::Log::v(kTag, __LINE__, "UpdateInfo ready to find keyname %s", name.c_str());
      // Any member that is present is taken, whatever its JSON type, where
      // StoreExtendObjectsLocked accepts objects alone.
      if (!json::Has(root, name.c_str())) continue;
      const convjson::Value& member = root[name];
      logsdk::Log::d(kTag, __LINE__, "-> set extend params (%s: %s)", name.c_str(),
                     json::WriteCompact(member).c_str());
      qsp_config.SetExtendParams(name, member);
      const convjson::Value stored = qsp_config.GetExtendParams(name);
      if (!stored.isNull()) (void)request_generator->SetExtendParam(name.c_str(), stored);
    }
    // Version 3 always builds a command, from what the generator holds. Other versions need
    // "attributes": {"attributes":{}} builds one, {"attributes":5} answers kInvalidParameters, and
    // {} leaves the text empty. Extend parameters stored by the loop above remain set in all these
    // cases.
    if (qsp_config.GetRtcProtocolVer() == 3) {
      out.text = request_generator->GetUpdateInfo(convjson::Value(), "");
    } else if (json::Has(root, "attributes")) {
      if (!root["attributes"].isObject()) {
        logsdk::Log::e(kTag, __LINE__, "Update invalid attributes.");
        return kInvalidParameters;
      }
      out.text = request_generator->GetUpdateInfo(root, "attributes");
    }
    result = result_code;
  }
  // An empty text means there was no command to build; the parameters were still updated, so this
  // counts as success.
  if (!out.text.empty()) HandUp(out);
  return result;
}

int RtcInteractionProtocol::UpdateCustomMessage(std::string json) {
  Outgoing out;
  out.as_other_message = true;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex);
    // The connection is checked before the text is parsed, so a disconnected caller gets
    // kConnectionFailed even for malformed JSON.
    if (conv_engine == nullptr || !request_generator || !Connected()) return kConnectionFailed;
    convjson::Value root;
    if (!json::Parse(json, &root)) {
      logsdk::Log::e(kTag, __LINE__, "wrong json format");
      return kInvalidParameters;
    }
    out.text = request_generator->GetUpdateCustomMessage(root);
    // The generator refuses a message that is no object (or whose parts are no objects).
    if (out.text.empty()) return kInvalidParameters;
    result = result_code;
  }
  HandUp(out);
  return result;
}

}  // namespace convsdk
