#ifndef SPEECH_CLIENT_CORVANE_REQUEST_GENERATOR_H_
#define SPEECH_CLIENT_CORVANE_REQUEST_GENERATOR_H_

#include <string>

#include "speech_client/qsp_request_generator.h"

// Task-protocol (flavour 3) commands for the RTC chain: the same shapes as
// CorvaneRequestParam builds for the WebSocket (compact JSON, no trailing line feed), plus
// the avatar-state and started-received commands, which exist only here. "AppId" and
// "WorkspaceId" go into run-task only. Thread-safety: see QspRequestGenerator.
class CorvaneRequestGenerator : public QspRequestGenerator {
 public:
  CorvaneRequestGenerator();
  ~CorvaneRequestGenerator() override;

  // Known keys: "RequestId", "NameSpace", "Name", "AppId", "WorkspaceId", "DialogId",
  // "TaskId", "UserAgent", "SdkVersion", "DeviceId", "Mode", "RespondType", "RespondText",
  // "FromState", "SeqId", "ToState". Only "AppId", "WorkspaceId", "DialogId", "TaskId",
  // the respond pair and the three avatar numbers reach a command.
  int SetParam(const char* key, const char* value) override;

  std::string GetStartCommand() override;
  std::string GetStopCommand() override;
  std::string GetSendHumanSpeechEvent() override;
  std::string GetStopHumanSpeechEvent() override;
  std::string GetRequestToSpeakEvent() override;
  std::string GetRequestToRespondEvent(std::string params) override;
  std::string GetRespondingStartedEvent() override;
  std::string GetRespondingEndedEvent() override;
  std::string GetAvatarStateChangedEvent() override;
  std::string GetStartedReceivedCommand() override;
  std::string GetUpdateInfo(convjson::Value info, std::string key) override;
  // Empty text (and an error line) when `message` is not an object or its "header" /
  // "payload" is present but not an object.
  std::string GetUpdateCustomMessage(convjson::Value message) override;
  std::string GetHeartBeatEvent() override;

 protected:
  void LogExtendHit(bool special, const std::string& name, const convjson::Value& value) override;
  const char* Tag() const override;

 private:
  // Envelope (and the extend rule when asked) around `payload`, under the lock.
  std::string BuildLocked(const char* action, const std::string& directive,
                          convjson::Value header, convjson::Value payload, bool apply_rule);
  std::string ContinueLocked(const std::string& directive, bool apply_rule);

  std::string app_id_;        // guarded by mutex_
  std::string workspace_id_;  // guarded by mutex_
};

#endif  // SPEECH_CLIENT_CORVANE_REQUEST_GENERATOR_H_
