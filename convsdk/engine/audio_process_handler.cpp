#include "convsdk/engine/audio_process_handler.h"

#include <chrono>
#include <cstdint>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "AudioProcessHandler";
constexpr int kResidentBlocks = 32;

}  // namespace

AudioProcessHandler::AudioProcessHandler(ConvEngine* engine) : conv_engine_(engine) {
  if (engine != nullptr) owner_id_ = engine->GetOwnerId();
}

AudioProcessHandler::~AudioProcessHandler() {
  logsdk::Log::d(kTag, __LINE__, "[%p] AudioProcessHandler destructor", owner_id_);
  logsdk::Log::d(kTag, __LINE__, "[%p] AudioProcessHandler destructor done", owner_id_);
}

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
      if (conv_engine_ != nullptr) {
        if (auto thread = conv_engine_->GetAudioProcessThread()) thread->RequestExit();
      }
      init_cond_.notify_all();
      logsdk::Log::i(kTag, __LINE__, "[%p] HandleMessage[AUDIO RELEASE] done", owner_id_);
      break;
    case MSG_AUDIO_CMD_UPDATE_AUDIO:
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO PUSH DATA]", owner_id_);
      result_ = HandleAudioCmdUpdateAudio(msg);
      ++update_audio_done_;
      update_audio_cond_.notify_all();
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO PUSH DATA] done", owner_id_);
      break;
    case MSG_AUDIO_CMD_UPDATE_REF:
      logsdk::Log::v(kTag, __LINE__, "[%p] HandleMessage[AUDIO SEND REF]", owner_id_);
      result_ = HandleAudioCmdUpdateRef(msg);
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
  const bool done = cond.wait_for(lock, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                  [&] {
                                    return (audio ? update_audio_done_ : update_ref_done_) >= ticket;
                                  });
  if (!done) {
    result_ = kInitTimeout;
    return kInitTimeout;
  }
  return result_;
}

int AudioProcessHandler::HandleAudioCmdInit(EasyMessage& msg) {
  (void)msg;
  if (conv_engine_ == nullptr) return kUninitialized;
  const ConvConfig& config = conv_engine_->GetConvConfig();
  const QspConfig& qsp = config.qsp_config;
  const int in = qsp.GetSampleRate() >= 1 ? qsp.GetSampleRate() : ConvConfig::kDefaultInSampleRate;
  const int out =
      qsp.GetOutSampleRate() >= 1 ? qsp.GetOutSampleRate() : ConvConfig::kDefaultOutSampleRate;
  const int n = config.GetMicRingbufSize();
  const int64_t r64 = static_cast<int64_t>(out / in) * n;
  const int r = r64 > INT32_MAX ? 0 : static_cast<int>(r64);

  struct BlockRing {
    BlockRingBuffer* ring;
    const char* name;
    int size;
    int rate;
    const char* error;
  };
  const BlockRing block_rings[] = {
      {&mic_transfer_ringbuffer_, "mic_transfer", n, in, "[%p] init mic transfer ringbuffer failed"},
      {&ref_transfer_ringbuffer_, "ref_transfer", r, out, "[%p] init ref transfer ringbuffer failed"},
      {&mic_ring_buffer_, "mic", n, in, "[%p] init mic ringbuffer failed"},
      {&ref_ring_buffer_, "ref", r, out, "[%p] init ref ringbuffer failed"},
  };
  for (const BlockRing& b : block_rings) {
    const int ret = b.ring->BlockRingbufferInit(b.name, b.size, b.rate, true,
                                                b.size / kResidentBlocks, kResidentBlocks);
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, b.error, owner_id_);
      return ret;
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
  for (const ByteRing& b : byte_rings) {
    const int ret = b.ring->ringbufferInit(b.name, n, in);
    if (ret != 0) {
      logsdk::Log::e(kTag, __LINE__, b.error, owner_id_);
      return ret;
    }
  }
  {
    std::lock_guard<std::mutex> lock(update_audio_mutex_);
    mic_buffer_.reset(new uint8_t[static_cast<size_t>(n)]);
    mic_buffer_size_ = n;
  }
  {
    std::lock_guard<std::mutex> lock(update_ref_mutex_);
    ref_buffer_.reset(new uint8_t[static_cast<size_t>(r)]);
    ref_buffer_size_ = r;
  }
  return 0;
}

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

int AudioProcessHandler::HandleAudioCmdUpdateAudio(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(update_audio_mutex_);
  // The frame loop joins with the audio path; until then the transfer ring is drained so
  // that it never fills.
  if (mic_buffer_size_ > 0) {
    uint64_t ts = 0;
    while (mic_transfer_ringbuffer_.BlockRingbufferReadChar(
               mic_buffer_.get(), static_cast<uint32_t>(mic_buffer_size_), &ts) > 0) {
    }
  }
  return 0;
}

int AudioProcessHandler::HandleAudioCmdUpdateRef(EasyMessage& msg) {
  (void)msg;
  std::lock_guard<std::mutex> lock(update_ref_mutex_);
  if (ref_buffer_size_ > 0) {
    uint64_t ts = 0;
    while (ref_transfer_ringbuffer_.BlockRingbufferReadChar(
               ref_buffer_.get(), static_cast<uint32_t>(ref_buffer_size_), &ts) > 0) {
    }
  }
  return 0;
}

int AudioProcessHandler::HandleAudioCmdPushRef(EasyMessage& msg) {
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

int AudioProcessHandler::HandleAudioCmdSendAudio(EasyMessage& msg) {
  (void)msg;
  return 0;
}

}  // namespace convsdk
