// RTC duplex policy: construction, command dispatch, host commands and the gates. The event
// steps are in multimodal_policy_events.cpp.

#include "convsdk/interaction/multimodal_duplex_process_policy.h"

#include <utility>

#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {

namespace {

// Runs the policy's commands and answers whether an action may go ahead. HandlePolicyCmdInit has
// to come first, because it registers the listener that feeds the event pipeline. The human-speech
// and text handlers pass their work to the interaction protocol, and the speech handlers move
// local turn flags after it has succeeded. CheckTaskState and CheckAction change nothing: they
// read the session state, the dialog state and the flags that the handlers and the event steps
// store, the first giving a result code and the second a yes or no.
constexpr const char* kTag = "MultiModalDuplexProcessPolicy";

// The two data pushes carry no command word. The reference push, the two update handlers and
// HandlePolicyCmdGetResponse have no row, so this table does not route to them.
const PolicyCommandWord kCommands[] = {
    {MSG_POLICY_CMD_INIT, "INIT", false},
    {MSG_POLICY_CMD_DESTROY, "DESTROY", true},
    {MSG_POLICY_CMD_PUSH_DATA, nullptr, false},
    {MSG_POLICY_CMD_PUSH_DATA_TO_ENGINE, nullptr, false},
    {MSG_POLICY_CMD_START_ENGINE, "START ENGINE", true},
    {MSG_POLICY_CMD_STOP_ENGINE, "STOP ENGINE", true},
    {MSG_POLICY_CMD_SEND_HUMAN_SPEECH, "SEND HUMAN SPEECH", true},
    {MSG_POLICY_CMD_STOP_HUMAN_SPEECH, "STOP HUMAN SPEECH", true},
    {MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK, "HUMAN REQUEST TO SPEAK", true},
    {MSG_POLICY_CMD_HUMAN_LISTENING_STARTED, "HUMAN LISTENING STARTED", true},
    {MSG_POLICY_CMD_HUMAN_LISTENING_ENDED, "HUMAN LISTENING ENDED", true},
};

}  // namespace

MultiModalDuplexProcessPolicy::MultiModalDuplexProcessPolicy(ConvEngine* engine,
                                                             bool enable_voice_interrupt_arg)
    : ConvProcessPolicy(engine, DebugRecordingFlavour::kRtc, kTag) {
  // The parameter ends in _arg so that it does not hide the member. This is a starting value: the
  // kConversationInitialized and kConversationStarted events can set it again.
  enable_voice_interrupt.store(enable_voice_interrupt_arg);
  // The engine answers "Ask" for the interruption policy until the service names one.
  interruption_policy.store(3);
  // While the dialog is Idle, CheckTaskState answers kActionSkipped to audio, so pushes are
  // skipped until a dialog state has been taken over.
  conv_dialog_state.store(kConvDialogIdle);
  logsdk::Log::d(kTag, __LINE__, "new MultiModalDuplexProcessPolicy, enable_voice_interrupt:%s",
                 BoolText(enable_voice_interrupt_arg));
}

// The framework closes the debug dumps.
MultiModalDuplexProcessPolicy::~MultiModalDuplexProcessPolicy() = default;

int MultiModalDuplexProcessPolicy::HandleMessage(EasyMessage& msg) {
  return DispatchPolicyCommand(msg, kCommands, false);
}

// The callback thread is started before the protocol gets its listener, since events may arrive
// once Initialize has been called.
int MultiModalDuplexProcessPolicy::HandlePolicyCmdInit(EasyMessage& msg) {
  (void)msg;
  (void)StartCallbackThread();
  logsdk::Log::d(kTag, __LINE__, "init interaction protocol");
  if (InteractionProtocol* protocol = ProtocolOf(conv_engine)) {
    IntProListener listener;
    listener.callback = &MultiModalDuplexPolicyOnMessage;
    // The callback gets this back as a void pointer and casts it to ConvEngine, so no other type
    // may be stored here.
    listener.engine = conv_engine;
    (void)protocol->Initialize(listener, conv_engine->GetQspConfig(), conv_engine);
  }
  return 0;
}

int MultiModalDuplexProcessPolicy::HandlePolicyCmdPushData(EasyMessage& msg) {
  logsdk::Log::v(kTag, __LINE__, "HandlePolicyCmdPushData trigger in %s",
                 GetSessionState(-1).c_str());
  if (msg.len == 0) {
    logsdk::Log::w(kTag, __LINE__, "push emtpy data!!!");
    return 0;
  }
  // The RTC session carries the audio on: a late hand-over is no failure of the push.
  (void)HandlePolicyCmdPushDataToEngine(msg);
  return 0;
}

int MultiModalDuplexProcessPolicy::HandlePolicyCmdPushRef(EasyMessage& msg) {
  logsdk::Log::v(kTag, __LINE__, "HandlePolicyCmdPushRef trigger in %s",
                 GetSessionState(-1).c_str());
  if (msg.len == 0) return 0;
  return HandlePolicyCmdPushRefToEngine(msg);
}

// The protocol is asked first and local state moves after a success, so a refused command leaves
// the turn as it was. Outside push-to-talk nothing but the command happens. The dialog state steps
// also call this with event_mutex held, so it must not lock that mutex.
int MultiModalDuplexProcessPolicy::HandlePolicyCmdSendHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol != nullptr ? protocol->SendHumanSpeech() : kNoInteractionProtocol;
  if (ret == 0 && PushToTalk()) {
    logsdk::Log::d(kTag, __LINE__, "SendHumanSpeech open vad and set conv_session to SentenceBegin.");
    // Opens the SendDataToQsp gate in CheckAction, which looks at this flag alone.
    vad_started.store(true);
    // A non-zero time marks the turn's audio as held. The kSentenceBegin event sets it back to 0,
    // and RunRtcEventPipeline then calls SendHeldAudio.
    human_speech_start_us.store(TimeUtils::GetTimeMicrosecond());
    qsp_sending_flag.store(true);
    conv_session_state.store(kStateSentenceBegin);
    if (conv_engine->GetEngineListener().on_event != nullptr) {
      QspConfig& qsp = conv_engine->GetQspConfig();
      // With protocol version 3 the host gets no local begin event, though the turn is already
      // open. With another version the event built here goes straight to delivery and not through
      // TaskStateProcess, so it does not end the hold.
      if (qsp.GetWsProtocolVer() == 3) {
        logsdk::Log::d(kTag, __LINE__, "WS V3 ignore local VAD start event!");
      } else {
        ConvEvent begin(ConvEvent::kSentenceBegin, qsp.GetTaskId(),
                        conv_engine->GetConvConfig().GetDialogId(),
                        conv_engine->GetConvConfig().GetLocalTaskId());
        AbsCallbackEventToUser(std::move(begin), "HandlePolicyCmdSendHumanSpeech", __LINE__);
      }
    }
  }
  logsdk::Log::d(kTag, __LINE__, "SendHumanSpeech done, ret:%d.", ret);
  return ret;
}

// A failed command leaves both flags set and the turn open. The session state is not touched here
// on success either.
int MultiModalDuplexProcessPolicy::HandlePolicyCmdStopHumanSpeech(EasyMessage& msg) {
  (void)msg;
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  const int ret = protocol != nullptr ? protocol->StopHumanSpeech() : kNoInteractionProtocol;
  if (ret == 0 && PushToTalk()) {
    vad_started.store(false);
    qsp_sending_flag.store(false);
  }
  logsdk::Log::d(kTag, __LINE__, "StopHumanSpeech done, ret:%d.", ret);
  return ret;
}

int MultiModalDuplexProcessPolicy::HandlePolicyUpdateCustomMessage(EasyMessage& msg) {
  if (msg.data == nullptr) return kOutOfMemory;
  // The text is taken out of the message before the protocol is looked up, so it is also taken
  // when there is no protocol to receive it.
  std::string text = TakeTextPayload(msg);
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  return protocol != nullptr ? protocol->UpdateCustomMessage(std::move(text))
                             : kNoInteractionProtocol;
}

int MultiModalDuplexProcessPolicy::HandlePolicyUpdateInfo(EasyMessage& msg) {
  if (msg.data == nullptr) return kOutOfMemory;
  std::string text = TakeTextPayload(msg);
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  return protocol != nullptr ? protocol->UpdateInfo(std::move(text)) : kNoInteractionProtocol;
}

int MultiModalDuplexProcessPolicy::HandlePolicyCmdGetResponse(EasyMessage& msg) {
  if (msg.data == nullptr) return kOutOfMemory;
  std::string text = TakeTextPayload(msg);
  InteractionProtocol* protocol = ProtocolOf(conv_engine);
  // Without a protocol the message is dropped and counts as handled, unlike in the two update
  // handlers, which return kNoInteractionProtocol.
  return protocol != nullptr ? protocol->ParseAndPushResponse(std::move(text)) : 0;
}

bool MultiModalDuplexProcessPolicy::PushToTalk() {
  return conv_engine != nullptr && conv_engine->GetConvConfig().GetConvMode() == kModePushToTalk;
}

// The flag counts by itself, so a stop is seen even while the session state still shows an earlier
// step.
bool MultiModalDuplexProcessPolicy::Stopping() {
  const int session = conv_session_state.load();
  return session == kStateConversationStopping || session == kStateConversationStopped ||
         stopping_flag.load();
}

// 0 lets the action go ahead and other codes say why not. Session and dialog state are read once,
// so all tests in one call use the same pair, while the flags are read when their test is reached.
// A name without a rule here gets 0.
int MultiModalDuplexProcessPolicy::CheckTaskState(std::string name) {
  const int session = conv_session_state.load();
  const int dialog = conv_dialog_state.load();
  const bool p2t = PushToTalk();
  // Audio needs a session past its start, a running audio engine, no mute and a dialog that is not
  // Idle. A started session in Responding therefore takes audio, which voice interruption relies
  // on. In push-to-talk a held Listening is stored as Idle, so the same session then skips it.
  const auto audio_closed = [&] {
    const bool closed_session =
        session == kStateConversationIdle || session == kStateConversationConnecting ||
        session == kStateConversationConnected || session == kStateConversationStarting ||
        session == kStateConversationStopping || session == kStateConversationStopped;
    return closed_session || !audio_engine_initialized.load() || !audio_engine_started.load() ||
           voice_mute.load() || dialog == kConvDialogIdle;
  };
  const auto mode_refused = [&] {
    logsdk::Log::d(kTag, __LINE__, "current conversation mode is %s, return kInvalidState.",
                   conv_engine->GetConvConfig().GetConvModeString().c_str());
    return kInvalidState;
  };
  if (name == "Initialize") return audio_engine_initialized.load() ? kAlreadyInvoked : 0;
  if (name == "Uninitialize") return session == kStateConversationIdle ? kAlreadyInvoked : 0;
  if (name == "Connect") return connected.load() == 1 ? kAlreadyInvoked : 0;
  if (name == "Disconnect") {
    if (session == kStateConversationIdle) return kAlreadyInvoked;
    // Tested before the connection, so that a failed session can still be closed. A terminating
    // failure leaves connected at 0 and gives 0 here, while 0 without a failure gives
    // kInvalidState.
    if (connection_failed.load()) return 0;
    return connected.load() == 0 ? kInvalidState : 0;
  }
  if (name == "Interrupt") {
    if (connected.load() != 1) return connection_failed.load() ? kInterruptAccepted : kInvalidState;
    if (dialog == kConvDialogListening) return kInvalidState;
    // 2 is the one value that denies. The 3 from the constructor lets an interruption through
    // until a dialog state event brings another value.
    return interruption_policy.load() == 2 ? kInterruptDenied : 0;
  }
  if (name == "UpdateAudioData") return audio_closed() ? kActionSkipped : 0;
  if (name == "UpdateRefData") {
    const bool external_aec = conv_engine->GetConvConfig().GetEnableExternalAecModule();
    // The conditional applies to the whole "or" chain. The reference can be skipped while
    // UpdateAudioData accepts the microphone, as in push-to-talk.
    return audio_closed() || p2t || external_aec ? kActionSkipped : 0;
  }
  // Service messages pass in every state, because they are what moves the state on.
  if (name == "UpdateResponseData" || name == "GetResponse") return 0;
  if (name == "SetAction") {
    logsdk::Log::d(kTag, __LINE__, "set action with session_state %s:%s, stopping flag:%s",
                   GetSessionState(session).c_str(), GetDialogState(dialog).c_str(),
                   BoolText(stopping_flag.load()));
    if (session == kStateConversationStopping || session == kStateConversationStopped ||
        stopping_flag.load()) {
      logsdk::Log::w(kTag, __LINE__, "skip this action!");
      return kActionSkipped;
    }
    return 0;
  }
  if (name == "VoiceMute") return vad_started.load() ? 0 : kActionSkipped;
  if (name == "StartHumanSpeech") {
    if (!p2t) return kInvalidState;
    if (human_speech_active.load()) {
      logsdk::Log::w(kTag, __LINE__, "p2t has started.");
      return kAlreadyInvoked;
    }
    return 0;
  }
  if (name == "StopHumanSpeech") {
    if (!p2t) return mode_refused();
    if (!human_speech_active.load()) {
      logsdk::Log::w(kTag, __LINE__, "p2t has stopped in StopHumanSpeech.");
      return kInvalidState;
    }
    // The turn can be closed while the service listens; once it reports Thinking there is no open
    // speech left to stop.
    if (dialog == kConvDialogListening) return 0;
    logsdk::Log::d(kTag, __LINE__, "current dialog state is %s, return kInvalidState.",
                   GetDialogState(dialog).c_str());
    return kInvalidState;
  }
  if (name == "CancelHumanSpeech") return p2t ? 0 : mode_refused();
  if (name == "PlayerStarted" || name == "PlayerStopped") {
    if (dialog == kConvDialogListening) {
      logsdk::Log::w(kTag, __LINE__, "current dialog state is LISTENING, skip this %s.",
                     name.c_str());
      return kInvalidState;
    }
    return 0;
  }
  if (name == "EnableMonologue") {
    if (monologue_mode.load()) {
      logsdk::Log::w(kTag, __LINE__, "current monologue is enabled, skip ...");
      return kInvalidState;
    }
    return 0;
  }
  if (name == "DisableMonologue") {
    if (!monologue_mode.load()) {
      logsdk::Log::w(kTag, __LINE__, "current monologue is disabled, skip ...");
      return kInvalidState;
    }
    return 0;
  }
  return 0;
}

// Depends on loaded flags and states alone, as it runs for each frame. A step without a rule is
// refused, the opposite of CheckTaskState.
bool MultiModalDuplexProcessPolicy::CheckAction(const std::string& step) {
  const int session = conv_session_state.load();
  const int dialog = conv_dialog_state.load();
  if (step == "SendDataToQsp") {
    if (vad_started.load()) return true;
    logsdk::Log::v(kTag, __LINE__, "reject to push audio data to ASR, with %s and %s",
                   GetDialogState(dialog).c_str(), GetSessionState(session).c_str());
    return false;
  }
  if (step == "SendDataToVad") {
    const bool voice = enable_voice_interrupt.load();
    // Speech during a response reaches the VAD just when voice interruption is on: duplex passes
    // here, tap-to-talk is refused.
    if (dialog == kConvDialogResponding && voice) return true;
    // kStateSentenceEnd is not in this list, which is why ProcessDialogStateChanged moves it to
    // kStateConversationStarted when Listening arrives. The last pair covers a failure that did
    // not end the connection.
    if (dialog == kConvDialogListening &&
        (session == kStateConversationStarted || session == kStateConversationInterrupting ||
         session == kStateDataOutputCompleted ||
         (connection_failed.load() && connected.load() == 1))) {
      return true;
    }
    logsdk::Log::v(kTag, __LINE__, "reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
                   GetDialogState(dialog).c_str(), GetSessionState(session).c_str(), BoolText(voice));
    return false;
  }
  if (step == "SendDataToOutside") return true;
  if (step == "StartVadEngine" || step == "StopVadEngine") return vad_ready.load();
  if (step == "StartAecEngine" || step == "StopAecEngine") return aec_ready.load();
  // At most one of the three UpdateData steps is true at a time: with both engines ready it is
  // UpdateDataAecVad, with none ready all three are refused.
  if (step == "UpdateDataOnlyVad") return vad_ready.load() && !aec_ready.load();
  if (step == "UpdateDataOnlyAec") return aec_ready.load() && !vad_ready.load();
  if (step == "UpdateDataAecVad") return vad_ready.load() && aec_ready.load();
  if (step == "TriggerVadStart") {
    // One of the three is enough. With voice interruption on, a start passes in Thinking too,
    // although SendDataToVad refuses new frames there.
    if (dialog == kConvDialogListening || session == kStateConversationInterrupting ||
        enable_voice_interrupt.load()) {
      return true;
    }
    logsdk::Log::d(kTag, __LINE__, "reject voice interrupt!!");
    return false;
  }
  return false;
}

}  // namespace convsdk
