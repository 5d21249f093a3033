/*
 * Runs a user turn from the detected voice to the command sent to the service. A start comes from
 * the local detector or from the host; both handlers ask CheckAction, fill the upstream ring under
 * audio_route_mutex, mark the turn open, release the mutex, announce the turn and let DecideSpeak
 * choose between sending speech at once and asking to speak first. The session, dialog and turn
 * flags are atomics shared with the gates and the event pipeline. A voice end reported by the host
 * is turned into a service-like event and fed to the protocol listener.
 */
#include "convsdk/interaction/talk_duplex_policy.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/interaction/policy_common.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"

namespace convsdk {

namespace {

using logsdk::Log;
}  // namespace

// `tag_` keeps the pointer from the traits and does not copy the text, so the tag must outlive the
// policy. Barge-in begins with the policy's default and may be changed later by events.
TalkDuplexPolicy::TalkDuplexPolicy(ConvEngine* engine, const TalkDuplexTraits& traits)
    : ConvProcessPolicy(engine, traits.recording, traits.tag), traits_(traits), tag_(traits.tag) {
  enable_voice_interrupt.store(traits.voice_interrupt_default);
  Log::d(tag_, __LINE__, "[%p] new %s, enable_voice_interrupt:%s", owner_id, tag_,
         BoolText(traits.voice_interrupt_default));
}

int TalkDuplexPolicy::HandleMessage(EasyMessage& msg) {
  return DispatchPolicyCommand(msg, kTurnPolicyCommands, true);
}

int TalkDuplexPolicy::HandlePolicyCmdInit(EasyMessage& msg) {
  (void)msg;
  (void)StartCallbackThread();
  Log::d(tag_, __LINE__, traits_.init_line, owner_id);
  // The callback thread has been started by now, so a policy without an engine still gets it and
  // INIT reports 0.
  if (conv_engine == nullptr) return 0;
  IntProListener listener;
  listener.callback = traits_.listener;
  listener.engine = conv_engine;
  // The protocol's own failure reaches the host later as an event; INIT itself succeeds.
  (void)conv_engine->GetInteractionProtocol()->Initialize(listener, conv_engine->GetQspConfig(),
                                                         conv_engine);
  return 0;
}

// Either sign is enough: the session state, or the flag, which can be set while the state still
// says something else.
bool TalkDuplexPolicy::Stopping() {
  const int s = conv_session_state.load();
  return s == kStateConversationStopping || s == kStateConversationStopped || stopping_flag.load();
}

// Logs why a voice start was refused and tells the caller what to do next: true means the session
// is stopping and the detector should be left alone, false means it may be restarted.
bool TalkDuplexPolicy::LogRefusedStart(bool skip_flag) {
  if (Stopping()) {
    Log::w(tag_, __LINE__, "[%p] %s skip HandlePolicyCmdOnVoiceStart", owner_id,
           GetSessionState(-1).c_str());
    return true;
  }
  Log::d(tag_, __LINE__,
         "[%p] reject voice interrupt with %s and %s, and voice_interruption flag is %s, skip "
         "flag is %s, restart vad.",
         owner_id, GetDialogState(-1).c_str(), GetSessionState(-1).c_str(),
         BoolText(enable_voice_interrupt.load()), BoolText(skip_flag));
  return false;
}

// Does nothing without an engine or an audio engine. The result is just logged, so callers go on
// even if the restart fails.
void TalkDuplexPolicy::RestartVad() {
  std::shared_ptr<AudioEngine> audio = conv_engine ? conv_engine->GetAudioEngine() : nullptr;
  if (!audio) return;
  Log::d(tag_, __LINE__, "[%p] ready to restart VAD engine (%s) ->", owner_id,
         GetSessionState(-1).c_str());
  const int ret = audio->VadRestart(false);
  Log::d(tag_, __LINE__, "[%p] restart VAD engine done, ret:%d", owner_id, ret);
}

void TalkDuplexPolicy::LogRemainder(const char* what) {
  std::shared_ptr<AudioProcessHandler> h = conv_engine ? conv_engine->GetAudioProcessHandler()
                                                       : nullptr;
  if (!h) return;
  Log::d(tag_, __LINE__,
         "[%p] Trigging %s with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
         "asr_ringbuf(%dbytes) qsp_ringbuf(%dbytes) qsp_encoded_ringbuf(%dbytes)",
         owner_id, what, h->mic_ring_buffer_.BlockRingbufferGetFilledLocked(),
         h->ref_ring_buffer_.BlockRingbufferGetFilledLocked(),
         h->asr_ring_buffer_.ringbufferGetFilledLocked(),
         h->qsp_ring_buffer_.ringbufferGetFilledLocked(),
         h->qsp_encoded_ring_buffer_.ringbufferGetFilledLocked());
}

// Opens a turn for a voice the local detector found. param1 and param2 are the start and end of
// the detected span in milliseconds, a non-zero param3 refuses the start, and param5 is the ring
// position that WrittenAfter compares with.
int TalkDuplexPolicy::HandlePolicyCmdOnVoiceStart(EasyMessage& msg) {
  const bool skip_flag = msg.param3 != 0;
  if (!CheckAction("TriggerVadStart") || skip_flag) {
    // A refused start restarts the detector so that it can report the next voice, unless the
    // session is stopping.
    if (LogRefusedStart(skip_flag)) return 0;
    std::shared_ptr<AudioEngine> audio = conv_engine ? conv_engine->GetAudioEngine() : nullptr;
    return audio ? audio->VadRestart(false) : 0;
  }
  std::shared_ptr<AudioProcessHandler> h = conv_engine ? conv_engine->GetAudioProcessHandler()
                                                       : nullptr;
  // Covers the ring changes and MarkTurnOpen together. Code that takes the same mutex sees either
  // the old state or a turn that is open with its pre-roll already in place, so live audio cannot
  // get in front of it.
  std::unique_lock<std::mutex> route(audio_route_mutex);
  if (h) {
    RingBuffer& asr = h->asr_ring_buffer_;
    const int64_t wrote_ms = asr.ringbufferGetWroteTs();
    // Widened before subtracting, so the difference cannot overflow an int.
    const int64_t detected_ms = static_cast<int64_t>(msg.param2) - msg.param1;
    if (traits_.voice_start_trace_info) {
      Log::i(tag_, __LINE__, "[%p] Trigging VoiceStart with valid data[%dms-%dms(%dms)] and end_ts(%lldms)",
             owner_id, msg.param1, msg.param2, static_cast<int>(detected_ms),
             static_cast<long long>(wrote_ms));
    } else {
      Log::d(tag_, __LINE__, "[%p] Trigging VoiceStart with valid data[%dms-%dms(%dms)] and end_ts(%lldms)",
             owner_id, msg.param1, msg.param2, static_cast<int>(detected_ms),
             static_cast<long long>(wrote_ms));
    }
    // Remains of an earlier turn are dropped and the encoder restarted before the pre-roll is
    // written, so the new turn begins with its own audio.
    h->qsp_ring_buffer_.ringbufferReset();
    h->qsp_encoded_ring_buffer_.ringbufferReset();
    (void)conv_engine->GetAudioEncoder()->AudioEncoderSoftRestart();

    // The pre-roll: the newest min(written, detected) ms of processed audio, the detected
    // span grown by what the ring took in after the decision (the policy thread may run late).
    const int64_t span =
        std::min(wrote_ms, detected_ms + RingBuffer::WrittenAfter(wrote_ms, msg.param5));
    // The clamp keeps the cast to int in range. The upper bound, INT_MAX / 64, leaves room for a
    // factor of 64 before a length worked out in int would overflow.
    const int len = asr.ringbufferDurationToLen(
        static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(span, INT_MAX / 64))));
    const int filled = asr.ringbufferGetFilledLocked();
    Log::d(tag_, __LINE__, "[%p] asr_ring_buffer filled %dbytes, should write %dbytes, discard %dbytes first.",
           owner_id, filled, len, filled - len);
    // The oldest bytes go first, which leaves the newest `len`: with 38400 filled and 29440
    // wanted, 8960 are discarded. If less is filled than wanted, nothing is discarded and the read
    // below returns fewer bytes.
    if (filled - len > 0) (void)asr.ringbufferDiscard(static_cast<uint32_t>(filled - len));
    LogRemainder("VoiceStart");
    if (len > 0) {
      std::vector<uint8_t> preroll(static_cast<size_t>(len), 0);
      const uint32_t n = asr.ringbufferReadChar(preroll.data(), static_cast<uint32_t>(len));
      if (n > 0) {
        Log::d(tag_, __LINE__, "[%p] read %dbytes from asr_ring_buf and write into qsp_ringbuf.",
               owner_id, static_cast<int>(n));
        // Writes the `n` bytes really read, not `len`, so the zero fill at the end of a short
        // pre-roll does not go upstream.
        const uint32_t wrote = h->qsp_ring_buffer_.ringbufferWrite(preroll.data(), n, false);
        const int qsp_filled = h->qsp_ring_buffer_.ringbufferGetFilledLocked();
        if (traits_.voice_start_trace_info) {
          Log::d(tag_, __LINE__, "[%p] write from %ldms to %ldms %d(should:%d)bytes in to ringbuffer of QSP when VAD_START, now qsp_ring_buffer filled(%dbytes)",
                 owner_id, static_cast<long>(msg.param1), static_cast<long>(msg.param2),
                 static_cast<int>(wrote), len, qsp_filled);
        } else {
          Log::d(tag_, __LINE__, "[%p] write from %ldms to %ldms %d(should:%d)bytes in to ringbuffer of QSP when VAD_START, now qsp_ring_buffer filled(%dbytes)",
                 owner_id, static_cast<long>(msg.param1), static_cast<long>(msg.param2),
                 static_cast<int>(wrote), len, qsp_filled);
        }
      }
    }
    // What the turn needs has moved to the upstream ring; the rest is dropped so that it cannot
    // turn up in a later pre-roll.
    asr.ringbufferReset();
  }
  MarkTurnOpen();
  // Released before the event and the command go out, so neither the host's callback nor a policy
  // command runs with the route mutex held.
  route.unlock();
  AnnounceTurn("HandlePolicyCmdOnVoiceStart", __LINE__);
  return DecideSpeak(msg, true);
}

// The host's counterpart of HandlePolicyCmdOnVoiceStart: the voice comes with the message, so no
// pre-roll is taken from the processed-audio ring. A refusal does not restart the detector.
int TalkDuplexPolicy::HandlePolicyCmdExternalVoiceDetectedBegin(EasyMessage& msg) {
  // The host's audio belongs to this handler on every path.
  const std::vector<unsigned char> audio = TakeBytesPayload(msg);
  if (!CheckAction("TriggerVadStartManually")) {
    (void)LogRefusedStart(false);
    // A refused start reports the refusal, never an earlier command's result.
    return kActionSkipped;
  }
  Log::d(tag_, __LINE__, "[%p] Trigging VoiceStart with valid %d bytes data.", owner_id,
         static_cast<int>(audio.size()));
  std::shared_ptr<AudioProcessHandler> h = conv_engine ? conv_engine->GetAudioProcessHandler()
                                                       : nullptr;
  std::unique_lock<std::mutex> route(audio_route_mutex);
  if (h) {
    h->qsp_ring_buffer_.ringbufferReset();
    h->qsp_encoded_ring_buffer_.ringbufferReset();
    (void)conv_engine->GetAudioEncoder()->AudioEncoderSoftRestart();
    LogRemainder("VoiceStart");
    if (!audio.empty()) {
      const uint32_t wrote = h->qsp_ring_buffer_.ringbufferWrite(
          audio.data(), static_cast<uint32_t>(audio.size()), false);
      // A short write is logged but does not stop the turn, which goes on with the part that
      // fitted.
      if (wrote != audio.size()) {
        Log::w(tag_, __LINE__, "[%p] the host's %d bytes of voice do not fit the upstream ring",
               owner_id, static_cast<int>(audio.size()));
      }
    }
    h->asr_ring_buffer_.ringbufferReset();
  }
  MarkTurnOpen();
  route.unlock();
  AnnounceTurn("HandlePolicyCmdExternalVoiceDetectedBegin", __LINE__);
  // False switches off the monologue shortcut in DecideSpeak, so a voice reported by the host
  // during an answer asks to speak even in monologue mode.
  return DecideSpeak(msg, false);
}

// The old session state must be saved before it is overwritten, because InterruptionPreprocess
// restores it when the service denies the barge-in. Both callers hold audio_route_mutex.
void TalkDuplexPolicy::MarkTurnOpen() {
  vad_started.store(true);
  previous_session_state.store(conv_session_state.load());
  conv_session_state.store(kStateSentenceBegin);
}

// Tells the host that a sentence began. `caller` and `line` are passed on with the event. Without
// a listener there is nobody to tell, and for protocol version 3 the local start is not reported;
// the turn itself goes on in both cases.
void TalkDuplexPolicy::AnnounceTurn(const char* caller, int line) {
  if (conv_engine == nullptr || conv_engine->GetEngineListener().on_event == nullptr) {
    Log::e(tag_, __LINE__, "[%p] engine listener is null !!!", owner_id);
    return;
  }
  if (conv_engine->GetQspConfig().GetWsProtocolVer() == 3) {
    Log::d(tag_, __LINE__, "WS V3 ignore local VAD start event!");
    return;
  }
  ConvConfig& config = conv_engine->GetConvConfig();
  AbsCallbackEventToUser(ConvEvent(ConvEvent::kSentenceBegin, conv_engine->GetQspConfig().GetTaskId(),
                                   config.GetSessionId(), config.GetLocalTaskId()),
                         caller, line);
}

int TalkDuplexPolicy::SendHumanSpeechForTurn(EasyMessage& msg) {
  const int ret = HandlePolicyCmdSendHumanSpeech(msg);
  // Set even when the command failed: one human speech per turn at most.
  qsp_sending_flag.store(true);
  should_send_human_speech.store(false);
  return ret;
}

// Chooses how an open turn reaches the service. If the dialog is idle or listening, speech is sent
// directly; if an answer is running, permission is requested first. Two cases in between also send
// directly: an answer that is just ending, and monologue mode.
int TalkDuplexPolicy::DecideSpeak(EasyMessage& msg, bool monologue_branch) {
  const int dialog = conv_dialog_state.load();
  const std::string dialog_name = GetDialogState(dialog);
  const std::string target_name = GetDialogState(target_dialog_state.load());
  const int player = player_state.load();
  if (dialog == kConvDialogIdle || dialog == kConvDialogListening) {
    // Set once the command went out for this round, or by continuous mode. A second voice start in
    // the same round then adds its audio without a second command.
    if (qsp_sending_flag.load()) {
      Log::d(tag_, __LINE__, "[%p] current qsp_sending_flag_(%s), skip SendHumanSpeech.", owner_id,
             "true");
      return 0;
    }
    Log::d(tag_, __LINE__, "[%p] In the process of %s to %s, and PLAYER (%d), should send SendHumanSpeech.",
           owner_id, dialog_name.c_str(), target_name.c_str(), player);
    return SendHumanSpeechForTurn(msg);
  }
  // UpdateDialogState publishes the target before the state, so this combination means the change
  // to Listening is under way. With the player stopped there is nothing left to interrupt, and a
  // request to speak would be needless.
  if (dialog == kConvDialogResponding && target_dialog_state.load() == kConvDialogListening &&
      player == 3 /* kPlayerStopped */) {
    Log::i(tag_, __LINE__, "[%p] In the process of RESPONDING to LISTENING, and PLAYER stopped, should send SendHumanSpeech.",
           owner_id);
    return SendHumanSpeechForTurn(msg);
  }
  if (!monologue_branch || !monologue_mode.load()) {
    Log::i(tag_, __LINE__, "[%p] In the process of %s to %s, and PLAYER (%d), should send RequestToSpeak.",
           owner_id, dialog_name.c_str(), target_name.c_str(), player);
    // The speech is held back here and the sending flag stays clear. Once the service accepts,
    // InterruptionProcess or the change to Listening sends it.
    msg.str = "Speak";
    return HandlePolicyCmdHumanRequestToSpeak(msg);
  }
  if (qsp_sending_flag.load()) {
    Log::d(tag_, __LINE__, "[%p] current qsp_sending_flag_(%s), skip SendHumanSpeech.", owner_id,
           "true");
    return 0;
  }
  Log::i(tag_, __LINE__, "[%p] In the process of %s to %s, and PLAYER (%d) and monologue enabled, should skip RequestToSpeak and send SendHumanSpeech.",
         owner_id, dialog_name.c_str(), target_name.c_str(), player);
  return SendHumanSpeechForTurn(msg);
}

int TalkDuplexPolicy::HandlePolicyCmdExternalVoiceDetectedEnd(EasyMessage& msg) {
  // Comes before the gate so that the payload is released on the refused path too.
  FreeCommandPayload(msg);
  if (!CheckAction("TriggerVadEndManually")) return 0;
  // The engine needs no null check here, because the gate above passes only when it exists.
  ConvConfig& config = conv_engine->GetConvConfig();
  QspConfig& qsp = conv_engine->GetQspConfig();
  convjson::Value root(convjson::objectValue);
  // The event is built in the layout of the protocol version in use: version 3 names it in
  // payload.output.event, the others in header.name. It then takes the same way as an event from
  // the service.
  if (qsp.GetWsProtocolVer() == 3) {
    convjson::Value& header = root["header"];
    header["request_id"] = RandomUtils::random_uuid();
    header["task_id"] = qsp.GetTaskId();
    header["local_task_id"] = config.GetLocalTaskId();
    header["status_code"] = 200;
    header["status_name"] = "Success";
    header["status_message"] = "Success";
    convjson::Value& output = root["payload"]["output"];
    output["event"] = "SpeechEnded";
    output["dialog_id"] = config.GetDialogId();
  } else {
    convjson::Value& header = root["header"];
    header["namespace"] = "VoiceChat";
    header["name"] = "SpeechEnded";
    header["message_id"] = RandomUtils::random_uuid();
    header["task_id"] = qsp.GetTaskId();
    header["local_task_id"] = config.GetLocalTaskId();
    root["payload"]["dialog_id"] = config.GetDialogId();
  }
  ConvEvent event(json::WriteCompact(root));
  // `event` is a local, so the listener must finish with the pointer, or take a copy, before it
  // returns.
  traits_.listener(&event, conv_engine);
  return 0;
}

}  // namespace convsdk
