/*
 * Builds the task-protocol commands as JSON text from stored parameters. SetParam fills the two
 * ids kept here and the shared record_; each getter then takes mutex_, prepares a header and
 * payload, lets task_protocol::ApplyEnvelope add the ids and directive, and returns the text from
 * WriteCommand. The plain commands pass through BuildLocked, often by way of ContinueLocked, while
 * the respond and update-info commands assemble their own tree because they add members after the
 * envelope. A command reflects the parameters at the moment of the call, so they must be set
 * first.
 */
#include "speech_client/corvane_request_generator.h"

#include <cstring>
#include <utility>

#include "convsdk/utils/log.h"
#include "speech_client/task_protocol_format.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "CorvaneRequestGenerator";

// Starts as an empty object; a default-constructed value would be null.
convjson::Value Object() { return convjson::Value(convjson::objectValue); }
}  // namespace

CorvaneRequestGenerator::CorvaneRequestGenerator() = default;

CorvaneRequestGenerator::~CorvaneRequestGenerator() {
  Log::d(kTag, __LINE__, "CorvaneRequestGenerator destructor done");
}

const char* CorvaneRequestGenerator::Tag() const { return kTag; }

void CorvaneRequestGenerator::LogExtendHit(bool special, const std::string& name,
                                           const convjson::Value& value) {
  const std::string text = convsdk::json::WriteCompact(value);
  if (special) {
    Log::d(kTag, __LINE__, "add special key:%s val:%s", name.c_str(), text.c_str());
  } else {
    Log::d(kTag, __LINE__, "add key:%s val:%s", name.c_str(), text.c_str());
  }
}

int CorvaneRequestGenerator::SetParam(const char* key, const char* value) {
  // Must come first: strcmp and the assignment to std::string are both undefined for a null
  // pointer.
  if (key == nullptr || value == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // The two ids are matched before the record lookup, so SetRecordParamLocked never sees these
  // keys. An empty value is accepted and replaces the earlier id.
  if (std::strcmp(key, "AppId") == 0) {
    app_id_ = value;
    return 0;
  }
  if (std::strcmp(key, "WorkspaceId") == 0) {
    workspace_id_ = value;
    return 0;
  }
  // A key the record does not take gives -1, the same result as a null argument, so the caller
  // cannot tell the two apart.
  return SetRecordParamLocked(key, value) ? 0 : -1;
}

// The caller must hold mutex_, a plain std::mutex that cannot be locked a second time by the same
// thread. Header and payload arrive by value, so the envelope changes this call's own copies.
std::string CorvaneRequestGenerator::BuildLocked(const char* action, const std::string& directive,
                                                 convjson::Value header, convjson::Value payload,
                                                 bool apply_rule) {
  Log::v(kTag, __LINE__, "name:%s app_id:%s workspace_id:%s", directive.c_str(), app_id_.c_str(),
         workspace_id_.c_str());
  // Filled by position: app_id_ and workspace_id_ are both strings, so swapping them would still
  // compile and send each under the other's name.
  task_protocol::EnvelopeIds ids{record_.task_id, record_.dialog_id, app_id_, workspace_id_};
  task_protocol::ApplyEnvelope(&header, &payload, directive, action, ids);
  convjson::Value root = Object();
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  // The rule receives the whole tree, so it runs after both parts are in root and before the text
  // is written; a later change would not reach the command.
  if (apply_rule) ApplyRuleLocked(&root, directive);
  return task_protocol::WriteCommand(root);
}

// Header and payload start empty, so their content comes from the envelope and, when asked for,
// from the extend rule.
std::string CorvaneRequestGenerator::ContinueLocked(const std::string& directive,
                                                    bool apply_rule) {
  return BuildLocked(task_protocol::kContinueTask, directive, Object(), Object(), apply_rule);
}

std::string CorvaneRequestGenerator::GetStartCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value payload = Object();
  // The lambda relies on the lock taken above and calls the Locked variant directly; locking
  // mutex_ inside it would deadlock.
  task_protocol::FillRunTaskPayload(
      &payload, [this](convjson::Value* target, const std::string& key, const std::string& d) {
        return AddExtendLocked(target, key, d);
      });
  return BuildLocked(task_protocol::kRunTask, start_, Object(), payload, true);
}

std::string CorvaneRequestGenerator::GetStopCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value payload = Object();
  payload["model"] = "";
  return BuildLocked(task_protocol::kFinishTask, stop_, Object(), payload, true);
}

std::string CorvaneRequestGenerator::GetSendHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContinueLocked(send_speech_, true);
}

std::string CorvaneRequestGenerator::GetStopHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContinueLocked(stop_speech_, true);
}

std::string CorvaneRequestGenerator::GetRequestToSpeakEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContinueLocked(request_to_speak_, true);
}

// Does not use BuildLocked, because the respond input has to be added after the envelope. The
// extend rule is not applied to this command.
std::string CorvaneRequestGenerator::GetRequestToRespondEvent(std::string params) {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value payload = Object();
  convjson::Value parsed;
  // Text that is not a JSON object is ignored; the command is still built.
  if (convsdk::json::ParseObject(params, &parsed)) {
    Log::v(kTag, __LINE__, "Input %s", params.c_str());
    task_protocol::CopyRespondParams(&payload, parsed);
  }
  // Envelope after the copy, so a copied "input" keeps "directive" and "dialog_id".
  Log::v(kTag, __LINE__, "name:%s app_id:%s workspace_id:%s", request_to_respond_.c_str(),
         app_id_.c_str(), workspace_id_.c_str());
  task_protocol::EnvelopeIds ids{record_.task_id, record_.dialog_id, app_id_, workspace_id_};
  convjson::Value header = Object();
  task_protocol::ApplyEnvelope(&header, &payload, request_to_respond_,
                               task_protocol::kContinueTask, ids);
  // Runs last, on a payload that already holds the copied params and the envelope's members.
  task_protocol::AddRespondInput(&payload, record_.respond_type, record_.respond_text);
  convjson::Value root = Object();
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  return task_protocol::WriteCommand(root);
}

std::string CorvaneRequestGenerator::GetRespondingStartedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContinueLocked(responding_started_, false);
}

std::string CorvaneRequestGenerator::GetRespondingEndedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContinueLocked(responding_ended_, false);
}

std::string CorvaneRequestGenerator::GetAvatarStateChangedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value payload = Object();
  // The three values are read from record_ and not reset, so a second call without new parameters
  // reports the same state change and "seq_id" again.
  payload["from_state"] = record_.from_state;
  payload["seq_id"] = record_.seq_id;
  payload["to_state"] = record_.to_state;
  return BuildLocked(task_protocol::kContinueTask, avatar_state_changed_, Object(), payload,
                     false);
}

std::string CorvaneRequestGenerator::GetStartedReceivedCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContinueLocked(started_received_, false);
}

std::string CorvaneRequestGenerator::GetUpdateInfo(convjson::Value info, std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log::v(kTag, __LINE__, "name:%s app_id:%s workspace_id:%s", update_info_.c_str(),
         app_id_.c_str(), workspace_id_.c_str());
  convjson::Value header = Object();
  convjson::Value payload = Object();
  task_protocol::EnvelopeIds ids{record_.task_id, record_.dialog_id, app_id_, workspace_id_};
  task_protocol::ApplyEnvelope(&header, &payload, update_info_, task_protocol::kContinueTask,
                               ids);
  // Copies one member of `info` into the header: {"volume": 5} with key "volume" adds "volume": 5.
  // An empty key or a null `info` adds nothing. As this follows the envelope, a key equal to one
  // of its header members replaces that member.
  if (!key.empty() && !info.isNull()) {
    header[key] = convsdk::json::Member(info, key.c_str());
  }
  task_protocol::FillUpdateInfoRtc(
      &payload, [this](convjson::Value* target, const std::string& k, const std::string& d) {
        return AddExtendLocked(target, k, d);
      });
  convjson::Value root = Object();
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  return task_protocol::WriteCommand(root);
}

std::string CorvaneRequestGenerator::GetUpdateCustomMessage(convjson::Value message) {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value header;
  convjson::Value payload;
  // The split both checks the message and fills the two parts. On failure the empty text is
  // returned before anything is built, so callers must take an empty result as "nothing to send".
  if (!task_protocol::SplitCustomMessage(message, &header, &payload)) {
    Log::e(kTag, __LINE__, "wrong json format");
    return std::string();
  }
  // The directive is empty because this command has none of its own. The envelope is still laid
  // over the message's header and payload, but the extend rule is skipped.
  return BuildLocked(task_protocol::kContinueTask, std::string(), header, payload, false);
}

std::string CorvaneRequestGenerator::GetHeartBeatEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ContinueLocked(heartbeat_, false);
}
