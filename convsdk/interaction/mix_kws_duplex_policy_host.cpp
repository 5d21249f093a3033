// MixKwsDuplexProcessPolicy: the host's own voice and keyword reports (VoiceDetectedBegin,
// VoiceDetectedEnd, KeywordTrusted) and the keyword-list update. They run on the engine
// thread and take `command_mutex`, so they never interleave with a listener command; those
// that build an event run it through the pipeline, which takes `event_mutex` after it.

#include <cstdio>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "MixKwsDuplexProcessPolicy";

}  // namespace

// Only text that is not a JSON object is reported as kInvalidParameters. An object with other work
// or without a word list is logged and returns 0, with the spotter left untouched.
int MixKwsDuplexProcessPolicy::HandlePolicyUpdateLocalModules(EasyMessage& msg) {
  if (msg.data == nullptr) return kOutOfMemory;
  const std::string text = TakeTextPayload(msg);
  std::string list;
  switch (kws_steps::ReadKeywordListUpdate(text, &list)) {
    case kws_steps::KeywordListUpdate::kNotJson:
      logsdk::Log::e(kTag, __LINE__, "[%p] wrong json format", owner_id);
      return kInvalidParameters;
    case kws_steps::KeywordListUpdate::kOtherWork:
      logsdk::Log::e(kTag, __LINE__, "[%p] invalid json (%s).", owner_id, ShortText(text).c_str());
      return 0;
    case kws_steps::KeywordListUpdate::kNoWordList:
      logsdk::Log::e(kTag, __LINE__, "[%p] cannot find word_list in json (%s).", owner_id,
                     ShortText(text).c_str());
      return 0;
    case kws_steps::KeywordListUpdate::kList:
      break;
  }
  logsdk::Log::v(kTag, __LINE__, "[%p] Set keywords list: %s", owner_id, list.c_str());
  // Taken after parsing, so a rejected update never waits for a running listener command.
  std::lock_guard<std::mutex> lock(command_mutex);
  // The local shared pointer keeps the audio engine alive until SetKeywords returns, even if its
  // other owners let go meanwhile.
  std::shared_ptr<AudioEngine> audio = Audio();
  if (!audio) return kUninitialized;
  const int ret = audio->SetKeywords(list);
  // SetKeywords stops the spotter and starts it again only when the list was taken.
  if (ret != 0) kws_stopped_.store(true);
  // Success leaves kws_stopped_ as it was; only a failure raises it, which lets EnsureKwsRunning
  // start the spotter later.
  return ret;
}

// The speech state picks the handler, and each start handler moves that state on. A first begin in
// kSpeechSilent sets kSpeechKwsAsleep, so a second one falls to the default and sends no second
// sentence begin. After an awake start the state is kSpeechRecognition, so the next begin is
// treated as an interruption.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdExternalVoiceDetectedBegin(EasyMessage& msg) {
  if (conv_engine == nullptr || conv_engine->GetConvConfig().GetConvMode() != kModeMixKwsDuplex) {
    return 0;
  }
  // Held through the handlers called below. The mutex is not recursive, so they must not lock it
  // again.
  std::lock_guard<std::mutex> lock(command_mutex);
  switch (conv_speech_state.load()) {
    case kSpeechKwsAwake:
    case kSpeechKwsAwakeNew:
      // The awake handler reads the speech state from param4, where a posted command would carry
      // it, so it has to be filled in for a direct call.
      msg.param4 = conv_speech_state.load();
      (void)HandlePolicyCmdOnExternalVoiceStartKwsAwake(msg);
      return 0;
    case kSpeechRecognition:
      return HandlePolicyCmdOnExternalVoiceInterruptWhenResponding(msg);
    case kSpeechSilent:
      (void)HandlePolicyCmdOnExternalVoiceStartKwsAsleep(msg);
      return 0;
    default:
      return 0;
  }
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnExternalVoiceStartKwsAsleep(EasyMessage& msg) {
  (void)msg;
  // Only local state and a host event change here; no ring is touched and no human-speech command
  // is sent. Moving from kSpeechSilent to kSpeechKwsAsleep closes "SendDataToVadAsleep" and lets
  // "SendDataToVadAwake" open.
  conv_session_state.store(kStateSentenceBegin);
  SendLocalSentenceEvent(ConvEvent::kSentenceBegin, "HandlePolicyCmdOnExternalVoiceStartKwsAsleep");
  logsdk::Log::d(kTag, __LINE__, "[%p] Trigging VoiceStart when KWS-Asleep", owner_id);
  conv_speech_state.store(kSpeechKwsAsleep);
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnExternalVoiceStartKwsAwake(EasyMessage& msg) {
  // Holds the pause until return, so it covers the ring resets, the pre-roll and the state
  // changes.
  AudioPauseScope pause(this);
  const int bytes = msg.data != nullptr && msg.len > 0 ? msg.len : 0;
  logsdk::Log::d(kTag, __LINE__, "[%p] Trigging VoiceStart (%s) with valid %d bytes data.",
                 owner_id, GetSpeechState(static_cast<int>(msg.param4)).c_str(), bytes);
  // Only kSpeechKwsAwakeNew opens a new sentence; from plain kSpeechKwsAwake the voice start sends
  // no sentence begin.
  if (msg.param4 == kSpeechKwsAwakeNew) {
    conv_session_state.store(kStateSentenceBegin);
    SendLocalSentenceEvent(ConvEvent::kSentenceBegin,
                           "HandlePolicyCmdOnExternalVoiceStartKwsAwake");
  }
  if (std::shared_ptr<AudioProcessHandler> rings = Rings()) {
    // The resets come before WriteHostPreRoll, since a reset after it would discard anything it
    // had put in these rings.
    rings->qsp_ring_buffer_.ringbufferReset();
    rings->qsp_encoded_ring_buffer_.ringbufferReset();
    WriteHostPreRoll(msg);
    rings->asr_ring_buffer_.ringbufferReset();
  }
  SendHumanSpeechOnce();
  SoftRestartEncoder();
  // Raised after the speech command and the encoder restart, because in Listening this flag is
  // what opens "SendDataToQsp".
  vad_started.store(true);
  conv_speech_state.store(kSpeechRecognition);
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnExternalVoiceInterruptWhenResponding(
    EasyMessage& msg) {
  const int bytes = msg.data != nullptr && msg.len > 0 ? msg.len : 0;
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] Trigging VoiceInterrupt when recognizing with valid %d bytes data.",
                 owner_id, bytes);
  if (std::shared_ptr<AudioProcessHandler> rings = Rings()) {
    rings->qsp_ring_buffer_.ringbufferReset();
    rings->qsp_encoded_ring_buffer_.ringbufferReset();
    SoftRestartEncoder();
    WriteHostPreRoll(msg);
    rings->asr_ring_buffer_.ringbufferReset();
  }
  // Reached even without rings: the interruption does not depend on there being audio to clear.
  // Its result is the one VoiceDetectedBegin passes back.
  return HandleVoiceInterrupt(msg, true);
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdExternalVoiceDetectedEnd(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(command_mutex);
  // This mode keeps the host's voice end out: its gate has no "TriggerVadEndManually".
  if (!CheckAction("TriggerVadEndManually")) return 0;
  ConvEvent event(kws_steps::BuildSpeechEndedJson(ProtocolVersion(), MakeLocalIds()));
  MixKwsDuplexPolicyOnMessage(&event, conv_engine);
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdExternalKeywordTrusted(EasyMessage& msg) {
  std::string text;
  if (msg.data != nullptr) {
    text = TakeTextPayload(msg);
    logsdk::Log::d(kTag, __LINE__, "[%p] get keyword list str(%d): %s", owner_id,
                   static_cast<int>(text.size()), text.c_str());
    std::string bytes;
    // A byte takes at most four characters ("0xff"), and one more is kept for the newline. There
    // is no zero padding, so 0x0a prints as "0xa".
    bytes.reserve(text.size() * 4 + 1);
    char one[8];
    // Read as unsigned so that a UTF-8 byte such as 0xe4 prints as "0xe4"; a sign-extended value
    // would not fit in `one`.
    for (unsigned char c : text) {
      std::snprintf(one, sizeof(one), "0x%x", static_cast<unsigned>(c));
      bytes += one;
    }
    bytes += '\n';
    // The console of a library is standard error; standard output is the host's.
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
  std::string keyword;
  std::string tag;
  // Without data the text is empty, so keyword and tag stay empty and the event is still sent.
  kws_steps::ReadExternalKeyword(text, &keyword, &tag);
  // Taken only now, so the write to standard error does not hold up listener commands.
  std::lock_guard<std::mutex> lock(command_mutex);
  ConvEvent event(kws_steps::BuildKeywordEventJson(ProtocolVersion(), "KeywordTrusted",
                                                   MakeLocalIds(), keyword, tag));
  MixKwsDuplexPolicyOnMessage(&event, conv_engine);
  return 0;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdExternalKeywordEnd(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(command_mutex);
  // Declared after the lock and so destroyed before it: audio resumes while `command_mutex` is
  // still held.
  AudioPauseScope pause(this);
  // Not the "New" variant, so a voice begin that follows directly sends no sentence begin.
  conv_speech_state.store(kSpeechKwsAwake);
  int result = 0;
  if (conv_engine != nullptr) {
    const ConvConfig& config = conv_engine->GetConvConfig();
    // With an external detector there is no built-in round to restart, and the result stays 0.
    if (config.GetEnableVadModule() && !config.GetEnableExternalVadModule()) {
      result = RestartVadEngine(true);
    }
  }
  if (std::shared_ptr<AudioProcessHandler> rings = Rings()) {
    // Drops what was collected up to the keyword's end, so it cannot lead the next utterance.
    rings->kws_ring_buffer_.ringbufferReset();
    rings->asr_ring_buffer_.ringbufferReset();
  }
  // Clearing vad_started keeps "SendDataToQsp" closed in Listening until the next voice start.
  // These resets also run when the detector restart failed; its code is only returned at the end.
  vad_started.store(false);
  qsp_sending_flag.store(false);
  frame_count.store(0);
  return result;
}

}  // namespace convsdk
