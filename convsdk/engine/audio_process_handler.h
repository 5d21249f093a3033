#ifndef CONVSDK_ENGINE_AUDIO_PROCESS_HANDLER_H_
#define CONVSDK_ENGINE_AUDIO_PROCESS_HANDLER_H_

// Handler of "audio_process_thread" and owner of the engine's audio rings.
//
// Upstream of the echo canceller it moves the microphone and reference audio that the
// engine's API threads dropped into the two transfer rings into working rings, cuts it into
// microphone frames with their share of reference audio, reports the microphone's sound
// level while the dialog listens, and feeds each frame pair to the audio engine.
// Downstream, HandleAudioCmdSendAudio is the send path: processed audio cleared by the
// policy is queued, encoded for the Opus formats, held back until the service has reported
// the start of speech (at most 200 ms), and sent through the interaction protocol. The send
// path runs on the thread of the routing callback that calls it: the aligner's worker, or in
// pass-through mode the thread that ran the upstream cycle.
//
// The upstream cycles are this thread's messages; the engine thread, which holds a push,
// runs its cycle itself when this thread is idle (PostUpdate), so a frame wakes one thread
// fewer. A busy or stalled thread gets the message queued.
//
// Ring sizes (bytes), from the upstream rate `in` and the downstream rate `out` (16000 and
// 48000 when unset) and the configured microphone ring size n: the microphone rings hold n
// rounded up to 32 even-sized blocks; the reference rings n x out / in rounded up the same
// way (1536000 bytes in 32 blocks of 48000 by default); the byte rings n. All storage is
// made by INIT; frames then run without allocating.

#include <atomic>
#include <chrono>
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

// Sizes of the send path (bytes).
constexpr int kOggOpusEncodeChunk = 3200;  // "opus" encoder input
constexpr int kRawOpusEncodeChunk = 640;   // "opu" and "raw-opus" encoder input
constexpr int kMaxEncodedSend = 12800;     // largest encoded packet sent at once
// The longest hold of upstream audio after a human-speech command (us), and the pause of a
// frame that finds the hold open (us).
constexpr int64_t kSpeechStartWaitUs = 200000;
constexpr int kSpeechStartPollUs = 5000;
// GetInitResult before the first initialisation (kUninitialized).
constexpr int kUninitializedRings = 57;

class AudioProcessHandler : public EasyHandler {
 public:
  explicit AudioProcessHandler(ConvEngine* engine);
  ~AudioProcessHandler() override;
  AudioProcessHandler(const AudioProcessHandler&) = delete;
  AudioProcessHandler& operator=(const AudioProcessHandler&) = delete;

  // On "audio_process_thread", under `mutex_`.
  int HandleMessage(EasyMessage& msg) override;
  // A dropped UPDATE_AUDIO / UPDATE_REF counts as done, so its poster is woken at once
  // instead of waiting out its timeout.
  void Discard(EasyMessage& msg) override;

  // Sizes and allocates the eight rings and the frame buffers from the engine's
  // configuration; 0 or the first failing ring's code (11 no memory, -53 bad size), which
  // GetInitResult keeps. Also called directly by the engine's INIT.
  int HandleAudioCmdInit(EasyMessage& msg);
  // Frees the rings' storage (the frame buffers stay).
  int HandleAudioCmdRelease(EasyMessage& msg);
  // The upstream cycles (audio in the transfer rings): 0, 53 for a bad frame size, or the
  // audio engine's failure.
  int HandleAudioCmdUpdateAudio(EasyMessage& msg);
  int HandleAudioCmdUpdateRef(EasyMessage& msg);
  // Reference audio in `data2`/`len2` (time `param5`, work type `param1`) straight to the
  // audio engine; called by the engine thread when the host's player stops.
  int HandleAudioCmdPushRef(EasyMessage& msg);
  // The send path for `data`/`len` (processed PCM at the upstream rate, owned by the
  // caller). Always 0: the protocol reports its own send failures.
  int HandleAudioCmdSendAudio(EasyMessage& msg);

  // Sends at once the audio the speech-start hold kept back, in order, when the hold has
  // just been released (the service reported the start of speech) and the session sends;
  // otherwise does nothing. Called by the event pipeline's thread right after the release,
  // so held audio does not wait for the host's next push. Serialised with the send path.
  void SendHeldAudio();

  // The poster's side of UPDATE_AUDIO / UPDATE_REF: posts `what` for `self` on `looper` and
  // waits up to `timeout_ms` for that very command. Returns the handler's result, or 63
  // (kInitTimeout) when it did not run in time.
  int PostUpdateAndWait(const std::shared_ptr<EasyLooper>& looper,
                        const std::shared_ptr<AudioProcessHandler>& self, int what,
                        const EasyMessage& msg, int timeout_ms);

  // The same hand-over in two halves, for a poster that has other work before it must know
  // the result: PostUpdate posts (or, with the thread idle, runs the command at once on the
  // caller's thread) and returns the command's ticket; WaitUpdate waits until
  // `deadline` for that very command and returns its result, or 63 (kInitTimeout). A command
  // done before its poster asks costs the poster no sleep and the audio thread no wake-up
  // call.
  uint64_t PostUpdate(const std::shared_ptr<EasyLooper>& looper,
                      const std::shared_ptr<AudioProcessHandler>& self, int what,
                      const EasyMessage& msg);
  int WaitUpdate(int what, uint64_t ticket, std::chrono::steady_clock::time_point deadline);

  // Result of the last ring initialisation (kUninitialized before the first).
  int GetInitResult();

  std::condition_variable init_cond_;          // after INIT and RELEASE
  std::condition_variable update_audio_cond_;  // after each UPDATE_AUDIO
  std::condition_variable update_ref_cond_;    // after each UPDATE_REF
  std::mutex mutex_;    // held for one command, and by a poster from posting until it waits
  int32_t result_ = 0;  // guarded by mutex_

  // Each ring carries its own lock.
  BlockRingBuffer mic_transfer_ringbuffer_;
  BlockRingBuffer ref_transfer_ringbuffer_;
  BlockRingBuffer mic_ring_buffer_;
  BlockRingBuffer ref_ring_buffer_;
  RingBuffer asr_ring_buffer_;
  RingBuffer qsp_ring_buffer_;
  RingBuffer qsp_encoded_ring_buffer_;
  RingBuffer kws_ring_buffer_;

 private:
  enum class WorkSource { kAudio, kRef };
  int SendAudio(EasyMessage& msg);  // the send path (audio_send_path.cpp)
  int WorkType(WorkSource source);
  // Cuts the microphone ring into frames and feeds them with their reference share.
  int FrameLoop(int work_type, bool from_ref);
  void EncodeQueued(int chunk);
  void SendPcm(int frame_bytes);
  void SendEncoded();
  // The speech-start hold: true when the audio must stay queued for now (the caller then
  // pauses the calling thread, without the send lock).
  bool HoldForSpeechStart(int queued, bool encoded);
  // Sends what is queued (PCM frames or encoded packets); send_mutex_ held.
  void SendQueuedLocked(bool encoded);

  std::mutex update_audio_mutex_;
  std::mutex update_ref_mutex_;
  // Held by the send path: one sender at a time (pass-through and worker never overlap, but
  // a re-created echo canceller may briefly run both; SendHeldAudio comes from the event
  // pipeline's thread).
  std::mutex send_mutex_;
  std::mutex frame_mutex_;                  // the frame scratch, shared by the two upstream cycles
  std::unique_ptr<uint8_t[]> mic_buffer_;   // guarded by update_audio_mutex_
  int32_t mic_buffer_size_ = 0;             // guarded by update_audio_mutex_
  std::unique_ptr<uint8_t[]> ref_buffer_;   // guarded by update_ref_mutex_
  int32_t ref_buffer_size_ = 0;             // guarded by update_ref_mutex_
  std::unique_ptr<uint8_t[]> mic_frame_;    // guarded by frame_mutex_
  std::unique_ptr<uint8_t[]> ref_frame_;    // guarded by frame_mutex_
  int32_t mic_frame_size_ = 0;              // bytes; guarded by frame_mutex_
  int32_t ref_frame_size_ = 0;              // bytes; guarded by frame_mutex_
  std::unique_ptr<uint8_t[]> send_buffer_;  // encoder input and output; guarded by send_mutex_
  std::unique_ptr<uint8_t[]> packet_buffer_;  // guarded by send_mutex_
  int32_t send_buffer_size_ = 0;              // guarded by send_mutex_
  uint64_t last_sent_log_us_ = 0;             // steady us; guarded by send_mutex_
  // Read by the audio engine under its own lock, which the frame loop takes after
  // frame_mutex_: a lone atomic keeps the two lock orders apart.
  std::atomic<int> init_result_{kUninitializedRings};
  uint64_t update_audio_posted_ = 0;  // guarded by mutex_
  uint64_t update_audio_done_ = 0;    // guarded by mutex_
  uint64_t update_ref_posted_ = 0;    // guarded by mutex_
  uint64_t update_ref_done_ = 0;      // guarded by mutex_
  int32_t update_audio_result_ = 0;   // of the last UPDATE_AUDIO done; guarded by mutex_
  int32_t update_ref_result_ = 0;     // of the last UPDATE_REF done; guarded by mutex_
  ConvEngine* conv_engine_ = nullptr;
  void* owner_id_ = nullptr;
};

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_AUDIO_PROCESS_HANDLER_H_
