#ifndef SPEECH_CLIENT_QSP_REQUEST_PARAM_H_
#define SPEECH_CLIENT_QSP_REQUEST_PARAM_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "convsdk/utils/json_utils.h"
#include "speech_client/transport/RequestMode.h"

// Every parameter of one request to the dialog service, and the abstract builders of the
// command texts. The flavour classes (DuplexRequestParam, DuplexRequestParamV2,
// CorvaneRequestParam) implement the builders.
//
// Thread-safety: one mutex guards every field; every public operation (setters, getters,
// builders) takes it. Builders that store parameters themselves use the *Locked helpers
// under the lock they already hold, so a builder never deadlocks on itself.
class IQspRequestParam {
 public:
  // Longest wait for the service's answer to the flavour's initialise or start command
  // ("StartTimeoutMs"); kept below the dialog layer's 14 s wait so the caller sees the
  // client's own failure rather than its protocol time-out.
  static constexpr int kDefaultStartTimeoutMs = 10000;
  static constexpr int kMaxStartTimeoutMs = 13000;

  // Sets the defaults and a fresh random task id. `user` is an opaque tag printed as
  // "[%p]" in log lines; it is never dereferenced.
  IQspRequestParam(util::RequestMode mode, void* user);
  virtual ~IQspRequestParam();
  IQspRequestParam(const IQspRequestParam&) = delete;
  IQspRequestParam& operator=(const IQspRequestParam&) = delete;

  // Command builders: each returns the command as text; empty when the flavour has no such
  // command. A ...ForLog twin returns the text for the log (credentials masked).
  virtual std::string getInitializeCommand() = 0;
  virtual std::string getInitializeCommandForLog() = 0;
  virtual std::string getStartCommand() = 0;
  virtual std::string getStartCommandForLog() = 0;
  virtual std::string getStopCommand() = 0;
  virtual std::string getStopCommandForLog() = 0;
  virtual std::string getSendHumanSpeechEvent() = 0;
  virtual std::string getSendHumanSpeechEventForLog() = 0;
  virtual std::string getStopHumanSpeechEvent() = 0;
  virtual std::string getStopHumanSpeechEventForLog() = 0;
  virtual std::string getCancelHumanSpeechEvent() = 0;
  virtual std::string getCancelHumanSpeechEventForLog() = 0;
  virtual std::string getHumanRequestToSpeakEvent() = 0;
  virtual std::string getHumanRequestToSpeakEventForLog() = 0;
  virtual std::string getHumanListeningStartedEvent() = 0;
  virtual std::string getHumanListeningStartedEventForLog() = 0;
  virtual std::string getHumanListeningEndedEvent() = 0;
  virtual std::string getHumanListeningEndedEventForLog() = 0;
  virtual std::string getUpdateAttributes(convjson::Value attributes, std::string& text) = 0;
  virtual std::string getAvatarStateChanged() = 0;
  virtual std::string getAvatarStateChangedForLog() = 0;
  virtual std::string getRequestToRespondEvent() = 0;
  virtual std::string getRequestToRespondEventForLog() = 0;
  virtual std::string getSendCustomMessageEvent() = 0;
  virtual std::string getHeartBeatEvent() = 0;

  // Keeps a copy of the text; null is ignored.
  virtual void setContext(const char* context);
  // Base: 0 for a known key, -1 for an unknown key or a null key/value (nothing stored).
  // The flavours keep unknown keys in the custom parameters instead (result 0).
  virtual int setParam(const char* key, const char* value);
  // Stores `value` under `name` in the extend parameters (replacing an older one); 0, or
  // -1 for a null name.
  virtual int SetExtendParam(const char* name, convjson::Value value);
  // Replaces the extend rule; 0.
  virtual int SetExtendRuleParam(convjson::Value rule);
  // Base: the field as text (see the key table in the source); empty for unknown keys.
  virtual std::string getParam(const char* key);
  virtual void setDNSTimeout(int ms);
  virtual void SetTimeoutOnHttpDns(int ms);
  virtual void SetTimeoutOnLocalDns(int ms);
  virtual void SetTimeoutOnRecv(int ms);

  // --- For the client's own use (controller, session); not part of the flavour surface.

  // The stored parameter as the base getParam reads it, whatever the flavour hides.
  std::string GetStoredParam(const char* key);
  util::RequestMode GetRequestMode() const { return mode_; }
  void* GetUser() const { return user_; }

  // What the session needs to connect and keep the connection alive, read in one go.
  struct ConnectSettings {
    std::string host;
    int timeout_ms = -1;
    int dns_timeout_ms = 5000;
    int http_dns_timeout_ms = 5000;
    int local_dns_timeout_ms = 5000;
    int recv_timeout_ms = 12000;
    std::string credential;  // API key in request mode 3, the token otherwise
    uint64_t ping_interval_ms = 0;
    uint64_t heartbeat_interval_ms = 0;
    int start_timeout_ms = kDefaultStartTimeoutMs;  // in [1, kMaxStartTimeoutMs]
  };
  ConnectSettings GetConnectSettings();

  // A snapshot of the custom parameters (unknown keys given to a flavour's setParam).
  std::map<std::string, std::string> GetCustomParams();
  convjson::Value GetExtendParams();
  convjson::Value GetExtendRule();

 protected:
  // The base setParam algorithm, caller holds mutex_. 0 known key, -1 otherwise.
  int SetKnownParamLocked(const char* key, const char* value);
  // The flavour setParam: null value -1; known key 0; unknown key kept in the custom
  // parameters (first value wins) with a warning in `warn_format` (one %s: the key, or
  // "[%p] %s" when `warn_with_user`). Caller holds mutex_.
  int SetParamOrCustomLocked(const char* log_tag, const char* key, const char* value,
                             bool warn_with_user);
  // The base getParam algorithm, caller holds mutex_.
  std::string GetKnownParamLocked(const char* key) const;
  // Extend parameter store used by the flavour overrides; caller holds mutex_.
  void StoreExtendParamLocked(const char* name, const convjson::Value& value);
  // Replaces the extend rule under mutex_; 0.
  int ReplaceExtendRule(convjson::Value rule);

  mutable std::mutex mutex_;

  // Fields, all guarded by mutex_ (declaration order of the parameter table).
  std::string token_;
  std::string platform_;
  std::string login_type_;
  std::string session_id_;
  std::string request_id_;
  std::string namespace_;
  std::string name_;
  bool keep_context_ = false;
  std::string app_key_;
  std::string message_id_;
  std::string api_key_;
  std::string user_agent_;
  std::string type_ = "AudioOnly";
  int32_t participants_ = 2;
  std::string outbound_format_;
  int32_t outbound_sample_rate_ = 0;
  std::string voice_;
  std::string role_code_;
  std::string task_id_;
  bool voice_detection_enabled_ = true;
  std::string format_;
  int32_t sample_rate_ = 0;
  std::string mode_text_;
  std::string dialog_id_;
  std::string device_id_;
  std::string app_id_;
  std::string workspace_id_;
  std::string respond_type_;
  std::string respond_text_;
  std::string extra_info_;
  std::string request_to_respond_params_;
  std::string custom_message_;
  std::string url_;
  bool direct_host_ = false;
  std::string host_;
  int32_t timeout_ms_ = -1;
  int32_t dns_timeout_ms_ = 5000;
  int32_t http_dns_timeout_ms_ = 5000;
  int32_t local_dns_timeout_ms_ = 5000;
  int32_t recv_timeout_ms_ = 12000;
  const util::RequestMode mode_;
  std::string interruption_action_;
  std::string sdk_version_;
  uint64_t ping_interval_ms_ = 0;
  uint64_t heartbeat_interval_ms_ = 0;
  int32_t start_timeout_ms_ = kDefaultStartTimeoutMs;
  std::string initialize_command_name_;
  std::string start_command_name_;
  std::string stop_command_name_;
  std::string context_;
  std::map<std::string, std::string> custom_params_;
  convjson::Value extend_params_;  // null until the first member is set
  convjson::Value extend_rule_;
  void* const user_;
};

#endif  // SPEECH_CLIENT_QSP_REQUEST_PARAM_H_
