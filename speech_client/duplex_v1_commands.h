#ifndef SPEECH_CLIENT_DUPLEX_V1_COMMANDS_H_
#define SPEECH_CLIENT_DUPLEX_V1_COMMANDS_H_

#include <functional>
#include <string>

#include "speech_client/duplex_request_param_base.h"

// Request parameters of protocol flavour 1 (request mode DUPLEX). Commands are compact JSON
// followed by exactly one line feed, members in ascending key order. Every builder stores
// its command name as "Name"; a sending builder also stores a new "RequestId" first, and its
// log twin (built right after it) shows that same id with the token masked.
// Thread-safety: as IQspRequestParam.
class DuplexRequestParam : public DuplexRequestParamBase {
 public:
  DuplexRequestParam();
  ~DuplexRequestParam() override;

  std::string getInitializeCommand() override;  // "Initialize"
  std::string getInitializeCommandForLog() override;
  std::string getStartCommand() override;  // "Start"
  std::string getStartCommandForLog() override;
  std::string getStopCommand() override;  // "Stop"
  std::string getStopCommandForLog() override;
  std::string getSendHumanSpeechEvent() override;  // "SendHumanSpeech"
  std::string getSendHumanSpeechEventForLog() override;
  std::string getStopHumanSpeechEvent() override;  // "StopHumanSpeech"
  std::string getStopHumanSpeechEventForLog() override;
  std::string getCancelHumanSpeechEvent() override;  // "CancelHumanSpeech"
  std::string getCancelHumanSpeechEventForLog() override;
  std::string getHumanRequestToSpeakEvent() override;  // "HumanRequestToSpeak"
  std::string getHumanRequestToSpeakEventForLog() override;
  std::string getHumanListeningStartedEvent() override;  // "HumanListeningStarted"
  std::string getHumanListeningStartedEventForLog() override;
  std::string getHumanListeningEndedEvent() override;  // "HumanListeningEnded"
  std::string getHumanListeningEndedEventForLog() override;
  std::string getUpdateAttributes(convjson::Value attributes, std::string& text) override;  // ""
  std::string getAvatarStateChanged() override;  // renews "RequestId", "AvatarStateChanged"
  std::string getAvatarStateChangedForLog() override;
  std::string getRequestToRespondEvent() override;  // empty
  std::string getRequestToRespondEventForLog() override;
  std::string getSendCustomMessageEvent() override;  // empty
  std::string getHeartBeatEvent() override;  // empty

 private:
  enum class Payload { kNone, kObject };
  using Filler = std::function<void(convjson::Value* header, convjson::Value* payload)>;

  // Stores "Name" (and, when `sending`, a new "RequestId"), builds the common header
  // (without "token" when `with_token` is false), lets `fill` add the command's members,
  // runs the custom merge and writes the text with its line feed.
  std::string BuildLocked(const std::string& name, bool sending, bool for_log, bool with_token,
                          Payload payload_kind, const Filler& fill);
  std::string Initialize(bool sending, bool for_log);
  std::string Start(bool sending, bool for_log);
  std::string Bare(const std::string& name, bool sending, bool for_log);
  std::string SendHumanSpeech(bool sending, bool for_log);
  std::string RequestToSpeak(bool sending, bool for_log);
  std::string AvatarStateChangedLocked();

  const std::string initialize_name_ = "Initialize";
  const std::string start_name_ = "Start";
  const std::string stop_name_ = "Stop";
  const std::string send_speech_name_ = "SendHumanSpeech";
  const std::string stop_speech_name_ = "StopHumanSpeech";
  const std::string cancel_speech_name_ = "CancelHumanSpeech";
  const std::string request_to_speak_name_ = "HumanRequestToSpeak";
  const std::string listening_started_name_ = "HumanListeningStarted";
  const std::string listening_ended_name_ = "HumanListeningEnded";
  const std::string avatar_state_name_ = "AvatarStateChanged";
};

#endif  // SPEECH_CLIENT_DUPLEX_V1_COMMANDS_H_
