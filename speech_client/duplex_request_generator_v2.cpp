/*
 * Builds the flavour-2 commands as JSON lines from record_. Apart from the heartbeat, each getter
 * takes mutex_, has HeaderLocked write the header, adds a payload where the command has one, and
 * serialises the tree through Write. Commands whose payload holds nothing but extend keys share
 * SimpleLocked; the others assemble their own tree. Getters are not read-only: building a command
 * replaces the stored request id, so calling one twice gives two commands with different ids.
 */
#include "speech_client/duplex_request_generator_v2.h"

#include <utility>

#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "DuplexRequestGeneratorV2";

convjson::Value Object() { return convjson::Value(convjson::objectValue); }

std::string Write(const convjson::Value& root) { return convsdk::json::WriteCompactLine(root); }
}  // namespace

DuplexRequestGeneratorV2::DuplexRequestGeneratorV2() = default;

DuplexRequestGeneratorV2::~DuplexRequestGeneratorV2() {
  Log::d(kTag, __LINE__, "DuplexRequestGeneratorV2 destructor done");
}

const char* DuplexRequestGeneratorV2::Tag() const { return kTag; }

// Prints the key alone; the value is left out of the log.
void DuplexRequestGeneratorV2::LogExtendHit(bool special, const std::string& name,
                                            const convjson::Value& /*value*/) {
  if (special) {
    Log::d(kTag, __LINE__, "add special key:%s", name.c_str());
  } else {
    Log::d(kTag, __LINE__, "add key:%s", name.c_str());
  }
}

int DuplexRequestGeneratorV2::SetParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  return SetRecordParamLocked(key, value) ? 0 : -1;
}

void DuplexRequestGeneratorV2::HeaderLocked(convjson::Value* header, const std::string& directive) {
  // Replaces whatever id was stored, including one set through SetParam, before the header is
  // written; record_ then holds the id of the latest command built.
  record_.request_id = convsdk::RandomUtils::random_uuid();
  (*header)["namespace"] = record_.name_space;
  // An empty directive leaves "name" as it is, which GetUpdateCustomMessage relies on to keep the
  // caller's name. "namespace" and "request_id" are written even when a value is empty.
  if (!directive.empty()) (*header)["name"] = directive;
  (*header)["request_id"] = record_.request_id;
  if (!record_.dialog_id.empty()) (*header)["dialog_id"] = record_.dialog_id;
  if (!record_.task_id.empty()) (*header)["task_id"] = record_.task_id;
}

std::string DuplexRequestGeneratorV2::SimpleLocked(const std::string& directive,
                                                   std::initializer_list<const char*> keys,
                                                   bool apply_rule) {
  convjson::Value root = Object();
  // The member is created here as null and becomes an object when HeaderLocked assigns its first
  // member.
  HeaderLocked(&root["header"], directive);
  convjson::Value payload = Object();
  // Each key is looked up for this directive; an empty list leaves the payload an empty object,
  // still present in the command.
  for (const char* key : keys) AddExtendLocked(&payload, key, directive);
  root["payload"] = std::move(payload);
  if (apply_rule) ApplyRuleLocked(&root, directive);
  return Write(root);
}

std::string DuplexRequestGeneratorV2::GetStartCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value root = Object();
  HeaderLocked(&root["header"], start_);
  convjson::Value payload = Object();
  // Empty fields are left out of the payload instead of being sent as empty strings.
  if (!record_.user_agent.empty()) payload["user_agent"] = record_.user_agent;
  if (!record_.device_id.empty()) payload["device_id"] = record_.device_id;
  if (!record_.sdk_version.empty()) payload["sdk_version"] = record_.sdk_version;
  if (!record_.mode.empty()) payload["mode"] = record_.mode;
  AddExtendLocked(&payload, "dialog_attributes", start_);
  AddExtendLocked(&payload, "advanced_attributes", start_);
  root["payload"] = std::move(payload);
  // Comes after the payload is in place, so the rule works on the complete command.
  ApplyRuleLocked(&root, start_);
  return Write(root);
}

std::string DuplexRequestGeneratorV2::GetStopCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SimpleLocked(stop_, {}, true);
}

std::string DuplexRequestGeneratorV2::GetSendHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SimpleLocked(send_speech_, {"extra_info", "context"}, false);
}

std::string DuplexRequestGeneratorV2::GetStopHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SimpleLocked(stop_speech_, {"extra_info", "context"}, false);
}

std::string DuplexRequestGeneratorV2::GetRequestToSpeakEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SimpleLocked(request_to_speak_, {}, false);
}

std::string DuplexRequestGeneratorV2::GetRequestToRespondEvent(std::string params) {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value root = Object();
  HeaderLocked(&root["header"], request_to_respond_);
  convjson::Value parsed;
  // Text that parses becomes the whole payload and the stored respond pair is not merged in: {"a":
  // 1} is sent as just that, without "type" or "text". Empty or unparsable text falls back to the
  // pair.
  if (!params.empty() && convsdk::json::Parse(params, &parsed)) {
    root["payload"] = parsed;
  } else {
    convjson::Value payload = Object();
    payload["type"] = record_.respond_type;
    payload["text"] = record_.respond_text;
    root["payload"] = std::move(payload);
  }
  return Write(root);
}

std::string DuplexRequestGeneratorV2::GetRespondingStartedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SimpleLocked(responding_started_, {}, false);
}

std::string DuplexRequestGeneratorV2::GetRespondingEndedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SimpleLocked(responding_ended_, {}, false);
}

std::string DuplexRequestGeneratorV2::GetAvatarStateChangedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value root = Object();
  HeaderLocked(&root["header"], avatar_state_changed_);
  convjson::Value payload = Object();
  payload["from_state"] = record_.from_state;
  payload["seq_id"] = record_.seq_id;
  payload["to_state"] = record_.to_state;
  root["payload"] = std::move(payload);
  return Write(root);
}

std::string DuplexRequestGeneratorV2::GetStartedReceivedCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value root = Object();
  HeaderLocked(&root["header"], started_received_);
  return Write(root);
}

std::string DuplexRequestGeneratorV2::GetUpdateInfo(convjson::Value info, std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value root = Object();
  convjson::Value& header = root["header"];
  HeaderLocked(&header, update_info_);
  // Written after the standard members, so a key such as "name" replaces the directive set by
  // HeaderLocked.
  if (!key.empty()) header[key] = convsdk::json::Member(info, key.c_str());
  convjson::Value payload = Object();
  AddExtendLocked(&payload, "extra_info", update_info_);
  AddExtendLocked(&payload, "context", update_info_);
  root["payload"] = std::move(payload);
  return Write(root);
}

std::string DuplexRequestGeneratorV2::GetUpdateCustomMessage(convjson::Value message) {
  std::lock_guard<std::mutex> lock(mutex_);
  const convjson::Value& own_header = convsdk::json::Member(message, "header");
  const convjson::Value& own_payload = convsdk::json::Member(message, "payload");
  // Absent and null parts both pass; {"header": 5} is refused. The check precedes HeaderLocked, so
  // a refused message leaves the stored request id unchanged.
  if (!message.isObject() || !(own_header.isNull() || own_header.isObject()) ||
      !(own_payload.isNull() || own_payload.isObject())) {
    Log::e(kTag, __LINE__, "wrong json format");
    return std::string();
  }
  convjson::Value root = Object();
  // Works on a copy of the caller's header, so its additional members survive next to the standard
  // ones.
  convjson::Value header = own_header.isObject() ? own_header : Object();
  HeaderLocked(&header, std::string());
  // HeaderLocked has just overwritten "namespace", so the caller's value is put back. "request_id"
  // is not restored: {"namespace": "A", "request_id": "1"} goes out with "A" and a fresh id.
  if (own_header.isObject()) {
    if (own_header.isMember("name")) header["name"] = own_header["name"];
    if (own_header.isMember("namespace")) header["namespace"] = own_header["namespace"];
  }
  root["header"] = std::move(header);
  // Tests for presence, not for null: an explicit null payload is sent as null, while a missing
  // one stays missing.
  if (message.isMember("payload")) root["payload"] = own_payload;
  return Write(root);
}

// Needs no lock, as it neither reads nor changes record_.
std::string DuplexRequestGeneratorV2::GetHeartBeatEvent() { return std::string(); }
