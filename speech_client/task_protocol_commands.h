#ifndef SPEECH_CLIENT_TASK_PROTOCOL_COMMANDS_H_
#define SPEECH_CLIENT_TASK_PROTOCOL_COMMANDS_H_

#include <string>

#include "speech_client/qsp_request_param.h"

// Request parameters of the task protocol (flavour 3, request mode CORVANE): one task per
// connection, opened with run-task, driven with continue-task and closed with finish-task.
// Every command is compact JSON without a trailing line feed; object members in ascending
// key order. The commands carry no credential, so every log twin equals its command.
// Thread-safety: as IQspRequestParam (one lock around every operation).
class CorvaneRequestParam : public IQspRequestParam {
 public:
  explicit CorvaneRequestParam(void* user);
  ~CorvaneRequestParam() override;

  std::string getInitializeCommand() override;  // empty: no initialise command
  std::string getInitializeCommandForLog() override;
  std::string getStartCommand() override;  // run-task "Start"
  std::string getStartCommandForLog() override;
  std::string getStopCommand() override;  // finish-task "Stop"
  std::string getStopCommandForLog() override;
  std::string getSendHumanSpeechEvent() override;  // "SendSpeech"
  std::string getSendHumanSpeechEventForLog() override;
  std::string getStopHumanSpeechEvent() override;  // "StopSpeech"
  std::string getStopHumanSpeechEventForLog() override;
  std::string getCancelHumanSpeechEvent() override;  // "CancelSpeech"
  std::string getCancelHumanSpeechEventForLog() override;
  std::string getHumanRequestToSpeakEvent() override;  // "RequestToSpeak"
  std::string getHumanRequestToSpeakEventForLog() override;
  std::string getHumanListeningStartedEvent() override;  // "LocalRespondingStarted"
  std::string getHumanListeningStartedEventForLog() override;
  std::string getHumanListeningEndedEvent() override;  // "LocalRespondingEnded"
  std::string getHumanListeningEndedEventForLog() override;
  // "UpdateInfo" from the extend parameters; both arguments are ignored.
  std::string getUpdateAttributes(convjson::Value attributes, std::string& text) override;
  std::string getAvatarStateChanged() override;  // empty
  std::string getAvatarStateChangedForLog() override;
  std::string getRequestToRespondEvent() override;  // "RequestToRespond"
  std::string getRequestToRespondEventForLog() override;
  // continue-task built from "CustomMessage"; empty (and an error line) when that is not a
  // JSON object with object "header"/"payload" members.
  std::string getSendCustomMessageEvent() override;
  std::string getHeartBeatEvent() override;  // "HeartBeat"

  int setParam(const char* key, const char* value) override;
  int SetExtendParam(const char* name, convjson::Value value) override;
  int SetExtendRuleParam(convjson::Value rule) override;
  std::string getParam(const char* key) override;

 private:
  // Builds one command under the lock: envelope, then the extend rule when asked.
  std::string BuildLocked(const char* action, const std::string& directive,
                          convjson::Value header, convjson::Value payload, bool apply_rule);
  std::string BuildContinueLocked(const std::string& directive, bool apply_rule);
  std::string BuildRequestToRespondLocked();
  bool AddExtendLocked(convjson::Value* target, const std::string& key,
                       const std::string& directive);

  const std::string start_directive_ = "Start";
  const std::string stop_directive_ = "Stop";
  const std::string send_speech_directive_ = "SendSpeech";
  const std::string stop_speech_directive_ = "StopSpeech";
  const std::string cancel_speech_directive_ = "CancelSpeech";
  const std::string request_to_speak_directive_ = "RequestToSpeak";
  const std::string request_to_respond_directive_ = "RequestToRespond";
  const std::string responding_started_directive_ = "LocalRespondingStarted";
  const std::string responding_ended_directive_ = "LocalRespondingEnded";
  const std::string update_info_directive_ = "UpdateInfo";
  const std::string heartbeat_directive_ = "HeartBeat";
};

#endif  // SPEECH_CLIENT_TASK_PROTOCOL_COMMANDS_H_
