// RTC duplex policy: the event pipeline, its steps and the framework steps this chain does
// its own way.

#include <memory>
#include <utility>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/multimodal_duplex_process_policy.h"
#include "convsdk/interaction/policy_event_steps.h"
#include "convsdk/interaction/push2talk_turn.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

// Takes each protocol event through a fixed series of steps under event_mutex: interruption
// answers are sorted, states and flags updated, the host told, and then the follow-up work is
// done. All steps share one working copy, so a type renamed or a Listening turned into Idle by an
// early step is what later steps and the host see. The dialog state step can itself send the
// human-speech command. The states and flags stored here are the ones the policy's gates read from
// other threads without this mutex.
constexpr const char* kTag = "MultiModalDuplexProcessPolicy";

}  // namespace

// The policy is looked up through the engine for each event instead of being kept in the listener.
// The shared pointer keeps it alive until the pipeline returns, and if the engine holds another
// kind of policy the cast gives null and the event is dropped.
void MultiModalDuplexPolicyOnMessage(ConvEvent* event, void* engine_ptr) {
  auto* engine = static_cast<ConvEngine*>(engine_ptr);
  if (engine == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "conv_engine pointer in qsp is null");
    return;
  }
  // Without a host callback the event stops here, so it moves no state either.
  if (engine->GetEngineListener().on_event == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "conv_engine_callback is null");
    return;
  }
  if (event == nullptr) return;
  auto policy =
      std::dynamic_pointer_cast<MultiModalDuplexProcessPolicy>(engine->GetProcessPolicy());
  if (policy) policy->RunRtcEventPipeline(*event);
}

// The order of the steps matters: interruption answers are renamed before the states move, the
// host is told after they have moved, and the interruption follow-up comes after delivery. The old
// session state is read once at the start and handed to the steps that compare against it.
void MultiModalDuplexProcessPolicy::RunRtcEventPipeline(const ConvEvent& event) {
  bool hold_released = false;
  {
    std::lock_guard<std::mutex> lock(event_mutex);
    // A screened-out event ends here, before it is copied or changes the dialog state.
    if (ScreenEvent(event)) return;
    const int old_state = conv_session_state.load();
    ConvEvent working(event, conv_engine->GetQspConfig().GetTaskId(),
                      conv_engine->GetConvConfig().GetDialogId());
    // The protocol's own commands go to the host as they are.
    if (working.GetMsgType() == ConvEvent::kRTCMessage) {
      CallbackEventToUser(working, old_state);
      return;
    }
    if (CheckInvalidEventType(working, old_state)) return;
    // Has to run before TaskStateProcess, because it judges the answer by the dialog state as it
    // was when the event arrived, and because the state steps must see the renamed type.
    InterruptionPreprocess(working, old_state);
    // Read before and after the state step, so that just the event that ends the hold counts. A
    // stored time of 5000000 that becomes 0 gives true; a kSentenceBegin that finds 0 already
    // there gives false and sends nothing.
    const bool held = human_speech_start_us.load() != 0;
    TaskStateProcess(working, old_state);
    hold_released = held && human_speech_start_us.load() == 0;
    // Passed by value, so delivery may move the contents out of its own copy while the steps below
    // still have a complete event.
    CallbackEventToUser(working, old_state);
    UpdateSpeechContentFinished(working);
    InterruptionProcess(working);
    NoteDialogEnd(working);
    const int type = working.GetMsgType();
    if (type != ConvEvent::kDialogStateChanged && type != ConvEvent::kBinary &&
        type != ConvEvent::kNetworkStatus) {
      logsdk::Log::v(kTag, __LINE__, "Updated session state from %s to %s when %s",
                     GetSessionState(old_state).c_str(), GetSessionState(-1).c_str(),
                     working.GetMsgTypeString());
    }
  }
  // Runs after the block has released event_mutex. That mutex is not recursive, so an event raised
  // on this thread while the held audio goes out could not take it otherwise.
  if (hold_released) SendHeldAudio();
}

// The switch does what belongs to one event type; the calls after it see every event and pick
// their own. UpdateDialogState has to come before UpdateConvState, because it may replace a
// Listening event with an Idle one and may open a turn, which changes the session state.
void MultiModalDuplexProcessPolicy::TaskStateProcess(ConvEvent& event, int session_state) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationStarted: {
      const int mode = conv_engine->GetConvConfig().GetConvMode();
      // Push-to-talk matches neither test and keeps the flag as it is.
      if (mode == kModeTapToTalk) enable_voice_interrupt.store(false);
      if (mode == kModeMixDuplex) enable_voice_interrupt.store(true);
      logsdk::Log::d(kTag, __LINE__, "set %s current voice_interruption flag %s.",
                     conv_engine->GetConvConfig().GetConvModeString().c_str(),
                     BoolText(enable_voice_interrupt.load()));
      break;
    }
    case ConvEvent::kSentenceBegin:
      // Ends the hold on the turn's audio; RunRtcEventPipeline notices the change to 0 and sends
      // what was held.
      human_speech_start_us.store(0);
      logsdk::Log::d(kTag, __LINE__, "[%p] trigger event:%s", owner_id, event.GetMsgTypeString());
      break;
    case ConvEvent::kSentenceEnd:
      logsdk::Log::d(kTag, __LINE__, "trigger event:SentenceEnd, qsp send %dbytes to server.",
                     static_cast<int>(qsp_round_pcm_bytes.load()));
      // Reset after the log line above, which needs the total of the round that has just ended.
      qsp_round_pcm_bytes.store(0);
      break;
    case ConvEvent::kBinary:
      logsdk::Log::v(kTag, __LINE__, "trigger event:%s recv %dbytes", event.GetMsgTypeString(),
                     event.GetBinaryDataSize());
      break;
    case ConvEvent::kNetworkStatus:
      logsdk::Log::d(kTag, __LINE__, "trigger event:%s", event.GetMsgTypeString());
      AnalyzeOperatingData(event);
      break;
    case ConvEvent::kUserBinary:
      logsdk::Log::v(kTag, __LINE__, "trigger event:%s push %dbytes", event.GetMsgTypeString(),
                     event.GetBinaryDataSize());
      break;
    default:
      logsdk::Log::d(kTag, __LINE__, "trigger event:%s", event.GetMsgTypeString());
      break;
  }
  ResetAboutOutbound(event);
  UpdateConnection(event);
  UpdateDialogState(event);
  UpdateConvState(event, session_state);
  // Non-zero means that a dialog id was just stored in the configuration, so the audio engine is
  // given the same one.
  if (UpdateSessionId(event) != 0) {
    if (std::shared_ptr<AudioEngine> audio = conv_engine->GetAudioEngine()) {
      audio->UpdateSessionIdForDebug(conv_engine->GetConvConfig().GetDialogId());
    }
  }
  ProcessDataSavingForDebug(event);
}

// Applies a dialog state report. In push-to-talk a held Listening is stored as Idle, so a repeated
// Listening still differs from the stored state and is held again, while an Idle report changes
// nothing. A report equal to the stored state updates just the target and the interruption policy.
void MultiModalDuplexProcessPolicy::UpdateDialogState(ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int target = event.GetDialogStateChanged();
  // Keeps what the service reported, also when conv_dialog_state is set to Idle for a held
  // Listening.
  target_dialog_state.store(target);
  const int current = conv_dialog_state.load();
  if (target != current) {
    logsdk::Log::d(kTag, __LINE__, "ready to change dialog state %s to %s",
                   GetDialogState(current).c_str(), GetDialogState(target).c_str());
    // Called before the new state is stored, so the gates on other threads go by the old dialog
    // state until this and the next step have returned.
    WaitPlayerStoppedByInterruption(static_cast<ConvDialogState>(target));
    ProcessDialogStateChanged(event, static_cast<ConvDialogState>(target));
    // A pending change of voice interruption is applied at a change of dialog state. The echo
    // canceller is reset first and the flag switched after it, so the new setting does not count
    // before the reset. The reset's result is logged and does not stop the switch.
    if (voice_interrupt_pending.load()) {
      const bool future = voice_interrupt_future.load();
      logsdk::Log::d(kTag, __LINE__,
                     "ready to reset aec engine (%s) with enable_voice_interrupt_future:%s ->",
                     GetSessionState(-1).c_str(), BoolText(future));
      std::shared_ptr<AudioEngine> audio = conv_engine->GetAudioEngine();
      const int ret = audio ? audio->AecReset(false) : kUninitialized;
      enable_voice_interrupt.store(future);
      logsdk::Log::d(kTag, __LINE__, "reset aec engine done, ret:%d, change enable_voice_interrupt_ to %s",
                     ret, BoolText(future));
      voice_interrupt_pending.store(false);
    }
    // Read after ProcessDialogStateChanged, which can change the session state itself, for example
    // by sending the speech command in push-to-talk.
    const bool interrupting = conv_session_state.load() == kStateConversationInterrupting;
    if (!PushToTalk()) {
      conv_dialog_state.store(target);
    } else if (target == kConvDialogListening && !interrupting) {
      // No host turn is open: keep the Listening for the host's start and show Idle now.
      SetLastEvent(event);
      conv_dialog_state.store(kConvDialogIdle);
      // The replacement changes the pipeline's working event, so UpdateConvState and the host get
      // Idle. SetLastEvent has to come before it, or the kept event would be the Idle one and the
      // Listening would be lost.
      event = push2talk::ShowListeningAsIdle(event);
      logsdk::Log::i(kTag, __LINE__, "Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s",
                     GetSessionState(-1).c_str(), "Idle",
                     ShortText(event.GetAllResponse()).c_str());
      logsdk::Log::i(kTag, __LINE__, "Reset all ringbuf of audio.");
      // Audio gathered before the host opens its turn would otherwise still be in the rings when
      // the turn starts. All six rings are emptied, the two transfer rings included.
      if (std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler()) {
        handler->mic_transfer_ringbuffer_.BlockRingbufferReset();
        handler->ref_transfer_ringbuffer_.BlockRingbufferReset();
        handler->mic_ring_buffer_.BlockRingbufferReset();
        handler->ref_ring_buffer_.BlockRingbufferReset();
        handler->asr_ring_buffer_.ringbufferReset();
        handler->qsp_ring_buffer_.ringbufferReset();
      }
    } else {
      conv_dialog_state.store(target);
      if (interrupting) {
        // The host opened its turn during the response: the turn starts now.
        EasyMessage send;
        // The handler is called directly instead of through the looper, so the command has gone
        // out before this event is delivered. It reads nothing from the message.
        send.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
        (void)HandlePolicyCmdSendHumanSpeech(send);
        // The handler sets this itself after a success; together with the cleared request below it
        // keeps the Listening step from sending the command a second time.
        qsp_sending_flag.store(true);
        should_send_human_speech.store(false);
      }
    }
    logsdk::Log::d(kTag, __LINE__, "current dialog state is %s", GetDialogState(-1).c_str());
  }
  // Also reached when the state did not change, so a repeated report can still bring a new policy.
  // It is read from the event as it stands now, which is the Idle replacement if the Listening was
  // held.
  interruption_policy.store(event.GetInterruptionPolicy());
}

// Prepares the turn flags and rings for the state that is about to be stored; conv_dialog_state
// still has the old value here. Thinking and Responding close the upload, Listening starts a new
// round.
void MultiModalDuplexProcessPolicy::ProcessDialogStateChanged(ConvEvent event,
                                                              ConvDialogState state) {
  (void)event;
  switch (state) {
    case kConvDialogThinking:
      // In monologue mode the speaker may go on, so the flags stay set and the SendDataToQsp gate
      // remains open if it was.
      if (monologue_mode.load()) {
        logsdk::Log::w(kTag, __LINE__, "Enable monologue, skip work when THINKING");
        return;
      }
      // Until this is cleared, CheckTaskState answers a new StartHumanSpeech with kAlreadyInvoked.
      human_speech_active.store(false);
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      break;
    case kConvDialogResponding:
      if (monologue_mode.load()) {
        logsdk::Log::w(kTag, __LINE__, "Enable monologue, skip work when RESPONDING");
        return;
      }
      // The same three flags as in Thinking, so that the upload is also closed when Responding
      // arrives without a Thinking before it.
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      if (Stopping()) {
        logsdk::Log::w(kTag, __LINE__, "%s skip ProcessDialogStateChanged",
                       GetSessionState(-1).c_str());
      }
      break;
    case kConvDialogListening: {
      (void)conv_engine->GetConvConfig().UpdateConvConfig(nullptr, nullptr, true);
      DebugDiskGovernance();
      // While the conversation is stopping no new turn may begin, so this returns before the
      // speech command, the ring reset and the counters.
      if (Stopping()) {
        logsdk::Log::w(kTag, __LINE__, "%s skip ProcessDialogStateChanged",
                       GetSessionState(-1).c_str());
        return;
      }
      if (conv_session_state.load() == kStateSentenceEnd) {
        logsdk::Log::w(kTag, __LINE__,
                       "current session state is kStateSentenceEnd and dialog state is "
                       "kDialogListening, changes to kStateConversationStarted");
        // With kStateSentenceEnd left in place, CheckAction would refuse SendDataToVad during
        // Listening and the next utterance would not reach the VAD.
        conv_session_state.store(kStateConversationStarted);
      }
      // The first flag asks for the command and the second says it has gone out. After an accepted
      // voice interruption they are true and false, so the command is sent and they become false
      // and true; a further Listening report then sends nothing.
      if (should_send_human_speech.load() && !qsp_sending_flag.load()) {
        EasyMessage send;
        send.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
        (void)HandlePolicyCmdSendHumanSpeech(send);
        // Needed here because outside push-to-talk the handler leaves this flag alone. It stays
        // set until a later step, such as Thinking, clears it.
        qsp_sending_flag.store(true);
        should_send_human_speech.store(false);
      } else {
        logsdk::Log::v(kTag, __LINE__,
                       "Trigging DialogStateChanged-Listening (%s) with should_send_human_speech(%s) "
                       "and qsp_sending_flag(%s)",
                       GetSessionState(-1).c_str(), BoolText(should_send_human_speech.load()),
                       BoolText(qsp_sending_flag.load()));
      }
      // Logged before the reset below, so that the sizes show what was left over from the last
      // round.
      LogRemainder("DialogStateChanged-Listening");
      ResetRingsForListening(false);
      // The byte counters cover one round, and a round begins with Listening.
      mic_round_bytes.store(0);
      ref_round_bytes.store(0);
      recv_round_pcm_bytes.store(0);
      break;
    }
    // Idle changes no flags: what the previous state left behind stays until another state or
    // command clears it.
    case kConvDialogIdle:
    default:
      break;
  }
}

// The sizes are read one after another while audio may still be moving, so the four numbers need
// not belong to the same instant.
void MultiModalDuplexProcessPolicy::LogRemainder(const char* what) {
  std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler();
  if (!handler) return;
  logsdk::Log::d(kTag, __LINE__,
                 "Trigging %s with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
                 "asr_ringbuf(%dbytes) qsp_ringbuf(%dbytes)",
                 what, handler->mic_ring_buffer_.BlockRingbufferGetFilledLocked(),
                 handler->ref_ring_buffer_.BlockRingbufferGetFilledLocked(),
                 handler->asr_ring_buffer_.ringbufferGetFilledLocked(),
                 handler->qsp_ring_buffer_.ringbufferGetFilledLocked());
}

// Tells interruptions by voice from those the host asked for, since both answers arrive with the
// same event types. If the session was already Interrupting, or the dialog is Listening, the type
// stays as it is; otherwise it becomes the voice variant. A kRequestAccepted during Responding
// with kStateDataOutputStarted turns into kVoiceRequestAccepted, and InterruptionProcess then asks
// for the speech command.
void MultiModalDuplexProcessPolicy::InterruptionPreprocess(ConvEvent& event, int session_state) {
  if (session_state == kStateConversationInterrupting ||
      conv_dialog_state.load() == kConvDialogListening) {
    return;
  }
  if (event.GetMsgType() == ConvEvent::kRequestAccepted) {
    logsdk::Log::i(kTag, __LINE__,
                   "trigger voice interruption accept. current dialog state %s, session state %s, "
                   "old session state %s",
                   GetDialogState(-1).c_str(), GetSessionState(-1).c_str(),
                   GetSessionState(session_state).c_str());
    // Renamed in the working event, so the host receives the voice type as well.
    event.SetMsgType(ConvEvent::kVoiceRequestAccepted);
  } else if (event.GetMsgType() == ConvEvent::kRequestDenied) {
    logsdk::Log::i(kTag, __LINE__,
                   "trigger voice interruption denied. current session state %s, vad_start session "
                   "state %s, old session state %s",
                   GetSessionState(-1).c_str(), GetSessionState(previous_session_state.load()).c_str(),
                   GetSessionState(session_state).c_str());
    const int current = conv_session_state.load();
    // A denied interruption puts the session back to where it was before. If output has started or
    // completed, the state is already right for the continuing response, and going back would undo
    // that progress. With kStateSentenceBegin now and kStateDataOutputStarted before, the latter
    // is restored.
    if (current == kStateDataOutputStarted || current == kStateDataOutputCompleted) {
      logsdk::Log::i(kTag, __LINE__, "skip updating session state, current state %s",
                     GetSessionState(current).c_str());
    } else {
      logsdk::Log::i(kTag, __LINE__, "update session state from %s to %s when RequestDenied.",
                     GetSessionState(current).c_str(),
                     GetSessionState(previous_session_state.load()).c_str());
      conv_session_state.store(previous_session_state.load());
    }
    event.SetMsgType(ConvEvent::kVoiceRequestDenied);
  }
}

// Runs after the host has been told, on its own copy of the event.
void MultiModalDuplexProcessPolicy::InterruptionProcess(ConvEvent event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationInitialized: {
      convjson::Value root;
      if (!json::Parse(event.GetAllResponse(), &root)) break;
      const convjson::Value& payload = json::Member(root, "payload");
      // Without a mode in the payload the present setting is kept.
      if (!json::Has(payload, "mode") || payload["mode"].isNull()) break;
      // A mode that is not a string becomes empty text, which differs from "tap2talk" and so turns
      // voice interruption on, just as "duplex" would.
      const std::string mode = payload["mode"].isString() ? payload["mode"].asString() : "";
      const ConvConfig& config = conv_engine->GetConvConfig();
      // The service's mode decides just when the mode setting flag is not set; otherwise the
      // configured mode does, and push-to-talk leaves the flag unchanged. TaskStateProcess sets it
      // from the configured mode on kConversationStarted too, so for tap-to-talk and duplex the
      // later event wins.
      if (!config.GetModeSettingFlag()) {
        enable_voice_interrupt.store(mode != "tap2talk");
        logsdk::Log::d(kTag, __LINE__, "set current voice_interruption flag %s by server.",
                       BoolText(enable_voice_interrupt.load()));
      } else {
        if (config.GetConvMode() == kModeTapToTalk) enable_voice_interrupt.store(false);
        if (config.GetConvMode() == kModeMixDuplex) enable_voice_interrupt.store(true);
        logsdk::Log::d(kTag, __LINE__, "set current voice_interruption flag %s by user.",
                       BoolText(enable_voice_interrupt.load()));
      }
      break;
    }
    case ConvEvent::kVoiceRequestAccepted:
      // The command is not sent here but when Listening is reported. An interruption the host
      // asked for arrives as kRequestAccepted and does not set this flag.
      should_send_human_speech.store(true);
      LogRemainder("Interruption(VoiceRequestAccepted)");
      break;
    case ConvEvent::kRequestAccepted:
      LogRemainder("Interruption(RequestAccepted)");
      break;
    case ConvEvent::kRequestDenied:
      logsdk::Log::w(kTag, __LINE__, "reject this interruption!!!");
      break;
    case ConvEvent::kVoiceRequestDenied:
      logsdk::Log::w(kTag, __LINE__, "reject this voice interruption!!!");
      break;
    default:
      break;
  }
}

// Ends the upload of the current utterance: the two rings on the sending side are emptied, waiting
// audio messages are dropped and the gate flags cleared. The microphone and reference rings are
// left alone. The old state is used for the log line and nothing else.
void MultiModalDuplexProcessPolicy::StopUpstreamAudio(int old_state) {
  logsdk::Log::v(kTag, __LINE__,
                 "event_type is kConversationFailed or kSentenceEnd, will stop AudioEngine, with "
                 "state(%s - %s).",
                 GetSessionState(old_state).c_str(), GetSessionState(-1).c_str());
  if (std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler()) {
    handler->asr_ring_buffer_.ringbufferReset();
    handler->qsp_ring_buffer_.ringbufferReset();
    // Dropped through the handler's own discard, so that no poster waits for them in vain.
    if (std::shared_ptr<EasyLooper> looper = conv_engine->GetAudioProcessLooper()) {
      (void)looper->RemoveMessages(handler, -1);
    }
  }
  // Closes the SendDataToQsp gate. Clearing the request flag below as well keeps the next
  // Listening from sending a speech command for an interruption that is over.
  vad_started.store(false);
  qsp_sending_flag.store(false);
  should_send_human_speech.store(false);
}

void MultiModalDuplexProcessPolicy::DeliverBinary(ConvEvent& event) {
  // Reading and clearing in one atomic step makes the first packet after an output start the only
  // one to reset the counter and log the first result. Of three packets, the first sees true and
  // the other two see false.
  if (output_started.exchange(false)) {
    recv_round_pcm_bytes.store(0);
    logsdk::Log::i(kTag, __LINE__, "%s",
                   VersionUtils::ShowEventTrackerLog("TTSFirstResult", "turnbyturn",
                                                     conv_engine->GetQspConfig().GetTaskId())
                       .c_str());
  }
  (void)recv_dump.Write(event.GetBinaryDataInChar(), static_cast<size_t>(event.GetBinaryDataSize()));
  // Has to come last, because the event is moved away here and the dump above still reads its
  // bytes.
  AbsCallbackEventToUser(std::move(event), "CallbackEventToUser", __LINE__);
}

// From the pipeline this lock is taken while event_mutex is held. Code that holds callback_mutex
// must therefore not go on to lock event_mutex, or two threads could block each other.
void MultiModalDuplexProcessPolicy::CallbackEventToUser(ConvEvent event, int session_state) {
  std::lock_guard<std::mutex> lock(callback_mutex);
  DeliverEventToUser(std::move(event), session_state, false);
}

// Connection and failure are kept as two flags, since a failure need not end the connection.
// Completion leaves the failure flag alone; the next kConversationStarted clears it.
void MultiModalDuplexProcessPolicy::UpdateConnection(ConvEvent event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationStarted:
      logsdk::Log::d(kTag, __LINE__, "connection ...");
      connected.store(1);
      connection_failed.store(false);
      break;
    case ConvEvent::kConversationCompleted:
      logsdk::Log::d(kTag, __LINE__, "disconnection ...");
      connected.store(0);
      break;
    case ConvEvent::kConversationFailed:
      logsdk::Log::d(kTag, __LINE__, "disconnection with FAILED ...");
      connection_failed.store(true);
      // Without the terminate mark connected keeps its value. The pair of 1 and failed is what
      // lets CheckAction go on feeding the VAD while Listening.
      if (event.GetTerminate()) connected.store(0);
      break;
    default:
      break;
  }
}

// Takes over the audio format and rate the service announces. An announcement that cannot be
// parsed or is not acceptable leaves the configuration and the protocol as they were.
void MultiModalDuplexProcessPolicy::ResetAboutOutbound(ConvEvent event) {
  if (event.GetMsgType() != ConvEvent::kConversationInitialized) return;
  policy_steps::OutboundAnnouncement outbound;
  if (!policy_steps::ParseOutboundAnnouncement(event.GetAllResponse(), &outbound)) return;
  std::string reason;
  if (!policy_steps::IsAcceptableOutbound(outbound, &reason)) {
    logsdk::Log::w(kTag, __LINE__, "ignore outbound format(%s) and sample_rate(%d): %s",
                   ShortText(outbound.format).c_str(), outbound.sample_rate, reason.c_str());
    return;
  }
  QspConfig& qsp = conv_engine->GetQspConfig();
  InteractionProtocol* protocol = conv_engine->GetInteractionProtocol();
  const std::string format = qsp.GetOutFormat();
  const int rate = qsp.GetOutSampleRate();
  logsdk::Log::i(kTag, __LINE__,
                 "Current outbound format(%s) and sample_rate(%d), the outbound format(%s) and "
                 "sample_rate(%d) from server.",
                 format.c_str(), rate, outbound.format.c_str(), outbound.sample_rate);
  // Starts from the attributes the configuration holds, so the others are kept. If both settings
  // change, the first update carries outbound_format and the second carries it together with
  // outbound_sample_rate.
  const auto update_attributes = [&](const char* member, const convjson::Value& value) {
    convjson::Value attributes = qsp.GetExtendParams("dialog_attributes");
    // Anything but an object is replaced by an empty one, so that a member can be set on it.
    if (!attributes.isObject()) attributes = convjson::Value(convjson::objectValue);
    attributes[member] = value;
    qsp.SetExtendParams("dialog_attributes", attributes);
    // Named, so that the protocol finds it among the extend parameters.
    convjson::Value update(convjson::objectValue);
    update["dialog_attributes"] = attributes;
    (void)protocol->UpdateParameters(json::WriteCompact(update));
  };
  bool changed = false;
  // Format and rate are compared separately and sent just when they differ. With the same format,
  // 24000 configured and 16000 announced, this branch is skipped and the rate branch alone runs.
  // Each branch updates the configuration, then the protocol's parameter, then the dialog
  // attributes.
  if (outbound.format != format) {
    logsdk::Log::i(kTag, __LINE__, "reset outbound format %s", outbound.format.c_str());
    qsp.SetOutFormat(outbound.format);
    (void)protocol->SetQspParameter("OutboundFormat", outbound.format);
    update_attributes("outbound_format", convjson::Value(outbound.format));
    changed = true;
  }
  if (outbound.sample_rate != rate) {
    logsdk::Log::i(kTag, __LINE__, "reset outbound sample rate %d", outbound.sample_rate);
    qsp.SetOutSampleRate(outbound.sample_rate);
    (void)protocol->SetQspParameter("OutboundSampleRate", std::to_string(outbound.sample_rate));
    update_attributes("outbound_sample_rate", convjson::Value(outbound.sample_rate));
    changed = true;
  }
  if (changed) logsdk::Log::i(kTag, __LINE__, "reset all about outbound_format and outbound_sample_rate");
}

// A reply that is not a JSON object or has no id gives 0 and leaves the stored dialog id
// unchanged.
int MultiModalDuplexProcessPolicy::UpdateSessionId(ConvEvent event) {
  if (event.GetMsgType() != ConvEvent::kConversationStarted) return 0;
  convjson::Value root;
  if (!json::ParseObject(event.GetAllResponse(), &root)) return 0;
  const convjson::Value& header = json::Member(root, "header");
  std::string dialog_id;
  // The id is looked for under dialog_id first; a missing or empty one falls back to dialogId. A
  // header with an empty dialog_id and a dialogId of "d1" therefore stores "d1".
  if (!json::GetString(header, "dialog_id", &dialog_id) || dialog_id.empty()) {
    dialog_id.clear();
    json::GetString(header, "dialogId", &dialog_id);
  }
  if (dialog_id.empty()) return 0;
  // RunRtcEventPipeline reads this id when it builds a working copy, so it shows from the next
  // event on; the copy of the current event was made before.
  conv_engine->GetConvConfig().SetDialogId(dialog_id);
  return 1;
}

}  // namespace convsdk
