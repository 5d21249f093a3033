/*
 * Keeps the parameters shared by the RTC command generators and offers the helpers derived
 * builders call while assembling a command. The two public setters lock mutex_ themselves, whereas
 * the helpers ending in Locked expect the caller to hold it already, because one thread cannot
 * lock a std::mutex twice. Values set earlier stay in place, so a later command is built from the
 * accumulated state.
 */
#include "speech_client/qsp_request_generator.h"

#include <cstring>

#include "convsdk/utils/log.h"
#include "speech_client/extend_params.h"
#include "speech_client/param_text.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "QspRequestGenerator";
}  // namespace

QspRequestGenerator::QspRequestGenerator() = default;
QspRequestGenerator::~QspRequestGenerator() = default;

int QspRequestGenerator::SetExtendParam(const char* name, convjson::Value value) {
  // A false result ends the call with -1 before the name is used as a JSON member, so nothing is
  // stored.
  if (!qsp_extend::LogUntaggedExtendParamSet(kTag, name, value)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!extend_params_.isObject()) extend_params_ = convjson::Value(convjson::objectValue);
  extend_params_[name] = std::move(value);
  return 0;
}

int QspRequestGenerator::SetExtendRuleParam(convjson::Value rule) {
  qsp_extend::LogUntaggedExtendRuleSet(kTag, rule);
  std::lock_guard<std::mutex> lock(mutex_);
  extend_rule_ = std::move(rule);
  return 0;
}

// Keys match exactly, including case, first against the text fields and then the numbers. Neither
// pointer is checked here, so the caller must reject null before strcmp or the string assignment
// sees it.
bool QspRequestGenerator::SetRecordParamLocked(const char* key, const char* value) {
  struct TextKey {
    const char* key;
    std::string Record::*field;
  };
  static const TextKey kTextKeys[] = {
      {"RequestId", &Record::request_id},   {"NameSpace", &Record::name_space},
      {"Name", &Record::name},              {"DialogId", &Record::dialog_id},
      {"TaskId", &Record::task_id},         {"UserAgent", &Record::user_agent},
      {"SdkVersion", &Record::sdk_version}, {"DeviceId", &Record::device_id},
      {"Mode", &Record::mode},              {"RespondType", &Record::respond_type},
      {"RespondText", &Record::respond_text}};
  struct NumberKey {
    const char* key;
    int32_t Record::*field;
  };
  static const NumberKey kNumberKeys[] = {
      {"FromState", &Record::from_state}, {"SeqId", &Record::seq_id}, {"ToState", &Record::to_state}};
  for (const TextKey& entry : kTextKeys) {
    if (std::strcmp(entry.key, key) == 0) {
      record_.*(entry.field) = value;
      return true;
    }
  }
  for (const NumberKey& entry : kNumberKeys) {
    if (std::strcmp(entry.key, key) == 0) {
      record_.*(entry.field) = qsp_text::ParseAtoi(value);
      return true;
    }
  }
  return false;
}

bool QspRequestGenerator::AddExtendLocked(convjson::Value* target, const std::string& key,
                                          const std::string& directive) {
  // Receives the member name that matched, which can differ from key, and serves again to fetch
  // the value for the log.
  std::string found;
  const qsp_extend::Hit hit =
      qsp_extend::AddExtendParam(extend_params_, target, key, directive, &found);
  if (hit == qsp_extend::Hit::kNone) return false;
  LogExtendHit(hit == qsp_extend::Hit::kSpecial, found,
               qsp_extend::ExtendValue(extend_params_, found));
  return true;
}

void QspRequestGenerator::ApplyRuleLocked(convjson::Value* root, const std::string& directive) {
  qsp_extend::RuleLog log;
  // Fetched once and captured by value, so the callback's log lines carry the derived class's tag.
  const char* tag = Tag();
  log.on_member = [tag](const std::string& member) {
    Log::d(tag, __LINE__, "now add json about (%s) in addAllCustomParams", member.c_str());
  };
  qsp_extend::ApplyExtendRule(root, extend_rule_, extend_params_, directive,
                              qsp_extend::RuleStyle::kWholeNameObjectsOnly, log);
}
