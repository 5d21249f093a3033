#ifndef CONVSDK_INTERACTION_CONV_PROCESS_POLICY_H_
#define CONVSDK_INTERACTION_CONV_PROCESS_POLICY_H_

// The abstract dialog policy: the per-mode state machine between the engine, the audio
// path, the interaction protocol and the host's event callback. The engine owns exactly one
// (chosen by mode and chain, convsdk/engine/policy_factory.h); the modes override the
// virtual steps.
//
// Threads: "conv_policy_thread" runs HandleMessage for posted commands; the engine thread
// calls most handlers directly; the event pipeline runs on the delivering thread; host
// events are delivered on "abs_callback_thread", which this class owns.
// Fields read or written by several threads are atomics; `last_event` is reached through
// GetLastEvent/SetLastEvent.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/interaction/debug_recorder.h"
#include "convsdk/utils/easy_handler.h"
#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/handler_thread.h"

namespace convsdk {

class CallbackAbsLayer;
class AudioProcessHandler;
class ConvEngine;

// One row of a mode's command table: an id the mode runs, its log word (null: no log lines)
// and whether a "done" line follows the handler.
struct PolicyCommandWord {
  int what;
  const char* word;
  bool done_line;
};

// The commands of the turn-taking WebSocket modes (push-to-talk, tap-to-talk, duplex).
extern const PolicyCommandWord kTurnPolicyCommands[16];

class ConvProcessPolicy : public EasyHandler {
 public:
  // The standard debug recordings (tap-to-talk, push-to-talk, keyword duplex) under the tag
  // "ConvProcessPolicy".
  explicit ConvProcessPolicy(ConvEngine* engine);
  // A mode's own recording rules and log tag (`log_tag` must outlive the policy).
  ConvProcessPolicy(ConvEngine* engine, DebugRecordingFlavour recording, const char* log_tag);
  // Releases "abs_callback_thread" (events already queued are still delivered within the
  // release wait; what is left then is freed undelivered) and joins it, unless it runs on that
  // thread; then closes the debug dumps.
  ~ConvProcessPolicy() override;
  ConvProcessPolicy(const ConvProcessPolicy&) = delete;
  ConvProcessPolicy& operator=(const ConvProcessPolicy&) = delete;

  // Command dispatch on "conv_policy_thread" (pure): lock `command_mutex`, run the id's
  // handler, store `command_result`, notify the id's group. The DESTROY case must ask
  // "conv_policy_thread" to exit (the engine's GetPolicyThread()->RequestExit()) before it
  // releases `command_mutex`: the engine's teardown waits for exactly that.
  int HandleMessage(EasyMessage& msg) override = 0;
  // Frees the payload of a command dropped unrun.
  void Discard(EasyMessage& msg) override;

  // INIT, called by the engine thread: starts the callback thread (StartCallbackThread) and
  // initialises the protocol facade with the mode's listener.
  virtual int HandlePolicyCmdInit(EasyMessage& msg) = 0;
  // Delivers kConversationCompleted when the session was stopping.
  virtual int HandlePolicyCmdDestroy(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceStartKwsAsleep(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceStartKwsAwake(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceEndKwsAsleep(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceTimeoutKwsAwake(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceInterruptWhenResponding(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceStart(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceEnd(EasyMessage& msg);
  virtual int HandlePolicyCmdOnVoiceTimeout(EasyMessage& msg);
  virtual int HandlePolicyCmdOnKwsSpotted(EasyMessage& msg);
  virtual int HandlePolicyCmdOnKwsTrusted(EasyMessage& msg);
  virtual int HandlePolicyCmdOnKwsProactiveEnd(EasyMessage& msg);
  virtual int HandlePolicyCmdOnKwsEnd(EasyMessage& msg);
  // Microphone audio (already in the transfer ring) to the audio process thread; waits up
  // to the hand-over wait (2 s) and returns the audio handler's result, 63 on timeout.
  virtual int HandlePolicyCmdPushData(EasyMessage& msg);
  virtual int HandlePolicyCmdPushDataToEngine(EasyMessage& msg);
  virtual int HandlePolicyCmdPushDataToQSP(EasyMessage& msg);
  virtual int HandlePolicyCmdPushRef(EasyMessage& msg);
  virtual int HandlePolicyCmdPushRefToEngine(EasyMessage& msg);
  virtual int HandlePolicyCmdStartEngine(EasyMessage& msg);
  virtual int HandlePolicyCmdStopEngine(EasyMessage& msg);
  virtual int HandlePolicyCmdSendHumanSpeech(EasyMessage& msg);
  virtual int HandlePolicyCmdCallbackOldAndSendHumanSpeech(EasyMessage& msg);
  virtual int HandlePolicyCmdStopHumanSpeech(EasyMessage& msg);
  virtual int HandlePolicyCmdCancelHumanSpeech(EasyMessage& msg);
  // The message's `str` is the action text ("Tap", "Push2Talk").
  virtual int HandlePolicyCmdHumanRequestToSpeak(EasyMessage& msg);
  virtual int HandlePolicyCmdHumanListeningStarted(EasyMessage& msg);
  virtual int HandlePolicyCmdHumanListeningEnded(EasyMessage& msg);
  // The JSON handlers take the message's text payload (command_payload.h): 11 without one.
  virtual int HandlePolicyAvatarStateChanged(EasyMessage& msg);
  virtual int HandlePolicyUpdateQspParameters(EasyMessage& msg);
  virtual int HandlePolicyUpdateCustomQspParameters(EasyMessage& msg);
  virtual int HandlePolicyUpdateCustomMessage(EasyMessage& msg);
  virtual int HandlePolicyUpdateInfo(EasyMessage& msg);
  virtual int HandlePolicyUpdateLocalModules(EasyMessage& msg);
  virtual int HandlePolicyCmdRequestToRespond(EasyMessage& msg);
  virtual int HandlePolicyCmdGetResponse(EasyMessage& msg);
  virtual int HandlePolicyCmdContinueAction(EasyMessage& msg);
  virtual int HandlePolicyCmdExternalVoiceDetectedBegin(EasyMessage& msg);
  virtual int HandlePolicyCmdExternalVoiceDetectedEnd(EasyMessage& msg);
  virtual int HandlePolicyCmdExternalKeywordTrusted(EasyMessage& msg);
  virtual int HandlePolicyCmdExternalKeywordEnd(EasyMessage& msg);
  virtual int HandlePolicyCmdEnableMonologueMode(EasyMessage& msg);
  virtual int HandlePolicyCmdDisableMonologueMode(EasyMessage& msg);

  // At each change to Listening: keeps the debug folder below its cap and reopens the input
  // dumps for the new turn (DebugRecorder::Governance). Event pipeline's thread.
  virtual void DebugDiskGovernance();
  virtual void TaskStateProcess(ConvEvent& event, int session_state) = 0;
  virtual void InterruptionPreprocess(ConvEvent& event, int session_state) = 0;
  virtual void InterruptionProcess(ConvEvent event) = 0;
  virtual void CallbackEventToUser(ConvEvent event, int session_state) = 0;
  // Queues a copy of `event` for the host on "abs_callback_thread" and returns at once; any
  // thread. Before the callback thread runs, and after it was released, the copy is freed
  // with a warning instead. A null `caller` or a zero `line` suppresses the trace line.
  virtual void AbsCallbackEventToUser(ConvEvent event, const char* caller, int line);
  virtual void UpdateSpeechContentFinished(ConvEvent event);

  // Names of a state; a negative argument means the current value; "Unknown" (with a
  // warning) outside the enumeration.
  virtual std::string GetSessionState(int state);
  virtual std::string GetDialogState(int state);
  virtual std::string GetSpeechState(int state);
  // Whether `operation` ("Initialize", "Connect", "UpdateAudioData", "SetAction", ...) is
  // allowed now: 0, or the refusal code (55, 56, 58, 64, 65 ...).
  virtual int CheckTaskState(std::string operation) = 0;
  // Whether the audio step `step` ("SendDataToQsp", "UpdateDataAecVad", ...) is open.
  virtual bool CheckAction(const std::string& step) = 0;
  // The shared event steps (policy_event_steps.h holds their pure part). They run on the
  // event pipeline's thread under `event_mutex`.
  // True for an event to drop unseen: kDataOutputCompleted while the sentence has begun.
  virtual bool CheckInvalidEventType(ConvEvent event, int session_state);
  // Moves `conv_session_state` by the event's type; invalid types only log an error.
  virtual void UpdateConvState(ConvEvent event, int session_state);
  // `connected` and `connection_failed` from Started, Completed and Failed events.
  virtual void UpdateConnection(ConvEvent event);
  // Follows a sane downstream format or rate change announced at kConversationInitialized:
  // configuration, protocol parameters, the audio process handler's rings (re-initialised on
  // "audio_process_thread", waited for up to the hand-over wait), the codec and the audio
  // engine. An insane announcement is ignored with one log line.
  virtual void ResetAboutOutbound(ConvEvent event);
  // Stores the ids of a started session; 1 when a dialog or session id was stored, else 0.
  virtual int UpdateSessionId(ConvEvent event);
  // Before a change to Listening during an interruption while the host's player plays (and
  // barge-in is not fully on): waits up to 800 ms for `player_state` to leave kPlayerStarted.
  virtual void WaitPlayerStoppedByInterruption(ConvDialogState target);
  // Adds the round's counters and states to a kNetworkStatus event's payload.
  virtual void AnalyzeOperatingData(ConvEvent& event);

  // The last step of a mode's TaskStateProcess: opens and closes the debug dumps by event
  // (DebugRecorder::SaveByEvent) with the current session state.
  void ProcessDataSavingForDebug(const ConvEvent& event);

  // The fixed event pipeline every mode shares (engine and host-callback checks, then under
  // `event_mutex`: the working copy with the current ids, CheckInvalidEventType,
  // InterruptionPreprocess, TaskStateProcess, CallbackEventToUser,
  // UpdateSpeechContentFinished, InterruptionProcess), as a protocol listener for modes that
  // need nothing else. Runs on the delivering thread; the caller keeps `event`. When the
  // event released the speech-start hold (SpeechStarted, SentenceBegin), the held audio is
  // sent at once afterwards, outside `event_mutex` (SendHeldAudio).
  static void PolicyOnMessage(ConvEvent* event, void* engine);
  void RunEventPipeline(const ConvEvent& event);
  // The audio process handler's SendHeldAudio, from the pipeline's thread.
  void SendHeldAudio();
  // Engine thread only: waits for the push hand-over the engine thread posted last, within
  // what is left of its hand-over wait, and logs a timeout as a waited hand-over does. The
  // engine thread runs it before every command and before the next hand-over, so nothing it
  // does overtakes a push's audio, while a push whose audio is already through by then
  // (every push at real-time pacing) costs no second wake-up of the engine thread. Returns
  // the hand-over's result, 0 when none is outstanding.
  int FinishAudioHandOver();

  // Stores the host's player action under `player_mutex` and wakes the player wait.
  void SetPlayerState(int32_t state);

  // The first steps of every event pipeline (the RTC one included), on the delivering
  // thread: true for an event that must not go on: a dialog-state change without a state
  // word the host knows (one warning), and any failure once a failure or completion has
  // ended the dialog. A failure that ends the dialog (terminate) marks it ended here, so
  // that exactly one failure reaches the host however many sources report it.
  bool ScreenEvent(const ConvEvent& event);
  // The last step of every event pipeline: a completion ends the dialog.
  void NoteDialogEnd(const ConvEvent& event);
  // For a failure the engine reports itself (a connect that failed without a word from the
  // service): true when no failure has ended the dialog yet; the dialog is ended now.
  bool ClaimDialogFailure() { return !dialog_ended.exchange(true); }

  // Starts "abs_callback_thread" and initialises the callback layer. Idempotent; any thread.
  // Returns 0, or 1 when the thread cannot start (or was released).
  int StartCallbackThread();
  // From now on no event reaches the host (a callback already running finishes). For an
  // engine released while its initialisation still runs. Any thread.
  void SilenceHost();

  ConvEvent GetLastEvent();
  void SetLastEvent(const ConvEvent& event);
  ConvEngine* GetConvEngine() const { return conv_engine; }
  void* GetOwnerId() const { return owner_id; }

  // ---- state (see the class comment for the threads) ----
  std::atomic<int32_t> conv_session_state{kStateConversationIdle};
  std::atomic<int32_t> previous_session_state{kStateConversationIdle};
  std::atomic<bool> output_started{true};
  std::atomic<bool> audio_engine_initialized{false};  // set by the engine's INIT
  std::atomic<bool> audio_engine_started{false};
  std::atomic<bool> aec_ready{false};
  std::atomic<bool> kws_ready{false};
  std::atomic<bool> vad_ready{false};
  std::atomic<bool> enable_voice_interrupt{false};
  std::atomic<bool> voice_interrupt_future{false};
  std::atomic<bool> voice_interrupt_pending{false};
  std::atomic<bool> vad_started{false};
  std::atomic<bool> qsp_sending_flag{false};
  std::atomic<int64_t> human_speech_start_us{0};  // wall time, us
  std::atomic<bool> should_send_human_speech{false};
  std::atomic<int32_t> conv_speech_state{kSpeechSilent};
  std::atomic<int32_t> conv_dialog_state{kConvDialogIdle};
  std::atomic<int32_t> target_dialog_state{kConvDialogIdle};
  std::atomic<int32_t> interruption_policy{0};  // 1 Accept, 2 Deny, 3 Ask, 0 none
  std::atomic<int32_t> connected{0};
  std::atomic<int32_t> mic_state{1};     // ConvAction kMicStopped
  std::atomic<int32_t> player_state{3};  // ConvAction kPlayerStopped; written under player_mutex
  std::atomic<int32_t> app_state{5};     // ConvAction kAppEnterForeground
  std::atomic<bool> voice_mute{false};
  std::atomic<bool> stopping_flag{false};  // set by the engine's Disconnect, never cleared
  std::atomic<bool> connection_failed{false};
  // A failure or completion ended this dialog: its connection is gone, and the engine API
  // refuses further dialog calls (ConversationImpl). Never cleared: a new Connect makes a new
  // policy.
  std::atomic<bool> dialog_ended{false};
  std::atomic<bool> skip_processed_audio{false};
  std::atomic<bool> monologue_mode{false};
  std::atomic<bool> human_speech_active{false};
  std::atomic<bool> human_speech_unmuted{false};
  std::atomic<uint64_t> mic_round_bytes{0};
  std::atomic<uint64_t> ref_round_bytes{0};
  std::atomic<uint64_t> recv_round_pcm_bytes{0};
  std::atomic<uint64_t> qsp_round_pcm_bytes{0};
  std::atomic<uint64_t> qsp_encoded_round_bytes{0};
  std::atomic<uint64_t> frame_count{0};
  std::atomic<bool> trace_frame{false};

  // Raw debug dumps (DebugRecorder): opened, named and closed by the event steps; the audio
  // path appends with Write from any thread (each stream locks itself).
  DebugRecorder debug_recorder;
  DebugDumpStream& ori_ref_dump = debug_recorder.ori_ref_dump;
  DebugDumpStream& ori_mic_dump = debug_recorder.ori_mic_dump;
  DebugDumpStream& ori_ref_after_transfer_dump = debug_recorder.ori_ref_after_transfer_dump;
  DebugDumpStream& ori_mic_after_transfer_dump = debug_recorder.ori_mic_after_transfer_dump;
  DebugDumpStream& ori_ref_before_engine_dump = debug_recorder.ori_ref_before_engine_dump;
  DebugDumpStream& ori_mic_before_engine_dump = debug_recorder.ori_mic_before_engine_dump;
  DebugDumpStream& to_vad_dump = debug_recorder.to_vad_dump;
  DebugDumpStream& to_qsp_dump = debug_recorder.to_qsp_dump;
  DebugDumpStream& encoded_to_qsp_dump = debug_recorder.encoded_to_qsp_dump;
  DebugDumpStream& recv_dump = debug_recorder.recv_dump;
  DebugDumpStream& decoded_dump = debug_recorder.decoded_dump;

  std::mutex player_mutex;
  // Notified when the host's player stops (SetPlayerState, and the engine's player-stopped
  // command).
  std::condition_variable player_stopped_cond;
  std::mutex event_mutex;  // held by the event pipeline for one event
  std::mutex callback_mutex;
  std::mutex command_mutex;  // held by HandleMessage for one command and by waiting posters
  // Held by the audio thread while it routes one processed frame, and by a turn's opening
  // while it moves the pre-roll upstream: every frame lands either in the pre-roll or after it.
  std::mutex audio_route_mutex;
  std::condition_variable command_conds[kPolicyCommandGroups];
  int32_t command_result = 0;  // guarded by command_mutex

 protected:
  // The body every mode's HandleMessage shares: under `command_mutex`, looks `msg.what` up in
  // `commands` (an id not there is logged and its payload freed), logs the word, runs the
  // id's handler (RunPolicyCommand), stores `command_result`, notifies CommandDoneCond, logs
  // the done line and, for DESTROY, asks "conv_policy_thread" to exit before the lock is
  // released. With `owner_prefix` the lines begin with "[owner] ". Always 0.
  int DispatchPolicyCommand(EasyMessage& msg, const PolicyCommandWord* commands, size_t count,
                            bool owner_prefix);
  template <size_t N>
  int DispatchPolicyCommand(EasyMessage& msg, const PolicyCommandWord (&commands)[N],
                            bool owner_prefix) {
    return DispatchPolicyCommand(msg, commands, N, owner_prefix);
  }
  // The virtual handler of a command id (DESTROY with `param1` cleared); 0 for an id without
  // one.
  int RunPolicyCommand(EasyMessage& msg);
  // The host delivery every mode's CallbackEventToUser shares (the caller holds any lock it
  // needs): the connection events around Started, Completed and terminal failures,
  // downstream audio through DeliverBinary, the upstream stop at a failure or sentence end
  // (StopUpstreamAudio, unless stopping), then the event itself. With `owner_prefix` the
  // lines begin with "[owner] ".
  void DeliverEventToUser(ConvEvent event, int session_state, bool owner_prefix);
  // The trace line ("[owner] trigger event:...") and round counters of an event in the
  // WebSocket modes' TaskStateProcess; kConversationStarted is the mode's own (no line here).
  // With `analyze_network` a kNetworkStatus event gets the round's figures.
  void TraceEvent(ConvEvent& event, bool analyze_network);
  // A downstream audio event to the host (the mode's decoding and dumps). Default: nothing.
  virtual void DeliverBinary(ConvEvent& event);
  // Stops the turn's upstream audio at a failure or at the end of the user's speech
  // (`old_state`: the session state before the event). Default: nothing.
  virtual void StopUpstreamAudio(int old_state);
  // Hands the audio of a push command (`what`: MSG_AUDIO_CMD_UPDATE_AUDIO or _UPDATE_REF,
  // `name` its log name) to "audio_process_thread" and waits up to the hand-over wait: the
  // audio handler's result, 57 without engine or thread, 63 on timeout. On the engine thread
  // the wait is deferred (see FinishAudioHandOver) and 0 is returned once posted.
  int HandOverAudio(EasyMessage& msg, int what, const char* name);
  // At a change to Listening: unless voice barge-in is fully on, drops the microphone,
  // reference and recognition audio kept from the turn that ended. `owner_prefix` keeps each
  // mode's own log line (the RTC policy writes it without the owner).
  void ResetRingsForListening(bool owner_prefix);
  // The condition notified after a command of `what` ran: its group's, or null for none.
  // Called with `command_mutex` held.
  virtual std::condition_variable* CommandDoneCond(int what);

  // Posts a heap event to the callback layer; frees it (with a warning) while the thread is
  // not running.
  void QueueCallbackEvent(ConvEvent* event);
  void ReleaseCallbackThread();
  // Release and re-init of the audio process handler's rings as one command on
  // "audio_process_thread", waited for up to the hand-over wait. 0, the init's code, 57
  // without the thread, or 63 on timeout.
  int ReinitAudioProcessRings();
  // The log tag of this policy's lines ("ConvProcessPolicy" unless the mode names its own).
  const char* const log_tag_;

  std::shared_ptr<CallbackAbsLayer> callback_layer;
  std::shared_ptr<HandlerThread> abs_callback_thread;
  ConvEngine* conv_engine = nullptr;
  void* owner_id = nullptr;

 private:
  // The engine thread's outstanding push hand-over; engine thread only.
  struct PendingHandOver {
    std::shared_ptr<AudioProcessHandler> handler;  // null when none is outstanding
    int what = 0;
    const char* name = nullptr;
    uint64_t ticket = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  PendingHandOver pending_hand_over_;

  std::mutex callback_start_mutex_;
  std::shared_ptr<EasyLooper> abs_looper;  // guarded by callback_start_mutex_
  bool callback_starting_ = false;         // guarded by callback_start_mutex_
  bool callback_released_ = false;         // guarded by callback_start_mutex_
  std::mutex last_event_mutex_;
  ConvEvent last_event;  // guarded by last_event_mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_CONV_PROCESS_POLICY_H_
