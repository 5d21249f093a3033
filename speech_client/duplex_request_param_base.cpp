/*
 * Stores the settings and extend values that command builders read, and looks extend values up for
 * them. Setters take mutex_ themselves, while AddExtendLocked relies on a builder already holding
 * it.
 */
#include "speech_client/duplex_request_param_base.h"

#include <utility>

#include "convsdk/utils/log.h"
#include "speech_client/extend_params.h"

using convsdk::logsdk::Log;

DuplexRequestParamBase::DuplexRequestParamBase(util::RequestMode mode, const char* log_tag)
    : IQspRequestParam(mode, nullptr), log_tag_(log_tag) {}

int DuplexRequestParamBase::setParam(const char* key, const char* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SetParamOrCustomLocked(log_tag_, key, value, false);
}

int DuplexRequestParamBase::SetExtendParam(const char* name, convjson::Value value) {
  // The null name is turned away before the lock is taken, so a -1 result leaves the stored extend
  // values as they were.
  if (!qsp_extend::LogUntaggedExtendParamSet(log_tag_, name, value)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  StoreExtendParamLocked(name, value);
  return 0;
}

int DuplexRequestParamBase::SetExtendRuleParam(convjson::Value rule) {
  // Logging comes before the move, since the rule must not be read once it has been handed over.
  qsp_extend::LogUntaggedExtendRuleSet(log_tag_, rule);
  return ReplaceExtendRule(std::move(rule));
}

std::string DuplexRequestParamBase::getParam(const char* key) {
  Log::d(log_tag_, __LINE__, "getParam %s", key == nullptr ? "(null)" : key);
  return std::string();
}

bool DuplexRequestParamBase::AddExtendLocked(convjson::Value* target, const std::string& key,
                                             const std::string& name) {
  // A miss is not logged and leaves target unchanged, so builders can ask for optional keys and
  // ignore the result.
  const qsp_extend::Hit hit = qsp_extend::AddExtendParam(extend_params_, target, key, name);
  if (hit == qsp_extend::Hit::kSpecial) {
    Log::d(log_tag_, __LINE__, "add special key:%s", key.c_str());
  } else if (hit == qsp_extend::Hit::kPlain) {
    Log::d(log_tag_, __LINE__, "add key:%s", key.c_str());
  }
  return hit != qsp_extend::Hit::kNone;
}
