// MixKwsDuplexProcessPolicy: construction, command dispatch and the wake-word state machine
// driven by the voice and keyword listeners.

#include <cstdlib>
#include <cstring>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/kws.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

// Drives the wake-word side of the conversation through commands, each found in a table and given
// to one handler. A voice heard while asleep opens the keyword route, the end of a keyword makes
// the speech state awake, and the next voice start enters recognition; timeouts lead back to
// silent. The handlers share atomic state with the event side, so the order of stores matters: a
// voice start sets the speech state last, once its pre-roll is in place. Keyword reports also own
// malloc'd blocks, which must be freed whether the report is handled or discarded.
constexpr const char* kTag = "MixKwsDuplexProcessPolicy";

// The commands of the policy looper: log word (null: none) and whether a "done" line follows.
const PolicyCommandWord kCommands[] = {
    {MSG_POLICY_CMD_INIT, "INIT", false},
    {MSG_POLICY_CMD_DESTROY, "DESTROY", true},
    {MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP, "VOICE START KWS ASLEEP", false},
    {MSG_POLICY_CMD_VOICE_START_KWS_AWAKE, "VOICE START KWS AWAKE", false},
    {MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP, "VOICE END KWS ASLEEP", false},
    {MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, "VOICE TIMEOUT KWS AWAKE", false},
    {MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING, "VOICE INTERRUPT WHEN RESPONDING", false},
    {MSG_POLICY_CMD_VOICE_START, "VOICE START", false},
    {MSG_POLICY_CMD_VOICE_END, "VOICE END", false},
    {MSG_POLICY_CMD_VOICE_TIMEOUT, "VOICE TIMEOUT", false},
    {MSG_POLICY_CMD_KWS_SPOTTED, "KWS SPOTTED", false},
    {MSG_POLICY_CMD_KWS_TRUSTED, "KWS TRUSTED", false},
    {MSG_POLICY_CMD_KWS_PROACTIVE_END, "KWS PROACTIVE END", false},
    {MSG_POLICY_CMD_KWS_END, "KWS END", false},
    {MSG_POLICY_CMD_PUSH_DATA, nullptr, false},
    {MSG_POLICY_CMD_PUSH_DATA_TO_ENGINE, nullptr, false},
    {MSG_POLICY_CMD_PUSH_DATA_TO_QSP, "PUSH DATA TO QSP", true},
    {MSG_POLICY_CMD_START_ENGINE, "START ENGINE", true},
    {MSG_POLICY_CMD_STOP_ENGINE, "STOP ENGINE", true},
    {MSG_POLICY_CMD_SEND_HUMAN_SPEECH, "SEND HUMAN SPEECH", true},
    {MSG_POLICY_CMD_STOP_HUMAN_SPEECH, "STOP HUMAN SPEECH", true},
    {MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH, "CANCEL HUMAN SPEECH", true},
    {MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK, "HUMAN REQUEST TO SPEAK", true},
    {MSG_POLICY_CMD_HUMAN_LISTENING_STARTED, "HUMAN LISTENING STARTED", true},
    {MSG_POLICY_CMD_HUMAN_LISTENING_ENDED, "HUMAN LISTENING ENDED", true},
    {MSG_POLICY_CMD_AVATAR_STATE_CHANGED, "AVATAR STATE CHANGED", true},
    {MSG_POLICY_CMD_CONTINUE_ACTION, "CONTINUE ACTION", true},
};

// The keyword listener's blocks are malloc'd fixed-size fields; the text ends at the first
// zero or at the field's end, whichever comes first.
std::string TakeKeywordField(void*& block, size_t field_bytes) {
  // Clears the caller's pointer after freeing, so a second take on the same message gives an empty
  // string and not a double free. A 4-byte field holding 'o', 'k', 0, 'x' gives "ok"; without a
  // zero it gives 4 characters.
  std::string text;
  if (block != nullptr) {
    const char* chars = static_cast<const char*>(block);
    text.assign(chars, strnlen(chars, field_bytes));
    std::free(block);
    block = nullptr;
  }
  return text;
}

bool IsKeywordReport(int what) {
  return what == MSG_POLICY_CMD_KWS_SPOTTED || what == MSG_POLICY_CMD_KWS_TRUSTED;
}

}  // namespace

MixKwsDuplexProcessPolicy::MixKwsDuplexProcessPolicy(ConvEngine* engine)
    : ConvProcessPolicy(engine, DebugRecordingFlavour::kStandard, kTag) {
  enable_voice_interrupt.store(true);
}

MixKwsDuplexProcessPolicy::~MixKwsDuplexProcessPolicy() = default;

// Frees both blocks of a keyword report that no handler consumed, the same way HandleKeywordReport
// takes them. Such a report skips the base class, because its payload is already gone.
void MixKwsDuplexProcessPolicy::Discard(EasyMessage& msg) {
  if (IsKeywordReport(msg.what)) {
    (void)TakeKeywordField(msg.data, vkssdk::kKwsKeywordFieldBytes);
    (void)TakeKeywordField(msg.data2, vkssdk::kKwsTagFieldBytes);
    return;
  }
  ConvProcessPolicy::Discard(msg);
}

int MixKwsDuplexProcessPolicy::HandleMessage(EasyMessage& msg) {
  return DispatchPolicyCommand(msg, kCommands, true);
}

// Both ways of ending the keyword phase share one condition, so a wake-up alone does not tell
// which of them ran. The awake variant of the voice timeout has no case here and gets the base
// class's answer.
std::condition_variable* MixKwsDuplexProcessPolicy::CommandDoneCond(int what) {
  switch (what) {
    case MSG_POLICY_CMD_VOICE_TIMEOUT: return &voice_timeout_cond_;
    case MSG_POLICY_CMD_KWS_SPOTTED: return &kws_spotted_cond_;
    case MSG_POLICY_CMD_KWS_TRUSTED: return &kws_trusted_cond_;
    case MSG_POLICY_CMD_KWS_PROACTIVE_END:
    case MSG_POLICY_CMD_KWS_END: return &kws_end_cond_;
    default: return ConvProcessPolicy::CommandDoneCond(what);
  }
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdInit(EasyMessage& msg) {
  (void)msg;
  (void)StartCallbackThread();
  // Without an engine there is no protocol to set up; the callback thread has been started all the
  // same.
  if (conv_engine == nullptr) return 0;
  logsdk::Log::d(kTag, __LINE__, "[%p] init interaction protocol", owner_id);
  IntProListener listener;
  listener.callback = &MixKwsDuplexPolicyOnMessage;
  listener.engine = conv_engine;
  (void)conv_engine->GetInteractionProtocol()->Initialize(listener, conv_engine->GetQspConfig(),
                                                          conv_engine);
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceStartKwsAsleep(EasyMessage& msg) {
  conv_session_state.store(kStateSentenceBegin);
  SendLocalSentenceEvent(ConvEvent::kSentenceBegin, "HandlePolicyCmdOnVoiceStartKwsAsleep");
  // Without a "kws" history the pre-roll is empty, but the detector must still hear the
  // voice: the keyword route opens only in SpeechKwsAsleep.
  (void)TrimKwsPreRoll(msg.param1, msg.param2, msg.param5);
  // Stored after the trim because this opens the keyword route; set earlier, the detector could
  // start on audio that was still to be trimmed.
  conv_speech_state.store(kSpeechKwsAsleep);
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceStartKwsAwake(EasyMessage& msg) {
  // Lasts until the method returns, so the pre-roll copy, the encoder restart and the state stores
  // fall under one pause.
  AudioPauseScope pause(this);
  // In SpeechKwsAwakeNew no keyword came first, so the sentence begins here. Without a host
  // callback the session state is not changed either.
  if (msg.param4 == kSpeechKwsAwakeNew && HasEventCallback()) {
    // After a keyword (SpeechKwsAwake) the sentence began with the keyword itself.
    conv_session_state.store(kStateSentenceBegin);
    SendLocalSentenceEvent(ConvEvent::kSentenceBegin, "HandlePolicyCmdOnVoiceStartKwsAwake");
  }
  CopyAsrPreRoll(msg.param1, msg.param2, msg.param5, false);
  SendHumanSpeechOnce();
  SoftRestartEncoder();
  // Dialog handling takes SpeechRecognition with this flag true as an utterance in progress, and
  // with it false as one that ended. Setting it before the state keeps a Listening event from
  // mistaking the new utterance for a finished one.
  vad_started.store(true);
  conv_speech_state.store(kSpeechRecognition);
  return 0;
}

// Closes the sentence that HandlePolicyCmdOnVoiceStartKwsAsleep opened when the voice ends without
// a wake-up, and readies VAD and spotter for the next voice.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceEndKwsAsleep(EasyMessage& msg) {
  (void)msg;
  AudioPauseScope pause(this);
  SendLocalSentenceEvent(ConvEvent::kSentenceEnd, "HandlePolicyCmdOnVoiceEndKwsAsleep");
  conv_session_state.store(kStateConversationStarted);
  conv_speech_state.store(kSpeechSilent);
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] ready to reset VAD engine (%s) with enable_voice_interrupt_future:%s ->",
                 owner_id, GetSessionState(-1).c_str(),
                 voice_interrupt_future.load() ? "true" : "false");
  std::shared_ptr<AudioEngine> audio = Audio();
  const int ret = audio ? audio->VadRestart(true) : 0;
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] reset VAD engine done, ret:%d, change enable_voice_interrupt_ to %s",
                 owner_id, ret, enable_voice_interrupt.load() ? "true" : "false");
  EnsureKwsRunning("HandlePolicyCmdOnVoiceEndKwsAsleep");
  if (auto rings = Rings()) rings->kws_ring_buffer_.ringbufferReset();
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceTimeoutKwsAwake(EasyMessage& msg) {
  return HandleVoiceTimeout(msg, true);
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceTimeout(EasyMessage& msg) {
  return HandleVoiceTimeout(msg, false);
}

// Shared body of both timeouts. The awake one starts the spotter outright, empties its ring and
// returns the start's result; the other only ensures that the spotter runs and returns the VAD
// restart's result.
int MixKwsDuplexProcessPolicy::HandleVoiceTimeout(EasyMessage& msg, bool awake) {
  const char* name =
      awake ? "HandlePolicyCmdOnVoiceTimeoutKwsAwake" : "HandlePolicyCmdOnVoiceTimeout";
  const int session = conv_session_state.load();
  // A conversation that is ending gets no timeout event and no restarted detectors; the stored
  // command_result is returned unchanged.
  if (session == kStateConversationStopping || session == kStateConversationStopped ||
      stopping_flag.load()) {
    logsdk::Log::w(kTag, __LINE__, "[%p] %s skip %s", owner_id, GetSessionState(session).c_str(),
                   name);
    return command_result;
  }
  if (HasEventCallback()) {
    SendLocalJsonEvent(kws_steps::BuildVoiceTimeoutJson(ProtocolVersion(), MakeLocalIds(),
                                                        awake ? "kws_awake" : "kws_asleep"),
                       name);
  }
  AudioPauseScope pause(this);
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] voice timeout with %s | %s | %s, and voice_interruption flag is %s, skip "
                 "flag is %s, restart VAD and set to SpeechSilent",
                 owner_id, GetDialogState(-1).c_str(), GetSessionState(-1).c_str(),
                 GetSpeechState(-1).c_str(), enable_voice_interrupt.load() ? "true" : "false",
                 msg.param3 != 0 ? "true" : "false");
  const int speech = conv_speech_state.load();
  // Only states past the wake-up fall back to silent; SpeechKwsAsleep is kept, so its keyword
  // route stays open.
  if (speech == kSpeechKwsAwake || speech == kSpeechKwsAwakeNew || speech == kSpeechRecognition) {
    conv_speech_state.store(kSpeechSilent);
  }
  std::shared_ptr<AudioEngine> audio = Audio();
  int result = audio ? audio->VadRestart(true) : 0;
  if (awake) {
    result = StartKwsEngine();
    if (auto rings = Rings()) rings->kws_ring_buffer_.ringbufferReset();
  } else {
    // From SpeechRecognition the spotter is still stopped from the wake-up.
    EnsureKwsRunning(name);
  }
  conv_session_state.store(kStateConversationStarted);
  return result;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceInterruptWhenResponding(EasyMessage& msg) {
  // Copied first, so the opening of the speech is buffered before HandleVoiceInterrupt asks to
  // speak or starts sending.
  CopyAsrPreRoll(msg.param1, msg.param2, msg.param5, true);
  return HandleVoiceInterrupt(msg, false);
}

// Chooses between asking to speak and sending at once. With the dialog at Responding, its target
// at Listening and player 3, speech is sent directly; with player 2 and monologue off, the service
// is asked first. Monologue skips the asking whatever the player state.
int MixKwsDuplexProcessPolicy::HandleVoiceInterrupt(EasyMessage& msg, bool from_host) {
  vad_started.store(true);
  // Saved before the overwrite because InterruptionPreprocess restores it on a denial: a session
  // that was at DataOutputStarted can then return there.
  previous_session_state.store(conv_session_state.load());
  conv_session_state.store(kStateSentenceBegin);
  if (HasEventCallback()) {
    SendLocalSentenceEvent(ConvEvent::kSentenceBegin,
                           "HandlePolicyCmdOnVoiceInterruptWhenResponding");
  } else {
    logsdk::Log::e(kTag, __LINE__, "[%p] engine listener is nullptr !!!", owner_id);
  }
  const int dialog = conv_dialog_state.load();
  const int target = target_dialog_state.load();
  const int player = player_state.load();
  if (dialog == kConvDialogResponding && target == kConvDialogListening && player == 3) {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] In the process of RESPONDING to LISTENING, and PLAYER stopped, should "
                   "send SendHumanSpeech.",
                   owner_id);
  } else if (!monologue_mode.load()) {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] In the process of %s to %s, and PLAYER (%d), should send RequestToSpeak.",
                   owner_id, GetDialogState(dialog).c_str(), GetDialogState(target).c_str(),
                   player);
    msg.str = "Speak";
    const int result = HandlePolicyCmdHumanRequestToSpeak(msg);
    // With from_host set, the detector keeps running after the request.
    if (!from_host) {
      std::shared_ptr<AudioEngine> audio = Audio();
      if (audio) (void)audio->StopVad();
    }
    return result;
  } else {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] In the process of %s to %s, and PLAYER (%d) and monologue enabled, should "
                   "skip RequestToSpeak and send SendHumanSpeech.",
                   owner_id, GetDialogState(dialog).c_str(), GetDialogState(target).c_str(),
                   player);
  }
  EasyMessage speech;
  speech.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
  const int result = HandlePolicyCmdSendHumanSpeech(speech);
  // Marks the speech as sent. On Listening, ProcessDialogStateChanged sends only if
  // should_send_human_speech is true and this flag is false, so it will not send again.
  qsp_sending_flag.store(true);
  should_send_human_speech.store(false);
  return result;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsSpotted(EasyMessage& msg) {
  return HandleKeywordReport(msg, false);
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsTrusted(EasyMessage& msg) {
  return HandleKeywordReport(msg, true);
}

int MixKwsDuplexProcessPolicy::HandleKeywordReport(EasyMessage& msg, bool trusted) {
  // Both blocks are taken before the callback check, so the early return below cannot leak them.
  const std::string keyword = TakeKeywordField(msg.data, vkssdk::kKwsKeywordFieldBytes);
  const std::string tag = TakeKeywordField(msg.data2, vkssdk::kKwsTagFieldBytes);
  if (!HasEventCallback()) {
    logsdk::Log::e(kTag, __LINE__, "[%p] engine listener is null !!!", owner_id);
    return 0;
  }
  const char* name = trusted ? "KeywordTrusted" : "KeywordSpotted";
  SendLocalJsonEvent(
      kws_steps::BuildKeywordEventJson(ProtocolVersion(), name, MakeLocalIds(), keyword, tag),
      trusted ? "HandlePolicyCmdOnKwsTrusted" : "HandlePolicyCmdOnKwsSpotted");
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsProactiveEnd(EasyMessage& msg) {
  (void)msg;
  // Stops the spotter and nothing more; unlike HandlePolicyCmdOnKwsEnd, it leaves speech state,
  // rings and flags alone.
  if (conv_engine != nullptr && conv_engine->GetConvConfig().GetEnableKwsModule()) {
    (void)StopKwsEngine();
  }
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsEnd(EasyMessage& msg) {
  (void)msg;
  AudioPauseScope pause(this);
  int result = 0;
  const bool have_engine = conv_engine != nullptr;
  // Asked before the spotter stops: the question may have begun while it still listened.
  std::shared_ptr<AudioEngine> audio = Audio();
  int after_keyword_ms = audio ? audio->KwsHeardAfterKeywordMs() : -1;
  if (have_engine && conv_engine->GetConvConfig().GetEnableKwsModule()) result = StopKwsEngine();
  // Applies even if the keyword module is disabled and no spotter was stopped; the state depends
  // on the command alone.
  conv_speech_state.store(kSpeechKwsAwake);
  if (have_engine && conv_engine->GetConvConfig().GetEnableIndependentKwsMode()) {
    logsdk::Log::i(kTag, __LINE__, "[%p] Hold on after KWS ...", owner_id);
    kws_hold_on_.store(true);
    after_keyword_ms = -1;  // the host decides when listening resumes
  }
  const bool vad = have_engine && conv_engine->GetConvConfig().GetEnableVadModule();
  if (vad) result = RestartVadEngine(true);
  if (auto rings = Rings()) rings->kws_ring_buffer_.ringbufferReset();
  // With 300 ms heard, VAD enabled and independent mode off, this passes 300. With no audio
  // engine, in independent mode or with VAD disabled, it passes -1.
  KeepAudioAfterKeyword(vad ? after_keyword_ms : -1);
  // No utterance has begun yet. A stale qsp_sending_flag would keep ProcessDialogStateChanged from
  // sending speech that is due.
  vad_started.store(false);
  qsp_sending_flag.store(false);
  frame_count.store(0);
  return result;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdContinueAction(EasyMessage& msg) {
  (void)msg;
  // Ends the hold that HandlePolicyCmdOnKwsEnd sets in independent mode; speech state and
  // detectors are not touched here.
  kws_hold_on_.store(false);
  return 0;
}

}  // namespace convsdk
