#ifndef CONVSDK_ENGINE_AEC_ALIGNER_H_
#define CONVSDK_ENGINE_AEC_ALIGNER_H_

// The engine's view of the signal-processing library's alignment and echo-cancelling front
// end: its configuration records, two plain functions and the `AEC_Aligner` class, which
// aligns microphone and reference audio and runs the echo canceller on a worker thread of
// its own, reporting each processed frame through three index callbacks.
//
// The front end itself is a pluggable backend (`AecAlignerBackend`); the signal-processing
// library's aligner is installed by default. SetAecAlignerBackendFactory replaces it (tests
// install fakes); with an empty factory `AEC_Aligner::Create` reports that the echo canceller
// cannot be created (kAecAlignerUnavailable).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// The front end's configuration record `fe_config`, its algorithm types and the plain
// functions fe_get_defaultParams and fe_get_version.
#include "frontend_dsp/FeEngine.h"

// Alignment settings, all set by the echo canceller adapter.
struct aec_aligner_config {
  int32_t mic_sample_rate = 0;        // Hz
  int32_t ref_sample_rate = 0;        // Hz
  int32_t hardware_mic_delay_ms = 0;  // ms
  int32_t input_buffer_size = 0;      // bytes of each alignment buffer
  int32_t output_buffer_num = 0;      // result slots per output
  int32_t tolerate_delay_ms = 0;      // ms
  bool enable_aec = false;
  int32_t callback_frame_ms = 0;  // ms of one processed frame
};

// Index callback of the aligner's worker: `index` names a result slot, `user` is the value
// given to Create.
using AecAlignerIndexCallback = void (*)(int index, void* user);

// Result of AEC_Aligner::Create when no front end is installed.
constexpr int kAecAlignerUnavailable = -1;

// One result-slot copy: a new[] array the caller frees with delete[], and its byte length.
using AecAlignerBuffer = std::pair<char*, int>;

// What an echo-cancelling front end implements; AEC_Aligner forwards to it. The backend runs
// its own worker thread, which calls the callbacks once per processed frame in the order
// vad_asr, vad, asr; its destructor stops and joins that thread.
class AecAlignerBackend {
 public:
  virtual ~AecAlignerBackend() = default;
  virtual int Create(const aec_aligner_config& al, const fe_config& fe,
                     AecAlignerIndexCallback vad_cb, AecAlignerIndexCallback asr_cb,
                     AecAlignerIndexCallback vad_asr_cb, const std::string& in_dump_path,
                     const std::string& out_dump_path, void* user) = 0;
  virtual int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts,
                          int mic_len, int ref_len) = 0;
  // Bytes of reference (at the reference rate) the next UpdateAudio keeps whole; a front end
  // that holds no reference back takes any amount.
  virtual size_t ReferenceRoom() { return SIZE_MAX; }
  virtual AecAlignerBuffer GetAudioForVADFromBuffer(int index) = 0;
  virtual AecAlignerBuffer GetAudioForASRFromBuffer(int index) = 0;
  virtual AecAlignerBuffer GetAudioForVadAndASRFromBuffer(int index) = 0;
  virtual int AECAlignApplyScale(int scale) = 0;
  virtual void ExternalPlayerStart() = 0;
  virtual void ExternalPlayerEnd() = 0;
  virtual void Reset() = 0;
  virtual void UpdateDebugSaveInAec(const std::string& old_in, const std::string& old_out,
                                    const std::string& new_in, const std::string& new_out) = 0;
};

// Makes one backend per AEC_Aligner::Create; may return null (the front end is unavailable).
using AecAlignerBackendFactory = std::function<std::unique_ptr<AecAlignerBackend>()>;

// Installs the factory used by every later AEC_Aligner::Create (an empty one uninstalls)
// and returns the previous one. Thread-safe.
AecAlignerBackendFactory SetAecAlignerBackendFactory(AecAlignerBackendFactory factory);

// The alignment front end as the engine uses it. Made with new by the echo canceller
// adapter while echo cancelling is enabled; delete stops the worker thread (joined before
// the destructor returns) and frees the buffers.
//
// Thread-safety: every operation may be called from one thread at a time (the adapter's
// caller holds the audio engine's echo-canceller lock); the Get*FromBuffer operations are
// called by the worker's callbacks on the worker thread.
class AEC_Aligner {
 public:
  AEC_Aligner();
  ~AEC_Aligner();
  AEC_Aligner(const AEC_Aligner&) = delete;
  AEC_Aligner& operator=(const AEC_Aligner&) = delete;

  // Copies the settings and starts the worker. 0 on success; kAecAlignerUnavailable when no
  // front end is installed; a backend's own non-zero code. A second Create replaces the
  // first backend (its worker is joined first).
  int Create(const aec_aligner_config* al, const fe_config* fe, AecAlignerIndexCallback vad_cb,
             AecAlignerIndexCallback asr_cb, AecAlignerIndexCallback vad_asr_cb,
             std::string in_dump_path, std::string out_dump_path, void* user);
  // Appends microphone and reference bytes and queues every whole aligned frame to the
  // worker. A null or empty side adds nothing. 0 (also before a successful Create).
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_len,
                  int ref_len);
  // The backend's ReferenceRoom (any amount without a backend): more reference than this in
  // one UpdateAudio would push the oldest out of the alignment buffer.
  size_t ReferenceRoom();
  // Copies of one result slot ({nullptr, 0} without a backend): the voice-detection output,
  // the recognition output (one frame each) and the two outputs interleaved (two frames).
  AecAlignerBuffer GetAudioForVADFromBuffer(int index);
  AecAlignerBuffer GetAudioForASRFromBuffer(int index);
  AecAlignerBuffer GetAudioForVadAndASRFromBuffer(int index);
  // -1 without an echo canceller, -2 for a scale below 1, else 0.
  int AECAlignApplyScale(int scale);
  void ExternalPlayerStart();
  void ExternalPlayerEnd();
  // Empties both alignment buffers; the echo canceller's state stays.
  void Reset();
  void UpdateDebugSaveInAec(std::string old_in, std::string old_out, std::string new_in,
                            std::string new_out);

 private:
  void DropBackend();

  std::unique_ptr<AecAlignerBackend> backend_;
};

#endif  // CONVSDK_ENGINE_AEC_ALIGNER_H_
