/*
 * Stores the settings of a conversation and hands them out by value. Task id and outbound audio
 * format sit behind one mutex, the extend parameters, their name list and the custom rule behind
 * another, and three switches are atomics. The remaining fields have no lock here. Two of the
 * switches are also mirrored into the JSON extend parameters, so flag and JSON have to be changed
 * together through their setters. Logging mostly works on copies after the lock is released.
 */
#include "convsdk/engine/qsp_config.h"

#include <utility>

#include "convsdk/engine/config_text.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"

namespace convsdk {

namespace {

const char* const kTag = "QspConfig";
const char* const kFixedExtendNames[] = {
    "dialog_attributes", "advanced_attributes", "client_info", "extra_info", "context",
    "parameters",        "biz_params",          "upstream",    "downstream", "images"};
// Longer values are logged by name only.
constexpr size_t kMaxLoggedJson = 1023;

}  // namespace

// The fixed names come first in the list; AddExtendParamsName appends after them.
QspConfig::QspConfig() {
  for (const char* name : kFixedExtendNames) extend_params_names_.emplace_back(name);
}

// The fixed names are not filled in here, since the assignment takes over the source's whole list.
QspConfig::QspConfig(const QspConfig& other) { *this = other; }

// Holds at most one mutex at a time: the source's values go to locals first and are stored under
// this object's own locks afterwards. Two configs assigned to each other on different threads
// therefore cannot deadlock. The plain fields are copied without a lock, so neither object may
// have them changed during the copy.
QspConfig& QspConfig::operator=(const QspConfig& other) {
  // Self-assignment has nothing to copy and would only move values out and back.
  if (this == &other) return *this;
  std::string task_id;
  std::string out_format;
  int32_t out_sample_rate = 0;
  {
    std::lock_guard<std::mutex> lock(other.dialog_mutex_);
    task_id = other.task_id_;
    out_format = other.out_format_;
    out_sample_rate = other.out_sample_rate_;
  }
  appkey_ = other.appkey_;
  apikey_ = other.apikey_;
  token_ = other.token_;
  session_id_ = other.session_id_;
  user_agent_ = other.user_agent_;
  dialog_id_ = other.dialog_id_;
  device_id_ = other.device_id_;
  // Atomics cannot be copy-assigned, hence the load and store.
  voice_detection_enabled_.store(other.voice_detection_enabled_.load());
  voice_detection_given_ = other.voice_detection_given_;
  voice_detection_host_value_ = other.voice_detection_host_value_;
  server_vad_start_.store(other.server_vad_start_.load());
  server_vad_start_given_ = other.server_vad_start_given_;
  server_vad_start_host_value_ = other.server_vad_start_host_value_;
  continuous_bidirectional_.store(other.continuous_bidirectional_.load());
  format_ = other.format_;
  sample_rate_ = other.sample_rate_;
  role_code_ = other.role_code_;
  url_ = other.url_;
  direct_host_enabled_ = other.direct_host_enabled_;
  host_ = other.host_;
  ws_protocol_ver_ = other.ws_protocol_ver_;
  type_ = other.type_;
  app_id_ = other.app_id_;
  workspace_id_ = other.workspace_id_;
  rtc_protocol_ver_ = other.rtc_protocol_ver_;
  std::map<std::string, convjson::Value> extend_params;
  std::vector<std::string> extend_params_names;
  convjson::Value custom_params_rule;
  {
    std::lock_guard<std::mutex> lock(other.extend_mutex_);
    extend_params = other.extend_params_;
    extend_params_names = other.extend_params_names_;
    custom_params_rule = other.custom_params_rule_;
  }
  {
    std::lock_guard<std::mutex> lock(extend_mutex_);
    extend_params_ = std::move(extend_params);
    extend_params_names_ = std::move(extend_params_names);
    custom_params_rule_ = std::move(custom_params_rule);
  }
  std::lock_guard<std::mutex> lock(dialog_mutex_);
  task_id_ = std::move(task_id);
  out_format_ = std::move(out_format);
  out_sample_rate_ = out_sample_rate;
  return *this;
}

std::string QspConfig::GetTaskId() const {
  std::lock_guard<std::mutex> lock(dialog_mutex_);
  return task_id_;
}

void QspConfig::SetTaskId(std::string task_id) {
  std::lock_guard<std::mutex> lock(dialog_mutex_);
  task_id_ = std::move(task_id);
}

void QspConfig::RefreshTaskId() {
  const std::string id = RandomUtils::random_uuid();
  // The local copy lets the log show the id made here even if another thread sets a new one at
  // once.
  SetTaskId(id);
  logsdk::Log::i(kTag, __LINE__, "refresh a new task_id: %s", id.c_str());
}

void QspConfig::SetEnableVoiceDetection(bool enable) {
  // The flag is stored whether or not the JSON can take the value.
  voice_detection_enabled_.store(enable);
  std::lock_guard<std::mutex> lock(extend_mutex_);
  // No entry is created when there is none: the protocols would only skip a null value.
  auto it = extend_params_.find("dialog_attributes");
  if (it != extend_params_.end() && it->second.isObject()) {
    it->second["voice_detection_enabled"] = enable;
  }
}

void QspConfig::SetEnableServerVadStart(bool enable) {
  server_vad_start_.store(enable);
  // The JSON member is written when either protocol version is 3; otherwise the atomic flag alone
  // holds the setting.
  if (ws_protocol_ver_ != 3 && rtc_protocol_ver_ != 3) return;
  std::unique_lock<std::mutex> lock(extend_mutex_);
  auto it = extend_params_.find("upstream");
  // Unlike the voice detection switch, this one creates its entry: enabling with no "upstream"
  // stores an object whose single member is enable_server_vad_start = true.
  if (it == extend_params_.end()) {
    convjson::Value upstream(convjson::objectValue);
    upstream["enable_server_vad_start"] = enable;
    extend_params_["upstream"] = upstream;
    return;
  }
  if (!it->second.isObject()) {
    lock.unlock();
    // A text cannot take the member; the flag alone carries the setting.
    logsdk::Log::w(kTag, __LINE__, "upstream is not an object, keep it unchanged.");
    return;
  }
  convjson::Value upstream = it->second;
  // Kept for the log, which prints the state before and after. Both are local copies, so the text
  // can be built once the lock is gone.
  const convjson::Value before = it->second;
  upstream["enable_server_vad_start"] = enable;
  it->second = upstream;
  lock.unlock();
  logsdk::Log::d(kTag, __LINE__, "modify upstream_json\nfrom\n  %s\nto\n  %s",
                 SafeJsonText(before).c_str(), SafeJsonText(upstream).c_str());
}

void QspConfig::SetEnableContinuousBidirectionalData(bool enable) {
  continuous_bidirectional_.store(enable);
  logsdk::Log::i(kTag, __LINE__, "%s continuous bidirectional data!!!",
                 enable ? "Enable" : "Diable");
}

void QspConfig::SetFormat(std::string format) {
  // An empty text keeps the current format, whereas SetOutFormat stores an empty one.
  if (format.empty()) return;
  format_ = std::move(format);
}

std::string QspConfig::GetOutFormat() const {
  std::lock_guard<std::mutex> lock(dialog_mutex_);
  return out_format_;
}

void QspConfig::SetOutFormat(std::string format) {
  std::string old;
  {
    std::lock_guard<std::mutex> lock(dialog_mutex_);
    old = out_format_;
    // Copied, not moved, because the log line below still reads `format`.
    out_format_ = format;
  }
  logsdk::Log::v(kTag, __LINE__, "Set outbound format from (%s) to (%s).", old.c_str(),
                 format.c_str());
}

int QspConfig::GetOutSampleRate() const {
  std::lock_guard<std::mutex> lock(dialog_mutex_);
  return out_sample_rate_;
}

void QspConfig::SetOutSampleRate(int sample_rate) {
  int old = 0;
  {
    std::lock_guard<std::mutex> lock(dialog_mutex_);
    old = out_sample_rate_;
    out_sample_rate_ = sample_rate;
  }
  logsdk::Log::v(kTag, __LINE__, "Set outbound sample_rate from (%d) to (%d).", old, sample_rate);
}

void QspConfig::SetExtendParams(const std::string& name, const convjson::Value& value) {
  {
    std::lock_guard<std::mutex> lock(extend_mutex_);
    // Replaces a whole earlier value; members are not merged. The name list is left alone, so a
    // new name has to be added through AddExtendParamsName to be listed.
    extend_params_[name] = value;
  }
  // A text is masked under a credential's name (and inside such a member), shown as it is
  // otherwise ("mode":"duplex").
  const std::string text = SafeJsonText(value, IsSecretName(name));
  // A text of 1023 characters is still logged in full; from 1024 on only the name appears.
  if (text.size() > kMaxLoggedJson) {
    logsdk::Log::d(kTag, __LINE__, "set extend params (%s) in QspConfig.", name.c_str());
  } else {
    logsdk::Log::d(kTag, __LINE__, "set extend params (%s) in QspConfig: %s", name.c_str(),
                   text.c_str());
  }
}

convjson::Value QspConfig::GetExtendParams(const std::string& name) const {
  convjson::Value value;
  {
    std::lock_guard<std::mutex> lock(extend_mutex_);
    auto it = extend_params_.find(name);
    // An unknown name gives a default-constructed value, and the lookup with find adds no entry to
    // the map.
    if (it != extend_params_.end()) value = it->second;
  }
  const std::string text = SafeJsonText(value, IsSecretName(name));
  if (text.size() > kMaxLoggedJson) {
    logsdk::Log::d(kTag, __LINE__, "get extend params (%s)", name.c_str());
  } else {
    logsdk::Log::d(kTag, __LINE__, "get extend params (%s): %s", name.c_str(), text.c_str());
  }
  return value;
}

// Accepts the exact name, or the name after a prefix of at least one character and an underscore.
// With name "context", "my_context" is found at position 3 after '_' and matches, while "_context"
// at position 1 and "context_a" at position 0 do not.
bool QspConfig::MatchesExtendName(const std::string& member, const std::string& name) {
  // find would locate an empty name at position 0 of any member, so it is turned away first.
  if (name.empty()) return false;
  if (member == name) return true;
  const size_t pos = member.find(name);
  return pos != std::string::npos && pos >= 2 && member[pos - 1] == '_';
}

std::vector<std::string> QspConfig::GetExtendParamsName(const std::string& name) const {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(extend_mutex_);
  // The map is walked in key order, so the result is sorted by name. It lists parameters that have
  // a value, not the names in extend_params_names_.
  for (const auto& entry : extend_params_) {
    if (MatchesExtendName(entry.first, name)) names.push_back(entry.first);
  }
  return names;
}

void QspConfig::AddExtendParamsName(const std::string& name) {
  if (name.empty()) return;
  {
    std::lock_guard<std::mutex> lock(extend_mutex_);
    // A linear search keeps the list free of duplicates while preserving the order of insertion.
    // Search and append share one lock hold, so two threads adding the same name cannot both
    // append it.
    for (const std::string& listed : extend_params_names_) {
      if (listed == name) return;
    }
    extend_params_names_.push_back(name);
  }
  logsdk::Log::d(kTag, __LINE__, "add (%s) in extend_params_names", name.c_str());
}

void QspConfig::SetCustomParamsRule(const convjson::Value& rule) {
  // Logged before the lock is taken, so building the text does not hold up other users of the
  // extend parameters.
  logsdk::Log::d(kTag, __LINE__, "set custome params rule in QspConfig: %s",
                 SafeJsonText(rule).c_str());
  std::lock_guard<std::mutex> lock(extend_mutex_);
  custom_params_rule_ = rule;
}

convjson::Value QspConfig::GetCustomParamsRule() const {
  std::lock_guard<std::mutex> lock(extend_mutex_);
  return custom_params_rule_;
}

std::vector<std::string> QspConfig::GetAllExtendParamsName() const {
  std::lock_guard<std::mutex> lock(extend_mutex_);
  return extend_params_names_;
}

}  // namespace convsdk
