#ifndef SPEECH_CLIENT_DUPLEX_V2_COMMANDS_H_
#define SPEECH_CLIENT_DUPLEX_V2_COMMANDS_H_

#include <string>

#include "speech_client/duplex_request_param_base.h"

// Request parameters of protocol flavour 2 (request mode DUPLEX_V2). Commands are compact
// JSON without a trailing line feed, members in ascending key order. Every build draws a
// new "message_id"; each Start opens a new task ("TaskId" renewed). Log twins mask the
// header's "appkey". Thread-safety: as IQspRequestParam.
class DuplexRequestParamV2 : public DuplexRequestParamBase {
 public:
  DuplexRequestParamV2();
  ~DuplexRequestParamV2() override;

  std::string getInitializeCommand() override;  // empty
  std::string getInitializeCommandForLog() override;
  std::string getStartCommand() override;  // renews "TaskId", then "Start"
  std::string getStartCommandForLog() override;
  std::string getStopCommand() override;  // "Stop", no payload
  std::string getStopCommandForLog() override;
  std::string getSendHumanSpeechEvent() override;  // "SendSpeech"
  std::string getSendHumanSpeechEventForLog() override;
  std::string getStopHumanSpeechEvent() override;  // "StopSpeech"
  std::string getStopHumanSpeechEventForLog() override;
  std::string getCancelHumanSpeechEvent() override;  // "StopSpeech" too
  std::string getCancelHumanSpeechEventForLog() override;  // empty
  std::string getHumanRequestToSpeakEvent() override;  // "RequestToSpeak"
  std::string getHumanRequestToSpeakEventForLog() override;
  std::string getHumanListeningStartedEvent() override;  // "LocalRespondingStarted"
  std::string getHumanListeningStartedEventForLog() override;
  std::string getHumanListeningEndedEvent() override;  // "LocalRespondingEnded"
  std::string getHumanListeningEndedEventForLog() override;
  // "UpdateInfo" carrying `attributes` in its header; `text` is not used.
  std::string getUpdateAttributes(convjson::Value attributes, std::string& text) override;
  std::string getAvatarStateChanged() override;  // empty
  std::string getAvatarStateChangedForLog() override;
  std::string getRequestToRespondEvent() override;  // "RequestToRespond"
  std::string getRequestToRespondEventForLog() override;
  // From "CustomMessage"; empty (and "wrong json format") when it is not a JSON object with
  // object "header"/"payload" members.
  std::string getSendCustomMessageEvent() override;
  std::string getHeartBeatEvent() override;  // empty

 private:
  void PublicHeaderLocked(convjson::Value* header, const std::string& name, bool for_log);
  void CustomMergeLocked(convjson::Value* root, const std::string& name);
  // A command whose payload holds "dialog_id" (when set) and the given extend keys.
  std::string BuildSimpleLocked(const std::string& name, std::initializer_list<const char*> keys,
                                bool merge, bool for_log);
  std::string BuildStartLocked(bool for_log);
  std::string BuildStopLocked(bool for_log);
  std::string BuildRequestToRespondLocked(bool for_log);
  std::string BuildCustomMessageLocked(bool for_log);
  std::string BuildUpdateLocked(const convjson::Value& attributes, bool for_log);

  const std::string start_name_ = "Start";
  const std::string stop_name_ = "Stop";
  const std::string send_speech_name_ = "SendSpeech";
  const std::string stop_speech_name_ = "StopSpeech";
  const std::string request_to_speak_name_ = "RequestToSpeak";
  const std::string request_to_respond_name_ = "RequestToRespond";
  const std::string listening_started_name_ = "LocalRespondingStarted";
  const std::string listening_ended_name_ = "LocalRespondingEnded";
  const std::string update_info_name_ = "UpdateInfo";
};

#endif  // SPEECH_CLIENT_DUPLEX_V2_COMMANDS_H_
