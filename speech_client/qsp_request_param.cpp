/*
 * Stores the parameters of one request under text keys and hands them out again as text or as a
 * snapshot for connecting. A static table maps a key to a member pointer and a value kind, so
 * setting and reading share one lookup, and a new key needs a field and a table row. The base
 * setParam refuses keys outside the table, while the helper for derived classes files them in a
 * separate map. Access to the stored fields goes through mutex_, which is not recursive, so code
 * already holding it must call the Locked helpers directly.
 */
#include "speech_client/qsp_request_param.h"

#include <cstring>

#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"
#include "convsdk/utils/safe_text.h"
#include "speech_client/param_text.h"

using convsdk::logsdk::Log;

namespace {

constexpr const char* kTag = "IQspRequestParam";

enum class Kind { kText, kInt, kBool, kInterval };

// One row of the key table. The kind decides which of the four member pointers is dereferenced, so
// that one must be set and the other three stay null; a row whose kind and pointer disagree would
// go through a null member pointer.
struct KeyEntry {
  const char* key;
  Kind kind;
  bool readable;  // returned by the base getParam
  std::string IQspRequestParam::*text;
  int32_t IQspRequestParam::*number;
  bool IQspRequestParam::*flag;
  uint64_t IQspRequestParam::*interval;
};

}  // namespace

// Friend-free access to the protected fields through a derived helper: the table below
// names members of IQspRequestParam, which a nested accessor can reach.
struct ParamKeyTable : IQspRequestParam {
  static const KeyEntry* Find(const char* key) {
    using P = ParamKeyTable;
    // Writing the members as &P::name satisfies protected access, yet the pointers have the base
    // class's type and so work on any IQspRequestParam. Some fields appear under two spellings,
    // such as "SampleRate" and "sample_rate": setting "16000" through one is read back through the
    // other, and the latest write through either wins.
    static const KeyEntry kEntries[] = {
        {"Token", Kind::kText, true, &P::token_, nullptr, nullptr, nullptr},
        {"Platform", Kind::kText, true, &P::platform_, nullptr, nullptr, nullptr},
        {"LoginType", Kind::kText, true, &P::login_type_, nullptr, nullptr, nullptr},
        {"SessionId", Kind::kText, true, &P::session_id_, nullptr, nullptr, nullptr},
        {"RequestId", Kind::kText, true, &P::request_id_, nullptr, nullptr, nullptr},
        {"NameSpace", Kind::kText, true, &P::namespace_, nullptr, nullptr, nullptr},
        {"Name", Kind::kText, true, &P::name_, nullptr, nullptr, nullptr},
        {"KeepContext", Kind::kBool, false, nullptr, nullptr, &P::keep_context_, nullptr},
        {"Appkey", Kind::kText, true, &P::app_key_, nullptr, nullptr, nullptr},
        {"appkey", Kind::kText, true, &P::app_key_, nullptr, nullptr, nullptr},
        {"MessageId", Kind::kText, true, &P::message_id_, nullptr, nullptr, nullptr},
        {"ApiKey", Kind::kText, true, &P::api_key_, nullptr, nullptr, nullptr},
        {"UserAgent", Kind::kText, true, &P::user_agent_, nullptr, nullptr, nullptr},
        {"Type", Kind::kText, true, &P::type_, nullptr, nullptr, nullptr},
        {"Participants", Kind::kInt, false, nullptr, &P::participants_, nullptr, nullptr},
        {"OutboundFormat", Kind::kText, true, &P::outbound_format_, nullptr, nullptr, nullptr},
        {"OutboundSampleRate", Kind::kInt, true, nullptr, &P::outbound_sample_rate_, nullptr,
         nullptr},
        {"Voice", Kind::kText, true, &P::voice_, nullptr, nullptr, nullptr},
        {"RoleCode", Kind::kText, true, &P::role_code_, nullptr, nullptr, nullptr},
        {"TaskId", Kind::kText, true, &P::task_id_, nullptr, nullptr, nullptr},
        {"VoiceDetectionEnabled", Kind::kBool, true, nullptr, nullptr,
         &P::voice_detection_enabled_, nullptr},
        {"Format", Kind::kText, true, &P::format_, nullptr, nullptr, nullptr},
        {"format", Kind::kText, true, &P::format_, nullptr, nullptr, nullptr},
        {"SampleRate", Kind::kInt, true, nullptr, &P::sample_rate_, nullptr, nullptr},
        {"sample_rate", Kind::kInt, true, nullptr, &P::sample_rate_, nullptr, nullptr},
        {"Mode", Kind::kText, true, &P::mode_text_, nullptr, nullptr, nullptr},
        {"DialogId", Kind::kText, true, &P::dialog_id_, nullptr, nullptr, nullptr},
        {"DeviceId", Kind::kText, true, &P::device_id_, nullptr, nullptr, nullptr},
        {"AppId", Kind::kText, true, &P::app_id_, nullptr, nullptr, nullptr},
        {"WorkspaceId", Kind::kText, true, &P::workspace_id_, nullptr, nullptr, nullptr},
        {"RespondType", Kind::kText, true, &P::respond_type_, nullptr, nullptr, nullptr},
        {"RespondText", Kind::kText, true, &P::respond_text_, nullptr, nullptr, nullptr},
        {"ExtraInfo", Kind::kText, true, &P::extra_info_, nullptr, nullptr, nullptr},
        {"RequestToRespondParams", Kind::kText, true, &P::request_to_respond_params_, nullptr,
         nullptr, nullptr},
        {"CustomMessage", Kind::kText, true, &P::custom_message_, nullptr, nullptr, nullptr},
        {"Url", Kind::kText, true, &P::url_, nullptr, nullptr, nullptr},
        {"DirectHost", Kind::kBool, true, nullptr, nullptr, &P::direct_host_, nullptr},
        {"Host", Kind::kText, true, &P::host_, nullptr, nullptr, nullptr},
        {"TimeOut", Kind::kInt, true, nullptr, &P::timeout_ms_, nullptr, nullptr},
        {"InterruptionAction", Kind::kText, true, &P::interruption_action_, nullptr, nullptr,
         nullptr},
        {"SdkVersion", Kind::kText, true, &P::sdk_version_, nullptr, nullptr, nullptr},
        {"PingIntervalMs", Kind::kInterval, true, nullptr, nullptr, nullptr,
         &P::ping_interval_ms_},
        {"HeartBeatIntervalMs", Kind::kInterval, true, nullptr, nullptr, nullptr,
         &P::heartbeat_interval_ms_},
        // Bound of the initialise/start wait; see kDefaultStartTimeoutMs.
        {"StartTimeoutMs", Kind::kInt, true, nullptr, &P::start_timeout_ms_, nullptr, nullptr},
    };
    // A null key is reported like an unknown one, which lets GetKnownParamLocked pass its argument
    // on unchecked.
    if (key == nullptr) return nullptr;
    for (const KeyEntry& entry : kEntries) {
      if (std::strcmp(entry.key, key) == 0) return &entry;
    }
    return nullptr;
  }
};

IQspRequestParam::IQspRequestParam(util::RequestMode mode, void* user) : mode_(mode), user_(user) {
  const std::string uuid = convsdk::RandomUtils::random_uuid();
  Log::i(kTag, __LINE__, "[%p] Random a new task_id(%s) when new IQspRequestParam.", user_,
         uuid.c_str());
  // The helper requires the lock, even during construction. Storing through the key table makes
  // the random id an ordinary "TaskId" value that a later setParam can replace.
  std::lock_guard<std::mutex> lock(mutex_);
  SetKnownParamLocked("TaskId", uuid.c_str());
}

IQspRequestParam::~IQspRequestParam() = default;

void IQspRequestParam::setContext(const char* context) {
  if (context == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = context;
}

int IQspRequestParam::setParam(const char* key, const char* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SetKnownParamLocked(key, value);
}

int IQspRequestParam::SetKnownParamLocked(const char* key, const char* value) {
  // Checked before the log line and the lookup, since both use the pointers as C strings.
  if (key == nullptr || value == nullptr) {
    Log::e(kTag, __LINE__, "[%p] IQspRequestParam set param with null %s", user_,
           key == nullptr ? "key" : "value");
    return -1;
  }
  Log::d(kTag, __LINE__, "[%p] IQspRequestParam set param %s %s", user_, key,
         qsp_text::ValueForLog(key, value).c_str());
  const KeyEntry* entry = ParamKeyTable::Find(key);
  if (entry == nullptr) return -1;
  switch (entry->kind) {
    case Kind::kText:
      this->*(entry->text) = value;
      break;
    case Kind::kInt:
      this->*(entry->number) = qsp_text::ParseAtoi(value);
      break;
    case Kind::kBool:
      // Only the exact text "true" gives true; "True" or "1" stores false, and the call still
      // returns 0.
      this->*(entry->flag) = (std::strcmp(value, "true") == 0);
      break;
    case Kind::kInterval:
      // Sign-extended: "-1" becomes the largest unsigned value.
      this->*(entry->interval) =
          static_cast<uint64_t>(static_cast<int64_t>(qsp_text::ParseAtoi(value)));
      break;
  }
  return 0;
}

int IQspRequestParam::SetParamOrCustomLocked(const char* log_tag, const char* key,
                                             const char* value, bool warn_with_user) {
  if (key == nullptr || value == nullptr) return -1;
  // Null was ruled out above, so a failure here can only mean that the key is not in the table.
  if (SetKnownParamLocked(key, value) == 0) return 0;
  // Known keys are overwritten on each call, but custom ones are not: setting an unknown key to
  // "a" and then "b" leaves "a", while both calls log the warning and return 0.
  custom_params_.emplace(key, value);  // an existing key keeps its first value
  if (warn_with_user) {
    Log::w(log_tag, __LINE__, "[%p] %s is invalid, but it will add to custom", user_,
           convsdk::ShortText(key).c_str());
  } else {
    Log::w(log_tag, __LINE__, "%s is invalid, but it will add to custom",
           convsdk::ShortText(key).c_str());
  }
  return 0;
}

std::string IQspRequestParam::getParam(const char* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return GetKnownParamLocked(key);
}

std::string IQspRequestParam::GetStoredParam(const char* key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return GetKnownParamLocked(key);
}

std::string IQspRequestParam::GetKnownParamLocked(const char* key) const {
  const KeyEntry* entry = ParamKeyTable::Find(key);
  // Rows marked unreadable, "KeepContext" and "Participants", can be set but read back as empty.
  // An unset text field is empty too, so the caller cannot tell these cases from an unknown key.
  if (entry == nullptr || !entry->readable) return std::string();
  switch (entry->kind) {
    case Kind::kText:
      return this->*(entry->text);
    case Kind::kInt:
      return std::to_string(this->*(entry->number));
    case Kind::kBool:
      return (this->*(entry->flag)) ? "true" : "false";
    // Printed as unsigned: an interval set to "-1" reads back as 18446744073709551615.
    case Kind::kInterval:
      return std::to_string(this->*(entry->interval));
  }
  return std::string();
}

void IQspRequestParam::StoreExtendParamLocked(const char* name, const convjson::Value& value) {
  // The store starts as null, so the first call makes it an object; later calls keep the members
  // already there.
  if (!extend_params_.isObject()) extend_params_ = convjson::Value(convjson::objectValue);
  extend_params_[name] = value;
}

int IQspRequestParam::SetExtendParam(const char* name, convjson::Value value) {
  if (name == nullptr) {
    Log::e(kTag, __LINE__, "[%p] set extend param with null name", user_);
    return -1;
  }
  Log::d(kTag, __LINE__, "[%p] set extend param %s.", user_, name);
  std::lock_guard<std::mutex> lock(mutex_);
  StoreExtendParamLocked(name, value);
  return 0;
}

int IQspRequestParam::SetExtendRuleParam(convjson::Value rule) {
  // The rule is written out before the next line moves it away; swapping the two would log a
  // moved-from value.
  Log::v(kTag, __LINE__, "[%p] set extend rule %s.", user_,
         convsdk::json::WriteCompact(rule).c_str());
  return ReplaceExtendRule(std::move(rule));
}

// Takes mutex_ itself, so it must not be called with the lock held. The new rule replaces the old
// one whole, with no merging of members.
int IQspRequestParam::ReplaceExtendRule(convjson::Value rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  extend_rule_ = std::move(rule);
  return 0;
}

// This setter and the three after it store the number unchecked. It shows up in the next
// GetConnectSettings result; a copy taken earlier does not change.
void IQspRequestParam::setDNSTimeout(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  dns_timeout_ms_ = ms;
}

void IQspRequestParam::SetTimeoutOnHttpDns(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  http_dns_timeout_ms_ = ms;
}

void IQspRequestParam::SetTimeoutOnLocalDns(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_dns_timeout_ms_ = ms;
}

void IQspRequestParam::SetTimeoutOnRecv(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  recv_timeout_ms_ = ms;
}

// Copies the fields under a single lock, so a setter on another thread cannot leave the caller
// with a mix of old and new values.
IQspRequestParam::ConnectSettings IQspRequestParam::GetConnectSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectSettings s;
  s.host = host_;
  s.timeout_ms = timeout_ms_;
  s.dns_timeout_ms = dns_timeout_ms_;
  s.http_dns_timeout_ms = http_dns_timeout_ms_;
  s.local_dns_timeout_ms = local_dns_timeout_ms_;
  s.recv_timeout_ms = recv_timeout_ms_;
  // Only the credential that belongs to the mode is handed over; if just the other one was set,
  // this stays empty.
  s.credential = (mode_ == util::RequestMode::CORVANE) ? api_key_ : token_;
  s.ping_interval_ms = ping_interval_ms_;
  s.heartbeat_interval_ms = heartbeat_interval_ms_;
  // Limits are applied here and not when the value is set: 0 or -5 becomes 10000, 20000 becomes
  // 13000, and 500 stays 500. getParam("StartTimeoutMs") therefore still returns the number as
  // given, for example "20000".
  int wait = start_timeout_ms_;
  if (wait < 1) wait = kDefaultStartTimeoutMs;
  if (wait > kMaxStartTimeoutMs) wait = kMaxStartTimeoutMs;
  s.start_timeout_ms = wait;
  return s;
}

// Returns a copy, so the caller can iterate without holding the lock and does not see keys added
// afterwards.
std::map<std::string, std::string> IQspRequestParam::GetCustomParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return custom_params_;
}

// The result is null, not an empty object, until a first extend parameter has been stored.
convjson::Value IQspRequestParam::GetExtendParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  return extend_params_;
}

convjson::Value IQspRequestParam::GetExtendRule() {
  std::lock_guard<std::mutex> lock(mutex_);
  return extend_rule_;
}
