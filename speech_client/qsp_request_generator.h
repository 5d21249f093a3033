#ifndef SPEECH_CLIENT_QSP_REQUEST_GENERATOR_H_
#define SPEECH_CLIENT_QSP_REQUEST_GENERATOR_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "convsdk/utils/json_utils.h"

// Builds the dialog service's command texts for the RTC chain, where the host carries them
// over its data channel: no connection, no session. Made by
// QspClient::createNetProtocolGenerator; the caller owns it and deletes it through the
// virtual destructor.
//
// Thread-safety: one mutex inside the generator guards every setter and every builder, so
// calls from several threads are safe; parameters set by one call stay for the next.
class QspRequestGenerator {
 public:
  QspRequestGenerator();
  virtual ~QspRequestGenerator();
  QspRequestGenerator(const QspRequestGenerator&) = delete;
  QspRequestGenerator& operator=(const QspRequestGenerator&) = delete;

  // Stores `value` under `name` (replacing an earlier one); 0, or -1 for a null name.
  virtual int SetExtendParam(const char* name, convjson::Value value);
  // Replaces the extend rule; 0.
  virtual int SetExtendRuleParam(convjson::Value rule);
  // 0 for a known key; -1 (nothing changes) for a null key or value or an unknown key.
  virtual int SetParam(const char* key, const char* value) = 0;

  // Each getter returns the complete command text, built afresh from the stored parameters.
  virtual std::string GetStartCommand() = 0;
  virtual std::string GetStopCommand() = 0;
  virtual std::string GetSendHumanSpeechEvent() = 0;
  virtual std::string GetStopHumanSpeechEvent() = 0;
  virtual std::string GetRequestToSpeakEvent() = 0;
  // `params`: the host's request-to-respond JSON text.
  virtual std::string GetRequestToRespondEvent(std::string params) = 0;
  virtual std::string GetRespondingStartedEvent() = 0;
  virtual std::string GetRespondingEndedEvent() = 0;
  virtual std::string GetAvatarStateChangedEvent() = 0;
  virtual std::string GetStartedReceivedCommand() = 0;
  // `key`: the member of `info` to carry in the header (the RTC protocol passes
  // "attributes"); may be empty.
  virtual std::string GetUpdateInfo(convjson::Value info, std::string key) = 0;
  // `message`: the host's whole custom message (an object with "header"/"payload").
  virtual std::string GetUpdateCustomMessage(convjson::Value message) = 0;
  virtual std::string GetHeartBeatEvent() = 0;

 protected:
  // The parameter record both generators keep; guarded by mutex_.
  struct Record {
    std::string request_id;
    std::string name_space = "VoiceChat";
    std::string name;
    std::string task_id;
    std::string dialog_id;
    std::string user_agent;
    std::string sdk_version;
    std::string device_id;
    std::string mode;
    std::string respond_type;
    std::string respond_text;
    int32_t from_state = 0;
    int32_t seq_id = 0;
    int32_t to_state = 0;
  };

  // Stores a key of the shared record; false for any other key. Caller holds mutex_.
  bool SetRecordParamLocked(const char* key, const char* value);
  // Extend lookup (special name first); logs through LogExtendHit. Caller holds mutex_.
  bool AddExtendLocked(convjson::Value* target, const std::string& key,
                       const std::string& directive);
  // The extend rule of the RTC chain: object values only, added under their whole entry
  // name. Caller holds mutex_.
  void ApplyRuleLocked(convjson::Value* root, const std::string& directive);
  virtual void LogExtendHit(bool special, const std::string& name,
                            const convjson::Value& value) = 0;
  virtual const char* Tag() const = 0;

  mutable std::mutex mutex_;
  Record record_;                 // guarded by mutex_
  convjson::Value extend_params_;  // guarded by mutex_; null until the first one is set
  convjson::Value extend_rule_;    // guarded by mutex_

  const std::string start_ = "Start";
  const std::string stop_ = "Stop";
  const std::string send_speech_ = "SendSpeech";
  const std::string stop_speech_ = "StopSpeech";
  const std::string request_to_speak_ = "RequestToSpeak";
  const std::string request_to_respond_ = "RequestToRespond";
  const std::string responding_started_ = "LocalRespondingStarted";
  const std::string responding_ended_ = "LocalRespondingEnded";
  const std::string avatar_state_changed_ = "AvatarStateChanged";
  const std::string started_received_ = "StartedReceived";
  const std::string update_info_ = "UpdateInfo";
  const std::string heartbeat_ = "HeartBeat";
};

#endif  // SPEECH_CLIENT_QSP_REQUEST_GENERATOR_H_
