// Push-to-talk policy: the event pipeline and its steps.

#include <memory>
#include <utility>
#include <vector>

#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/push2talk_process_policy.h"
#include "convsdk/interaction/push2talk_turn.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"
#include "convsdk/utils/version_utils.h"

namespace convsdk {

namespace {

// Turns protocol events into state changes, human-speech commands and host callbacks.
// TaskStateProcess passes one event by reference through the state steps, and the dialog step may
// rewrite it to Idle before the later steps see it. The interruption steps work as a pair: the
// first renames a reply to a voice variant, the second acts on the new name. They meet the dialog
// step through should_send_human_speech, which an accepted voice request raises and the next
// Listening consumes. Delivery decodes Opus audio, and an empty final recognition is handed to
// ReturnToIdleOnce.
constexpr const char* kTag = "Push2TalkProcessPolicy";

}  // namespace

// A free function, so that its address fits the plain callback field that HandlePolicyCmdInit
// fills; the engine travels beside it as an untyped pointer.
void Push2TalkPolicyOnMessage(ConvEvent* event, void* engine) {
  ConvProcessPolicy::PolicyOnMessage(event, engine);
}

void Push2TalkProcessPolicy::TaskStateProcess(ConvEvent& event, int session_state) {
  TraceEvent(event, true);
  ResetAboutOutbound(event);
  UpdateConnection(event);
  UpdateDialogState(event);
  // Must stay behind the dialog step: it works on the event as that step left it, which may be the
  // Idle shown in place of Listening.
  UpdateConvState(event, session_state);
  (void)UpdateSessionId(event);
  ProcessDataSavingForDebug(event);
}

void Push2TalkProcessPolicy::UpdateDialogState(ConvEvent& event) {
  if (event.GetMsgType() != ConvEvent::kDialogStateChanged) return;
  const int target = event.GetDialogStateChanged();
  const int current = conv_dialog_state.load();
  // A repeated state skips the whole block. A Listening shown as Idle leaves Idle in
  // conv_dialog_state, so a second Listening still differs from it and is kept and shown as Idle
  // again.
  if (target != current) {
    logsdk::Log::d(kTag, __LINE__, "[%p] ready to change dialog state %s to %s", owner_id,
                   GetDialogState(current).c_str(), GetDialogState(target).c_str());
    target_dialog_state.store(target);
    WaitPlayerStoppedByInterruption(static_cast<ConvDialogState>(target));
    // Runs while conv_dialog_state still holds the old state; the new one is stored further down,
    // once it is known whether Listening has to appear as Idle.
    ProcessDialogStateChanged(static_cast<ConvDialogState>(target));
    // Read after ProcessDialogStateChanged, because that step can itself move the session state,
    // for example from kStateSentenceEnd to kStateConversationStarted.
    const bool interrupting = conv_session_state.load() == kStateConversationInterrupting;
    if (target == kConvDialogListening && !interrupting) {
      // No host turn is open: keep the Listening for the host's start and show Idle now.
      SetLastEvent(event);
      conv_dialog_state.store(kConvDialogIdle);
      // The original was stored as the last event before this rewrite. In the other order
      // HandlePolicyCmdCallbackOldAndSendHumanSpeech would replay an Idle instead of the
      // Listening.
      event = push2talk::ShowListeningAsIdle(event);
      logsdk::Log::i(kTag, __LINE__,
                     "[%p] Simulating DialogStateChanged-IDLE(%s), event:%s, response:%s", owner_id,
                     GetSessionState(-1).c_str(), "Idle",
                     ShortText(event.GetAllResponse()).c_str());
      logsdk::Log::i(kTag, __LINE__, "[%p] Reset all ringbuf of audio.", owner_id);
      ResetAllRings();
    } else {
      // Reached for targets other than Listening, and for Listening while the host is
      // interrupting, which is shown as it came.
      conv_dialog_state.store(target);
      if (interrupting) {
        // The host opened its turn during the response: the turn starts now.
        EasyMessage send;
        send.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
        (void)HandlePolicyCmdSendHumanSpeech(send);
        qsp_sending_flag.store(true);
        // The request is used up. Left set, it could send the human-speech command again at a
        // later Listening that finds qsp_sending_flag down.
        should_send_human_speech.store(false);
      }
    }
    logsdk::Log::d(kTag, __LINE__, "[%p] current dialog state is %s", owner_id,
                   GetDialogState(-1).c_str());
  }
  // Stored for repeated states too, as it sits outside the block above. CheckTaskState answers
  // "Interrupt" with kInterruptDenied while the value is 2 and a response is under way.
  interruption_policy.store(event.GetInterruptionPolicy());
}

// UpdateDialogState calls this before it stores the new state, so a read of conv_dialog_state in
// here still gives the state being left.
void Push2TalkProcessPolicy::ProcessDialogStateChanged(ConvDialogState state) {
  switch (state) {
    case kConvDialogThinking:
      // Ends the host's turn: with the flag down, CheckTaskState lets a new StartHumanSpeech
      // through and answers a late StopHumanSpeech or CancelHumanSpeech with kInvalidState.
      human_speech_active.store(false);
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      break;
    case kConvDialogResponding:
      // Closes the upstream route as Thinking does, but leaves human_speech_active as it is.
      vad_started.store(false);
      qsp_sending_flag.store(false);
      should_send_human_speech.store(false);
      if (Stopping()) {
        logsdk::Log::w(kTag, __LINE__, "[%p] %s skip ProcessDialogStateChanged", owner_id,
                       GetSessionState(-1).c_str());
      }
      break;
    case kConvDialogListening: {
      (void)conv_engine->GetConvConfig().UpdateConvConfig(nullptr, nullptr, true);
      DebugDiskGovernance();
      // A stopping session must not open another turn, so this leaves before the human-speech
      // command, the ring reset and the counters.
      if (Stopping()) {
        logsdk::Log::w(kTag, __LINE__, "[%p] %s skip ProcessDialogStateChanged", owner_id,
                       GetSessionState(-1).c_str());
        return;
      }
      // While listening, the SendDataToVad gate in CheckAction accepts kStateConversationStarted
      // but not kStateSentenceEnd, so a leftover end state would normally keep that gate shut.
      if (conv_session_state.load() == kStateSentenceEnd) {
        logsdk::Log::w(kTag, __LINE__,
                       "[%p] current session state is kStateSentenceEnd and dialog state is "
                       "kDialogListening, changes to kStateConversationStarted",
                       owner_id);
        conv_session_state.store(kStateConversationStarted);
      }
      // The pending request comes from an accepted voice interruption. A raised qsp_sending_flag
      // means that the route is already open, and a second command would start the same turn
      // twice.
      if (should_send_human_speech.load() && !qsp_sending_flag.load()) {
        EasyMessage send;
        send.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
        (void)HandlePolicyCmdSendHumanSpeech(send);
        qsp_sending_flag.store(true);
        should_send_human_speech.store(false);
      } else {
        logsdk::Log::v(kTag, __LINE__,
                       "[%p] Trigging DialogStateChanged-Listening (%s) with "
                       "should_send_human_speech(%s) and qsp_sending_flag(%s)",
                       owner_id, GetSessionState(-1).c_str(),
                       BoolText(should_send_human_speech.load()), BoolText(qsp_sending_flag.load()));
      }
      // Has to come before the reset, so that the log shows the fill levels the last round left
      // behind.
      LogRemainder("DialogStateChanged-Listening");
      ResetRingsForListening(true);
      // These counts are per round. DeliverBinary also clears recv_round_pcm_bytes when the first
      // audio of an output arrives.
      mic_round_bytes.store(0);
      ref_round_bytes.store(0);
      recv_round_pcm_bytes.store(0);
      break;
    }
    // Entering Idle leaves the turn flags alone; ReturnToIdleOnce and its callers lower them for a
    // local Idle.
    case kConvDialogIdle:
    default:
      break;
  }
}

void Push2TalkProcessPolicy::LogRemainder(const char* what) {
  // The shared pointer keeps the handler alive while its rings are read. Without an engine or a
  // handler nothing is logged.
  std::shared_ptr<AudioProcessHandler> handler =
      conv_engine != nullptr ? conv_engine->GetAudioProcessHandler() : nullptr;
  if (!handler) return;
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] Trigging %s with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
                 "asr_ringbuf(%dbytes) qsp_ringbuf(%dbytes) qsp_encoded_ringbuf(%dbytes)",
                 owner_id, what, static_cast<int>(handler->mic_ring_buffer_.BlockRingbufferGetFilledLocked()),
                 static_cast<int>(handler->ref_ring_buffer_.BlockRingbufferGetFilledLocked()),
                 static_cast<int>(handler->asr_ring_buffer_.ringbufferGetFilledLocked()),
                 static_cast<int>(handler->qsp_ring_buffer_.ringbufferGetFilledLocked()),
                 static_cast<int>(handler->qsp_encoded_ring_buffer_.ringbufferGetFilledLocked()));
}

// Tells a voice interruption from one the host asked for by renaming the event type, so that
// InterruptionProcess can treat the two differently. The session_state argument is the caller's
// older value and may differ from conv_session_state.
void Push2TalkProcessPolicy::InterruptionPreprocess(ConvEvent& event, int session_state) {
  // An interruption the host opened keeps its plain type, and while listening there is no response
  // to interrupt.
  if (session_state == kStateConversationInterrupting ||
      conv_dialog_state.load() == kConvDialogListening) {
    return;
  }
  if (event.GetMsgType() == ConvEvent::kRequestAccepted) {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] trigger voice interruption accept. current dialog state %s, session state "
                   "%s, old session state %s",
                   owner_id, GetDialogState(-1).c_str(), GetSessionState(-1).c_str(),
                   GetSessionState(session_state).c_str());
    // The new type is what makes InterruptionProcess raise should_send_human_speech; the plain
    // kRequestAccepted is just logged there.
    event.SetMsgType(ConvEvent::kVoiceRequestAccepted);
  } else if (event.GetMsgType() == ConvEvent::kRequestDenied) {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] trigger voice interruption denied. current session state %s, vad_start "
                   "session state %s, old session state %s",
                   owner_id, GetSessionState(-1).c_str(),
                   GetSessionState(previous_session_state.load()).c_str(),
                   GetSessionState(session_state).c_str());
    const int current = conv_session_state.load();
    // Output that has started or completed is kept, since going back would undo that progress. For
    // example, kStateSentenceBegin is replaced by previous_session_state, while
    // kStateDataOutputCompleted stays.
    if (current == kStateDataOutputStarted || current == kStateDataOutputCompleted) {
      logsdk::Log::i(kTag, __LINE__, "[%p] skip updating session state, current state %s", owner_id,
                     GetSessionState(current).c_str());
    } else {
      logsdk::Log::i(kTag, __LINE__, "[%p] update session state from %s to %s when RequestDenied.",
                     owner_id, GetSessionState(current).c_str(),
                     GetSessionState(previous_session_state.load()).c_str());
      conv_session_state.store(previous_session_state.load());
    }
    event.SetMsgType(ConvEvent::kVoiceRequestDenied);
  }
}

void Push2TalkProcessPolicy::InterruptionProcess(ConvEvent event) {
  switch (event.GetMsgType()) {
    case ConvEvent::kVoiceRequestAccepted:
      // Nothing is sent yet: the command waits for the next Listening, where
      // ProcessDialogStateChanged picks the flag up.
      should_send_human_speech.store(true);
      LogRemainder("Interruption(VoiceRequestAccepted)");
      break;
    case ConvEvent::kRequestAccepted:
      LogRemainder("Interruption(RequestAccepted)");
      break;
    case ConvEvent::kRequestDenied:
      logsdk::Log::w(kTag, __LINE__, "[%p] reject this interruption!!!", owner_id);
      break;
    case ConvEvent::kVoiceRequestDenied:
      logsdk::Log::w(kTag, __LINE__, "[%p] reject this voice interruption!!!", owner_id);
      break;
    case ConvEvent::kConversationInitialized: {
      convjson::Value root;
      // A response that does not parse leaves enable_voice_interrupt as it was, and so does a
      // missing or null mode.
      if (!json::Parse(event.GetAllResponse(), &root)) break;
      std::string mode;
      const convjson::Value& payload = json::Member(root, "payload");
      if (payload.isNull() || !json::Has(payload, "mode") || payload["mode"].isNull()) break;
      if (payload["mode"].isString()) mode = payload["mode"].asString();
      // Just the exact text "tap2talk" turns voice interruption off; another string, or a mode
      // that is not a string, turns it on.
      const bool value = mode != "tap2talk";
      // The server's mode applies only while this flag is down; otherwise the present value of
      // enable_voice_interrupt stands.
      if (!conv_engine->GetConvConfig().GetModeSettingFlag()) {
        enable_voice_interrupt.store(value);
        logsdk::Log::d(kTag, __LINE__, "[%p] set current voice_interruption flag %s by server.",
                       owner_id, BoolText(value));
      }
      break;
    }
    default:
      break;
  }
}

void Push2TalkProcessPolicy::StopUpstreamAudio(int old_state) {
  logsdk::Log::v(kTag, __LINE__, "event_type is %s, will stop AudioEngine, with state(%s - %s).",
                 "kConversationFailed or kSentenceEnd", GetSessionState(old_state).c_str(),
                 GetSessionState(-1).c_str());
  // Empties the recognition and upstream byte rings but not the microphone, reference and transfer
  // rings, unlike ResetAllRings. Without a handler this part is skipped, while the flags and the
  // encoder are still reset.
  if (std::shared_ptr<AudioProcessHandler> handler = conv_engine->GetAudioProcessHandler()) {
    handler->asr_ring_buffer_.ringbufferReset();
    handler->qsp_ring_buffer_.ringbufferReset();
    handler->qsp_encoded_ring_buffer_.ringbufferReset();
    // Dropped through the handler's own discard, so that no poster waits for them in vain.
    if (std::shared_ptr<EasyLooper> looper = conv_engine->GetAudioProcessLooper()) {
      (void)looper->RemoveMessages(handler, -1);
    }
  }
  // With vad_started down, CheckAction refuses SendDataToQsp, so later frames do not refill the
  // emptied upstream path.
  vad_started.store(false);
  qsp_sending_flag.store(false);
  should_send_human_speech.store(false);
  (void)conv_engine->GetAudioEncoder()->AudioEncoderSoftRestart();
}

void Push2TalkProcessPolicy::DeliverBinary(ConvEvent& event) {
  // The exchange reads and clears in one step, so the first-audio trace and the counter reset
  // happen once for each time output_started is raised.
  if (output_started.exchange(false)) {
    recv_round_pcm_bytes.store(0);
    logsdk::Log::i(kTag, __LINE__, "%s",
                   VersionUtils::ShowEventTrackerLog("TTSFirstResult", "turnbyturn",
                                                     conv_engine->GetConvConfig().GetLocalTaskId())
                       .c_str());
  }
  (void)recv_dump.Write(event.GetBinaryDataInChar(), static_cast<size_t>(event.GetBinaryDataSize()));
  const std::string format = conv_engine->GetQspConfig().GetOutFormat();
  // Other formats reach the host undecoded. The event is given away here, so the caller must treat
  // it as used up afterwards.
  if (format != "opu" && format != "opus") {
    AbsCallbackEventToUser(std::move(event), "CallbackEventToUser", __LINE__);
    return;
  }
  const int size = event.GetBinaryDataSize();
  // The decoder is not called without data. This and the check on its result drop the chunk with
  // no callback, so the host gets no empty audio event.
  if (event.GetBinaryDataInChar() == nullptr || size < 1) return;
  std::vector<uint8_t> pcm;
  const int n = conv_engine->GetAudioDecoder()->AudioDecoding(event.GetBinaryDataInChar(), size, &pcm);
  if (n <= 0 || pcm.empty()) return;
  // A running total for the log: two chunks that decode to 640 bytes each bring it to 1280.
  recv_round_pcm_bytes.fetch_add(static_cast<uint64_t>(pcm.size()));
  // The host gets a new event that holds the PCM together with the response text of the encoded
  // one; the original event is not forwarded.
  ConvEvent decoded(std::vector<unsigned char>(pcm.begin(), pcm.end()), event.GetAllResponse(),
                    conv_engine->GetConvConfig().GetLocalTaskId());
  logsdk::Log::v(kTag, __LINE__, "[%p] decoding %dbytes to %d(write:%d)bytes pcm, total %dbytes pcm.",
                 owner_id, size, n, decoded.GetBinaryDataSize(),
                 static_cast<int>(recv_round_pcm_bytes.load()));
  (void)decoded_dump.Write(pcm.data(), pcm.size());
  AbsCallbackEventToUser(std::move(decoded), "CallbackEventToUser", __LINE__);
}

void Push2TalkProcessPolicy::CallbackEventToUser(ConvEvent event, int session_state) {
  DeliverEventToUser(std::move(event), session_state, true);
}

void Push2TalkProcessPolicy::UpdateSpeechContentFinished(ConvEvent event) {
  // A first filter without the lock; ReturnToIdleOnce checks the dialog state again under
  // local_idle_mutex_.
  if (event.GetMsgType() != ConvEvent::kSpeechContent ||
      conv_dialog_state.load() != kConvDialogListening) {
    return;
  }
  convjson::Value root;
  if (!json::Parse(event.GetAllResponse(), &root)) return;
  const convjson::Value& payload = json::Member(root, "payload");
  bool finished = false;
  // Partial results end here: a finished field that is absent or false leaves the turn open.
  if (!json::GetBool(payload, "finished", &finished) || !finished) return;
  std::string text;
  // Recognised text keeps the turn going. With finished true, the text "hello" returns here, while
  // an empty or absent text goes on to the local Idle.
  if (json::GetString(payload, "text", &text) && !text.empty()) return;
  (void)ReturnToIdleOnce(IdleCause::kEmptyResult);
}

}  // namespace convsdk
