#ifndef CONVSDK_INTERACTION_PUSH2TALK_PROCESS_POLICY_H_
#define CONVSDK_INTERACTION_PUSH2TALK_PROCESS_POLICY_H_

// The dialog policy of push-to-talk (mode 2) in the WebSocket chain. The host, not a voice
// detector, opens, closes and cancels each user turn (actions StartHumanSpeech,
// StopHumanSpeech, CancelHumanSpeech), and each becomes a human-speech command to the
// service.
//
// A turn: the service reports Listening while no turn is open; the policy keeps that event
// (`last_event`), shows the host Idle and empties the audio rings. The host starts its turn;
// the engine replays the kept event and runs HandlePolicyCmdSendHumanSpeech, which opens the
// upstream audio route. The host stops: the stop command goes out and the route closes. A
// turn that ends without a response (an empty final recognition, a cancel while listening, a
// stop after an empty result) returns to Idle with the local Idle message. A start during a
// response interrupts instead; the Listening that follows is shown at once and the
// human-speech command goes out without a further host action.
//
// Reference audio is always refused, monologue mode too, and the local voice detector's start
// and end have no effect. Synthesised Opus audio reaches the host as PCM.
//
// Threads: see ConvProcessPolicy. The event steps run under `event_mutex` on the thread that
// delivers the event; the human-speech commands on "conv_engine_thread" (or the policy
// thread); CheckAction per audio frame on the audio threads (no lock, no allocation unless it
// logs). Every shared flag is atomic.

#include <mutex>
#include <string>

#include "convsdk/interaction/conv_process_policy.h"

namespace convsdk {

class Push2TalkProcessPolicy : public ConvProcessPolicy {
 public:
  explicit Push2TalkProcessPolicy(ConvEngine* engine);
  ~Push2TalkProcessPolicy() override;

  // Policy looper dispatch under `command_mutex`; unknown ids are logged and notify nothing.
  int HandleMessage(EasyMessage& msg) override;
  // Starts the callback thread and initialises the protocol with Push2TalkPolicyOnMessage.
  // Always 0.
  int HandlePolicyCmdInit(EasyMessage& msg) override;
  // The human-speech command; on success opens the upstream route (`vad_started`,
  // `qsp_sending_flag`) and sets kStateSentenceBegin. Marks the host turn open whatever the
  // result. Returns the protocol's result (350 without one).
  int HandlePolicyCmdSendHumanSpeech(EasyMessage& msg) override;
  // Replays `last_event`, then as HandlePolicyCmdSendHumanSpeech.
  int HandlePolicyCmdCallbackOldAndSendHumanSpeech(EasyMessage& msg) override;
  // The stop command; on success closes the route and, after an empty final result while
  // listening, returns to Idle. Returns the protocol's result.
  int HandlePolicyCmdStopHumanSpeech(EasyMessage& msg) override;
  // The cancel command; a listening dialog returns to Idle whatever the protocol answered
  // (unless the host is interrupting). Returns the protocol's result.
  int HandlePolicyCmdCancelHumanSpeech(EasyMessage& msg) override;

  void TaskStateProcess(ConvEvent& event, int session_state) override;
  void InterruptionPreprocess(ConvEvent& event, int session_state) override;
  void InterruptionProcess(ConvEvent event) override;
  // Delivery: local connection events, the first-audio trace, Opus decoded to PCM, the
  // upstream stopped at a failure or at the end of the user's speech. No lock: the engine's
  // replay of `last_event` may run beside the pipeline.
  void CallbackEventToUser(ConvEvent event, int session_state) override;
  // A finished recognition without text while listening returns to Idle.
  void UpdateSpeechContentFinished(ConvEvent event) override;
  // 0, 13 (monologue), 55, 56, 58, 64 or 65.
  int CheckTaskState(std::string name) override;
  bool CheckAction(const std::string& step) override;

  // The dialog-state step (kDialogStateChanged only); may turn the event into Idle.
  void UpdateDialogState(ConvEvent& event);
  // The work on entering `state`.
  void ProcessDialogStateChanged(ConvDialogState state);

 protected:
  // Called inside the single step that ends a turn with the local Idle, after its checks
  // passed and before the state changes; nothing by default. Tests hold a path here to order
  // the stop command and an empty final result both ways.
  virtual void ReturningToIdle() {}

 private:
  // Empties the transfer, microphone and reference block rings and the recognition and
  // upstream byte rings (not the keyword ring).
  void ResetAllRings();
  // Ends the open turn without a response: Idle, the rings emptied, the upstream closed and
  // the local Idle delivered. The stop command, a cancel and an empty final result (on the
  // event thread) may each want it for one turn; `allowed` (checked under
  // `local_idle_mutex_`) and the turn's mark make the check and the change one step, so a
  // turn gets one local Idle and a late one never overrides the next turn. False when it did
  // nothing.
  enum class IdleCause { kStop, kCancel, kEmptyResult };
  bool ReturnToIdleOnce(IdleCause cause);
  // The local Idle message for the current ids, as an event.
  ConvEvent MakeLocalIdle();
  void LogSimulatedIdle(ConvEvent& event);
  // "[%p] Trigging <what> with remainder ..." with the five rings' filled sizes.
  void LogRemainder(const char* what);
  // Stops the turn's upstream audio at a failure or at the end of the user's speech.
  void StopUpstreamAudio(int old_state) override;
  // A downstream audio event: the first-audio trace, the received dump, Opus decoded to PCM.
  void DeliverBinary(ConvEvent& event) override;
  bool Stopping();

  std::mutex local_idle_mutex_;
  bool local_idle_given_ = false;  // this turn's local Idle went out; guarded by local_idle_mutex_
};

// The listener the protocol calls for every event; `engine` is the ConvEngine. Runs the
// framework's event pipeline (ConvProcessPolicy::PolicyOnMessage) with this policy's steps.
void Push2TalkPolicyOnMessage(ConvEvent* event, void* engine);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_PUSH2TALK_PROCESS_POLICY_H_
