#ifndef SPEECH_CLIENT_DUPLEX_REQUEST_PARAM_BASE_H_
#define SPEECH_CLIENT_DUPLEX_REQUEST_PARAM_BASE_H_

#include <string>

#include "speech_client/qsp_request_param.h"

// What the request parameters of protocol flavours 1 and 2 (DuplexRequestParam,
// DuplexRequestParamV2) share over IQspRequestParam: unknown keys kept as custom parameters,
// the extend setters and the extend lookup with log lines that carry no user tag, and a
// getParam that reveals nothing. Log lines carry the flavour's tag.
// Thread-safety: as IQspRequestParam.
class DuplexRequestParamBase : public IQspRequestParam {
 public:
  // Null value -1; known key 0; an unknown key is kept in the custom parameters (first
  // value wins, with a warning) and gives 0.
  int setParam(const char* key, const char* value) override;
  int SetExtendParam(const char* name, convjson::Value value) override;
  int SetExtendRuleParam(convjson::Value rule) override;
  // Always empty in these flavours (the client reads its own fields directly).
  std::string getParam(const char* key) override;

 protected:
  // `log_tag` must outlive the object (the flavours pass literals).
  DuplexRequestParamBase(util::RequestMode mode, const char* log_tag);

  // Extend lookup of `key` for the command `name` (special name first), logged as "add
  // special key:%s" or "add key:%s". Caller holds mutex_.
  bool AddExtendLocked(convjson::Value* target, const std::string& key, const std::string& name);

 private:
  const char* const log_tag_;
};

#endif  // SPEECH_CLIENT_DUPLEX_REQUEST_PARAM_BASE_H_
