// The event pipeline of the tap-to-talk and duplex policies: every event the service sends,
// the protocol makes locally or the policy makes for the host's voice end passes here before
// the host sees it.

#include <memory>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/talk_duplex_policy.h"
#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

using logsdk::Log;

// A range test, so it relies on the dialog states being numbered without gaps from kConvDialogIdle
// to kConvDialogThinking.
bool IsDialogState(int s) { return s >= kConvDialogIdle && s <= kConvDialogThinking; }

}  // namespace

// Applies one event to the policy's state in a fixed sequence. `session_state` is handed on to
// UpdateConvState, which runs after the dialog step, so UpdateDialogState still works with the
// session state from before this event. The engine must exist, since it is used without a check.
void TalkDuplexPolicy::TaskStateProcess(ConvEvent& event, int session_state) {
  const int flavour = conv_engine->GetQspConfig().GetWsProtocolVer();
  // With flavour 2 a started conversation puts barge-in back to the policy's default, dropping
  // what an earlier conversation or mode message had set.
  if (event.GetMsgType() == ConvEvent::kConversationStarted && flavour == 2) {
    enable_voice_interrupt.store(traits_.voice_interrupt_default);
    Log::d(tag_, __LINE__, "[%p] set %s current voice_interruption flag %s.", owner_id,
           conv_engine->GetConvConfig().GetConvModeString().c_str(),
           BoolText(traits_.voice_interrupt_default));
  }
  TraceEvent(event, traits_.duplex);
  ResetAboutOutbound(event);
  UpdateConnection(event);
  UpdateDialogState(event);
  UpdateConvState(event, session_state);
  // A non-zero result makes the audio engine's debug id follow the configuration: the session id
  // for flavour 1, the dialog id for the others.
  if (UpdateSessionId(event) != 0) {
    const ConvConfig& config = conv_engine->GetConvConfig();
    const std::string id = flavour == 1 ? config.GetSessionId() : config.GetDialogId();
    if (auto audio = conv_engine->GetAudioEngine()) audio->UpdateSessionIdForDebug(id);
  }
  ProcessDataSavingForDebug(event);
}

// Moves the dialog to the state named by the event. The target is published first and
// conv_dialog_state last, so between the two other code sees a change under way, for example
// Responding with target Listening. DecideSpeak has a branch for just that case. An invalid or
// unchanged state skips the move.
void TalkDuplexPolicy::UpdateDialogState(ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int next = event.GetDialogStateChanged();
  if (!IsDialogState(next)) {
    Log::w(tag_, __LINE__, "[%p] ignore invalid dialog state %d", owner_id, next);
  } else if (next != conv_dialog_state.load()) {
    Log::d(tag_, __LINE__, "[%p] ready to change dialog state %s to %s", owner_id,
           GetDialogState(-1).c_str(), GetDialogState(next).c_str());
    target_dialog_state.store(next);
    WaitPlayerStoppedByInterruption(static_cast<ConvDialogState>(next));
    ProcessDialogStateChanged(event, static_cast<ConvDialogState>(next));
    // A barge-in switch that was put off is applied during the state change: the AEC is reset,
    // then the new flag takes effect, then the pending mark is cleared. Clearing the mark last
    // keeps the request visible until it has been carried out.
    if (voice_interrupt_pending.load()) {
      const bool future = voice_interrupt_future.load();
      Log::d(tag_, __LINE__, "[%p] ready to reset AEC engine (%s) with enable_voice_interrupt_future:%s ->",
             owner_id, GetSessionState(-1).c_str(), BoolText(future));
      std::shared_ptr<AudioEngine> audio = conv_engine->GetAudioEngine();
      const int ret = audio ? audio->AecReset(false) : 0;
      enable_voice_interrupt.store(future);
      Log::d(tag_, __LINE__, traits_.aec_reset_done_line, owner_id, ret, BoolText(future));
      voice_interrupt_pending.store(false);
    }
    conv_dialog_state.store(next);
    Log::d(tag_, __LINE__, "[%p] current dialog state is %s", owner_id, GetDialogState(-1).c_str());
  }
  // Stored for any dialog-state event, even one whose state was invalid or unchanged, because
  // CheckTaskState reads it to answer Interrupt.
  interruption_policy.store(event.GetInterruptionPolicy());
}

// Does the work that belongs to entering `state`. It runs before conv_dialog_state is updated, so
// calls made from here still see the old dialog state. Thinking and Responding close the user's
// turn; Listening opens a new round; other states need nothing.
void TalkDuplexPolicy::ProcessDialogStateChanged(ConvEvent event, ConvDialogState state) {
  (void)event;
  switch (state) {
    case kConvDialogThinking:
      // In monologue mode the user's turn stays open while the service thinks or answers, so the
      // flags below keep their values and audio can go on upstream.
      if (monologue_mode.load()) {
        Log::w(tag_, __LINE__, "[%p] Enable monologue, skip work when THINKING", owner_id);
        return;
      }
      // Clearing `vad_started` shuts the upstream gate in CheckAction outside continuous mode, and
      // clearing the other two lets the next turn send its own human-speech command.
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      return;
    case kConvDialogResponding:
      if (monologue_mode.load()) {
        Log::w(tag_, __LINE__, "[%p] Enable monologue, skip work when RESPONDING", owner_id);
        return;
      }
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      if (Stopping()) {
        Log::w(tag_, __LINE__, "[%p] %s skip ProcessDialogStateChanged", owner_id,
               GetSessionState(-1).c_str());
        return;
      }
      // The detector starts afresh for the answer so that it can find a barge-in. This comes after
      // the stopping check, so a session being closed does not get its detector restarted.
      if (conv_engine->GetConvConfig().GetEnableVadModule()) RestartVad();
      return;
    case kConvDialogListening:
      break;
    default:
      return;
  }

  // A new round.
  (void)conv_engine->GetConvConfig().UpdateConvConfig(nullptr, nullptr, true);
  DebugDiskGovernance();
  // The config update and the disk step above run even while stopping; the rest of the round, with
  // its command, ring reset and detector restart, does not.
  if (Stopping()) {
    Log::w(tag_, __LINE__, "[%p] %s skip ProcessDialogStateChanged", owner_id,
           GetSessionState(-1).c_str());
    return;
  }
  // Without this change the detector would get no audio in the new round: CheckAction refuses
  // "SendDataToVad" for Listening together with kStateSentenceEnd, but allows it with
  // kStateConversationStarted.
  if (conv_session_state.load() == kStateSentenceEnd) {
    Log::w(tag_, __LINE__, "[%p] current session state is kStateSentenceEnd and dialog state is kDialogListening, changes to kStateConversationStarted",
           owner_id);
    conv_session_state.store(kStateConversationStarted);
  }
  // In continuous mode audio flows without a command per turn. Marking the command as sent makes
  // DecideSpeak skip it as well.
  if (ContinuousBidirectional()) {
    qsp_sending_flag.store(true);
    should_send_human_speech.store(false);
  } else if (should_send_human_speech.load() && !qsp_sending_flag.load()) {
    EasyMessage speech;
    speech.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
    (void)HandlePolicyCmdSendHumanSpeech(speech);
    qsp_sending_flag.store(true);
    should_send_human_speech.store(false);
  } else {
    Log::v(tag_, __LINE__, "[%p] Trigging DialogStateChanged-Listening (%s) with should_send_human_speech(%s) and qsp_sending_flag(%s)",
           owner_id, GetSessionState(-1).c_str(), BoolText(should_send_human_speech.load()),
           BoolText(qsp_sending_flag.load()));
  }
  // Logged before the rings are reset, so the line shows what was left from the previous round.
  LogRemainder("DialogStateChanged-Listening");
  ResetRingsForListening(true);
  if (conv_engine->GetConvConfig().GetEnableVadModule()) RestartVad();
  // The byte counters are per round and restart here with it.
  mic_round_bytes.store(0);
  ref_round_bytes.store(0);
  recv_round_pcm_bytes.store(0);
}

// Decides whether the service's answer to a request to speak concerns a barge-in by voice, and if
// so renames the event so that InterruptionProcess can tell it apart. `session_state` is the state
// from before the event. If that was Interrupting, or the dialog listens already, the event keeps
// its type.
void TalkDuplexPolicy::InterruptionPreprocess(ConvEvent& event, int session_state) {
  if (session_state == kStateConversationInterrupting ||
      conv_dialog_state.load() == kConvDialogListening) {
    return;
  }
  switch (event.GetMsgType()) {
    case ConvEvent::kRequestAccepted:
      Log::i(tag_, __LINE__, "[%p] trigger voice interruption accept. current dialog state %s, session state %s, old session state %s",
             owner_id, GetDialogState(-1).c_str(), GetSessionState(-1).c_str(),
             GetSessionState(session_state).c_str());
      event.SetMsgType(ConvEvent::kVoiceRequestAccepted);
      break;
    case ConvEvent::kRequestDenied: {
      const int current = conv_session_state.load();
      const int previous = previous_session_state.load();
      Log::i(tag_, __LINE__, "[%p] trigger voice interruption denied. current session state %s, vad_start session state %s, old session state %s",
             owner_id, GetSessionState(current).c_str(), GetSessionState(previous).c_str(),
             GetSessionState(session_state).c_str());
      // MarkTurnOpen saved the old state and set kStateSentenceBegin. A denial undoes that: a turn
      // opened in kStateDataOutputStarted goes back to it. If answer data has moved the session to
      // one of these two states meanwhile, that newer state stays.
      if (current == kStateDataOutputStarted || current == kStateDataOutputCompleted) {
        Log::i(tag_, __LINE__, "[%p] skip updating session state, current state %s", owner_id,
               GetSessionState(current).c_str());
      } else {
        Log::i(tag_, __LINE__, "[%p] update session state from %s to %s when RequestDenied.",
               owner_id, GetSessionState(current).c_str(), GetSessionState(previous).c_str());
        conv_session_state.store(previous);
      }
      event.SetMsgType(ConvEvent::kVoiceRequestDenied);
      break;
    }
    default:
      break;
  }
}

// Acts on the event types that InterruptionPreprocess leaves or sets. It takes the event by value,
// so nothing done here changes the caller's copy.
void TalkDuplexPolicy::InterruptionProcess(ConvEvent event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kConversationInitialized: {
      convjson::Value root;
      if (!json::Parse(event.GetAllResponse(), &root)) return;
      const convjson::Value& mode = json::Member(json::Member(root, "payload"), "mode");
      if (mode.isNull()) return;
      // A mode that is not a text counts as "any other text": barge-in on.
      const bool from_service = !(mode.isString() && mode.asString() == "tap2talk");
      // A mode set by the user outranks the one the service names: the policy's default is then
      // used and the service's mode is ignored.
      if (conv_engine->GetConvConfig().GetModeSettingFlag()) {
        enable_voice_interrupt.store(traits_.voice_interrupt_default);
        Log::d(tag_, __LINE__, "[%p] set current voice_interruption flag %s by user.", owner_id,
               BoolText(traits_.voice_interrupt_default));
      } else {
        enable_voice_interrupt.store(from_service);
        Log::d(tag_, __LINE__, "[%p] set current voice_interruption flag %s by server.", owner_id,
               BoolText(from_service));
      }
      return;
    }
    case ConvEvent::kVoiceRequestAccepted:
      // Set before falling through, so that if the speech cannot go out below, the change to
      // Listening finds the flag and sends it.
      should_send_human_speech.store(true);
      [[fallthrough]];
    case ConvEvent::kRequestAccepted: {
      // The user's barge-in was accepted only after the answer ended: the dialog listens
      // already and nothing else would send the held speech, so it goes now.
      if (conv_dialog_state.load() == kConvDialogListening && vad_started.load() &&
          !qsp_sending_flag.load() && !ContinuousBidirectional() && !Stopping()) {
        Log::i(tag_, __LINE__, "[%p] request to speak accepted while listening, send human speech",
               owner_id);
        EasyMessage speech;
        speech.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
        (void)HandlePolicyCmdSendHumanSpeech(speech);
        // Both flags are updated together, otherwise the later change to Listening would send the
        // command a second time.
        qsp_sending_flag.store(true);
        should_send_human_speech.store(false);
      }
      const std::string what = std::string("Interruption(") + event.GetMsgTypeString() + ")";
      LogRemainder(what.c_str());
      return;
    }
    case ConvEvent::kRequestDenied:
      Log::w(tag_, __LINE__, "[%p] reject this interruption!!!", owner_id);
      return;
    case ConvEvent::kVoiceRequestDenied:
      Log::w(tag_, __LINE__, "[%p] reject this voice interruption!!!", owner_id);
      return;
    default:
      return;
  }
}

void TalkDuplexPolicy::CallbackEventToUser(ConvEvent event, int session_state) {
  // Duplex: the engine may deliver through here too, so one delivery at a time.
  std::unique_lock<std::mutex> lock(callback_mutex, std::defer_lock);
  // Held for the whole delivery. The mutex is not recursive, so in duplex mode nothing called from
  // the delivery may enter this method again on the same thread. Without the duplex trait the lock
  // is not taken.
  if (traits_.duplex) lock.lock();
  DeliverEventToUser(std::move(event), session_state, true);
}

// Ends the upstream side of a turn: buffered audio, queued audio, turn flags and encoder state all
// go, so nothing of this turn leaks into the next. `old_state` serves the log line alone. The
// engine must exist.
void TalkDuplexPolicy::StopUpstreamAudio(int old_state) {
  Log::v(tag_, __LINE__, "[%p] event_type is kConversationFailed or kSentenceEnd, will stop AudioEngine, with state(%s - %s).",
         owner_id, GetSessionState(old_state).c_str(), GetSessionState(-1).c_str());
  if (auto h = conv_engine->GetAudioProcessHandler()) {
    h->asr_ring_buffer_.ringbufferReset();
    h->qsp_ring_buffer_.ringbufferReset();
    h->qsp_encoded_ring_buffer_.ringbufferReset();
    // Audio still queued for the turn is dropped. The handler's own Discard wakes the
    // engine thread that waits for each dropped hand-over, which an empty destroy would
    // leave waiting for its whole timeout.
    if (auto looper = conv_engine->GetAudioProcessLooper()) (void)looper->RemoveMessages(h, -1);
  }
  // With this cleared, CheckAction refuses further upstream audio until the next turn is marked
  // open, except in continuous mode.
  vad_started.store(false);
  qsp_sending_flag.store(false);
  should_send_human_speech.store(false);
  (void)conv_engine->GetAudioEncoder()->AudioEncoderSoftRestart();
}

// Passes one piece of the answer's audio to the host, decoded if the output format is an Opus
// form. The event is moved from when the audio is not Opus, so the caller should not use it
// afterwards.
void TalkDuplexPolicy::DeliverBinary(ConvEvent& event) {
  const std::string local_task_id = conv_engine->GetConvConfig().GetLocalTaskId();
  // The exchange reads and clears the flag in one step, so one chunk per start of output resets
  // the counter and logs the first result, even if two threads arrive together.
  if (output_started.exchange(false)) {
    recv_round_pcm_bytes.store(0);
    Log::i(tag_, __LINE__, "%s",
           VersionUtils::ShowEventTrackerLog("TTSFirstResult", "turnbyturn", local_task_id).c_str());
  }
  const unsigned char* data = event.GetBinaryDataInChar();
  const int size = event.GetBinaryDataSize();
  // The bytes are dumped as received, before decoding; the decoded audio has a dump of its own
  // further down.
  if (data != nullptr && size > 0) (void)recv_dump.Write(data, static_cast<size_t>(size));
  // Every Opus form the decoder was made for is decoded; PCM goes on as it came.
  if (!IsOpusAudioType(AudioFormatToType(conv_engine->GetQspConfig().GetOutFormat()))) {
    AbsCallbackEventToUser(std::move(event), "CallbackEventToUser", __LINE__);
    return;
  }
  // Empty Opus input ends here and the host gets no event for it, whereas an empty PCM event has
  // already been passed on above.
  if (data == nullptr || size < 1) return;
  std::vector<uint8_t> pcm;
  const int n = conv_engine->GetAudioDecoder()->AudioDecoding(data, size, &pcm);
  // A decoder error and a packet that yields no samples are treated alike: the chunk is dropped
  // and the answer goes on with the next one.
  if (n <= 0 || pcm.empty()) return;
  // fetch_add returns the value from before the addition, so n is added once more for the log: 640
  // bytes so far and 320 new ones give 960.
  const uint64_t total = recv_round_pcm_bytes.fetch_add(static_cast<uint64_t>(n)) + n;
  // The host gets a new event that holds a copy of the PCM bytes and the response text of the
  // original, so `pcm` can still be written to the dump afterwards.
  ConvEvent decoded(std::vector<unsigned char>(pcm.begin(), pcm.end()), event.GetAllResponse(),
                    local_task_id);
  Log::v(tag_, __LINE__, "[%p] decoding %dbytes to %d(write:%d)bytes pcm, total %dbytes pcm.",
         owner_id, size, n, decoded.GetBinaryDataSize(), static_cast<int>(total));
  (void)decoded_dump.Write(pcm.data(), pcm.size());
  AbsCallbackEventToUser(std::move(decoded), "CallbackEventToUser", __LINE__);
}

}  // namespace convsdk
