// ConvEngine's running input: microphone and reference audio, the request to respond, a
// service message the host received, and the state and parameter queries.

#include <chrono>
#include <cstring>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/audio_process_handler.h"
#include "convsdk/engine/command_payload.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/engine_test_hooks.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "ConvEngine";
constexpr size_t kInfoTextLimit = 1024;  // longer request texts are announced at debug level

const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Neither takes api_mutex nor waits for a command result, though QueueHostAudio may hold the
// caller while the ring is full. A success therefore means accepted or deliberately skipped, not
// processed.
int ConvEngine::UpdateAudioData(const char* data, int len, unsigned long long timestamp_ms) {
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  if (data == nullptr || len <= 0) return kInvalidParameters;
  // Per push: the state texts are only built when the line is written.
  if (logsdk::Log::Enabled(logsdk::LogLevelVerbose)) {
    logsdk::Log::v(kTag, __LINE__, "[%p] UpdateAudioData %dbytes with state(%s) and dialog(%s) -->>",
                   owner_id, len, policy->GetSessionState(-1).c_str(),
                   policy->GetDialogState(-1).c_str());
  }
  const int check = policy->CheckTaskState("UpdateAudioData");
  // Tested before the general check below, because a skipped push is reported to the host as
  // success while other nonzero values go back as errors.
  if (check == kActionSkipped) {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] Skip UpdateAudioData, audio engine init flag:%s, start flag:%s, mute flag:%s",
                   owner_id, BoolText(policy->audio_engine_initialized.load()),
                   BoolText(policy->audio_engine_started.load()), BoolText(policy->voice_mute.load()));
    // The host's words are lost: said once for each stretch, not for every frame.
    if (!mic_drop_warned_.exchange(true)) {
      logsdk::Log::w(kTag, __LINE__,
                     "[%p] microphone audio dropped: the dialog takes none now (%s, %s); said "
                     "once until it takes audio again",
                     owner_id, policy->GetSessionState(-1).c_str(),
                     policy->GetDialogState(-1).c_str());
    }
    return kSuccess;
  }
  if (check != 0) return check;
  // Re-arms the warning: after 100 skipped pushes there is one warning, and the next skip after an
  // accepted push warns again.
  mic_drop_warned_.store(false);
  return QueueHostAudio(*policy, false, data, len, timestamp_ms);
}

// Reference twin of UpdateAudioData. Skipped audio also returns success, but it is noted only at
// verbose level, without the one-time warning.
int ConvEngine::UpdateRefData(const char* data, int len, unsigned long long timestamp_ms) {
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  if (data == nullptr || len <= 0) return kInvalidParameters;
  if (logsdk::Log::Enabled(logsdk::LogLevelVerbose)) {
    logsdk::Log::v(kTag, __LINE__, "[%p] UpdateRefData %dbytes with state(%s) and dialog(%s) -->>",
                   owner_id, len, policy->GetSessionState(-1).c_str(),
                   policy->GetDialogState(-1).c_str());
  }
  const int check = policy->CheckTaskState("UpdateRefData");
  if (check == kActionSkipped) {
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] Skip UpdateRefData, %s audio engine init flag:%s, start flag:%s, external aec flag:%s",
                   owner_id, conv_config.GetConvModeString().c_str(),
                   BoolText(policy->audio_engine_initialized.load()),
                   BoolText(policy->audio_engine_started.load()),
                   BoolText(conv_config.GetEnableExternalAecModule()));
    return kSuccess;
  }
  if (check != 0) return check;
  return QueueHostAudio(*policy, true, data, len, timestamp_ms);
}

// The returned shared pointer keeps the policy alive for the rest of the caller's work, even if
// the engine is released meanwhile. It is null once no policy is set, so callers must test it.
std::shared_ptr<ConvProcessPolicy> ConvEngine::RequirePolicy() {
  std::shared_ptr<ConvProcessPolicy> policy = GetProcessPolicy();
  if (!policy) logsdk::Log::e(kTag, __LINE__, "[%p] Conversation has uninitialized.", owner_id);
  return policy;
}

// Waits for room, writes whole 16-bit samples to the side's transfer ring, counts the bytes, marks
// the side pending, and posts a command only if no queued one will take the audio. The steps must
// stay in this order: a command that sees the mark relies on the bytes being in the ring.
int ConvEngine::QueueHostAudio(ConvProcessPolicy& policy, bool reference, const char* data,
                               int len, unsigned long long timestamp_ms) {
  // A timestamp of 0 means the host gave none, so the current time is used.
  if (timestamp_ms == 0) {
    timestamp_ms = static_cast<unsigned long long>(TimeUtils::GetTimeMilliseconds());
  }
  BlockRingBuffer& ring = reference ? audio_process_handler->ref_transfer_ringbuffer_
                                    : audio_process_handler->mic_transfer_ringbuffer_;
  // This index selects the side in each per-side array, and HandleConvCmdPushes uses the same
  // numbering.
  const int side = reference ? 1 : 0;
  // A host pushing faster than the engine takes audio in (a file streamed faster than real
  // time) is held until the ring has room, rather than losing the oldest audio; only an engine
  // that takes nothing for the whole hold loses it. The byte a push may carry over counts.
  const int hold_ms = test_hooks::GetEngineWaits().push_hold_ms;
  // Waits before host_bytes_mutex_ is taken, so a full reference ring does not block microphone
  // pushes. After the timeout the push goes ahead anyway.
  if (!ring.BlockRingbufferWaitRoom(
          static_cast<uint32_t>(len) + 1,
          std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms))) {
    logsdk::Log::w(kTag, __LINE__,
                   "[%p] %s push held %d ms: the engine took no audio meanwhile; the oldest "
                   "audio makes room",
                   owner_id, reference ? "reference" : "microphone", hold_ms);
  }
  // Declared outside the block so that the refusal can be logged after the mutex is released.
  uint32_t limit = 0;
  bool too_large = false;
  {
    // Guards the held bytes and joined_bytes_, which both sides share. The ring write stays
    // inside, so the joined buffer cannot be reused before it is written and pushes of one side
    // keep their byte order.
    std::lock_guard<std::mutex> lock(host_bytes_mutex_);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    uint32_t count = static_cast<uint32_t>(len);
    // A push the ring can never hold would be lost whole: refused before the held byte moves.
    limit = ring.BlockRingbufferLimit();
    // The size that would really be written. A 641-byte push with nothing held gives 640; with a
    // held byte it gives 642. The sum is 64-bit so that the added byte cannot overflow, and a
    // limit of 0 turns the check off.
    const uint64_t with_held = static_cast<uint64_t>(count) + (odd_byte_held_[side] ? 1 : 0);
    const uint64_t whole = with_held - with_held % 2;
    too_large = limit > 0 && whole > limit;
    if (!too_large) {
      // Puts the byte left by the previous push in front, so samples stay aligned. A first push of
      // 5 bytes writes 4 and holds 1; a second of 5 is joined to 6 and written whole.
      if (odd_byte_held_[side]) {
        joined_bytes_.resize(static_cast<size_t>(count) + 1);
        joined_bytes_[0] = odd_byte_[side];
        std::memcpy(joined_bytes_.data() + 1, bytes, count);
        bytes = joined_bytes_.data();
        ++count;
        odd_byte_held_[side] = false;
      }
      // Runs on the joined data, so the byte kept is the last of the combined run. A lone byte
      // with nothing held leaves count at 0, and nothing is written until the next push.
      if (count % 2 != 0) {
        odd_byte_[side] = bytes[count - 1];
        odd_byte_held_[side] = true;
        --count;
      }
      if (count > 0) (void)ring.BlockRingbufferWrite(bytes, count, timestamp_ms);
    }
  }
  if (too_large) {
    logsdk::Log::w(kTag, __LINE__,
                   "[%p] %s push of %d bytes refused: more than the %u bytes the engine holds; "
                   "push less at a time",
                   owner_id, reference ? "reference" : "microphone", len, limit);
    return kInvalidParameters;
  }
  (void)(reference ? policy.ori_ref_dump : policy.ori_mic_dump)
      .Write(data, static_cast<size_t>(len));
  // A full ring keeps the newest audio; what it lost must not go unnoticed.
  const uint64_t dropped = ring.BlockRingbufferDroppedBytes();
  // A cheap test that keeps the report mutex out of the normal path. Relaxed order is enough
  // because ReportTransferDrops compares the total again under its own mutex.
  if (dropped != drops_seen_[side].load(std::memory_order_relaxed)) {
    drops_seen_[side].store(dropped, std::memory_order_relaxed);
    ReportTransferDrops(reference, dropped, false);
  }
  (reference ? policy.ref_round_bytes : policy.mic_round_bytes)
      .fetch_add(static_cast<uint64_t>(len));
  // Counted before the pending mark is set, so a command that sees the mark also finds the count.
  pushed_bytes_[side].fetch_add(len);
  // Reference waits for the microphone push that mostly follows (ConvEngine::kRefQueued).
  const uint32_t queued = reference ? kRefQueued : kPushQueued;
  // Marking and reading the old bits is one atomic step, so of several pushes at once only the one
  // that finds no queued mark posts a command.
  const uint32_t was = pushes_pending_.fetch_or((reference ? kPushRef : kPushMic) | queued);
  // A reference push relies on either kind of queued command, a microphone push only on a
  // microphone one. So after a delayed reference command is queued, a microphone push still posts
  // its own at once, and that command takes both sides.
  if ((was & (reference ? kPushQueued | kRefQueued : kPushQueued)) != 0) {
    return kSuccess;  // the queued command takes it
  }
  EasyMessage push;
  push.what = reference ? MSG_CONV_CMD_PUSH_REF : MSG_CONV_CMD_PUSH_DATA;
  push.len = len;
  // Microphone commands are posted without delay; reference ones wait the time last set by
  // HandleConvCmdPushes.
  const int posted = Post(push, reference ? ref_hold_ns_.load() : 0);
  // Clears only the queued mark. The audio and its pending bit remain, and the next push posts
  // again instead of relying on a command that does not exist.
  if (posted != kSuccess) pushes_pending_.fetch_and(~queued);
  return posted;
}

// Logs at most about one line a second for each side, with the first loss logged at once. If 640
// bytes are lost in all at 0 ms, 1280 at 300 ms and 1920 at 1100 ms, the second call is silent and
// the third reports 1280 new bytes. A final report ignores the interval.
void ConvEngine::ReportTransferDrops(bool reference, uint64_t dropped_total, bool final_report) {
  constexpr int64_t kEveryMs = 1000;
  const int side = reference ? 1 : 0;
  // The steady clock is used so that a change of the wall clock cannot stretch or shorten the
  // interval.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  uint64_t fresh = 0;
  {
    std::lock_guard<std::mutex> lock(drop_report_mutex_);
    // Totals can arrive out of order from several threads; one that is not above the reported
    // total brings nothing new.
    if (dropped_total <= drops_reported_[side]) return;
    if (!final_report && drops_reported_[side] != 0 && now - drop_report_ms_[side] < kEveryMs) {
      return;  // the next report, or the one at disconnect, counts these too
    }
    // Computed and recorded under the mutex, so two threads cannot report the same bytes; the line
    // itself is written after the lock is released.
    fresh = dropped_total - drops_reported_[side];
    drops_reported_[side] = dropped_total;
    drop_report_ms_[side] = now;
  }
  logsdk::Log::w(kTag, __LINE__,
                 "[%p] %s transfer ring full, the engine fell behind: dropped the oldest %llu "
                 "bytes (%llu in all)",
                 owner_id, reference ? "ref" : "mic", static_cast<unsigned long long>(fresh),
                 static_cast<unsigned long long>(dropped_total));
}

// Flushes for both sides the losses the interval held back. A side with nothing new logs nothing.
void ConvEngine::ReportUnreportedTransferDrops() {
  for (const bool reference : {false, true}) {
    ReportTransferDrops(reference, GetDroppedHostAudioBytes(reference), true);
  }
}

uint64_t ConvEngine::GetDroppedHostAudioBytes(bool reference) {
  BlockRingBuffer& ring = reference ? audio_process_handler->ref_transfer_ringbuffer_
                                    : audio_process_handler->mic_transfer_ringbuffer_;
  return ring.BlockRingbufferDroppedBytes();
}

int ConvEngine::UpdateResponseData(const char* json) {
  // This call waits for the engine thread to run the command, so from that very thread it would be
  // waiting for itself.
  if (OnEngineThread()) return kInvalidState;
  std::lock_guard<std::mutex> lock(api_mutex);
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  if (json == nullptr) return kInvalidParameters;
  // The text may carry credentials: only its length is logged.
  const size_t bytes = std::strlen(json);
  // A text of 1024 bytes is still announced at info level, one of 1025 at debug level.
  if (bytes <= kInfoTextLimit) {
    logsdk::Log::i(kTag, __LINE__,
                   "[%p] Send RequestToRespond with state(%s) and dialog(%s), input (%zubytes) -->>",
                   owner_id, policy->GetSessionState(-1).c_str(),
                   policy->GetDialogState(-1).c_str(), bytes);
  } else {
    logsdk::Log::d(kTag, __LINE__,
                   "[%p] Send RequestToRespond with state(%s) and dialog(%s), input (%zubytes) -->>",
                   owner_id, policy->GetSessionState(-1).c_str(),
                   policy->GetDialogState(-1).c_str(), bytes);
  }
  const int check = policy->CheckTaskState("UpdateResponseData");
  // Unlike in the audio pushes, a skipped action is passed back to the caller, not turned into
  // success.
  if (check != 0) return check;
  // Parsed only to reject malformed input before anything is queued; the command carries the
  // original text, not this value.
  convjson::Value root;
  if (!json::Parse(std::string(json, bytes), &root)) {
    logsdk::Log::e(kTag, __LINE__, "[%p] wrong json format", owner_id);
    return kInvalidParameters;
  }
  EasyMessage request;
  request.what = MSG_CONV_CMD_REQUEST_TO_RESPOND;
  // The message owns the text from here, and it is freed when the command ends or is discarded.
  if (!AttachTextPayload(request, json)) return kOutOfMemory;
  const auto waits = test_hooks::GetEngineWaits();
  bool timed_out = false;
  const int result = PostAndWait(request, Millis(waits.command_ms), &timed_out);
  if (timed_out) {
    logsdk::Log::w(kTag, __LINE__, "[%p] wait MSG_CONV_CMD_REQUEST_TO_RESPOND timeout(%d).",
                   owner_id, waits.command_ms / 1000);
    return kInteractionProtocolTimeout;
  }
  if (result != 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] handle MSG_CONV_CMD_REQUEST_TO_RESPOND error %d",
                   owner_id, result);
  }
  return result;
}

// Queues the message and returns without waiting, so the result only tells whether it was posted.
// The text is not checked as JSON here.
int ConvEngine::GetResponse(const char* json) {
  if (OnEngineThread()) return kInvalidState;
  std::lock_guard<std::mutex> lock(api_mutex);
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  // Must come before the log line, which takes the length of the text.
  if (json == nullptr) return kInvalidParameters;
  logsdk::Log::i(kTag, __LINE__, "[%p] Get Response(%zubytes) from user with state(%s) and dialog(%s) -->>",
                 owner_id, std::strlen(json), policy->GetSessionState(-1).c_str(),
                 policy->GetDialogState(-1).c_str());
  const int check = policy->CheckTaskState("GetResponse");
  if (check != 0) return check;
  EasyMessage response;
  response.what = MSG_CONV_CMD_GET_RESPONSE_FROM_USER;
  if (!AttachTextPayload(response, json)) return kOutOfMemory;
  return Post(response);
}

// Reads a single atomic without a lock, so two calls in a row may describe different moments.
// Errors share the int return with the state values.
int ConvEngine::GetState(StateType type) {
  std::shared_ptr<ConvProcessPolicy> policy = RequirePolicy();
  if (!policy) return kUninitialized;
  // The cast lets a number outside the enum, as a host might pass, reach the default case.
  switch (static_cast<int>(type)) {
    case kDialogState: return policy->conv_dialog_state.load();
    case kConnectionState: return policy->connected.load();
    case kInterruptionPolicy: return policy->interruption_policy.load();
    case kMicState: return policy->mic_state.load();
    case kPlayerState: return policy->player_state.load();
    case kAppState: return policy->app_state.load();
    default:
      logsdk::Log::e(kTag, __LINE__, "[%p] invalid StateType!", owner_id);
      return kInvalidStateType;
  }
}

// Answers only "keywords_list". Another name, a null name or a missing audio engine gives an empty
// string, so the caller cannot tell these apart from an empty list.
std::string ConvEngine::GetParameter(const char* name) {
  // Null is replaced first, because building a std::string from a null pointer is undefined.
  const std::string key = name != nullptr ? name : "";
  logsdk::Log::d(kTag, __LINE__, "[%p] GetParameter -->> %s", owner_id, key.c_str());
  std::string answer;
  if (key == "keywords_list") {
    if (std::shared_ptr<AudioEngine> audio = GetAudioEngine()) answer = audio->GetKeywords();
  }
  logsdk::Log::d(kTag, __LINE__, "[%p] GetParameter %s done.", owner_id, answer.c_str());
  return answer;
}

}  // namespace convsdk
