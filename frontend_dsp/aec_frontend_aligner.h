// The alignment layer in front of the echo canceller's worker: resamples the playback
// reference to the microphone rate, pairs microphone and reference bytes into frames and
// queues the pairs to its AECEngineHandler. Installed as the engine's default front end.
#ifndef FRONTEND_DSP_AEC_FRONTEND_ALIGNER_H_
#define FRONTEND_DSP_AEC_FRONTEND_ALIGNER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/engine/aec_aligner.h"
#include "frontend_dsp/aec_engine_handler.h"

struct SpeexResamplerState_;

// A byte ring; a write beyond the capacity drops the oldest bytes (logged).
class CircularBuffer {
 public:
  explicit CircularBuffer(std::string name) : name_(std::move(name)) {}
  void ResetCapacity(size_t size);
  bool write(const char* src, size_t len);
  bool readDataOfSize(char* dst, size_t n);
  void Clear();
  size_t size() const { return count_; }
  uint64_t total() const { return total_; }
  size_t capacity() const { return storage_.size(); }

 private:
  std::vector<char> storage_;
  uint64_t total_ = 0;
  size_t wpos_ = 0;
  size_t rpos_ = 0;
  size_t count_ = 0;
  std::string name_;
};

class AecFrontendAligner : public AecAlignerBackend {
 public:
  AecFrontendAligner();
  ~AecFrontendAligner() override;

  // -1 when the microphone rate is not 16000 with echo cancelling on, when the frame is
  // not 10 or 20 ms, or when the worker's engine cannot be built (no thread is left).
  int Create(const aec_aligner_config& al, const fe_config& fe, AecAlignerIndexCallback vad_cb,
             AecAlignerIndexCallback asr_cb, AecAlignerIndexCallback vad_asr_cb,
             const std::string& in_dump_path, const std::string& out_dump_path,
             void* user) override;
  // 0, or -1 once the worker has ended on an error.
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_len,
                  int ref_len) override;
  // The reference buffer's free bytes, as reference before resampling.
  size_t ReferenceRoom() override;
  AecAlignerBuffer GetAudioForVADFromBuffer(int index) override;
  AecAlignerBuffer GetAudioForASRFromBuffer(int index) override;
  AecAlignerBuffer GetAudioForVadAndASRFromBuffer(int index) override;
  int AECAlignApplyScale(int scale) override;
  void ExternalPlayerStart() override;
  void ExternalPlayerEnd() override;
  void Reset() override;
  void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                            const std::string& new_in, const std::string& new_out) override;

  AECEngineHandler& handler() { return handler_; }
  // Bytes ever written to the reference buffer (after resampling).
  uint64_t ReferenceBytesWritten();

 private:
  int AlignBufferAndSend();  // mutex_ held
  int Send(const char* mic, const char* ref);

  std::mutex mutex_;
  int player_state_ = 0;
  // mutex_ held: without a player, reference has come and has not been missing for longer
  // than the tolerated delay since; microphone frames wait for it.
  bool reference_flowing_ = false;
  AECEngineHandler handler_;
  CircularBuffer mic_buffer_{"mic_buffer"};
  CircularBuffer ref_buffer_{"ref_buffer"};
  int frame_bytes_ = 0;
  bool queued_ = false;  // mutex_ held: the current UpdateAudio queued a frame
  aec_aligner_config config_{};
  SpeexResamplerState_* resampler_ = nullptr;
  std::vector<char> zero_frame_;
  std::vector<char> mic_frame_;
  std::vector<char> ref_frame_;
  std::vector<int16_t> resampled_;
};

// A new aligner as the engine's front end.
std::unique_ptr<AecAlignerBackend> MakeAecFrontendAligner();

#endif  // FRONTEND_DSP_AEC_FRONTEND_ALIGNER_H_
