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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/utils/easy_handler.h"
#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/handler_thread.h"

namespace convsdk {

class CallbackAbsLayer;
class ConvEngine;

class ConvProcessPolicy : public EasyHandler {
 public:
  explicit ConvProcessPolicy(ConvEngine* engine);
  // Releases "abs_callback_thread" (events still queued are dropped and freed) and joins it.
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

  virtual void DebugDiskGovernance() = 0;
  virtual void TaskStateProcess(ConvEvent& event, int session_state) = 0;
  virtual void InterruptionPreprocess(ConvEvent& event, int session_state) = 0;
  virtual void InterruptionProcess(ConvEvent event) = 0;
  virtual void CallbackEventToUser(ConvEvent event, int session_state) = 0;
  // Queues a copy of `event` for the host on "abs_callback_thread" and returns at once; any
  // thread. Events queued before the callback thread runs are kept and delivered, in order,
  // once it starts. A null `caller` or a zero `line` suppresses the trace line.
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
  virtual bool CheckAction(std::string step) = 0;
  virtual bool CheckInvalidEventType(ConvEvent event, int session_state);
  virtual void UpdateConvState(ConvEvent event, int session_state);
  virtual void UpdateConnection(ConvEvent event);
  virtual void ResetAboutOutbound(ConvEvent event);
  virtual int UpdateSessionId(ConvEvent event);
  virtual void WaitPlayerStoppedByInterruption(ConvDialogState target);
  virtual void AnalyzeOperatingData(ConvEvent& event);

  // Starts "abs_callback_thread" and delivers the events queued so far. Idempotent; any
  // thread. Returns 0, or the thread start's failure (events stay queued).
  int StartCallbackThread();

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
  std::atomic<int32_t> mic_state{1};    // ConvAction kMicStopped
  std::atomic<int32_t> player_state{3};  // ConvAction kPlayerStopped
  std::atomic<int32_t> app_state{5};    // ConvAction kAppEnterForeground
  std::atomic<bool> voice_mute{false};
  std::atomic<bool> stopping_flag{false};  // set by the engine's Disconnect, never cleared
  std::atomic<bool> connection_failed{false};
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

  // Raw debug dumps; opened, named and closed by the modes' event steps (one thread each).
  std::ofstream ori_mic_dump;
  std::ofstream ori_ref_dump;
  std::ofstream ori_mic_after_transfer_dump;
  std::ofstream ori_ref_after_transfer_dump;
  std::ofstream ori_mic_before_engine_dump;
  std::ofstream ori_ref_before_engine_dump;
  std::ofstream to_vad_dump;
  std::ofstream to_qsp_dump;
  std::ofstream encoded_to_qsp_dump;
  std::ofstream recv_dump;
  std::ofstream decoded_dump;
  std::mutex dump_mutex;  // guards the raw microphone and reference dumps, which host threads append to

  std::mutex player_mutex;
  std::condition_variable player_stopped_cond;  // notified when the host's player stops
  std::mutex event_mutex;                       // held by the event pipeline for one event
  std::mutex callback_mutex;
  std::mutex command_mutex;  // held by HandleMessage for one command and by waiting posters
  std::condition_variable command_conds[kPolicyCommandGroups];
  int32_t command_result = 0;  // guarded by command_mutex

 protected:
  // Posts a heap event to the callback layer, or keeps it until the thread starts.
  void QueueCallbackEvent(ConvEvent* event);
  void ReleaseCallbackThread();

  std::shared_ptr<CallbackAbsLayer> callback_layer;
  std::shared_ptr<HandlerThread> abs_callback_thread;
  ConvEngine* conv_engine = nullptr;
  void* owner_id = nullptr;

 private:
  std::mutex callback_start_mutex_;
  std::shared_ptr<EasyLooper> abs_looper;   // guarded by callback_start_mutex_
  std::deque<ConvEvent*> pending_events_;   // guarded by callback_start_mutex_; owned
  bool callback_released_ = false;          // guarded by callback_start_mutex_
  std::mutex last_event_mutex_;
  ConvEvent last_event;  // guarded by last_event_mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_CONV_PROCESS_POLICY_H_
