#ifndef CONVSDK_INTERACTION_RTC_INTERACTION_PROTOCOL_H_
#define CONVSDK_INTERACTION_RTC_INTERACTION_PROTOCOL_H_

// The interaction protocol of the RTC chain. It has no transport: the host carries the
// dialog's JSON commands over its RTC data channel. The protocol builds each command with a
// request generator of the speech service client and hands it up as an event (type 31 with
// the command's sub type 32..40; update-info and custom messages as type 29) for the policy
// to deliver; service messages the host received come back in through ParseAndPushResponse.
//
// Two ways up: the listener way (Start, Stop, Release, the started-received acknowledgement
// and every received message) calls the policy's on-message listener; the direct way (every
// other command) gives a copy stamped with the engine's task and dialog ids to the policy's
// CallbackEventToUser.
//
// The generator lives from Start to Stop. Commands need it and the policy's connection flag
// (set by the service's "Started" message), else they answer 51 (kConnectionFailed) and hand
// nothing up; received messages and parameter updates without it still store their ids and
// parameters and pass messages on.
//
// Threads: every operation runs on its caller's thread (the engine thread, the policy
// thread, or the thread that runs the policy's event steps). `protocol_mutex` guards the
// generator, the configuration copy and the listener; it is never held while an event goes
// up, so the policy's event steps may call back into the protocol and the lock order with the
// policy's event lock cannot invert. Events of one operation go up in the order they were
// built.
//
// Protocol states: 0 constructed, 1 initialised, 3 started (a received "Started"), 4 stopped
// (Stop, a received "Stopped"), 6 released.

#include <memory>
#include <string>

#include "convsdk/interaction/interaction_protocol.h"
#include "speech_client/qsp_client.h"
#include "speech_client/qsp_request_generator.h"

namespace convsdk {

class ConvEvent;

class RtcInteractionProtocol : public BaseInteractionProtocol {
 public:
  RtcInteractionProtocol();
  ~RtcInteractionProtocol() override;

  // Stores the engine, the listener and a copy of `config`; state 1. Returns 0.
  int Initialize(const IntProListener& listener, const QspConfig& config,
                 ConvEngine* engine) override;
  // Hands up the stop command when the protocol was started or stopped and is still
  // connected with a generator; state 6. Returns 0. `force` is not used.
  int Release(bool force) override;
  // Copies `config`; nothing is sent. Returns 0.
  int Connect(const QspConfig& config, ConvMode mode) override;
  // Makes the generator for `config`'s ws_version (or reuses the one held), fills it with the
  // configuration's ids, mode and extend parameters, and hands up the start command when
  // rtc_version is 1 or 3. Returns 0.
  int Start(const QspConfig& config, ConvMode mode) override;
  // Hands up the stop command and drops the generator; 51 without engine, generator or
  // connection.
  int Stop() override;
  // Audio travels through the RTC session: nothing to do. Returns 0.
  int SendData(char* data, int length) override;
  // "SendSpeech" with a new task id (rtc_version other than 3); 0 or 51.
  int SendHumanSpeech() override;
  // "StopSpeech"; 0 or 51.
  int StopHumanSpeech() override;
  // Sends nothing; returns the last result code (0).
  int CancelHumanSpeech() override;
  // "RequestToSpeak"; `action` is not used. 0 or 51.
  int SendHumanRequestToSpeak(std::string action) override;
  // "LocalRespondingStarted" / "LocalRespondingEnded"; 0 or 51.
  int SendHumanListeningStarted() override;
  int SendHumanListeningEnded() override;
  // "RequestToRespond" with a new task id; its "type" and "text" become the respond type and
  // text. 53 for text that is not JSON, 51 when not connected, else 0.
  int SendRequestToRespond(std::string json) override;
  // "AvatarStateChanged" from an avatar-state report (either form of ParseAndGenerateRequest);
  // no connection check. 53 when unreadable, 51 without a generator, else 0.
  int SendAvatarStateChanged(std::string json) override;
  // A message received on the data channel: moves the protocol state on "Started" and
  // "Stopped", takes the task and dialog ids it carries, and passes it to the listener (text
  // that is not JSON too, as an event of type -1). An avatar-state report is turned into the
  // "AvatarStateChanged" command instead (53 when unreadable, nothing goes up). After
  // "Started", rtc_version 2 and 3 hand up the started-received acknowledgement (51 when no
  // generator could build it; the message itself was passed on). Else 0.
  int ParseAndPushResponse(std::string json) override;
  // Extend parameters by name (object members only); 0, or 53 for text that is not JSON.
  int UpdateParameters(std::string json) override;
  // "qsp_rule" and "qsp_params"; 0, or 53 for text that is not JSON.
  int UpdateCustomParameters(std::string json) override;
  // The generator's SetParam result (0, or -1 for an unknown name); 359 for an empty name or
  // value, 51 without a generator.
  int SetQspParameter(std::string name, std::string value) override;
  // "UpdateInfo" (type 29); 51 when not connected, 53 for text that is not JSON or (other
  // than rtc_version 3) "attributes" that are not an object; 0 also when nothing goes up.
  int UpdateInfo(std::string json) override;
  // The custom message (type 29); 51 when not connected, 53 for text that is not a JSON
  // object, else 0.
  int UpdateCustomMessage(std::string json) override;

  // The avatar-state command for a report `json`, as an event the caller owns; null when the
  // report cannot be read or no generator exists. Takes the protocol lock.
  std::unique_ptr<ConvEvent> ParseAndGenerateRequest(const std::string& json);

  // Test access: whether a generator is held now.
  bool HasRequestGenerator();

 private:
  // A command text built under the lock, handed up after it is released.
  struct Outgoing {
    std::string text;
    bool by_listener = false;      // listener way; else direct way
    bool as_other_message = false;  // direct way: type 29
    const char* log_format = "Request:%s will been send.";
  };

  // The policy's connection flag is 1 (set by the service's "Started"); false without an
  // engine or a policy.
  bool Connected();
  // Hands `out` up; the caller holds no lock.
  void HandUp(const Outgoing& out);
  // Sets the avatar states on the generator and builds the command. 0, 53 or 51. Caller holds
  // protocol_mutex.
  int BuildAvatarCommandLocked(const std::string& json, std::string* command);
  // The engine's task id on the generator, renewed first unless rtc_version is 3. Caller
  // holds protocol_mutex and has a generator.
  void ApplyTaskIdLocked(bool renew);
  // The request commands' common path: connection and generator check, optional new task id,
  // build, hand up directly.
  int RunRequest(bool renew_task_id, std::string (QspRequestGenerator::*build)(),
                 const char* done_text);
  // Stores the JSON's object members named like the configuration's extend names.
  void StoreExtendObjectsLocked(const convjson::Value& source);
  void FillGeneratorLocked(const QspConfig& config, ConvMode mode);

  QspClient qsp_client;  // the generators' factory
  std::unique_ptr<QspRequestGenerator> request_generator;  // guarded by protocol_mutex
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_RTC_INTERACTION_PROTOCOL_H_
