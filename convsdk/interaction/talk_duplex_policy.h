#ifndef CONVSDK_INTERACTION_TALK_DUPLEX_POLICY_H_
#define CONVSDK_INTERACTION_TALK_DUPLEX_POLICY_H_

// The one implementation behind the tap-to-talk and duplex policies of the WebSocket chain
// (Tap2TalkProcessPolicy, MixDuplexProcessPolicy). The two modes differ only in the points
// of TalkDuplexTraits; everything else is this class.
//
// A turn: the dialog is Listening; the on-device voice detector (VOICE_START on
// "conv_policy_thread") or the host (VoiceDetectedBegin on "conv_engine_thread") reports
// that the user speaks; the pre-roll moves into the upstream ring, `vad_started` opens the
// upstream route and the service is told that the user speaks (human speech) or, while the
// agent thinks or responds, that the user asks to speak (request to speak). The service's
// events come back through the base's event pipeline (the modes' listeners), on the thread
// that delivers them, under `event_mutex`; this class fills in its steps.
//
// Threads: see ConvProcessPolicy. CheckAction runs per audio frame on the audio threads and
// takes no lock; the flags it reads are atomics.

#include <string>

#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/debug_recorder.h"

namespace convsdk {

// What tells tap-to-talk and duplex apart.
struct TalkDuplexTraits {
  const char* tag;                   // log tag and class name
  bool duplex;                       // the rows of the difference table marked "duplex"
  bool voice_interrupt_default;      // `enable_voice_interrupt` at construction
  const char* init_line;             // the initialisation log line
  bool voice_start_trace_info;       // voice start trace lines at info (else debug)
  const char* aec_reset_done_line;   // logged after a pending barge-in setting is applied
  DebugRecordingFlavour recording;   // which debug dumps open, and their log lines
  void (*listener)(ConvEvent* event, void* engine);  // the mode's protocol listener
};

class TalkDuplexPolicy : public ConvProcessPolicy {
 public:
  TalkDuplexPolicy(ConvEngine* engine, const TalkDuplexTraits& traits);
  ~TalkDuplexPolicy() override = default;

  const TalkDuplexTraits& traits() const { return traits_; }

  // Policy looper dispatch (part of the framework's contract): under `command_mutex`.
  int HandleMessage(EasyMessage& msg) override;
  // Starts the callback thread and initialises the protocol with the mode's listener.
  // Always 0.
  int HandlePolicyCmdInit(EasyMessage& msg) override;
  // The on-device detector's start of speech (param1 start ms, param2 end ms, param3 1 for
  // the detector's fake start). Returns the command's result, or the detector restart's
  // result when the start is refused.
  int HandlePolicyCmdOnVoiceStart(EasyMessage& msg) override;
  // The host's VoiceDetectedBegin; `data`/`len` is the host's audio (taken and freed here).
  // Returns the command's result, 0 when no command was due, 58 when refused.
  int HandlePolicyCmdExternalVoiceDetectedBegin(EasyMessage& msg) override;
  // The host's VoiceDetectedEnd: in duplex with the external detector, runs a local
  // SpeechEnded through this policy's own pipeline. Always 0.
  int HandlePolicyCmdExternalVoiceDetectedEnd(EasyMessage& msg) override;

  void TaskStateProcess(ConvEvent& event, int session_state) override;
  void InterruptionPreprocess(ConvEvent& event, int session_state) override;
  void InterruptionProcess(ConvEvent event) override;
  void CallbackEventToUser(ConvEvent event, int session_state) override;

  int CheckTaskState(std::string operation) override;
  bool CheckAction(const std::string& step) override;

  // The dialog-state step of TaskStateProcess (kDialogStateChanged only).
  void UpdateDialogState(ConvEvent& event);
  // The work on entering `state` (Listening, Responding, Thinking).
  void ProcessDialogStateChanged(ConvEvent event, ConvDialogState state);

 private:
  // Algorithm of the speak decision after an accepted start; returns the command's result,
  // 0 when no command is due. `monologue_branch` is false for the host-driven start.
  int DecideSpeak(EasyMessage& msg, bool monologue_branch);
  int SendHumanSpeechForTurn(EasyMessage& msg);
  // Refused start: the log lines; returns true when the session is stopping.
  bool LogRefusedStart(bool skip_flag);
  // An accepted start: `vad_started`, kStateSentenceBegin, and the local SentenceBegin for
  // the host (not with protocol flavour 3).
  // Opening a turn: the state (from here the audio thread routes frames upstream), then the
  // sentence-begin event.
  void MarkTurnOpen();
  void AnnounceTurn(const char* caller, int line);
  // "[%p] Trigging <what> with remainder ..." with the five rings' filled sizes.
  void LogRemainder(const char* what);
  // The end of the user's speech (or a failure): rings emptied, turn flags cleared.
  void StopUpstreamAudio(int old_state) override;
  // Downstream audio to the host, decoded to PCM when it is Opus.
  void DeliverBinary(ConvEvent& event) override;
  void RestartVad();
  // The session is stopping or stopped, or the engine is stopping.
  bool Stopping();
  // Duplex with continuous bidirectional data.
  bool ContinuousBidirectional();
  // The "TriggerVadStart" condition, with its log line when it fails.
  bool TriggerVadStartAllowed();

  const TalkDuplexTraits& traits_;
  const char* tag_;
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_TALK_DUPLEX_POLICY_H_
