#ifndef CONVSDK_ENGINE_AUDIO_PROCESS_HANDLER_H_
#define CONVSDK_ENGINE_AUDIO_PROCESS_HANDLER_H_

// Handler of "audio_process_thread" and owner of the engine's audio rings. The engine's
// audio entry points write the two transfer rings on host threads; this handler moves the
// audio on towards the audio engine. The frame loop, sound levels and the upstream send path
// arrive with the audio path; until then UPDATE_AUDIO and UPDATE_REF drain the transfer
// rings and the send path sends nothing.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "convsdk/utils/block_ring_buffer.h"
#include "convsdk/utils/easy_handler.h"
#include "convsdk/utils/easy_looper.h"
#include "convsdk/utils/ring_buffer.h"

namespace convsdk {

class ConvEngine;

enum AudioCommand : int32_t {
  MSG_AUDIO_CMD_INIT = 0,
  MSG_AUDIO_CMD_RELEASE = 1,  // also ends "audio_process_thread"
  MSG_AUDIO_CMD_UPDATE_AUDIO = 2,
  MSG_AUDIO_CMD_UPDATE_REF = 3,
  MSG_AUDIO_CMD_SEND_AUDIO = 4,  // never posted: HandleAudioCmdSendAudio is called directly
};

class AudioProcessHandler : public EasyHandler {
 public:
  explicit AudioProcessHandler(ConvEngine* engine);
  ~AudioProcessHandler() override;
  AudioProcessHandler(const AudioProcessHandler&) = delete;
  AudioProcessHandler& operator=(const AudioProcessHandler&) = delete;

  // On "audio_process_thread", under `mutex_`.
  int HandleMessage(EasyMessage& msg) override;

  // Sizes and allocates the eight rings from the engine's configuration; 0 or the first
  // failing ring's code. Also called directly by the engine's INIT.
  int HandleAudioCmdInit(EasyMessage& msg);
  // Frees the rings' storage.
  int HandleAudioCmdRelease(EasyMessage& msg);
  int HandleAudioCmdUpdateAudio(EasyMessage& msg);
  int HandleAudioCmdUpdateRef(EasyMessage& msg);
  // Reference audio in `data2`/`len2` (time `param5`, work type `param1`) straight to the
  // audio engine; called by the engine thread when the host's player stops.
  int HandleAudioCmdPushRef(EasyMessage& msg);
  // The upstream send path; always 0.
  int HandleAudioCmdSendAudio(EasyMessage& msg);

  // The poster's side of UPDATE_AUDIO / UPDATE_REF: posts `what` for `self` on `looper` and
  // waits up to `timeout_ms` for that very command. Returns the handler's result, or 63
  // (kInitTimeout) when it did not run in time.
  int PostUpdateAndWait(const std::shared_ptr<EasyLooper>& looper,
                        const std::shared_ptr<AudioProcessHandler>& self, int what,
                        const EasyMessage& msg, int timeout_ms);

  std::condition_variable init_cond_;          // after INIT and RELEASE
  std::condition_variable update_audio_cond_;  // after each UPDATE_AUDIO
  std::condition_variable update_ref_cond_;    // after each UPDATE_REF
  std::mutex mutex_;  // held for one command, and by a poster from posting until it waits
  int32_t result_ = 0;  // guarded by mutex_

  BlockRingBuffer mic_transfer_ringbuffer_;
  BlockRingBuffer ref_transfer_ringbuffer_;
  BlockRingBuffer mic_ring_buffer_;
  BlockRingBuffer ref_ring_buffer_;
  RingBuffer asr_ring_buffer_;
  RingBuffer qsp_ring_buffer_;
  RingBuffer qsp_encoded_ring_buffer_;
  RingBuffer kws_ring_buffer_;

 private:
  std::mutex update_audio_mutex_;
  std::mutex update_ref_mutex_;
  std::unique_ptr<uint8_t[]> mic_buffer_;  // guarded by update_audio_mutex_
  int32_t mic_buffer_size_ = 0;            // guarded by update_audio_mutex_
  std::unique_ptr<uint8_t[]> ref_buffer_;  // guarded by update_ref_mutex_
  int32_t ref_buffer_size_ = 0;            // guarded by update_ref_mutex_
  uint64_t update_audio_posted_ = 0;       // guarded by mutex_
  uint64_t update_audio_done_ = 0;         // guarded by mutex_
  uint64_t update_ref_posted_ = 0;         // guarded by mutex_
  uint64_t update_ref_done_ = 0;           // guarded by mutex_
  ConvEngine* conv_engine_ = nullptr;
  void* owner_id_ = nullptr;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_AUDIO_PROCESS_HANDLER_H_
