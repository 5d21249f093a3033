#ifndef CONVSDK_ENGINE_QSP_CONFIG_H_
#define CONVSDK_ENGINE_QSP_CONFIG_H_

#include <cstdint>
#include <map>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/utils/json_utils.h"

namespace convsdk {

// The service half of the connect configuration: service address and protocol flavour,
// credentials and ids of each flavour, upstream and downstream audio formats and rates, the
// server-side speech detection switches, and the extend parameters that the protocols pass
// to the service unchanged.
//
// Flavours of the WebSocket chain: 1 duplex, 2 duplex version 2, 3 the task protocol.
// Rates in Hz; 0 means unset (the service's default).
//
// Thread-safety: filled on one thread before the dialog starts. The fields that change
// during a dialog (task id, downstream format and rate) are guarded by an internal mutex,
// so they may be set on one thread while others read them; everything else must not be
// modified concurrently with any other call.
class QspConfig {
 public:
  QspConfig();
  QspConfig(const QspConfig& other);
  QspConfig& operator=(const QspConfig& other);
  void CopyFrom(const QspConfig& other) { *this = other; }

  // Reads the service keys of the connect JSON `json_text` for `mode` and `chain`. `src` and
  // `unused` are not read. Returns 0, or kUnsupportedMode (54) when a required key is
  // missing (no url; flavour 1/2 without token; flavour 2 without app key; flavour 3 without
  // apikey, app_id or workspace_id). No text, a text that is no JSON object: 0, unchanged.
  int UpdateQspConfig(QspConfig* src, const char* json_text, ConvMode mode, bool unused,
                      ConvChainMode chain);
  // The same on an already parsed object (copied; the caller's value is not changed).
  int UpdateQspConfig(const convjson::Value& root, ConvMode mode, ConvChainMode chain);

  // Why the last UpdateQspConfig refused the configuration, in words (empty when it did
  // not). Not copied with the configuration.
  const std::string& Refusal() const { return refusal_; }

  std::string GetAppkey() const { return appkey_; }
  std::string GetApiKey() const { return apikey_; }
  std::string GetToken() const { return token_; }
  std::string GetSessionId() const { return session_id_; }
  std::string GetUserAgent() const { return user_agent_; }
  std::string GetDialogId() const { return dialog_id_; }
  std::string GetDeviceId() const { return device_id_; }
  std::string GetTaskId() const;
  void SetTaskId(std::string task_id);
  // A new random task id.
  void RefreshTaskId();

  bool GetEnableVoiceDetection() const { return voice_detection_enabled_.load(); }
  // Stores the switch and mirrors it into the "dialog_attributes" extend parameter when that
  // is an object.
  void SetEnableVoiceDetection(bool enable);
  // True when the host gave `voice_detection_enabled`; GetVoiceDetectionSetting is its value.
  bool GetEnableForceVoiceDetectionSetting() const { return voice_detection_given_; }
  bool GetVoiceDetectionSetting() const { return voice_detection_host_value_; }

  bool GetEnableServerVadStart() const { return server_vad_start_.load(); }
  // Stores the switch; in flavour 3 (WebSocket or RTC) also writes it into the "upstream"
  // extend parameter.
  void SetEnableServerVadStart(bool enable);
  // True when the host gave `upstream.enable_server_vad_start`; GetServerVadStartSetting is
  // its value.
  bool GetEnableServerVadStartSetting() const { return server_vad_start_given_; }
  bool GetServerVadStartSetting() const { return server_vad_start_host_value_; }

  bool GetEnableContinuousBidirectionalData() const {
    return continuous_bidirectional_.load();
  }
  void SetEnableContinuousBidirectionalData(bool enable);

  // Upstream format word ("pcm", "opus", "opu", "opu2", "raw-opus"); an empty text is ignored.
  std::string GetFormat() const { return format_; }
  void SetFormat(std::string format);
  int GetSampleRate() const { return sample_rate_; }
  std::string GetRoleCode() const { return role_code_; }
  std::string GetOutFormat() const;
  void SetOutFormat(std::string format);
  int GetOutSampleRate() const;
  void SetOutSampleRate(int sample_rate);

  std::string GetUrl() const { return url_; }
  bool GetEnableDirectHost() const { return direct_host_enabled_; }
  std::string GetHost() const { return host_; }
  int GetWsProtocolVer() const { return ws_protocol_ver_; }
  std::string GetType() const { return type_; }
  std::string GetAppId() const { return app_id_; }
  std::string GetWorkspaceId() const { return workspace_id_; }
  int GetRtcProtocolVer() const { return rtc_protocol_ver_; }

  // Extend parameters: JSON values stored by name, handed to the service unchanged.
  void SetExtendParams(const std::string& name, const convjson::Value& value);
  // The stored value, null when the name is not stored.
  convjson::Value GetExtendParams(const std::string& name) const;
  // Stored names, in name order, that equal `name` or contain it first at index 2 or later
  // right after a '_' (so "Start_parameters" matches "parameters").
  std::vector<std::string> GetExtendParamsName(const std::string& name) const;
  // Appends a name to the list; empty and already listed names are ignored.
  void AddExtendParamsName(const std::string& name);
  // The list, in insertion order; starts with the ten fixed names.
  std::vector<std::string> GetAllExtendParamsName() const;
  void SetCustomParamsRule(const convjson::Value& rule);
  convjson::Value GetCustomParamsRule() const;

  // True when `member` qualifies for the extend name `name` (see GetExtendParamsName).
  static bool MatchesExtendName(const std::string& member, const std::string& name);

 private:
  int ReadGeneral(const convjson::Value& root);
  int ReadFlavour1(const convjson::Value& root);
  int ReadFlavour2(convjson::Value* root);
  int ReadFlavour3(convjson::Value* root, ConvMode mode);
  int ReadToken(const convjson::Value& root);
  void ReadExtendParams(const convjson::Value& root);

  std::string appkey_;
  std::string apikey_;
  std::string refusal_;
  std::string token_;
  std::string session_id_;
  std::string user_agent_;
  std::string dialog_id_;
  std::string device_id_;
  std::atomic<bool> voice_detection_enabled_{true};  // switched during a dialog
  bool voice_detection_given_ = false;
  bool voice_detection_host_value_ = true;
  std::atomic<bool> server_vad_start_{true};  // switched during a dialog
  bool server_vad_start_given_ = false;
  bool server_vad_start_host_value_ = true;
  std::atomic<bool> continuous_bidirectional_{false};  // switched during a dialog
  std::string format_ = "pcm";
  int32_t sample_rate_ = 0;
  std::string role_code_;
  std::string url_;
  bool direct_host_enabled_ = false;
  std::string host_;
  int32_t ws_protocol_ver_ = 3;
  std::string type_ = "AudioOnly";
  std::string app_id_;
  std::string workspace_id_;
  int32_t rtc_protocol_ver_ = 2;
  // The extend stores change during a dialog (outbound and voice switches, host updates)
  // while other threads copy the configuration.
  mutable std::mutex extend_mutex_;
  std::map<std::string, convjson::Value> extend_params_;  // guarded by extend_mutex_
  std::vector<std::string> extend_params_names_;         // guarded by extend_mutex_
  convjson::Value custom_params_rule_;                   // guarded by extend_mutex_

  mutable std::mutex dialog_mutex_;
  std::string task_id_;          // guarded by dialog_mutex_
  std::string out_format_;       // guarded by dialog_mutex_
  int32_t out_sample_rate_ = 0;  // guarded by dialog_mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_QSP_CONFIG_H_
