/*
 * Turns loose blocks of microphone and playback audio into equal frame pairs and queues them to
 * the echo canceller's worker. UpdateAudio writes the microphone bytes to one ring and the
 * reference, resampled if the rates differ, to another; AlignBufferAndSend then takes frames from
 * both, holding the microphone back while a late reference may still come. Send queues each pair,
 * and the worker is woken once at the end of the push. Create must succeed before audio is pushed.
 * mutex_ guards the rings, the player state and the pairing state, while processed frames are
 * fetched straight from the handler.
 */
#include "frontend_dsp/aec_frontend_aligner.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>

#include "convsdk/utils/log.h"

namespace {

constexpr const char* kTag = "AEC_ALIGNER";
constexpr const char* kBufferTag = "[AEC_INPUT_BUFFER]";
constexpr int kEngineRate = 16000;  // Hz: the echo canceller's models are made for it
// Speex takes qualities from 0 to 10; 10 filters best and costs the most CPU.
constexpr int kResamplerQuality = 10;

}  // namespace

void CircularBuffer::ResetCapacity(size_t size) {
  storage_.assign(size, 0);
  total_ = 0;
  wpos_ = rpos_ = count_ = 0;
}

void CircularBuffer::Clear() {
  total_ = 0;
  wpos_ = rpos_ = count_ = 0;
}

// Appends len bytes, overwriting the oldest when they do not fit. With capacity 10, wpos_ 8 and 6
// bytes held (rpos_ 2), writing 7 puts 2 at the end and 5 at the start; wpos_ becomes 5 and rpos_
// follows to 5, so the 3 oldest bytes are gone.
bool CircularBuffer::write(const char* src, size_t len) {
  if (len == 0) return false;
  const size_t cap = storage_.size();
  // A ring without storage reports success but keeps and counts nothing; returning here also
  // avoids a modulo by zero below.
  if (cap == 0) return true;
  // The total includes bytes that the overflow handling drops, so it can exceed what was ever
  // readable.
  total_ += len;
  count_ += len;
  if (count_ > cap) {
    convsdk::logsdk::Log::e(kBufferTag, __LINE__,
                            "aec_input_buffer(%s) write size is too large! %zu>%zu, please create "
                            "a larger buffer\n",
                            name_.c_str(), count_, cap);
    count_ = cap;
  }
  if (len > cap) {  // only the newest capacity bytes stay
    src += len - cap;
    len = cap;
  }
  const size_t first = std::min(len, cap - wpos_);
  std::memcpy(storage_.data() + wpos_, src, first);
  if (len > first) std::memcpy(storage_.data(), src + first, len - first);
  wpos_ = (wpos_ + len) % cap;
  // A full ring has its oldest byte exactly where the next write goes. This also moves the read
  // position past whatever was just overwritten.
  if (count_ == cap) rpos_ = wpos_;
  return true;
}

// All or nothing: with fewer than n bytes held it returns false and consumes nothing, which lets
// callers use it as the condition of a loop over whole frames.
bool CircularBuffer::readDataOfSize(char* dst, size_t n) {
  if (count_ < n) return false;
  const size_t cap = storage_.size();
  // Must come before the modulo, since a ring with no capacity gets this far when n is 0.
  if (n == 0) return true;
  const size_t first = std::min(n, cap - rpos_);
  std::memcpy(dst, storage_.data() + rpos_, first);
  if (n > first) std::memcpy(dst + first, storage_.data(), n - first);
  rpos_ = (rpos_ + n) % cap;
  count_ -= n;
  return true;
}

AecFrontendAligner::AecFrontendAligner() = default;

AecFrontendAligner::~AecFrontendAligner() {
  handler_.Destroy();
  if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
}

int AecFrontendAligner::Create(const aec_aligner_config& al, const fe_config& fe,
                               AecAlignerIndexCallback vad_cb, AecAlignerIndexCallback asr_cb,
                               AecAlignerIndexCallback vad_asr_cb, const std::string& in_dump_path,
                               const std::string& out_dump_path, void* user) {
  // A second Create re-creates: the running worker and the resampler go first.
  handler_.Destroy();
  if (resampler_ != nullptr) {
    speex_resampler_destroy(resampler_);
    resampler_ = nullptr;
  }
  config_ = al;
  // The defaults are filled in before the checks, because the frame size and the resampling ratio
  // below are computed from these rates.
  if (config_.mic_sample_rate < 1) config_.mic_sample_rate = kEngineRate;
  if (config_.ref_sample_rate < 1) config_.ref_sample_rate = 48000;
  if (config_.enable_aec && config_.mic_sample_rate != kEngineRate) {
    convsdk::logsdk::Log::e(kTag, __LINE__,
                            "echo cancelling needs a 16000 Hz microphone, not %d Hz.",
                            config_.mic_sample_rate);
    return -1;
  }
  if (config_.callback_frame_ms != 10 && config_.callback_frame_ms != 20) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "callback frame of %d ms unsupported (10 or 20).",
                            config_.callback_frame_ms);
    return -1;
  }
  // Rate times milliseconds / 1000 gives samples, and two bytes per sample make the divisor 500:
  // 16000 Hz and 20 ms give 640 bytes, or 320 samples.
  frame_bytes_ = config_.mic_sample_rate * config_.callback_frame_ms / 500;
  zero_frame_.assign(static_cast<size_t>(frame_bytes_), 0);
  mic_frame_.assign(static_cast<size_t>(frame_bytes_), 0);
  ref_frame_.assign(static_cast<size_t>(frame_bytes_), 0);
  // A negative size becomes 0 here; converted directly to size_t it would be enormous.
  const size_t buffer = config_.input_buffer_size > 0 ? static_cast<size_t>(config_.input_buffer_size) : 0;
  mic_buffer_.ResetCapacity(buffer);
  ref_buffer_.ResetCapacity(buffer);
  reference_flowing_ = false;
  fe_config engine = fe;
  // The engine runs at the microphone rate, whatever rate the caller's fe_config carries.
  engine.sampling_rate = config_.mic_sample_rate;
  const int r = handler_.Create(&engine, frame_bytes_, config_.output_buffer_num, vad_cb, asr_cb,
                                vad_asr_cb, in_dump_path, out_dump_path, user);
  if (r != 0) return r;
  int err = 0;
  // Built even when both rates are equal, though UpdateAudio then writes the reference without it.
  resampler_ = speex_resampler_init(1, static_cast<spx_uint32_t>(config_.ref_sample_rate),
                                    static_cast<spx_uint32_t>(config_.mic_sample_rate),
                                    kResamplerQuality, &err);
  if (resampler_ == nullptr) {
    convsdk::logsdk::Log::e(kTag, __LINE__, "resampler %d -> %d Hz failed: %d.",
                            config_.ref_sample_rate, config_.mic_sample_rate, err);
    // The worker is already running at this point, so it has to be stopped before failure is
    // reported.
    handler_.Destroy();
    return -1;
  }
  return 0;
}

// Needs mutex_ held and frame_bytes_ readable bytes behind each pointer. The handler queues
// copies, so callers refill the same staging frames for the next pair.
int AecFrontendAligner::Send(const char* mic, const char* ref) {
  // The worker is woken once for all the frames of one push (UpdateAudio).
  const int r = handler_.UpdateAudio(mic, ref, frame_bytes_, false);
  if (r == 0) queued_ = true;
  return r;
}

int AecFrontendAligner::UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts,
                                    int mic_len, int ref_len) {
  (void)mic_ts;
  (void)ref_ts;
  std::lock_guard<std::mutex> lock(mutex_);
  convsdk::logsdk::Log::v(
      kTag, __LINE__,
      "  AEC_Aligner::UpdateAudio mic/ref ready to write (%d/%d) to buffer(size %d/%d) (total "
      "size %ld/%ld). enable aec: %s, player state: %d, frame_size_bytes: %d. sample rate "
      "(mic:%d/ref:%d)",
      mic_len, ref_len, static_cast<int>(mic_buffer_.size()), static_cast<int>(ref_buffer_.size()),
      static_cast<long>(mic_buffer_.total()), static_cast<long>(ref_buffer_.total()),
      config_.enable_aec ? "true" : "false", player_state_, frame_bytes_, config_.mic_sample_rate,
      config_.ref_sample_rate);
  if (frame_bytes_ == 0) return 0;  // not created
  if (handler_.WorkerFailed()) return -1;
  // Cleared for each push, so that the worker is woken only if this push queued something.
  queued_ = false;
  // A destructor does the waking so that every return below is covered, including a -1 after some
  // pairs were already queued. It is declared after the lock and therefore runs while mutex_ is
  // still held.
  struct WakeOnce {
    AecFrontendAligner* self;
    ~WakeOnce() {
      if (self->queued_) self->handler_.WakeWorker();
    }
  } wake_once{this};
  if (mic != nullptr && mic_len > 0) mic_buffer_.write(mic, static_cast<size_t>(mic_len));
  // Without echo cancelling the reference argument is ignored and each whole microphone frame goes
  // out with silence. A part frame stays in the ring for the next push.
  if (!config_.enable_aec) {
    while (mic_buffer_.readDataOfSize(mic_frame_.data(), static_cast<size_t>(frame_bytes_))) {
      if (Send(mic_frame_.data(), zero_frame_.data()) != 0) return -1;
    }
    return 0;
  }
  if (ref != nullptr && ref_len >= 2) {
    if (config_.ref_sample_rate != config_.mic_sample_rate) {
      spx_uint32_t in_left = static_cast<spx_uint32_t>(ref_len / 2);
      // The output area follows the exact ratio, rounded up; the loop covers any remainder.
      const uint64_t area = (static_cast<uint64_t>(in_left) * static_cast<uint64_t>(config_.mic_sample_rate) +
                             static_cast<uint64_t>(config_.ref_sample_rate) - 1) /
                                static_cast<uint64_t>(config_.ref_sample_rate) + 1;
      // For 480 samples from 48000 to 16000 Hz the area is 160 + 1 = 161 samples.
      resampled_.resize(static_cast<size_t>(area));
      const int16_t* in = reinterpret_cast<const int16_t*>(ref);
      while (in_left > 0) {
        spx_uint32_t in_len = in_left;
        spx_uint32_t out_len = static_cast<spx_uint32_t>(resampled_.size());
        // Both lengths go in as what is available and come back as samples consumed and produced,
        // so they are set anew on each round.
        speex_resampler_process_int(resampler_, 0, in, &in_len, resampled_.data(), &out_len);
        if (out_len > 0) {
          ref_buffer_.write(reinterpret_cast<const char*>(resampled_.data()), 2 * static_cast<size_t>(out_len));
        }
        if (in_len == 0 && out_len == 0) break;  // no progress: never spin
        in += in_len;
        in_left -= in_len;
      }
    } else {
      ref_buffer_.write(ref, static_cast<size_t>(ref_len));
    }
  }
  return AlignBufferAndSend();
}

// Tells a caller how much reference it can push without the ring dropping older bytes.
size_t AecFrontendAligner::ReferenceRoom() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without echo cancelling the reference is not kept; a buffer of no size keeps nothing.
  if (frame_bytes_ == 0 || !config_.enable_aec || ref_buffer_.capacity() == 0) return SIZE_MAX;
  const size_t free_bytes = ref_buffer_.capacity() - ref_buffer_.size();
  // The mask rounds down to whole 16-bit samples.
  if (config_.ref_sample_rate == config_.mic_sample_rate) return free_bytes & ~size_t{1};
  // The resampler may give a sample more than the exact ratio in one call (its phase carries
  // over): two samples stay spare.
  const uint64_t out_samples = free_bytes / 2;
  // Also keeps the unsigned subtraction below from wrapping.
  if (out_samples <= 2) return 0;
  // With 3200 bytes free, 48000 Hz in and 16000 Hz out: 1600 samples less 2 is 1598, times 3 is
  // 4794, so 9588 bytes may be pushed.
  return static_cast<size_t>((out_samples - 2) * static_cast<uint64_t>(config_.ref_sample_rate) /
                             static_cast<uint64_t>(config_.mic_sample_rate)) * 2;
}

int AecFrontendAligner::AlignBufferAndSend() {
  const size_t F = static_cast<size_t>(frame_bytes_);
  // Microphone and reference are paired by their sample counts: a reference block that comes
  // after its microphone block (a late playback thread, or the engine reading the microphone
  // first) is waited for up to the tolerated delay. Pairing a later frame with it instead
  // would move the echo ahead of its reference for the rest of the playback.
  const size_t wait_bytes = F + static_cast<size_t>(config_.tolerate_delay_ms) *
                                    static_cast<size_t>(config_.mic_sample_rate / 1000) * 2;
  // Stays set when the ring runs empty, so a short gap makes the microphone wait instead of going
  // on alone.
  if (ref_buffer_.size() > 0) reference_flowing_ = true;
  if (player_state_ == 0 && !reference_flowing_) {
    // Nothing plays: the microphone goes on alone.
    while (mic_buffer_.readDataOfSize(mic_frame_.data(), F)) {
      if (Send(mic_frame_.data(), zero_frame_.data()) != 0) return -1;
    }
    return 0;
  }
  while (mic_buffer_.size() >= F && ref_buffer_.size() >= F) {
    mic_buffer_.readDataOfSize(mic_frame_.data(), F);
    ref_buffer_.readDataOfSize(ref_frame_.data(), F);
    if (Send(mic_frame_.data(), ref_frame_.data()) != 0) return -1;
  }
  // The loop above ended with a whole microphone frame left, so the reference holds less than F
  // bytes and fits in ref_frame_. With F 640, 1280 microphone and 900 reference bytes make one
  // full pair, then one with 260 reference bytes and 380 zeros.
  if (player_state_ == 0 && mic_buffer_.size() >= F && ref_buffer_.size() > 0) {
    // Without a player the reference may end in a part frame: it goes with the next frame.
    std::fill(ref_frame_.begin(), ref_frame_.end(), 0);
    ref_buffer_.readDataOfSize(ref_frame_.data(), ref_buffer_.size());
    mic_buffer_.readDataOfSize(mic_frame_.data(), F);
    return Send(mic_frame_.data(), ref_frame_.data()) != 0 ? -1 : 0;
  }
  // With 640-byte frames, 16000 Hz and 100 ms tolerated, wait_bytes is 640 + 3200 = 3840; below
  // that the microphone stays buffered.
  if (mic_buffer_.size() < wait_bytes) return 0;
  if (player_state_ == 0) {
    // No reference for longer than the tolerated delay: it has stopped, and the microphone
    // catches up at once rather than staying that late.
    reference_flowing_ = false;
    while (mic_buffer_.readDataOfSize(mic_frame_.data(), F)) {
      if (Send(mic_frame_.data(), zero_frame_.data()) != 0) return -1;
    }
    return 0;
  }
  // While a player runs, only the frames beyond the tolerated delay leave with silence. In the
  // example above, 3840 bytes send one frame and keep 3200, which a late reference can still be
  // paired with.
  while (mic_buffer_.size() >= wait_bytes) {
    mic_buffer_.readDataOfSize(mic_frame_.data(), F);
    if (Send(mic_frame_.data(), zero_frame_.data()) != 0) return -1;
  }
  return 0;
}

// Takes no lock, so fetching a frame does not wait for a push in progress. The returned array is a
// new[] copy owned by the caller, and it must be fetched before the ring comes round to the slot
// again.
AecAlignerBuffer AecFrontendAligner::GetAudioForVADFromBuffer(int index) {
  return handler_.GetVADAudioFrame(index);
}

AecAlignerBuffer AecFrontendAligner::GetAudioForASRFromBuffer(int index) {
  return handler_.GetASRAudioFrame(index);
}

AecAlignerBuffer AecFrontendAligner::GetAudioForVadAndASRFromBuffer(int index) {
  return handler_.GetVADAndASRAudioFrame(index);
}

int AecFrontendAligner::AECAlignApplyScale(int scale) {
  convsdk::logsdk::Log::i(kTag, __LINE__, "aec_aligner AlignApplyScale(%d) ->", scale);
  return handler_.ApplyScale(scale);
}

// From now on microphone frames wait for a reference even if none has come yet.
void AecFrontendAligner::ExternalPlayerStart() {
  convsdk::logsdk::Log::v(kTag, __LINE__, "aec_aligner ExternalPlayerStart ->");
  std::lock_guard<std::mutex> lock(mutex_);
  player_state_ = 1;
  convsdk::logsdk::Log::v(kTag, __LINE__, "aec_aligner ExternalPlayerStart done");
}

// Keeps the buffered reference, so the tail of the playback is still paired; waiting ends once the
// reference has been missing beyond the tolerated delay.
void AecFrontendAligner::ExternalPlayerEnd() {
  convsdk::logsdk::Log::v(kTag, __LINE__, "aec_aligner ExternalPlayerEnd ->");
  std::lock_guard<std::mutex> lock(mutex_);
  player_state_ = 0;
  convsdk::logsdk::Log::v(kTag, __LINE__, "aec_aligner ExternalPlayerEnd done");
}

// Drops only the bytes not yet framed. Pairs already queued to the worker and the player state
// stay as they are.
void AecFrontendAligner::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  convsdk::logsdk::Log::i(kTag, __LINE__, "aec_aligner reset with player state(%d) ->", player_state_);
  mic_buffer_.Clear();
  ref_buffer_.Clear();
  reference_flowing_ = false;
}

void AecFrontendAligner::UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                                              const std::string& new_in, const std::string& new_out) {
  handler_.UpdateDebugSaveInAec(old_in, old_out, new_in, new_out);
}

// Counts from the last Reset or Create, since both set the total back to zero.
uint64_t AecFrontendAligner::ReferenceBytesWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ref_buffer_.total();
}

std::unique_ptr<AecAlignerBackend> MakeAecFrontendAligner() {
  return std::make_unique<AecFrontendAligner>();
}
