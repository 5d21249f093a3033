// MixKwsDuplexProcessPolicy: the event pipeline (service events and the events built from
// the host's actions), the dialog-state work and the delivery to the host.

#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

// Applies service events to the policy's state. TaskStateProcess runs the updates for an event in
// a fixed order; a dialog change reaches ProcessDialogStateChanged, which clears the utterance
// flags for an answer and prepares rings, detectors and speech state for listening.
// InterruptionPreprocess relabels replies to a spoken interruption, and InterruptionProcess acts
// on the new labels, so it has to come second. An accepted interruption does not send speech at
// once: it sets should_send_human_speech, and the speech goes out when the dialog turns to
// Listening.
constexpr const char* kTag = "MixKwsDuplexProcessPolicy";

}  // namespace

// A plain function, so that the protocol's listener can hold it; the engine comes back as the
// untyped context that HandlePolicyCmdInit stored.
void MixKwsDuplexPolicyOnMessage(ConvEvent* event, void* engine) {
  ConvProcessPolicy::PolicyOnMessage(event, engine);
}

void MixKwsDuplexProcessPolicy::TaskStateProcess(ConvEvent& event, int session_state) {
  const int type = event.GetMsgType();
  const int version = ProtocolVersion();
  // Under any protocol version but 2, a conversation start leaves the interruption flag as it was.
  if (type == ConvEvent::kConversationStarted && version == 2) {
    enable_voice_interrupt.store(true);
    logsdk::Log::d(kTag, __LINE__, "[%p] set %s current voice_interruption flag %s.", owner_id,
                   conv_engine != nullptr
                       ? conv_engine->GetConvConfig().GetConvModeString().c_str()
                       : "kws_duplex",
                   BoolText(enable_voice_interrupt.load()));
  }
  TraceEvent(event, true);
  ResetAboutOutbound(event);
  UpdateConnection(event);
  // Runs before UpdateConvState, so the dialog work judges the session by its state before that
  // update.
  UpdateDialogState(event);
  UpdateConvState(event, session_state);
  if (UpdateSessionId(event) != 0 && conv_engine != nullptr) {
    ConvConfig& config = conv_engine->GetConvConfig();
    const std::string id = version == 1 ? config.GetSessionId() : config.GetDialogId();
    if (std::shared_ptr<AudioEngine> audio = Audio()) audio->UpdateSessionIdForDebug(id);
  }
  ProcessDataSavingForDebug(event);
}

void MixKwsDuplexProcessPolicy::UpdateDialogState(ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int next = event.GetDialogStateChanged();
  // A repeat of the current state does no dialog work, apart from the recovery in the second
  // branch.
  if (next != conv_dialog_state.load()) {
    logsdk::Log::d(kTag, __LINE__, "[%p] ready to change dialog state %s to %s", owner_id,
                   GetDialogState(-1).c_str(), GetDialogState(next).c_str());
    // The target is stored first and the current state last. In between the two differ, and
    // HandleVoiceInterrupt reads that gap, Responding towards Listening with the player stopped,
    // as leave to send speech without asking.
    target_dialog_state.store(next);
    WaitPlayerStoppedByInterruption(static_cast<ConvDialogState>(next));
    ProcessDialogStateChanged(event, static_cast<ConvDialogState>(next));
    // A changed interruption setting waits in voice_interrupt_future and takes effect here, after
    // the AEC reset; the pending mark is cleared once the new value is in place.
    if (voice_interrupt_pending.load()) {
      logsdk::Log::d(kTag, __LINE__,
                     "[%p] ready to reset AEC engine (%s) with enable_voice_interrupt_future:%s ->",
                     owner_id, GetSessionState(-1).c_str(), BoolText(voice_interrupt_future.load()));
      std::shared_ptr<AudioEngine> audio = Audio();
      const int ret = audio ? audio->AecReset(false) : 0;
      enable_voice_interrupt.store(voice_interrupt_future.load());
      logsdk::Log::d(kTag, __LINE__,
                     "[%p] reset AEC engine done, ret:%d, change enable_voice_interrupt to %s",
                     owner_id, ret, BoolText(enable_voice_interrupt.load()));
      voice_interrupt_pending.store(false);
    }
    conv_dialog_state.store(next);
    logsdk::Log::d(kTag, __LINE__, "[%p] current dialog state is %s", owner_id,
                   GetDialogState(-1).c_str());
  } else if (next == kConvDialogListening && conv_speech_state.load() == kSpeechRecognition &&
             !vad_started.load() && conv_session_state.load() == kStateSentenceEnd) {
    // The service opened a new round without answering the utterance: nothing would feed
    // the detector or the spotter in this state again.
    logsdk::Log::w(kTag, __LINE__, "[%p] utterance ended without an answer, back to sleep",
                   owner_id);
    // Leaving SentenceEnd also keeps another repeat of Listening from entering this branch again.
    conv_session_state.store(kStateConversationStarted);
    AudioPauseScope pause(this);
    ReturnToSleep("DialogStateChanged-Listening");
  }
  // Reached for repeated states too, so the value follows the latest dialog event.
  interruption_policy.store(event.GetInterruptionPolicy());
}

void MixKwsDuplexProcessPolicy::ProcessDialogStateChanged(ConvEvent event, ConvDialogState state) {
  (void)event;
  const int session = conv_session_state.load();
  // Worked out once on entry. Responding and Listening both test it, but only after the steps that
  // are due during a stop as well.
  const bool stopping = session == kStateConversationStopping ||
                        session == kStateConversationStopped || stopping_flag.load();
  switch (state) {
    case kConvDialogThinking:
      // In a monologue the user may still be talking during the service's turn, so the flags of
      // that utterance must survive.
      if (monologue_mode.load()) {
        logsdk::Log::w(kTag, __LINE__, "[%p] Enable monologue, skip work when THINKING", owner_id);
        return;
      }
      // The utterance is over: with vad_started false, a leftover SpeechRecognition counts as
      // ended, and no deferred speech is sent at the next Listening.
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      return;
    case kConvDialogResponding: {
      if (monologue_mode.load()) {
        logsdk::Log::w(kTag, __LINE__, "[%p] Enable monologue, skip work when RESPONDING",
                       owner_id);
        return;
      }
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      if (stopping) {
        logsdk::Log::w(kTag, __LINE__, "[%p] %s skip ProcessDialogStateChanged", owner_id,
                       GetSessionState(session).c_str());
        return;
      }
      logsdk::Log::d(kTag, __LINE__, "[%p] ready to reset VAD and AEC engine (%s) ->", owner_id,
                     GetSessionState(session).c_str());
      {
        // One pause spans both resets, so audio does not resume between the AEC reset and the VAD
        // restart.
        AudioPauseScope pause(this);
        if (std::shared_ptr<AudioEngine> audio = Audio()) {
          (void)audio->AecReset(true);
          (void)audio->VadRestart(true);
        }
      }
      logsdk::Log::d(kTag, __LINE__, "[%p] reset VAD and AEC engine done.", owner_id);
      return;
    }
    case kConvDialogListening:
      break;
    default:
      return;
  }

  // This and the disk check run even while the conversation is stopping; the rest of the Listening
  // work does not.
  if (conv_engine != nullptr) {
    (void)conv_engine->GetConvConfig().UpdateConvConfig(nullptr, nullptr, true);
  }
  DebugDiskGovernance();
  if (stopping) {
    logsdk::Log::w(kTag, __LINE__, "[%p] %s skip ProcessDialogStateChanged", owner_id,
                   GetSessionState(session).c_str());
    return;
  }
  // ConversationStarted is neither DataOutputCompleted nor Interrupting, so a session moved here
  // takes the branch further down that goes back to needing a keyword.
  if (conv_session_state.load() == kStateSentenceEnd) {
    logsdk::Log::w(kTag, __LINE__,
                   "[%p] current session state is kStateSentenceEnd and dialog state is "
                   "kDialogListening, changes to kStateConversationStarted",
                   owner_id);
    conv_session_state.store(kStateConversationStarted);
  }
  // Speech put off by an accepted voice interruption goes out here. A true qsp_sending_flag means
  // that sending has already begun, so a second start is skipped.
  if (should_send_human_speech.load() && !qsp_sending_flag.load()) {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] Trigging DialogStateChanged-Listening (%s) with SendSpeech", owner_id,
                   GetSessionState(-1).c_str());
    EasyMessage speech;
    speech.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
    (void)HandlePolicyCmdSendHumanSpeech(speech);
    qsp_sending_flag.store(true);
    should_send_human_speech.store(false);
  } else {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] Trigging DialogStateChanged-Listening (%s) with "
                   "should_send_human_speech(%s) and qsp_sending_flag(%s)",
                   owner_id, GetSessionState(-1).c_str(), BoolText(should_send_human_speech.load()),
                   BoolText(qsp_sending_flag.load()));
  }
  std::shared_ptr<AudioProcessHandler> rings = Rings();
  if (rings) {
    logsdk::Log::d(kTag, __LINE__,
                   "[%p] Trigging DialogStateChanged-Listening with remainder mic_ringbuf(%dbytes) "
                   "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) qsp_ringbuf(%dbytes) "
                   "qsp_encoded_ringbuf(%dbytes)",
                   owner_id, rings->mic_ring_buffer_.BlockRingbufferGetFilledLocked(),
                   rings->ref_ring_buffer_.BlockRingbufferGetFilledLocked(),
                   rings->asr_ring_buffer_.ringbufferGetFilledLocked(),
                   rings->qsp_ring_buffer_.ringbufferGetFilledLocked(),
                   rings->qsp_encoded_ring_buffer_.ringbufferGetFilledLocked());
    ResetRingsForListening(true);
  }
  {
    AudioPauseScope pause(this);
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] reset AudioEngine with speech state:%s and session state:%s.", owner_id,
                   GetSpeechState(-1).c_str(), GetSessionState(-1).c_str());
    // Read afresh, since the steps above may have changed the session state.
    const int now = conv_session_state.load();
    std::shared_ptr<AudioEngine> audio = Audio();
    if (now == kStateDataOutputCompleted || now == kStateConversationInterrupting) {
      // After an answer or an interruption the next utterance needs no keyword.
      if (rings) rings->asr_ring_buffer_.ringbufferReset();
      // For this state HandlePolicyCmdOnVoiceStartKwsAwake opens a new sentence itself, as no
      // keyword has opened one.
      conv_speech_state.store(kSpeechKwsAwakeNew);
      if (audio) {
        (void)audio->AecReset(true);
        (void)audio->VadRestart(true);
      }
    } else {
      const int speech = conv_speech_state.load();
      // An utterance still being sent keeps its state; a recognition whose utterance ended
      // (no answer followed) goes back to sleep like every other state.
      const bool utterance_in_progress = speech == kSpeechRecognition && vad_started.load();
      // SpeechRecognition with vad_started true is kept, and with it false goes to sleep;
      // SpeechKwsAwake goes to sleep whatever the flag says; SpeechSilent needs nothing.
      if (!utterance_in_progress && speech != kSpeechSilent) {
        // The local sentence of the keyword is over: asleep is a running session.
        int expected = kStateSentenceBegin;
        (void)conv_session_state.compare_exchange_strong(expected, kStateConversationStarted);
        // The exchange above changes only a session at SentenceBegin and leaves other states as
        // they are; sleep follows in both cases.
        ReturnToSleep("DialogStateChanged-Listening");
      }
    }
    logsdk::Log::i(
        kTag, __LINE__,
        "[%p] reset AudioEngine, dialog state is DIALOG_LISTENING, and reset speech-state to %s.",
        owner_id, GetSpeechState(-1).c_str());
  }
  // These counts are kept per round and a new round begins here; the early returns above leave
  // them as they are.
  mic_round_bytes.store(0);
  ref_round_bytes.store(0);
  recv_round_pcm_bytes.store(0);
}

void MixKwsDuplexProcessPolicy::InterruptionPreprocess(ConvEvent& event, int session_state) {
  // A reply counts as answering a spoken interruption only if the session was not at Interrupting
  // and the dialog is not Listening. Otherwise its type stays plain, and InterruptionProcess
  // schedules no speech for it.
  if (session_state == kStateConversationInterrupting ||
      conv_dialog_state.load() == kConvDialogListening) {
    return;
  }
  const int type = event.GetMsgType();
  if (type == ConvEvent::kRequestAccepted) {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] trigger voice interruption accept. current dialog state %s, session state "
                   "%s, old session state %s",
                   owner_id, GetDialogState(-1).c_str(), GetSessionState(-1).c_str(),
                   GetSessionState(session_state).c_str());
    event.SetMsgType(ConvEvent::kVoiceRequestAccepted);
  } else if (type == ConvEvent::kRequestDenied) {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] trigger voice interruption denied. current session state %s, vad_start "
                   "session state %s, old session state %s",
                   owner_id, GetSessionState(-1).c_str(),
                   GetSessionState(previous_session_state.load()).c_str(),
                   GetSessionState(session_state).c_str());
    const int now = conv_session_state.load();
    // Once output has started or completed, the session has moved on and the saved value would
    // turn it back. Otherwise it is restored: SentenceBegin now with DataOutputStarted saved gives
    // DataOutputStarted. The event is relabelled either way.
    if (now == kStateDataOutputStarted || now == kStateDataOutputCompleted) {
      logsdk::Log::i(kTag, __LINE__, "[%p] skip updating session state, current state %s", owner_id,
                     GetSessionState(now).c_str());
    } else {
      const int previous = previous_session_state.load();
      logsdk::Log::i(kTag, __LINE__, "[%p] update session state from %s to %s when RequestDenied.",
                     owner_id, GetSessionState(now).c_str(), GetSessionState(previous).c_str());
      conv_session_state.store(previous);
    }
    event.SetMsgType(ConvEvent::kVoiceRequestDenied);
  }
}

void MixKwsDuplexProcessPolicy::InterruptionProcess(ConvEvent event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationInitialized: {
      convjson::Value root;
      // Bad JSON, a missing payload or a missing mode leaves the interruption flag at its earlier
      // value.
      if (!json::Parse(std::string(event.GetAllResponse()), &root) || !root.isObject()) return;
      const convjson::Value& payload = json::Member(root, "payload");
      std::string mode;
      if (!payload.isObject() || !json::GetString(payload, "mode", &mode)) return;
      // A mode set by the user wins: interruption is switched on whatever mode the server reports.
      if (conv_engine != nullptr && conv_engine->GetConvConfig().GetModeSettingFlag()) {
        enable_voice_interrupt.store(true);
        logsdk::Log::d(kTag, __LINE__, "[%p] set current voice_interruption flag %s by user.",
                       owner_id, BoolText(true));
      } else {
        // Only "tap2talk" switches interruption off; another mode, say "duplex", gives true.
        enable_voice_interrupt.store(mode != "tap2talk");
        logsdk::Log::d(kTag, __LINE__, "[%p] set current voice_interruption flag %s by server.",
                       owner_id, BoolText(mode != "tap2talk"));
      }
      return;
    }
    case ConvEvent::kRequestDenied:
      logsdk::Log::w(kTag, __LINE__, "[%p] reject this interruption!!!", owner_id);
      return;
    case ConvEvent::kVoiceRequestAccepted:
      // Set before the ring check, so the speech is still owed when there are no rings. The shared
      // case below only logs how full the rings are and empties nothing.
      should_send_human_speech.store(true);
      [[fallthrough]];
    case ConvEvent::kRequestAccepted: {
      std::shared_ptr<AudioProcessHandler> rings = Rings();
      if (!rings) return;
      logsdk::Log::d(
          kTag, __LINE__,
          "[%p] Trigging Interruption(%s) with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
          "asr_ringbuf(%dbytes) qsp_ringbuf(%dbytes) qsp_encoded_ringbuf(%dbytes)",
          owner_id, event.GetMsgTypeString(),
          rings->mic_ring_buffer_.BlockRingbufferGetFilledLocked(),
          rings->ref_ring_buffer_.BlockRingbufferGetFilledLocked(),
          rings->asr_ring_buffer_.ringbufferGetFilledLocked(),
          rings->qsp_ring_buffer_.ringbufferGetFilledLocked(),
          rings->qsp_encoded_ring_buffer_.ringbufferGetFilledLocked());
      return;
    }
    case ConvEvent::kVoiceRequestDenied:
      // Any restoring of the session state was done in InterruptionPreprocess, so a log line is
      // enough here.
      logsdk::Log::w(kTag, __LINE__, "[%p] reject this voice interruption!!!", owner_id);
      return;
    default:
      return;
  }
}

}  // namespace convsdk
