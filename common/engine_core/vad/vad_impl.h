#ifndef COMMON_ENGINE_CORE_VAD_VAD_IMPL_H_
#define COMMON_ENGINE_CORE_VAD_VAD_IMPL_H_

// The engine's voice activity service on the neural engine: settings from the "vad" member of
// the engine's JSON file, the engine's files from the work directory, notifications to the
// listener in 10 ms frames, optional WAV dumps and a small JSON of timing figures.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/engine_core/vad/vks_vad.h"
#include "convsdk/engine/vad.h"
#include "convsdk/utils/profile.h"
#include "convsdk/utils/wav_debug.h"

namespace vkssdk {

// The service's settings, one field per "vad_param_*" key.
class VadImplCfg {
 public:
  static constexpr int kKeyCount = 25;
  static const char kKeys[kKeyCount][64];

  VadImplCfg() { LoadDefault(); }
  void LoadDefault();
  // The "vad" member of a JSON file; a missing or unparsable file or member changes nothing,
  // a bad value leaves that key as it was, arrays and objects are skipped with a warning.
  // A file refused by the input limits (not a regular file, too large) sets Refused().
  void LoadConfig(const char* path);
  bool Refused() const { return refused_; }
  // 0, or -1 for a null argument, an unknown name or a value that does not convert (the old
  // value stays). `length` is the caller's buffer size and is not used.
  int Set(const char* name, const char* value, int length);

  int start;
  bool is_input_debug_enable;
  bool is_output_debug_enable;
  std::string debug_path;
  std::string work_stage;
  float asleep_speech_noise_thres;
  float awake_speech_noise_thres;
  float asleep_start_point_speech_noise_thres;
  float awake_start_point_speech_noise_thres;
  int asleep_max_speech_segment_time;
  int awake_max_speech_segment_time;
  int asleep_front_lookback_time;
  int asleep_tail_lookahead_time;
  int awake_front_lookback_time;
  int awake_tail_lookahead_time;
  int asleep_block_size;
  int awake_block_size;
  int front_timeout_interval;
  int tail_timeout_interval;
  bool is_detect_start;
  bool is_detect_end;
  bool is_dictation_mode;
  std::string bp_info;
  int end;
  int count;

 private:
  bool refused_ = false;
};

}  // namespace vkssdk

namespace convsdk {

class VadImpl : public Vad {
 public:
  VadImpl(const char* cfg_path, const char* name);
  ~VadImpl() override;
  VadImpl(const VadImpl&) = delete;
  VadImpl& operator=(const VadImpl&) = delete;

  // 110; 111 when neither engine file is readable; 112 when the engine is refused.
  int Init(const char* work_dir);

  void SetListener(VadListener* listener) override;
  int Release() override;
  int Start(const char* tag) override;
  int UpdateData(short* samples, size_t count) override;
  int FinishDetection() override;
  int UpdateData(short* samples, size_t count, VksVadResult** result) override;
  int FinishDetection(VksVadResult** result) override;
  int FinishDetection(VksVadResultWithDoa** result) override;
  int VadResultRelease(VksVadResult** result) override;
  int Stop() override;
  void SetStoppingFlag(bool stopping) override;
  bool NeedRestart() override;
  int SetSampleRate(int rate) override;
  int SetWindowSize(int ms) override;
  int WindowSizeMs() override;
  int SetParameter(const char* name, const char* value, int length) override;
  void EnableVadTimeoutCallback(bool on);

  // For tests.
  int ServiceState() const { return state_; }
  int VoiceState() const { return voice_state_; }
  std::string BpInfo();
  const vkssdk::VadImplCfg& Config() const { return cfg_; }
  VksVad* Engine() { return engine_; }

 private:
  // Holds the service mutex; refuses (ok() false, one log line) a call made from inside one
  // of this service's own notifications, which would otherwise deadlock.
  class Guard {
   public:
    Guard(VadImpl* self, const char* what);
    ~Guard();
    bool ok() const { return ok_; }

   private:
    VadImpl* self_;
    bool ok_ = false;
  };

  void SettingParams();
  void SetEngineParam(const char* name, const char* value);
  void UpdateBpInfo(const char* key, const std::string& text);
  void UpdateBpInfo(const char* key, double number);
  void DumpSegments(const VksVadSpeechBuf* segs, int count);
  void DumpSegments(const VksVadSpeechBufWithDoa* segs, int count);
  int CheckRunning(const char* what);
  static void OnStart(void* user, int frame, bool is_fake);
  static void OnEnd(void* user, int frame, bool is_fake);
  void Notify(bool start, int frame, bool is_fake);

  VksVad* engine_ = nullptr;
  VadListener* listener_ = nullptr;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  Profile profile_;
  WavDebug input_dump_;
  WavDebug output_dump_;
  WavDebug fe_output_dump_;
  int state_ = 0;
  int voice_state_ = 3;
  std::atomic<bool> stopping_{false};
  vkssdk::VadImplCfg cfg_;
  std::string name_;
  int sample_rate_ = 16000;
  int64_t received_bytes_ = 0;
  bool timeout_callback_ = false;
};

// The built-in detector behind Vad::Create: a VadImpl initialised on `work_dir`, or null.
Vad* CreateDefaultVad(const char* cfg_path, const char* work_dir, bool enable_timeout_callback,
                      const char* name);

}  // namespace convsdk

#endif  // COMMON_ENGINE_CORE_VAD_VAD_IMPL_H_
