// MixKwsDuplexProcessPolicy: the ring work of the voice starts (pre-roll), the audio
// engine's calls, the audio pause, and the events the policy makes itself for the host.

#include <algorithm>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/random_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "MixKwsDuplexProcessPolicy";

// Bytes of pre-roll to keep: `want`, or all that `filled` holds when that is less, cut to
// whole 16-bit samples (the newest bytes of a ring always end on a sample boundary).
int NewestWholeSamples(int want, int filled) {
  // For example, a want of 6400 with 5001 bytes filled gives 5001, cut to 5000; a negative want
  // gives 0.
  const int keep = std::max(0, std::min(want, filled));
  return keep - keep % 2;
}

}  // namespace

// Callers keep the returned shared pointer for the length of their work, so the object cannot be
// freed under them. They must handle null.
std::shared_ptr<AudioEngine> MixKwsDuplexProcessPolicy::Audio() const {
  return conv_engine != nullptr ? conv_engine->GetAudioEngine() : nullptr;
}

std::shared_ptr<AudioProcessHandler> MixKwsDuplexProcessPolicy::Rings() const {
  return conv_engine != nullptr ? conv_engine->GetAudioProcessHandler() : nullptr;
}

// True also implies that conv_engine is set; the senders below rely on this when they dereference
// it.
bool MixKwsDuplexProcessPolicy::HasEventCallback() const {
  return conv_engine != nullptr && conv_engine->GetEngineListener().on_event != nullptr;
}

// Pauses nest: each needs its own ResumeAudio. After two pauses and one resume the depth is 1 and
// skip_processed_audio is still true. Depth and flag change under one lock, so a resume cannot
// clear the flag a concurrent pause has just set.
void MixKwsDuplexProcessPolicy::PauseAudio() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  ++pause_depth_;
  skip_processed_audio.store(true);
}

void MixKwsDuplexProcessPolicy::ResumeAudio() {
  std::lock_guard<std::mutex> lock(pause_mutex_);
  // An unmatched resume leaves the depth at 0, so it cannot cancel a later pause in advance.
  if (pause_depth_ > 0) --pause_depth_;
  if (pause_depth_ == 0) skip_processed_audio.store(false);
}

int MixKwsDuplexProcessPolicy::ProtocolVersion() {
  return conv_engine != nullptr ? conv_engine->GetQspConfig().GetWsProtocolVer() : 3;
}

// The request id is new on each call, while the task and dialog ids are those current at the time.
// Without an engine only the request id is filled in.
kws_steps::LocalEventIds MixKwsDuplexProcessPolicy::MakeLocalIds() {
  kws_steps::LocalEventIds ids;
  ids.request_id = RandomUtils::random_uuid();
  if (conv_engine != nullptr) {
    ConvConfig& config = conv_engine->GetConvConfig();
    ids.task_id = conv_engine->GetQspConfig().GetTaskId();
    ids.local_task_id = config.GetLocalTaskId();
    ids.dialog_id = config.GetDialogId();
  }
  return ids;
}

void MixKwsDuplexProcessPolicy::SendLocalSentenceEvent(ConvEvent::ConvEventType type,
                                                       const char* caller) {
  if (!HasEventCallback()) return;
  ConvConfig& config = conv_engine->GetConvConfig();
  ConvEvent event(type, conv_engine->GetQspConfig().GetTaskId(), config.GetSessionId(),
                  config.GetLocalTaskId());
  AbsCallbackEventToUser(std::move(event), caller, __LINE__);
}

void MixKwsDuplexProcessPolicy::SendLocalJsonEvent(const std::string& json, const char* caller) {
  if (!HasEventCallback()) return;
  AbsCallbackEventToUser(ConvEvent(json), caller, __LINE__);
}

// The five levels are read one after another, so they need not belong to the same instant.
void MixKwsDuplexProcessPolicy::LogRingLevels() {
  std::shared_ptr<AudioProcessHandler> rings = Rings();
  if (!rings) return;
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) "
                 "qsp_ringbuf(%dbytes) qsp_encoded_ringbuf(%dbytes)",
                 owner_id, rings->mic_ring_buffer_.BlockRingbufferGetFilledLocked(),
                 rings->ref_ring_buffer_.BlockRingbufferGetFilledLocked(),
                 rings->asr_ring_buffer_.ringbufferGetFilledLocked(),
                 rings->qsp_ring_buffer_.ringbufferGetFilledLocked(),
                 rings->qsp_encoded_ring_buffer_.ringbufferGetFilledLocked());
}

// Drops the oldest audio of the keyword ring so that what remains begins around the detected start
// of speech; the rest stays in this ring for the caller. Returns false, with the ring untouched,
// when there are no rings or nothing has been written, and true even if nothing had to be
// discarded.
bool MixKwsDuplexProcessPolicy::TrimKwsPreRoll(int start_ms, int end_ms, int64_t mark) {
  std::shared_ptr<AudioProcessHandler> rings = Rings();
  if (!rings) return false;
  RingBuffer& kws = rings->kws_ring_buffer_;
  const int64_t written = kws.ringbufferGetWroteTs();
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] Trigging VoiceStart when KWS-Asleep with valid data[%dms-%dms(%dms)] and "
                 "end_ts(%lldms) in KWS",
                 owner_id, start_ms, end_ms, end_ms - start_ms, static_cast<long long>(written));
  if (written < 1) return false;
  // The detector's end is extended by what WrittenAfter gives for `mark`, so audio that reached
  // the ring later counts towards the amount kept. With end_ms alone the kept stretch would be too
  // short and lose the beginning of the speech.
  const int want = kws.ringbufferDurationToLen(static_cast<int>(
      kws_steps::PreRollMs(written, start_ms, end_ms + RingBuffer::WrittenAfter(written, mark))));
  const int filled = kws.ringbufferGetFilledLocked();
  // With 16000 bytes held and 6400 wanted, 9600 are discarded and the newest 6400 stay. If more is
  // wanted than is held, at most one byte goes, to make an odd level even: 5001 becomes 5000.
  const int discard = filled - NewestWholeSamples(want, filled);
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] kws_rb filled %dbytes, should write %dbytes, discard %dbytes first.",
                 owner_id, filled, want, discard);
  if (discard > 0) (void)kws.ringbufferDiscard(static_cast<uint32_t>(discard));
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] Trigging VoiceStart when KWS-Asleep with remainder kws_rb(%dbytes)",
                 owner_id, kws.ringbufferGetFilledLocked());
  return true;
}

// Carries speech heard before the detector reported it from the ASR ring into the QSP ring, so
// that the audio sent begins with the start of speech and not with its detection. Once the rings
// exist, every path ends with the ASR ring reset, whether or not anything was copied.
void MixKwsDuplexProcessPolicy::CopyAsrPreRoll(int start_ms, int end_ms, int64_t mark,
                                               bool barge_in) {
  std::shared_ptr<AudioProcessHandler> rings = Rings();
  if (!rings) return;
  RingBuffer& asr = rings->asr_ring_buffer_;
  RingBuffer& qsp = rings->qsp_ring_buffer_;
  const int64_t written = asr.ringbufferGetWroteTs();
  if (barge_in) {
    logsdk::Log::d(kTag, __LINE__,
                   "[%p] Trigging VoiceInterrupt when recognizing with valid data[%dms-%dms(%dms)] "
                   "and end_ts(%lldms)",
                   owner_id, start_ms, end_ms, end_ms - start_ms, static_cast<long long>(written));
  } else {
    logsdk::Log::d(kTag, __LINE__,
                   "[%p] Trigging VoiceStart with valid data[%dms-%dms(%dms)] and end_ts(%lldms)",
                   owner_id, start_ms, end_ms, end_ms - start_ms, static_cast<long long>(written));
  }
  // The two cases differ at a written time of 0: a barge-in still clears both QSP rings and
  // restarts the encoder, while a plain start leaves them as they are.
  if (written >= (barge_in ? 0 : 1)) {
    // Emptied before the copy, or audio left from the previous turn would go out ahead of the
    // pre-roll.
    qsp.ringbufferReset();
    rings->qsp_encoded_ring_buffer_.ringbufferReset();
    if (barge_in) SoftRestartEncoder();
    // The same reckoning as in TrimKwsPreRoll, here on the ASR ring.
    const int want = asr.ringbufferDurationToLen(static_cast<int>(
        kws_steps::PreRollMs(written, start_ms, end_ms + RingBuffer::WrittenAfter(written, mark))));
    const int filled = asr.ringbufferGetFilledLocked();
    // A ring that overflowed holds less than its written total says: the pre-roll is then
    // what it holds rather than nothing (the read is all or nothing).
    const int take = NewestWholeSamples(want, filled);
    const int discard = filled - take;
    logsdk::Log::d(
        kTag, __LINE__,
        "[%p] asr_ring_buffer filled %dbytes, should write %dbytes, discard %dbytes first.",
        owner_id, filled, want, discard);
    if (discard > 0) (void)asr.ringbufferDiscard(static_cast<uint32_t>(discard));
    LogRingLevels();
    if (take > 0) {
      std::vector<uint8_t> buffer(static_cast<size_t>(take), 0);
      const uint32_t read = asr.ringbufferReadChar(buffer.data(), static_cast<uint32_t>(take));
      // The level was taken in an earlier, separate call. If the ring holds less by now, the read
      // gives 0 and the QSP ring stays empty.
      if (read > 0) {
        (void)qsp.ringbufferWrite(buffer.data(), read, false);
        logsdk::Log::d(kTag, __LINE__,
                       "[%p] read %dbytes from asr_ring_buf and write into qsp_ringbuf.", owner_id,
                       static_cast<int>(read));
        logsdk::Log::d(kTag, __LINE__,
                       "[%p] write from %ldms to %ldms %d(should:%d)bytes in to ringbuffer of QSP "
                       "when VAD_START, now qsp_ring_buffer filled(%dbytes)",
                       owner_id, static_cast<long>(start_ms), static_cast<long>(end_ms),
                       static_cast<int>(read), want, qsp.ringbufferGetFilledLocked());
      }
    }
  }
  // Also drops audio that was not copied, so the next voice start does not reach back into sound
  // from before this one.
  asr.ringbufferReset();
}

// Serves speech that follows the keyword without a pause: the newest after_ms of the ASR ring are
// kept and also replayed to the voice detector. With a non-positive after_ms, no audio engine or
// an empty ring there is nothing to replay, and the ring is simply emptied.
void MixKwsDuplexProcessPolicy::KeepAudioAfterKeyword(int after_ms) {
  std::shared_ptr<AudioProcessHandler> rings = Rings();
  if (!rings) return;
  RingBuffer& asr = rings->asr_ring_buffer_;
  std::shared_ptr<AudioEngine> audio = Audio();
  const int filled = asr.ringbufferGetFilledLocked();
  const int keep =
      after_ms > 0 && audio ? NewestWholeSamples(asr.ringbufferDurationToLen(after_ms), filled) : 0;
  if (keep <= 0) {
    asr.ringbufferReset();
    return;
  }
  logsdk::Log::d(kTag, __LINE__,
                 "[%p] keep %dms (%dbytes) heard after the keyword in asr_ring_buffer of %dbytes.",
                 owner_id, after_ms, keep, filled);
  if (filled > keep) (void)asr.ringbufferDiscard(static_cast<uint32_t>(filled - keep));
  // The detector's round and the ring then start at the same audio, so a voice start it
  // reports measures back into the ring.
  std::vector<uint8_t> kept(static_cast<size_t>(keep), 0);
  // Copies rather than reads, because the same bytes must stay in the ring for CopyAsrPreRoll. On
  // a short copy the ring is emptied, so it never keeps audio from here that the detector was not
  // given.
  if (asr.ringbufferCopyChar(kept.data(), static_cast<uint32_t>(keep)) != static_cast<uint32_t>(keep)) {
    asr.ringbufferReset();
    return;
  }
  constexpr int kFrameBytes = 640;
  // Fed oldest first in pieces of 640 bytes, or 320 samples. A keep of 1500 goes in as 640, 640
  // and 220; the last piece is passed short, without padding.
  for (int at = 0; at < keep; at += kFrameBytes) {
    (void)audio->PushDataToVAD(kept.data() + at, std::min(kFrameBytes, keep - at));
  }
}

// Appends the audio carried by the host's message. Unlike CopyAsrPreRoll it does not reset the QSP
// ring first, so whatever is already there goes out ahead of it. A null or empty message changes
// nothing.
void MixKwsDuplexProcessPolicy::WriteHostPreRoll(const EasyMessage& msg) {
  std::shared_ptr<AudioProcessHandler> rings = Rings();
  if (!rings) return;
  if (msg.data != nullptr && msg.len > 0) {
    (void)rings->qsp_ring_buffer_.ringbufferWrite(static_cast<const uint8_t*>(msg.data),
                                                  static_cast<uint32_t>(msg.len), false);
  }
}

// Repeated calls during one upstream turn are harmless: once qsp_sending_flag is set, later calls
// return without a second command until the flag is cleared elsewhere.
void MixKwsDuplexProcessPolicy::SendHumanSpeechOnce() {
  if (qsp_sending_flag.load()) {
    logsdk::Log::d(kTag, __LINE__, "[%p] current qsp_sending_flag_(%s), skip SendHumanSpeech.",
                   owner_id, "true");
    return;
  }
  logsdk::Log::i(kTag, __LINE__,
                 "[%p] In the process of %s to %s, and PLAYER (%d), should send SendHumanSpeech.",
                 owner_id, GetDialogState(-1).c_str(),
                 GetDialogState(target_dialog_state.load()).c_str(), player_state.load());
  EasyMessage speech;
  speech.what = MSG_POLICY_CMD_SEND_HUMAN_SPEECH;
  // The handler is called directly instead of through a queued message, so command_result is
  // already set when this method returns.
  command_result = HandlePolicyCmdSendHumanSpeech(speech);
  // Both flags change whatever command_result says; a caller that cares about failure has to look
  // at command_result itself.
  qsp_sending_flag.store(true);
  should_send_human_speech.store(false);
}

void MixKwsDuplexProcessPolicy::SoftRestartEncoder() {
  if (conv_engine != nullptr) (void)conv_engine->GetAudioEncoder()->AudioEncoderSoftRestart();
}

int MixKwsDuplexProcessPolicy::StopKwsEngine() {
  logsdk::Log::d(kTag, __LINE__, "[%p] ready to stop KWS engine (%s) ->", owner_id,
                 GetSessionState(-1).c_str());
  std::shared_ptr<AudioEngine> audio = Audio();
  const int ret = audio ? audio->StopKws() : 0;
  // Set whatever StopKws returned, so the next EnsureKwsRunning will try a start. Without an audio
  // engine the result is 0 and the flag is set as well.
  kws_stopped_.store(true);
  logsdk::Log::d(kTag, __LINE__, "[%p] stop KWS engine done, ret:%d", owner_id, ret);
  return ret;
}

int MixKwsDuplexProcessPolicy::StartKwsEngine() {
  std::shared_ptr<AudioEngine> audio = Audio();
  const int ret = audio ? audio->StartKws() : 0;
  // A failed start leaves the flag as it was, so after a stop a later EnsureKwsRunning tries
  // again.
  if (ret == 0) kws_stopped_.store(false);
  logsdk::Log::d(kTag, __LINE__, "[%p] start KWS engine done, ret:%d", owner_id, ret);
  return ret;
}

int MixKwsDuplexProcessPolicy::RestartVadEngine(bool log_ready_line) {
  if (log_ready_line) {
    logsdk::Log::d(kTag, __LINE__, "[%p] ready to restart VAD engine (%s) ->", owner_id,
                   GetSessionState(-1).c_str());
  }
  std::shared_ptr<AudioEngine> audio = Audio();
  // A missing audio engine also gives 0, so 0 alone does not prove that a restart took place.
  const int ret = audio ? audio->VadRestart(true) : 0;
  logsdk::Log::d(kTag, __LINE__, "[%p] restart VAD engine done, ret:%d", owner_id, ret);
  return ret;
}

// Acts only if the keyword engine was stopped through StopKwsEngine with no successful start
// since, and the configuration has the keyword module on. It can therefore be called on any path
// back to sleep without starting a running engine twice.
void MixKwsDuplexProcessPolicy::EnsureKwsRunning(const char* where) {
  if (!kws_stopped_.load()) return;
  if (conv_engine == nullptr || !conv_engine->GetConvConfig().GetEnableKwsModule()) return;
  logsdk::Log::i(kTag, __LINE__, "[%p] restart KWS engine asleep again after %s", owner_id, where);
  (void)StartKwsEngine();
}

void MixKwsDuplexProcessPolicy::ReturnToSleep(const char* where) {
  // Set before the detector restarts, so its new round does not begin against the speech state of
  // the last turn.
  conv_speech_state.store(kSpeechSilent);
  // The detector's next round reads the asleep state: voice ends and the asleep tail timeout.
  if (std::shared_ptr<AudioEngine> audio = Audio()) (void)audio->VadRestart(true);
  EnsureKwsRunning(where);
  // Emptied so that the pre-roll of the next voice start while asleep holds no sound from before
  // this return to sleep.
  if (std::shared_ptr<AudioProcessHandler> rings = Rings())
    rings->kws_ring_buffer_.ringbufferReset();
}

}  // namespace convsdk
