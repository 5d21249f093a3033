// Hand-over of the keyword and its audio: buffers, the callback and encode threads.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/engine_core/kws/kws_impl.h"
#include "convsdk/utils/log.h"

namespace vkssdk {
namespace {
constexpr const char* kTag = "VksSdk::KwsImpl, Main";
constexpr const char* kCbTag = "VksSdk::KwsImpl, Callback";
constexpr const char* kEncTag = "VksSdk::KwsImpl, Encode";
// One full encoder call takes 320 samples, which is 640 bytes, or 20 ms at the 16000 passed to the
// encoder's Start.
constexpr int kFrameSamples = 320;
// The test against this is strictly greater, so encoded data goes out from the 26th piece on
// unless a flush asks for it earlier.
constexpr int kEncodedPiecesPerCallback = 25;
// A flush never waits longer than this for the threads to drain.
constexpr auto kFlushWaitLimit = std::chrono::seconds(2);
using convsdk::logsdk::Log;
using Clock = std::chrono::steady_clock;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

// Receives the encoder's output; user is the KwsImpl that EncodeThreadFunc passed to Start. The
// byte count is returned even when the data is dropped for a null pointer, and a negative count
// becomes 0 so that it cannot turn into a huge unsigned value.
unsigned long KwsImpl::OggOpusEncodedData(const unsigned char* data, int bytes, void* user) {
  if (data != nullptr && user != nullptr && bytes > 0) {
    static_cast<KwsImpl*>(user)->PushbackEncodedData(data, bytes);
  }
  return bytes < 0 ? 0 : static_cast<unsigned long>(bytes);
}

// Prepares encoder, buffers and flags first and starts the threads last, so neither thread sees
// state of an earlier run. The callback thread comes first; if it cannot be created, no encode
// thread is started either and encode_done_ stays true, which lets EncodeFlush return at once.
void KwsImpl::StartUpload() {
  upload_type_ = cfg_.encoder_type;
  Log::i(kTag, __LINE__, "%s kws callback data encode type: %d", name_.c_str(), upload_type_);
  // The range check guards the index into the name table; a type outside it is merely not
  // reported.
  if (upload_type_ >= 0 && upload_type_ < kDataEncoderTypes) {
    UpdateBpInfo("encode_type", kDataEncoderTypeNames[upload_type_]);
  }
  // Only the two Opus types need an encoder and therefore an encode thread; for PCM and features
  // CallbackData reads the buffers directly.
  if (encoder_ == nullptr &&
      (upload_type_ == kDataEncoderOggOpus || upload_type_ == kDataEncoderRawOpus)) {
    encoder_ = DataEncoder::Create(static_cast<DataEncoderType>(upload_type_));
    encoder_->SetSampleRate(cfg_.audio_format == 1 ? 8000 : 16000);
    encoder_->SetBitrate(cfg_.encoder_bitrate);
    encoder_->SetComplexity(cfg_.encoder_complexity);
  }
  ClearDataState();
  {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    encode_finish_requested_ = false;
    // No encode thread yet: a flush has nothing to wait for until one runs.
    encode_done_ = true;
  }
  Log::i(kTag, __LINE__, "%s create callback thread [begin]", name_.c_str());
  try {
    callback_thread_ = std::thread([this] { CallbackThreadFunc(); });
  } catch (const std::exception&) {
    Log::e(kTag, __LINE__, "%s create callback thread [failed]", name_.c_str());
    return;
  }
  Log::i(kTag, __LINE__, "%s create callback thread [done]", name_.c_str());
  if (encoder_ != nullptr) {
    Log::i(kTag, __LINE__, "%s create encode thread [begin]", name_.c_str());
    {
      // Set before the thread exists: the callback thread is already running and may flush, and
      // setting it afterwards could overwrite the true that a quickly ending encode thread has
      // stored.
      std::lock_guard<std::mutex> lock(raw_mutex_);
      encode_done_ = false;
    }
    try {
      encode_thread_ = std::thread([this] { EncodeThreadFunc(); });
      Log::i(kTag, __LINE__, "%s create encode thread [done]", name_.c_str());
    } catch (const std::exception&) {
      Log::e(kTag, __LINE__, "%s create encode thread [failed]", name_.c_str());
      std::lock_guard<std::mutex> lock(raw_mutex_);
      encode_done_ = true;
    }
  }
}

void KwsImpl::WakeCallbackThread() {
  {
    // The empty locked section is needed. A waiter tests its condition under this mutex, so after
    // the lock has been taken and released it has either seen the new flag or is already waiting
    // and gets the notify. Without it the wake-up could fall between test and wait and be lost.
    // The flag must therefore be set before this call.
    std::lock_guard<std::mutex> lock(keyword_mutex_);
  }
  keyword_cond_.notify_all();
}

// Sets no stop flag itself: encode_stop_ and callback_stop_ must be set before, and an idle
// callback thread needs WakeCallbackThread, because only raw_cond_ is notified here. The encode
// thread is joined first, so that its last output can still reach the callback thread. Buffers and
// encoder go only after both joins, since the threads use them.
void KwsImpl::StopUpload() {
  {
    // Same pattern as in WakeCallbackThread: it keeps the encode thread from missing encode_stop_
    // between its test and its wait.
    std::lock_guard<std::mutex> lock(raw_mutex_);
  }
  raw_cond_.notify_all();
  if (upload_type_ == kDataEncoderOggOpus || upload_type_ == kDataEncoderRawOpus) {
    Log::i(kTag, __LINE__, "%s join encode thread [begin]", name_.c_str());
    if (encode_thread_.joinable()) {
      encode_thread_.join();
      Log::i(kTag, __LINE__, "%s join encode thread [done]", name_.c_str());
    }
  }
  Log::i(kTag, __LINE__, "%s join callback thread [begin]", name_.c_str());
  if (callback_thread_.joinable()) {
    callback_thread_.join();
    Log::i(kTag, __LINE__, "%s join callback thread [done]", name_.c_str());
  }
  ClearDataState();
  if (encoder_ != nullptr) {
    (void)DataEncoder::Destroy(&encoder_);
    encoder_ = nullptr;
  }
}

// The read positions are indexes into the buffers and must be reset together with them; a position
// beyond the size would make the unsigned size minus position wrap around. The two mutexes are
// taken one after the other, not nested.
void KwsImpl::ClearDataState() {
  {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    raw_buffer_.clear();
    feat_buffer_.clear();
    raw_read_pos_ = 0;
    feat_read_pos_ = 0;
    feat_dim_ = 0;
  }
  std::lock_guard<std::mutex> lock(encoded_mutex_);
  encoded_buffer_.clear();
  encoded_pieces_ = 0;
}

// Queues the keyword's audio as the half-open frame range from last_packed_end_frame_ to hi, and
// can be called repeatedly while audio arrives. With start 100, front extension 20, best end 180,
// tail extension 10 and audio up to frame 170, the first call packs [80, 170). Once audio reaches
// 200, the next call packs [170, 190), and further calls add nothing.
void KwsImpl::PushbackRawData() {
  if (audio_list_ == nullptr || KeywordState() == kKeywordIdle) return;
  const int base = cfg_.audio_list_base_index;
  const int lo = start_frame_ - cfg_.front_extend_frames;
  // Taking the maximum keeps frames that were already packed from being sent twice when the start
  // lies before them.
  last_packed_end_frame_ = std::max(last_packed_end_frame_, lo);
  const int hi = std::min(audio_list_->NextIndex() - base,
                          best_end_frame_ + cfg_.tail_extend_frames);
  if (hi <= last_packed_end_frame_) return;
  Log::d(kTag, __LINE__, "%s max conf frame=%d, viterbi frame=%d", name_.c_str(),
         max_conf_end_frame_.load(), viterbi_end_frame_.load());
  Log::d(kTag, __LINE__, "%s push back audio frames [%d, %d)", name_.c_str(),
         last_packed_end_frame_, hi);
  const int from = last_packed_end_frame_;
  float energy = 0.0f;
  audio_list_->ForEachBlock([&](const AudioBlock& b) {
    // Block indexes count from the list's base index, while the keyword's frames are relative to
    // it.
    const int rel = b.index() - base;
    if (rel < from || rel >= hi) return;
    const auto* samples = reinterpret_cast<const short*>(b.buffer());
    PushbackRawData(samples, b.sample_num());
    for (int i = 0; i < b.sample_num(); ++i) {
      // The energy is a sum of absolute sample values, not of squares; widening to int first keeps
      // -32768 representable after abs.
      energy += static_cast<float>(std::abs(static_cast<int>(samples[i])));
    }
  });
  realtime_energy_ = realtime_energy_ + energy;
  last_packed_end_frame_ = hi;
  Log::d(kTag, __LINE__, "%s update last packed end frame to %d", name_.c_str(), hi);
}

// Appends to the buffer shared by two possible readers: the encode thread for Opus, or
// CallbackData for PCM. Both move raw_read_pos_, which works because one upload type has just one
// of them. The encode thread wakes on the notify but goes back to waiting until 320 samples are
// pending.
void KwsImpl::PushbackRawData(const short* samples, int count) {
  if (samples == nullptr || count < 1) return;
  {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    raw_buffer_.insert(raw_buffer_.end(), samples, samples + count);
  }
  raw_cond_.notify_all();
  output_dump_.Write(samples, count);
}

// Copies the recognizer's features into one flat buffer, frame after frame. The result is borrowed
// and goes back through FreeFeature, so the copy and the dump must come before that. A null result
// leaves nothing to free.
void KwsImpl::PushbackFeatData() {
  if (upload_type_ != kDataEncoderFeat || recognizer_ == nullptr) return;
  VksKwsFeatResult* feat = nullptr;
  (void)recognizer_->GetFeature(&feat);
  if (feat == nullptr) return;
  if (feat->frames > 0 && feat->dim > 0 && feat->data != nullptr) {
    Log::d(kTag, __LINE__, "get feature num: %d, dim: %d", feat->frames, feat->dim);
    // Both factors are widened before multiplying, so the product is not limited to int.
    const size_t n = static_cast<size_t>(feat->frames) * static_cast<size_t>(feat->dim);
    {
      std::lock_guard<std::mutex> lock(raw_mutex_);
      feat_dim_ = feat->dim;
      feat_buffer_.insert(feat_buffer_.end(), feat->data, feat->data + n);
    }
    for (int f = 0; f < feat->frames; ++f) {
      feat_dump_.Write(feat->data + static_cast<size_t>(f) * feat->dim, feat->dim);
    }
  }
  (void)recognizer_->FreeFeature(&feat);
}

// Counts calls, not bytes; CallbackData compares that count with its threshold. OggOpusEncodedData
// has already filtered out null and empty data.
void KwsImpl::PushbackEncodedData(const unsigned char* data, int bytes) {
  std::lock_guard<std::mutex> lock(encoded_mutex_);
  encoded_buffer_.insert(encoded_buffer_.end(), data, data + bytes);
  ++encoded_pieces_;
}

// Hands pending data to the listener in the form the upload type asks for. Without a flush, short
// remainders stay queued; with flush or is_flushed_ they go out too. The listener runs while the
// buffer's mutex is held, so a slow one holds up the threads that fill that buffer, and the
// pointer it gets should be used only during the call.
void KwsImpl::CallbackData(bool flush) {
  KwsListener* listener = listener_;
  if (listener == nullptr) return;
  const int type = upload_type_;
  if (type == kDataEncoderOggOpus || type == kDataEncoderRawOpus) {
    // Must run before encoded_mutex_ is taken: it waits for the encode thread, whose output needs
    // that same mutex in PushbackEncodedData.
    if (flush) EncodeFlush();
    std::lock_guard<std::mutex> lock(encoded_mutex_);
    if ((encoded_pieces_ > kEncodedPiecesPerCallback || flush || is_flushed_) &&
        !encoded_buffer_.empty()) {
      Log::d(kCbTag, __LINE__, "%s callback %d bytes encoded data", name_.c_str(),
             static_cast<int>(encoded_buffer_.size()));
      listener->OnKeywordData(encoded_buffer_.data(), static_cast<int>(encoded_buffer_.size()));
      callback_dump_.Write(reinterpret_cast<const char*>(encoded_buffer_.data()),
                           static_cast<int>(encoded_buffer_.size()));
      encoded_buffer_.clear();
      encoded_pieces_ = 0;
    }
  } else if (type == kDataEncoderPcm) {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    // At least one sample per chunk, so the loop always advances. An odd byte limit is rounded
    // down: 641 bytes give 320 samples, or 640 bytes.
    const size_t chunk = static_cast<size_t>(std::max(2, cfg_.max_bytes_per_callback.load()) / 2);
    while (raw_read_pos_ < raw_buffer_.size()) {
      const size_t pending = raw_buffer_.size() - raw_read_pos_;
      size_t n = 0;
      // Strictly greater, so exactly one chunk still waits. With a chunk of 320 and 1000 samples
      // pending, three chunks go out and 40 samples stay until more audio or a flush.
      if (pending > chunk) {
        n = chunk;
      } else if (flush || is_flushed_) {
        n = pending;
      } else {
        break;
      }
      Log::d(kCbTag, __LINE__, "%s callback %d bytes raw data", name_.c_str(),
             static_cast<int>(n * 2));
      const auto* bytes = reinterpret_cast<const unsigned char*>(raw_buffer_.data() + raw_read_pos_);
      listener->OnKeywordData(bytes, static_cast<int>(n * 2));
      callback_dump_.Write(reinterpret_cast<const char*>(bytes), static_cast<int>(n * 2));
      raw_read_pos_ += n;
    }
  } else if (type == kDataEncoderFeat) {
    std::lock_guard<std::mutex> lock(raw_mutex_);
    // Chunks are whole frames: dimension 40 and 10 frames per callback give 400 values, or 1600
    // bytes. Until the first features set feat_dim_ the chunk is 0 and the loop is skipped, which
    // also prevents an endless loop.
    const size_t chunk = static_cast<size_t>(std::max(feat_dim_, 0)) *
                         static_cast<size_t>(std::max(1, cfg_.max_frames_per_callback.load()));
    while (chunk > 0 && feat_read_pos_ < feat_buffer_.size()) {
      const size_t pending = feat_buffer_.size() - feat_read_pos_;
      size_t n = 0;
      // Unlike PCM, an exactly full chunk goes out at once.
      if (pending >= chunk) {
        n = chunk;
      } else if (flush || is_flushed_) {
        n = pending;
      } else {
        break;
      }
      Log::d(kCbTag, __LINE__, "callback %d fbytes feat data", static_cast<int>(n));
      const auto* bytes = reinterpret_cast<const unsigned char*>(feat_buffer_.data() + feat_read_pos_);
      listener->OnKeywordData(bytes, static_cast<int>(n * 4));
      callback_dump_.Write(reinterpret_cast<const char*>(bytes), static_cast<int>(n * 4));
      feat_read_pos_ += n;
    }
  }
}

// Lets a caller wait until the callback thread has handed over what is buffered. It sets
// is_flushed_, which makes CallbackData release short remainders, and then polls the buffer every
// 3 ms. Below step 3 the data hand-over has not begun, so there is nothing to wait for. For
// features no buffer is checked and it returns after the first pass.
void KwsImpl::CallbackFlush() {
  const auto deadline = Clock::now() + kFlushWaitLimit;
  while (CallbackStep() != 0) {
    is_flushed_ = true;
    if (CallbackStep() < 3) break;
    bool drained = true;
    const int type = upload_type_;
    if (type == kDataEncoderOggOpus || type == kDataEncoderRawOpus) {
      std::lock_guard<std::mutex> lock(encoded_mutex_);
      drained = encoded_buffer_.empty();
    } else if (type == kDataEncoderPcm) {
      std::lock_guard<std::mutex> lock(raw_mutex_);
      drained = raw_read_pos_ >= raw_buffer_.size();
    }
    if (drained) break;
    if (Clock::now() >= deadline) {
      Log::w(kCbTag, __LINE__, "%s callback flush gave up after 2 s", name_.c_str());
      break;
    }
    SleepMs(3);
  }
}

// The encoder takes a byte count, hence twice the sample count. A failure is only logged; the
// callers advance past the samples anyway, so a bad frame is skipped and not retried.
void KwsImpl::EncodeFrame(const short* samples, size_t count) {
  const int ret = encoder_->Encode(reinterpret_cast<const char*>(samples),
                                   static_cast<int>(count * 2));
  if (ret != 0) Log::w(kEncTag, __LINE__, "%s fail to encode data frame, %d", name_.c_str(), ret);
}

void KwsImpl::EncodeFlush() {
  // Without a running encode thread nothing consumes the samples. (The thread object itself
  // is not looked at: Stop may be joining it meanwhile.)
  std::unique_lock<std::mutex> lock(raw_mutex_);
  if (encode_done_) return;
  // Handshake with EncodeThreadFunc, which clears this flag after ending the stream. The wait
  // releases raw_mutex_, which that thread needs to go on. After a timeout the request stays set
  // and is still served later.
  encode_finish_requested_ = true;
  raw_cond_.notify_all();
  // Each keyword hands over a whole stream: its end of stream comes before OnKeywordEnd.
  if (!raw_cond_.wait_for(lock, kFlushWaitLimit,
                          [this] { return !encode_finish_requested_ || encode_done_; })) {
    Log::w(kEncTag, __LINE__, "%s encode flush gave up after 2 s", name_.c_str());
  }
}

// Encodes whole frames only and must be called with raw_mutex_ held. From 1000 pending samples it
// encodes three frames, 960 samples, and leaves 40 for later audio or the end of the stream.
void KwsImpl::EncodeRest(bool* stream_has_data) {
  while (raw_buffer_.size() - raw_read_pos_ >= static_cast<size_t>(kFrameSamples)) {
    std::copy(raw_buffer_.begin() + static_cast<long>(raw_read_pos_),
              raw_buffer_.begin() + static_cast<long>(raw_read_pos_ + kFrameSamples),
              encode_scratch_.begin());
    EncodeFrame(encode_scratch_.data(), kFrameSamples);
    raw_read_pos_ += kFrameSamples;
    *stream_has_data = true;
  }
}

// Turns raw samples into one encoded stream per keyword. It holds raw_mutex_ while encoding and
// gives it up only in the wait, so raw_read_pos_ and the flags need no further protection. A
// finish request ends the current stream and opens a new one; a stop ends it for good.
void KwsImpl::EncodeThreadFunc() {
  if (encoder_ == nullptr) {
    Log::e(kEncTag, __LINE__, "%s check encoder pointer fail", name_.c_str());
    std::lock_guard<std::mutex> lock(raw_mutex_);
    // Marks the thread as ended on this path too, or EncodeFlush would wait its full 2 seconds.
    encode_done_ = true;
    raw_cond_.notify_all();
    return;
  }
  (void)encoder_->Start(&KwsImpl::OggOpusEncodedData, this, 16000);
  {
    std::lock_guard<std::mutex> lock(encoded_mutex_);
    encoded_pieces_ = 0;
  }
  std::unique_lock<std::mutex> lock(raw_mutex_);
  bool stream_has_data = false;
  // The samples short of a whole frame, then the end of the stream when it carries audio.
  auto end_stream = [&] {
    // Relies on EncodeRest having just run under the same lock, so fewer than 320 samples remain
    // for the scratch buffer.
    const size_t rest = raw_buffer_.size() - raw_read_pos_;
    if (rest > 0) {
      std::copy(raw_buffer_.begin() + static_cast<long>(raw_read_pos_), raw_buffer_.end(),
                encode_scratch_.begin());
      EncodeFrame(encode_scratch_.data(), rest);
      raw_read_pos_ = raw_buffer_.size();
      stream_has_data = true;
    }
    if (stream_has_data) {
      Log::i(kEncTag, __LINE__, "%s finish encoder", name_.c_str());
      (void)encoder_->Finish();
    }
  };
  for (;;) {
    // Full frames are encoded before the flags are looked at, so audio queued ahead of a stop or
    // finish still gets into the stream.
    EncodeRest(&stream_has_data);
    if (encode_stop_) break;
    if (encode_finish_requested_) {
      // The keyword is over: its stream ends here, and the next keyword gets a fresh one
      // (headers come with its first audio).
      end_stream();
      (void)encoder_->Stop();
      (void)encoder_->Start(&KwsImpl::OggOpusEncodedData, this, 16000);
      stream_has_data = false;
      // Cleared only after the old stream has been finished and the new one started, since
      // EncodeFlush takes this as its signal to go on. It may share raw_cond_ with other waiters,
      // hence notify_all.
      encode_finish_requested_ = false;
      raw_cond_.notify_all();
      continue;
    }
    // Waits for samples, a finish or the stop instead of polling every 3 ms, so an idle
    // service stays quiet: PushbackRawData, EncodeFlush and StopUpload notify.
    raw_cond_.wait(lock, [this] {
      return encode_stop_ || encode_finish_requested_ ||
             raw_buffer_.size() - raw_read_pos_ >= static_cast<size_t>(kFrameSamples);
    });
  }
  end_stream();
  // Releases a flush that is still waiting when the stop arrives, and makes later ones return
  // immediately.
  encode_done_ = true;
  raw_cond_.notify_all();
  lock.unlock();
  (void)encoder_->Stop();
}

// Runs the listener's notifications as a state machine. Step 0 waits for a keyword, 1 reports it,
// 2 decides whether data is handed over, 3 sends data, 4 reports the trusted result, 5 sends more
// data, 6 reports a proactive end and 7 flushes and closes. A confirmed keyword goes 0, 1, 2, 3,
// 4, 5, 7, 0, with 6 before 7 if it ended actively.
void KwsImpl::CallbackThreadFunc() {
  Log::i(kCbTag, __LINE__, "%s callback thread started", name_.c_str());
  KwsListener* listener = listener_;
  if (listener == nullptr) {
    Log::e(kCbTag, __LINE__, "%s listener is null", name_.c_str());
    return;
  }
  for (;;) {
    const int step = CallbackStep();
    int next = step;
    switch (step) {
      case 0: {
        std::lock_guard<std::mutex> lock(keyword_mutex_);
        if (keyword_state_ >= kKeywordSpotted && spotted_.keyword != nullptr) {
          // A flush asked for during the previous keyword must not make this one send short
          // chunks.
          is_flushed_ = false;
          next = 1;
        }
        break;
      }
      case 1: {
        std::lock_guard<std::mutex> lock(keyword_mutex_);
        // Called under keyword_mutex_ so that spotted_ stays consistent; the listener must not
        // call back into anything that takes this mutex.
        listener->OnKeywordSpotted(spotted_);
        next = 2;
        break;
      }
      case 2: {
        int type = -1;
        int state = 0;
        {
          std::lock_guard<std::mutex> lock(keyword_mutex_);
          type = spotted_.keyword_type;
          state = keyword_state_;
        }
        // Other keyword types stay in this step, looked at every 10 ms, until the type becomes an
        // action, the keyword ends or a stop comes.
        if (type == kVksKeywordAction || cfg_.is_callback_enable) {
          listener->OnDebugWavPath(static_cast<VksKeywordType>(type),
                                   output_dump_.GetDebugWavPath().c_str());
          listener->OnKeywordStart();
          callback_dump_.SetDebugMode(output_debug_, debug_path_, name_ + "_kws_callback");
          callback_dump_.Start(start_tag_.c_str());
          next = 3;
        } else if (state == kKeywordActiveEnd) {
          listener->OnProactiveEnd();
        } else if (callback_stop_) {
          MoveKeywordState(true);
          next = 0;
        }
        break;
      }
      case 3:
      case 5: {
        CallbackData(false);
        bool trusted = false;
        int state = 0;
        {
          std::lock_guard<std::mutex> lock(keyword_mutex_);
          trusted = trusted_.keyword != nullptr;
          state = keyword_state_;
        }
        // The trusted result goes ahead of a stop or an end, so it is still reported when both are
        // pending. Step 5 does not test it again, which keeps it to one report per keyword.
        if (step == 3 && trusted) {
          next = 4;
        } else if (callback_stop_) {
          next = 7;
        } else if (state == kKeywordActiveEnd) {
          next = 6;
        }
        break;
      }
      case 4: {
        std::lock_guard<std::mutex> lock(keyword_mutex_);
        listener->OnKeywordTrusted(trusted_);
        next = 5;
        break;
      }
      case 6:
        listener->OnProactiveEnd();
        next = 7;
        break;
      case 7: {
        // Keeps sending data until the keyword is an action or a stop is requested, so the stream
        // is not closed while the type is still open.
        for (;;) {
          int type = -1;
          {
            std::lock_guard<std::mutex> lock(keyword_mutex_);
            type = spotted_.keyword_type;
          }
          if (type == kVksKeywordAction || callback_stop_) break;
          CallbackData(false);
          SleepMs(10);
        }
        // The flush comes before OnKeywordEnd, so the listener gets the remaining data, including
        // the tail of the Opus stream, first.
        CallbackData(true);
        listener->OnKeywordEnd();
        callback_dump_.Stop();
        BurialKeywordInfo();
        MoveKeywordState(true);
        next = 0;
        break;
      }
      default:
        next = 0;
        break;
    }
    if (next != step) SetStep(next);
    // A new step runs at once, before the stop is tested. A stop noticed in step 3 therefore still
    // goes through step 7 and its OnKeywordEnd, and the thread leaves when that returns to step 0.
    if (next >= 1 && next <= 7 && next != step) continue;
    if (callback_stop_) break;
    if (step == 0 && next == 0) {
      // Nothing to hand over until a keyword is spotted: wait for it instead of waking
      // every 10 ms, so that an idle started service costs next to nothing.
      std::unique_lock<std::mutex> lock(keyword_mutex_);
      keyword_cond_.wait(lock, [this] {
        return callback_stop_ ||
               (keyword_state_ >= kKeywordSpotted && spotted_.keyword != nullptr);
      });
      continue;
    }
    SleepMs(10);
  }
  Log::i(kCbTag, __LINE__, "%s callback thread finished", name_.c_str());
}

}  // namespace vkssdk
