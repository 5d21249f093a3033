#ifndef CONVSDK_ENGINE_AEC_ITF_H_
#define CONVSDK_ENGINE_AEC_ITF_H_

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

#include "convsdk/engine/aec_aligner.h"

namespace convsdk {

// Receives one processed frame: `len` bytes of 16-bit PCM at the microphone rate with
// `channels` interleaved channels (1, or 2 for the voice-detection and recognition outputs
// side by side), and the table's `user`. The data is valid only during the call.
using AecOutputCallback = void (*)(const uint8_t* data, int len, int channels, void* user);

// The output table the audio engine hands to the echo canceller adapter. Any entry may be
// null (that output is then dropped).
struct AecCallbacks {
  AecOutputCallback asr_callback = nullptr;      // recognition output
  AecOutputCallback vad_callback = nullptr;      // voice-detection output
  AecOutputCallback vad_asr_callback = nullptr;  // both outputs, two channels
  void* user = nullptr;                          // third argument of every call
};

// A microphone frame that the adapter passes through unprocessed. The adapter's caller
// delivers it after releasing its own locks, so that the routing and the send path behind
// the callbacks never run under them.
struct AecPassThroughFrame {
  AecCallbacks callbacks;  // copy of the table at the time of the frame
  const uint8_t* data = nullptr;
  int len = 0;  // bytes; nothing is delivered for 0

  // Calls the recognition, voice-detection and two-channel callbacks, in this order and
  // each when set, with (data, len, 1 channel, user). The data must still be valid.
  void Deliver() const;
};

// Adapter over the alignment and echo-cancelling front end (AEC_Aligner): turns the audio
// engine's settings into the front end's records, converts each processed frame's result
// slot into a buffer for the audio engine's callbacks, writes optional raw dumps of the
// audio it receives, and passes player state, resets and the output scale through. With echo
// cancelling disabled it passes microphone frames straight on (pass-through mode).
//
// Thread-safety: the operations are called one at a time (the audio engine holds its
// echo-canceller lock). In processing mode the callbacks run on the aligner's worker thread;
// that worker is joined before Create or the destructor changes what they read.
class Aec {
 public:
  Aec();
  ~Aec();
  Aec(const Aec&) = delete;
  Aec& operator=(const Aec&) = delete;

  // (Re)creates the front end. Rates not above 0 become 16000 (microphone) and 48000
  // (reference). `callbacks` is copied; null leaves every output unrouted. `type` "Avatar"
  // fixes the time-delay estimate at 50 ms. With `save`, raw dumps are written into
  // `save_path`, named after `dialog_id`. Returns 0, or the front end's non-zero code
  // (logged "create aec engine failed:%d."; the adapter then has no aligner).
  int Create(const std::string& workspace, bool enable, int mic_rate, int ref_rate,
             int callback_frame_ms, int tolerate_delay_ms, const AecCallbacks* callbacks, bool save,
             const std::string& dialog_id, const std::string& save_path, const std::string& type);

  // Feeds one microphone frame and its reference share (timestamps in ms). In pass-through
  // mode the microphone frame goes to the callbacks: into `*deferred` when given (the caller
  // delivers it), else at once. Returns 0, or the aligner's result.
  int UpdateAudio(const char* mic, const char* ref, int64_t mic_ts, int64_t ref_ts, int mic_len,
                  int ref_len, AecPassThroughFrame* deferred = nullptr);
  // Reference bytes the next UpdateAudio keeps whole: the aligner's room while audio goes
  // through it, else any amount (the reference is not kept).
  size_t ReferenceRoom() const;

  void PlayerStart();
  void PlayerStop();
  // Resumes processing through the aligner when echo cancelling is enabled and empties the
  // alignment buffers. `flag` is only logged.
  void Reset(bool flag);
  // 0 when echo cancelling is off or there is no aligner; else the aligner's result with a
  // scale below 1 taken as 1000.
  int AecApplyScale(int scale);
  // Renames the dumps once a session id is known (see the source for the rules).
  void UpdateSessionIdForDebug(const std::string& id);

  // Inspection.
  bool IsEnabled() const { return enable_aec_; }
  bool IsIntoAec() const { return into_aec_.load(); }
  bool HasAligner() const { return aligner_ != nullptr; }
  const fe_config& GetFeConfig() const { return fe_config_; }
  const aec_aligner_config& GetAlignerConfig() const { return al_config_; }

 private:
  friend void AECVADCallback(int index, void* user);
  friend void AECASRCallback(int index, void* user);
  friend void AEC2VADAndASRCallback(int index, void* user);

  std::string DumpPath(const char* prefix, const std::string& id) const;
  void OpenDumps();
  void ReopenRenamed(std::ofstream* dump, const char* prefix, const std::string& id,
                     const char* what);

  bool enable_aec_ = true;
  std::atomic<bool> into_aec_{true};  // false: pass-through
  bool save_ = false;
  std::string dialog_id_;  // id in dump names (sanitised)
  std::string save_path_;
  std::ofstream ref_dump_;
  std::ofstream mic_dump_;
  std::string aec_in_path_;
  std::string aec_out_path_;
  // Read by the worker's callbacks; changed only while no worker runs.
  AecCallbacks callbacks_;
  bool has_callbacks_ = false;
  AEC_Aligner* aligner_ = nullptr;  // owned
  std::string aes_model_path_;  // the text fe_config_.aes_model_file points at
  fe_config fe_config_{};
  aec_aligner_config al_config_;
};

// The aligner's index callbacks: each copies its result slot and hands it to the matching
// entry of the adapter's table. `user` is the adapter. Run on the aligner's worker thread.
void AECVADCallback(int index, void* user);
void AECASRCallback(int index, void* user);
void AEC2VADAndASRCallback(int index, void* user);

}  // namespace convsdk

#endif  // CONVSDK_ENGINE_AEC_ITF_H_
