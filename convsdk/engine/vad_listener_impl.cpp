/*
 * Turns voice detector reports into commands for the policy thread. Start, end and timeout reports
 * take a PolicyPostTarget from the audio engine, build one EasyMessage and hand it to
 * PostToPolicy; data and detection reports are just logged. Starts and timeouts must first pass
 * Admitted, while an end is filtered by its fake flag alone. The speech state is read when the
 * report arrives and selects the command id, so the id reflects that moment and not the one at
 * which the policy thread runs. The round name is unrelated to this path and has its own mutex.
 */
#include "convsdk/engine/vad_listener_impl.h"

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/listener_post.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/log.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AudioEngine";

const char* Bool(bool value) { return value ? "true" : "false"; }

// Detector times are counts of 10-ms frames: seconds for the logs, ms for the policy.
float Seconds(int frames) { return static_cast<float>(frames) * 0.01f; }

bool KwsDuplex(const PolicyPostTarget& target) {
  return target.engine->GetConvConfig().GetConvMode() == kModeMixKwsDuplex;
}

// The voice start and timeout reports are dropped while the dialog is stopping or offline.
bool Admitted(const PolicyPostTarget& target) {
  // A stopping session state and the separate stopping flag are both consulted, and either one is
  // enough to reject the report. Each atomic is read once into a local, so the values logged are
  // the ones that were tested.
  ConvProcessPolicy& policy = *target.policy;
  const int state = policy.conv_session_state.load();
  const bool stopping = policy.stopping_flag.load();
  const bool disconnected = policy.connected.load() == 0;
  if (state == kStateConversationStopping || state == kStateConversationStopped || stopping ||
      disconnected) {
    logsdk::Log::w(kTag, __LINE__,
                   "[%p] invalid state or stopping flag(%s) or disconnected flag(%s), skip this "
                   "fake VAD start.",
                   target.owner_id, Bool(stopping), Bool(disconnected));
    return false;
  }
  return true;
}

}  // namespace

void VadListenerImpl::SetRoundName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  round_name_ = name;
}

std::string VadListenerImpl::GetRoundName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return round_name_;
}

// `start` and `total` count 10-ms frames. The message carries milliseconds in param1 and param2,
// the fake flag in param3, the speech state in param4 for the awake start and its timeout variant,
// and a ring timestamp in param5 when an audio process handler exists.
void VadListenerImpl::OnVoiceStart(int start, int total, bool is_fake) {
  const PolicyPostTarget target = GetPolicyPostTarget(audio_engine_);
  if (target.engine == nullptr || !target.policy) {
    logsdk::Log::w(kTag, __LINE__, "[%p] invalid state, handler is nullptr.", target.owner_id);
    return;
  }
  ConvProcessPolicy& policy = *target.policy;
  logsdk::Log::i(kTag, __LINE__, "[%p] voice start at %f s, total %f s, is_fake(%s) when %s",
                 target.owner_id, static_cast<double>(Seconds(start)),
                 static_cast<double>(Seconds(total)), Bool(is_fake),
                 policy.GetSpeechState(-1).c_str());
  if (!Admitted(target)) return;
  if (is_fake) {
    logsdk::Log::w(kTag, __LINE__, "[%p] skip this fake vad-start, occurs vad-stop.",
                   target.owner_id);
  }
  EasyMessage msg;
  msg.what = MSG_POLICY_CMD_VOICE_START;
  // The start is reported 100 ms earlier, never before the round began.
  msg.param1 = start > 10 ? start * 10 - 100 : 0;
  // Frames times ten are milliseconds: a start of 35 frames gives 350 - 100 = 250 in param1, 10
  // frames or fewer give 0, and a total of 50 gives 500 here.
  msg.param2 = total * 10;
  // A fake start is posted too, marked with 1, so the receiver has to look at param3.
  msg.param3 = is_fake ? 1 : 0;
  if (KwsDuplex(target)) {
    const int speech = policy.conv_speech_state.load();
    switch (speech) {
      // Asleep start: this id also makes the timestamp below come from the keyword ring.
      case kSpeechSilent:
        msg.what = MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP;
        break;
      case kSpeechKwsAsleep:
        msg.what = MSG_POLICY_CMD_VOICE_START;
        break;
      // In both awake states a fake start goes out as a timeout. param4 tells the policy which of
      // the two states was seen here, since it may have changed by the time the command is
      // handled.
      case kSpeechKwsAwake:
      case kSpeechKwsAwakeNew:
        msg.what =
            is_fake ? MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE : MSG_POLICY_CMD_VOICE_START_KWS_AWAKE;
        msg.param4 = speech;
        break;
      // During recognition a start is reported as an interruption, whether it is fake or not.
      case kSpeechRecognition:
        msg.what = MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING;
        break;
      default:
        break;
    }
  }
  // The ring the policy takes the pre-roll from goes on filling until the policy thread
  // runs: the stamp lets it measure the start back from this decision, not from then.
  if (std::shared_ptr<AudioProcessHandler> rings = target.engine->GetAudioProcessHandler()) {
    // Must follow the switch, because only then is msg.what final. The asleep start is stamped
    // from the keyword ring and the other ids from the recognition ring, so that the stamp belongs
    // to the ring it will be measured against.
    msg.param5 = msg.what == MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP
                     ? rings->kws_ring_buffer_.ringbufferGetWroteTs()
                     : rings->asr_ring_buffer_.ringbufferGetWroteTs();
  }
  PostToPolicy(target, msg, kTag);
}

// Ends are posted even while the dialog is stopping or disconnected. The end time is used for the
// log only; the message carries nothing but its id.
void VadListenerImpl::OnVoiceEnd(int end, bool is_fake) {
  const PolicyPostTarget target = GetPolicyPostTarget(audio_engine_);
  if (target.engine == nullptr || !target.policy) return;
  ConvProcessPolicy& policy = *target.policy;
  logsdk::Log::i(kTag, __LINE__, "[%p] voice end at %f s, is_fake(%s) when %s", target.owner_id,
                 static_cast<double>(Seconds(end)), Bool(is_fake),
                 policy.GetSpeechState(-1).c_str());
  if (is_fake) return;
  EasyMessage msg;
  msg.what = MSG_POLICY_CMD_VOICE_END;
  if (KwsDuplex(target)) {
    const int speech = policy.conv_speech_state.load();
    // The asleep state gets its own end command; in the silent and awake states the plain
    // VOICE_END stands.
    if (speech == kSpeechKwsAsleep) msg.what = MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP;
    // Id 5 has no command: the policies log it as unknown.
    if (speech == kSpeechRecognition) msg.what = 5;
  }
  PostToPolicy(target, msg, kTag);
}

void VadListenerImpl::OnVoiceData(const unsigned char* data, int len) {
  (void)data;
  void* owner = audio_engine_ != nullptr ? audio_engine_->GetOwnerId() : nullptr;
  logsdk::Log::v(kTag, __LINE__, "[%p] voice data %dbytes", owner, len);
}

void VadListenerImpl::OnVoiceDetected(int at) {
  void* owner = audio_engine_ != nullptr ? audio_engine_->GetOwnerId() : nullptr;
  logsdk::Log::v(kTag, __LINE__, "[%p] voice detected at %f s", owner,
                 static_cast<double>(Seconds(at)));
}

// Unlike a start, the time is not moved 100 ms earlier: 35 frames give 350. param3 is fixed at 1,
// the value a fake start carries.
void VadListenerImpl::OnVoiceTimeout(int start, int total) {
  const PolicyPostTarget target = GetPolicyPostTarget(audio_engine_);
  if (target.engine == nullptr || !target.policy) {
    logsdk::Log::w(kTag, __LINE__, "[%p] invalid state, handler is nullptr.", target.owner_id);
    return;
  }
  ConvProcessPolicy& policy = *target.policy;
  logsdk::Log::i(kTag, __LINE__, "[%p] voice timeout at %f s, total %f s, when %s", target.owner_id,
                 static_cast<double>(Seconds(start)), static_cast<double>(Seconds(total)),
                 policy.GetSpeechState(-1).c_str());
  if (!Admitted(target)) return;
  EasyMessage msg;
  msg.what = MSG_POLICY_CMD_VOICE_TIMEOUT;
  msg.param1 = start * 10;
  msg.param2 = total * 10;
  msg.param3 = 1;
  const int speech = policy.conv_speech_state.load();
  // The speech state alone decides here; the conversation mode is not asked.
  if (speech == kSpeechKwsAwake || speech == kSpeechKwsAwakeNew) {
    msg.what = MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE;
  }
  PostToPolicy(target, msg, kTag);
}

}  // namespace convsdk
