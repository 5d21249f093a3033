// Push-to-talk policy: construction, command dispatch, the host's turn commands and the
// gates. The event steps are in push2talk_policy_events.cpp.

#include "convsdk/interaction/push2talk_process_policy.h"

#include <utility>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/push2talk_turn.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {

namespace {

// Runs the host's turn commands and answers whether an action or an audio step is allowed now. The
// start command opens the upstream route by raising vad_started and qsp_sending_flag; stop and
// cancel lower them and may end in ReturnToIdleOnce. That method is the meeting point of the
// command and event paths, and its lock and per-turn mark hold a turn to one local Idle.
// CheckTaskState and CheckAction only read the shared atomics, so their answers follow from the
// flags that the commands and event steps leave behind.
constexpr const char* kTag = "Push2TalkProcessPolicy";
}  // namespace

Push2TalkProcessPolicy::Push2TalkProcessPolicy(ConvEngine* engine)
    : ConvProcessPolicy(engine, DebugRecordingFlavour::kStandard, kTag) {
  // Voice interruption starts off; a later kConversationInitialized event may turn it on in
  // InterruptionProcess.
  enable_voice_interrupt.store(false);
  logsdk::Log::d(kTag, __LINE__, "[%p] new Push2TalkProcessPolicy, enable_voice_interrupt:%s",
                 owner_id, BoolText(false));
}

// The framework closes the debug dumps.
Push2TalkProcessPolicy::~Push2TalkProcessPolicy() = default;

int Push2TalkProcessPolicy::HandleMessage(EasyMessage& msg) {
  return DispatchPolicyCommand(msg, kTurnPolicyCommands, true);
}

int Push2TalkProcessPolicy::HandlePolicyCmdInit(EasyMessage& msg) {
  (void)msg;
  (void)StartCallbackThread();
  logsdk::Log::d(kTag, __LINE__, "[%p] init interaction protocol", owner_id);
  // The callback thread was started above, so it is there before the protocol can raise events.
  // Without a protocol this part is skipped and the command still succeeds.
  if (InteractionProtocol* protocol = ProtocolOf(conv_engine)) {
    IntProListener listener;
    listener.callback = &Push2TalkPolicyOnMessage;
    // A raw pointer that comes back as the second argument of Push2TalkPolicyOnMessage, so the
    // engine must outlive the protocol's use of this listener.
    listener.engine = conv_engine;
    (void)protocol->Initialize(listener, conv_engine->GetQspConfig(), conv_engine);
  }
  return 0;
}

int Push2TalkProcessPolicy::HandlePolicyCmdSendHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol != nullptr ? protocol->SendHumanSpeech() : kNoInteractionProtocol;
  // On failure the route stays as it was, the session state does not move and the host gets no
  // sentence begin.
  if (ret == 0) {
    {
      // A new turn: it may get its own local Idle.
      std::lock_guard<std::mutex> lock(local_idle_mutex_);
      local_idle_given_ = false;
    }
    // No detector is involved: raising the flag by hand is what makes CheckAction accept
    // SendDataToQsp for this turn.
    vad_started.store(true);
    human_speech_start_us.store(TimeUtils::GetTimeMicrosecond());
    qsp_sending_flag.store(true);
    conv_session_state.store(kStateSentenceBegin);
    QspConfig& qsp = conv_engine->GetQspConfig();
    // With server-side start enabled no local kSentenceBegin is made. Otherwise the host gets one
    // here, unless it has no event callback or the protocol version is 3.
    if (qsp.GetEnableServerVadStart()) {
      logsdk::Log::d(kTag, __LINE__,
                     "[%p] SendHumanSpeech open qsp_sending and set conv_session to SentenceBegin.",
                     owner_id);
    } else {
      logsdk::Log::d(kTag, __LINE__,
                     "[%p] SendHumanSpeech open VAD and set conv_session to SentenceBegin.",
                     owner_id);
      if (conv_engine->GetEngineListener().on_event != nullptr) {
        if (qsp.GetWsProtocolVer() == 3) {
          logsdk::Log::d(kTag, __LINE__, "WS V3 ignore local VAD start event!");
        } else {
          ConvEvent begin(ConvEvent::kSentenceBegin, qsp.GetTaskId(),
                          conv_engine->GetConvConfig().GetSessionId(),
                          conv_engine->GetConvConfig().GetLocalTaskId());
          AbsCallbackEventToUser(std::move(begin), "HandlePolicyCmdSendHumanSpeech", __LINE__);
        }
      }
    }
  }
  // Set after a failed command too, so that StopHumanSpeech and CancelHumanSpeech get past the
  // first check in CheckTaskState. A second StartHumanSpeech is answered with kAlreadyInvoked
  // until the flag falls.
  human_speech_active.store(true);
  logsdk::Log::d(kTag, __LINE__, "[%p] SendHumanSpeech done, ret:%d.", owner_id, ret);
  return ret;
}

int Push2TalkProcessPolicy::HandlePolicyCmdCallbackOldAndSendHumanSpeech(EasyMessage& msg) {
  // The kept event goes first, so the host sees it ahead of the kSentenceBegin that the command
  // below may post.
  CallbackEventToUser(GetLastEvent(), conv_session_state.load());
  const int ret = HandlePolicyCmdSendHumanSpeech(msg);
  // While this flag is down, ReturnToIdleOnce refuses the stop cause, so an ordinary stop leaves
  // the dialog listening for the result. Under voice mute the flag keeps its value.
  if (!voice_mute.load()) human_speech_unmuted.store(false);
  return ret;
}

int Push2TalkProcessPolicy::HandlePolicyCmdStopHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol != nullptr ? protocol->StopHumanSpeech() : kNoInteractionProtocol;
  // If the stop command fails, the route stays open and no Idle is given, yet the host's turn is
  // still marked closed below.
  if (ret == 0) {
    // Lowered before ReturnToIdleOnce, which does not touch these two flags for the stop cause.
    vad_started.store(false);
    qsp_sending_flag.store(false);
    (void)ReturnToIdleOnce(IdleCause::kStop);
  }
  human_speech_active.store(false);
  logsdk::Log::d(kTag, __LINE__, "[%p] StopHumanSpeech done, ret:%d.", owner_id, ret);
  return ret;
}

int Push2TalkProcessPolicy::HandlePolicyCmdCancelHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  // The result is only logged and returned. ReturnToIdleOnce follows in either case and, when it
  // acts, closes the route itself.
  const int ret = protocol != nullptr ? protocol->CancelHumanSpeech() : kNoInteractionProtocol;
  (void)ReturnToIdleOnce(IdleCause::kCancel);
  human_speech_active.store(false);
  logsdk::Log::d(kTag, __LINE__, "[%p] CancelHumanSpeech done, ret:%d.", owner_id, ret);
  return ret;
}

// Checks and changes the turn's state in one locked step. If a stop and an empty result arrive
// together, the first sets the mark and moves the dialog to Idle, and the second finds the mark
// and returns false.
bool Push2TalkProcessPolicy::ReturnToIdleOnce(IdleCause cause) {
  // Posting the event under the lock keeps the local Idle ahead of anything the other path
  // posts after it; nothing here waits on another thread.
  std::lock_guard<std::mutex> lock(local_idle_mutex_);
  if (local_idle_given_ || conv_dialog_state.load() != kConvDialogListening) return false;
  const char* caller = "HandlePolicyCmdStopHumanSpeech";
  if (cause == IdleCause::kStop) {
    // A stop gives Idle only when this flag is up; otherwise a recognition result may still
    // follow.
    if (!human_speech_unmuted.load()) return false;
  } else if (cause == IdleCause::kCancel) {
    // The change to kStateConversationStarted below would wipe out the interrupting state, which
    // UpdateDialogState tests when the next dialog state arrives.
    if (conv_session_state.load() == kStateConversationInterrupting) return false;
    caller = "HandlePolicyCmdCancelHumanSpeech";
  } else {
    human_speech_unmuted.store(true);
    caller = "UpdateSpeechContentFinished";
  }
  // Stays set until HandlePolicyCmdSendHumanSpeech succeeds for a new turn.
  local_idle_given_ = true;
  ReturningToIdle();
  if (cause != IdleCause::kCancel) {
    logsdk::Log::i(kTag, __LINE__, "[%p] Mute in P2T mode and return to the IDLE state", owner_id);
  }
  logsdk::Log::i(kTag, __LINE__, "[%p] Reset all ringbuf of audio.", owner_id);
  ResetAllRings();
  conv_dialog_state.store(kConvDialogIdle);
  // Gives the next turn a plain starting point instead of the sentence state of the one that just
  // ended.
  conv_session_state.store(kStateConversationStarted);
  ConvEvent idle = MakeLocalIdle();
  LogSimulatedIdle(idle);
  // The stop command has already lowered both flags; for the other two causes the route is closed
  // here.
  if (cause != IdleCause::kStop) {
    vad_started.store(false);
    qsp_sending_flag.store(false);
  }
  if (cause == IdleCause::kCancel) {
    human_speech_active.store(false);
    logsdk::Log::i(kTag, __LINE__, "[%p] Reset all ringbuf of audio.", owner_id);
    // The route was still open at the first reset, so audio may have entered the rings since. With
    // the flags down, this second pass removes it.
    ResetAllRings();
    if (conv_engine != nullptr) (void)conv_engine->GetAudioEncoder()->AudioEncoderSoftRestart();
  }
  AbsCallbackEventToUser(std::move(idle), caller, __LINE__);
  return true;
}

ConvEvent Push2TalkProcessPolicy::MakeLocalIdle() {
  if (conv_engine == nullptr) return push2talk::MakeLocalIdleEvent("", "", "");
  ConvConfig& config = conv_engine->GetConvConfig();
  return push2talk::MakeLocalIdleEvent(config.GetLocalTaskId(), config.GetQspConfig().GetTaskId(),
                                       config.GetSessionId());
}

void Push2TalkProcessPolicy::LogSimulatedIdle(ConvEvent& event) {
  const std::string dialog = GetDialogState(event.GetDialogStateChanged());
  logsdk::Log::i(kTag, __LINE__, "[%p] Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s",
                 owner_id, GetSessionState(-1).c_str(), dialog.c_str(),
                 ShortText(event.GetAllResponse()).c_str());
}

void Push2TalkProcessPolicy::ResetAllRings() {
  if (conv_engine == nullptr) return;
  std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler();
  if (!handler) return;
  // The rings are emptied one after another, not as a single step, so a running audio thread may
  // put data into an early ring before the last one is cleared.
  handler->mic_transfer_ringbuffer_.BlockRingbufferReset();
  handler->ref_transfer_ringbuffer_.BlockRingbufferReset();
  handler->mic_ring_buffer_.BlockRingbufferReset();
  handler->ref_ring_buffer_.BlockRingbufferReset();
  handler->asr_ring_buffer_.ringbufferReset();
  handler->qsp_ring_buffer_.ringbufferReset();
  handler->qsp_encoded_ring_buffer_.ringbufferReset();
}

// Either sign is enough, the session state or the flag. The SetAction branch of CheckTaskState
// repeats this test on its own snapshot, so a change here belongs there too.
bool Push2TalkProcessPolicy::Stopping() {
  const int session = conv_session_state.load();
  return session == kStateConversationStopping || session == kStateConversationStopped ||
         stopping_flag.load();
}

// Gate for the host's actions, chosen by name: 0 lets the action run and another code is the
// refusal. Both states are read once at the top, so a decision does not mix two values of the same
// state. A name that is not listed gets 0.
int Push2TalkProcessPolicy::CheckTaskState(std::string name) {
  const int session = conv_session_state.load();
  const int dialog = conv_dialog_state.load();
  if (name == "Initialize") return audio_engine_initialized.load() ? kAlreadyInvoked : 0;
  if (name == "Uninitialize") return session == kStateConversationIdle ? kAlreadyInvoked : 0;
  if (name == "Connect") return connected.load() == 1 ? kAlreadyInvoked : 0;
  if (name == "Disconnect") {
    if (session == kStateConversationIdle) return kAlreadyInvoked;
    // After a failed connection the host may still disconnect, although connected is 0; with
    // neither sign there is nothing to close.
    return connection_failed.load() || connected.load() != 0 ? 0 : kInvalidState;
  }
  if (name == "Interrupt") {
    // With the link down after a failure, the interrupt counts as accepted, since no request can
    // reach the service.
    if (connected.load() != 1) return connection_failed.load() ? kInterruptAccepted : kInvalidState;
    if (dialog == kConvDialogResponding || dialog == kConvDialogThinking) {
      return interruption_policy.load() == 2 ? kInterruptDenied : 0;
    }
    return kInvalidState;
  }
  if (name == "UpdateAudioData") {
    const bool closed_session =
        session == kStateConversationIdle || session == kStateConversationConnecting ||
        session == kStateConversationConnected || session == kStateConversationStarting ||
        session == kStateConversationStopping || session == kStateConversationStopped;
    // Between turns the dialog is shown as Idle, so microphone audio is skipped here until the
    // dialog leaves that state.
    if (closed_session || !audio_engine_initialized.load() || !audio_engine_started.load() ||
        voice_mute.load() || dialog == kConvDialogIdle) {
      return kActionSkipped;
    }
    return 0;
  }
  if (name == "UpdateRefData") return kActionSkipped;
  if (name == "UpdateResponseData") return 0;
  if (name == "SetAction") {
    logsdk::Log::d(kTag, __LINE__, "[%p] set action with session_state %s:%s, stopping flag:%s",
                   owner_id, GetSessionState(session).c_str(), GetDialogState(dialog).c_str(),
                   BoolText(stopping_flag.load()));
    if (session == kStateConversationStopping || session == kStateConversationStopped ||
        stopping_flag.load()) {
      logsdk::Log::w(kTag, __LINE__, "[%p] skip this action!", owner_id);
      return kActionSkipped;
    }
    return 0;
  }
  // Muting matters only while the upstream route is open.
  if (name == "VoiceMute") return vad_started.load() ? 0 : kActionSkipped;
  if (name == "StartHumanSpeech") {
    if (human_speech_active.load()) {
      logsdk::Log::w(kTag, __LINE__, "[%p] p2t has started.", owner_id);
      return kAlreadyInvoked;
    }
    return 0;
  }
  if (name == "StopHumanSpeech" || name == "CancelHumanSpeech") {
    const bool cancel = name == "CancelHumanSpeech";
    if (!human_speech_active.load()) {
      logsdk::Log::w(kTag, __LINE__, "[%p] p2t has stopped in %s.", owner_id, name.c_str());
      return kInvalidState;
    }
    // Cancel is accepted in Idle as well, stop is not. After an empty result has moved the dialog
    // to Idle, human_speech_active is still up: a cancel then gets 0 and a stop gets
    // kInvalidState.
    if (dialog == kConvDialogListening || (cancel && dialog == kConvDialogIdle)) return 0;
    logsdk::Log::d(kTag, __LINE__, "[%p] current dialog state is %s, return kInvalidState.",
                   owner_id, GetDialogState(dialog).c_str());
    return kInvalidState;
  }
  if (name == "PlayerStarted") {
    // While listening no response is playing, so player reports are refused here and for
    // PlayerStopped.
    if (dialog == kConvDialogListening) {
      logsdk::Log::w(kTag, __LINE__,
                     "[%p] current dialog state is LISTENING, skip this PlayerStarted.", owner_id);
      return kInvalidState;
    }
    return 0;
  }
  if (name == "PlayerStopped") return dialog == kConvDialogListening ? kInvalidState : 0;
  if (name == "EnableMonologue" || name == "DisableMonologue") {
    logsdk::Log::e(kTag, __LINE__, "[%p] PushToTalk does not support monologue mode.", owner_id);
    return kInvalidMode;
  }
  return 0;
}

// Gate for the audio steps. Unlike CheckTaskState it answers false for a name it does not know, so
// a new step has to be added here before it can run.
bool Push2TalkProcessPolicy::CheckAction(const std::string& step) {
  const int session = conv_session_state.load();
  const int dialog = conv_dialog_state.load();
  if (step == "SendDataToQsp") {
    if (vad_started.load()) return true;
    logsdk::Log::v(kTag, __LINE__, "[%p] reject to push audio data to ASR, with %s and %s",
                   owner_id, GetDialogState(dialog).c_str(), GetSessionState(session).c_str());
    return false;
  }
  if (step == "SendDataToVad") {
    const bool voice = enable_voice_interrupt.load();
    // During a response, audio goes to the detector just when voice interruption is on.
    if (dialog == kConvDialogResponding && voice) return true;
    // While listening, the session must be in one of these states or have failed and be connected
    // again. In kStateSentenceBegin without such a reconnection, the frame is refused.
    if (dialog == kConvDialogListening &&
        (session == kStateConversationStarted || session == kStateConversationInterrupting ||
         session == kStateDataOutputCompleted ||
         (connection_failed.load() && connected.load() == 1))) {
      return true;
    }
    logsdk::Log::v(kTag, __LINE__, "[%p] reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
                   owner_id, GetDialogState(dialog).c_str(), GetSessionState(session).c_str(),
                   BoolText(voice));
    return false;
  }
  if (step == "StartVadEngine" || step == "StopVadEngine") return vad_ready.load();
  if (step == "StartAecEngine" || step == "StopAecEngine") return aec_ready.load();
  // At most one of the three update steps is allowed at a time. With the detector ready and the
  // echo canceller not, UpdateDataOnlyVad is true and the other two are false; with neither ready,
  // all three are false.
  if (step == "UpdateDataOnlyVad") return vad_ready.load() && !aec_ready.load();
  if (step == "UpdateDataOnlyAec") return aec_ready.load() && !vad_ready.load();
  if (step == "UpdateDataAecVad") return vad_ready.load() && aec_ready.load();
  if (step == "TriggerVadStart") {
    // One of the three conditions is enough. During a response with voice interruption off, the
    // trigger passes only if the session is already interrupting.
    if (dialog == kConvDialogListening || session == kStateConversationInterrupting ||
        enable_voice_interrupt.load()) {
      return true;
    }
    logsdk::Log::d(kTag, __LINE__, "[%p] reject voice interrupt!!", owner_id);
    return false;
  }
  return false;
}

}  // namespace convsdk
