/*
 * Builds the JSON commands of the first duplex flavour. The public getters choose between a
 * sending and a log form and call a small builder that takes mutex_ and hands BuildLocked a
 * callback for the members peculiar to its command. BuildLocked stores the name and, when sending,
 * a new request id in the shared parameters before it fills the header, then merges the extend
 * rule last. Since the id stays stored, a log twin must be built before the next sending call if
 * it is to show the id that was sent.
 */
#include "speech_client/duplex_v1_commands.h"

#include <utility>

#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/extend_params.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "DuplexRequestParam";
}  // namespace

DuplexRequestParam::DuplexRequestParam() : DuplexRequestParamBase(util::RequestMode::DUPLEX, kTag) {
  // SetKnownParamLocked is called with mutex_ held here too, as everywhere else in this class.
  std::lock_guard<std::mutex> lock(mutex_);
  SetKnownParamLocked("Format", "opus");
  SetKnownParamLocked("SampleRate", "16000");
  SetKnownParamLocked("NameSpace", "Conversation");
  SetKnownParamLocked("InterruptionAction", "");
  // The name constants are members of this class, so they are initialised only after the base
  // constructor has finished; that is why they are copied in this body and not passed to the base.
  initialize_command_name_ = initialize_name_;
  start_command_name_ = start_name_;
  stop_command_name_ = stop_name_;
}

DuplexRequestParam::~DuplexRequestParam() = default;

// Caller holds mutex_. The steps depend on their order: the name and id are stored first because
// the header is read from the fields, fill runs next so that it can add to the common header, and
// the extend rule runs on the finished root so that it can add to or replace what the earlier
// steps wrote.
std::string DuplexRequestParam::BuildLocked(const std::string& name, bool sending, bool for_log,
                                            bool with_token, Payload payload_kind,
                                            const Filler& fill) {
  SetKnownParamLocked("Name", name.c_str());
  // With sending false the stored id is reused, which is how a log text repeats the id of the
  // command before it.
  if (sending) SetKnownParamLocked("RequestId", convsdk::RandomUtils::random_uuid().c_str());

  convjson::Value header(convjson::objectValue);
  // Only the log form masks the token; the sent form carries it in full.
  if (with_token) header["token"] = for_log ? convsdk::MaskSecret(token_) : token_;
  header["session_id"] = session_id_;
  header["request_id"] = request_id_;
  header["namespace"] = namespace_;
  header["name"] = name_;
  convjson::Value payload(convjson::objectValue);
  // Bare passes an empty Filler, and calling an empty std::function would throw, hence the test.
  if (fill) fill(&header, &payload);

  convjson::Value root(convjson::objectValue);
  root["header"] = std::move(header);
  // An empty object is still written for kObject, so "payload" is present as {} even when fill
  // added nothing. With kNone the member is left out, though the rule below can still create it.
  if (payload_kind == Payload::kObject) root["payload"] = payload;

  qsp_extend::RuleLog log;
  log.on_member = [](const std::string& member) {
    Log::d(kTag, __LINE__, "now add json about (%s) in addAllCustomParams", member.c_str());
  };
  // In this style the key keeps its full name and only object values are taken: for Start, an
  // entry "Start_foo" whose value is an object is stored as "Start_foo", while one with the value
  // 5 is skipped.
  qsp_extend::ApplyExtendRule(&root, extend_rule_, extend_params_, name,
                              qsp_extend::RuleStyle::kWholeNameObjectsOnly, log);
  return convsdk::json::WriteCompactLine(root);
}

std::string DuplexRequestParam::Initialize(bool sending, bool for_log) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The callback runs inside BuildLocked while mutex_ is held, so it may read fields and call
  // AddExtendLocked, but must not call a public getter or setter: std::mutex is not recursive and
  // a second lock would deadlock.
  return BuildLocked(
      initialize_name_, sending, for_log, true, Payload::kObject,
      [this](convjson::Value* header, convjson::Value* payload) {
        (*header)["platform"] = platform_;
        // Optional texts are left out when empty rather than sent as empty strings.
        if (!login_type_.empty()) (*header)["login_type"] = login_type_;
        (*header)["user_agent"] = user_agent_;
        (*payload)["type"] = type_;
        (*payload)["participants"] = participants_;
        if (!role_code_.empty()) (*payload)["role_code"] = role_code_;
        if (!format_.empty()) (*payload)["format"] = format_;
        // A rate of zero or less counts as unset and is omitted.
        if (sample_rate_ > 0) (*payload)["sample_rate"] = sample_rate_;
        if (!outbound_format_.empty()) (*payload)["outbound_format"] = outbound_format_;
        if (outbound_sample_rate_ > 0) (*payload)["outbound_sample_rate"] = outbound_sample_rate_;
        (*payload)["voice_detection_enabled"] = voice_detection_enabled_;
        // For Initialize the lookup tries "Initialize_avatar" first and then "avatar"; either way
        // the member is written as "avatar". It runs after the fixed members, so a hit would win
        // over one of the same name.
        AddExtendLocked(payload, "avatar", initialize_name_);
        AddExtendLocked(header, "client_info", initialize_name_);
      });
}

std::string DuplexRequestParam::Start(bool sending, bool for_log) {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildLocked(start_name_, sending, for_log, true, Payload::kObject,
                     [this](convjson::Value* header, convjson::Value* payload) {
                       (*header)["keep_context"] = keep_context_;
                       if (!mode_text_.empty()) (*payload)["mode"] = mode_text_;
                       if (!sdk_version_.empty()) (*payload)["sdk_version"] = sdk_version_;
                       // "Start_agent_chat" takes precedence over "agent_chat", so Start and
                       // SendHumanSpeech can carry different values for the same member.
                       AddExtendLocked(payload, "agent_chat", start_name_);
                     });
}

// Serves the commands that consist of the common header alone, plus whatever the extend rule adds.
std::string DuplexRequestParam::Bare(const std::string& name, bool sending, bool for_log) {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildLocked(name, sending, for_log, true, Payload::kNone, Filler());
}

std::string DuplexRequestParam::SendHumanSpeech(bool sending, bool for_log) {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildLocked(send_speech_name_, sending, for_log, true, Payload::kObject,
                     [this](convjson::Value*, convjson::Value* payload) {
                       AddExtendLocked(payload, "agent_chat", send_speech_name_);
                     });
}

std::string DuplexRequestParam::RequestToSpeak(bool sending, bool for_log) {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildLocked(request_to_speak_name_, sending, for_log, true, Payload::kObject,
                     [this](convjson::Value*, convjson::Value* payload) {
                       // Without an action the payload goes out as {}, because the payload kind is
                       // still kObject.
                       if (!interruption_action_.empty()) {
                         (*payload)["action"] = interruption_action_;
                       }
                     });
}

std::string DuplexRequestParam::AvatarStateChangedLocked() {
  // All three flags are false: no new id is drawn here, and the token is omitted altogether, so
  // there is nothing for the log form to mask.
  return BuildLocked(avatar_state_name_, false, false, false, Payload::kObject,
                     [this](convjson::Value*, convjson::Value* payload) {
                       // Each of the three is optional; a key found neither as
                       // "AvatarStateChanged_seq_id" nor as "seq_id", for example, is simply
                       // missing from the payload.
                       for (const char* key : {"seq_id", "from_state", "to_state"}) {
                         AddExtendLocked(payload, key, avatar_state_name_);
                       }
                     });
}

std::string DuplexRequestParam::getInitializeCommand() { return Initialize(true, false); }
std::string DuplexRequestParam::getInitializeCommandForLog() { return Initialize(false, true); }
std::string DuplexRequestParam::getStartCommand() { return Start(true, false); }
std::string DuplexRequestParam::getStartCommandForLog() { return Start(false, true); }
std::string DuplexRequestParam::getStopCommand() { return Bare(stop_name_, true, false); }
std::string DuplexRequestParam::getStopCommandForLog() { return Bare(stop_name_, false, true); }
std::string DuplexRequestParam::getSendHumanSpeechEvent() { return SendHumanSpeech(true, false); }
std::string DuplexRequestParam::getSendHumanSpeechEventForLog() {
  return SendHumanSpeech(false, true);
}
std::string DuplexRequestParam::getStopHumanSpeechEvent() {
  return Bare(stop_speech_name_, true, false);
}
std::string DuplexRequestParam::getStopHumanSpeechEventForLog() {
  return Bare(stop_speech_name_, false, true);
}
std::string DuplexRequestParam::getCancelHumanSpeechEvent() {
  return Bare(cancel_speech_name_, true, false);
}
std::string DuplexRequestParam::getCancelHumanSpeechEventForLog() {
  return Bare(cancel_speech_name_, false, true);
}
std::string DuplexRequestParam::getHumanRequestToSpeakEvent() {
  return RequestToSpeak(true, false);
}
std::string DuplexRequestParam::getHumanRequestToSpeakEventForLog() {
  return RequestToSpeak(false, true);
}
std::string DuplexRequestParam::getHumanListeningStartedEvent() {
  return Bare(listening_started_name_, true, false);
}
std::string DuplexRequestParam::getHumanListeningStartedEventForLog() {
  return Bare(listening_started_name_, false, true);
}
std::string DuplexRequestParam::getHumanListeningEndedEvent() {
  return Bare(listening_ended_name_, true, false);
}
std::string DuplexRequestParam::getHumanListeningEndedEventForLog() {
  return Bare(listening_ended_name_, false, true);
}

// Attribute updates are not produced in this flavour: the result is empty and the text argument is
// left unchanged.
std::string DuplexRequestParam::getUpdateAttributes(convjson::Value /*attributes*/,
                                                    std::string& /*text*/) {
  return std::string();
}

std::string DuplexRequestParam::getAvatarStateChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The id is renewed here because AvatarStateChangedLocked never does so. The log twin skips this
  // step and therefore shows the id stored last.
  SetKnownParamLocked("RequestId", convsdk::RandomUtils::random_uuid().c_str());
  return AvatarStateChangedLocked();
}
std::string DuplexRequestParam::getAvatarStateChangedForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return AvatarStateChangedLocked();
}

std::string DuplexRequestParam::getRequestToRespondEvent() {
  return getRequestToRespondEventForLog();
}
std::string DuplexRequestParam::getRequestToRespondEventForLog() { return std::string(); }
std::string DuplexRequestParam::getSendCustomMessageEvent() { return std::string(); }
std::string DuplexRequestParam::getHeartBeatEvent() { return std::string(); }
