/*
 * Builds the JSON commands of the second duplex flavour. Public getters take mutex_ and call a
 * Build...Locked method, which starts from the shared header, adds a payload where the command has
 * one, and in most cases merges the extend rule before writing the text. The task id stored by
 * getStartCommand ties later commands to that Start, so Start has to be built before them. Unlike
 * the task id, the message id is not stored, so a command and its log twin show different ones.
 */
#include "speech_client/duplex_v2_commands.h"

#include <utility>

#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/extend_params.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "DuplexRequestParamV2";

// Gives an empty object rather than a null value, so a payload with no members is written as {}
// and not as null.
convjson::Value Object() { return convjson::Value(convjson::objectValue); }

std::string Write(const convjson::Value& root) { return convsdk::json::WriteCompact(root); }
}  // namespace

DuplexRequestParamV2::DuplexRequestParamV2()
    : DuplexRequestParamBase(util::RequestMode::DUPLEX_V2, kTag) {
  // The defaults are written under the lock that SetKnownParamLocked expects; later setParam calls
  // can replace them.
  std::lock_guard<std::mutex> lock(mutex_);
  SetKnownParamLocked("NameSpace", "VoiceChat");
  SetKnownParamLocked("Format", "opus");
  SetKnownParamLocked("SampleRate", "16000");
  start_command_name_ = start_name_;
  stop_command_name_ = stop_name_;
}

DuplexRequestParamV2::~DuplexRequestParamV2() = default;

// Caller holds mutex_. Writes over members of the same name already in the header, which
// BuildCustomMessageLocked has to allow for when it passes in a header copied from the user's
// message.
void DuplexRequestParamV2::PublicHeaderLocked(convjson::Value* header, const std::string& name,
                                              bool for_log) {
  (*header)["namespace"] = namespace_;
  // An empty name leaves any "name" already in the header alone; only the custom message uses
  // this.
  if (!name.empty()) (*header)["name"] = name;
  if (!app_key_.empty()) (*header)["appkey"] = for_log ? convsdk::MaskSecret(app_key_) : app_key_;
  (*header)["message_id"] = convsdk::RandomUtils::random_uuid();
  // Before a task id has been stored the member is left out instead of being sent empty.
  if (!task_id_.empty()) (*header)["task_id"] = task_id_;
}

// Must run after header and payload have been placed in root, because it edits root's members.
// With the prefix stripped, an entry "Start_foo" for the command Start is stored as "foo", and
// unlike the first flavour its value need not be an object.
void DuplexRequestParamV2::CustomMergeLocked(convjson::Value* root, const std::string& name) {
  qsp_extend::RuleLog log;
  log.on_member = [](const std::string& member) {
    Log::d(kTag, __LINE__, "now add json about (%s) in addAllCustomParams", member.c_str());
  };
  log.on_added = [](const std::string& key, const convjson::Value& value,
                    const std::string& member) {
    Log::d(kTag, __LINE__, "add key(%s) and val(%s) into %s at addAllCustomParams.", key.c_str(),
           convsdk::json::WriteCompact(value).c_str(), member.c_str());
  };
  qsp_extend::ApplyExtendRule(root, extend_rule_, extend_params_, name,
                              qsp_extend::RuleStyle::kStripPrefix, log);
}

// Caller holds mutex_. The keys are looked up after dialog_id is set, and those without an extend
// value are skipped. With merge false the extend rule has no effect on the command.
std::string DuplexRequestParamV2::BuildSimpleLocked(const std::string& name,
                                                    std::initializer_list<const char*> keys,
                                                    bool merge, bool for_log) {
  convjson::Value header = Object();
  PublicHeaderLocked(&header, name, for_log);
  convjson::Value payload = Object();
  if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  for (const char* key : keys) AddExtendLocked(&payload, key, name);
  convjson::Value root = Object();
  // The local objects are moved in because they are not used again; the merge works on root alone.
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  if (merge) CustomMergeLocked(&root, name);
  return Write(root);
}

std::string DuplexRequestParamV2::BuildStartLocked(bool for_log) {
  convjson::Value header = Object();
  PublicHeaderLocked(&header, start_name_, for_log);
  convjson::Value payload = Object();
  // The table holds references to the fields, not copies, so it is valid only within this call and
  // while mutex_ keeps the fields from changing.
  const struct {
    const char* member;
    const std::string& value;
  } kMembers[] = {{"dialog_id", dialog_id_},     {"user_agent", user_agent_},
                  {"device_id", device_id_},     {"sdk_version", sdk_version_},
                  {"type", type_},               {"mode", mode_text_}};
  for (const auto& item : kMembers) {
    // Unset texts are dropped, so the payload holds just the members that have a value.
    if (!item.value.empty()) payload[item.member] = item.value;
  }
  // These come after the plain members, each tried as "Start_" plus the key first and then as the
  // bare key.
  for (const char* key : {"dialog_attributes", "advanced_attributes", "client_info"}) {
    AddExtendLocked(&payload, key, start_name_);
  }
  convjson::Value root = Object();
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  CustomMergeLocked(&root, start_name_);
  return Write(root);
}

// No payload is created here, but an extend rule naming "payload" with a matching "Stop_" entry
// adds one.
std::string DuplexRequestParamV2::BuildStopLocked(bool for_log) {
  convjson::Value header = Object();
  PublicHeaderLocked(&header, stop_name_, for_log);
  convjson::Value root = Object();
  root["header"] = std::move(header);
  CustomMergeLocked(&root, stop_name_);
  return Write(root);
}

// The payload comes from the first source that applies: the separate fields when extra_info_ is
// set, then the ready-made JSON in request_to_respond_params_, and otherwise type and text alone.
// Setting extra_info_ therefore makes the ready-made JSON go unused.
std::string DuplexRequestParamV2::BuildRequestToRespondLocked(bool for_log) {
  convjson::Value header = Object();
  PublicHeaderLocked(&header, request_to_respond_name_, for_log);
  convjson::Value payload = Object();
  convjson::Value parsed;
  // In this branch and the last one, type and text are written even when empty; only dialog_id is
  // conditional.
  if (!extra_info_.empty()) {
    payload["type"] = respond_type_;
    payload["text"] = respond_text_;
    payload["extra_info"] = extra_info_;
    if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  } else if (!request_to_respond_params_.empty() &&
             convsdk::json::Parse(request_to_respond_params_, &parsed)) {
    Log::w(kTag, __LINE__, "RequestToRespond build params directly: %s",
           convsdk::ShortText(request_to_respond_params_).c_str());
    // The parsed value becomes the whole payload, so neither dialog_id nor type and text are added
    // to it. Text that fails to parse falls through to the branch below.
    payload = parsed;
  } else {
    payload["type"] = respond_type_;
    payload["text"] = respond_text_;
    if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  }
  convjson::Value root = Object();
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  CustomMergeLocked(&root, request_to_respond_name_);
  return Write(root);
}

// Caller holds mutex_. Wraps the user's JSON message in this flavour's header; a missing "header"
// or "payload" is treated as an empty object, while one of another type, such as a string or an
// array, rejects the message.
std::string DuplexRequestParamV2::BuildCustomMessageLocked(bool for_log) {
  convjson::Value message;
  const bool parsed = convsdk::json::Parse(custom_message_, &message) && message.isObject();
  // These refer to the message rather than copy it, so the original header can still be read after
  // its copy has been changed below.
  const convjson::Value& own_header = convsdk::json::Member(message, "header");
  const convjson::Value& own_payload = convsdk::json::Member(message, "payload");
  // Shapes the service cannot take are refused here rather than half-built.
  if (!parsed || !(own_header.isNull() || own_header.isObject()) ||
      !(own_payload.isNull() || own_payload.isObject())) {
    Log::e(kTag, __LINE__, "wrong json format");
    return std::string();
  }
  // Extra members of the user's header survive because the copy is the starting point.
  convjson::Value header = own_header.isObject() ? own_header : Object();
  PublicHeaderLocked(&header, std::string(), for_log);
  // PublicHeaderLocked has just written its own namespace over the copy, so the user's value is
  // put back. A header with namespace "A" and message_id "1" ends up with "A" but a newly drawn
  // message_id.
  if (own_header.isObject()) {
    if (own_header.isMember("name")) header["name"] = own_header["name"];
    if (own_header.isMember("namespace")) header["namespace"] = own_header["namespace"];
  }
  convjson::Value payload = own_payload.isObject() ? own_payload : Object();
  // A stored dialog id replaces one given in the message.
  if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  convjson::Value root = Object();
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  // The extend rule is not merged into custom messages.
  return Write(root);
}

std::string DuplexRequestParamV2::BuildUpdateLocked(const convjson::Value& attributes,
                                                    bool for_log) {
  convjson::Value header = Object();
  PublicHeaderLocked(&header, update_info_name_, for_log);
  // Attributes go into the header, not the payload, and are written whatever they hold, even null.
  header["attributes"] = attributes;
  convjson::Value payload = Object();
  if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  for (const char* key : {"extra_info", "context"}) {
    AddExtendLocked(&payload, key, update_info_name_);
  }
  convjson::Value root = Object();
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  return Write(root);
}

std::string DuplexRequestParamV2::getInitializeCommand() { return std::string(); }
std::string DuplexRequestParamV2::getInitializeCommandForLog() { return std::string(); }

// The task id is stored, not just written, so that the commands that follow carry it until the
// next Start.
std::string DuplexRequestParamV2::getStartCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every Start opens a new task.
  SetKnownParamLocked("TaskId", convsdk::RandomUtils::random_uuid().c_str());
  return BuildStartLocked(false);
}
// Does not renew the task id, so it shows the one getStartCommand has just stored.
std::string DuplexRequestParamV2::getStartCommandForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildStartLocked(true);
}

std::string DuplexRequestParamV2::getStopCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildStopLocked(false);
}
std::string DuplexRequestParamV2::getStopCommandForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildStopLocked(true);
}

std::string DuplexRequestParamV2::getSendHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(send_speech_name_, {"extra_info", "context"}, true, false);
}
std::string DuplexRequestParamV2::getSendHumanSpeechEventForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(send_speech_name_, {"extra_info", "context"}, true, true);
}

std::string DuplexRequestParamV2::getStopHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(stop_speech_name_, {"extra_info", "context"}, true, false);
}
std::string DuplexRequestParamV2::getStopHumanSpeechEventForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(stop_speech_name_, {"extra_info", "context"}, true, true);
}

// Takes no lock itself: getStopHumanSpeechEvent locks mutex_, and locking it here as well would
// deadlock.
std::string DuplexRequestParamV2::getCancelHumanSpeechEvent() {
  // The flavour has no cancel command: cancelling ends the speech.
  return getStopHumanSpeechEvent();
}
// Empty although the command itself is not, so the text of a cancel has to be logged through
// getStopHumanSpeechEventForLog.
std::string DuplexRequestParamV2::getCancelHumanSpeechEventForLog() { return std::string(); }

std::string DuplexRequestParamV2::getHumanRequestToSpeakEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(request_to_speak_name_, {}, true, false);
}
std::string DuplexRequestParamV2::getHumanRequestToSpeakEventForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(request_to_speak_name_, {}, true, true);
}

std::string DuplexRequestParamV2::getHumanListeningStartedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The listening events pass no extend keys and no merge, so extend data cannot change them.
  return BuildSimpleLocked(listening_started_name_, {}, false, false);
}
std::string DuplexRequestParamV2::getHumanListeningStartedEventForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(listening_started_name_, {}, false, true);
}

std::string DuplexRequestParamV2::getHumanListeningEndedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(listening_ended_name_, {}, false, false);
}
std::string DuplexRequestParamV2::getHumanListeningEndedEventForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildSimpleLocked(listening_ended_name_, {}, false, true);
}

// Holds the lock for the whole build, as the header and dialog id are read from shared fields.
std::string DuplexRequestParamV2::getUpdateAttributes(convjson::Value attributes,
                                                      std::string& /*text*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildUpdateLocked(attributes, false);
}

std::string DuplexRequestParamV2::getAvatarStateChanged() { return std::string(); }
std::string DuplexRequestParamV2::getAvatarStateChangedForLog() { return getAvatarStateChanged(); }

std::string DuplexRequestParamV2::getRequestToRespondEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildRequestToRespondLocked(false);
}
std::string DuplexRequestParamV2::getRequestToRespondEventForLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildRequestToRespondLocked(true);
}

std::string DuplexRequestParamV2::getSendCustomMessageEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildCustomMessageLocked(false);
}

std::string DuplexRequestParamV2::getHeartBeatEvent() { return std::string(); }
