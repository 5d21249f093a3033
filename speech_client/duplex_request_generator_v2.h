#ifndef SPEECH_CLIENT_DUPLEX_REQUEST_GENERATOR_V2_H_
#define SPEECH_CLIENT_DUPLEX_REQUEST_GENERATOR_V2_H_

#include <string>

#include "speech_client/qsp_request_generator.h"

// Flavour-2 commands for the RTC chain: compact JSON followed by one line feed. The header
// carries "namespace", "name" (the directive), a fresh "request_id" per command (also kept
// as "RequestId"), and "dialog_id"/"task_id" when set. Thread-safety: see
// QspRequestGenerator.
class DuplexRequestGeneratorV2 : public QspRequestGenerator {
 public:
  DuplexRequestGeneratorV2();
  ~DuplexRequestGeneratorV2() override;

  // Known keys: "RequestId", "NameSpace", "Name", "DialogId", "TaskId", "UserAgent",
  // "SdkVersion", "DeviceId", "Mode", "RespondType", "RespondText", "FromState", "SeqId",
  // "ToState"; "AppId", "WorkspaceId", "ApiKey" and any other key are refused (-1).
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
  std::string GetStartedReceivedCommand() override;  // header only
  std::string GetUpdateInfo(convjson::Value info, std::string key) override;
  // Empty text (and an error line) when `message` is not an object or its "header" /
  // "payload" is present but not an object.
  std::string GetUpdateCustomMessage(convjson::Value message) override;
  std::string GetHeartBeatEvent() override;  // empty: no such command in this flavour

 protected:
  void LogExtendHit(bool special, const std::string& name, const convjson::Value& value) override;
  const char* Tag() const override;

 private:
  // Sets the header members of every command; draws and stores a new request id.
  void HeaderLocked(convjson::Value* header, const std::string& directive);
  // {"header", "payload"} with the extend keys looked up into the payload.
  std::string SimpleLocked(const std::string& directive, std::initializer_list<const char*> keys,
                           bool apply_rule);
};

#endif  // SPEECH_CLIENT_DUPLEX_REQUEST_GENERATOR_V2_H_
