/*
 * Builds the JSON commands of the task protocol from the parameters held in the base class. A
 * public getter takes mutex_, fills a payload where the command needs one, and passes it through
 * the envelope step of task_protocol, which adds action, ids and directive; some commands then
 * have the extend rule applied before the text is written. Methods ending in Locked expect mutex_
 * to be held already. The mutex is not recursive, so a getter must not call another public getter
 * while holding it; the log twins call theirs without the lock.
 */
#include "speech_client/task_protocol_commands.h"

#include <cstring>
#include <utility>

#include "convsdk/utils/log.h"
#include "speech_client/extend_params.h"
#include "speech_client/task_protocol_format.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "CorvaneRequestParam";
}  // namespace

CorvaneRequestParam::CorvaneRequestParam(void* user)
    : IQspRequestParam(util::RequestMode::CORVANE, user) {
  // No other thread can know the object yet, but the Locked setters are written for a caller that
  // holds mutex_.
  std::lock_guard<std::mutex> lock(mutex_);
  SetKnownParamLocked("NameSpace", "");
  SetKnownParamLocked("Format", "");
  SetKnownParamLocked("SampleRate", "16000");
}

CorvaneRequestParam::~CorvaneRequestParam() = default;

// Adds one extend parameter to `target` and logs it. The payload fillers in task_protocol reach it
// through a lambda and act on the result: false makes them use a fallback or leave the member out,
// so it must be true only when something was added.
bool CorvaneRequestParam::AddExtendLocked(convjson::Value* target, const std::string& key,
                                          const std::string& directive) {
  std::string found;
  const qsp_extend::Hit hit =
      qsp_extend::AddExtendParam(extend_params_, target, key, directive, &found);
  if (hit == qsp_extend::Hit::kNone) return false;
  bool too_long = false;
  // The value is looked up under `found`, the name reported by AddExtendParam, and not under
  // `key`.
  const std::string text =
      qsp_extend::CompactForLog(qsp_extend::ExtendValue(extend_params_, found), &too_long);
  // A value flagged as too long is logged by its size only.
  if (too_long) {
    Log::d(kTag, __LINE__, "[%p] add %skey:%s with %dbytes",
           user_, hit == qsp_extend::Hit::kSpecial ? "special " : "", found.c_str(),
           static_cast<int>(text.size()));
  } else if (hit == qsp_extend::Hit::kSpecial) {
    Log::d(kTag, __LINE__, "[%p] add special key:%s value:%s", user_, found.c_str(), text.c_str());
  } else {
    Log::d(kTag, __LINE__, "[%p] add key:%s value:%s", user_, found.c_str(), text.c_str());
  }
  return true;
}

// `header` and `payload` come by value because the envelope writes into them before they are moved
// into the root. What the caller put there survives unless the envelope sets the same member.
std::string CorvaneRequestParam::BuildLocked(const char* action, const std::string& directive,
                                             convjson::Value header, convjson::Value payload,
                                             bool apply_rule) {
  task_protocol::EnvelopeIds ids{task_id_, dialog_id_, app_id_, workspace_id_};
  task_protocol::ApplyEnvelope(&header, &payload, directive, action, ids);
  convjson::Value root(convjson::objectValue);
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  // The rule is given the joined root, so it must come after the envelope: it then works on a
  // command that already has its ids and directive. The log callbacks use `this` and run with
  // mutex_ held, so they must not call a method that locks it.
  if (apply_rule) {
    qsp_extend::RuleLog log;
    log.on_member = [this](const std::string& member) {
      Log::d(kTag, __LINE__, "[%p] now add json about (%s) in addAllCustomParams", user_,
             member.c_str());
    };
    log.on_added = [this](const std::string& key, const convjson::Value& value,
                          const std::string& member) {
      Log::d(kTag, __LINE__, "[%p] add key(%s) and val(%s) into %s at addAllCustomParams.",
             user_, key.c_str(), convsdk::json::WriteCompact(value).c_str(), member.c_str());
    };
    qsp_extend::ApplyExtendRule(&root, extend_rule_, extend_params_, directive,
                                qsp_extend::RuleStyle::kStripPrefix, log);
  }
  return task_protocol::WriteCommand(root);
}

// With no members of its own, the command is the bare envelope. For "StopSpeech" with all ids
// empty and no rule the text is
// {"header":{"action":"continue-task","streaming":"duplex"},"payload":{"input":{"directive":"StopSpeech"}}}.
std::string CorvaneRequestParam::BuildContinueLocked(const std::string& directive,
                                                     bool apply_rule) {
  return BuildLocked(task_protocol::kContinueTask, directive,
                     convjson::Value(convjson::objectValue),
                     convjson::Value(convjson::objectValue), apply_rule);
}

std::string CorvaneRequestParam::getInitializeCommand() { return std::string(); }
std::string CorvaneRequestParam::getInitializeCommandForLog() { return std::string(); }

// Uses task_id_ as it stands and does not renew it, so the log twin, which builds the command a
// second time, shows the same id unless a setter changed it in between.
std::string CorvaneRequestParam::getStartCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value payload(convjson::objectValue);
  // The filler calls the lambda during this call, under the lock taken above; that is why it may
  // use AddExtendLocked.
  task_protocol::FillRunTaskPayload(
      &payload, [this](convjson::Value* target, const std::string& key, const std::string& d) {
        return AddExtendLocked(target, key, d);
      });
  return BuildLocked(task_protocol::kRunTask, start_directive_,
                     convjson::Value(convjson::objectValue), payload, true);
}
std::string CorvaneRequestParam::getStartCommandForLog() { return getStartCommand(); }

// The run-task members such as "task" and "parameters" are not filled in again; the running task
// is named by the task id in the header.
std::string CorvaneRequestParam::getStopCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value payload(convjson::objectValue);
  payload["model"] = "";
  return BuildLocked(task_protocol::kFinishTask, stop_directive_,
                     convjson::Value(convjson::objectValue), payload, true);
}
std::string CorvaneRequestParam::getStopCommandForLog() { return getStopCommand(); }

// The extend rule is applied here and in the stop, cancel and request-to-speak commands that
// follow, so members it adds for those directives reach the service.
std::string CorvaneRequestParam::getSendHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildContinueLocked(send_speech_directive_, true);
}
std::string CorvaneRequestParam::getSendHumanSpeechEventForLog() {
  return getSendHumanSpeechEvent();
}

std::string CorvaneRequestParam::getStopHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildContinueLocked(stop_speech_directive_, true);
}
std::string CorvaneRequestParam::getStopHumanSpeechEventForLog() {
  return getStopHumanSpeechEvent();
}

std::string CorvaneRequestParam::getCancelHumanSpeechEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildContinueLocked(cancel_speech_directive_, true);
}
std::string CorvaneRequestParam::getCancelHumanSpeechEventForLog() {
  return getCancelHumanSpeechEvent();
}

std::string CorvaneRequestParam::getHumanRequestToSpeakEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildContinueLocked(request_to_speak_directive_, true);
}
std::string CorvaneRequestParam::getHumanRequestToSpeakEventForLog() {
  return getHumanRequestToSpeakEvent();
}

// Passes false, as the listening-ended and heartbeat commands do: a rule set with
// SetExtendRuleParam has no effect on them.
std::string CorvaneRequestParam::getHumanListeningStartedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildContinueLocked(responding_started_directive_, false);
}
std::string CorvaneRequestParam::getHumanListeningStartedEventForLog() {
  return getHumanListeningStartedEvent();
}

std::string CorvaneRequestParam::getHumanListeningEndedEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildContinueLocked(responding_ended_directive_, false);
}
std::string CorvaneRequestParam::getHumanListeningEndedEventForLog() {
  return getHumanListeningEndedEvent();
}

// Extend parameters enter through the filler, under the directive "UpdateInfo", and the extend
// rule stays off. `text` is left as the caller passed it.
std::string CorvaneRequestParam::getUpdateAttributes(convjson::Value /*attributes*/,
                                                     std::string& /*text*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value payload(convjson::objectValue);
  task_protocol::FillUpdateInfoWebSocket(
      &payload, [this](convjson::Value* target, const std::string& key, const std::string& d) {
        return AddExtendLocked(target, key, d);
      });
  return BuildLocked(task_protocol::kContinueTask, update_info_directive_,
                     convjson::Value(convjson::objectValue), payload, false);
}

std::string CorvaneRequestParam::getAvatarStateChanged() { return std::string(); }
std::string CorvaneRequestParam::getAvatarStateChangedForLog() { return std::string(); }

// Does the work of BuildLocked itself because the respond type and text have to be written between
// the envelope and the output. The extend rule is not applied.
std::string CorvaneRequestParam::BuildRequestToRespondLocked() {
  convjson::Value payload(convjson::objectValue);
  convjson::Value params;
  // Text that is not a JSON object is ignored; the command is still built.
  if (convsdk::json::ParseObject(request_to_respond_params_, &params)) {
    task_protocol::CopyRespondParams(&payload, params);
  }
  // The envelope runs after the copy, so a copied "input" keeps "directive" and "dialog_id".
  task_protocol::EnvelopeIds ids{task_id_, dialog_id_, app_id_, workspace_id_};
  convjson::Value header(convjson::objectValue);
  task_protocol::ApplyEnvelope(&header, &payload, request_to_respond_directive_,
                               task_protocol::kContinueTask, ids);
  // Last, so that the separately set type and text win over copied ones. With parameters
  // {"input":{"type":"a","x":1}} and respond type "b", the input ends with "type":"b" and "x":1
  // next to the directive.
  task_protocol::AddRespondInput(&payload, respond_type_, respond_text_);
  convjson::Value root(convjson::objectValue);
  root["header"] = std::move(header);
  root["payload"] = std::move(payload);
  return task_protocol::WriteCommand(root);
}

std::string CorvaneRequestParam::getRequestToRespondEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildRequestToRespondLocked();
}
std::string CorvaneRequestParam::getRequestToRespondEventForLog() {
  return getRequestToRespondEvent();
}

std::string CorvaneRequestParam::getSendCustomMessageEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value message;
  convjson::Value header;
  convjson::Value payload;
  if (!convsdk::json::Parse(custom_message_, &message) ||
      !task_protocol::SplitCustomMessage(message, &header, &payload)) {
    Log::e(kTag, __LINE__, "[%p] wrong json format", user_);
    return std::string();
  }
  // The empty directive makes the envelope keep the message's own "directive". Action, streaming
  // and the non-empty task and dialog ids still replace what the message holds. App and workspace
  // ids are not added, even if the message itself says "Start", because the envelope tests the
  // argument and not the input.
  return BuildLocked(task_protocol::kContinueTask, std::string(), header, payload, false);
}

std::string CorvaneRequestParam::getHeartBeatEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BuildContinueLocked(heartbeat_directive_, false);
}

int CorvaneRequestParam::setParam(const char* key, const char* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SetParamOrCustomLocked(kTag, key, value, true);
}

// Returns -1 for a null name and stores nothing. `value` is this call's own copy, so it is turned
// into text and logged before the lock is taken, and the lock covers only the store.
int CorvaneRequestParam::SetExtendParam(const char* name, convjson::Value value) {
  if (name == nullptr) {
    Log::e(kTag, __LINE__, "[%p] set extend param with null name", user_);
    return -1;
  }
  bool too_long = false;
  const std::string text = qsp_extend::CompactForLog(value, &too_long);
  if (too_long) {
    Log::v(kTag, __LINE__, "[%p] set extend param %s with %dbytes.", user_, name,
           static_cast<int>(text.size()));
  } else {
    Log::v(kTag, __LINE__, "[%p] set extend param %s : %s.", user_, name, text.c_str());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  StoreExtendParamLocked(name, value);
  return 0;
}

int CorvaneRequestParam::SetExtendRuleParam(convjson::Value rule) {
  // Logged before the return statement, which moves the rule away.
  Log::v(kTag, __LINE__, "[%p] set extend rule %s.", user_,
         convsdk::json::WriteCompact(rule).c_str());
  return ReplaceExtendRule(std::move(rule));
}

// Only the listed names can be read back, compared with exact case: "SampleRate" and "sample_rate"
// match, "samplerate" does not. Any other key gives an empty string without taking the lock, even
// if setParam accepted it, so an empty result does not prove that a key was never set.
std::string CorvaneRequestParam::getParam(const char* key) {
  static const char* const kReadable[] = {
      "Token", "Appkey", "appkey", "MessageId", "RespondType", "RespondText", "ExtraInfo",
      "RequestToRespondParams", "CustomMessage", "DeviceId", "DialogId", "ApiKey", "AppId",
      "WorkspaceId", "RequestId", "SessionId", "Mode", "Url", "Type", "DirectHost", "Host",
      "VoiceDetectionEnabled", "Format", "format", "SampleRate", "sample_rate", "Voice",
      "RoleCode", "OutboundFormat", "OutboundSampleRate", "TimeOut", "TaskId",
      "InterruptionAction", "SdkVersion", "PingIntervalMs", "HeartBeatIntervalMs",
      "StartTimeoutMs"};
  if (key == nullptr) return std::string();
  for (const char* readable : kReadable) {
    if (std::strcmp(readable, key) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      return GetKnownParamLocked(key);
    }
  }
  return std::string();
}
