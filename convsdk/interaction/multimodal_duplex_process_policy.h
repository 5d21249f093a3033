#ifndef CONVSDK_INTERACTION_MULTIMODAL_DUPLEX_PROCESS_POLICY_H_
#define CONVSDK_INTERACTION_MULTIMODAL_DUPLEX_PROCESS_POLICY_H_

// The one dialog policy of the RTC chain, for tap-to-talk (0), duplex (1) and push-to-talk
// (2). The RTC session carries the audio; the RTC interaction protocol builds the dialog's
// commands, which reach the host as events (type 31, or 29 for updates and custom messages)
// that this policy delivers untouched, and the service messages the host received come back
// through HandlePolicyCmdGetResponse.
//
// The policy follows the service's dialog states and interruption events, sends the
// human-speech command itself after an accepted voice interruption and, in push-to-talk, holds
// a Listening report back (shown as Idle) until the host opens its turn. Downstream audio is
// delivered as it arrives (no decoding).
//
// Threads: the pipeline runs on the thread that calls the RTC protocol (the engine thread,
// for GetResponse and the engine's commands), under `event_mutex`; every delivery to the host
// goes through CallbackEventToUser under `callback_mutex`, which the protocol's direct
// commands also take (from the engine thread or "conv_policy_thread", never holding the
// protocol's lock). CheckAction runs per frame on the audio threads without a lock.

#include <string>

#include "convsdk/interaction/conv_process_policy.h"

namespace convsdk {

class MultiModalDuplexProcessPolicy : public ConvProcessPolicy {
 public:
  // `enable_voice_interrupt`: true for duplex, false for tap-to-talk and push-to-talk.
  MultiModalDuplexProcessPolicy(ConvEngine* engine, bool enable_voice_interrupt);
  ~MultiModalDuplexProcessPolicy() override;

  // Policy looper dispatch for ids 0, 1, 15, 16, 21..24, 26..28 under `command_mutex`; any
  // other id is logged and notifies nothing.
  int HandleMessage(EasyMessage& msg) override;
  // Starts the callback thread and initialises the protocol (the RTC one, by the chain) with
  // MultiModalDuplexPolicyOnMessage. Always 0.
  int HandlePolicyCmdInit(EasyMessage& msg) override;
  // Empty data is warned about; a failing hand-over is not reported. Always 0.
  int HandlePolicyCmdPushData(EasyMessage& msg) override;
  // 0 for empty data, else the reference hand-over's result.
  int HandlePolicyCmdPushRef(EasyMessage& msg) override;
  // The "SendSpeech" command; in push-to-talk a success opens the turn (kStateSentenceBegin).
  // Returns the protocol's result.
  int HandlePolicyCmdSendHumanSpeech(EasyMessage& msg) override;
  // The "StopSpeech" command; in push-to-talk a success closes the turn.
  int HandlePolicyCmdStopHumanSpeech(EasyMessage& msg) override;
  // 11 without a text, else the protocol's result.
  int HandlePolicyUpdateCustomMessage(EasyMessage& msg) override;
  int HandlePolicyUpdateInfo(EasyMessage& msg) override;
  // A message the host received on the data channel (heap text in `data`, taken here): 11
  // without one, else the protocol's ParseAndPushResponse result. Its events come back into
  // the pipeline on this thread.
  int HandlePolicyCmdGetResponse(EasyMessage& msg) override;

  void TaskStateProcess(ConvEvent& event, int session_state) override;
  void InterruptionPreprocess(ConvEvent& event, int session_state) override;
  void InterruptionProcess(ConvEvent event) override;
  void CallbackEventToUser(ConvEvent event, int session_state) override;
  // 0, 55, 56, 58, 64 or 65.
  int CheckTaskState(std::string name) override;
  bool CheckAction(const std::string& step) override;
  void UpdateConnection(ConvEvent event) override;
  // The outbound format and rate the service announces go to the configuration and the
  // protocol; no codec is made (the RTC session plays the audio).
  void ResetAboutOutbound(ConvEvent event) override;
  // kConversationStarted: header.dialog_id or header.dialogId becomes the dialog id; 1 when
  // one was stored.
  int UpdateSessionId(ConvEvent event) override;

  void UpdateDialogState(ConvEvent& event);
  void ProcessDialogStateChanged(ConvEvent event, ConvDialogState state);

  // This chain's event pipeline for one event, under `event_mutex`: the working copy carries
  // the dialog id, and the protocol's own commands skip every step but the delivery.
  void RunRtcEventPipeline(const ConvEvent& event);

 private:
  bool PushToTalk();
  bool Stopping();
  // "Trigging <what> with remainder ..." with the four rings' filled sizes.
  void LogRemainder(const char* what);
  void StopUpstreamAudio(int old_state) override;
  void DeliverBinary(ConvEvent& event) override;
};

// The listener the RTC protocol calls for every event; `engine` is the ConvEngine.
void MultiModalDuplexPolicyOnMessage(ConvEvent* event, void* engine);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_MULTIMODAL_DUPLEX_PROCESS_POLICY_H_
