/*
 * Carries microphone and reference audio from two transfer rings through two working rings into
 * the audio engine, frame by frame. A poster takes a ticket and sends an update command;
 * HandleMessage runs it under mutex_ and raises a done counter, which waiters compare with their
 * ticket. Both update handlers end in FrameLoop, which pairs a microphone frame with the reference
 * at hand. Initialization must come first, since it sizes the rings and buffers, and release
 * empties the rings again. Locks are taken in the order mutex_, the update mutex of the kind, then
 * frame_mutex_.
 */
#include "convsdk/engine/audio_process_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/policy_dump.h"
#include "convsdk/interaction/conv_process_policy.h"
#include "convsdk/utils/data_utils.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/time_utils.h"

namespace convsdk {
namespace {

constexpr const char* kTag = "AudioProcessHandler";
constexpr int kResidentBlocks = 32;

// Ring sizes: `block` bytes per resident block (even), `total` = 32 blocks.
struct RingSize {
  int64_t block = 0;
  int64_t total = 0;
};

// Rounds a byte count up to 32 equal blocks of even size. 1000 bytes give blocks of 32 and a total
// of 1024; 1100 bytes give 35, made even as 36, and a total of 1152. Zero or less counts as 1 byte
// and gives blocks of 2 and a total of 64.
RingSize ResidentSize(int64_t bytes) {
  RingSize size;
  if (bytes < 1) bytes = 1;
  int64_t block = (bytes + kResidentBlocks - 1) / kResidentBlocks;
  block += block & 1;  // whole 16-bit samples per block
  size.block = block;
  size.total = block * kResidentBlocks;
  return size;
}

// Building the time texts of the verbose lines costs more than a frame's other work.
bool LogVerboseOn() {
  using logsdk::Log;
  // Verbose lines have two ways out, the log itself and an installed handler with its own level;
  // one of them being open is enough.
  return Log::silence_log_level.load() <= logsdk::LogLevelVerbose ||
         (Log::log_method.load() != nullptr &&
          Log::silence_log_handler_level.load() <= logsdk::LogLevelVerbose);
}

// The result goes straight into a %s, so a missing policy or an unnamed state yields a text and
// not null.
const char* StateName(ConvProcessPolicy* policy) {
  if (policy == nullptr) return "Unknown";
  const char* name = GetSessionStateName(policy->conv_session_state.load());
  return name != nullptr ? name : "Unknown";
}

}  // namespace

// A null engine is accepted here, which is why the methods below test conv_engine_ before using
// it.
AudioProcessHandler::AudioProcessHandler(ConvEngine* engine) : conv_engine_(engine) {
  if (engine != nullptr) owner_id_ = engine->GetOwnerId();
}

AudioProcessHandler::~AudioProcessHandler() {
  logsdk::Log::d(kTag, __LINE__, "[%p] AudioProcessHandler destructor", owner_id_);
  mic_buffer_.reset();
  ref_buffer_.reset();
  logsdk::Log::d(kTag, __LINE__, "[%p] AudioProcessHandler destructor done", owner_id_);
}

// Runs one command with mutex_ held throughout, so a waiter sees its result and the counter change
// together. The return value is 0 whatever happened; the outcome is in result_ and the fields of
// the command's kind.
int AudioProcessHandler::HandleMessage(EasyMessage& msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (msg.what) {
    case MSG_AUDIO_CMD_INIT:
      result_ = HandleAudioCmdInit(msg);
      init_cond_.notify_all();
      break;
    case MSG_AUDIO_CMD_RELEASE:
      logsdk::Log::d(kTag, __LINE__, "[%p] HandleMessage[AUDIO RELEASE]", owner_id_);
      result_ = HandleAudioCmdRelease(msg);
      // The exit is requested after the rings are released, so the thread does not leave before
      // this command has done its work.
      if (conv_engine_ != nullptr) {
        if (auto thread = conv_engine_->GetAudioProcessThread()) thread->RequestExit();
      }
      init_cond_.notify_all();
      logsdk::Log::i(kTag, __LINE__, "[%p] HandleMessage[AUDIO RELEASE] done", owner_id_);
      break;
    case MSG_AUDIO_CMD_UPDATE_AUDIO:
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO PUSH DATA]", owner_id_);
      result_ = HandleAudioCmdUpdateAudio(msg);
      // The result is stored before the counter is raised, as waiters test the counter and then
      // read the result. All waiters are woken because they may hold different tickets.
      update_audio_result_ = result_;
      ++update_audio_done_;
      update_audio_cond_.notify_all();
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO PUSH DATA] done", owner_id_);
      break;
    case MSG_AUDIO_CMD_UPDATE_REF:
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO SEND REF]", owner_id_);
      result_ = HandleAudioCmdUpdateRef(msg);
      update_ref_result_ = result_;
      ++update_ref_done_;
      update_ref_cond_.notify_all();
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO SEND REF] done", owner_id_);
      break;
    default:
      logsdk::Log::w(kTag, __LINE__, "[%p] occur unknown msg[%d]", owner_id_, msg.what);
      break;
  }
  return 0;
}

// Completes an update that will not be run. If it were not counted, its waiter would sleep until
// the timeout and the done counter would stay one behind for later tickets too. It counts as a
// success; other commands have no ticket and are ignored.
void AudioProcessHandler::Discard(EasyMessage& msg) {
  if (msg.what != MSG_AUDIO_CMD_UPDATE_AUDIO && msg.what != MSG_AUDIO_CMD_UPDATE_REF) return;
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = kSuccess;
  if (msg.what == MSG_AUDIO_CMD_UPDATE_AUDIO) {
    update_audio_result_ = kSuccess;
    ++update_audio_done_;
    update_audio_cond_.notify_all();
  } else {
    update_ref_result_ = kSuccess;
    ++update_ref_done_;
    update_ref_cond_.notify_all();
  }
}

// Queues an update and blocks until it has run or the time is up. The ticket is drawn and the
// message sent under one lock, so tickets follow the order of the queue; the handler can get at
// mutex_ once the wait lets go of it.
int AudioProcessHandler::PostUpdateAndWait(const std::shared_ptr<EasyLooper>& looper,
                                           const std::shared_ptr<AudioProcessHandler>& self,
                                           int what, const EasyMessage& msg, int timeout_ms) {
  const bool audio = what == MSG_AUDIO_CMD_UPDATE_AUDIO;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t ticket = audio ? ++update_audio_posted_ : ++update_ref_posted_;
  EasyMessage update = msg;
  update.what = what;
  looper->SendMessage(self, update);
  std::condition_variable& cond = audio ? update_audio_cond_ : update_ref_cond_;
  // The wait ends when the counter reaches the ticket: with ticket 7 a count of 6 waits, while 7
  // or 8 passes. A timeout of zero or less checks once without sleeping.
  const bool done =
      cond.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                    [&] { return (audio ? update_audio_done_ : update_ref_done_) >= ticket; });
  if (!done) {
    result_ = kInitTimeout;
    return kInitTimeout;
  }
  return result_;
}

// Hands over an update without waiting for its result and returns the ticket for WaitUpdate. When
// the cycle runs inline, that ticket is already done on return, so the later wait ends at once.
uint64_t AudioProcessHandler::PostUpdate(const std::shared_ptr<EasyLooper>& looper,
                                         const std::shared_ptr<AudioProcessHandler>& self,
                                         int what, const EasyMessage& msg) {
  const bool audio = what == MSG_AUDIO_CMD_UPDATE_AUDIO;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t ticket = audio ? ++update_audio_posted_ : ++update_ref_posted_;
  EasyMessage update = msg;
  update.what = what;
  // An idle audio thread is not woken for a frame: the poster, which holds the frame, runs
  // the cycle itself as that thread's message (claimed under `mutex_`, so tickets stay in
  // order). A busy or stalled thread gets the message queued as before.
  if (!looper->TryBeginInlineDispatch()) {
    looper->SendMessage(self, update);
    return ticket;
  }
  // HandleMessage locks mutex_ itself and the mutex is not recursive, so it has to be free before
  // the call.
  lock.unlock();
  // Ends the claim on the looper however this scope is left, an exception included; otherwise the
  // audio thread would stay shut out.
  struct EndInline {
    EasyLooper* looper;
    ~EndInline() { looper->EndInlineDispatch(); }
  } end{looper.get()};
  (void)HandleMessage(update);
  return ticket;
}

// Takes a point in time and not a duration, so a caller who waits for a microphone and a reference
// ticket with the same deadline spends one time budget on both.
int AudioProcessHandler::WaitUpdate(int what, uint64_t ticket,
                                    std::chrono::steady_clock::time_point deadline) {
  const bool audio = what == MSG_AUDIO_CMD_UPDATE_AUDIO;
  std::unique_lock<std::mutex> lock(mutex_);
  std::condition_variable& cond = audio ? update_audio_cond_ : update_ref_cond_;
  const bool done = cond.wait_until(
      lock, deadline, [&] { return (audio ? update_audio_done_ : update_ref_done_) >= ticket; });
  // A timeout does not withdraw the command: it may still run later and raise the counter.
  if (!done) return kInitTimeout;
  // Later commands of the same kind are posted only after this wait, so the last result is
  // this command's.
  return audio ? update_audio_result_ : update_ref_result_;
}

// Reads an atomic, so it does not have to wait for mutex_ while a command is running.
int AudioProcessHandler::GetInitResult() { return init_result_.load(); }

// Sizes and creates the rings, then the frame buffers. The first failure ends the setup, and the
// buffers are swapped in only when the rings and the allocations have all succeeded.
int AudioProcessHandler::HandleAudioCmdInit(EasyMessage& msg) {
  (void)msg;
  if (conv_engine_ == nullptr) return kUninitialized;
  const ConvConfig& config = conv_engine_->GetConvConfig();
  const QspConfig& qsp = config.qsp_config;
  // A rate that is not set falls back to the default, which also keeps the division below from
  // dividing by zero.
  const int in = qsp.GetSampleRate() >= 1 ? qsp.GetSampleRate() : ConvConfig::kDefaultInSampleRate;
  const int out =
      qsp.GetOutSampleRate() >= 1 ? qsp.GetOutSampleRate() : ConvConfig::kDefaultOutSampleRate;
  const int64_t n = config.GetMicRingbufSize();
  // The reference rings hold as long as the microphone rings, whatever the rate ratio.
  const RingSize mic = ResidentSize(n);
  // Scales the size by the rate ratio, rounded up. With 128000 bytes, 16000 Hz in and 24000 Hz
  // out, the result is 192000. The product is 3072000000, beyond 32 bits, hence the 64-bit count.
  const RingSize ref = ResidentSize((n * out + in - 1) / in);

  struct BlockRing {
    BlockRingBuffer* ring;
    const char* name;
    RingSize size;
    int rate;
    const char* error;
  };
  // A transfer ring and the working ring behind it have the same size, so a full transfer ring
  // fits into an empty working one.
  const BlockRing block_rings[] = {
      {&mic_transfer_ringbuffer_, "mic_transfer", mic, in,
       "[%p] init mic transfer ringbuffer failed"},
      {&ref_transfer_ringbuffer_, "ref_transfer", ref, out,
       "[%p] init ref transfer ringbuffer failed"},
      {&mic_ring_buffer_, "mic", mic, in, "[%p] init mic ringbuffer failed"},
      {&ref_ring_buffer_, "ref", ref, out, "[%p] init ref ringbuffer failed"},
  };
  int ret = 0;
  for (const BlockRing& b : block_rings) {
    // The ring takes its size as an int. A total that does not fit is turned into an error here
    // and not cut short by the cast.
    const bool fits = b.size.total <= INT32_MAX;
    ret = fits ? b.ring->BlockRingbufferInit(b.name, static_cast<int>(b.size.total), b.rate, true,
                                             static_cast<int>(b.size.block), kResidentBlocks)
               : -53;
    // A ring that got fewer blocks than asked has no room for its audio either.
    if (ret == 0 && fits) {
      if (b.ring->GetBlockInfo().size() != static_cast<size_t>(kResidentBlocks)) {
        ret = kOutOfMemory;
      }
    }
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, b.error, owner_id_);
      break;
    }
  }
  struct ByteRing {
    RingBuffer* ring;
    const char* name;
    const char* error;
  };
  const ByteRing byte_rings[] = {
      {&asr_ring_buffer_, "asr", "[%p] init asr ringbuffer failed"},
      {&qsp_ring_buffer_, "qsp", "[%p] init qsp ringbuffer failed"},
      {&qsp_encoded_ring_buffer_, "qsp_encoded", "[%p] init qsp encoded ringbuffer failed"},
      {&kws_ring_buffer_, "kws", "[%p] init kws ringbuffer failed"},
  };
  // The condition on ret skips these rings when a block ring failed, and ends the loop at the
  // first failure here. They take the configured size as it is, without rounding to blocks.
  for (size_t i = 0; ret == 0 && i < sizeof(byte_rings) / sizeof(byte_rings[0]); ++i) {
    ret = byte_rings[i].ring->ringbufferInit(byte_rings[i].name, static_cast<int>(n), in);
    if (ret != 0) logsdk::Log::e(kTag, __LINE__, byte_rings[i].error, owner_id_);
  }

  // Two bytes per sample. The reference frame has four bytes per sample of its length, room for
  // two shares: a length of 320 gives 640 microphone bytes, and a reference length of 480 gives
  // 1920 bytes where one share is 960. FrameLoop uses the extra share to catch up.
  const int frame = 2 * config.GetFrameLen();
  const int ref_frame = 4 * config.GetRefFrameLen();
  if (ret == 0) {
    // One send-path buffer holds a PCM frame, an encoder chunk or the largest packet.
    const int max_encoded = std::max(frame, kMaxEncodedSend + kOggOpusEncodeChunk);
    // Allocated into locals and without exceptions: if one allocation fails, the others are freed
    // on leaving the block and the members keep what they had.
    std::unique_ptr<uint8_t[]> mic_buffer(new (std::nothrow) uint8_t[mic.total]);
    std::unique_ptr<uint8_t[]> ref_buffer(new (std::nothrow) uint8_t[ref.total]);
    // The buffer has at least one byte, but mic_frame_size_ keeps the computed value, and
    // FrameLoop refuses to run when that is below 1.
    std::unique_ptr<uint8_t[]> mic_frame(new (std::nothrow) uint8_t[frame > 0 ? frame : 1]);
    std::unique_ptr<uint8_t[]> ref_frame_buf(new (std::nothrow)
                                                 uint8_t[ref_frame > 0 ? ref_frame : 1]);
    std::unique_ptr<uint8_t[]> send(new (std::nothrow) uint8_t[max_encoded]);
    std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[max_encoded]);
    if (!mic_buffer || !ref_buffer || !mic_frame || !ref_frame_buf || !send || !packet) {
      logsdk::Log::e(kTag, __LINE__, "[%p] init audio frame buffers failed", owner_id_);
      ret = kOutOfMemory;
    } else {
      // std::lock takes the two update mutexes without risk of deadlock, and the guards adopt
      // them. frame_mutex_ follows, as in the update handlers. Holding these and send_mutex_
      // together means no cycle can see a new buffer with an old size.
      std::lock(update_audio_mutex_, update_ref_mutex_);
      std::lock_guard<std::mutex> audio_lock(update_audio_mutex_, std::adopt_lock);
      std::lock_guard<std::mutex> ref_lock(update_ref_mutex_, std::adopt_lock);
      std::lock_guard<std::mutex> frame_lock(frame_mutex_);
      std::lock_guard<std::mutex> send_lock(send_mutex_);
      mic_buffer_ = std::move(mic_buffer);
      mic_buffer_size_ = static_cast<int32_t>(mic.total);
      ref_buffer_ = std::move(ref_buffer);
      ref_buffer_size_ = static_cast<int32_t>(ref.total);
      mic_frame_ = std::move(mic_frame);
      mic_frame_size_ = frame;
      ref_frame_ = std::move(ref_frame_buf);
      ref_frame_size_ = ref_frame > 0 ? ref_frame : 0;
      send_buffer_ = std::move(send);
      packet_buffer_ = std::move(packet);
      send_buffer_size_ = max_encoded;
    }
  }
  // Published last, when rings and buffers are in place, because GetInitResult may be read from
  // another thread without a lock.
  init_result_.store(ret);
  return ret;
}

// Empties the rings only. The frame buffers and their sizes stay until the next initialization
// replaces them or the handler is destroyed.
int AudioProcessHandler::HandleAudioCmdRelease(EasyMessage& msg) {
  (void)msg;
  mic_transfer_ringbuffer_.BlockRingbufferDeinit();
  ref_transfer_ringbuffer_.BlockRingbufferDeinit();
  mic_ring_buffer_.BlockRingbufferDeinit();
  ref_ring_buffer_.BlockRingbufferDeinit();
  asr_ring_buffer_.ringbufferDeinit();
  qsp_ring_buffer_.ringbufferDeinit();
  qsp_encoded_ring_buffer_.ringbufferDeinit();
  kws_ring_buffer_.ringbufferDeinit();
  return 0;
}

// Asks the policy what the engine may do with this audio; the first permitted action wins,
// detector only before the echo canceller. The canceller-only mode is considered for microphone
// audio alone, so a reference update in that state gets the combined mode or none.
int AudioProcessHandler::WorkType(WorkSource source) {
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  if (!policy) return AudioEngine::kWorkNone;
  // Made once: a step name built per frame would allocate per frame. Never destroyed, so
  // that exit cannot free them under a frame still running.
  static const std::string& kOnlyVad = *new std::string("UpdateDataOnlyVad");
  static const std::string& kOnlyAec = *new std::string("UpdateDataOnlyAec");
  static const std::string& kAecVad = *new std::string("UpdateDataAecVad");
  if (policy->CheckAction(kOnlyVad)) return AudioEngine::kWorkOnlyVad;
  if (source == WorkSource::kAudio && policy->CheckAction(kOnlyAec)) {
    return AudioEngine::kWorkOnlyAec;
  }
  return policy->CheckAction(kAecVad) ? AudioEngine::kWorkAecVad : AudioEngine::kWorkNone;
}

// Moves waiting microphone audio from the transfer ring to the working ring, then runs frames. One
// read can take audio of several posts, so a later command may find nothing left, and that is a
// success. update_audio_mutex_ protects mic_buffer_ during this.
int AudioProcessHandler::HandleAudioCmdUpdateAudio(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(update_audio_mutex_);
  const int type = WorkType(WorkSource::kAudio);
  const int held = mic_transfer_ringbuffer_.BlockRingbufferGetFilledLocked();
  // The size is 0 until initialization has supplied the buffer, so an early command ends here
  // without touching it.
  if (held <= 0 || mic_buffer_size_ <= 0) return 0;
  uint64_t ts = 0;
  const uint32_t got = mic_transfer_ringbuffer_.BlockRingbufferReadChar(
      mic_buffer_.get(), static_cast<uint32_t>(mic_buffer_size_), &ts);
  if (got == 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] get zero from mic_transfer_ringbuffer!!!", owner_id_);
    return 0;
  }
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  logsdk::Log::v(kTag, __LINE__, "[%p] update %dbytes mic data(%p), current sesseion_state(%s).",
                 owner_id_, static_cast<int>(got), static_cast<void*>(mic_buffer_.get()),
                 StateName(policy.get()));
  // A level nobody takes is neither computed nor sent: the callback thread sleeps.
  if (policy && policy->conv_dialog_state.load() == kConvDialogListening &&
      conv_engine_->GetEngineListener().on_event != nullptr &&
      conv_engine_->GetConvConfig().GetSoundLevelEvents()) {
    // The level is computed over the whole batch just read, so there is one event per command and
    // not one per engine frame.
    int level = 0;
    float db = 0.0f;
    DataUtils::CalSoundLevelInDB(reinterpret_cast<const char*>(mic_buffer_.get()),
                                 static_cast<int>(got), &level, &db);
    ConvEvent event(db, level, conv_engine_->GetConvConfig().GetDialogId());
    policy->AbsCallbackEventToUser(event, "HandleAudioCmdUpdateAudio", 186);
  }
  if (policy) {
    AppendPolicyDump(*policy, policy->ori_mic_after_transfer_dump, mic_buffer_.get(),
                     static_cast<int>(got));
  }
  // A result of 0 means the ring refused the audio, and this batch is dropped. The frame loop
  // still runs, and by emptying the ring it makes room for the next batch.
  if (mic_ring_buffer_.BlockRingbufferWrite(mic_buffer_.get(), got, ts) == 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] ring buffer of mic is full, cannot write buffer.",
                   owner_id_);
  } else if (LogVerboseOn()) {
    logsdk::Log::v(kTag, __LINE__, "[%p] write buffer %p %d bytes into mic ringbuffer with ts(%s).",
                   owner_id_, static_cast<void*>(mic_buffer_.get()), static_cast<int>(got),
                   TimeUtils::GetDateFromTimestampMs(ts).c_str());
  }
  return FrameLoop(type, false);
}

// The counterpart for the reference side, with its own mutex and buffer, so that both sides can
// fill their rings at the same time.
int AudioProcessHandler::HandleAudioCmdUpdateRef(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(update_ref_mutex_);
  const int type = WorkType(WorkSource::kRef);
  const int held = ref_transfer_ringbuffer_.BlockRingbufferGetFilledLocked();
  if (held <= 0 || ref_buffer_size_ <= 0) return 0;
  uint64_t ts = 0;
  const uint32_t got = ref_transfer_ringbuffer_.BlockRingbufferReadChar(
      ref_buffer_.get(), static_cast<uint32_t>(ref_buffer_size_), &ts);
  if (got == 0) return 0;
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  logsdk::Log::v(kTag, __LINE__, "[%p] update %dbytes ref data(%p), current sesseion_state(%s).",
                 owner_id_, static_cast<int>(got), static_cast<void*>(ref_buffer_.get()),
                 StateName(policy.get()));
  if (policy) {
    AppendPolicyDump(*policy, policy->ori_ref_after_transfer_dump, ref_buffer_.get(),
                     static_cast<int>(got));
  }
  if (ref_ring_buffer_.BlockRingbufferWrite(ref_buffer_.get(), got, ts) == 0) {
    logsdk::Log::w(kTag, __LINE__, "[%p] ring buffer of ref is full, cannot write buffer.",
                   owner_id_);
  } else if (LogVerboseOn()) {
    logsdk::Log::v(kTag, __LINE__, "[%p] write buffer %p %d bytes into ref ringbuffer with ts(%s).",
                   owner_id_, static_cast<void*>(ref_buffer_.get()), static_cast<int>(got),
                   TimeUtils::GetDateFromTimestampMs(ts).c_str());
  }
  // Reference alone does not drive the engine. It stays in its ring until a microphone frame comes
  // to take it along.
  if (mic_ring_buffer_.BlockRingbufferEmpty()) return 0;
  return FrameLoop(type, true);
}

// Feeds the engine until the microphone ring is empty or a frame fails. Both update handlers come
// here under different mutexes, so frame_mutex_ is what keeps them from sharing the frame buffers
// and mixing the order of frames.
int AudioProcessHandler::FrameLoop(int work_type, bool from_ref) {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  if (mic_ring_buffer_.BlockRingbufferEmpty()) {
    logsdk::Log::w(kTag, __LINE__, "[%p] mic ringbuffer is empty!", owner_id_);
    return 0;
  }
  if (mic_frame_size_ < 1 || !mic_frame_) {
    logsdk::Log::e(kTag, __LINE__, "[%p] invalid frame_len !!!", owner_id_);
    return kInvalidParameters;
  }
  // The shared pointers keep engine and policy alive for the whole loop, even if the owner lets go
  // of them meanwhile.
  std::shared_ptr<AudioEngine> audio =
      conv_engine_ != nullptr ? conv_engine_->GetAudioEngine() : nullptr;
  std::shared_ptr<ConvProcessPolicy> policy =
      conv_engine_ != nullptr ? conv_engine_->GetProcessPolicy() : nullptr;
  const bool verbose = LogVerboseOn();
  int result = 0;
  for (;;) {
    // Clears the last frame, so that after a short read the rest of the buffer is silence and not
    // old audio.
    std::memset(mic_frame_.get(), 0, static_cast<size_t>(mic_frame_size_));
    if (ref_frame_size_ > 0) std::memset(ref_frame_.get(), 0, static_cast<size_t>(ref_frame_size_));
    uint64_t mic_ts = 0;
    const uint32_t mic_len = mic_ring_buffer_.BlockRingbufferReadChar(
        mic_frame_.get(), static_cast<uint32_t>(mic_frame_size_), &mic_ts);
    // The usual way out: the ring has no more audio, and result still holds the 0 of the last
    // frame.
    if (mic_len == 0) break;
    if (verbose) {
      logsdk::Log::v(kTag, __LINE__, "[%p] read %dbytes from mic_ring_buffer with ts(%s).",
                     owner_id_, static_cast<int>(mic_len),
                     TimeUtils::GetDateFromTimestampMs(mic_ts).c_str());
    }
    uint32_t ref_len = 0;
    uint64_t ref_ts = 0;
    const int ref_held = ref_ring_buffer_.BlockRingbufferGetFilledLocked();
    // A frame takes up to twice its share of reference, so reference that came late catches
    // up; but never more than the echo canceller keeps: reference far ahead of the
    // microphone waits here for the frames it belongs to rather than being pushed out there.
    const size_t room = audio && ref_held >= 1 ? audio->AecReferenceRoom() : SIZE_MAX;
    // The smallest of frame size, held bytes and room decides. With a 1920-byte frame, 2500 held
    // and room for 1000, it takes 1000; without the room limit it would take 1920. A negative fill
    // level becomes 0 first, as the cast to size_t would make it huge.
    const int ref_take = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(std::min(ref_frame_size_, std::max(ref_held, 0))), room));
    // With nothing to take, ref_len stays 0 and the microphone frame goes on without waiting for
    // reference.
    if (ref_take >= 1) {
      const uint32_t want = static_cast<uint32_t>(ref_take);
      ref_len = ref_ring_buffer_.BlockRingbufferReadChar(ref_frame_.get(), want, &ref_ts);
      if (verbose) {
        if (from_ref) {
          logsdk::Log::v(kTag, __LINE__,
                         "[%p] read %dbytes from ref_ring_buffer with ts(%s) into buffer %p.",
                         owner_id_, static_cast<int>(ref_len),
                         TimeUtils::GetDateFromTimestampMs(ref_ts).c_str(),
                         static_cast<void*>(ref_frame_.get()));
        } else {
          logsdk::Log::v(kTag, __LINE__,
                         "[%p] read %dbytes from ref_ring_buffer with ts(%s) into buffer(%p).",
                         owner_id_, static_cast<int>(ref_len),
                         TimeUtils::GetDateFromTimestampMs(ref_ts).c_str(),
                         static_cast<void*>(ref_frame_.get()));
        }
      }
      if (ref_len < want) {
        logsdk::Log::w(kTag, __LINE__,
                       "[%p] want to read %dbytes from ref_ring_buffer_, but %dbytes.", owner_id_,
                       static_cast<int>(want), static_cast<int>(ref_len));
      }
    }
    if (policy) {
      AppendPolicyDump(*policy, policy->ori_mic_before_engine_dump, mic_frame_.get(),
                       static_cast<int>(mic_len));
      if (ref_len > 0) {
        AppendPolicyDump(*policy, policy->ori_ref_before_engine_dump, ref_frame_.get(),
                         static_cast<int>(ref_len));
      }
    }
    result = audio ? audio->UpdateAudioData(mic_frame_.get(), static_cast<int>(mic_len), mic_ts,
                                            ref_frame_.get(), static_cast<int>(ref_len), ref_ts,
                                            static_cast<AudioEngine::EngineWorkType>(work_type))
                   : kUninitialized;
    // The failed frame has already left the ring and is not tried again; what is still held waits
    // for the next update. Without an engine the loop ends here after its first frame.
    if (result != 0) {
      logsdk::Log::e(kTag, __LINE__, "[%p] UpdateAudioData in audio_engine failed:%d", owner_id_,
                     result);
      break;
    }
    logsdk::Log::v(kTag, __LINE__,
                   "[%p] ready to update audio (%d+%d) bytes into audio_engine, ret:%d, work "
                   "type(%d), remainder mic/ref is (%d/%d)bytes.",
                   owner_id_, static_cast<int>(mic_len), static_cast<int>(ref_len), 0, work_type,
                   mic_ring_buffer_.BlockRingbufferGetFilledLocked(),
                   ref_ring_buffer_.BlockRingbufferGetFilledLocked());
  }
  return result;
}

// The send path lives in audio_send_path.cpp; calling it from here keeps it linked with the
// rest of the handler whatever order the static libraries are searched in.
int AudioProcessHandler::HandleAudioCmdSendAudio(EasyMessage& msg) { return SendAudio(msg); }

// Passes reference audio from the message straight to the engine, with no microphone part and
// without the rings. The bytes are in data2 and len2, the timestamp in param5 and the work type in
// param1. Without an engine nothing is done and the result is 0.
int AudioProcessHandler::HandleAudioCmdPushRef(EasyMessage& msg) {
  // The same mutex as for reference updates, so directly pushed reference does not overlap with
  // one of those.
  std::lock_guard<std::mutex> lock(update_ref_mutex_);
  logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO PUSH REF] ref_data:%p", owner_id_,
                 msg.data2);
  int ret = 0;
  if (conv_engine_ != nullptr) {
    if (auto audio = conv_engine_->GetAudioEngine()) {
      ret = audio->UpdateAudioData(nullptr, 0, 0, static_cast<const uint8_t*>(msg.data2), msg.len2,
                                   static_cast<uint64_t>(msg.param5),
                                   static_cast<AudioEngine::EngineWorkType>(msg.param1));
    }
  }
  logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO PUSH REF] done", owner_id_);
  return ret;
}

}  // namespace convsdk
