#ifndef CONVSDK_INTERACTION_MIX_KWS_DUPLEX_PROCESS_POLICY_H_
#define CONVSDK_INTERACTION_MIX_KWS_DUPLEX_PROCESS_POLICY_H_

// The keyword-duplex dialog (mode kws_duplex, WebSocket chain): a duplex dialog that sleeps
// until an on-device keyword wakes it.
//
// While asleep the processed audio goes to the keyword spotter (with the "kws" ring as its
// pre-roll); a spotted or trusted keyword becomes a local event for the host, the keyword's
// end wakes the dialog, and the next utterance goes to the service with its pre-roll (the
// detected start less 100 ms) after the human-speech command. An awake timeout, or an
// utterance that ends without an answer, puts the dialog back to sleep with the keyword
// spotter running again. Nothing about the keyword reaches the service.
//
// Threads and locks:
// - Listener commands run on "conv_policy_thread" (HandleMessage) under `command_mutex`.
// - The host's actions (keyword-list update, voice begin and end, keyword trusted and its
//   end) run on the engine thread and take `command_mutex` themselves; those that build an
//   event run the pipeline under it.
// - The event pipeline (MixKwsDuplexPolicyOnMessage) runs on the delivering thread under
//   `event_mutex` and never takes `command_mutex`. Lock order: command_mutex, event_mutex.
// - The gates (CheckAction, CheckTaskState) take no lock; every field they read is atomic.
// - Host events are delivered on "abs_callback_thread" (heap copies).
// - The debug recordings are the base's standard ones (`debug_recorder`): reopened at each
//   change to Listening, closed by the events of the pipeline.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/interaction/mix_kws_duplex_policy_steps.h"

namespace convsdk {

class AudioEngine;
class AudioProcessHandler;

class MixKwsDuplexProcessPolicy : public ConvProcessPolicy {
 public:
  explicit MixKwsDuplexProcessPolicy(ConvEngine* engine);
  ~MixKwsDuplexProcessPolicy() override;

  // Command dispatch on "conv_policy_thread" under `command_mutex` (ids of
  // conv_policy_types.h). Unknown ids (5, 18-20, above 30) are warned about and signal
  // nothing.
  int HandleMessage(EasyMessage& msg) override;
  // The keyword and voice-timeout commands wake their own waits.
  std::condition_variable* CommandDoneCond(int what) override;
  // Frees the payloads of a command dropped unrun (the keyword blocks of ids 11 and 12).
  void Discard(EasyMessage& msg) override;

  int HandlePolicyCmdInit(EasyMessage& msg) override;
  // Listener commands. Start and end (param1, param2) are ms of the detector's round;
  // param4 of command 3 is the speech state at posting time.
  int HandlePolicyCmdOnVoiceStartKwsAsleep(EasyMessage& msg) override;
  int HandlePolicyCmdOnVoiceStartKwsAwake(EasyMessage& msg) override;
  int HandlePolicyCmdOnVoiceEndKwsAsleep(EasyMessage& msg) override;
  int HandlePolicyCmdOnVoiceTimeoutKwsAwake(EasyMessage& msg) override;
  int HandlePolicyCmdOnVoiceInterruptWhenResponding(EasyMessage& msg) override;
  int HandlePolicyCmdOnVoiceTimeout(EasyMessage& msg) override;
  // `data` the keyword (a 128-byte block), `data2` its tag (32 bytes); both freed here.
  int HandlePolicyCmdOnKwsSpotted(EasyMessage& msg) override;
  int HandlePolicyCmdOnKwsTrusted(EasyMessage& msg) override;
  int HandlePolicyCmdOnKwsProactiveEnd(EasyMessage& msg) override;
  // The wake-up.
  int HandlePolicyCmdOnKwsEnd(EasyMessage& msg) override;
  int HandlePolicyCmdContinueAction(EasyMessage& msg) override;

  // Host actions, engine thread (mix_kws_duplex_policy_host.cpp). Results: 0, or 11 / 53 /
  // the audio engine's code for the keyword-list update.
  int HandlePolicyUpdateLocalModules(EasyMessage& msg) override;
  // `data`/`len`: optional 16-bit PCM that preceded the voice (kept by the caller).
  int HandlePolicyCmdExternalVoiceDetectedBegin(EasyMessage& msg) override;
  int HandlePolicyCmdExternalVoiceDetectedEnd(EasyMessage& msg) override;
  // `data`/`len`: the keyword JSON {"keyword_str", "keyword_tag"}; taken and freed here.
  int HandlePolicyCmdExternalKeywordTrusted(EasyMessage& msg) override;
  int HandlePolicyCmdExternalKeywordEnd(EasyMessage& msg) override;
  int HandlePolicyCmdOnExternalVoiceStartKwsAsleep(EasyMessage& msg);
  int HandlePolicyCmdOnExternalVoiceStartKwsAwake(EasyMessage& msg);
  int HandlePolicyCmdOnExternalVoiceInterruptWhenResponding(EasyMessage& msg);

  // Event pipeline steps (mix_kws_duplex_policy_events.cpp); the pipeline itself is the
  // base's RunEventPipeline.
  void TaskStateProcess(ConvEvent& event, int session_state) override;
  void InterruptionPreprocess(ConvEvent& event, int session_state) override;
  void InterruptionProcess(ConvEvent event) override;
  void CallbackEventToUser(ConvEvent event, int session_state) override;
  void UpdateDialogState(ConvEvent& event);
  void ProcessDialogStateChanged(ConvEvent event, ConvDialogState state);

  // Gates (mix_kws_duplex_policy_gates.cpp); lock-free, any thread.
  int CheckTaskState(std::string operation) override;
  bool CheckAction(const std::string& step) override;
  kws_steps::GateSnapshot TakeGateSnapshot();

  // Set at a keyword end in independent keyword mode, cleared by the host's Continue; while
  // set the awake audio is not collected.
  std::atomic<bool> kws_hold_on_{false};
  // Signalled after the commands KWS SPOTTED, KWS TRUSTED, KWS PROACTIVE END / KWS END, and
  // VOICE TIMEOUT (waited on with `command_mutex`).
  std::condition_variable kws_spotted_cond_;
  std::condition_variable kws_trusted_cond_;
  std::condition_variable kws_end_cond_;
  std::condition_variable voice_timeout_cond_;

 private:
  // Holds the audio pause for a scope.
  class AudioPauseScope {
   public:
    explicit AudioPauseScope(MixKwsDuplexProcessPolicy* policy) : policy_(policy) {
      policy_->PauseAudio();
    }
    ~AudioPauseScope() { policy_->ResumeAudio(); }
    AudioPauseScope(const AudioPauseScope&) = delete;
    AudioPauseScope& operator=(const AudioPauseScope&) = delete;

   private:
    MixKwsDuplexProcessPolicy* policy_;
  };

  std::shared_ptr<AudioEngine> Audio() const;
  std::shared_ptr<AudioProcessHandler> Rings() const;
  bool HasEventCallback() const;

  // Raises `skip_processed_audio` for the duration of ring work; nested pauses (a command
  // and the pipeline at once) keep it raised until the last one ends.
  void PauseAudio();
  void ResumeAudio();

  // Local events for the host (only with an event callback).
  void SendLocalSentenceEvent(ConvEvent::ConvEventType type, const char* caller);
  void SendLocalJsonEvent(const std::string& json, const char* caller);
  kws_steps::LocalEventIds MakeLocalIds();
  int ProtocolVersion();

  // Ring work of the voice starts.
  // `mark`: the ring's written ms when the detector decided (0: none), so audio the ring took
  // in while the report waited for this thread is kept too.
  bool TrimKwsPreRoll(int start_ms, int end_ms, int64_t mark);
  void CopyAsrPreRoll(int start_ms, int end_ms, int64_t mark, bool barge_in);
  void WriteHostPreRoll(const EasyMessage& msg);
  // At the wake-up: keeps in the "asr" ring only the `after_ms` the spotter heard after the
  // keyword (all of it when -1 or 0 leave nothing) and lets the new detector round hear them
  // first, so that a question begun there is part of the pre-roll.
  void KeepAudioAfterKeyword(int after_ms);
  void SendHumanSpeechOnce();
  void SoftRestartEncoder();
  void LogRingLevels();

  // Shared bodies of the twin handlers.
  int HandleVoiceTimeout(EasyMessage& msg, bool awake);
  int HandleKeywordReport(EasyMessage& msg, bool trusted);
  int HandleVoiceInterrupt(EasyMessage& msg, bool from_host);

  // The audio engine's calls with their log lines.
  int StopKwsEngine();
  int StartKwsEngine();
  int RestartVadEngine(bool log_ready_line);
  // Starts the keyword spotter again when this policy stopped it, so that a keyword can wake
  // the dialog that went back to sleep at `where`.
  void EnsureKwsRunning(const char* where);
  // SpeechSilent with a new detector round, the spotter running and an empty "kws" ring;
  // the caller holds the audio pause.
  void ReturnToSleep(const char* where);

  std::atomic<bool> kws_stopped_{false};  // the spotter was stopped here and not restarted
  std::mutex pause_mutex_;
  int pause_depth_ = 0;  // guarded by pause_mutex_
};

// The policy's listener of the interaction protocol: runs `event` through the pipeline of
// the engine's policy (ConvProcessPolicy::RunEventPipeline). `engine` is the ConvEngine*.
// Any thread; the caller keeps the event.
void MixKwsDuplexPolicyOnMessage(ConvEvent* event, void* engine);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_MIX_KWS_DUPLEX_PROCESS_POLICY_H_
